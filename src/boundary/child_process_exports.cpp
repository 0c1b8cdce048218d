#include "boundary/boundary.h"
#include "child_process/dll_interface.h"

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

}  // extern "C"
