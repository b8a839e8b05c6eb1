// The window side of the edition base dialog: message routing, status elements, game start, exit and the
// colour-keyed window region.
#include "DlgBaseFr.h"

#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "EditionText.h"
#include "LauncherApp.h"
#include "config/LauncherConfig.h"
#include "net/TcpClient.h"
#include "update/GameStart.h"

DlgBaseFr::DlgBaseFr(int templateId, HWND parent) : ks::Dialog(templateId, parent) {
  // Every dialog reseeds std::rand with the current time in seconds.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
}

DlgBaseFr::~DlgBaseFr() {
  // A window that ended some other way still lets no worker outlive it.
  m_bCancel = 1;
  // The active request is cancelled before waiting, so a worker blocked on it can end and be
  // joined.
  m_ActiveRequest.Cancel();
  WaitForWorkers();
  ReleaseInternet();
  if (m_Background != nullptr) ::DeleteObject(m_Background);
}

bool DlgBaseFr::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  switch (msg) {
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORDLG:
      // A null brush makes controls and the dialog paint no background of their own, so the
      // dialog's drawn background shows through.
      result = reinterpret_cast<LRESULT>(::GetStockObject(NULL_BRUSH));
      return true;
    case WM_TIMER:
      OnTimer(wParam);
      return true;
    case WM_MERGE_DONE:
      result = OnMergeDone(wParam, lParam);
      return true;
    case WM_NET_CONNECTED:
      result = OnNetConnected(wParam, lParam);
      return true;
    case WM_NET_CLOSED:
      result = OnNetClosed(wParam, lParam);
      return true;
    case WM_UPDATE_DONE:
      result = OnUpdateDone(wParam, lParam);
      return true;
    case WM_UPDATE_PROGRESS:
      result = OnUpdateProgress(wParam, lParam);
      return true;
    case WM_DOCK_NOTIFY:
      result = OnDockNotify(wParam, lParam);
      return true;
    case WM_OPTIMIZE_PACK:
      result = OnOptimizePack(wParam, lParam);
      return true;
    case WM_REBUILD_DONE:
      result = OnRebuildDone(wParam, lParam);
      return true;
    case WM_EDITION_RUN:
      (*reinterpret_cast<const std::function<void()>*>(lParam))();
      return true;
    default:
      return false;
  }
}

void DlgBaseFr::RunOnWindowThread(const std::function<void()>& work) {
  // Runs at once on the window's own thread, or when there is no window. Otherwise the caller
  // blocks until the window thread runs the work. WaitForWorkers pumps sent messages so that such
  // a caller is not left waiting.
  if (m_hWnd == nullptr || ::GetWindowThreadProcessId(m_hWnd, nullptr) == ::GetCurrentThreadId()) {
    work();
    return;
  }
  ::SendMessageA(m_hWnd, WM_EDITION_RUN, 0, reinterpret_cast<LPARAM>(&work));
}

// Out-of-range ids, such as -1 or kErrorTexts, give empty text instead of indexing past the table.
const char* DlgBaseFr::GetErrorText(int id) const { return id >= 0 && id < kErrorTexts ? m_ErrorTexts[id] : ""; }

void DlgBaseFr::SetStatus(int id) { m_StatusLabel.SetText(ks::edition::FillStatus(GetErrorText(id))); }
void DlgBaseFr::SetStatus(int id, const std::string& argument) {
  m_StatusLabel.SetText(ks::edition::FillStatus(GetErrorText(id), argument));
}

void DlgBaseFr::ShowUpdateFailed() {
  SetStatus(kTextFailed);
  SetProgress(0.0f);
}

bool DlgBaseFr::LoadSettings() {
  CLauncherConfig& config = CLauncherConfig::GetInstance();
  try {
    // A throw from any getter skips the reads after it; those fields keep their previous values,
    // and the registry error is shown.
    m_strInstallPath = config.GetInstallPath();
    m_nInstalledVersion = config.GetInstalledVersion();
    m_strUpdateServer = config.GetUpdateServer();
    m_nUpdateServerPort = config.GetUpdateServerPort();
  } catch (const std::exception&) {
    ShowRegistryError();
  }
  // Trailing separators are stripped, so "C:\Game\\" becomes "C:\Game" and the later "\\_Tvl.exe"
  // joins with a single backslash.
  while (!m_strInstallPath.empty() && (m_strInstallPath.back() == '\\' || m_strInstallPath.back() == '/'))
    m_strInstallPath.pop_back();
  const int32_t marker = theApp.ConsumeVersionMarkers();
  // -1 means no marker; any other value overrides the version read from the configuration.
  if (marker != -1) m_nInstalledVersion = marker;
  return true;
}

bool DlgBaseFr::SaveVersion(int32_t version) {
  CLauncherConfig& config = CLauncherConfig::GetInstance();
  try {
    // A false return and an exception both show the registry error. The function returns true
    // either way.
    if (!config.SetInstalledVersion(version)) ShowRegistryError();
  } catch (const std::exception&) {
    ShowRegistryError();
  }
  return true;
}

