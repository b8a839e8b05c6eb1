// Stand-in player library for tests and the demo. EngineMain2 writes what it received, and the
// game program's exported hints as seen through GetProcAddress, to the file named by
// KS_PLAYER_RECORD (UTF-8, one "key=value" line each); its result is the number in KS_PLAYER_EXIT
// (0 when unset).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Utf8(const wchar_t* text) {
  if (!text) return "(null)";
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring Env(const wchar_t* name) {
  wchar_t buffer[1024];
  DWORD n = GetEnvironmentVariableW(name, buffer, 1024);
  return n > 0 && n < 1024 ? std::wstring(buffer, n) : std::wstring();
}

}  // namespace

extern "C" __declspec(dllexport) int EngineMain2(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine,
                                                 int showMode) {
  std::wstring recordPath = Env(L"KS_PLAYER_RECORD");
  if (!recordPath.empty()) {
    if (FILE* f = _wfopen(recordPath.c_str(), L"wb")) {
      HMODULE self = GetModuleHandleW(nullptr);
      std::fprintf(f, "instance_is_module=%d\n", instance == self ? 1 : 0);
      std::fprintf(f, "previous=%p\n", static_cast<void*>(previous));
      std::fprintf(f, "command_line=%s\n", Utf8(commandLine).c_str());
      std::fprintf(f, "show_mode=%d\n", showMode);
      auto* nv = reinterpret_cast<const DWORD*>(GetProcAddress(self, "NvOptimusEnablement"));
      auto* amd = reinterpret_cast<const DWORD*>(GetProcAddress(self, "AmdPowerXpressRequestHighPerformance"));
      auto* sdkVersion = reinterpret_cast<const UINT*>(GetProcAddress(self, "D3D12SDKVersion"));
      auto* sdkPath = reinterpret_cast<const char* const*>(GetProcAddress(self, "D3D12SDKPath"));
      std::fprintf(f, "nv=%ld\n", nv ? static_cast<long>(*nv) : -1L);
      std::fprintf(f, "amd=%ld\n", amd ? static_cast<long>(*amd) : -1L);
      std::fprintf(f, "sdk_version=%ld\n", sdkVersion ? static_cast<long>(*sdkVersion) : -1L);
      std::fprintf(f, "sdk_path=%s\n", sdkPath && *sdkPath ? *sdkPath : "(none)");
      std::fclose(f);
    }
  }
  std::wstring exitText = Env(L"KS_PLAYER_EXIT");
  return exitText.empty() ? 0 : static_cast<int>(std::wcstol(exitText.c_str(), nullptr, 10));
}
