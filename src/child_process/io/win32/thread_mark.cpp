#include "child_process/io/thread_mark.h"

#include <windows.h>

#include <atomic>

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io {

namespace {

// Made on first use; given back when the library is unloaded, when none of its threads runs any
// more (each holds the library loaded until its end).
class MarkSlot {
public:
    constexpr MarkSlot() noexcept = default;
    MarkSlot(const MarkSlot&) = delete;
    MarkSlot& operator=(const MarkSlot&) = delete;
    ~MarkSlot() {
        if (const DWORD index = index_.exchange(TLS_OUT_OF_INDEXES); index != TLS_OUT_OF_INDEXES) ::TlsFree(index);
    }

    // The slot, made when there is none yet; TLS_OUT_OF_INDEXES when none can be had.
    DWORD Index() noexcept {
        DWORD current = index_.load(std::memory_order_acquire);
        if (current != TLS_OUT_OF_INDEXES) return current;
        const DWORD made = ::TlsAlloc();
        if (made == TLS_OUT_OF_INDEXES) return made;
        if (index_.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return made;
        ::TlsFree(made);  // another thread made it first
        return current;
    }
    DWORD Existing() const noexcept { return index_.load(std::memory_order_acquire); }

private:
    std::atomic<DWORD> index_{TLS_OUT_OF_INDEXES};
};
constinit MarkSlot slot;

}  // namespace

// Both keep the thread's last error, which the slot's calls would otherwise change.
void* CurrentThreadMark() noexcept {
    const DWORD index = slot.Existing();
    if (index == TLS_OUT_OF_INDEXES) return nullptr;  // no thread has a mark yet
    const DWORD lastError = ::GetLastError();
    void* mark = ::TlsGetValue(index);
    ::SetLastError(lastError);
    return mark;
}

bool SetCurrentThreadMark(void* mark) noexcept {
    const DWORD lastError = ::GetLastError();
    const DWORD index = mark != nullptr ? slot.Index() : slot.Existing();
    const bool set = index != TLS_OUT_OF_INDEXES && ::TlsSetValue(index, mark);
    ::SetLastError(lastError);
    return set || mark == nullptr;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io
