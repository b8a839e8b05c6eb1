// The window side of the main update dialog; runs on the UI thread.
#include "UpdaterDlg.h"

#include "LauncherApp.h"
#include "SocketLayer.h"
#include "config/LauncherConfig.h"
#include "update/SelfUpdate.h"

#include <windowsx.h>

#include <cstdio>
#include <exception>

namespace {
// Requests from the worker thread, carried out on the UI thread (SendMessage, so the worker waits).
constexpr UINT WM_WORKER_STATUS = WM_APP + 0x10;    // lParam = const std::string*
// Both are sent with SendMessage from the worker, so the string behind WM_WORKER_STATUS's pointer
// stays alive until the UI thread has handled it.
constexpr UINT WM_WORKER_PROGRESS = WM_APP + 0x11;  // wParam = position

// The dialog's texts; this file is compiled to code page 949.
constexpr const char* kTextPreparing = "업데이트를 준비 중 입니다.";
constexpr const char* kTextRetry = "업데이트 실패.다시 시도하여주십시요.";
constexpr const char* kTextFailed = "업데이트에 실패하였습니다.";
constexpr const char* kTextMaintenance = "서버 점검이 진행 중입니다.";

// Code 4 gives "4, " followed by kTextFailed.
std::string CodeWithFailureText(int code) { return FormatStdString("%d, %s", code, kTextFailed); }
}  // namespace

CVoskUpdaterDlg::CVoskUpdaterDlg(HWND parent) : ks::Dialog(IDD_VOSKUPDATER_DIALOG, parent) {
  // The app keeps a pointer to this dialog; the destructor clears it only if it still points here.
  theApp.m_pUpdaterDlg = this;
  m_hIcon = ::LoadIconA(ks::App::ResourceInstance(), MAKEINTRESOURCEA(IDR_MAINFRAME));
}

CVoskUpdaterDlg::~CVoskUpdaterDlg() {
  // The worker and the merge may still be on their way out after their last report; neither may outlive the
  // dialog.
  m_Worker.Join();
  // The internet handles are closed only after both threads have been joined.
  m_MergeThread.Join();
  ReleaseInternetHandles();
  if (theApp.m_pUpdaterDlg == this) theApp.m_pUpdaterDlg = nullptr;
}

void CVoskUpdaterDlg::ReleaseInternetHandles() {
  for (HINTERNET* handle : {&m_hRequest, &m_hConnection, &m_hSession}) {
    // Each handle is reset to null after closing, so a second call closes nothing twice.
    if (*handle != nullptr) ::InternetCloseHandle(*handle);
    *handle = nullptr;
  }
}

void CVoskUpdaterDlg::DoDataExchange(ks::DataExchange& dx) {
  dx.Control(IDC_CANCEL_BUTTON, m_btnCancel);
  dx.Control(IDC_PROGRESS, m_Progress);
  dx.Text(IDC_STATUS, m_strStatus);
}

int CVoskUpdaterDlg::OnCreate() {
  SetText("Harrowin Updater");
  m_Progress.SetRemainderColour(RGB(182, 204, 199));
  m_Progress.SetBarColour(RGB(2, 166, 236));
  return 0;
}

