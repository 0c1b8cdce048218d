#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result/process_result.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

// One variable of a start's environment: set to `value`, or removed when it has none.
struct EnvironmentEntry {
    std::u16string name;
    std::optional<std::u16string> value;
};

// What a start with options asks for beyond the program, its arguments and its directory.
struct StartOptions {
    // The given variables change a copy of the host's environment (of the account's, for a start
    // under an account); without inheritance they are the whole environment.
    bool inheritEnvironment = true;
    std::vector<EnvironmentEntry> environment;
    // The child and its descendants end when the host ends, also when it crashes.
    bool killOnHostExit = false;
    // Limits of a job of the child's own, over the child and its descendants together.
    std::optional<std::uint64_t> memoryLimitMb;
    std::optional<std::uint32_t> cpuRatePercent;
    std::optional<std::uint32_t> maxProcesses;
    bool newProcessGroup = false;
    std::optional<PriorityClass> priority;

    bool SetsEnvironment() const noexcept { return !inheritEnvironment || !environment.empty(); }
    bool LimitsJob() const noexcept { return memoryLimitMb || cpuRatePercent || maxProcesses; }
};

// The bounds of what the options may ask for: the text, the variables it names, and each value.
inline constexpr std::size_t longestOptionsText = 1024 * 1024;
inline constexpr std::size_t mostEnvironmentNames = 10000;
inline constexpr std::size_t longestEnvironmentText = 32767;

// Reads the options, a JSON object whose keys are all optional. An unknown key, a value of the
// wrong type or out of range, text beyond the bounds above, or text that is no JSON object is
// refused with a message that names the key.
StartOptions ParseStartOptions(std::u16string_view text);

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
