#pragma once

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <string_view>
#include <utility>

#include "failure.h"
#include "win32/scoped_resource.h"

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

// The COM failure of `hr`, with the system's text for it where there is one.
Failure ComFailure(HRESULT hr);
inline void CheckHr(HRESULT hr) {
    if (FAILED(hr)) throw ComFailure(hr);
}

// COM on the calling thread for one operation. The host owns its threads: a thread already in a
// single-threaded apartment stays there (RPC_E_CHANGED_MODE), and only an initialisation made
// here is undone here.
class ComScope {
public:
    ComScope() {
        const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (hr == RPC_E_CHANGED_MODE) return;
        CheckHr(hr);
        initialised_ = true;  // S_OK, or S_FALSE when the thread was already in the MTA: both count
    }
    ~ComScope() {
        if (initialised_) ::CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    bool initialised_ = false;
};

// One reference to a COM interface.
template <class Interface>
struct ComReferenceTraits : NullableTraits<Interface*> {
    static void Close(Interface* pointer) noexcept { pointer->Release(); }
};

// Owns one reference to a COM interface: the scoped resource without its Release, a name that
// beside COM's own Release (reached through ->) would read as the opposite of what it does.
template <class Interface>
class ComPtr {
public:
    Interface* Get() const noexcept { return pointer_.Get(); }
    Interface* operator->() const noexcept { return pointer_.Get(); }
    Interface** Receive() noexcept { return pointer_.Receive(); }
    void** ReceiveVoid() noexcept { return reinterpret_cast<void**>(Receive()); }
    void Reset() noexcept { pointer_.Reset(); }

private:
    ScopedResource<ComReferenceTraits<Interface>> pointer_;
};

// A BSTR, freed with SysFreeString.
struct BstrTraits : NullableTraits<BSTR> {
    static void Close(BSTR text) noexcept { ::SysFreeString(text); }
};

// Owns a BSTR.
class Bstr {
public:
    explicit Bstr(const wchar_t* text) : text_(::SysAllocString(text)) {
        if (!text_) throw ComFailure(E_OUTOFMEMORY);
    }
    BSTR Get() const noexcept { return text_.Get(); }

private:
    ScopedResource<BstrTraits> text_;
};

// Owns a VARIANT's content.
class Variant {
public:
    Variant() noexcept { ::VariantInit(&value_); }
    ~Variant() { ::VariantClear(&value_); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    VARIANT* Receive() noexcept {
        ::VariantClear(&value_);
        return &value_;
    }
    const VARIANT& Get() const noexcept { return value_; }

private:
    VARIANT value_;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32
