#include "result/process_result.h"

namespace Korvanel::Daemon::Windows::Bridge::Process {

std::u16string_view PriorityClassName(PriorityClass priority) noexcept {
    switch (priority) {
        case PriorityClass::Idle: return u"Idle";
        case PriorityClass::BelowNormal: return u"BelowNormal";
        case PriorityClass::Normal: return u"Normal";
        case PriorityClass::AboveNormal: return u"AboveNormal";
        case PriorityClass::High: return u"High";
        case PriorityClass::RealTime: return u"RealTime";
    }
    return u"Normal";
}

PriorityClass PriorityClassFromNumber(std::int32_t number) noexcept {
    switch (static_cast<PriorityClass>(number)) {
        case PriorityClass::Idle:
        case PriorityClass::BelowNormal:
        case PriorityClass::Normal:
        case PriorityClass::AboveNormal:
        case PriorityClass::High:
        case PriorityClass::RealTime: return static_cast<PriorityClass>(number);
    }
    return PriorityClass::Normal;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process
