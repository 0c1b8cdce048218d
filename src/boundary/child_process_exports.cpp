#include "boundary/boundary.h"
#include "child_process/dll_interface.h"
#include "child_process/platform/win32/stop_helper.h"

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Boundary::CallTexts;
using Bridge::Boundary::GuardResult;
using Bridge::Process::ChildProcess::DLLInterface;

extern "C" {

uint64_t spawnChildProcess(const char* fileName, const char* arguments, const char* workingDirectory) {
    const CallTexts texts;
    return GuardResult([&] {
        return DLLInterface::SpawnChildProcess(texts.In(fileName), texts.In(arguments), texts.In(workingDirectory));
    });
}

// The password goes, inside the call frame, straight into the one buffer that is wiped when the
// start is over.
uint64_t spawnChildProcessAsUser(const char* fileName, const char* arguments, const char* workingDirectory,
                                 const char* userName, const char* userPassword) {
    const CallTexts texts;
    return GuardResult([&] {
        return DLLInterface::SpawnChildProcessAsUser(texts.In(fileName), texts.In(arguments),
                                                     texts.In(workingDirectory), texts.In(userName),
                                                     texts.Secret(userPassword));
    });
}

uint64_t getChildProcesses(int32_t id) {
    return GuardResult([&] { return DLLInterface::GetChildProcesses(id); });
}
uint64_t childProcessHasExited(int32_t id) {
    return GuardResult([&] { return DLLInterface::ChildProcessHasExited(id); });
}
uint64_t getChildProcessExitCode(int32_t id) {
    return GuardResult([&] { return DLLInterface::GetChildProcessExitCode(id); });
}

uint64_t childProcessSendInput(int32_t id, const char* input) {
    const CallTexts texts;
    return GuardResult([&] { return DLLInterface::ChildProcessSendInput(id, texts.In(input)); });
}

uint64_t stopChildProcess(int32_t id) {
    return GuardResult([&] { return DLLInterface::StopChildProcess(id); });
}
uint64_t killChildProcess(int32_t id) {
    return GuardResult([&] { return DLLInterface::KillChildProcess(id); });
}
uint64_t stopChildProcessGracefully(int32_t id, int32_t timeoutMilliseconds) {
    return GuardResult([&] { return DLLInterface::StopChildProcessGracefully(id, timeoutMilliseconds); });
}

// Run by rundll32.exe in a graceful stop's helper process, which it ends; does nothing elsewhere.
void childProcessStopHelperW(void* window, void* instance, wchar_t* arguments, int show) {
    (void)window, (void)instance, (void)show;
    Bridge::Process::Platform::Win32::RunStopHelper(arguments);  // noexcept: nothing to guard
}

uint64_t deleteChildProcess(int32_t id) {
    return GuardResult([&] { return DLLInterface::DeleteChildProcess(id); });
}

uint64_t onChildProcessOutput(int32_t id, OnChildProcessOutputCallbackDelegate callback) {
    return GuardResult([&] { return DLLInterface::OnChildProcessOutput(id, callback); });
}
uint64_t removeChildProcessOnOutputCallback(int32_t id, int32_t index) {
    return GuardResult([&] { return DLLInterface::RemoveChildProcessOnOutputCallback(id, index); });
}
uint64_t onChildProcessExit(int32_t id, OnChildProcessExitCallbackDelegate callback) {
    return GuardResult([&] { return DLLInterface::OnChildProcessExit(id, callback); });
}
uint64_t removeChildProcessOnExitCallback(int32_t id, int32_t index) {
    return GuardResult([&] { return DLLInterface::RemoveChildProcessOnExitCallback(id, index); });
}

// The password, as for spawnChildProcessAsUser, goes straight into the one buffer that is wiped
// when the start is over.
uint64_t spawnChildProcessWithOptions(const char* fileName, const char* arguments, const char* workingDirectory,
                                      const char* userName, const char* userPassword, const char* options,
                                      OnChildProcessOutputContextCallback onOutput,
                                      OnChildProcessExitContextCallback onExit, void* context) {
    const CallTexts texts;
    return GuardResult([&] {
        return DLLInterface::SpawnChildProcessWithOptions(
            texts.In(fileName), texts.In(arguments), texts.In(workingDirectory), texts.In(userName),
            texts.Secret(userPassword), texts.In(options), onOutput, onExit, context);
    });
}
uint64_t onChildProcessOutputWithContext(int32_t id, OnChildProcessOutputContextCallback callback, void* context) {
    return GuardResult([&] { return DLLInterface::OnChildProcessOutputWithContext(id, callback, context); });
}
uint64_t onChildProcessExitWithContext(int32_t id, OnChildProcessExitContextCallback callback, void* context) {
    return GuardResult([&] { return DLLInterface::OnChildProcessExitWithContext(id, callback, context); });
}
uint64_t removeChildProcessCallback(int64_t registration) {
    return GuardResult([&] { return DLLInterface::RemoveChildProcessCallback(registration); });
}
uint64_t waitForChildProcessExit(int32_t id, int32_t timeoutMilliseconds) {
    return GuardResult([&] { return DLLInterface::WaitForChildProcessExit(id, timeoutMilliseconds); });
}

}  // extern "C"
