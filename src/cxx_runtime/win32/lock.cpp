#include "cxx_runtime/lock.h"

#include <windows.h>

#include <algorithm>

namespace Korvanel::Daemon::Windows::Bridge::CxxRuntime {

namespace {

static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

PSRWLOCK Slim(void*& state) noexcept { return reinterpret_cast<PSRWLOCK>(&state); }
PCONDITION_VARIABLE Variable(void*& state) noexcept { return reinterpret_cast<PCONDITION_VARIABLE>(&state); }

}  // namespace

void Lock::Acquire() noexcept { ::AcquireSRWLockExclusive(Slim(state_)); }

void Lock::Release() noexcept { ::ReleaseSRWLockExclusive(Slim(state_)); }

void Condition::Wait(Lock& lock) noexcept {
    ::SleepConditionVariableSRW(Variable(state_), Slim(lock.state_), INFINITE, 0);
}

bool Condition::WaitFor(Lock& lock, std::chrono::nanoseconds limit) noexcept {
    // Rounded up, so that a waiter with less than a millisecond left does not spin; a limit
    // beyond what one wait can take ends as a wake would, and the caller waits again.
    constexpr long long longest = INFINITE - 1;
    const long long milliseconds = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    const DWORD lastError = ::GetLastError();  // a timeout sets it; the caller's is kept
    const bool woken = ::SleepConditionVariableSRW(Variable(state_), Slim(lock.state_),
                                                   static_cast<DWORD>(std::clamp(milliseconds, 0LL, longest)), 0);
    ::SetLastError(lastError);
    return woken || milliseconds > longest;
}

void Condition::WakeOne() noexcept { ::WakeConditionVariable(Variable(state_)); }

void Condition::WakeAll() noexcept { ::WakeAllConditionVariable(Variable(state_)); }

}  // namespace Korvanel::Daemon::Windows::Bridge::CxxRuntime
