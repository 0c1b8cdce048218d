#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "child_process/start_options.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

// How two variable names compare, without letter case as the system compares them: below,
// at or above 0.
using NameOrder = int (*)(std::u16string_view left, std::u16string_view right) noexcept;

// The environment block of a start ("name=value" texts, each ended by a NUL, and one more NUL):
// `base` (a block as the system gives one; empty for none) with each of `changes` set or
// removed, sorted by name without case as the process creation expects. A name given twice
// (without case) is refused.
std::u16string MakeEnvironmentBlock(std::u16string_view base, const std::vector<EnvironmentEntry>& changes,
                                    NameOrder order);

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
