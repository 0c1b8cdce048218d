#pragma once

#include <string>
#include <string_view>

#include "seam.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

// Seam: text as the host's callbacks take it (the ANSI code page on Windows).
class HostText {
public:
    virtual ~HostText() = default;
    virtual std::string FromText(std::u16string_view text) = 0;
};

using HostTextSeam = Seam<HostText>;

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess

template <>
Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::HostText&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::HostText>::Platform();
