#pragma once

#include <windows.h>

#include <utility>

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

// Owns a kernel handle and closes it once. Closing keeps the thread's last error, so that a
// failure path can still read the error of the call that failed.
class ScopedHandle {
public:
    ScopedHandle() noexcept = default;
    explicit ScopedHandle(HANDLE handle) noexcept : handle_(IsValid(handle) ? handle : nullptr) {}
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.Release()) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    ~ScopedHandle() { Reset(); }

    HANDLE Get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }
    HANDLE Release() noexcept { return std::exchange(handle_, nullptr); }
    void Reset(HANDLE handle = nullptr) noexcept {
        HANDLE old = std::exchange(handle_, IsValid(handle) ? handle : nullptr);
        if (old != nullptr) {
            const DWORD lastError = ::GetLastError();
            ::CloseHandle(old);
            ::SetLastError(lastError);
        }
    }
    // For calls that return a handle through an out parameter.
    HANDLE* Receive() noexcept {
        Reset();
        return &handle_;
    }

private:
    static bool IsValid(HANDLE handle) noexcept { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
    HANDLE handle_ = nullptr;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32
