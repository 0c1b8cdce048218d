#pragma once

#include <string>

#include "seam.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

// The number format of the user account the host runs under.
struct NumberFormat {
    std::u16string decimalSeparator = u".";
    std::u16string groupSeparator = u",";
    std::u16string negativeSign = u"-";
    std::u16string positiveSign = u"+";
    std::u16string nanSymbol = u"NaN";
    std::u16string positiveInfinity = u"Infinity";
    std::u16string negativeInfinity = u"-Infinity";
};

// Seam: where the regional format comes from (the user locale on Windows).
class RegionalFormat {
public:
    virtual ~RegionalFormat() = default;
    virtual NumberFormat Current() = 0;
};

using RegionalFormatSeam = Seam<RegionalFormat>;

// The format that conversions use now.
inline NumberFormat CurrentNumberFormat() { return RegionalFormatSeam::Current().Current(); }

}  // namespace Korvanel::Daemon::Windows::Bridge::Result

template <>
Korvanel::Daemon::Windows::Bridge::Result::RegionalFormat&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::Result::RegionalFormat>::Platform();
