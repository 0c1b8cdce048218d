#include <windows.h>

#include "account/dll_interface.h"
#include "boundary/boundary.h"
#include "system/operating_system.h"
#include "win32/ansi_text.h"

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Boundary::Guard;
using Bridge::User::DLLInterface;
using Bridge::Win32::FromAnsi;

namespace {

// A converted password, wiped when the call is over on every path.
class PasswordArgument {
public:
    explicit PasswordArgument(const char* text) : text_(FromAnsi(text)) {}
    ~PasswordArgument() {
        if (text_) ::SecureZeroMemory(text_->data(), text_->size() * sizeof(char16_t));
    }
    PasswordArgument(const PasswordArgument&) = delete;
    PasswordArgument& operator=(const PasswordArgument&) = delete;
    const std::optional<std::u16string>& Get() const noexcept { return text_; }

private:
    std::optional<std::u16string> text_;
};

}  // namespace

extern "C" {

uint64_t operatingSystemUserExists(const char* name) {
    return Guard([&] { return DLLInterface::UserExists(FromAnsi(name)); }, KDWB_NO_RESULT);
}

uint64_t setOperatingSystemUserPassword(const char* name, const char* password) {
    return Guard([&] {
        PasswordArgument secret(password);
        return DLLInterface::SetUserPassword(FromAnsi(name), secret.Get());
    }, KDWB_NO_RESULT);
}

uint64_t deleteOperatingSystemUser(const char* name) {
    return Guard([&] { return DLLInterface::DeleteUser(FromAnsi(name)); }, KDWB_NO_RESULT);
}

uint64_t setOperatingSystemUserHomeDirectory(const char* name, const char* directory) {
    return Guard([&] { return DLLInterface::SetHomeDirectory(FromAnsi(name), FromAnsi(directory)); }, KDWB_NO_RESULT);
}

uint64_t createOperatingSystemUser(const char* name, const char* password) {
    return Guard([&] {
        PasswordArgument secret(password);
        return DLLInterface::CreateUser(FromAnsi(name), secret.Get());
    }, KDWB_NO_RESULT);
}

uint64_t assignOperatingSystemUserPermissions(const char* name, const char* directory) {
    return Guard([&] { return DLLInterface::AssignPermissions(FromAnsi(name), FromAnsi(directory)); }, KDWB_NO_RESULT);
}

uint64_t shutdownOperatingSystem(void) { return Bridge::OperatingSystem::OperatingSystem::Shutdown(); }
uint64_t rebootOperatingSystem(void) { return Bridge::OperatingSystem::OperatingSystem::Reboot(); }

}  // extern "C"
