#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <limits>

#include "error_code.h"
#include "fake_process_service.h"
#include "process/clock.h"
#include "process/command_line.h"
#include "process/dll_interface.h"
#include "process/processes.h"
#include "result/results.h"
#include "outcome.h"
#include "test_doubles.h"
#include "text.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Process::DLLInterface;
using Bridge::Process::PriorityClass;
using Bridge::Process::Processes;
using Bridge::Result::Results;
using Bridge::Testing::FakeProcessScope;
using Log = std::vector<std::string>;

using Bridge::Testing::Outcome;
using Bridge::Testing::Take;

// 10 -> {11 -> {13}, 12}, with creation times in that order.
void AddTree(FakeProcessScope& fake) {
    // The creation times matter as much as the parent ids: an entry older than its recorded parent
    // is not taken for a child.
    fake.service.Add({.id = 10, .parentId = 1, .created = 100});
    fake.service.Add({.id = 11, .parentId = 10, .created = 110});
    fake.service.Add({.id = 12, .parentId = 10, .created = 120});
    fake.service.Add({.id = 13, .parentId = 11, .created = 130});
}

std::size_t Count(const Log& log, const std::string& entry) {
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), entry));
}

// Depth first puts 13 directly after its parent 11 and before 12, the sibling of 11. Opening
// everything before the first termination also protects the ids, since Windows does not give an id
// to a new process while a handle to the old one is open.
TEST(KillWalk, OneReadingOpensTheWholeTreeThenTerminatesParentsFirstDepthFirst) {
    FakeProcessScope fake;
    AddTree(fake);
    EXPECT_FALSE(Take(DLLInterface::KillProcess(10)).error);
    // Every member is opened once, before any is terminated; the second reading finds nothing new.
    const Log expected = {"open 10",      "table",        "open 11",      "open 13",      "open 12",
                          "terminate 10", "terminate 11", "terminate 13", "terminate 12", "table"};
    // Comparing the whole log fixes the order and also rules out extra calls.
    EXPECT_EQ(fake.service.Log(), expected);
    for (int id : {10, 11, 12, 13}) EXPECT_FALSE(fake.service.At(id).alive) << id;
}

TEST(KillWalk, StopsAtTheFirstFailureAndLeavesTheRestRunning) {
    FakeProcessScope fake;
    AddTree(fake);
    // 11 can be opened but not terminated, so the failure comes in the second phase, after 10 has
    // ended. What has been ended stays ended, and neither 13 below it nor 12 beside it is tried.
    fake.service.At(11).refuseTerminate = true;
    const auto outcome = Take(DLLInterface::KillProcess(10));
    EXPECT_TRUE(outcome.error);
    EXPECT_EQ(outcome.message, "Access is denied");
    EXPECT_FALSE(fake.service.At(10).alive);
    EXPECT_TRUE(fake.service.At(11).alive);
    EXPECT_TRUE(fake.service.At(13).alive);
    EXPECT_TRUE(fake.service.At(12).alive) << "the later sibling is not reached";
}

// A refusal met while opening is kept until the child's turn to be terminated, so 10 has already
// ended when the call fails. An entry that the creation times rule out is not opened at all, and
// its refusal has no effect.
TEST(KillWalk, AChildRefusedTheKillRightsFailsAtItsTurnUnlessTheTableShowsAnImpostor) {
    {
        FakeProcessScope fake;
        AddTree(fake);
        fake.service.At(11).refuseChanges = true;  // another account's: only the limited query right
        const auto outcome = Take(DLLInterface::KillProcess(10));
        EXPECT_TRUE(outcome.error);
        EXPECT_EQ(outcome.message, "Access is denied");
        EXPECT_FALSE(fake.service.At(10).alive) << "the parent goes first";
        EXPECT_TRUE(fake.service.At(12).alive);
        EXPECT_EQ(Count(fake.service.Log(), "open 11"), 1u) << "the refused child was opened again";
    }
    {
        FakeProcessScope fake;
        AddTree(fake);
        // Created at 50, before its recorded parent at 100, so it must have belonged to an earlier
        // owner of id 10.
        fake.service.Add({.id = 14, .parentId = 10, .created = 50, .refuseChanges = true});  // older: another's orphan
        EXPECT_FALSE(Take(DLLInterface::KillProcess(10)).error);
        EXPECT_TRUE(fake.service.At(14).alive);
        EXPECT_EQ(Count(fake.service.Log(), "open 14"), 0u) << "the table alone tells the orphan apart";
        for (int id : {10, 11, 12, 13}) EXPECT_FALSE(fake.service.At(id).alive) << id;
    }
}

