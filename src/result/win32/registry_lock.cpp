#include "result/registry_lock.h"

#include <windows.h>

namespace Korvanel::Daemon::Windows::Bridge::Result {

namespace {

static_assert(sizeof(std::atomic<long>) == sizeof(LONG));

// WaitOnAddress and WakeByAddressSingle, which kernelbase.dll (in every process since Windows 8)
// exports: found there rather than imported, since their import library names an API set that
// older loaders cannot resolve. Without them a waiter yields and sleeps instead.
using WaitFunction = BOOL(WINAPI*)(volatile VOID* address, PVOID compare, SIZE_T size, DWORD milliseconds);
using WakeFunction = VOID(WINAPI*)(PVOID address);

struct AddressWait {
    WaitFunction wait = nullptr;
    WakeFunction wake = nullptr;
};

// Looked up on first contention and kept in plain atomics rather than a local static, whose
// guard may need memory on first use. Threads that look up at once find the same functions.
constinit std::atomic<bool> lookedUp{false};
constinit std::atomic<WaitFunction> waitFunction{nullptr};
constinit std::atomic<WakeFunction> wakeFunction{nullptr};

AddressWait Waiting() noexcept {
    if (!lookedUp.load(std::memory_order_acquire)) {
        WaitFunction wait = nullptr;
        WakeFunction wake = nullptr;
        if (const HMODULE kernelBase = ::GetModuleHandleW(L"kernelbase.dll")) {
            wait =
                reinterpret_cast<WaitFunction>(reinterpret_cast<void*>(::GetProcAddress(kernelBase, "WaitOnAddress")));
            wake = reinterpret_cast<WakeFunction>(
                reinterpret_cast<void*>(::GetProcAddress(kernelBase, "WakeByAddressSingle")));
        }
        if (wait != nullptr && wake != nullptr) {
            waitFunction.store(wait, std::memory_order_relaxed);
            wakeFunction.store(wake, std::memory_order_relaxed);
        }
        lookedUp.store(true, std::memory_order_release);
    }
    return {waitFunction.load(std::memory_order_relaxed), wakeFunction.load(std::memory_order_relaxed)};
}

}  // namespace

// A holder keeps the lock for a few dozen nanoseconds, and a sleep and its wake cost
// microseconds (a system call each under Wine), so a waiter first watches the word for a while:
// reading only, so that the holder keeps its cache line. Once it gives up, it takes the lock as
// contended, so that the release wakes a sleeper.
void RegistryLock::Wait() noexcept {
    for (int spin = 0; spin < 256; ++spin) {
        YieldProcessor();
        long free = state_.load(std::memory_order_relaxed);
        if (free == unlocked && state_.compare_exchange_weak(free, locked, std::memory_order_acquire)) return;
    }
    const AddressWait address = Waiting();
    for (unsigned attempt = 0; state_.exchange(contended, std::memory_order_acquire) != unlocked; ++attempt) {
        if (address.wait != nullptr) {
            long expected = contended;
            address.wait(&state_, &expected, sizeof expected, INFINITE);
        } else {
            ::Sleep(attempt < 16 ? 0 : 1);
        }
    }
}

void RegistryLock::Wake() noexcept {
    const AddressWait address = Waiting();
    if (address.wake != nullptr) address.wake(&state_);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
