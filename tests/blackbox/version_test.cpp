#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "library.h"

namespace {

// The DLL's version resource, read back as installers and the file's properties read it.
class VersionResource : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t path[MAX_PATH];
        ASSERT_NE(::GetModuleFileNameW(Dll().module, path, MAX_PATH), 0u);
        DWORD ignored = 0;
        const DWORD size = ::GetFileVersionInfoSizeW(path, &ignored);
        ASSERT_NE(size, 0u) << "no version resource, error " << ::GetLastError();
        data_.resize(size);
        ASSERT_TRUE(::GetFileVersionInfoW(path, 0, size, data_.data()));
    }

    const VS_FIXEDFILEINFO* Fixed() {
        void* value = nullptr;
        UINT length = 0;
        if (!::VerQueryValueW(data_.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO))
            return nullptr;
        return static_cast<const VS_FIXEDFILEINFO*>(value);
    }

    // A value of the string table that the resource's first translation names.
    std::wstring Text(const wchar_t* name) {
        struct Translation {
            WORD language;
            WORD codePage;
        };
        void* value = nullptr;
        UINT length = 0;
        if (!::VerQueryValueW(data_.data(), L"\\VarFileInfo\\Translation", &value, &length) ||
            length < sizeof(Translation)) {
            return L"<no translation>";
        }
        const auto* translation = static_cast<const Translation*>(value);
        wchar_t key[128];
        swprintf(key, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language, translation->codePage, name);
        if (!::VerQueryValueW(data_.data(), key, &value, &length) || length == 0) return L"<missing>";
        return static_cast<const wchar_t*>(value);
    }

private:
    std::vector<unsigned char> data_;
};

// The version that the header gives a host, as the resource's texts spell it.
std::wstring HeaderVersion() {
    return std::to_wstring(KDWB_VERSION_MAJOR) + L"." + std::to_wstring(KDWB_VERSION_MINOR) + L"." +
           std::to_wstring(KDWB_VERSION_PATCH);
}

TEST_F(VersionResource, NumbersAreTheHeadersVersion) {
    const VS_FIXEDFILEINFO* fixed = Fixed();
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(MAKELONG(KDWB_VERSION_MINOR, KDWB_VERSION_MAJOR)));
    EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(MAKELONG(0, KDWB_VERSION_PATCH)));
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
}

TEST_F(VersionResource, TextsNameTheFileAndTheVersion) {
    EXPECT_EQ(Text(L"FileVersion"), HeaderVersion());
    EXPECT_EQ(Text(L"ProductVersion"), HeaderVersion());
    EXPECT_EQ(Text(L"ProductName"), L"Korvanel-Daemon-Windows-Bridge");
    EXPECT_EQ(Text(L"InternalName"), L"Korvanel-Daemon-Windows-Bridge");
    EXPECT_EQ(Text(L"OriginalFilename"), L"Korvanel-Daemon-Windows-Bridge.dll");
    const std::wstring description = Text(L"FileDescription");
    EXPECT_FALSE(description.empty());
    EXPECT_NE(description, L"<missing>");
    EXPECT_EQ(Text(L"CompanyName"), L"The Korvanel-Daemon-Windows-Bridge developers");
    EXPECT_EQ(Text(L"LegalCopyright"),
              L"Copyright (c) 2026 The Korvanel-Daemon-Windows-Bridge developers. MIT License.");
}

}  // namespace