void DlgBaseFr::ActivateStartButton() {
  if (m_pStartButton != nullptr) m_pStartButton->Enable();
}

void DlgBaseFr::SetProgress(float value) { m_Progress.SetBoth(value); }
void DlgBaseFr::SetProgressTarget(float value) { m_Progress.SetTarget(value); }

LRESULT DlgBaseFr::OnDockNotify(WPARAM wParam, LPARAM) {
  // Docked only when the high word is exactly 1; any other value undocks.
  m_bDocked = HIWORD(wParam) == 1 ? 1 : 0;
  return 0;
}

void DlgBaseFr::ShowMessage(const std::string& text) { ::MessageBoxA(m_hWnd, text.c_str(), "", MB_OK); }

bool DlgBaseFr::LaunchProgram(const std::string& file, const std::string& parameters) {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ::GetVersionExA(&version);
#pragma GCC diagnostic pop
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.hwnd = m_hWnd;
  // The zero-initialised structure gives a major version of 0 if GetVersionExA fails.
  // GameStartVerb picks the verb from that number.
  info.lpVerb = update::GameStartVerb(version.dwMajorVersion);
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  return ::ShellExecuteExA(&info) != FALSE;
}

void DlgBaseFr::ShowRegistryError() { CLauncherConfig::GetInstance().ShowRegistryError(); }

