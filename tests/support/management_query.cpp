#include "management_query.h"

#include <objbase.h>
#include <wbemidl.h>

#include <string>

std::optional<std::vector<DWORD>> ManagementChildIds(DWORD parent) {
    std::optional<std::vector<DWORD>> ids;
    const HRESULT entered = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IWbemLocator* locator = nullptr;
    IWbemServices* services = nullptr;
    IEnumWbemClassObject* rows = nullptr;
    BSTR space = ::SysAllocString(L"ROOT\\CIMV2");
    BSTR language = ::SysAllocString(L"WQL");
    const std::wstring text = L"Select * From Win32_Process Where ParentProcessID=" + std::to_wstring(parent);
    BSTR query = ::SysAllocString(text.c_str());
    if (SUCCEEDED(::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                     reinterpret_cast<void**>(&locator))) &&
        SUCCEEDED(locator->ConnectServer(space, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services)) &&
        SUCCEEDED(::CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                      RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE)) &&
        SUCCEEDED(services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                      &rows))) {
        ids.emplace();
        for (;;) {
            IWbemClassObject* row = nullptr;
            ULONG returned = 0;
            const HRESULT next = rows->Next(WBEM_INFINITE, 1, &row, &returned);
            if (FAILED(next)) ids.reset();
            if (next != WBEM_S_NO_ERROR || returned == 0) break;
            VARIANT id;
            ::VariantInit(&id);
            if (SUCCEEDED(row->Get(L"ProcessID", 0, &id, nullptr, nullptr)) &&
                SUCCEEDED(::VariantChangeType(&id, &id, 0, VT_UI4))) {
                ids->push_back(id.ulVal);
            }
            ::VariantClear(&id);
            row->Release();
        }
    }
    if (rows != nullptr) rows->Release();
    if (services != nullptr) services->Release();
    if (locator != nullptr) locator->Release();
    ::SysFreeString(query);
    ::SysFreeString(language);
    ::SysFreeString(space);
    if (SUCCEEDED(entered)) ::CoUninitialize();
    return ids;
}
