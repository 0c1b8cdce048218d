#include <gtest/gtest.h>

#include <windows.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/dll_interface.h"
#include "child_process/child_processes.h"
#include "child_process/dll_interface.h"
#include "child_process/platform/win32/account_logon.h"
#include "memory_scan.h"
#include "outcome.h"
#include "secret_text.h"
#include "steady_handles.h"
#include "test_doubles.h"
#include "text.h"
#include "win32/scoped_handle.h"
#include "win32/system_failure.h"
#include "win32/token_information.h"
#include "helper_process.h"
#include "wait_until.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Process::ChildProcess::ChildProcesses;
using Bridge::Process::ChildProcess::Completion;
using Bridge::Process::ChildProcess::DLLInterface;
using Bridge::Process::ChildProcess::OutputItem;
using Bridge::Process::Platform::Win32::AccountLogon;
using Bridge::Process::Platform::Win32::AccountLogonSeam;
using Bridge::Process::Platform::Win32::ProcessCreation;
using Bridge::Testing::Take;
using Bridge::Testing::WaitUntil;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;

const char16_t* const account = u"kdwbaccount";
const char16_t* const password = u"Account-Pass-4711!";

std::string Wide(const wchar_t* text) { return text == nullptr ? "<none>" : Narrow(std::wstring_view(text)); }

// A checksum of a password: what a double keeps of it instead of a copy.
std::uint64_t Checksum(const wchar_t* text) {
    std::uint64_t sum = 14695981039346656037ull;
    for (; text != nullptr && *text != 0; ++text) sum = (sum ^ static_cast<std::uint64_t>(*text)) * 1099511628211ull;
    return sum;
}

// The logon calls of a start, followed: each call's name and the thread's last error when it
// began, what each was given, and what it obtained and has not given back yet. A step named in
// `Fail` fails with that error. The token is a duplicate of this process's own (or, with
// `realLogon`, what the platform's LogonUserW gives), the profile a stand-in (or, with
// `realProfile`, the platform's); environment and process creation are the platform's own.
class RecordingLogon final : public AccountLogon {
public:
    struct Options {
        bool localSystem = true;
        bool realLogon = false;
        bool realProfile = false;
    };
    explicit RecordingLogon(Options options) : options_(options) {}
    ~RecordingLogon() override {
        // A session still held refers to this double: wait for its child's end first.
        WaitUntilAllGivenBack();
    }

    struct Seen {
        std::string user, domain, profileUser, desktop, directory;
        std::uint64_t password = 0;
        DWORD logonType = 0, logonProvider = 0, logonFlags = 0, profileSize = 0, profileFlags = 0, creationFlags = 0;
        bool inherit = true, tokenIsReal = false, profileTokenMatches = false, environmentMatches = false;
        bool endsInheritable = false;
        ProcessCreation creation;
    };

    void Fail(std::string step, DWORD error) {
        std::lock_guard lock(guard_);
        failing_ = std::move(step);
        failingError_ = error;
    }
    // A mark in the call list, for the order of calls and events.
    void Note(std::string mark) {
        std::lock_guard lock(guard_);
        calls_.push_back(std::move(mark));
    }
    Names Calls() {
        std::lock_guard lock(guard_);
        return calls_;
    }
    // The calls that obtained something and whose thread's last error was not clear when they began.
    Names StaleErrors() {
        std::lock_guard lock(guard_);
        return staleErrors_;
    }
    Seen Arguments() {
        std::lock_guard lock(guard_);
        return seen_;
    }
    // Tokens, profiles and environments obtained and not given back.
    int Outstanding() const { return tokens_ + profiles_ + environments_; }
    bool WaitUntilAllGivenBack() {
        return WaitUntil([this] { return Outstanding() == 0; }, 5s);
    }

    bool HostIsLocalSystem() override { return options_.localSystem; }

