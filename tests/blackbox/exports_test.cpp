#include <gtest/gtest.h>

#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "library.h"

namespace {

struct Export {
    const char* name;
    WORD ordinal;
};

// The fixed ordinals of the export table.
const std::vector<Export> exports = {
    {"isRunningWithElevatedPermissions", 7},
    {"deleteResult", 8},
    {"resultIsError", 9},
    {"getResultErrorMessage", 10},
    {"getResultValueAsString", 11},
    {"getResultValueAsBoolean", 12},
    {"getResultValueAsInteger", 13},
    {"getResultValueAsDouble", 14},
    {"getResultValueAsLong", 15},
    {"getResultValueAsJson", 16},
    {"resultExists", 17},
    {"getAllProcesses", 18},
    {"getProcess", 19},
    {"processExists", 20},
    {"processHasExited", 21},
    {"killProcess", 22},
    {"getProcessChildren", 25},
    {"getProcessPriority", 27},
    {"setProcessPriority", 28},
    {"spawnChildProcess", 29},
    {"spawnChildProcessAsUser", 30},
    {"getChildProcesses", 33},
    {"childProcessHasExited", 35},
    {"childProcessSendInput", 36},
    {"getChildProcessExitCode", 41},
    {"stopChildProcess", 31},
    {"killChildProcess", 32},
    {"deleteChildProcess", 34},
    {"onChildProcessOutput", 37},
    {"removeChildProcessOnOutputCallback", 38},
    {"onChildProcessExit", 39},
    {"removeChildProcessOnExitCallback", 40},
    {"getProcessResourceUsageCpuPercentage", 23},
    {"getProcessResourceUsageRamMb", 24},
    {"setProcessProcessorAffinity", 26},
    {"operatingSystemUserExists", 1},
    {"setOperatingSystemUserPassword", 2},
    {"deleteOperatingSystemUser", 3},
    {"setOperatingSystemUserHomeDirectory", 4},
    {"createOperatingSystemUser", 5},
    {"assignOperatingSystemUserPermissions", 6},
    {"shutdownOperatingSystem", 42},
    {"rebootOperatingSystem", 43},
    {"getResultErrorCode", 44},
    {"setTextCodePage", 45},
    {"spawnChildProcessWithOptions", 46},
    {"onChildProcessOutputWithContext", 47},
    {"onChildProcessExitWithContext", 48},
    {"removeChildProcessCallback", 49},
    {"waitForChildProcessExit", 50},
    {"stopChildProcessGracefully", 51},
    {"childProcessStopHelperW", 52},
};

// Each export of src/exports.def has the function-pointer type that the header declares for it,
// the very type of its declaration.
#define KDWB_EXPORT_TYPE(name, Type) \
    static_assert(std::is_same_v<decltype(&::name), Type>, #name " and its type " #Type " differ");
#include "export_types.h"
#undef KDWB_EXPORT_TYPE

TEST(Exports, TheTableHoldsEveryExportOfTheDefinitionFile) {
    std::size_t defined = 0;
#define KDWB_EXPORT_TYPE(name, Type) ++defined;
#include "export_types.h"
#undef KDWB_EXPORT_TYPE
    EXPECT_EQ(exports.size(), 52u);
    EXPECT_EQ(exports.size(), defined);
}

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

// The export directory as the loader reads it: exactly the names above, each at its fixed ordinal, and
// no address without a name (a linker that exported every symbol would add thousands).
TEST(Exports, TheExportDirectoryHoldsTheFixedOrdinalsOnly) {
    const auto* image = reinterpret_cast<const unsigned char*>(Dll().module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(entry.VirtualAddress, 0u);
    const auto* directory = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(image + entry.VirtualAddress);
    const auto* names = reinterpret_cast<const DWORD*>(image + directory->AddressOfNames);
    const auto* nameOrdinals = reinterpret_cast<const WORD*>(image + directory->AddressOfNameOrdinals);
    const auto* functions = reinterpret_cast<const DWORD*>(image + directory->AddressOfFunctions);

    ASSERT_EQ(directory->NumberOfNames, exports.size());
    std::map<std::string, DWORD> ordinalOf;
    for (DWORD i = 0; i < directory->NumberOfNames; ++i) {
        ordinalOf[reinterpret_cast<const char*>(image + names[i])] = directory->Base + nameOrdinals[i];
    }
    std::map<DWORD, std::string> nameOf;
    for (const auto& e : exports) {
        EXPECT_EQ(ordinalOf[e.name], e.ordinal) << e.name;
        nameOf[e.ordinal] = e.name;
    }
    for (DWORD slot = 0; slot < directory->NumberOfFunctions; ++slot) {
        if (functions[slot] == 0) continue;  // lld leaves ordinal 0 empty
        EXPECT_EQ(nameOf.count(directory->Base + slot), 1u) << "ordinal " << directory->Base + slot;
    }
}

TEST(Exports, InternalNamesAreNotExported) {
    for (const char* name : {"_ZN7Korvanel6Daemon", "RunFrame", "Guard", "DllMain"}) {
        EXPECT_EQ(::GetProcAddress(Dll().module, name), nullptr) << name;
    }
}

}  // namespace
