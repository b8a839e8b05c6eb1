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
  if (rc < 0) {
    dialog->m_bBusy = 0;
    dialog->Send(WM_UPDATE_DONE, 0, kUpdateFailed);
    return 0;
  }
  if (dialog->m_bCancel) {
    dialog->m_bBusy = 0;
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
  if (!update::PostJson(m_hConnection, "/api/version", body, update::kMaxReplyBytes, g_ActiveRequest, reply)) {
    std::fprintf(stderr, "Version check failed: %s\n", reply.error.c_str());
    ShowUpdateFailed();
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
  const std::string installDir = InstallFolder(m_strInstallPath);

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

  update::RateWindow rate{m_nRateWindowBytes, m_nRatePendingBytes, m_nRateWindowStart};
  update::DownloadState state;
  update::DownloadHooks hooks;
  hooks.cancelled = [this] { return m_bCancel != 0; };
  hooks.progress = [&](int32_t index, int64_t fileReceived, DWORD bytes) {
    m_nReceivedBytes = state.receivedBytes;
    update::CountReceived(rate, bytes, ::GetTickCount());
    m_nRateWindowBytes = rate.windowBytes;
    m_nRatePendingBytes = rate.pendingBytes;
    m_nRateWindowStart = rate.windowStart;
    const update::ProgressWords words = update::MakeProgress(index, fileReceived, m_PatchFiles[index].size,
                                                             m_nReceivedBytes, m_nTotalBytes, rate.windowBytes);
    Send(WM_UPDATE_PROGRESS, words.wParam, words.lParam);
  };
  hooks.log = [](const char* entry) { theApp.WriteLog(entry); };

  update::DownloadOutcome outcome;
  {
    update::CancelWatch watch([this] { return m_bCancel != 0; }, g_ActiveRequest);
    outcome = update::DownloadPatchFiles(m_hConnection, info, m_PatchFiles, installDir, theApp.m_DownloadBuffer,
                                         sizeof theApp.m_DownloadBuffer, g_ActiveRequest, hooks, state);
  }
  m_nCompletedFiles = state.completedFiles;
  m_nReceivedBytes = state.receivedBytes;
  if (outcome != update::DownloadOutcome::Ok) {
    std::fprintf(stderr, "Download failed: %s\n", state.failure.c_str());
    return false;
  }

  if (!state.newLauncherPath.empty()) {
    // Returns only when the hand-off could not start; the version then stays as it was.
    StartSelfUpdate(state.newLauncherPath, kOwnFileName);
    return false;
  }
  SaveVersion(serverVersion);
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
  update::TransferFile file{m_strSubAddressText + relativeAddress, m_bSecureDownload != 0,
                            localFile + update::kTempSuffix, expectedSize};
  if (file.object.size() > 255 || m_hConnection == nullptr) return false;
  int64_t received = 0;
  DWORD status = 0;
  std::string error;
  const update::Transfer t = update::FetchToFile(
      m_hConnection, file, theApp.m_DownloadBuffer, sizeof theApp.m_DownloadBuffer, g_ActiveRequest,
      [&](DWORD n) {
        received += n;
        dialog->m_nReceivedBytes += n;
        const update::ProgressWords words = update::MakeProgress(
            index, received, expectedSize, dialog->m_nReceivedBytes, dialog->m_nTotalBytes, dialog->m_nRateWindowBytes);
        dialog->Send(WM_UPDATE_PROGRESS, words.wParam, words.lParam);
        return dialog->m_bCancel == 0;
      },
      status, error);
  if (t != update::Transfer::Ok || received != expectedSize ||
      !::MoveFileExA(file.localFile.c_str(), localFile.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    ::DeleteFileA(file.localFile.c_str());
    return false;
  }
  ++m_nCompletedFiles;
  return true;
}

bool CVoskUpdaterDlg::SaveVersion(int32_t version) {
  CLauncherConfig& config = CLauncherConfig::GetInstance();
  try {
    if (!config.SetInstalledVersion(version)) {
      std::fprintf(stderr, "Failed to store version %d\n", version);
      return false;
    }
  } catch (...) {
    config.ShowRegistryError();
    return false;
  }
  return true;
}

void CVoskUpdaterDlg::WriteIniVersion() { WriteIniVersionText(std::to_string(m_nServerVersion)); }

void CVoskUpdaterDlg::WriteIniVersionText(const std::string& text) {
  ::WritePrivateProfileStringA("VOSK", "Version", text.c_str(), "win.ini");
}

void CVoskUpdaterDlg::StartSelfUpdate(const std::string& newFileName, const std::string& ownFileName) {
  const std::string installDir = InstallFolder(m_strInstallPath);
  auto inInstall = [&](const std::string& name) {
    return name.find('\\') == std::string::npos ? installDir + "\\" + name : name;
  };
  const std::string newFile = inInstall(newFileName);
  const std::string ownFile = inInstall(ownFileName);

  // The new launcher runs with administrator rights: only a program signed by our own signer is handed over.
  char running[MAX_PATH] = {};
  ::GetModuleFileNameA(nullptr, running, MAX_PATH);
  const std::string signer = update::ExpectedLauncherSigner(running, KS_LAUNCHER_SIGNER_THUMBPRINT);
  const update::SignerCheck check = update::VerifyLauncher(newFile, signer);
  if (check != update::SignerCheck::Trusted) {
    std::fprintf(stderr, "New launcher refused: %s\n", update::SignerCheckText(check));
    theApp.WriteLog("selfupdate::err::signature \n");
    ::DeleteFileA(newFile.c_str());
    return;
  }

  const std::string script = installDir + "\\update_launcher.bat";
  const std::string text = update::SelfUpdateScript(installDir, newFile, ownFile);
  FILE* f = std::fopen(script.c_str(), "wb");
  const bool written = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (f != nullptr && std::fclose(f) != 0) {
    std::fprintf(stderr, "Failed to create batch file.\n");
    return;
  }
  if (!written) {
    std::fprintf(stderr, "Failed to create batch file.\n");
    return;
  }
  const std::string parameters = "/c \"" + script + "\"";
  const auto started = reinterpret_cast<INT_PTR>(
      ::ShellExecuteA(nullptr, "open", "cmd.exe", parameters.c_str(), installDir.c_str(), SW_HIDE));
  if (started <= 32) {
    std::fprintf(stderr, "Failed to start the update script, error %ld\n", static_cast<long>(started));
    ::DeleteFileA(script.c_str());
    return;
  }
  // The hand-off has begun: the new version counts as installed.
  SaveVersion(m_nServerVersion);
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
