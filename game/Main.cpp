// Morvath: the game program. Its only logic hands the process to the engine's player library;
// the exported data below is read from the loaded image by graphics drivers and the D3D12 loader.
#include <windows.h>

extern "C" __declspec(dllimport) int EngineMain2(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine,
                                                 int showMode);

// Ask hybrid-graphics drivers for the high-performance GPU.
extern "C" {
__declspec(dllexport) DWORD NvOptimusEnablement = 1;
__declspec(dllexport) DWORD AmdPowerXpressRequestHighPerformance = 1;

// Point the Direct3D 12 runtime loader at the runtime shipped in the game's D3D12 folder.
__declspec(dllexport) extern const UINT D3D12SDKVersion = 618;
__declspec(dllexport) const char* D3D12SDKPath = ".\\D3D12\\";
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int showMode) {
  return EngineMain2(instance, nullptr, commandLine, showMode);
}
