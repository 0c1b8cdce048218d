#include "child_process/platform/win32/input_pipe.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "win32/system_failure.h"
#include "win32/token_information.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

namespace {

using Bridge::Win32::ScopedHandle;
using Bridge::Win32::ThrowLastError;

// Names of pipes that this process made before; with the process id and the performance counter
// they make a name that no other pipe has yet.
std::atomic<std::uint64_t> pipeSerial{0};

void AppendHex(std::wstring& text, std::uint64_t number) {
    static constexpr wchar_t digits[] = L"0123456789abcdef";
    wchar_t reversed[16];
    int count = 0;
    do {
        reversed[count++] = digits[number & 0xF];
        number >>= 4;
    } while (number != 0);
    while (count > 0) text += reversed[--count];
}

std::wstring NewPipeName() {
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    std::wstring name = L"\\\\.\\pipe\\Korvanel-Daemon-Windows-Bridge.input.";
    AppendHex(name, ::GetCurrentProcessId());
    name += L'.';
    AppendHex(name, pipeSerial.fetch_add(1, std::memory_order_relaxed));
    name += L'.';
    AppendHex(name, static_cast<std::uint64_t>(now.QuadPart));
    return name;
}

// Only the account that the starting thread acts as may open the pipe. The system's default
// descriptor of a named pipe also lets Everyone and the anonymous logon read it, and pipe names
// are in plain view: a LocalSystem host's input would be in reach of every local account.
class OwnAccountOnly {
public:
    OwnAccountOnly() {
        ScopedHandle token;
        if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, token.Receive())) {
            if (::GetLastError() != ERROR_NO_TOKEN) ThrowLastError();
            if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.Receive())) ThrowLastError();
        }
        user_ = Bridge::Win32::TokenInformation(token.Get(), TokenUser);
        const PSID sid = reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid;
        const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
        acl_.resize((size + sizeof(DWORD) - 1) / sizeof(DWORD));  // an access list is DWORD-aligned
        const auto acl = reinterpret_cast<ACL*>(acl_.data());
        if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size() * sizeof(DWORD)), ACL_REVISION) ||
            !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
            !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            ThrowLastError();
        }
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
    }
    OwnAccountOnly(const OwnAccountOnly&) = delete;
    OwnAccountOnly& operator=(const OwnAccountOnly&) = delete;

    SECURITY_ATTRIBUTES* Get() noexcept { return &attributes_; }

private:
    std::vector<unsigned char> user_;  // holds the SID that the list's entry copied
    std::vector<DWORD> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// A name taken meanwhile (made by another process) or a client that came first: a new name.
constexpr int pipeAttempts = 8;

ScopedHandle NewEvent(BOOL manualReset) {
    ScopedHandle event(::CreateEventW(nullptr, manualReset, FALSE, nullptr));
    if (!event) ThrowLastError();
    return event;
}

}  // namespace

InputPipe::InputPipe() {
    OwnAccountOnly security;
    for (int attempt = 1;; ++attempt) {
        const std::wstring name = NewPipeName();
        // One instance, the first of its name (a pipe of that name made elsewhere fails this), for
        // clients of this machine only.
        write.Reset(::CreateNamedPipeW(name.c_str(),
                                       PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                       pipeSize, pipeSize, 0, security.Get()));
        if (!write) {
            const DWORD error = ::GetLastError();
            if (attempt < pipeAttempts && (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY)) continue;
            Bridge::Win32::ThrowSystemError(error);
        }
        // The one instance takes one client: when this open succeeds, the child's end is the
        // pipe's only reader; when another process connected first, it fails and the pipe goes.
        read.Reset(
            ::CreateFileW(name.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (read) return;
        const DWORD error = ::GetLastError();
        write.Reset();
        if (attempt < pipeAttempts && error == ERROR_PIPE_BUSY) continue;
        Bridge::Win32::ThrowSystemError(error);
    }
}

InputWriter::InputWriter(ScopedHandle pipe)
    : pipe_(std::move(pipe)), written_(NewEvent(TRUE)), cancelled_(NewEvent(TRUE)) {}

InputWrite InputWriter::Write(std::string_view bytes, HANDLE process, std::uint32_t milliseconds) {
    InputWrite outcome;
    outcome.size = bytes.size();
    const ULONGLONG deadline = ::GetTickCount64() + milliseconds;
    while (outcome.written < bytes.size()) {
        // WriteFile takes a 32-bit count: a longer line goes in pieces, one after the other.
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - outcome.written, 1u << 30));
        OVERLAPPED overlapped{};
        overlapped.hEvent = written_.Get();
        auto stop = InputWrite::Stop::Taken;
        DWORD waitError = ERROR_SUCCESS;
        if (!::WriteFile(pipe_.Get(), bytes.data() + outcome.written, piece, nullptr, &overlapped)) {
            if (::GetLastError() != ERROR_IO_PENDING) ThrowLastError();
            const ULONGLONG now = ::GetTickCount64();
            const HANDLE events[] = {written_.Get(), cancelled_.Get(), process};  // the write first: it wins a tie
            const DWORD woke =
                ::WaitForMultipleObjects(3, events, FALSE, now >= deadline ? 0 : static_cast<DWORD>(deadline - now));
            if (woke != WAIT_OBJECT_0) {
                if (woke == WAIT_FAILED) waitError = ::GetLastError();
                stop = woke == WAIT_OBJECT_0 + 1   ? InputWrite::Stop::Cancelled
                       : woke == WAIT_OBJECT_0 + 2 ? InputWrite::Stop::Ended
                                                   : InputWrite::Stop::TimedOut;
                // The system writes into `overlapped` until the write is over: it is waited for below.
                ::CancelIoEx(pipe_.Get(), &overlapped);
            }
        }
        DWORD moved = 0;
        const BOOL done = ::GetOverlappedResult(pipe_.Get(), &overlapped, &moved, TRUE);
        const DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
        outcome.written += moved;
        if (done) continue;  // also a write that ended just as it was given up
        if (error != ERROR_OPERATION_ABORTED || stop == InputWrite::Stop::Taken) Bridge::Win32::ThrowSystemError(error);
        if (waitError != ERROR_SUCCESS) Bridge::Win32::ThrowSystemError(waitError);
        outcome.stop = stop;
        return outcome;
    }
    return outcome;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
