#pragma once

#include <windows.h>

#include <atomic>

namespace Korvanel::Daemon::Windows::Bridge::CxxRuntime {

// A thread-local slot of the system's, made on first use and given back by Free, after which
// none is made again. Reading and setting it needs no memory (unlike the toolchain's emulated
// thread-locals), and neither changes the thread's last error. Constant-initialised, so that it
// can be used before any of the library's constructors has run.
class ThreadSlot {
public:
    constexpr ThreadSlot() noexcept = default;
    ThreadSlot(const ThreadSlot&) = delete;
    ThreadSlot& operator=(const ThreadSlot&) = delete;

    // The slot, made when there is none yet; TLS_OUT_OF_INDEXES when none can be had.
    DWORD Index() noexcept {
        DWORD current = index_.load(std::memory_order_acquire);
        if (current != TLS_OUT_OF_INDEXES || freed_.load(std::memory_order_acquire)) return current;
        const DWORD lastError = ::GetLastError();
        const DWORD made = ::TlsAlloc();
        if (made != TLS_OUT_OF_INDEXES && !index_.compare_exchange_strong(current, made, std::memory_order_acq_rel)) {
            ::TlsFree(made);  // another thread made it first
        } else {
            current = made;
        }
        ::SetLastError(lastError);
        return current;
    }
    // The slot if it has been made, else TLS_OUT_OF_INDEXES.
    DWORD Existing() const noexcept { return index_.load(std::memory_order_acquire); }

    // The calling thread's value; null when the slot has not been made.
    void* Get() const noexcept {
        const DWORD index = Existing();
        if (index == TLS_OUT_OF_INDEXES) return nullptr;
        const DWORD lastError = ::GetLastError();
        void* value = ::TlsGetValue(index);
        ::SetLastError(lastError);
        return value;
    }
    // Sets the calling thread's value, making the slot for a value that is not null; false when
    // it could not be set.
    bool Set(void* value) noexcept {
        const DWORD index = value != nullptr ? Index() : Existing();
        if (index == TLS_OUT_OF_INDEXES) return value == nullptr;
        const DWORD lastError = ::GetLastError();
        const bool set = ::TlsSetValue(index, value);
        ::SetLastError(lastError);
        return set || value == nullptr;
    }

    bool Freed() const noexcept { return freed_.load(std::memory_order_acquire); }

    // Gives the slot back for good: when the library is unloaded and none of its threads runs.
    void Free() noexcept {
        freed_.store(true, std::memory_order_release);
        if (const DWORD index = index_.exchange(TLS_OUT_OF_INDEXES); index != TLS_OUT_OF_INDEXES) ::TlsFree(index);
    }

private:
    std::atomic<DWORD> index_{TLS_OUT_OF_INDEXES};
    std::atomic<bool> freed_{false};
};

}  // namespace Korvanel::Daemon::Windows::Bridge::CxxRuntime