TEST(KillWalk, AMissingIdFailsBeforeAnyReading) {
    FakeProcessScope fake;
    AddTree(fake);
    const auto outcome = Take(DLLInterface::KillProcess(99));
    EXPECT_TRUE(outcome.error);
    EXPECT_EQ(outcome.message, "No running process has the id 99");
    // Opening the root is the first step; when it fails, the table is not read and nothing is
    // terminated.
    EXPECT_EQ(fake.service.Log(), Log{"open 99"});
}

// How a descendant of the tree 10 -> {11 -> {13}, 12} can go before its turn, at each level.
struct Going {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; its type also
    // settles what their auto parameter stands for.
    void (*arrange)(Bridge::Testing::FakeProcessService&);
};
// The rows use three moments: together with the parent's end, after the process was opened, and at
// the opening itself. Where 11 is the one that goes, 13 must still be reached although its parent
// is no longer there.
const Going goings[] = {
    {"11 ends as its parent dies", [](auto& s) { s.At(10).endWithIt = {11}; }},
    {"13 ends as its parent dies", [](auto& s) { s.At(11).endWithIt = {13}; }},
    {"11 ends between its lookup and its termination", [](auto& s) { s.At(11).endsAfterOpened = true; }},
    {"12 ends between its lookup and its termination", [](auto& s) { s.At(12).endsAfterOpened = true; }},
    {"13 ends between its lookup and its termination", [](auto& s) { s.At(13).endsAfterOpened = true; }},
    {"11 ends between the reading and its lookup", [](auto& s) { s.At(11).endsWhenOpened = true; }},
    {"13 ends between the reading and its lookup", [](auto& s) { s.At(13).endsWhenOpened = true; }},
};

TEST(KillWalk, ADescendantThatGoesBeforeItsTurnIsSkippedAndItsChildrenStillGetTheirs) {
    for (const Going& going : goings) {
        SCOPED_TRACE(going.what);
        FakeProcessScope fake;
        AddTree(fake);
        going.arrange(fake.service);
        const auto outcome = Take(DLLInterface::KillProcess(10));
        // A descendant that is already gone counts as done, so the walk reports success.
        EXPECT_FALSE(outcome.error) << outcome.message;
        for (int id : {10, 11, 12, 13}) EXPECT_FALSE(fake.service.At(id).alive) << id;
    }
}

// An id of the tree 10 -> {11 -> {13}, 12} passing, after the first reading and before the
// walk opens it, to a process that records `newParent` and was created after the whole tree.
struct Reuse {
    const char* what;
    std::int32_t id;
    std::int32_t newParent;
    bool killed;  // the new owner is a late child of a member: the walk ends it as such
};
// The reading recorded creation at 120 for 12 and 130 for 13, while the new owner was created at
// 5000, so the process opened is not the one that was read. In the last row the new 12 is spared
// as the old child, but the next reading shows it as a child of 11, younger than 11, and it is
// ended.
const Reuse reuses[] = {
    {"a child's, to an unrelated process", 12, 99, false},
    {"a grandchild's, to an unrelated process", 13, 99, false},
    {"a child's, to a child that a member started meanwhile", 12, 11, true},
};

TEST(KillWalk, AnIdPassedOnAfterTheReadingIsToldApartByItsCreationTime) {
    for (const Reuse& reuse : reuses) {
        SCOPED_TRACE(reuse.what);
        FakeProcessScope fake;
        AddTree(fake);
        fake.service.onTableRead = [&](int reading) {
            // Only the first reading triggers the change; a repeat on later readings would bring
            // the process back after the walk had ended it.
            if (reading == 1) fake.service.Reuse(reuse.id, reuse.newParent, 5000);
        };
        const auto outcome = Take(DLLInterface::KillProcess(10));
        EXPECT_FALSE(outcome.error) << outcome.message;
        const auto& newOwner = fake.service.At(reuse.id);
        // Makes sure the id did change hands. Without this the last row would also pass if the old
        // 12 had simply been ended.
        EXPECT_EQ(newOwner.parentId, reuse.newParent);
        EXPECT_EQ(newOwner.alive, !reuse.killed) << "the new owner of " << reuse.id;
        for (int id : {10, 11, 12, 13}) {
            if (id != reuse.id) {
                EXPECT_FALSE(fake.service.At(id).alive) << id;
            }
        }
    }
}

