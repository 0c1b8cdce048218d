#include "account/dll_interface.h"
#include "boundary/boundary.h"

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Boundary::CallTexts;
using Bridge::Boundary::GuardResult;
using Bridge::User::DLLInterface;

// Every text, the passwords included, is converted inside the call frame; a password goes
// straight into the one buffer that is wiped there when the call is over.
extern "C" {

uint64_t operatingSystemUserExists(const char* name) {
    const CallTexts texts;
    return GuardResult([&] { return DLLInterface::UserExists(texts.In(name)); });
}

uint64_t setOperatingSystemUserPassword(const char* name, const char* password) {
    const CallTexts texts;
    return GuardResult([&] { return DLLInterface::SetUserPassword(texts.In(name), texts.Secret(password)); });
}

uint64_t deleteOperatingSystemUser(const char* name) {
    const CallTexts texts;
    return GuardResult([&] { return DLLInterface::DeleteUser(texts.In(name)); });
}

uint64_t setOperatingSystemUserHomeDirectory(const char* name, const char* directory) {
    const CallTexts texts;
    return GuardResult([&] { return DLLInterface::SetHomeDirectory(texts.In(name), texts.In(directory)); });
}

uint64_t createOperatingSystemUser(const char* name, const char* password) {
    const CallTexts texts;
    return GuardResult([&] { return DLLInterface::CreateUser(texts.In(name), texts.Secret(password)); });
}

uint64_t assignOperatingSystemUserPermissions(const char* name, const char* directory) {
    const CallTexts texts;
    return GuardResult([&] { return DLLInterface::AssignPermissions(texts.In(name), texts.In(directory)); });
}

}  // extern "C"
