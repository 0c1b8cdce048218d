#include <gtest/gtest.h>

#include <vector>

#include "library.h"

namespace {

struct Export {
    const char* name;
    WORD ordinal;
};

// The fixed ordinals of the export table.
const std::vector<Export> exports = {
    {"isRunningWithElevatedPermissions", 7}, {"deleteResult", 8},
    {"resultIsError", 9},                    {"getResultErrorMessage", 10},
    {"getResultValueAsString", 11},          {"getResultValueAsBoolean", 12},
    {"getResultValueAsInteger", 13},         {"getResultValueAsDouble", 14},
    {"getResultValueAsLong", 15},            {"getResultValueAsJson", 16},
    {"resultExists", 17},                    {"getAllProcesses", 18},
    {"getProcess", 19},                      {"processExists", 20},
    {"processHasExited", 21},                {"killProcess", 22},
    {"getProcessChildren", 25},              {"getProcessPriority", 27},
    {"setProcessPriority", 28},              {"spawnChildProcess", 29},
    {"spawnChildProcessAsUser", 30},         {"getChildProcesses", 33},
    {"childProcessHasExited", 35},           {"childProcessSendInput", 36},
    {"getChildProcessExitCode", 41},         {"stopChildProcess", 31},
    {"killChildProcess", 32},                {"deleteChildProcess", 34},
    {"onChildProcessOutput", 37},            {"removeChildProcessOnOutputCallback", 38},
    {"onChildProcessExit", 39},              {"removeChildProcessOnExitCallback", 40},
    {"getProcessResourceUsageCpuPercentage", 23}, {"getProcessResourceUsageRamMb", 24},
    {"setProcessProcessorAffinity", 26},     {"operatingSystemUserExists", 1},
    {"setOperatingSystemUserPassword", 2},   {"deleteOperatingSystemUser", 3},
    {"setOperatingSystemUserHomeDirectory", 4}, {"createOperatingSystemUser", 5},
    {"assignOperatingSystemUserPermissions", 6}, {"shutdownOperatingSystem", 42},
    {"rebootOperatingSystem", 43},
};

TEST(Exports, AllFortyThreeAreThere) { EXPECT_EQ(exports.size(), 43u); }

TEST(Exports, EveryExportIsFoundByNameAndByItsOrdinal) {
    for (const auto& e : exports) {
        FARPROC byName = ::GetProcAddress(Dll().module, e.name);
        FARPROC byOrdinal = ::GetProcAddress(Dll().module, MAKEINTRESOURCEA(e.ordinal));
        EXPECT_NE(byName, nullptr) << e.name;
        EXPECT_EQ(byName, byOrdinal) << e.name << " @" << e.ordinal;
    }
}

TEST(Exports, NoOtherOrdinalIsExported) {
    for (WORD ordinal = 1; ordinal <= 64; ++ordinal) {
        bool known = false;
        for (const auto& e : exports) known = known || e.ordinal == ordinal;
        if (!known) {
            EXPECT_EQ(::GetProcAddress(Dll().module, MAKEINTRESOURCEA(ordinal)), nullptr) << ordinal;
        }
    }
}

TEST(Exports, InternalNamesAreNotExported) {
    for (const char* name : {"_ZN7Korvanel6Daemon", "RunFrame", "Guard", "DllMain"}) {
        EXPECT_EQ(::GetProcAddress(Dll().module, name), nullptr) << name;
    }
}

}  // namespace