// Processes that appear after a reading of the walk over 10 -> {11 -> {13}, 12}.
struct Late {
    const char* what;
    int reading;  // appears right after this reading
    Bridge::Testing::FakeProcessService::Entry entry;
    bool killed;
};
// An entry added after a reading is visible from the next one on: 20 is found by the second
// reading, and 21, its child, by the third.
const Late lates[] = {
    {"a child of a member", 1, {.id = 20, .parentId = 11, .created = 200}, true},
    {"a child of a late child", 2, {.id = 21, .parentId = 20, .created = 210}, true},
    // Its parent's id may name another process by then.
    {"a child of a member that was gone before its lookup", 1, {.id = 22, .parentId = 12, .created = 220}, false},
};

TEST(KillWalk, ProcessesStartedDuringTheWalkJoinIt) {
    FakeProcessScope fake;
    AddTree(fake);
    // 12 is gone when the walk tries to open it, so the walk holds no handle that would keep its
    // id from passing on. That is why 22, which names 12 as its parent, is left alone.
    fake.service.At(12).endsWhenOpened = true;
    fake.service.onTableRead = [&](int reading) {
        for (const Late& late : lates) {
            if (late.reading == reading) fake.service.Add(late.entry);
        }
    };
    EXPECT_FALSE(Take(DLLInterface::KillProcess(10)).error);
    for (int id : {10, 11, 12, 13}) EXPECT_FALSE(fake.service.At(id).alive) << id;
    for (const Late& late : lates) EXPECT_EQ(fake.service.At(late.entry.id).alive, !late.killed) << late.what;
    // The first reading, one for each generation of late children, and one that finds nothing.
    EXPECT_EQ(Count(fake.service.Log(), "table"), 4u);
}

// The root is a possible parent in later readings as well: 20 appears after the first one, is
// younger than 10, and is ended.
TEST(KillWalk, ALateChildOfTheRootJoinsToo) {
    FakeProcessScope fake;
    AddTree(fake);
    fake.service.onTableRead = [&](int reading) {
        if (reading == 1) fake.service.Add({.id = 20, .parentId = 10, .created = 200});
    };
    EXPECT_FALSE(Take(DLLInterface::KillProcess(10)).error);
    EXPECT_FALSE(fake.service.At(20).alive);
}

TEST(KillWalk, ATreeThatKeepsGrowingIsReadABoundedNumberOfTimes) {
    FakeProcessScope fake;
    AddTree(fake);
    std::int32_t next = 100;
    // Each reading adds one link to a chain below 13: 100 under 13, then 101 under 100, and so on.
    // The creation time grows with the id, so every link is younger than its parent and passes as
    // a real child.
    fake.service.onTableRead = [&](int) {
        fake.service.Add(
            {.id = next, .parentId = next == 100 ? 13 : next - 1, .created = static_cast<std::uint64_t>(1000 + next)});
        ++next;
    };
    EXPECT_FALSE(Take(DLLInterface::KillProcess(10)).error);
    // The ninth reading still finds 107 and adds 108, so the walk stops at its bound and not
    // because the tree has ended. It reports success, and 100 to 107 are gone.
    EXPECT_EQ(Count(fake.service.Log(), "table"), 9u);
    for (std::int32_t id = 100; id < 108; ++id) EXPECT_FALSE(fake.service.At(id).alive) << id;
}

// A process of the tree 10 -> {11 -> {13}, 12} that the first reading catches starting, without a
// creation time yet; it has one by the time the walk opens it.
struct Starting {
    const char* what;
    void (*arrange)(Bridge::Testing::FakeProcessService&);
    std::int32_t id;  // the one caught starting
    bool killed;
};
// In the second row 11 is gone before it can be opened, yet 13 is still ended, because the first
// reading already showed it below 11. A late child of a vanished parent, seen only in a later
// reading, is not treated so.
const Starting startings[] = {
    {"a grandchild", [](auto&) {}, 13, true},
    {"a grandchild whose parent ends before its lookup", [](auto& s) { s.At(11).endsWhenOpened = true; }, 13, true},
    {"a grandchild whose id passes on before its lookup",
     [](auto& s) {
         // Capturing s by reference refers to the service itself, not to the parameter, so the
         // hook stays usable after arrange has returned.
         s.onTableRead = [&s](int reading) {
             if (reading == 1) s.Reuse(13, 99, 5000);
         };
     },
     13, false},
};

