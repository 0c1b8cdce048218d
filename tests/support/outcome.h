#pragma once

#include <cstdint>

#include "outcome_type.h"
#include "result/results.h"
#include "text.h"

namespace Korvanel::Daemon::Windows::Bridge::Testing {

// Result `index` read through the core's registry, and deleted.
inline Outcome Take(std::uint64_t index) {
    auto result = Result::Results::Get(index);
    Outcome outcome;
    outcome.error = result->IsError();
    outcome.code = outcome.error ? static_cast<std::int32_t>(result->GetErrorCode()) : 0;
    outcome.message = Narrow(result->GetErrorMessage().value_or(u""));
    outcome.text = Narrow(result->GetValueAsString().value_or(u"<null>"));
    outcome.json = Narrow(result->GetValueAsJson());
    outcome.integer = result->GetValueAsInteger().value_or(-1);
    outcome.longInteger = result->GetValueAsLong().value_or(-1);
    outcome.number = result->GetValueAsDouble().value_or(-1);
    result->Delete();
    return outcome;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Testing
