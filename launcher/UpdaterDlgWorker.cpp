// The update road of the main dialog, run on its worker thread: version check, download, version store,
// self-update and game start. The pieces themselves live in update/; this file ties them to the dialog.
#include "LauncherApp.h"
#include "UpdaterDlg.h"
#include "config/LauncherConfig.h"

#include "GameStart.h"
#include "Http.h"
#include "PatchDownload.h"
#include "PatchPaths.h"
#include "Progress.h"
#include "SelfUpdate.h"
#include "VersionReply.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr INTERNET_PORT kVersionServerPort = 7778;
constexpr const char* kOwnFileName = "Morvath.exe";

// The install folder without trailing separators, as the paths below are built with their own.
std::string InstallFolder(std::string folder) {
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/'))
    folder.pop_back();
  return folder;
}

update::ActiveRequest g_ActiveRequest;  // one update road per process

}  // namespace

unsigned CVoskUpdaterDlg::UpdateThreadProc(void* param) {
  auto* dialog = static_cast<CVoskUpdaterDlg*>(param);
  const int32_t rc = dialog->CheckVersion();
  if (rc == kCheckMaintenance) {
    ::MessageBoxA(dialog->m_hWnd, dialog->GetMessageText(kTextCodeMaintenance).c_str(), "", MB_OK);
    dialog->m_bBusy = 0;
    dialog->SetProgressPos(0);
    dialog->Send(WM_UPDATE_DONE, 0, kUpdateFailed);
    return 0;
  }
  // A press during the check (which it ends at once) or after it ends the worker quietly; the dialog stays
  // open and the next press closes it.
  if (dialog->m_bCancel) {
    dialog->m_bBusy = 0;
    return 0;
  }
  if (rc < 0) {
    dialog->m_bBusy = 0;
    dialog->Send(WM_UPDATE_DONE, 0, kUpdateFailed);
    return 0;
  }
  const bool ok = dialog->DownloadPatches();
  if (!ok) {
    ::MessageBoxA(dialog->m_hWnd, dialog->GetMessageText(kTextCodeFailed).c_str(), "", MB_OK);
    dialog->m_bBusy = 0;
    dialog->Send(WM_UPDATE_DONE, 0, kUpdateFailed);
    return 0;
  }
  dialog->m_bBusy = 0;
  if (dialog->m_bCancel) return 0;
  dialog->Send(WM_UPDATE_DONE, 0, kUpdateSucceeded);
  return 0;
}

