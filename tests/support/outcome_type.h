#pragma once

#include <cstdint>
#include <string>

namespace Korvanel::Daemon::Windows::Bridge::Testing {

// Everything a host can read of one result, read once before the result is deleted: through the
// core's registry in the tests of the core (outcome.h), through the DLL's exports in the black-box
// tests (library.h). A missing message reads as empty, a missing text as "<null>".
struct Outcome {
    bool error = false;
    std::int32_t code = 0;  // the error's code; 0 for no error
    std::string message;
    std::string text;
    std::string json;
    std::int32_t integer = -1;
    std::int64_t longInteger = -1;
    double number = -1;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Testing
