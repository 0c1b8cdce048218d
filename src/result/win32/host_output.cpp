#include <windows.h>

#include <algorithm>
#include <array>

#include "result/host_output.h"
#include "result/text_code_page.h"
#include "win32/ansi_text.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

namespace {

class StandardOutput final : public HostOutput {
public:
    void WriteLine(std::u16string_view line) noexcept override {
        const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
        if (output == nullptr || output == INVALID_HANDLE_VALUE) return;  // a host without one
        // A short ASCII line, such as the one that reports a lack of memory, needs no memory.
        std::array<char, 256> ascii;
        if (line.size() + 2 <= ascii.size() &&
            std::all_of(line.begin(), line.end(), [](char16_t unit) { return unit < 0x80; })) {
            std::size_t size = 0;
            for (char16_t unit : line) ascii[size++] = static_cast<char>(unit);
            ascii[size++] = '\r';
            ascii[size++] = '\n';
            DWORD written = 0;
            ::WriteFile(output, ascii.data(), static_cast<DWORD>(size), &written, nullptr);
            return;
        }
        try {
            // In the text code page that the host has chosen, read once for the line.
            std::string bytes = Win32::ToHostText(line, TextCodePage());
            bytes += "\r\n";
            DWORD written = 0;
            // One write, so that the line is not interleaved with other writers of the host.
            ::WriteFile(output, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        } catch (...) {
            // A diagnostic that cannot be written is dropped.
        }
    }
};

}  // namespace

}  // namespace Korvanel::Daemon::Windows::Bridge::Result

namespace {
// Made before any code runs, so that a first use needs no memory and waits for no other thread.
constinit Korvanel::Daemon::Windows::Bridge::Result::StandardOutput platform;
}  // namespace

template <>
Korvanel::Daemon::Windows::Bridge::Result::HostOutput&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::Result::HostOutput>::Platform() {
    return platform;
}