TEST(KillWalk, AProcessCaughtStartingIsJudgedThroughItsHandleAndEndsInItsTurn) {
    for (const Starting& starting : startings) {
        SCOPED_TRACE(starting.what);
        FakeProcessScope fake;
        AddTree(fake);
        // The table gives no creation time to compare, so the walk cannot decide about this
        // process before opening it.
        fake.service.At(starting.id).startingUntilOpened = true;
        starting.arrange(fake.service);
        const auto outcome = Take(DLLInterface::KillProcess(10));
        EXPECT_FALSE(outcome.error) << outcome.message;
        EXPECT_EQ(fake.service.At(starting.id).alive, !starting.killed);
        for (int id : {10, 11, 12, 13}) {
            if (id != starting.id) {
                EXPECT_FALSE(fake.service.At(id).alive) << id;
            }
        }
        // The handle used for judging is also the one used for ending; a second opening by id
        // could reach another process.
        EXPECT_EQ(Count(fake.service.Log(), "open 13"), 1u);
    }
}

// The root is what the caller named, so unlike a descendant it may not vanish unnoticed: the call
// fails and the descendants are left running.
TEST(KillWalk, TheTopProcessEndingBeforeItsTerminationIsAFailure) {
    FakeProcessScope fake;
    AddTree(fake);
    fake.service.At(10).endsAfterOpened = true;
    EXPECT_TRUE(Take(DLLInterface::KillProcess(10)).error);
    EXPECT_EQ(Count(fake.service.Log(), "terminate 11"), 0u);
}

// The walk over 10 -> {11 -> {13}, 12} run by a process of the tree itself.
struct CallerCase {
    const char* what;
    std::int32_t caller;
    Log terminations;  // in order
};
const CallerCase callerCases[] = {
    {"the root", 10, {"terminate 11", "terminate 13", "terminate 12", "terminate 10"}},
    {"a child with a child", 11, {"terminate 10", "terminate 13", "terminate 12", "terminate 11"}},
    {"a grandchild", 13, {"terminate 10", "terminate 11", "terminate 12", "terminate 13"}},
};

TEST(KillWalk, TheCallerInTheTreeIsTerminatedLastAfterEveryOtherMember) {
    for (const CallerCase& c : callerCases) {
        SCOPED_TRACE(c.what);
        FakeProcessScope fake;
        AddTree(fake);
        fake.service.currentProcessId = c.caller;
        // A child that 12 starts during the walk ends before the caller too.
        fake.service.onTableRead = [&](int reading) {
            if (reading == 1) fake.service.Add({.id = 20, .parentId = 12, .created = 200});
        };
        EXPECT_FALSE(Take(DLLInterface::KillProcess(10)).error);
        Log terminations;
        for (const auto& entry : fake.service.Log()) {
            if (entry.starts_with("terminate")) terminations.push_back(entry);
        }
        Log expected = c.terminations;
        expected.insert(expected.end() - 1, "terminate 20");
        EXPECT_EQ(terminations, expected);
        for (int id : {10, 11, 12, 13, 20}) EXPECT_FALSE(fake.service.At(id).alive) << id;
    }
}

TEST(KillWalk, AWalkThatFailsLeavesTheCallerRunningWithTheFailure) {
    for (const std::int32_t caller : {10, 11}) {
        FakeProcessScope fake;
        AddTree(fake);
        fake.service.currentProcessId = caller;
        fake.service.At(12).refuseTerminate = true;
        const auto outcome = Take(DLLInterface::KillProcess(10));
        EXPECT_TRUE(outcome.error) << caller;
        EXPECT_EQ(outcome.message, "Access is denied");
        EXPECT_TRUE(fake.service.At(caller).alive) << caller;
        EXPECT_FALSE(fake.service.At(13).alive) << caller;
    }
}

