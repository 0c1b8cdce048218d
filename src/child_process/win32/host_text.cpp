#include "child_process/host_text.h"
#include "win32/ansi_text.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

namespace {
class AnsiHostText final : public HostText {
public:
    std::string FromText(std::u16string_view text) override { return Win32::ToAnsi(text); }
};
}  // namespace

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess

template <>
Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::HostText&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::HostText>::Platform() {
    static Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::AnsiHostText text;
    return text;
}