    bool LogonUser(const wchar_t* user, const wchar_t* domain, const wchar_t* secret, DWORD type, DWORD provider,
                   HANDLE* token) override {
        if (!Begin("LogonUser")) return false;
        RecordAccount(user, domain, secret, type, provider, 0);
        if (options_.realLogon) {
            if (!Platform().LogonUser(user, domain, secret, type, provider, token)) return false;
        } else {
            Bridge::Win32::ScopedHandle own;
            if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, own.Receive())) return false;
            if (!::DuplicateTokenEx(own.Get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, token)) {
                return false;
            }
        }
        bool real = false;
        try {
            Bridge::Win32::TokenInformation(*token, TokenUser);
            real = true;
        } catch (const Bridge::Failure&) {}
        std::lock_guard lock(guard_);
        seen_.tokenIsReal = real;
        token_ = *token;
        ++tokens_;
        return true;
    }

    bool CloseToken(HANDLE token) override {
        Note("CloseToken");
        --tokens_;
        return Platform().CloseToken(token);
    }

    bool LoadUserProfile(HANDLE token, PROFILEINFOW& profile) override {
        if (!Begin("LoadUserProfile")) return false;
        {
            std::lock_guard lock(guard_);
            seen_.profileUser = Wide(profile.lpUserName);
            seen_.profileSize = profile.dwSize;
            seen_.profileFlags = profile.dwFlags;
            seen_.profileTokenMatches = token == token_;
        }
        if (options_.realProfile) {
            if (!Platform().LoadUserProfile(token, profile)) return false;
        } else {
            profile.hProfile = standInProfile;
        }
        ++profiles_;
        return true;
    }

    bool UnloadUserProfile(HANDLE token, HANDLE profile) override {
        Note("UnloadUserProfile");
        --profiles_;
        return options_.realProfile ? Platform().UnloadUserProfile(token, profile) : profile == standInProfile;
    }

    bool CreateEnvironmentBlock(void** environment, HANDLE token, bool inherit) override {
        if (!Begin("CreateEnvironmentBlock")) return false;
        if (!Platform().CreateEnvironmentBlock(environment, token, inherit)) return false;
        std::lock_guard lock(guard_);
        seen_.inherit = inherit;
        environment_ = *environment;
        ++environments_;
        return true;
    }

    bool DestroyEnvironmentBlock(void* environment) override {
        Note("DestroyEnvironmentBlock");
        --environments_;
        return Platform().DestroyEnvironmentBlock(environment);
    }

    bool CreateProcessAsUser(HANDLE token, const ProcessCreation& creation, PROCESS_INFORMATION& created) override {
        if (!Begin("CreateProcessAsUser")) return false;
        Record(creation, token == token_ && creation.environment == environment_);
        return Platform().CreateProcessAsUser(token, creation, created);
    }

    bool CreateProcessWithLogon(const wchar_t* user, const wchar_t* domain, const wchar_t* secret, DWORD flags,
                                const ProcessCreation& creation, PROCESS_INFORMATION& created) override {
        if (!Begin("CreateProcessWithLogon")) return false;
        RecordAccount(user, domain, secret, 0, 0, flags);
        Record(creation, creation.environment == nullptr);
        if (options_.realLogon)
            return Platform().CreateProcessWithLogon(user, domain, secret, flags, creation, created);
        ::SetLastError(ERROR_LOGON_FAILURE);
        return false;
    }

    static inline const HANDLE standInProfile = reinterpret_cast<HANDLE>(0x4710);

private:
    static AccountLogon& Platform() { return AccountLogonSeam::Platform(); }

    // Records the call; false when it is the one to fail, with its error set.
    bool Begin(const char* name) {
        const DWORD error = ::GetLastError();  // before anything here can change it
        std::lock_guard lock(guard_);
        calls_.push_back(name);
        if (error != ERROR_SUCCESS) staleErrors_.push_back(name);
        if (failing_ != name) return true;
        ::SetLastError(failingError_);
        return false;
    }

    // The account and a checksum of its password, as a logon call was given them.
    void RecordAccount(const wchar_t* user, const wchar_t* domain, const wchar_t* secret, DWORD logonType,
                       DWORD logonProvider, DWORD logonFlags) {
        std::lock_guard lock(guard_);
        seen_.user = Wide(user);
        seen_.domain = Wide(domain);
        seen_.password = Checksum(secret);
        seen_.logonType = logonType;
        seen_.logonProvider = logonProvider;
        seen_.logonFlags = logonFlags;
    }

    void Record(const ProcessCreation& creation, bool matches) {
        DWORD flags = 0;
        bool inheritable = true;
        for (HANDLE end : {creation.input, creation.output, creation.error}) {
            inheritable = inheritable && ::GetHandleInformation(end, &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
        }
        std::lock_guard lock(guard_);
        seen_.creation = creation;
        seen_.creationFlags = creation.flags;
        seen_.desktop = Wide(creation.desktop);
        seen_.directory = Wide(creation.directory);
        seen_.environmentMatches = matches;
        seen_.endsInheritable = inheritable;
    }

    const Options options_;
    std::mutex guard_;
    Names calls_, staleErrors_;
    Seen seen_;
    std::string failing_;
    DWORD failingError_ = 0;
    HANDLE token_ = nullptr;
    void* environment_ = nullptr;
    std::atomic<int> tokens_{0}, profiles_{0}, environments_{0};
};

