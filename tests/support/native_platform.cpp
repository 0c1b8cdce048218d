// The seams' platform side for native builds of the core, which have no Win32 layer: a fixed
// invariant number format, standard output through iostreams, no security token, and plain
// detached threads (the core is linked into the test program: no library to keep loaded).
#include <iostream>
#include <thread>

#include "runtime/elevation.h"
#include "failure.h"
#include "result/host_output.h"
#include "result/regional_format.h"
#include "account/access_control.h"
#include "account/account_database.h"
#include "system/operating_system.h"
#include "child_process/platform/child_launcher.h"
#include "library_threads.h"
#include "process/platform/process_service.h"

namespace Bridge = Korvanel::Daemon::Windows::Bridge;

namespace {

class InvariantFormat final : public Bridge::Result::RegionalFormat {
public:
    Bridge::Result::NumberFormat Current(std::uint32_t) override { return {}; }
};

class ConsoleOutput final : public Bridge::Result::HostOutput {
public:
    void WriteLine(std::u16string_view line) noexcept override {
        std::string narrow;
        for (char16_t unit : line) narrow.push_back(unit < 128 ? static_cast<char>(unit) : '?');
        std::cout << narrow << "\r\n" << std::flush;
    }
};

class NoSecurityToken final : public Bridge::Runtime::SecurityToken {
public:
    Bridge::Runtime::TokenFacts ReadCallerToken() override {
        throw Bridge::Failure(u"No security token on this platform", Bridge::ErrorCode::NotSupported);
    }
};

class NoProcessService final : public Bridge::Process::Platform::ProcessService {
public:
    [[noreturn]] static void Refuse() {
        throw Bridge::Failure(u"No process facilities on this platform", Bridge::ErrorCode::NotSupported);
    }
    std::vector<Bridge::Process::Platform::SnapshotEntry> Snapshot() override { Refuse(); }
    std::vector<Bridge::Process::Platform::TableEntry> ReadProcessTable() override { Refuse(); }
    std::unique_ptr<Bridge::Process::Platform::NativeProcess> Open(std::int32_t,
                                                                   Bridge::Process::Platform::Access) override {
        Refuse();
    }
    std::int32_t CurrentProcessId() override { Refuse(); }
    std::int32_t LogicalProcessorCount() override { Refuse(); }
    Bridge::Process::Platform::CreationTime Now() override { Refuse(); }
    std::optional<double> SystemInformationPrivateWorkingSet(std::int32_t) override { Refuse(); }
    double PerformanceCounterPrivateWorkingSet(std::int32_t) override { Refuse(); }
};

class NoChildLauncher final : public Bridge::Process::Platform::ChildLauncher {
public:
    std::unique_ptr<Bridge::Process::Platform::StartedProcess> Start(
        const Bridge::Process::Platform::LaunchRequest&) override {
        NoProcessService::Refuse();
    }
};

class NoAccounts final : public Bridge::User::AccountDatabase, public Bridge::User::AccessControl {
public:
    bool UserExists(const std::u16string&) noexcept override { return false; }
    void RequireAccount(const std::u16string&) override { NoProcessService::Refuse(); }
    void AddUser(const std::u16string&, const Bridge::SecretText&) override { NoProcessService::Refuse(); }
    void RemoveUser(const std::u16string&) override { NoProcessService::Refuse(); }
    void SetPassword(const std::u16string&, const Bridge::SecretText&) override { NoProcessService::Refuse(); }
    Bridge::User::ResolvedName Resolve(const std::u16string&) override { NoProcessService::Refuse(); }
    std::unique_ptr<Bridge::User::OpenDirectory> Open(const std::u16string&) override { NoProcessService::Refuse(); }
};

class DetachedThreads final : public Bridge::LibraryThreads {
public:
    void Start(std::function<void()> body) override { std::thread(std::move(body)).detach(); }
};

class NoShutdown final : public Bridge::OperatingSystem::ShutdownRequest {
public:
    void Request(std::uint32_t, std::uint32_t) override { NoProcessService::Refuse(); }
};

NoAccounts& Accounts() {
    static NoAccounts accounts;
    return accounts;
}

}  // namespace

template <>
Bridge::User::AccountDatabase& Bridge::Seam<Bridge::User::AccountDatabase>::Platform() {
    return Accounts();
}
template <>
Bridge::User::AccessControl& Bridge::Seam<Bridge::User::AccessControl>::Platform() {
    return Accounts();
}
template <>
Bridge::OperatingSystem::ShutdownRequest& Bridge::Seam<Bridge::OperatingSystem::ShutdownRequest>::Platform() {
    static NoShutdown shutdown;
    return shutdown;
}

template <>
Bridge::LibraryThreads& Bridge::Seam<Bridge::LibraryThreads>::Platform() {
    static DetachedThreads threads;
    return threads;
}

template <>
Bridge::Process::Platform::ChildLauncher& Bridge::Seam<Bridge::Process::Platform::ChildLauncher>::Platform() {
    static NoChildLauncher launcher;
    return launcher;
}

template <>
Bridge::Process::Platform::ProcessService& Bridge::Seam<Bridge::Process::Platform::ProcessService>::Platform() {
    static NoProcessService service;
    return service;
}

template <>
Bridge::Result::RegionalFormat& Bridge::Seam<Bridge::Result::RegionalFormat>::Platform() {
    static InvariantFormat format;
    return format;
}

template <>
Bridge::Result::HostOutput& Bridge::Seam<Bridge::Result::HostOutput>::Platform() {
    static ConsoleOutput output;
    return output;
}

template <>
Bridge::Runtime::SecurityToken& Bridge::Seam<Bridge::Runtime::SecurityToken>::Platform() {
    static NoSecurityToken token;
    return token;
}