int32_t CVoskUpdaterDlg::CheckVersion() {
  if (m_hSession == nullptr) m_hSession = ::InternetOpenA(nullptr, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (m_hSession == nullptr) {
    std::fprintf(stderr, "Failed to open the internet session\n");
    ShowUpdateFailed();
    return kCheckFailed;
  }
  update::SetSessionOptions(m_hSession);
  if (m_hConnection != nullptr) {
    ::InternetCloseHandle(m_hConnection);
    m_hConnection = nullptr;
  }
  m_nVersionServerPort = kVersionServerPort;
  const std::string body = update::VersionRequestBody(m_nInstalledVersion);

  m_hConnection =
      ::InternetConnectA(m_hSession, KS_VERSION_SERVER_HOST, kVersionServerPort, "", "", INTERNET_SERVICE_HTTP, 0, 1);
  if (m_hConnection == nullptr) {
    std::fprintf(stderr, "Failed to connect to server\n");
    SetStatusText(GetMessageText(kTextCodeFailed));
    return kCheckFailed;
  }
  update::HttpReply reply;
  bool replied;
  {
    update::CancelWatch watch([this] { return m_bCancel != 0; }, g_ActiveRequest);
    replied = update::PostJson(m_hConnection, "/api/version", body, update::kMaxReplyBytes, g_ActiveRequest, reply);
  }
  if (!replied) {
    std::fprintf(stderr, "Version check failed: %s\n", reply.error.c_str());
    if (!reply.cancelled) ShowUpdateFailed();
    return kCheckFailed;
  }
  if (reply.status != 200) {
    std::fprintf(stderr, "HTTP error: %lu\n", static_cast<unsigned long>(reply.status));
    return kCheckFailed;
  }
  std::printf("Read %zu bytes\n", reply.body.size());

  update::VersionReply parsed;
  std::string error;
  switch (update::ParseVersionReply(reply.body, parsed, error)) {
    case update::ReplyStatus::Maintenance:
      return kCheckMaintenance;
    case update::ReplyStatus::Invalid:
      std::fprintf(stderr, "JSON parse error: %s\n", error.c_str());
      return kCheckFailed;
    case update::ReplyStatus::Ok:
      break;
  }

  m_nServerVersion = parsed.serverVersion;
  m_strDownloadHost = parsed.download.host;
  m_bSecureDownload = parsed.download.secure ? 1 : 0;
  m_nDownloadPort = static_cast<int32_t>(parsed.download.port);
  m_strSubAddress = parsed.download.subaddress;
  m_strSubAddressText = parsed.download.subaddress;
  m_PatchFiles = std::move(parsed.patches);
  m_nTotalBytes += parsed.totalBytes;
  return kCheckOk;
}

bool CVoskUpdaterDlg::DownloadPatches() {
  m_nRateWindowStart = ::GetTickCount();
  const int32_t serverVersion = m_nServerVersion;

  if (m_hConnection != nullptr) {
    ::InternetCloseHandle(m_hConnection);
    m_hConnection = nullptr;
  }
  const INTERNET_PORT port = m_nDownloadPort == 80 ? 0 : static_cast<INTERNET_PORT>(m_nDownloadPort);
  m_hConnection = ::InternetConnectA(m_hSession, m_strDownloadHost.c_str(), port, "", "", INTERNET_SERVICE_HTTP, 0, 1);
  if (m_hConnection == nullptr) {
    std::fprintf(stderr, "Failed to connect to server\n");
    return false;
  }

  const update::DownloadInfo info{m_strDownloadHost, m_bSecureDownload != 0, static_cast<uint32_t>(m_nDownloadPort),
                                  m_strSubAddressText};
  update::DownloadTarget where;
  static_cast<update::Placement&>(where) = PatchPlacement();
  where.takesNewLauncher = true;  // the self-update below hands over to it
  update::DownloadState state;
  state.totalBytes = m_nTotalBytes;
  state.rate = {m_nRateWindowBytes, m_nRatePendingBytes, m_nRateWindowStart};
  update::DownloadHooks hooks;
  hooks.cancelled = [this] { return m_bCancel != 0; };
  hooks.report = [&](const update::ProgressWords& words) {
    m_nReceivedBytes = state.receivedBytes;
    Send(WM_UPDATE_PROGRESS, words.wParam, words.lParam);
  };
  hooks.log = [](const char* entry) { theApp.WriteLog(entry); };

  update::DownloadOutcome outcome;
  {
    update::CancelWatch watch([this] { return m_bCancel != 0; }, g_ActiveRequest);
    outcome = update::DownloadPatchFiles(m_hConnection, info, m_PatchFiles, where, g_ActiveRequest, hooks, state);
  }
  m_nCompletedFiles = state.completedFiles;
  m_nReceivedBytes = state.receivedBytes;
  m_nRateWindowBytes = state.rate.windowBytes;
  m_nRatePendingBytes = state.rate.pendingBytes;
  m_nRateWindowStart = state.rate.windowStart;
  if (outcome != update::DownloadOutcome::Ok) {
    std::fprintf(stderr, "Download failed: %s\n", state.failure.c_str());
    return false;
  }

  if (!state.newLauncherPath.empty()) {
    // A list may name the launcher that already runs (at every version): nothing to swap, the update goes on.
    const update::LauncherFiles own = update::RunningLauncher();
    const std::string running = own.folder + "\\" + own.ownName;
    if (update::SameFileContents(state.newLauncherPath, running)) {
      ::DeleteFileA(state.newLauncherPath.c_str());
    } else if (m_bSwapFailed) {
      // The script has just failed to replace this launcher and started it again: handing over at once would
      // fail the same way, and again at every start. The update fails as one that cannot be applied; the next
      // start tries again.
      std::fprintf(stderr, "New launcher not swapped in: the launcher could not be replaced\n");
      theApp.WriteLog("selfupdate::err::replace \n");
      ::DeleteFileA(state.newLauncherPath.c_str());
      return false;
    } else {
      // Returns only when the hand-off did not start; the version then stays as it was.
      StartSelfUpdate(update::kNewLauncherName, kOwnFileName);
      return false;
    }
  }
  if (!SaveVersion(serverVersion)) return false;
  m_nInstalledVersion = serverVersion;
  m_PatchFiles.clear();
  WriteIniVersion();
  SetProgressPos(100);
  m_bDone = 1;
  return true;
}

bool CVoskUpdaterDlg::DownloadFile(const std::string& relativeAddress, const std::string& localFile, int32_t index,
                                   int32_t expectedSize, CVoskUpdaterDlg* dialog, int fresh) {
  // One file outside the patch table (the edition road): the same transfer into a temporary file.
  const update::TransferFile file{m_strSubAddressText + relativeAddress, m_bSecureDownload != 0,
                                  localFile + update::kTempSuffix, expectedSize, nullptr};
  if (file.object.size() > 255 || m_hConnection == nullptr) return false;
  int64_t received = 0;
  DWORD status = 0;
  std::string error;
  update::ProgressGate gate;
  auto report = [&](bool lastOfFile) {
    const update::ProgressWords words = update::MakeProgress(index, received, expectedSize, dialog->m_nReceivedBytes,
                                                             dialog->m_nTotalBytes, dialog->m_nRateWindowBytes);
    if (gate.Due(words, ::GetTickCount(), lastOfFile)) dialog->Send(WM_UPDATE_PROGRESS, words.wParam, words.lParam);
  };
  const update::Transfer t = update::FetchToFile(
      m_hConnection, file, update::kReadBlockBytes, g_ActiveRequest,
      [&](DWORD n) {
        received += n;
        dialog->m_nReceivedBytes += n;
        report(false);
        return dialog->m_bCancel == 0;
      },
      status, error);
  if (t == update::Transfer::Ok) report(true);
  if (t != update::Transfer::Ok || received != expectedSize ||
      !::MoveFileExA(file.localFile.c_str(), localFile.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ::DeleteFileA(file.localFile.c_str());
    return false;
  }
  ++m_nCompletedFiles;
  return true;
}

bool CVoskUpdaterDlg::SaveVersion(int32_t version) {
  CLauncherConfig& config = CLauncherConfig::GetInstance();
  bool stored = false;
  try {
    stored = config.SetInstalledVersion(version);
  } catch (...) {
    config.ShowRegistryError();
  }
  if (!stored) {
    // The update fails with it: a version that is not stored would fetch the same files on every start.
    std::fprintf(stderr, "Failed to store version %d\n", version);
    theApp.WriteLog("version::err::store \n");
  }
  return stored;
}

void CVoskUpdaterDlg::WriteIniVersion() { WriteIniVersionText(std::to_string(m_nServerVersion)); }

void CVoskUpdaterDlg::WriteIniVersionText(const std::string& text) {
  ::WritePrivateProfileStringA("VOSK", "Version", text.c_str(), "win.ini");
}

update::Placement CVoskUpdaterDlg::PatchPlacement() const {
  update::Placement where;
  where.installDir = InstallFolder(m_strInstallPath);
  where.launcher = update::RunningLauncher();
  return where;
}

void CVoskUpdaterDlg::StartSelfUpdate(const std::string& newFileName, const std::string& ownFileName) {
  // The script swaps the files in the launcher's own folder, where the download put the new one.
  const update::LauncherFiles own = update::RunningLauncher();
  const std::string& folder = own.folder;
  if (folder.empty() || !update::SameFolder(folder, InstallFolder(m_strInstallPath))) {
    std::fprintf(stderr, "New launcher refused: the install folder is not the launcher's folder\n");
    theApp.WriteLog("selfupdate::err::folder \n");
    return;
  }
  const std::string newFile = folder + "\\" + newFileName;

  // The new launcher runs with administrator rights: only a program signed by our own signer is handed over.
  const update::TrustedSigners trusted =
      update::ExpectedLauncherSigners(folder + "\\" + own.ownName, KS_LAUNCHER_SIGNER_THUMBPRINT);
  const update::SignerCheck check = update::VerifyLauncher(newFile, trusted);
  if (check != update::SignerCheck::Trusted) {
    std::fprintf(stderr, "New launcher refused: %s\n", update::SignerCheckText(check));
    theApp.WriteLog("selfupdate::err::signature \n");
    ::DeleteFileA(newFile.c_str());
    return;
  }

  HANDLE interpreter = nullptr;
  const update::ScriptStart start = update::StartSelfUpdateScript(folder, newFileName, ownFileName, m_nServerVersion,
                                                                  update::kScriptStartTimeoutMs, interpreter);
  if (start != update::ScriptStart::Started) {
    std::fprintf(stderr, "%s: %s\n",
                 start == update::ScriptStart::NotWritten ? "Failed to create batch file." : "Self-update failed",
                 update::ScriptStartText(start));
    theApp.WriteLog("selfupdate::err::start \n");
    ::DeleteFileA(newFile.c_str());
    return;
  }
  // The new version counts once the new program is in place: the script records the completed swap and the
  // new launcher stores the version at its start (LoadSettings). This process must end for the swap.
  ::CloseHandle(interpreter);
  std::fflush(nullptr);
  ::ExitProcess(0);
}

void CVoskUpdaterDlg::StartGame() {
  std::string error;
  if (!update::StartGameProgram(m_hWnd, InstallFolder(m_strInstallPath), error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    theApp.WriteLog("game::err::start \n");
    ShowUpdateFailed();
    ::MessageBoxA(m_hWnd, GetMessageText(kTextCodeFailed).c_str(), "", MB_OK | MB_ICONERROR);
  }
  ks::Dialog::OnOK();
}

LRESULT CVoskUpdaterDlg::OnUpdateProgress(WPARAM wParam, LPARAM lParam) {
  const update::ProgressReport r = update::ReadProgress(static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam));
  std::string name;
  if (static_cast<size_t>(r.index) < m_PatchFiles.size()) name = m_PatchFiles[r.index].name;
  m_Progress.SetPos(r.totalPercent);
  SetStatusText(update::ProgressStatusText(name, r.filePercent, r.minutesX100));
  return 0;
}