// The double in place of the platform's logon calls while it lives.
struct LogonScope {
    explicit LogonScope(RecordingLogon::Options options = {}) : logon(options), swap(logon) {}
    RecordingLogon logon;
    Bridge::Testing::SeamSwap<AccountLogon> swap;
};

// Waits for the exit of child `id` to be announced; deletes it then.
bool AnnouncedAndDeleted(std::int32_t id) {
    auto record = ChildProcesses::Get(id);
    if (record == nullptr) return false;
    const bool announced = WaitUntil([&] { return record->HasExited(); }, 10s);
    ChildProcesses::Remove(*record);
    return announced;
}

TEST(AccountStart, TheHostsIdentityChoosesTheStart) {
    {
        LogonScope other({.localSystem = false});
        const auto outcome =
            Take(DLLInterface::SpawnChildProcessAsUser(HelperPath(), u"exit 0", std::nullopt, account, password));
        EXPECT_TRUE(outcome.error);
        EXPECT_EQ(outcome.message, "Cannot start " + Narrow(HelperPath()) +
                                       ": The child process could not be started under the account kdwbaccount: " +
                                       Narrow(Bridge::Win32::SystemMessage(ERROR_LOGON_FAILURE)));
        EXPECT_EQ(other.logon.Calls(), Names{"CreateProcessWithLogon"});
        const auto seen = other.logon.Arguments();
        EXPECT_EQ(seen.user, "kdwbaccount");
        EXPECT_EQ(seen.domain, ".");
        EXPECT_EQ(seen.password, Checksum(L"Account-Pass-4711!"));
        EXPECT_EQ(seen.logonFlags, static_cast<DWORD>(LOGON_WITH_PROFILE));
        EXPECT_EQ(seen.creationFlags, static_cast<DWORD>(CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT));
        EXPECT_EQ(seen.desktop, "<none>");
        EXPECT_TRUE(seen.environmentMatches) << "the secondary logon makes the account's environment itself";
    }
    {
        LogonScope system;
        const auto outcome =
            Take(DLLInterface::SpawnChildProcessAsUser(HelperPath(), u"exit 0", std::nullopt, account, password));
        ASSERT_FALSE(outcome.error) << outcome.message;
        EXPECT_TRUE(AnnouncedAndDeleted(outcome.integer));
        EXPECT_TRUE(system.logon.WaitUntilAllGivenBack());
        EXPECT_EQ(system.logon.Calls(),
                  (Names{"LogonUser", "LoadUserProfile", "CreateEnvironmentBlock", "CreateProcessAsUser",
                         "DestroyEnvironmentBlock", "UnloadUserProfile", "CloseToken"}));
    }
    // The host's own account takes neither.
    LogonScope own;
    const auto outcome =
        Take(DLLInterface::SpawnChildProcessAsUser(HelperPath(), u"exit 0", std::nullopt, u"", password));
    ASSERT_FALSE(outcome.error) << outcome.message;
    EXPECT_TRUE(AnnouncedAndDeleted(outcome.integer));
    EXPECT_EQ(own.logon.Calls(), Names{});
}