bool CVoskUpdaterDlg::OnInitDialog() {
  // Recorded before anything else: SetStatusText and SetProgressPos compare against it to decide
  // whether to marshal a call to this thread.
  m_uiThreadId = ::GetCurrentThreadId();
  ks::Dialog::OnInitDialog();

  CLauncherConfig& config = CLauncherConfig::GetInstance();
  SetText(config.GetProductKey() + "Update");
  Show(SW_SHOW);
  ::BringWindowToTop(m_hWnd);

  InitWinsock();

  Send(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
  Send(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

  ShowStatusLine(false);
  ShowStatusAndButton(true);
  // This title replaces the one set a few lines earlier.
  SetText(config.GetProductKey() + " Launcher ver(" + "100" + ")");

  m_strInstallPath = config.GetModuleFolder();
  // The module folder is only a fallback: LoadSettings replaces it from the configuration unless
  // the getter throws.
  if (!m_strInstallPath.empty() && m_strInstallPath.back() == '\\') m_strInstallPath.pop_back();

  LoadSettings();
  SetStatusText(GetStatusText(kTextCodePreparing));

  // Set before the worker starts, so a press meanwhile only sets m_bCancel instead of closing the
  // dialog.
  m_bBusy = 1;
  m_Progress.Show(SW_SHOW);
  m_Progress.SetRange(0, 100);
  if (!StartWorker()) m_bBusy = 0;  // no worker: the button closes the dialog
  return true;
}

bool CVoskUpdaterDlg::StartWorker() { return m_Worker.Start(&CVoskUpdaterDlg::UpdateThreadProc, this); }

bool CVoskUpdaterDlg::LoadSettings() {
  CLauncherConfig& config = CLauncherConfig::GetInstance();
  try {
    // A throw stops at the failing getter; the values read before it are kept, and the rest keep
    // their defaults.
    m_strInstallPath = config.GetInstallPath();
    m_nInstalledVersion = config.GetInstalledVersion();
    m_strUpdateServer = config.GetUpdateServer();
    m_nUpdateServerPort = config.GetUpdateServerPort();
  } catch (const std::exception&) {
    config.ShowRegistryError();
  }
  // The first start after a completed self-update stores the version that the swap brought.
  std::string folder;
  // The folder loses its trailing backslash before the swap records are read.
  const bool known = launcher::ModuleFolder(folder) && !folder.empty();
  if (known) folder.pop_back();  // its trailing backslash
  m_bSwapFailed = known && update::TakeFailedSwapRecord(folder);
  const int32_t swapped = known ? update::TakeSelfUpdateRecord(folder) : -1;
  // A version from a self-update is adopted only if it could be saved.
  if (swapped != -1 && SaveVersion(swapped)) m_nInstalledVersion = swapped;
  const int32_t marker = theApp.ConsumeVersionMarkers();
  // Read last, so a version marker overrides both the configured and the swapped version.
  if (marker != -1) m_nInstalledVersion = marker;
  return true;
}

std::string CVoskUpdaterDlg::GetMessageText(int code) const {
  switch (code) {
    case kTextCodePreparing:
      return kTextPreparing;
    case kTextCodeRetry:
      return kTextRetry;
    case kTextCodeFailed:
      return kTextFailed;
    case kTextCodeMaintenance:
      return kTextMaintenance;
    default:
      return CodeWithFailureText(code);
  }
}

std::string CVoskUpdaterDlg::GetStatusText(int code) const {
  // Only the preparing code has its own text here; GetStatusText(3) gives "3, " followed by
  // kTextFailed.
  return code == kTextCodePreparing ? std::string(kTextPreparing) : CodeWithFailureText(code);
}

void CVoskUpdaterDlg::SetStatusText(const std::string& text) {
  if (m_hWnd == nullptr) return;
  // From another thread the call is sent to the UI thread and blocks there, so `text` outlives its
  // use.
  if (::GetCurrentThreadId() != m_uiThreadId) {
    Send(WM_WORKER_STATUS, 0, reinterpret_cast<LPARAM>(&text));
    return;
  }
  // Reads the controls into the members first, so the write-back changes only the status text.
  UpdateData(true);
  m_strStatus = text;
  UpdateData(false);
}

void CVoskUpdaterDlg::SetProgressPos(int position) {
  if (m_hWnd == nullptr) return;
  if (::GetCurrentThreadId() != m_uiThreadId) {
    Send(WM_WORKER_PROGRESS, static_cast<WPARAM>(position));
    return;
  }
  m_Progress.SetPos(position);
}

void CVoskUpdaterDlg::ShowUpdateFailed() {
  SetStatusText(GetMessageText(kTextCodeRetry));
  SetProgressPos(0);
}

void CVoskUpdaterDlg::ShowStatusLine(bool show) { ShowItem(IDC_STATUS, show); }

void CVoskUpdaterDlg::ShowStatusAndButton(bool show) {
  ShowItem(IDC_STATUS, show);
  ShowItem(IDC_CANCEL_BUTTON, show);
}

void CVoskUpdaterDlg::OnBnClickedCancel() {
  // A worker still waiting for a rebuild's end is dropped first, which clears m_bBusy, so the
  // press then closes the dialog.
  DropWaitingWorker();
  if (m_bBusy) {
    // A press under a running worker only sets m_bCancel; the dialog stays open.
    m_bCancel = 1;
    return;
  }
  if (m_hCompanion != nullptr && ::IsWindow(m_hCompanion)) ::DestroyWindow(m_hCompanion);
  m_hCompanion = nullptr;
  ks::Dialog::OnOK();
}

// IDOK and IDCANCEL (Enter, Esc) must not end the dialog under a running worker: they cancel like the button.
void CVoskUpdaterDlg::OnOK() {
  DropWaitingWorker();
  if (m_bBusy)
    m_bCancel = 1;
  else
    ks::Dialog::OnOK();
}

void CVoskUpdaterDlg::OnCancel() {
  DropWaitingWorker();
  if (m_bBusy)
    m_bCancel = 1;
  else
    ks::Dialog::OnCancel();
}

LRESULT CVoskUpdaterDlg::OnUpdateDone(WPARAM, LPARAM lParam) {
  // Any other lParam starts the game.
  if (lParam == kUpdateFailed) {
    ShowUpdateFailed();
    ks::Dialog::OnOK();
  } else {
    StartGame();
  }
  return 0;
}

void CVoskUpdaterDlg::OnTimer(UINT_PTR id) {
  if (id == 0) {
    ::KillTimer(m_hWnd, 0);
    ProcessReplies();
    if (m_hWnd != nullptr) ::SetTimer(m_hWnd, 0, 100, nullptr);
  } else if (id == 1 || id == 4) {
    ::KillTimer(m_hWnd, id);
  } else if (id == kDeferredStatusTimer) {
    // The timer is not killed, so it keeps calling ShowDeferredStatus at its interval.
    ShowDeferredStatus();
  }
}

void CVoskUpdaterDlg::OnLButtonDown(LPARAM point) {
  // A press anywhere in the client area drags the window.
  Post(WM_NCLBUTTONDOWN, HTCAPTION, point);
}

void CVoskUpdaterDlg::OnPaint() {
  PAINTSTRUCT paint;
  HDC dc = ::BeginPaint(m_hWnd, &paint);
  Send(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc));
  RECT client;
  ::GetClientRect(m_hWnd, &client);
  // The icon is centred in the client area.
  const int x = (client.right - client.left - ::GetSystemMetrics(SM_CXICON) + 1) / 2;
  const int y = (client.bottom - client.top - ::GetSystemMetrics(SM_CYICON) + 1) / 2;
  ::DrawIcon(dc, x, y, m_hIcon);
  ::EndPaint(m_hWnd, &paint);
}

bool CVoskUpdaterDlg::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  switch (msg) {
    case WM_PAINT:
      // Only the minimized window is painted here.
      if (!::IsIconic(m_hWnd)) return false;  // the dialog's own painting
      OnPaint();
      return true;
    case WM_QUERYDRAGICON:
      result = reinterpret_cast<LRESULT>(OnQueryDragIcon());
      return true;
    case WM_LBUTTONDOWN:
      OnLButtonDown(lParam);
      // Returns false so that the default handling still runs after the drag starts.
      return false;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDC_CANCEL_BUTTON && HIWORD(wParam) == BN_CLICKED) {
        OnBnClickedCancel();
        return true;
      }
      return false;
    case WM_TIMER:
      OnTimer(wParam);
      return false;
    case WM_MOVE:
      OnMove(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      return false;
    case WM_DESTROY:
      // A rebuild stops with the window (the pack stays whole); its report would have nowhere to go.
      m_PackOwner.Stop();
      // The shared mapping is released with the window, and both pointers are cleared so that
      // nothing later releases them again.
      if (theApp.m_pSharedView != nullptr) ::UnmapViewOfFile(theApp.m_pSharedView);
      if (theApp.m_hSharedMap != nullptr) ::CloseHandle(theApp.m_hSharedMap);
      theApp.m_pSharedView = nullptr;
      theApp.m_hSharedMap = nullptr;
      return false;
    case WM_UPDATE_DONE:
      result = OnUpdateDone(wParam, lParam);
      return true;
    case WM_UPDATE_PROGRESS:
      result = OnUpdateProgress(wParam, lParam);
      return true;
    case WM_NET_CONNECTED:
      result = OnNetConnected(wParam, lParam);
      return true;
    case WM_NET_CLOSED:
      result = OnNetClosed(wParam, lParam);
      return true;
    case WM_DOCK_NOTIFY:
      result = OnDockNotify(wParam, lParam);
      return true;
    case WM_OPTIMIZE_PACK:
      result = OnOptimizePack(wParam, lParam);
      return true;
    case WM_MERGE_DONE:
      result = OnMergeDone(wParam, lParam);
      return true;
    case WM_REBUILD_DONE:
      result = OnRebuildDone(wParam, lParam);
      return true;
    case WM_WORKER_STATUS:
      // The pointer is the worker's string, alive because the worker is blocked in SendMessage.
      SetStatusText(*reinterpret_cast<const std::string*>(lParam));
      return true;
    case WM_WORKER_PROGRESS:
      // Applied to the control directly; SetProgressPos would only send this message again from
      // the wrong thread.
      m_Progress.SetPos(static_cast<int>(wParam));
      return true;
  }
  return false;
}
