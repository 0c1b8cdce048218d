#pragma once

#include <windows.h>

#include <utility>

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

// Owns one platform resource and releases it once. `Traits` says what the resource is:
//   using Handle = ...;                       the value that names it (a handle, a pointer)
//   static Handle Null() noexcept;            the value that names none
//   static bool IsValid(Handle) noexcept;     whether a value names one (a failed call may give
//                                             a value other than Null, INVALID_HANDLE_VALUE say)
//   static void Close(Handle) noexcept;       its release
// Releasing keeps the thread's last error, so that a failure path can still read the error of
// the call that failed after an owner on its way out has released what it held.
template <class Traits>
class ScopedResource {
public:
    using Handle = typename Traits::Handle;

    ScopedResource() noexcept = default;
    explicit ScopedResource(Handle handle) noexcept : handle_(Kept(handle)) {}
    ScopedResource(const ScopedResource&) = delete;
    ScopedResource& operator=(const ScopedResource&) = delete;
    ScopedResource(ScopedResource&& other) noexcept : handle_(other.Release()) {}
    ScopedResource& operator=(ScopedResource&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    ~ScopedResource() { Reset(); }

    Handle Get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return Traits::IsValid(handle_); }
    // Gives the resource up unreleased; the caller owns it.
    Handle Release() noexcept { return std::exchange(handle_, Traits::Null()); }
    void Reset(Handle handle = Traits::Null()) noexcept {
        const Handle old = std::exchange(handle_, Kept(handle));
        if (Traits::IsValid(old)) {
            const DWORD lastError = ::GetLastError();
            Traits::Close(old);
            ::SetLastError(lastError);
        }
    }
    // For calls that return the resource through an out parameter: what was held is released
    // first.
    Handle* Receive() noexcept {
        Reset();
        return &handle_;
    }

private:
    static Handle Kept(Handle handle) noexcept { return Traits::IsValid(handle) ? handle : Traits::Null(); }
    Handle handle_ = Traits::Null();
};

// The null value and validity test of a resource that a null value alone leaves unnamed: most
// kinds' traits are these and their Close.
template <class Value>
struct NullableTraits {
    using Handle = Value;
    static Handle Null() noexcept { return nullptr; }
    static bool IsValid(Handle handle) noexcept { return handle != nullptr; }
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32
