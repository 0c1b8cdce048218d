#include "child_process/io/thread_mark.h"

#include "cxx_runtime/win32/thread_slot.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io {

namespace {

// Made on first use; given back when the library is unloaded, when none of its threads runs any
// more (each holds the library loaded until its end).
struct MarkSlot : CxxRuntime::ThreadSlot {
    ~MarkSlot() { Free(); }
};
constinit MarkSlot slot;

}  // namespace

void* CurrentThreadMark() noexcept { return slot.Get(); }

bool SetCurrentThreadMark(void* mark) noexcept { return slot.Set(mark); }

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io
