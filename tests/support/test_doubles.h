#pragma once

#include <string>
#include <utility>

#include "result/regional_format.h"

namespace Korvanel::Daemon::Windows::Bridge::Testing {

// Puts a test double in place of a seam's platform side for the lifetime of the guard.
template <class SeamType, class Interface>
class SeamSwap {
public:
    explicit SeamSwap(Interface& testDouble) { SeamType::SetForTesting(&testDouble); }
    ~SeamSwap() { SeamType::SetForTesting(nullptr); }
    SeamSwap(const SeamSwap&) = delete;
    SeamSwap& operator=(const SeamSwap&) = delete;
};

class FixedRegionalFormat final : public Result::RegionalFormat {
public:
    explicit FixedRegionalFormat(Result::NumberFormat format) : format_(std::move(format)) {}
    Result::NumberFormat Current() override { return format_; }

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
    SeamSwap<Result::RegionalFormatSeam, Result::RegionalFormat> swap_;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Testing