TEST(AccountStart, TheLogonPathMakesEachCallWithItsArguments) {
    const struct {
        const char16_t* account;
        const char* user;
        const char* domain;
        const char* profileUser;
    } names[] = {
        {u"kdwbaccount", "kdwbaccount", ".", "kdwbaccount"},
        {u"HOST\\kdwbaccount", "kdwbaccount", "HOST", "kdwbaccount"},
        {u"kdwbaccount@example.org", "kdwbaccount@example.org", "<none>", "kdwbaccount"},
    };
    for (const auto& name : names) {
        SCOPED_TRACE(Narrow(name.account));
        LogonScope scope;
        // A reason left by the host must not be what a failing call reads as its own.
        ::SetLastError(ERROR_ACCESS_DENIED);
        const auto outcome = Take(
            DLLInterface::SpawnChildProcessAsUser(HelperPath(), u"report", u"C:\\windows", name.account, password));
        ASSERT_FALSE(outcome.error) << outcome.message;
        auto record = ChildProcesses::Get(outcome.integer);
        std::mutex guard;
        std::vector<std::string> lines;
        record->GetIo().onOutput([&](const OutputItem& item) {
            std::lock_guard lock(guard);
            lines.push_back(Narrow(item.GetValue()));
        });
        Take(DLLInterface::ChildProcessSendInput(outcome.integer, u"go"));
        EXPECT_TRUE(AnnouncedAndDeleted(outcome.integer));
        {
            std::lock_guard lock(guard);
            EXPECT_EQ(lines, (Names{"C:\\windows", "\"" + Narrow(HelperPath()) + "\" report"}))
                << "the streams reach the child";
        }

        EXPECT_EQ(scope.logon.StaleErrors(), Names{});
        const auto seen = scope.logon.Arguments();
        EXPECT_EQ(seen.user, name.user);
        EXPECT_EQ(seen.domain, name.domain);
        EXPECT_EQ(seen.password, Checksum(L"Account-Pass-4711!"));
        EXPECT_EQ(seen.logonType, static_cast<DWORD>(LOGON32_LOGON_INTERACTIVE));
        EXPECT_EQ(seen.logonProvider, static_cast<DWORD>(LOGON32_PROVIDER_DEFAULT));
        EXPECT_EQ(seen.profileUser, name.profileUser);
        EXPECT_EQ(seen.profileSize, sizeof(PROFILEINFOW));
        EXPECT_EQ(seen.profileFlags, static_cast<DWORD>(PI_NOUI));
        EXPECT_TRUE(seen.profileTokenMatches);
        EXPECT_FALSE(seen.inherit) << "the account's environment has none of the host's";
        EXPECT_EQ(seen.creationFlags,
                  static_cast<DWORD>(CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT));
        EXPECT_TRUE(seen.environmentMatches) << "the logon's token and the account's environment";
        EXPECT_EQ(seen.desktop, "") << "a window station and desktop of the logon's own";
        EXPECT_EQ(seen.directory, "C:\\windows");
        const std::array<HANDLE, 3> ends{seen.creation.input, seen.creation.output, seen.creation.error};
        EXPECT_EQ(seen.creation.inherited, ends) << "the handle list holds the three ends and nothing else";
        EXPECT_TRUE(seen.endsInheritable);
        EXPECT_TRUE(scope.logon.WaitUntilAllGivenBack());
    }
}

TEST(AccountStart, EachFailingStepGivesBackWhatTheStepsBeforeItObtainedAndItsOwnMessage) {
    const struct {
        const char* call;
        DWORD error;
        Names calls;  // the calls made, those that give back included
        const char* step;
    } cases[] = {
        {"LogonUser", ERROR_LOGON_FAILURE, {"LogonUser"}, "The account kdwbaccount could not be logged on"},
        {"LoadUserProfile",
         ERROR_ACCESS_DENIED,
         {"LogonUser", "LoadUserProfile", "CloseToken"},
         "The profile of the account kdwbaccount could not be loaded"},
        {"CreateEnvironmentBlock",
         ERROR_NOT_ENOUGH_MEMORY,
         {"LogonUser", "LoadUserProfile", "CreateEnvironmentBlock", "UnloadUserProfile", "CloseToken"},
         "The environment of the account kdwbaccount could not be made"},
        {"CreateProcessAsUser",
         ERROR_PRIVILEGE_NOT_HELD,
         {"LogonUser", "LoadUserProfile", "CreateEnvironmentBlock", "CreateProcessAsUser", "DestroyEnvironmentBlock",
          "UnloadUserProfile", "CloseToken"},
         "The child process could not be started under the account kdwbaccount"},
    };
    for (const auto& c : cases) {
        for (DWORD error : {c.error, static_cast<DWORD>(ERROR_SUCCESS)}) {
            SCOPED_TRACE(std::string(c.call) + " failing with " + std::to_string(error));
            LogonScope scope;
            scope.logon.Fail(c.call, error);
            const auto outcome =
                Take(DLLInterface::SpawnChildProcessAsUser(HelperPath(), u"exit 0", std::nullopt, account, password));
            EXPECT_TRUE(outcome.error);
            // The program, the step, and the system's reason where it gave one.
            const std::string expected = "Cannot start " + Narrow(HelperPath()) + ": " + c.step +
                                         (error != ERROR_SUCCESS ? ": " + Narrow(Bridge::Win32::SystemMessage(error))
                                                                 : std::string(", and the system gave no reason"));
            EXPECT_EQ(outcome.message, expected);
            EXPECT_EQ(scope.logon.Calls(), c.calls);
            EXPECT_EQ(scope.logon.Outstanding(), 0);
            EXPECT_EQ(ChildProcesses::Get(0), nullptr);
        }
    }
}

