// Whatever a careless host hands the exports, each call returns soon with a result that reads as
// an error with a message or as a value; no exception reaches the host, and the process's handles
// and threads are back where they were. Nothing here may end, change or start a process that the
// test did not make, shut the machine down, or touch an account that exists: account names are
// ones that cannot exist, shutdown and restart are left out, and the calls that act on any process
// by id get only ids that no process can have and the test's own helper.
#include <gtest/gtest.h>

#include <objbase.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "handle_census.h"
#include "steady_handles.h"
#include "helper_process.h"
#include "library.h"
#include "wait_until.h"
#include "watchdog.h"

namespace {

using namespace std::chrono_literals;
using Korvanel::Daemon::Windows::Bridge::Testing::CountCheckedHandles;
using Korvanel::Daemon::Windows::Bridge::Testing::CountOwnThreads;
using Korvanel::Daemon::Windows::Bridge::Testing::WaitUntil;
using Korvanel::Daemon::Windows::Bridge::Testing::Watchdog;

// ---- Exceptions -------------------------------------------------------------------------------

// The library throws and catches C++ exceptions inside; with mingw's unwinder each one is raised
// as an SEH exception of the GCC runtime's own codes, which a vectored handler sees first. Any
// other exception during the calls (an access violation, say) is counted.
constexpr DWORD gccThrow = 0x20474343, gccUnwind = 0x21474343, gccForcedUnwind = 0x22474343;
constexpr DWORD debugPrint = 0x40010006, debugPrintWide = 0x4001000A, threadName = 0x406D1388;

std::atomic<int> foreignExceptions{0};
std::atomic<DWORD> lastForeignException{0};

LONG CALLBACK CountException(EXCEPTION_POINTERS* info) {
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    if (code != gccThrow && code != gccUnwind && code != gccForcedUnwind && code != debugPrint &&
        code != debugPrintWide && code != threadName) {
        ++foreignExceptions;
        lastForeignException = code;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// ---- Texts ------------------------------------------------------------------------------------

struct TextCase {
    std::string name;
    std::optional<std::string> text;  // none: a null pointer
    const char* Pointer() const { return text ? text->c_str() : nullptr; }
};

std::string HighBytes() {
    std::string bytes;
    for (int byte = 0x80; byte <= 0xFF; ++byte) bytes.push_back(static_cast<char>(byte));
    return bytes;
}

// What any text argument gets.
const std::vector<TextCase>& CommonTexts() {
    static const std::vector<TextCase> texts = {
        {"NULL", std::nullopt},
        {"empty", ""},
        {"64 KiB", std::string(64 * 1024, 'k')},
        {"16 MiB", std::string(16 * 1024 * 1024, 'm')},
        {"bytes 0x80-0xFF", HighBytes()},
        {"quotes", "\"\" \"a b\" \\\"c\\\" \"unclosed"},
        {"backslashes", "\\\\no-such-server\\share\\..\\..\\\\ trailing\\"},
        {"format directives", "%s%n%s%n%x%p%999999999s%ls"},
    };
    return texts;
}

// What a path argument gets besides: device names and the prefixes that turn off path parsing.
const std::vector<TextCase>& PathTexts() {
    static const std::vector<TextCase> texts = [] {
        std::vector<TextCase> all = CommonTexts();
        for (const char* path :
             {"CON", "NUL", "C:\\sec\\CON", "C:\\sec\\real\\NUL", "\\\\.\\PhysicalDrive0", "\\\\.\\CON", "\\\\?\\C:\\",
              "\\\\?\\C:\\no\\such\\place", "\\\\?\\UNC\\no-such-server\\share", "\\\\?\\"}) {
            all.push_back({path, path});
        }
        return all;
    }();
    return texts;
}

// Account names must be NULL, empty, longer than the 20 characters an account name may have, or
// hold a character that no account name may hold: then no call can reach an account that exists.
bool CannotNameAnAccount(const TextCase& name) {
    if (!name.text || name.text->empty() || name.text->size() > 20) return true;
    return name.text->find_first_of("\"/\\[]:;|=,+*?<>@") != std::string::npos;
}

// ---- Codes ------------------------------------------------------------------------------------

// The refusals of the library by its own rules, each with its code (docs/interface.md lists the
// same), and the failures of facilities whose code is in their message. In a pattern, "*" stands
// for any text (a message may quote a text argument of 16 MiB).
struct Refusal {
    std::string_view pattern;
    std::int32_t code;  // 0: the code is the hexadecimal number after the "0x" of the message
};

constexpr Refusal refusals[] = {
    {"No running process has the id *", ERROR_INVALID_PARAMETER},
    {"No child process has the id *", ERROR_INVALID_PARAMETER},
    {"No callback has the index *", ERROR_INVALID_INDEX},
    {"The callback is null", ERROR_INVALID_PARAMETER},
    {"The child process has exited", ERROR_INVALID_STATE},
    {"The child process has not exited yet", ERROR_INVALID_STATE},
    {"The child process was never started", ERROR_INVALID_STATE},
    {"The program name contains a quotation mark, which no file name can hold", ERROR_INVALID_NAME},
    {"The command line is longer than 32767 characters", ERROR_FILENAME_EXCED_RANGE},
    {"*, and the system gave no reason", ERROR_UNIDENTIFIED_ERROR},
    {"The system gave no reason", ERROR_UNIDENTIFIED_ERROR},
    {"The environment of the account * can be changed only by a host running as LocalSystem; give "
     "inheritEnvironment false and the whole environment",
     ERROR_NOT_SUPPORTED},
    {"The environment names the variable * twice (names compare without letter case)", ERROR_INVALID_PARAMETER},
    {"The environment holds an empty variable name", ERROR_INVALID_PARAMETER},
    {"The environment variable name \"*\" *", ERROR_INVALID_PARAMETER},
    {"The environment names more than 10000 variables", ERROR_INVALID_PARAMETER},
    {"The environment variable \"*\" must be a text or null", ERROR_INVALID_PARAMETER},
    {"The value of the environment variable \"*\" *", ERROR_INVALID_PARAMETER},
    {"The option * is unknown", ERROR_INVALID_PARAMETER},
    {"The option * is given twice", ERROR_INVALID_PARAMETER},
    {"The option * must be *", ERROR_INVALID_PARAMETER},
    {"The child process * did not take the line within * ms: * went in", ERROR_TIMEOUT},
    {"The child process * did not take an earlier line within * ms: this line was not written", ERROR_TIMEOUT},
    {"The child process * ended before it took the line: * went in", ERROR_OPERATION_ABORTED},
    {"The child process * was deleted before it took the line: * went in", ERROR_OPERATION_ABORTED},
    {"The child process * was deleted: the line was not written", ERROR_OPERATION_ABORTED},
    {"The standard input of the child process * holds a line cut off after *: no later line is written to it",
     ERROR_INVALID_STATE},
    {"The path of the library holds a comma, which rundll32.exe cannot take: *", ERROR_BAD_PATHNAME},
    {"The stop helper of child process * (rundll32.exe) ended with the exit code 0x* before it could do its work",
     ERROR_PROC_NOT_FOUND},
    {"The stop helper of child process * refused its arguments", ERROR_INVALID_PARAMETER},
    {"The stop helper of child process * did not finish within 10 seconds", ERROR_TIMEOUT},
    {"The process with the id * has not finished starting", ERROR_INVALID_STATE},
    {"The directory listing gave the name \"*\", which is no entry's", ERROR_INVALID_NAME},
    {"The path is longer than 32767 characters", ERROR_FILENAME_EXCED_RANGE},
    {"The directory path is missing", ERROR_INVALID_PARAMETER},
    {"The directory path \"*\" is relative: give a full path on a drive of this machine, as C:\\data",
     ERROR_BAD_PATHNAME},
    {"The directory path \"*\" names a network share: give a full path on a drive of this machine, as C:\\data",
     ERROR_BAD_PATHNAME},
    {"The directory path \"*\" is a device path: give a full path on a drive of this machine, as C:\\data",
     ERROR_BAD_PATHNAME},
    {"The directory path \"*\" is refused", ERROR_BAD_PATHNAME},
    {"The directory path \"*\" ends in a link or junction (a reparse point)", 681},  // ERROR_STOPPED_ON_SYMLINK
    {"The directory path \"*\" passes through a link or junction to another directory, \"*\"", 681},
    {"The path \"*\" names a file, not a directory", ERROR_DIRECTORY},
    {"The directory's access list has no room for another entry", ERROR_ALLOTTED_SPACE_EXCEEDED},
    {"The account name is missing", ERROR_INVALID_PARAMETER},
    {"The name \"*\" names a domain, not an account or group", ERROR_NONE_MAPPED},
    {"The name \"*\" names a computer, not an account or group", ERROR_NONE_MAPPED},
    {"The name \"*\" names no account or group", ERROR_NONE_MAPPED},
    {"The password of the account is missing", ERROR_INVALID_PARAMETER},
    {"Text argument is too long", ERROR_INVALID_PARAMETER},
    {"Text is too long", ERROR_INVALID_PARAMETER},
    {"The process has no instance in the performance counters", ERROR_NOT_FOUND},
    {"The private working set could not be read", ERROR_INVALID_DATA},
    {"The text code page * is neither 0 (the ANSI code page) nor 65001 (UTF-8)", ERROR_INVALID_PARAMETER},
    {"The directory path \"*\" ends in the reserved device name \"*\", which names a device in every directory",
     ERROR_INVALID_NAME},
    {"No callback registration has the handle *", ERROR_INVALID_HANDLE},
    {"The options *", ERROR_INVALID_PARAMETER},
    {"The timeout * ms is below 0", ERROR_INVALID_PARAMETER},
    {"The timeout of the stop of child process * is below 0: *", ERROR_INVALID_PARAMETER},
    {"Not enough memory", ERROR_NOT_ENOUGH_MEMORY},
    {"Performance counter error 0x*", 0},
    {"Management service error 0x*", 0},
    {"COM error 0x*", 0},
};

// Whether `text` matches `pattern`, "*" standing for any text: the greedy walk that goes back
// only to the last star, in time proportional to the text for these patterns.
bool Matches(std::string_view text, std::string_view pattern) {
    std::size_t t = 0, p = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Whether an error's code goes with its message: a refusal of the library's has its own code, a
// facility's failure the code it shows, and any other failure is the system's, whose text for
// the code is the message. An error never has the code 0.
bool CodeFitsMessage(std::int32_t code, const std::string& message);

// A failure that says where it happened and then why, whose code goes with the reason: a failed
// start ("Cannot start PROGRAM: REASON"), a grant that failed below its directory, a control
// event the stop helper could not send. What comes before the reason (a program's name, a path)
// may itself hold ": ", so each place where the reason could begin is tried.
bool CodeFitsWrappedFailure(std::int32_t code, const std::string& message) {
    for (const std::string_view wrapper :
         {"Cannot start ", "The grant was written to ", "The console control event could not be sent to "}) {
        if (!message.starts_with(wrapper)) continue;
        for (auto at = message.find(": ", wrapper.size()); at != std::string::npos; at = message.find(": ", at + 1)) {
            if (CodeFitsMessage(code, message.substr(at + 2))) return true;
        }
    }
    return false;
}

bool CodeFitsMessage(std::int32_t code, const std::string& message) {
    if (code == 0) return false;
    if (CodeFitsWrappedFailure(code, message)) return true;
    for (const Refusal& refusal : refusals) {
        if (!Matches(message, refusal.pattern)) continue;
        if (refusal.code != 0) return code == refusal.code;
        const auto hex = message.find("0x");
        return static_cast<std::uint32_t>(code) == std::stoul(message.substr(hex + 2, 8), nullptr, 16);
    }
    return message == SystemText(static_cast<DWORD>(code));
}

// ---- Calls ------------------------------------------------------------------------------------

// Each call runs under a watchdog: a call that does not return ends the test with its name rather
// than stalling the run.
constexpr auto callLimit = 60s;

void EndWithTheStalledCall(const std::string& call, int) {
    std::fprintf(stderr, "call did not return within %llds: %s\n", static_cast<long long>(callLimit.count()),
                 call.c_str());
    std::fflush(stderr);
    std::_Exit(3);
}

// Checks one call: it returns a real handle, no exception escapes, and the result reads as an
// error with a non-empty message or as a value. Gives the value as an integer (0 for an error).
class Caller {
public:
    explicit Caller(Watchdog& watchdog) : watchdog_(watchdog) {}

    std::optional<std::int32_t> Call(const std::string& what, const std::function<std::uint64_t()>& call) {
        const auto& dll = Dll();
        watchdog_.Watch(what);
        const auto start = std::chrono::steady_clock::now();
        std::uint64_t handle = KDWB_NO_RESULT;
        try {
            handle = call();
        } catch (...) {
            watchdog_.Rest();
            ADD_FAILURE() << what << ": an exception reached the host";
            return std::nullopt;
        }
        const auto took = std::chrono::steady_clock::now() - start;
        watchdog_.Rest();
        ++calls;
        // Slow calls are worth a line in the log, though only a hang fails the test.
        if (took > 1s) {
            std::printf("slow call: %lld ms %s\n",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                        what.c_str());
        }
        if (took > slowest) {
            slowest = took;
            slowestCall = what;
        }
        EXPECT_NE(handle, KDWB_NO_RESULT) << what;
        EXPECT_EQ(dll.resultExists(handle), 1) << what;
        std::optional<std::int32_t> value;
        if (dll.resultIsError(handle) == 1) {
            const std::string message = TakeText(dll.getResultErrorMessage(handle));
            const std::int32_t code = dll.getResultErrorCode(handle);
            EXPECT_NE(message, "<null>") << what;
            EXPECT_FALSE(message.empty()) << what;
            EXPECT_TRUE(CodeFitsMessage(code, message)) << what << ": code " << code << " for \"" << message << "\"";
            ++codes[code];
            ++errors;
        } else {
            EXPECT_EQ(dll.getResultErrorCode(handle), 0) << what;
            EXPECT_NE(TakeText(dll.getResultValueAsJson(handle)), "<null>") << what;
            value = dll.getResultValueAsInteger(handle);
        }
        dll.deleteResult(handle);
        return value;
    }

    int calls = 0;
    int errors = 0;
    std::map<std::int32_t, int> codes;  // how many errors had each code
    std::chrono::steady_clock::duration slowest{};
    std::string slowestCall;

private:
    Watchdog& watchdog_;
};

enum class Slot { Name, Path, Text };

struct TextCall {
    std::string name;
    Slot slot;
    std::function<std::uint64_t(const char*)> call;
    // What a success leaves that the test must undo: a started child, or an account.
    enum class Leaves { Nothing, Child, Account } leaves = Leaves::Nothing;
};

// No process can have these ids: process ids are multiples of 4 far below them, on Windows and
// under Wine alike (the system looks an id up in a table of its own size).
constexpr std::int32_t noProcessIds[] = {0x40000000, INT32_MAX - 3};

void IgnoreOutput(const char*, int32_t) {}
void IgnoreExit() {}
void IgnoreContextOutput(void*, int32_t, const char*, int32_t) {}
void IgnoreContextExit(void*, int32_t, int32_t) {}

class BadInputTest : public ::testing::Test {
protected:
    const Library& dll = Dll();
    const std::string helper = Narrow(HelperProcess::Path());
    // Fails every lookup: it holds ':', '?' and '*'.
    const char* noAccount = "no such account: kdwb?*";

    std::uint64_t WithOptions(const char* fileName, const char* arguments, const char* directory, const char* user,
                              const char* password, const char* options) const {
        return dll.spawnChildProcessWithOptions(fileName, arguments, directory, user, password, options,
                                                IgnoreContextOutput, IgnoreContextExit, nullptr);
    }

    std::vector<TextCall> TextCalls(std::int32_t drainingChild) const {
        const char* program = helper.c_str();
        const char* noAccountName = noAccount;
        const std::string directory = Narrow(HelperProcess::Directory());
        using L = TextCall::Leaves;
        return {
            {"operatingSystemUserExists(name)", Slot::Name,
             [=, this](const char* t) { return dll.operatingSystemUserExists(t); }},
            {"setOperatingSystemUserPassword(name)", Slot::Name,
             [=, this](const char* t) { return dll.setOperatingSystemUserPassword(t, "Pw-4711!"); }},
            {"setOperatingSystemUserPassword(password)", Slot::Text,
             [=, this](const char* t) { return dll.setOperatingSystemUserPassword(noAccountName, t); }},
            {"deleteOperatingSystemUser(name)", Slot::Name,
             [=, this](const char* t) { return dll.deleteOperatingSystemUser(t); }},
            {"setOperatingSystemUserHomeDirectory(name)", Slot::Name,
             [=, this](const char* t) { return dll.setOperatingSystemUserHomeDirectory(t, "C:\\"); }},
            {"setOperatingSystemUserHomeDirectory(directory)", Slot::Path,
             [=, this](const char* t) { return dll.setOperatingSystemUserHomeDirectory(noAccountName, t); }},
            {"createOperatingSystemUser(name)", Slot::Name,
             [=, this](const char* t) { return dll.createOperatingSystemUser(t, "Pw-4711!"); }, L::Account},
            {"createOperatingSystemUser(password)", Slot::Text,
             [=, this](const char* t) { return dll.createOperatingSystemUser(noAccountName, t); }, L::Account},
            {"assignOperatingSystemUserPermissions(name)", Slot::Name,
             [=, this](const char* t) { return dll.assignOperatingSystemUserPermissions(t, directory.c_str()); }},
            {"assignOperatingSystemUserPermissions(directory)", Slot::Path,
             [=, this](const char* t) { return dll.assignOperatingSystemUserPermissions(noAccountName, t); }},
            {"spawnChildProcess(fileName)", Slot::Path,
             [=, this](const char* t) { return dll.spawnChildProcess(t, "exit 0", nullptr); }, L::Child},
            {"spawnChildProcess(arguments)", Slot::Text,
             [=, this](const char* t) { return dll.spawnChildProcess(program, t, nullptr); }, L::Child},
            {"spawnChildProcess(workingDirectory)", Slot::Path,
             [=, this](const char* t) { return dll.spawnChildProcess(program, "exit 0", t); }, L::Child},
            {"spawnChildProcessAsUser(fileName)", Slot::Path,
             [=, this](const char* t) { return dll.spawnChildProcessAsUser(t, "exit 0", nullptr, "", ""); }, L::Child},
            {"spawnChildProcessAsUser(arguments)", Slot::Text,
             [=, this](const char* t) { return dll.spawnChildProcessAsUser(program, t, nullptr, "", ""); }, L::Child},
            {"spawnChildProcessAsUser(workingDirectory)", Slot::Path,
             [=, this](const char* t) { return dll.spawnChildProcessAsUser(program, "exit 0", t, "", ""); }, L::Child},
            {"spawnChildProcessAsUser(userName)", Slot::Name,
             [=, this](const char* t) {
                 return dll.spawnChildProcessAsUser(program, "exit 0", nullptr, t, "Pw-4711!");
             },
             L::Child},
            {"spawnChildProcessAsUser(userPassword)", Slot::Text,
             [=, this](const char* t) { return dll.spawnChildProcessAsUser(program, "exit 0", nullptr, "", t); },
             L::Child},
            {"spawnChildProcessAsUser(userPassword) of no account", Slot::Text,
             [=, this](const char* t) {
                 return dll.spawnChildProcessAsUser(program, "exit 0", nullptr, noAccountName, t);
             },
             L::Child},
            {"spawnChildProcessWithOptions(fileName)", Slot::Path,
             [=, this](const char* t) { return WithOptions(t, "exit 0", nullptr, nullptr, nullptr, nullptr); },
             L::Child},
            {"spawnChildProcessWithOptions(arguments)", Slot::Text,
             [=, this](const char* t) { return WithOptions(program, t, nullptr, nullptr, nullptr, nullptr); },
             L::Child},
            {"spawnChildProcessWithOptions(workingDirectory)", Slot::Path,
             [=, this](const char* t) { return WithOptions(program, "exit 0", t, nullptr, nullptr, nullptr); },
             L::Child},
            {"spawnChildProcessWithOptions(userName)", Slot::Name,
             [=, this](const char* t) { return WithOptions(program, "exit 0", nullptr, t, "Pw-4711!", nullptr); },
             L::Child},
            {"spawnChildProcessWithOptions(userPassword)", Slot::Text,
             [=, this](const char* t) { return WithOptions(program, "exit 0", nullptr, noAccountName, t, nullptr); },
             L::Child},
            {"spawnChildProcessWithOptions(options)", Slot::Text,
             [=, this](const char* t) { return WithOptions(program, "exit 0", nullptr, nullptr, nullptr, t); },
             L::Child},
            {"childProcessSendInput(input)", Slot::Text,
             [=, this](const char* t) { return dll.childProcessSendInput(drainingChild, t); }},
        };
    }

    // Undoes what a successful call made: the child is killed if it still runs and forgotten
    // (which waits for its announced exit), the account deleted.
    void Undo(Caller& caller, const TextCall& call, const TextCase& text, std::int32_t value) {
        if (call.leaves == TextCall::Leaves::Child) {
            caller.Call("kill started child", [&] { return dll.killChildProcess(value); });
            caller.Call("delete started child", [&] { return dll.deleteChildProcess(value); });
        } else if (call.leaves == TextCall::Leaves::Account) {
            const char* name = call.slot == Slot::Name ? text.Pointer() : noAccount;
            caller.Call("delete created account", [&] { return dll.deleteOperatingSystemUser(name); });
        }
    }

    void RunTextCalls(Caller& caller, std::int32_t drainingChild) {
        for (const auto& call : TextCalls(drainingChild)) {
            const auto& texts = call.slot == Slot::Path ? PathTexts() : CommonTexts();
            for (const auto& text : texts) {
                if (call.slot == Slot::Name) {
                    ASSERT_TRUE(CannotNameAnAccount(text)) << text.name;
                }
                const auto value =
                    caller.Call(call.name + " with " + text.name, [&] { return call.call(text.Pointer()); });
                if (value) Undo(caller, call, text, *value);
            }
        }
    }

    // Every id-taking export with 0, -1, the extremes and ids no process has; the calls that act on
    // any process by id (kill, priority, affinity) get only ids that no process can have (0 is
    // the idle process on Windows and is left out) and, last, the test's own helper. The child
    // exports act on registered children only, which are the test's own.
    void RunIdCalls(Caller& caller, std::int32_t ownProcess, std::int32_t ownChild) {
        std::vector<std::int32_t> ids = {0, -1, INT32_MIN, INT32_MAX};
        ids.insert(ids.end(), std::begin(noProcessIds), std::end(noProcessIds));
        std::vector<std::int32_t> destructiveIds;
        for (std::int32_t id : {-1, INT32_MIN, INT32_MAX, noProcessIds[0], noProcessIds[1]}) {
            // Guard against a system where such an id names a process after all.
            if (Take(dll.processExists(id)).json == "false") destructiveIds.push_back(id);
        }
        const std::int32_t numbers[] = {0, -1, INT32_MIN, INT32_MAX, 128};
        const std::int64_t masks[] = {0, -1, INT64_MIN, INT64_MAX, 1};
        auto each = [&](const char* name, const std::vector<std::int32_t>& which, auto call) {
            for (std::int32_t id : which)
                caller.Call(std::string(name) + "(" + std::to_string(id) + ")", [&] { return call(id); });
        };
        std::vector<std::int32_t> processIds = ids;
        processIds.push_back(ownProcess);
        each("getProcess", processIds, [&](std::int32_t id) { return dll.getProcess(id); });
        each("processExists", processIds, [&](std::int32_t id) { return dll.processExists(id); });
        each("processHasExited", processIds, [&](std::int32_t id) { return dll.processHasExited(id); });
        each("getProcessChildren", processIds, [&](std::int32_t id) { return dll.getProcessChildren(id); });
        each("getProcessPriority", processIds, [&](std::int32_t id) { return dll.getProcessPriority(id); });
        each("getProcessResourceUsageCpuPercentage", processIds,
             [&](std::int32_t id) { return dll.getProcessResourceUsageCpuPercentage(id); });
        each("getProcessResourceUsageRamMb", processIds,
             [&](std::int32_t id) { return dll.getProcessResourceUsageRamMb(id); });

        std::vector<std::int32_t> childIds = ids;
        childIds.push_back(ownProcess);  // a process, but no child of the library
        childIds.push_back(ownChild);
        each("getChildProcesses", childIds, [&](std::int32_t id) { return dll.getChildProcesses(id); });
        each("childProcessHasExited", childIds, [&](std::int32_t id) { return dll.childProcessHasExited(id); });
        each("getChildProcessExitCode", childIds, [&](std::int32_t id) { return dll.getChildProcessExitCode(id); });
        each("childProcessSendInput", childIds, [&](std::int32_t id) { return dll.childProcessSendInput(id, "x"); });
        each("onChildProcessOutput", childIds,
             [&](std::int32_t id) { return dll.onChildProcessOutput(id, IgnoreOutput); });
        each("onChildProcessOutput null", childIds,
             [&](std::int32_t id) { return dll.onChildProcessOutput(id, nullptr); });
        each("onChildProcessExit", childIds, [&](std::int32_t id) { return dll.onChildProcessExit(id, IgnoreExit); });
        each("onChildProcessExit null", childIds, [&](std::int32_t id) { return dll.onChildProcessExit(id, nullptr); });
        each("onChildProcessOutputWithContext", childIds,
             [&](std::int32_t id) { return dll.onChildProcessOutputWithContext(id, IgnoreContextOutput, nullptr); });
        each("onChildProcessOutputWithContext null", childIds,
             [&](std::int32_t id) { return dll.onChildProcessOutputWithContext(id, nullptr, nullptr); });
        each("onChildProcessExitWithContext", childIds,
             [&](std::int32_t id) { return dll.onChildProcessExitWithContext(id, IgnoreContextExit, nullptr); });
        each("onChildProcessExitWithContext null", childIds,
             [&](std::int32_t id) { return dll.onChildProcessExitWithContext(id, nullptr, nullptr); });
        for (std::int32_t timeout : {-1, INT32_MIN, 0, 5}) {
            each(("waitForChildProcessExit " + std::to_string(timeout)).c_str(), childIds,
                 [&](std::int32_t id) { return dll.waitForChildProcessExit(id, timeout); });
        }
        for (std::int64_t registration :
             {std::int64_t{0}, std::int64_t{-1}, INT64_MIN, INT64_MAX, std::int64_t{1} << 40}) {
            caller.Call("removeChildProcessCallback(" + std::to_string(registration) + ")",
                        [&] { return dll.removeChildProcessCallback(registration); });
        }
        for (std::int32_t index : numbers) {
            each(("removeChildProcessOnOutputCallback index " + std::to_string(index)).c_str(), childIds,
                 [&](std::int32_t id) { return dll.removeChildProcessOnOutputCallback(id, index); });
            each(("removeChildProcessOnExitCallback index " + std::to_string(index)).c_str(), childIds,
                 [&](std::int32_t id) { return dll.removeChildProcessOnExitCallback(id, index); });
        }

        std::vector<std::int32_t> mine = destructiveIds;
        mine.push_back(ownProcess);
        for (std::int32_t priority : numbers) {
            each(("setProcessPriority " + std::to_string(priority)).c_str(), mine,
                 [&](std::int32_t id) { return dll.setProcessPriority(id, priority); });
        }
        for (std::int64_t mask : masks) {
            each(("setProcessProcessorAffinity " + std::to_string(mask)).c_str(), mine,
                 [&](std::int32_t id) { return dll.setProcessProcessorAffinity(id, mask); });
        }
        each("killProcess", mine, [&](std::int32_t id) { return dll.killProcess(id); });
        // Below 0 refused for every id; 0 asks the test's own child and kills it at once.
        for (std::int32_t timeout : {INT32_MIN, -1, 0}) {
            each(("stopChildProcessGracefully timeout " + std::to_string(timeout)).c_str(), childIds,
                 [&](std::int32_t id) { return dll.stopChildProcessGracefully(id, timeout); });
        }
        // Every number but the two code pages is refused and changes nothing; the last call sets
        // the default again.
        each("setTextCodePage", {-1, INT32_MIN, INT32_MAX, 1252, 65000, 65001, 0},
             [&](std::int32_t codePage) { return dll.setTextCodePage(codePage); });
        each("stopChildProcess", childIds, [&](std::int32_t id) { return dll.stopChildProcess(id); });
        each("killChildProcess", childIds, [&](std::int32_t id) { return dll.killChildProcess(id); });
        each("deleteChildProcess", childIds, [&](std::int32_t id) { return dll.deleteChildProcess(id); });
    }

    // One pass of the whole table with helpers of its own: a process started by the test, a child
    // started through the library that drains its input, and one that sleeps.
    void RunTable(Caller& caller) {
        HelperProcess ownProcess(L"sleep 120000");
        // Wine refuses a start now and then under load ("Internal error"); a host would try again.
        auto start = [&](const char* arguments) {
            std::optional<std::int32_t> id;
            for (int attempt = 0; attempt < 3 && !id; ++attempt) {
                id = caller.Call(std::string("start helper child ") + arguments,
                                 [&] { return dll.spawnChildProcess(helper.c_str(), arguments, nullptr); });
            }
            return id;
        };
        const auto drain = start("drain");
        const auto sleeper = start("sleep 120000");
        ASSERT_TRUE(drain && sleeper) << "the helpers did not start";
        RunTextCalls(caller, *drain);
        RunIdCalls(caller, static_cast<std::int32_t>(ownProcess.Id()), *sleeper);
        caller.Call("kill draining child", [&] { return dll.killChildProcess(*drain); });
        caller.Call("delete draining child", [&] { return dll.deleteChildProcess(*drain); });
    }
};

TEST_F(BadInputTest, EveryExportAnswersEveryBadInputAndLeavesNothingBehind) {
    Watchdog watchdog(callLimit, EndWithTheStalledCall);
    Caller caller(watchdog);
    void* handler = ::AddVectoredExceptionHandler(1, CountException);
    ASSERT_NE(handler, nullptr);

    // A first pass loads what the exports load once (COM, the management service, the account
    // database); the census is taken after it, and the second pass must leave it as it was.
    RunTable(caller);
    if (HasFatalFailure()) return;
    // Every handle counts but the thread library's lock events, born whenever two threads first
    // meet on a lock (steady_handles.h).
    const std::size_t handlesBefore = CountCheckedHandles();
    const std::size_t threadsBefore = CountOwnThreads();
    RunTable(caller);

    std::size_t handlesAfter = 0, threadsAfter = 0;
    WaitUntil(
        [&] {
            handlesAfter = CountCheckedHandles();
            threadsAfter = CountOwnThreads();
            return handlesAfter <= handlesBefore && threadsAfter <= threadsBefore;
        },
        10s, 50ms);
    ::RemoveVectoredExceptionHandler(handler);
    std::printf("%d calls, %d errors; slowest %lld ms: %s\n", caller.calls, caller.errors,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(caller.slowest).count()),
                caller.slowestCall.c_str());
    std::printf("error codes:");
    for (const auto& [code, count] : caller.codes) std::printf(" %d (%d)", code, count);
    std::printf("\n");
    EXPECT_LE(handlesAfter, handlesBefore);
    EXPECT_LE(threadsAfter, threadsBefore);
    EXPECT_EQ(foreignExceptions.load(), 0) << "last code 0x" << std::hex << lastForeignException.load();
    // "Within a few seconds", with room for a loaded machine: the watchdog ends a call that hangs.
    EXPECT_LT(caller.slowest, 30s) << caller.slowestCall;
}

TEST_F(BadInputTest, AProgramNameThatSmugglesArgumentsStartsNothing) {
    // Each name would start the helper with the arguments "exit 5" if its quotation marks were
    // passed on; no file name holds one.
    const auto self = static_cast<std::int32_t>(::GetCurrentProcessId());
    const auto ownChildren = [&] { return Take(dll.getProcessChildren(self)).text; };
    const std::string before = ownChildren();
    const std::string names[] = {helper + "\" exit 5 \"", "\"" + helper + "\" exit 5 \"",
                                 "\"" + helper + "\" \"exit 5\"", helper + "\"", "\"\"" + helper + "\"\""};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        for (const auto& outcome : {Take(dll.spawnChildProcess(name.c_str(), "sleep 30000", nullptr)),
                                    Take(dll.spawnChildProcessAsUser(name.c_str(), "sleep 30000", nullptr, "", ""))}) {
            EXPECT_TRUE(outcome.error);
            EXPECT_EQ(outcome.message, "Cannot start " + name +
                                           ": The program name contains a quotation mark, which no file name can hold");
            EXPECT_EQ(outcome.code, ERROR_INVALID_NAME);
            if (!outcome.error) {
                Take(dll.killChildProcess(outcome.integer));
                Take(dll.deleteChildProcess(outcome.integer));
            }
        }
    }
    EXPECT_EQ(ownChildren(), before) << "a refused name started a process";
}

// Options that must be refused, each with a message that names what it refuses, and nothing
// started: no object, nesting deeper than the options go, 10 MB of options, 100,000 names.
TEST_F(BadInputTest, EveryBadOptionsTextIsRefusedAndStartsNothing) {
    const auto self = static_cast<std::int32_t>(::GetCurrentProcessId());
    const auto ownChildren = [&] { return Take(dll.getProcessChildren(self)).text; };
    const std::string before = ownChildren();
    std::string hundredThousandNames = "{\"environment\":{";
    for (int i = 0; i < 100000; ++i) hundredThousandNames += (i ? ",\"V" : "\"V") + std::to_string(i) + "\":\"\"";
    hundredThousandNames += "}}";
    std::string tenThousandAndOne = "{\"environment\":{";
    for (int i = 0; i < 10001; ++i) tenThousandAndOne += (i ? ",\"" : "\"") + std::to_string(i) + "\":null";
    tenThousandAndOne += "}}";
    const struct {
        std::string options;
        std::string message;
    } cases[] = {
        {"", "The options are not valid JSON (at byte 1)"},
        {"[{}]", "The options are not a JSON object"},
        {"true", "The options are not a JSON object"},
        {R"({"environment":{"A":{"B":"C"}}})", "The environment variable \"A\" must be a text or null"},
        {std::string(10 * 1000 * 1000, '['), "The options text is longer than 1048576 characters"},
        {"{\"environment\":{\"A\":\"" + std::string(10 * 1000 * 1000, 'x') + "\"}}",
         "The options text is longer than 1048576 characters"},
        {hundredThousandNames, "The options text is longer than 1048576 characters"},
        {tenThousandAndOne, "The environment names more than 10000 variables"},
        {R"({"environment":{"A=B":"1"}})", "The environment variable name \"A=B\" holds \"=\", which no name may hold"},
        {R"({"environment":{"A":"1\u0000PATH=C:\\"}})",
         "The value of the environment variable \"A\" holds a NUL character"},
        // Found as the start builds the environment block, so said as a start's failure.
        {R"({"environment":{"PATH":"1","path":null}})",
         "Cannot start " + helper +
             ": The environment names the variable PATH twice (names compare without letter case)"},
        {R"({"timeout":5})", "The option \"timeout\" is unknown"},
        {R"({"killOnHostExit":1})", "The option killOnHostExit must be true or false"},
        {R"({"cpuRatePercent":150})", "The option cpuRatePercent must be a whole number from 1 to 100"},
        {R"({"priority":33})",
         "The option priority must be the number of a priority class: 64, 16384, 32, 32768, 128 or 256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto outcome =
            Take(dll.spawnChildProcessWithOptions(helper.c_str(), "sleep 30000", nullptr, nullptr, nullptr,
                                                  c.options.c_str(), IgnoreContextOutput, IgnoreContextExit, nullptr));
        EXPECT_TRUE(outcome.error);
        EXPECT_EQ(outcome.message, c.message);
        if (!outcome.error) {
            Take(dll.killChildProcess(outcome.integer));
            Take(dll.deleteChildProcess(outcome.integer));
        }
    }
    EXPECT_EQ(ownChildren(), before) << "a refused start started a process";
}

// A text over 2 GiB in little memory: one 64 MiB section of 'a' mapped 33 times side by side,
// then a page of zeros that ends the string. Empty when the address space or the mapping is
// refused.
class HugeText {
public:
    HugeText() {
        constexpr SIZE_T piece = SIZE_T{64} << 20;
        constexpr int pieces = 33;
        section_ = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, piece, nullptr);
        end_ = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, nullptr);
        if (section_ == nullptr || end_ == nullptr) return;
        void* fill = ::MapViewOfFile(section_, FILE_MAP_WRITE, 0, 0, piece);
        if (fill == nullptr) return;
        std::memset(fill, 'a', piece);
        ::UnmapViewOfFile(fill);
        for (int attempt = 0; attempt < 10 && text_ == nullptr; ++attempt) {
            // Find a free range, let it go, and map into it at once.
            char* base =
                static_cast<char*>(::VirtualAlloc(nullptr, piece * pieces + 65536, MEM_RESERVE, PAGE_NOACCESS));
            if (base == nullptr) return;
            ::VirtualFree(base, 0, MEM_RELEASE);
            bool mapped = true;
            for (int i = 0; i < pieces && mapped; ++i) {
                void* view = ::MapViewOfFileEx(section_, FILE_MAP_READ, 0, 0, piece, base + i * piece);
                if (view == nullptr) mapped = false;
                else views_.push_back(view);
            }
            void* last = mapped ? ::MapViewOfFileEx(end_, FILE_MAP_READ, 0, 0, 65536, base + pieces * piece) : nullptr;
            if (last != nullptr) {
                views_.push_back(last);
                text_ = base;
                length_ = piece * pieces;
            } else {
                Release();
            }
        }
    }
    ~HugeText() {
        Release();
        if (section_) ::CloseHandle(section_);
        if (end_) ::CloseHandle(end_);
    }
    const char* Text() const { return text_; }
    std::size_t Length() const { return length_; }

private:
    void Release() {
        for (void* view : views_) ::UnmapViewOfFile(view);
        views_.clear();
    }
    HANDLE section_ = nullptr;
    HANDLE end_ = nullptr;
    std::vector<void*> views_;
    const char* text_ = nullptr;
    std::size_t length_ = 0;
};

// Gigabytes of text through every call: run under the stress label.
class BadInputStress : public BadInputTest {};

// A text argument over INT_MAX bytes cannot be converted: every text argument of every export
// then gives an ordinary error result with that message, and no call reads as a success (a start
// of child 0, say).
TEST_F(BadInputStress, TextsOverTwoGibibytesAreErrorResults) {
    HugeText huge;
    if (huge.Text() == nullptr) GTEST_SKIP() << "no room for a 2 GiB text here";
    ASSERT_EQ(std::strlen(huge.Text()), huge.Length());
    ASSERT_GT(huge.Length(), static_cast<std::size_t>(INT_MAX));
    for (const auto& call : TextCalls(4242424)) {
        SCOPED_TRACE(call.name);
        const std::uint64_t handle = call.call(huge.Text());
        ASSERT_NE(handle, KDWB_NO_RESULT);
        EXPECT_EQ(dll.resultIsError(handle), 1);
        EXPECT_EQ(TakeText(dll.getResultErrorMessage(handle)), "Text argument is too long");
        EXPECT_EQ(dll.getResultErrorCode(handle), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(dll.getResultValueAsInteger(handle), 0);
        dll.deleteResult(handle);
    }
}

}  // namespace
