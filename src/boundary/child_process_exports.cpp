#include <windows.h>

#include "boundary/boundary.h"
#include "child_process/dll_interface.h"
#include "win32/ansi_text.h"

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Boundary::Guard;
using Bridge::Process::ChildProcess::DLLInterface;
using Bridge::Win32::FromAnsi;

namespace {

// Overwrites a text in place (the converted password), so that no copy outlives the call.
void Wipe(std::optional<std::u16string>& text) noexcept {
    if (text) ::SecureZeroMemory(text->data(), text->size() * sizeof(char16_t));
}

}  // namespace

extern "C" {

uint64_t spawnChildProcess(const char* fileName, const char* arguments, const char* workingDirectory) {
    return Guard([&] { return DLLInterface::SpawnChildProcess(FromAnsi(fileName), FromAnsi(arguments), FromAnsi(workingDirectory)); },
                 KDWB_NO_RESULT);
}

uint64_t spawnChildProcessAsUser(const char* fileName, const char* arguments, const char* workingDirectory,
                                 const char* userName, const char* userPassword) {
    return Guard(
        [&] {
            auto password = FromAnsi(userPassword);
            struct WipeOnExit {
                std::optional<std::u16string>& text;
                ~WipeOnExit() { Wipe(text); }
            } wipe{password};
            return DLLInterface::SpawnChildProcessAsUser(FromAnsi(fileName), FromAnsi(arguments),
                                                         FromAnsi(workingDirectory), FromAnsi(userName), password);
        },
        KDWB_NO_RESULT);
}

uint64_t getChildProcesses(int32_t id) { return DLLInterface::GetChildProcesses(id); }
uint64_t childProcessHasExited(int32_t id) { return DLLInterface::ChildProcessHasExited(id); }
uint64_t getChildProcessExitCode(int32_t id) { return DLLInterface::GetChildProcessExitCode(id); }

uint64_t childProcessSendInput(int32_t id, const char* input) {
    return Guard([&] { return DLLInterface::ChildProcessSendInput(id, FromAnsi(input)); }, KDWB_NO_RESULT);
}

uint64_t stopChildProcess(int32_t id) { return DLLInterface::StopChildProcess(id); }
uint64_t killChildProcess(int32_t id) { return DLLInterface::KillChildProcess(id); }
uint64_t deleteChildProcess(int32_t id) { return DLLInterface::DeleteChildProcess(id); }

uint64_t onChildProcessOutput(int32_t id, OnChildProcessOutputCallbackDelegate callback) {
    return DLLInterface::OnChildProcessOutput(id, callback);
}
uint64_t removeChildProcessOnOutputCallback(int32_t id, int32_t index) {
    return DLLInterface::RemoveChildProcessOnOutputCallback(id, index);
}
uint64_t onChildProcessExit(int32_t id, OnChildProcessExitCallbackDelegate callback) {
    return DLLInterface::OnChildProcessExit(id, callback);
}
uint64_t removeChildProcessOnExitCallback(int32_t id, int32_t index) {
    return DLLInterface::RemoveChildProcessOnExitCallback(id, index);
}

}  // extern "C"
