#include "library_threads.h"

#include <windows.h>

#include <memory>
#include <new>
#include <utility>

#include "cxx_runtime/exception_runtime.h"
#include "win32/system_failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

namespace {

struct ThreadStart {
    std::function<void()> body;
    HMODULE library = nullptr;  // the reference that the thread holds
    // The thread's exception state, made before the thread, so that the thread can throw from its
    // first instruction whatever memory is left by then.
    CxxRuntime::NewThreadState exceptionState;
};

DWORD WINAPI RunLibraryThread(void* parameter) {
    HMODULE library = nullptr;
    {
        const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(parameter));
        library = start->library;
        // The slot of a thread may need memory of the system's the first time it is set; without
        // it the thread must not throw, so it waits for memory to come back.
        while (!start->exceptionState.HandToCallingThread()) ::Sleep(10);
        try {
            start->body();
        } catch (...) {
            // An exception leaving a thread would end the host.
        }
        // The body and what it holds (a child's record, say) go here, while the library's code
        // is still there to destroy them.
    }
    // The library's last instruction on this thread: the reference goes, and with it, if it was
    // the last, the library; the thread ends in the system's code, never returning into ours.
    ::FreeLibraryAndExitThread(library, 0);
}

class Win32LibraryThreads final : public LibraryThreads {
public:
    void Start(std::function<void()> body) override {
        auto start = std::make_unique<ThreadStart>();
        if (!start->exceptionState.Made()) throw std::bad_alloc();
        start->body = std::move(body);
        // Taken before the thread exists, so that no moment of the thread's life finds the
        // library unreferenced: the module that holds this code, whatever loaded it.
        if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&RunLibraryThread),
                                  &start->library)) {
            ThrowLastError();
        }
        const HANDLE thread = ::CreateThread(nullptr, 0, RunLibraryThread, start.get(), 0, nullptr);
        if (thread == nullptr) {
            const DWORD error = ::GetLastError();
            ::FreeLibrary(start->library);
            ThrowSystemError(error);
        }
        start.release();  // the thread's now
        ::CloseHandle(thread);
    }
};

}  // namespace

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32

namespace {
// Made before any code runs, so that a first use needs no memory and waits for no other thread.
constinit Korvanel::Daemon::Windows::Bridge::Win32::Win32LibraryThreads platform;
}  // namespace

template <>
Korvanel::Daemon::Windows::Bridge::LibraryThreads&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::LibraryThreads>::Platform() {
    return platform;
}