TEST(Children, OneReadingOfTheTableGivesTheRecordedChildrenNotOlderThanTheParent) {
    FakeProcessScope fake;
    fake.service.Add({.id = 10, .parentId = 1, .created = 100});
    fake.service.Add({.id = 20, .parentId = 10, .created = 50, .refuseOpen = true});  // orphan of an earlier 10
    fake.service.Add({.id = 21, .parentId = 10, .created = 150});
    fake.service.Add({.id = 30, .parentId = 21, .created = 155});  // a grandchild is no child
    fake.service.Add({.id = 22, .parentId = 10, .created = 160});
    EXPECT_EQ(Take(DLLInterface::GetProcessChildren(10)).json, "\"21,22\"");
    // One reading of the table tells every creation time; no process is opened.
    EXPECT_EQ(fake.service.Log(), Log{"table"});

    // With the parent gone its creation time is unknown: every recorded child is listed.
    fake.service.At(10).alive = false;
    EXPECT_EQ(Take(DLLInterface::GetProcessChildren(10)).json, "\"20,21,22\"");
    EXPECT_EQ(Take(DLLInterface::GetProcessChildren(77)).json, "\"\"");

    // No process has a negative id: nothing is read for one.
    fake.service.ClearLog();
    for (const std::int32_t id : {-1, -10, INT32_MIN})
        EXPECT_EQ(Take(DLLInterface::GetProcessChildren(id)).json, "\"\"");
    EXPECT_TRUE(fake.service.Log().empty());
}

// The walk applies the same age rule as the children list: 20, created at 50, is not a child of
// the 10 created at 100.
TEST(Children, TheKillWalkLeavesAnImpostorAlone) {
    FakeProcessScope fake;
    fake.service.Add({.id = 10, .parentId = 1, .created = 100});
    fake.service.Add({.id = 20, .parentId = 10, .created = 50});
    EXPECT_FALSE(Take(DLLInterface::KillProcess(10)).error);
    EXPECT_TRUE(fake.service.At(20).alive);
}

// A process that vanishes during the lookup and an id that was never in use both answer true;
// neither is an error.
TEST(ExitTest, AnswersTrueForGoneProcessesAndFalseForLiveOnes) {
    FakeProcessScope fake;
    fake.service.Add({.id = 10});
    fake.service.Add({.id = 11, .endsWhenOpened = true});  // ends between snapshot and lookup
    EXPECT_EQ(Take(DLLInterface::ProcessHasExited(10)).json, "false");
    EXPECT_EQ(Take(DLLInterface::ProcessHasExited(11)).json, "true");
    EXPECT_EQ(Take(DLLInterface::ProcessHasExited(12)).json, "true");
    EXPECT_EQ(Take(DLLInterface::ProcessExists(10)).json, "true");
    EXPECT_EQ(Take(DLLInterface::ProcessExists(12)).json, "false");
}

TEST(Listing, LeavesOutProcessesThatEndAndKeepsThoseThatRefuse) {
    FakeProcessScope fake;
    fake.service.Add({.id = 4, .exeFile = u"System", .refuseOpen = true});
    // The parameters are image path, command line and working directory. The result loses the
    // extension from the name, the program part from the arguments and the trailing backslash from
    // the directory.
    fake.service.Add({.id = 10,
                      .exeFile = u"worker.exe",
                      .parameters = {u"C:\\Apps\\worker.exe", u"\"C:\\Apps\\worker.exe\" --mode fast", u"C:\\Apps\\"}});
    fake.service.Add({.id = 11, .exeFile = u"brief.exe", .endsWhenOpened = true});
    // This one ends while its details are being read, so it is dropped instead of listed with half
    // a record.
    fake.service.Add({.id = 12,
                      .exeFile = u"read.exe",
                      .parameters = {u"C:\\read.exe", u"read.exe a", u"C:\\"},
                      .endsWhileRead = true});
    // Still being created: the snapshot has no name for it yet, its image path has.
    fake.service.Add({.id = 13, .exeFile = u"", .parameters = {u"C:\\Apps\\new.exe", u"", u""}});
    fake.service.Add({.id = 14, .exeFile = u"unread.exe"});  // its image path cannot be read
    const auto outcome = Take(DLLInterface::GetAllProcesses());
    ASSERT_FALSE(outcome.error) << outcome.message;
    EXPECT_EQ(outcome.json,
              R"([{"id":4,"name":"System","fileName":"","arguments":[""],"workingDirectory":""},)"
              R"({"id":10,"name":"worker","fileName":"C:\\Apps\\worker.exe","arguments":["--mode","fast"],)"
              R"("workingDirectory":"C:\\Apps"},)"
              R"({"id":13,"name":"new","fileName":"C:\\Apps\\new.exe","arguments":[""],"workingDirectory":""},)"
              R"({"id":14,"name":"unread","fileName":"","arguments":[""],"workingDirectory":""}])");
}

