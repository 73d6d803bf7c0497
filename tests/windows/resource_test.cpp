// The window's Windows resources (ui/windows/remote-upgrade.rc), compiled into this test
// program just as into remote-upgrade.exe: the program's own process shows whether Windows
// took the manifest, the version information and the icon.
#include <windows.h>
// After windows.h.
#include <commctrl.h>
#include <gtest/gtest.h>
#include <shlwapi.h>

#include <string>
#include <vector>

namespace {

#define RU_WIDE2(x) L## #x
#define RU_WIDE(x) RU_WIDE2(x)

std::vector<BYTE> OwnVersionInfo() {
  wchar_t path[MAX_PATH];
  if (::GetModuleFileNameW(nullptr, path, MAX_PATH) == 0) return {};
  DWORD unused = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path, &unused);
  std::vector<BYTE> info(size);
  if (size == 0 || !::GetFileVersionInfoW(path, 0, size, info.data())) return {};
  return info;
}

TEST(WindowsResources, VersionInformationCarriesTheProjectVersion) {
  std::vector<BYTE> info = OwnVersionInfo();
  ASSERT_FALSE(info.empty()) << "no VERSIONINFO resource";

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  const DWORD numbers[] = {REMOTE_UPGRADE_VERSION_NUMBERS};
  EXPECT_EQ(fixed->dwFileVersionMS, (numbers[0] << 16) | numbers[1]);
  EXPECT_EQ(fixed->dwFileVersionLS, (numbers[2] << 16) | numbers[3]);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  // Explorer shows the text in the language block that Translation names.
  wchar_t* text = nullptr;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\StringFileInfo\\080404B0\\ProductVersion",
                               reinterpret_cast<void**>(&text), &length));
  EXPECT_EQ(std::wstring(text), RU_WIDE(REMOTE_UPGRADE_VERSION));
}

TEST(WindowsResources, TheManifestMakesTheProcessPerMonitorDpiAware) {
  // The setting as Windows read it from the manifest: a misspelt value or namespace would be
  // ignored without a word, and the window drawn blurry on a scaled monitor.
  wchar_t setting[64] = {};
  SIZE_T length = 0;
  ASSERT_TRUE(::QueryActCtxSettingsW(0, nullptr,
                                     L"http://schemas.microsoft.com/SMI/2016/WindowsSettings",
                                     L"dpiAwareness", setting, 64, &length))
      << "no dpiAwareness setting: error " << ::GetLastError();
  EXPECT_EQ(std::wstring(setting).rfind(L"PerMonitorV2,", 0), 0u) << setting;
  // PerMonitorV2 and PerMonitor both report this awareness. (Wine reports it for every
  // process; Windows only with the manifest.)
  EXPECT_EQ(::GetAwarenessFromDpiAwarenessContext(::GetThreadDpiAwarenessContext()),
            DPI_AWARENESS_PER_MONITOR_AWARE);
}

TEST(WindowsResources, TheManifestRedirectsCommonControlsToVersionSix) {
  // The process's activation context, built from the manifest, sends comctl32.dll to the
  // side-by-side assembly of version 6 instead of the old one in the system folder.
  ACTCTX_SECTION_KEYED_DATA found{};
  found.cbSize = sizeof found;
  ASSERT_TRUE(::FindActCtxSectionStringW(FIND_ACTCTX_SECTION_KEY_RETURN_HACTCTX, nullptr,
                                         ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION,
                                         L"comctl32.dll", &found))
      << "no redirection of comctl32.dll: error " << ::GetLastError();
  SIZE_T size = 0;
  ::QueryActCtxW(0, found.hActCtx, &found.ulAssemblyRosterIndex,
                 AssemblyDetailedInformationInActivationContext, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  ASSERT_TRUE(::QueryActCtxW(0, found.hActCtx, &found.ulAssemblyRosterIndex,
                             AssemblyDetailedInformationInActivationContext, buffer.data(),
                             buffer.size(), &size));
  const auto* assembly =
      reinterpret_cast<const ACTIVATION_CONTEXT_ASSEMBLY_DETAILED_INFORMATION*>(buffer.data());
  // Such as: Microsoft.Windows.Common-Controls,processorArchitecture="amd64",...,version="6.0..."
  const std::wstring identity(assembly->lpAssemblyEncodedAssemblyIdentity);
  EXPECT_NE(identity.find(L"Microsoft.Windows.Common-Controls,"), std::wstring::npos) << identity;
  EXPECT_NE(identity.find(L"version=\"6."), std::wstring::npos) << identity;
  ::ReleaseActCtx(found.hActCtx);
}

TEST(WindowsResources, TheIconLoadsAtBothSizes) {
  for (const int size : {16, 32}) {
    SCOPED_TRACE(size);
    HANDLE icon = ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size,
                               size, LR_DEFAULTCOLOR);
    ASSERT_NE(icon, nullptr);
    ICONINFO parts{};
    ASSERT_TRUE(::GetIconInfo(static_cast<HICON>(icon), &parts));
    BITMAP bitmap{};
    ASSERT_NE(::GetObjectW(parts.hbmColor, sizeof bitmap, &bitmap), 0);
    EXPECT_EQ(bitmap.bmWidth, size);
    ::DeleteObject(parts.hbmColor);
    ::DeleteObject(parts.hbmMask);
    ::DestroyIcon(static_cast<HICON>(icon));
  }
}

}  // namespace