void DlgBaseFr::OpenPage(const std::string& address) {
  ::ShellExecuteA(m_hWnd, "open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// Returns true only when this call may start the game now. A second start after one has begun is
// refused.
bool DlgBaseFr::MarkStarted() {
  // A start kept for a rebuild's end was asked for already; a road kept for it makes the game wait, as a running
  // road does.
  if (m_nStarted != 0 || m_PackOwner.Kept() != launcher::MainPackOwner::Holder::Nobody) return false;
  // The game reads the pack the rebuild rewrites.
  if (m_PackOwner.KeepForRebuildEnd(launcher::MainPackOwner::Holder::Game, [this] { StartGame(); })) return false;
  // Set only once the start goes ahead, so later clicks do nothing.
  m_nStarted = 1;
  return true;
}

void DlgBaseFr::CloseAfterStart(bool closeWithQuit) {
  EndDialog(IDOK);
  // The window that ends its program: the caller's message loop ends after the dialog's.
  if (closeWithQuit) ::PostQuitMessage(0);
}

void DlgBaseFr::LaunchGameAndClose(const std::string& parameters, bool closeWithQuit) {
  const std::string file = m_strInstallPath + "\\_Tvl.exe";
  // A failed launch is only reported on stderr; the dialog closes regardless.
  if (!LaunchProgram(file, parameters)) std::fprintf(stderr, "Failed to start %s\n", file.c_str());
  CloseAfterStart(closeWithQuit);
}

void DlgBaseFr::StartGame() {
  if (!MarkStarted()) return;
  ks::edition::GameLogin login;
  login.loginText = m_strLoginText;
  login.updateServerPort = m_nUpdateServerPort;
  login.serverVersion = m_nServerVersion;
  std::string parameters;
  if (!ks::edition::BaseGameParameters(login, parameters)) {
    // A login text that could add or change arguments: nothing starts.
    theApp.WriteLog("game::err::parameters \n");
    ShowUpdateFailed();
    // Cleared again so a later attempt is not blocked by this failed one.
    m_nStarted = 0;
    return;
  }
  LaunchGameAndClose(parameters);
}

void DlgBaseFr::WaitForWorkers() {
  // The rebuild stops between two pieces of its copy; the pack stays whole.
  m_PackOwner.Stop();
  // Workers report with SendMessage to this thread: keep handling them while waiting, or both would wait forever.
  for (ks::WorkerThread* worker : {&m_MergeWorker, &m_DownloadWorker}) {
    // Each wait lasts at most 20 ms and wakes early for a sent message. The PeekMessageA with
    // PM_QS_SENDMESSAGE then delivers pending sent messages without removing posted ones. A worker
    // is joined only after it reports it has stopped running.
    while (worker->Running()) {
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_SENDMESSAGE);
      MSG msg;
      ::PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
    worker->Join();
  }
  if (m_bTcpStarted) {
    g_TcpClient.Stop();
    g_TcpClient.Join();
    // Cleared so a second call, from Exit and then the destructor, stops and joins the TCP client
    // only once.
    m_bTcpStarted = false;
  }
}

void DlgBaseFr::Exit() {
  m_bCancel = 1;
  m_ActiveRequest.Cancel();
  // Killing the reply timer first keeps OnTimer from running while the workers are being waited
  // for.
  if (m_hWnd != nullptr) ::KillTimer(m_hWnd, kReplyTimer);
  if (m_bTcpStarted) g_TcpClient.Stop();
  WaitForWorkers();
  EndDialog(0);
}

HRGN DlgBaseFr::CreateRegionFromBitmap(HBITMAP bitmap, COLORREF key, COLORREF tolerance) {
  if (bitmap == nullptr) return nullptr;
  BITMAP info = {};
  // A missing, unreadable or empty bitmap yields no region at all.
  if (::GetObjectA(bitmap, sizeof info, &info) == 0 || info.bmWidth <= 0 || info.bmHeight <= 0) return nullptr;
  HDC source = ::CreateCompatibleDC(nullptr);
  HDC copy = ::CreateCompatibleDC(nullptr);
  if (source == nullptr || copy == nullptr) {
    if (source != nullptr) ::DeleteDC(source);
    if (copy != nullptr) ::DeleteDC(copy);
    return nullptr;
  }
  BITMAPINFO bits32{};
  bits32.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bits32.bmiHeader.biWidth = info.bmWidth;
  bits32.bmiHeader.biHeight = info.bmHeight;  // bottom-up
  bits32.bmiHeader.biPlanes = 1;
  bits32.bmiHeader.biBitCount = 32;
  bits32.bmiHeader.biCompression = BI_RGB;
  void* pixels = nullptr;
  // Copying into a 32-bit DIB lets every source format be read the same way, as one uint32_t per
  // pixel.
  HBITMAP dib = ::CreateDIBSection(copy, &bits32, DIB_RGB_COLORS, &pixels, nullptr, 0);
  HRGN result = nullptr;
  if (dib != nullptr) {
    HGDIOBJ previousCopy = ::SelectObject(copy, dib);
    HGDIOBJ previousSource = ::SelectObject(source, bitmap);
    ::BitBlt(copy, 0, 0, info.bmWidth, info.bmHeight, source, 0, 0, SRCCOPY);
    ::GdiFlush();
    ::SelectObject(source, previousSource);

    // A DIB pixel is blue, green, red from its lowest byte up; COLORREF holds red, green, blue the same way.
    // Compare each channel with its own: blue with blue, red with red.
    const int low[3] = {GetBValue(key), GetGValue(key), GetRValue(key)};
    // Each channel matches from the key value up to key plus tolerance, clamped at 255. Example:
    // key magenta (255,0,255) with tolerance (8,8,8) treats red 255, green 0..8 and blue 255 as
    // transparent.
    const int add[3] = {GetBValue(tolerance), GetGValue(tolerance), GetRValue(tolerance)};
    int high[3];
    for (int c = 0; c < 3; ++c)
      high[c] = low[c] + add[c] > 255 ? 255 : low[c] + add[c];
    auto transparent = [&](uint32_t p) {
      for (int c = 0; c < 3; ++c) {
        const int value = static_cast<int>((p >> (8 * c)) & 0xFF);
        if (value < low[c] || value > high[c]) return false;
      }
      return true;
    };

    // ExtCreateRegion receives the rectangles in batches of up to 2000, and each batch is ORed
    // into the result.
    constexpr DWORD kBatch = 2000;
    std::vector<RECT> rects;
    auto flush = [&] {
      if (rects.empty()) return;
      std::vector<char> data(sizeof(RGNDATAHEADER) + rects.size() * sizeof(RECT));
      auto* header = reinterpret_cast<RGNDATAHEADER*>(data.data());
      header->dwSize = sizeof(RGNDATAHEADER);
      header->iType = RDH_RECTANGLES;
      header->nCount = static_cast<DWORD>(rects.size());
      header->rcBound = {0, 0, info.bmWidth, info.bmHeight};
      std::memcpy(data.data() + sizeof(RGNDATAHEADER), rects.data(), rects.size() * sizeof(RECT));
      HRGN part = ::ExtCreateRegion(nullptr, static_cast<DWORD>(data.size()), reinterpret_cast<RGNDATA*>(data.data()));
      if (part != nullptr) {
        if (result == nullptr) {
          result = part;
        } else {
          ::CombineRgn(result, result, part, RGN_OR);
          ::DeleteObject(part);
        }
      }
      rects.clear();
    };
    const int pitch = info.bmWidth;  // 32-bit rows are always a multiple of 4 bytes
    const auto* row0 = static_cast<const uint32_t*>(pixels);
    for (int y = 0; y < info.bmHeight; ++y) {
      const uint32_t* row = row0 + static_cast<size_t>(info.bmHeight - 1 - y) * pitch;  // top row first
      for (int x = 0; x < info.bmWidth;) {
        while (x < info.bmWidth && transparent(row[x]))
          ++x;
        const int start = x;
        while (x < info.bmWidth && !transparent(row[x]))
          ++x;
        // Each run of opaque pixels becomes a rectangle one row tall. For the row T O O T O, the
        // runs are x 1..3 and x 4..5.
        if (x > start) rects.push_back({start, y, x, y + 1});
        if (rects.size() == kBatch) flush();
      }
    }
    flush();
    ::SelectObject(copy, previousCopy);
    ::DeleteObject(dib);
  }
  ::DeleteDC(copy);
  ::DeleteDC(source);
  // Null when every pixel matches the key or any region call fails; otherwise the caller owns the
  // region.
  return result;
}