// A steady clock that moves only when it is slept on.
class SteppingClock final : public Bridge::Process::Clock {
public:
    double now = 0;
    std::function<void()> onSleep;
    double SteadyMilliseconds() override { return now; }
    void SleepMilliseconds(int milliseconds) override {
        now += milliseconds;
        if (onSleep) onSleep();
    }
};

constexpr int longAgo = std::numeric_limits<int>::min();

// A process 10 between two others, seen while it starts.
struct Starting10 {
    FakeProcessScope fake;
    SteppingClock clock;
    Bridge::Testing::SeamSwap<Bridge::Process::Clock> swap{clock};
    // `createdAgo`: its age in milliseconds once it has its creation time, negative ahead of the
    // clock.
    Starting10(int startingReadings, bool startsWhileRead, int partialReadings = 0, int createdAgo = longAgo,
               bool memoryUnreadable = false) {
        fake.service.Add({.id = 9, .exeFile = u"a.exe", .parameters = {u"C:\\a.exe", u"a.exe 1", u"C:\\"}});
        fake.service.Add({.id = 10,
                          .created = createdAgo == longAgo ? 0 : fake.service.now - createdAgo * 10'000ll,
                          .exeFile = u"",
                          .parameters = {u"C:\\Apps\\new.exe", u"new.exe --go", u"C:\\Apps"},
                          .startingReadings = startingReadings,
                          .startsWhileRead = startsWhileRead,
                          .partialReadings = partialReadings,
                          .memoryUnreadable = memoryUnreadable});
        fake.service.Add({.id = 11, .exeFile = u"b.exe", .parameters = {u"C:\\b.exe", u"b.exe 2", u"C:\\"}});
    }
};
const std::string record9 = R"({"id":9,"name":"a","fileName":"C:\\a.exe","arguments":["1"],"workingDirectory":"C:\\"})";
const std::string record10 =
    R"({"id":10,"name":"new","fileName":"C:\\Apps\\new.exe","arguments":["--go"],"workingDirectory":"C:\\Apps"})";
const std::string partial10 =
    R"({"id":10,"name":"new","fileName":"C:\\Apps\\new.exe","arguments":[""],"workingDirectory":""})";
const std::string record11 =
    R"({"id":11,"name":"b","fileName":"C:\\b.exe","arguments":["2"],"workingDirectory":"C:\\"})";

