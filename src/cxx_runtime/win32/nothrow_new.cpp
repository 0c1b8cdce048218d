// The nothrow forms of operator new, in place of the run-time's, which call the throwing form and
// catch what it throws: the library uses them where a failure must not throw. A file of their
// own, so that a program that brings its own (a test that fails allocations) keeps that.
#include <version>  // names the C++ library in use

#if defined(_WIN32) && defined(__GLIBCXX__)

#include <cstdlib>
#include <new>

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (size == 0) size = 1;
    for (;;) {
        if (void* memory = std::malloc(size)) return memory;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) return nullptr;
        try {
            handler();
        } catch (...) {
            return nullptr;
        }
    }
}

void* operator new[](std::size_t size, const std::nothrow_t& nothrow) noexcept { return operator new(size, nothrow); }

#endif
