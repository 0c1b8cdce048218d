#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "process/process_result.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

// A stored value: empty (monostate) or one of the kinds an export stores.
using Value = std::variant<std::monostate, bool, std::int32_t, double, std::u16string,
                           Process::PriorityClass, Process::ProcessResult,
                           std::vector<Process::ProcessResult>>;

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