TEST(Listing, AProcessStillStartingIsReadOnceItHasStartedOrElseLeftOut) {
    const struct {
        const char* what;
        int startingReadings;
        bool startsWhileRead;
        int partialReadings;
        int createdAgo;             // milliseconds, negative ahead of the clock
        bool ends;                  // as the listing first waits for it
        const std::string* record;  // as listed; none: left out
        double waited;              // milliseconds, at most
        bool memoryUnreadable = false;
    } cases[] = {
        {"started before it is read", 0, false, 0, longAgo, false, &record10, 0},
        {"finishes starting while it is read", 0, true, 0, longAgo, false, &record10, 0},
        {"starts after a few readings", 5, false, 0, longAgo, false, &record10, 10},
        {"has its time before its parameters", 0, false, 5, 1, false, &record10, 10},
        {"has its time after a few readings and then its parameters", 3, false, 3, 0, false, &record10, 10},
        {"has its time, ahead of the clock, before its parameters", 0, false, 5, -1, false, &record10, 10},
        {"never finishes starting", -1, false, 0, longAgo, false, nullptr, 252},
        {"never completes its parameters while young", 0, false, -1, 100, false, nullptr, 252},
        {"lacks parameters long after its start", 0, false, -1, longAgo, false, &partial10, 0},
        {"lacks parameters, created ahead of a clock set back", 0, false, -1, -5000, false, &partial10, 0},
        {"ends while it starts", -1, false, 0, longAgo, true, nullptr, 2},
        {"young, with memory that may not be read", 0, false, 0, 1, false, &partial10, 0, true},
        {"still starting, with memory that may not be read", 5, false, 0, 1, false, &partial10, 10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Starting10 world(c.startingReadings, c.startsWhileRead, c.partialReadings, c.createdAgo, c.memoryUnreadable);
        if (c.ends) world.clock.onSleep = [&] { world.fake.service.At(10).alive = false; };
        const auto outcome = Take(DLLInterface::GetAllProcesses());
        ASSERT_FALSE(outcome.error) << outcome.message;
        EXPECT_EQ(outcome.json, "[" + record9 + "," + (c.record ? *c.record + "," : "") + record11 + "]");
        EXPECT_LE(world.clock.now, c.waited);
        if (!c.record && !c.ends) {
            EXPECT_GE(world.clock.now, 250) << "left out before the bound";
        }
    }
}

TEST(Describe, AProcessStillStartingIsReadOnceItHasStartedOrElseFails) {
    for (const auto& [startingReadings, partialReadings] : {std::pair{5, 0}, std::pair{0, 5}}) {
        Starting10 world(startingReadings, false, partialReadings, 1);
        EXPECT_EQ(Take(DLLInterface::GetProcess(10)).json, record10);
    }
    {
        Starting10 world(-1, false);
        const auto outcome = Take(DLLInterface::GetProcess(10));
        EXPECT_TRUE(outcome.error);
        EXPECT_EQ(outcome.message, "The process with the id 10 has not finished starting");
        try {
            Processes::Get(10).Describe();
            ADD_FAILURE() << "no failure";
        } catch (const Bridge::Failure& failure) {
            EXPECT_EQ(failure.Code(), Bridge::ErrorCode::InvalidState);
        }
    }
    {
        Starting10 world(-1, false);
        world.clock.onSleep = [&] { world.fake.service.At(10).alive = false; };
        EXPECT_EQ(Take(DLLInterface::GetProcess(10)).message, "No running process has the id 10");
    }
}

TEST(Describe, ReadsTheRecordOfOneProcessOrFailsForAMissingOne) {
    FakeProcessScope fake;
    fake.service.Add({.id = 10, .parameters = {u"C:\\w.exe", u"w.exe", u"C:\\"}});
    // The directory keeps its backslash because it is a drive root, and a command line without
    // arguments gives one empty text.
    EXPECT_EQ(Take(DLLInterface::GetProcess(10)).json,
              R"({"id":10,"name":"w","fileName":"C:\\w.exe","arguments":[""],"workingDirectory":"C:\\"})");
    // Where the image path cannot be read, the platform's short name.
    fake.service.Add({.id = 12});
    EXPECT_EQ(Take(DLLInterface::GetProcess(12)).json,
              R"({"id":12,"name":"fake","fileName":"","arguments":[""],"workingDirectory":""})");
    // Asking for one particular process fails when it is missing, whereas the full listing just
    // leaves out those that have gone.
    const auto missing = Take(DLLInterface::GetProcess(11));
    EXPECT_TRUE(missing.error);
    EXPECT_EQ(missing.message, "No running process has the id 11");
}

TEST(Priority, SetsTheClassOfItsNumberAndNormalForAnyOther) {
    FakeProcessScope fake;
    fake.service.Add({.id = 10});
    const struct {
        std::int32_t number;
        PriorityClass expected;
    } cases[] = {
        {128, PriorityClass::High},          {64, PriorityClass::Idle},      {16384, PriorityClass::BelowNormal},
        {32768, PriorityClass::AboveNormal}, {256, PriorityClass::RealTime}, {32, PriorityClass::Normal},
        {0, PriorityClass::Normal},          {5, PriorityClass::Normal},     {-1, PriorityClass::Normal}};
    for (const auto& c : cases) {
        // Starting from Idle shows that the call really sets the class: except in the row that
        // expects Idle, a call that did nothing would be noticed.
        fake.service.At(10).priority = PriorityClass::Idle;
        EXPECT_FALSE(Take(DLLInterface::SetProcessPriority(10, c.number)).error);
        EXPECT_EQ(fake.service.At(10).priority, c.expected) << c.number;
    }
    fake.service.At(10).priority = PriorityClass::AboveNormal;
    const auto read = Take(DLLInterface::getProcessPriority(10));
    EXPECT_EQ(read.json, "\"AboveNormal\"");
    // The result carries both forms, the class name as text and the number that SetProcessPriority
    // accepts for it.
    EXPECT_EQ(read.integer, 32768);
    EXPECT_TRUE(Take(DLLInterface::SetProcessPriority(11, 128)).error);
}

// Quotes only switch grouping on and off: in "C:\w.exe"tail the program part runs on to the space
// after "tail", and an unterminated quote makes everything the program part. A leading space ends
// an empty program part at once, so " a" has the argument text "a".
TEST(CommandLine, TheProgramPartEndsAtTheFirstSpaceOutsideQuotes) {
    const struct {
        const char16_t* commandLine;
        const char16_t* argumentText;
    } cases[] = {
        {u"\"C:\\Program Files\\w.exe\" --mode fast", u"--mode fast"},
        {u"\"C:\\Program Files\\w.exe\"", u""},
        {u"w.exe", u""},
        {u"w.exe \t  a", u"a"},
        {u"C:\\Program\" \"Files\\w.exe a", u"a"},  // quotes inside the program part group too
        {u"\"C:\\w.exe\"tail a", u"a"},
        {u"\"unterminated quote a b", u""},
        {u"", u""},
        {u" a", u"a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::u16string(Bridge::Process::ArgumentText(c.commandLine)), c.argumentText)
            << Narrow(c.commandLine);
    }
}

// Before a quotation mark, each pair of backslashes gives one, and an odd one left over makes the
// mark literal. Three backslashes and a mark therefore give one backslash and a literal mark,
// while four give two backslashes and a mark that opens or closes a group. In a"b"" c d the
// doubled mark inside the group becomes a literal one and the group stays open, so the spaces
// after it do not split.
TEST(CommandLine, ArgumentsAreSplitAsTheCRuntimeBuildsArgv) {
    using Arguments = std::vector<std::u16string>;
    const struct {
        const char16_t* text;
        Arguments arguments;
    } cases[] = {
        // The examples of the C runtime's documentation.
        {u"\"a b c\" d e", {u"a b c", u"d", u"e"}},
        {u"\"ab\\\"c\" \"\\\\\" d", {u"ab\"c", u"\\", u"d"}},
        {u"a\\\\\\b d\"e f\"g h", {u"a\\\\\\b", u"de fg", u"h"}},
        {u"a\\\\\\\"b c d", {u"a\\\"b", u"c", u"d"}},
        {u"a\\\\\\\\\"b c\" d e", {u"a\\\\b c", u"d", u"e"}},
        {u"a\"b\"\" c d", {u"ab\" c d"}},
        // Quotes group and are removed; white space is spaces and tabs only.
        {u"\"C:\\Program Files\\x.exe\" \"a b\"  c", {u"C:\\Program Files\\x.exe", u"a b", u"c"}},
        {u"a\tb \t c", {u"a", u"b", u"c"}},
        {u"a\nb", {u"a\nb"}},
        {u"  a   b  ", {u"a", u"b"}},
        {u"a\"\"b", {u"ab"}},
        {u"\"unterminated quote", {u"unterminated quote"}},
        // Backslash runs: literal unless a quotation mark follows.
        {u"\\\\server\\share\\", {u"\\\\server\\share\\"}},
        {u"\"C:\\dir\\\\\" next", {u"C:\\dir\\", u"next"}},
        {u"\"C:\\dir\\\" next", {u"C:\\dir\" next"}},
        {u"\\\"", {u"\""}},
        {u"\\\\\\\\\"", {u"\\\\"}},
        // Empty quoted arguments are arguments; "" inside quotes is one literal mark.
        {u"\"\"", {u""}},
        {u"a \"\" b", {u"a", u"", u"b"}},
        {u"\"\"\"\"", {u"\""}},
        {u"\"a\"\"b\"", {u"a\"b"}},
        {u"\"\"\"", {u"\""}},
        // No argument at all gives one empty text.
        {u"", {u""}},
        {u" \t ", {u""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Bridge::Process::SplitArguments(c.text), c.arguments) << Narrow(c.text);
    }
}

TEST(CommandLine, DirectoriesAndShortNames) {
    using Bridge::Process::ShortNameOf;
    using Bridge::Process::WithoutTrailingBackslash;
    EXPECT_EQ(WithoutTrailingBackslash(u"C:\\Apps\\"), u"C:\\Apps");
    // A drive root keeps its backslash, because "C:" alone means the current directory of that
    // drive.
    EXPECT_EQ(WithoutTrailingBackslash(u"C:\\"), u"C:\\");
    EXPECT_EQ(WithoutTrailingBackslash(u"\\\\server\\share\\"), u"\\\\server\\share");
    EXPECT_EQ(WithoutTrailingBackslash(u""), u"");
    EXPECT_EQ(ShortNameOf(u"C:\\Apps\\worker.exe"), u"worker");
    // Only the last extension is removed, so a dot within the name stays.
    EXPECT_EQ(ShortNameOf(u"my.tool.exe"), u"my.tool");
    EXPECT_EQ(ShortNameOf(u"System"), u"System");
}

}  // namespace
