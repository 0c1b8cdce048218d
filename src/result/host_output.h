#pragma once

#include <string_view>

#include "seam.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

// Seam: the host process's standard output, where the library's few diagnostic lines go.
class HostOutput {
public:
    virtual ~HostOutput() = default;
    // Writes `line` and the platform's line break, in the text code page that the host has chosen
    // (read once for the line); does nothing when there is no standard output.
    virtual void WriteLine(std::u16string_view line) noexcept = 0;
};

using HostOutputSeam = Seam<HostOutput>;

}  // namespace Korvanel::Daemon::Windows::Bridge::Result

template <>
Korvanel::Daemon::Windows::Bridge::Result::HostOutput&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::Result::HostOutput>::Platform();
