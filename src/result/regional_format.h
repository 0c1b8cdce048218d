#pragma once

#include <cstdint>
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
    // The format as a host reads it in `textCodePage` (the boundary's code page): a symbol that
    // would not survive that code page is given plainly.
    virtual NumberFormat Current(std::uint32_t textCodePage) = 0;
};

using RegionalFormatSeam = Seam<RegionalFormat>;

// The format that conversions use now, for texts in `textCodePage`.
inline NumberFormat CurrentNumberFormat(std::uint32_t textCodePage) {
    return RegionalFormatSeam::Current().Current(textCodePage);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Result

template <>
Korvanel::Daemon::Windows::Bridge::Result::RegionalFormat&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::Result::RegionalFormat>::Platform();