TEST(AccountStart, ASuccessfulStartGivesEverythingBackAfterTheExitIsAnnounced) {
    const struct {
        const char* name;
        const char16_t* arguments;
        void (*end)(std::int32_t id);
    } cases[] = {
        {"ends by itself", u"sleep 200", [](std::int32_t) {}},
        {"killed", u"sleep 60000",
         [](std::int32_t id) { EXPECT_FALSE(Take(DLLInterface::KillChildProcess(id)).error); }},
        {"deleted", u"sleep 300",
         [](std::int32_t id) { EXPECT_FALSE(Take(DLLInterface::DeleteChildProcess(id)).error); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogonScope scope;
        const auto outcome =
            Take(DLLInterface::SpawnChildProcessAsUser(HelperPath(), c.arguments, std::nullopt, account, password));
        ASSERT_FALSE(outcome.error) << outcome.message;
        auto record = ChildProcesses::Get(outcome.integer);
        record->OnExit([&scope] { scope.logon.Note("announced"); });
        EXPECT_EQ(scope.logon.Outstanding(), 3)
            << "the record holds token, profile and environment while the child runs";
        c.end(outcome.integer);
        EXPECT_TRUE(scope.logon.WaitUntilAllGivenBack());
        const Names calls = scope.logon.Calls();
        const Names last(calls.end() - std::min<std::size_t>(calls.size(), 4), calls.end());
        EXPECT_EQ(last, (Names{"announced", "DestroyEnvironmentBlock", "UnloadUserProfile", "CloseToken"}));
        ChildProcesses::Remove(*record);
    }
}

// The logon path as the platform makes it, LogonUserW and the profile included: as far as the
// platform has the calls. Wine's LogonUserW is a stub that gives no token, and a process that is
// not LocalSystem may not start one under another account's token.
TEST(AccountStart, TheRealCallsOfTheLogonPathAsFarAsThePlatformHasThem) {
    const std::u16string name =
        u"kdwblogon" + std::u16string(1, static_cast<char16_t>(u'a' + ::GetCurrentProcessId() % 26));
    const std::u16string secret = u"Logon-Pass-4711!";
    const auto created = Take(Bridge::User::DLLInterface::CreateUser(name, secret));
    if (created.error) GTEST_SKIP() << "NetUserAdd: " << created.message;
    LogonScope scope({.localSystem = true, .realLogon = true, .realProfile = true});
    const auto outcome =
        Take(DLLInterface::SpawnChildProcessAsUser(HelperPath(), u"exit 0", std::nullopt, name, secret));
    EXPECT_TRUE(scope.logon.WaitUntilAllGivenBack());
    Take(Bridge::User::DLLInterface::DeleteUser(name));
    if (!outcome.error) {
        EXPECT_TRUE(AnnouncedAndDeleted(outcome.integer));
        EXPECT_TRUE(scope.logon.WaitUntilAllGivenBack());
        return;
    }
    EXPECT_EQ(scope.logon.Calls().front(), "LogonUser");
    if (!scope.logon.Arguments().tokenIsReal) {
        GTEST_SKIP() << "LogonUserW gives no token here (Wine's is a stub that succeeds with a made-up handle); "
                        "the start then failed with: "
                     << outcome.message;
    }
    if (outcome.message == Narrow(Bridge::Win32::SystemMessage(ERROR_PRIVILEGE_NOT_HELD)) ||
        outcome.message == Narrow(Bridge::Win32::SystemMessage(ERROR_ACCESS_DENIED))) {
        GTEST_SKIP() << "the step after " << scope.logon.Calls().back()
                     << " needs what LocalSystem holds: " << outcome.message;
    }
    ADD_FAILURE() << outcome.message;
}

TEST(AccountStart, TheHandleCensusStaysFlatOverManyStartsAndEnds) {
    // Everything but LogonUserW is the platform's own: the profile, the environment, the creation.
    LogonScope scope({.localSystem = true, .realLogon = false, .realProfile = true});
    const auto cycle = [&](int starts) {
        int refused = 0;
        for (int i = 0; i < starts; ++i) {
            auto outcome =
                Take(DLLInterface::SpawnChildProcessAsUser(HelperPath(), u"exit 0", std::nullopt, account, password));
            // Under load Wine now and then refuses a start ("Internal error"); a host starts again.
            for (int retry = 0; outcome.error && retry < 3; ++retry, ++refused) {
                outcome = Take(
                    DLLInterface::SpawnChildProcessAsUser(HelperPath(), u"exit 0", std::nullopt, account, password));
            }
            EXPECT_FALSE(outcome.error) << outcome.message;
            if (outcome.error) continue;
            EXPECT_TRUE(AnnouncedAndDeleted(outcome.integer));
            EXPECT_TRUE(scope.logon.WaitUntilAllGivenBack());
        }
        return static_cast<std::size_t>(refused);
    };
    cycle(5);  // warm-up: what the first starts make once and keep (userenv.dll, the thread library's records)
    const std::size_t before = Bridge::Testing::SteadyHandleCount();
    const auto handlesBefore = Bridge::Testing::CheckedHandles();
    const std::size_t refused = cycle(200);
    if (refused == 0) {
        EXPECT_EQ(Bridge::Testing::SteadyHandleCount(), before);
    } else {
        EXPECT_EQ(Bridge::Testing::HandlesLeftBeyondRefusedStarts(before, handlesBefore, refused), "");
    }
}

// The marker password, masked so that this program's image holds no copy of it.
constexpr unsigned char mask = 0x5A;
consteval std::array<unsigned char, 22> Masked(const char (&text)[23]) {
    std::array<unsigned char, 22> masked{};
    for (std::size_t i = 0; i < masked.size(); ++i) masked[i] = static_cast<unsigned char>(text[i] ^ mask);
    return masked;
}
constexpr auto maskedMarker = Masked("Kdwb-Scan-Secret-5Z9q!");

// How often the marker occurs in this process's memory, as UTF-16 and as 8-bit text.
std::size_t MarkerCopies() {
    std::vector<unsigned char> wide, narrow(maskedMarker.begin(), maskedMarker.end());
    for (unsigned char unit : maskedMarker) {
        wide.push_back(unit);
        wide.push_back(mask);  // the high byte of an ASCII character, 0, masked
    }
    return Bridge::Testing::CountMaskedOccurrences(wide, mask) + Bridge::Testing::CountMaskedOccurrences(narrow, mask);
}

TEST(AccountStart, NoCopyOfThePasswordOutlivesAStartOnEitherPath) {
    const struct {
        const char* name;
        RecordingLogon::Options options;
    } cases[] = {
        {"secondary logon, the platform's", {.localSystem = false, .realLogon = true, .realProfile = true}},
        {"new logon, the platform's", {.localSystem = true, .realLogon = true, .realProfile = true}},
        {"new logon that starts the child", {.localSystem = true, .realLogon = false, .realProfile = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogonScope scope(c.options);
        std::u16string secret(maskedMarker.size(), u'\0');
        for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<char16_t>(maskedMarker[i] ^ mask);
        const auto outcome =
            Take(DLLInterface::SpawnChildProcessAsUser(HelperPath(), u"exit 0", std::nullopt, account, secret));
        Bridge::WipeUnits(secret.data(), secret.size());
        EXPECT_NE(scope.logon.Arguments().password, 0u) << "the password reached the start";
        if (!outcome.error) {
            EXPECT_TRUE(AnnouncedAndDeleted(outcome.integer));
        }
        EXPECT_TRUE(scope.logon.WaitUntilAllGivenBack());
        EXPECT_EQ(MarkerCopies(), 0u);
    }
}

}  // namespace
