// Download throughput of the update's transfer loop against the loopback fixture; run by
// tests/fixtures/download-bench.sh beside curl on the same file.
//   road_download_bench.exe PORT OBJECT SIZE [launcher]
// As the launcher does it (large reads, progress reports through SendMessage to a window of another thread
// when what they show changes), then the same with other read sizes; with "launcher", the first way once.
#include "Http.h"
#include "PatchDownload.h"
#include "Progress.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

LRESULT CALLBACK CountReports(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  static unsigned reports = 0;
  if (msg == WM_APP) {
    ++reports;
    return 0;
  }
  return DefWindowProcA(w, msg, wp, lp);
}

double Run(const char* what, int port, const std::string& object, int32_t size, DWORD readSize, HWND reportTo) {
  HINTERNET session = InternetOpenA(nullptr, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  update::SetSessionOptions(session);
  HINTERNET connection =
      InternetConnectA(session, "localhost", static_cast<INTERNET_PORT>(port), "", "", INTERNET_SERVICE_HTTP, 0, 1);
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  std::string dir = std::string(temp) + "ks_road_bench";
  CreateDirectoryA(dir.c_str(), nullptr);

  // The object is "/<sub>/<version>//<name>": split it back into the listed parts.
  size_t cut = object.rfind("//");
  size_t versionStart = object.rfind('/', cut - 1);
  update::DownloadInfo info{"localhost", false, static_cast<uint32_t>(port), object.substr(0, versionStart + 1)};
  SPatchFile item{object.substr(cut + 2), "\\", size, std::atoi(object.substr(versionStart + 1).c_str())};
  update::DownloadTarget where;
  where.installDir = dir;
  where.launcher = {dir, "Morvath.exe"};
  where.readSize = readSize;
  update::ActiveRequest active;
  update::DownloadState state;
  state.totalBytes = size;
  update::DownloadHooks hooks;
  hooks.cancelled = [] { return false; };
  hooks.report = [&](const update::ProgressWords& words) {
    SendMessageA(reportTo, WM_APP, words.wParam, words.lParam);
  };
  hooks.log = [](const char*) {};

  LARGE_INTEGER f, t0, t1;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t0);
  update::DownloadOutcome outcome = update::DownloadPatchFiles(connection, info, {item}, where, active, hooks, state);
  QueryPerformanceCounter(&t1);
  double seconds = double(t1.QuadPart - t0.QuadPart) / double(f.QuadPart);
  std::printf("%-34s %s %8.3f s %8.1f MiB/s %6d reports\n", what,
              outcome == update::DownloadOutcome::Ok ? "ok  " : "FAIL", seconds, size / 1048576.0 / seconds,
              state.reports);
  DeleteFileA((dir + "\\" + item.name).c_str());
  RemoveDirectoryA(dir.c_str());
  InternetCloseHandle(connection);
  InternetCloseHandle(session);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: road_download_bench PORT OBJECT SIZE [launcher]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::string object = argv[2];
  int32_t size = std::atoi(argv[3]);

  WNDCLASSA wc{};
  wc.lpfnWndProc = CountReports;
  wc.lpszClassName = "RoadBenchReports";
  RegisterClassA(&wc);
  // The reports go to a window of another thread, as the worker's go to the dialog's UI thread.
  HWND window = nullptr;
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        auto* args = static_cast<std::pair<HWND*, HANDLE>*>(p);
        *args->first = CreateWindowA("RoadBenchReports", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        SetEvent(args->second);
        MSG m;
        while (GetMessageA(&m, nullptr, 0, 0) > 0)
          DispatchMessageA(&m);
        return 0;
      },
      new std::pair<HWND*, HANDLE>(&window, ready), 0, nullptr);
  WaitForSingleObject(ready, INFINITE);

  Run("launcher (1 MiB reads, reports)", port, object, size, update::kReadBlockBytes, window);
  if (argc == 5) return 0;
  Run("64 KiB reads, reports", port, object, size, 64 * 1024, window);
  Run("256 KiB reads, reports", port, object, size, 256 * 1024, window);
  Run("4 MiB reads, reports", port, object, size, 4096 * 1024, window);
  return 0;
}
