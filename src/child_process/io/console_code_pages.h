#pragma once

#include <cstdint>

#include "seam.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io {

// Seam: the code pages that a child's pipes carry, the host's console input and output code
// pages; 0, the ANSI code page, for a host without a console.
class ConsoleCodePages {
public:
    virtual ~ConsoleCodePages() = default;
    virtual std::uint32_t Input() = 0;
    virtual std::uint32_t Output() = 0;
};

using ConsoleCodePagesSeam = Seam<ConsoleCodePages>;

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io

template <>
Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io::ConsoleCodePages& Korvanel::Daemon::Windows::Bridge::Seam<
    Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io::ConsoleCodePages>::Platform();
