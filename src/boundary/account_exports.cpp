#include "account/dll_interface.h"
#include "boundary/boundary.h"

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Boundary::GuardResult;
using Bridge::Boundary::HostSecret;
using Bridge::Boundary::HostText;
using Bridge::User::DLLInterface;

// Every text, the passwords included, is converted inside the call frame; a password goes
// straight into the one buffer that is wiped there when the call is over.
extern "C" {

uint64_t operatingSystemUserExists(const char* name) {
    return GuardResult([&] { return DLLInterface::UserExists(HostText(name)); });
}

uint64_t setOperatingSystemUserPassword(const char* name, const char* password) {
    return GuardResult([&] { return DLLInterface::SetUserPassword(HostText(name), HostSecret(password)); });
}

uint64_t deleteOperatingSystemUser(const char* name) {
    return GuardResult([&] { return DLLInterface::DeleteUser(HostText(name)); });
}

uint64_t setOperatingSystemUserHomeDirectory(const char* name, const char* directory) {
    return GuardResult([&] { return DLLInterface::SetHomeDirectory(HostText(name), HostText(directory)); });
}

uint64_t createOperatingSystemUser(const char* name, const char* password) {
    return GuardResult([&] { return DLLInterface::CreateUser(HostText(name), HostSecret(password)); });
}

uint64_t assignOperatingSystemUserPermissions(const char* name, const char* directory) {
    return GuardResult([&] { return DLLInterface::AssignPermissions(HostText(name), HostText(directory)); });
}

}  // extern "C"
