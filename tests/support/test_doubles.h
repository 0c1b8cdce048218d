#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "result/regional_format.h"
#include "seam.h"

namespace Korvanel::Daemon::Windows::Bridge::Testing {

// Puts a test double in place of the platform side of the seam of `Interface` for the lifetime
// of the guard. The interface is always named: deduced from the double, it would be the double's
// own class, whose seam nothing reads.
template <class Interface>
class SeamSwap {
public:
    explicit SeamSwap(std::type_identity_t<Interface>& testDouble) { Seam<Interface>::SetForTesting(&testDouble); }
    ~SeamSwap() { Seam<Interface>::SetForTesting(nullptr); }
    SeamSwap(const SeamSwap&) = delete;
    SeamSwap& operator=(const SeamSwap&) = delete;
};

class FixedRegionalFormat final : public Result::RegionalFormat {
public:
    explicit FixedRegionalFormat(Result::NumberFormat format) : format_(std::move(format)) {}
    Result::NumberFormat Current(std::uint32_t) override { return format_; }

private:
    Result::NumberFormat format_;
};

// The two regional formats the tests use: "." as in English, "," as in German.
inline Result::NumberFormat PointFormat() { return {}; }
inline Result::NumberFormat CommaFormat() {
    Result::NumberFormat format;
    format.decimalSeparator = u",";
    format.groupSeparator = u".";
    format.nanSymbol = u"n. def.";
    format.positiveInfinity = u"+unendlich";
    format.negativeInfinity = u"-unendlich";
    return format;
}

// While alive, conversions use `format`.
class RegionalFormatScope {
public:
    explicit RegionalFormatScope(Result::NumberFormat format) : double_(std::move(format)), swap_(double_) {}

private:
    FixedRegionalFormat double_;
    SeamSwap<Result::RegionalFormat> swap_;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Testing
