#include "process/platform/win32/children_query.h"

#include <windows.h>
#include <wbemidl.h>

#include <string>

#include "cxx_runtime/lock.h"
#include "process/platform/win32/management_failure.h"
#include "win32/com.h"
#include "win32/wine.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

namespace {

// Every status of the query is the management service's, and its failure says so.
void CheckHr(HRESULT hr) {
    if (FAILED(hr)) throw ManagementFailure(hr);
}

constinit CxxRuntime::Lock oneQueryAtATime;

}  // namespace

using Bridge::Win32::Bstr;
using Bridge::Win32::ComPtr;
using Bridge::Win32::ComScope;
using Bridge::Win32::Variant;

std::vector<std::int32_t> ChildIdsOf(std::int32_t parentId) {
    // Under Wine, one query at a time in this process: Wine's management service frees a query's
    // tables without a lock and crashes the host when two threads release their enumerators at
    // once. Windows's service has no such fault, so there host threads query in parallel. The
    // guard covers the query only, never a start, a wait or a kill.
    const CxxRuntime::Locked serialised(Bridge::Win32::RunningUnderWine() ? &oneQueryAtATime : nullptr);
    const std::wstring query = L"Select * From Win32_Process Where ParentProcessID=" + std::to_wstring(parentId);

    ComScope com;
    ComPtr<IWbemLocator> locator;
    CheckHr(
        ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, locator.ReceiveVoid()));
    ComPtr<IWbemServices> services;
    CheckHr(locator->ConnectServer(Bstr(L"ROOT\\CIMV2").Get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                   services.Receive()));
    // The proxy's own security; the process-wide CoInitializeSecurity belongs to the host.
    CheckHr(::CoSetProxyBlanket(services.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE));
    ComPtr<IEnumWbemClassObject> rows;
    CheckHr(services->ExecQuery(Bstr(L"WQL").Get(), Bstr(query.c_str()).Get(),
                                WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, rows.Receive()));

    std::vector<std::int32_t> ids;
    for (;;) {
        ComPtr<IWbemClassObject> row;
        ULONG returned = 0;
        const HRESULT next = rows->Next(WBEM_INFINITE, 1, row.Receive(), &returned);
        CheckHr(next);
        if (next == WBEM_S_FALSE || returned == 0) break;
        Variant id;
        CheckHr(row->Get(L"ProcessID", 0, id.Receive(), nullptr, nullptr));
        const VARIANT& value = id.Get();
        if (value.vt == VT_I4 || value.vt == VT_UI4) {
            ids.push_back(static_cast<std::int32_t>(value.lVal));
        } else {
            Variant converted;
            CheckHr(::VariantChangeType(converted.Receive(), const_cast<VARIANT*>(&value), 0, VT_I4));
            ids.push_back(static_cast<std::int32_t>(converted.Get().lVal));
        }
    }
    return ids;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
