// The update road of the edition windows: the merge of the patch folder, the patch information and list from
// the patch server, the download of the listed files and the version store. Steps on the window thread unless
// a worker is named.
#include <cstdio>
#include <cstring>
#include <memory>

#include "DlgBaseFr.h"
#include "EditionText.h"
#include "LauncherApp.h"
#include "config/LauncherConfig.h"
#include "net/PatchPackets.h"
#include "net/TcpClient.h"
#include "ErrorTexts.h"
#include "PatchMerge.h"
#include "update/PatchDownload.h"
#include "update/PatchPaths.h"

namespace {

// The table is stored as UTF-8; the launcher shows narrow text of its code page, without best-fit letters.
std::string ToAnsi(const std::string& utf8) {
  const int wideLength =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (wideLength <= 0) return std::string();
  std::wstring wide(static_cast<size_t>(wideLength), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), wideLength);
  const int length =
      ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string narrow(static_cast<size_t>(length), '\0');
  ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), wideLength, narrow.data(), length, nullptr, nullptr);
  return narrow;
}

bool IsAnsiLeadByte(unsigned char byte) { return ::IsDBCSLeadByteEx(CP_ACP, byte) != 0; }

}  // namespace

int DlgBaseFr::LoadErrorTable() {
  const std::string pack = m_strInstallPath + "\\tvl.cvf";
  if (!launcher::LoadErrorTexts(m_Pack, pack, m_ErrorTexts, ToAnsi, IsAnsiLeadByte)) {
    m_nUpdateServerPort = 0;  // the connection attempt then fails
    return 0;
  }
  return 1;
}

bool DlgBaseFr::RoadRunning() const {
  return m_MergeWorker.Running() || m_DownloadWorker.Running() || m_bBusy != 0 || g_TcpClient.Busy() ||
         (m_Road.CurrentState() != ks::edition::PatchListRoad::State::WaitingForInfo &&
          m_Road.CurrentState() != ks::edition::PatchListRoad::State::Finished);
}

launcher::MainPackOwner::Holder DlgBaseFr::PackHolder() const {
  using Holder = launcher::MainPackOwner::Holder;
  return m_nStarted != 0 ? Holder::Game : RoadRunning() ? Holder::Road : Holder::Nobody;
}

bool DlgBaseFr::StartMergeThread(const std::string& folder) {
  using Holder = launcher::MainPackOwner::Holder;
  const Holder holder = m_PackOwner.Current();
  // One road at a time, none once the game starts; a road or game start kept for a rebuild's end counts as begun.
  if (holder == Holder::Road || holder == Holder::Game || m_PackOwner.Kept() != Holder::Nobody) return false;
  // The game waits for this road: what an earlier road finished does not make this one ready.
  m_bReady = 0;
  // The rebuild writes the same pack: the road starts when it has ended.
  if (m_PackOwner.KeepForRebuildEnd(Holder::Road, [this, folder] { StartMergeNow(folder); })) return true;
  return StartMergeNow(folder);
}

bool DlgBaseFr::StartMergeNow(const std::string& folder) {
  m_MergeWorker.Join();
  m_DownloadWorker.Join();
  m_strPatchFolder = folder;
  m_bCancel = 0;
  return m_MergeWorker.Start(&DlgBaseFr::MergeThreadProc, this);
}

unsigned DlgBaseFr::MergeThreadProc(void* param) {
  auto* self = static_cast<DlgBaseFr*>(param);
  // A folder whose packs did not all merge, or whose version was not stored, is kept: the next start merges
  // it again, which gives the same install.
  if (self->MergePatchFolder()) self->DeleteFolder();
  if (self->m_bCancel == 0 && self->m_hWnd != nullptr) ::SendMessageA(self->m_hWnd, WM_MERGE_DONE, 0, 0);
  return 0;
}

bool DlgBaseFr::MergePatchFolder() {
  const int32_t installed = m_nInstalledVersion;
  launcher::PatchMergeReport report;
  report.begin = [&](int files) {
    RunOnWindowThread([&] {
      m_StatusLabel.SetText(ks::edition::FillStatus(GetErrorText(kTextMergeBegins), static_cast<long long>(files)));
    });
    ::Sleep(m_nMergeBeginPauseMs);
    RunOnWindowThread([&] {
      SetProgress(0.0f);
      SetStatus(kTextMerging);
    });
  };
  report.fileMerged = [&](int merged, int files) {
    RunOnWindowThread([&] {
      m_DetailLabel.SetText(std::to_string(merged) + " / " + std::to_string(files));
      if (files != 0) SetProgressTarget(static_cast<float>(merged) / static_cast<float>(files));
    });
  };
  update::Placement install;
  install.installDir = m_strInstallPath;
  install.launcher = OwnProgram();
  const launcher::PatchMergeOutcome outcome =
      launcher::MergeVersionFolders(install, m_strPatchFolder, installed, report);
  if (outcome.result == launcher::PatchMergeResult::NothingToMerge) return false;
  if (outcome.result == launcher::PatchMergeResult::Failed) {
    std::fprintf(stderr, "Merge failed: %s\n", outcome.failure.c_str());
    RunOnWindowThread([&] { SetStatus(kTextMergeFailed); });
    return false;
  }
  RunOnWindowThread([&] {
    m_nServerVersion = outcome.lastVersion;
    if (!SaveVersion(m_nServerVersion)) m_nServerVersion = installed;
    m_nInstalledVersion = m_nServerVersion;
    SetStatus(kTextMerged);
    m_DetailLabel.SetText("");
    SetProgress(1.0f);
  });
  ::Sleep(m_nMergeEndPauseMs);
  RunOnWindowThread([&] { SetProgress(0.0f); });
  return true;
}

void DlgBaseFr::DeleteFolder() {
  // The merged version folders go; never a folder that holds the install itself.
  if (launcher::FolderHolds(m_strPatchFolder, m_strInstallPath)) return;
  launcher::DeleteFolderContents(m_strPatchFolder);
}

LRESULT DlgBaseFr::OnMergeDone(WPARAM, LPARAM) {
  // The merge worker waits for this handler: it is joined when the next road starts, never here.
  m_Road.Reset();
  m_nConnectCount = 0;
  m_nFilesDone = 0;
  m_nTotalBytes = 0;
  m_nBytesDone = 0;
  m_Rate = update::RateWindow{};
  net::FillEditionPacketLengths(g_PacketLength);
  g_TcpClient.SetNotifyWindow(m_hWnd, 0);
  m_bTcpStarted = g_TcpClient.Start(m_strUpdateServer.c_str(), m_nUpdateServerPort) == 1;
  SetStatus(kTextConnecting);
  m_DetailLabel.SetText("");
  SetProgress(0.0f);
  if (!m_bTcpStarted) SetStatus(kTextNoConnection);
  return 0;
}

LRESULT DlgBaseFr::OnNetConnected(WPARAM, LPARAM) {
  ++m_nConnectCount;
  SetStatus(kTextConnected);
  PatchInfoRequest request = net::MakePatchInfoRequest(m_nInstalledVersion);
  g_TcpClient.Send(&request, sizeof request);
  ::SetTimer(m_hWnd, kReplyTimer, kReplyPollMs, nullptr);
  return 0;
}

LRESULT DlgBaseFr::OnNetClosed(WPARAM, LPARAM) {
  ::KillTimer(m_hWnd, kReplyTimer);
  // A server may answer and close at once: what arrived before the close is handled first (unless this close
  // comes while the replies are being handled, which then go on until none is left).
  if (!m_bInReplies) ProcessReplies();
  if (m_nConnectCount == 0) SetStatus(kTextNoConnection);
  // A connection that ended before the list was complete leaves no half road behind.
  if (m_Road.CurrentState() == ks::edition::PatchListRoad::State::WaitingForList) m_Road.Finish();
  return 0;
}

void DlgBaseFr::OnTimer(UINT_PTR id) {
  if (id != kReplyTimer) return;
  ::KillTimer(m_hWnd, kReplyTimer);
  ProcessReplies();
  // After the close the queue is drained by OnNetClosed; nothing more can arrive.
  if (g_TcpClient.Busy() && m_Road.CurrentState() != ks::edition::PatchListRoad::State::Finished &&
      m_Road.CurrentState() != ks::edition::PatchListRoad::State::Downloading)
    ::SetTimer(m_hWnd, kReplyTimer, kReplyPollMs, nullptr);
}

void DlgBaseFr::ProcessReplies() {
  m_bInReplies = true;
  auto slot = std::make_unique<SPacketSlot>();
  while (g_TcpClient.PopReceived(*slot)) {
    if (slot->length < net::kPacketHeaderBytes || slot->length > net::kMaxPacketBytes) continue;
    switch (net::PacketId(slot->data)) {
      case net::kPatchInfoId:
        OnInfoReply(slot->data, slot->length);
        break;
      case net::kPatchListId:
        OnListReply(slot->data, slot->length);
        break;
      default:
        break;
    }
  }
  m_bInReplies = false;
}

void DlgBaseFr::OnInfoReply(const uint8_t* packet, int length) {
  net::PatchInfo info;
  if (!net::ReadPatchInfoReply(packet, length, false, info)) return;
  using Step = ks::edition::PatchListRoad::Step;
  switch (m_Road.OnInfo(info.serverVersion, info.fileCount)) {
    case Step::Ignored:
      return;
    case Step::Refused:
      // Nothing more comes from this server on this road: the connection is not kept open.
      g_TcpClient.Stop();
      SetStatus(kTextRefused);
      return;
    case Step::Invalid:
      g_TcpClient.Stop();
      ShowUpdateFailed();
      return;
    default:
      break;
  }
  m_nServerVersion = info.serverVersion;
  m_strDownloadHost = info.downloadHost;
  m_nDownloadPort = info.downloadPort;
  m_nPatchCount = info.fileCount;
  m_strLoginText = info.loginText.substr(0, net::kLoginTextChars);
  if (info.fileCount == 0) {
    g_TcpClient.Stop();
    m_bReady = 1;
    SetStatus(kTextNothingToDo);
    m_DetailLabel.SetText("");
    SetProgress(1.0f);
    m_nServerVersion = m_nInstalledVersion;
    ActivateStartButton();
    return;
  }
  if (m_nServerVersion != m_nInstalledVersion) SetStatus(kTextOtherVersion);
}

void DlgBaseFr::OnListReply(const uint8_t* packet, int length) {
  net::PatchListEntry entries[net::kPatchListEntries];
  if (!net::ReadPatchListReply(packet, length, entries)) return;
  ks::edition::ListedFile files[net::kPatchListEntries];
  for (int i = 0; i < net::kPatchListEntries; ++i)
    files[i] = {entries[i].name, entries[i].size};
  using Step = ks::edition::PatchListRoad::Step;
  switch (m_Road.OnList(files, net::kPatchListEntries)) {
    case Step::Invalid:
      g_TcpClient.Stop();
      ShowUpdateFailed();
      return;
    case Step::ListComplete:
      StartDownload();
      return;
    default:
      m_nFilesDone = m_Road.FilesDone();
      return;
  }
}

void DlgBaseFr::StartDownload() {
  m_PatchFiles.assign(m_Road.Files().size(), SPatchFile());
  for (size_t i = 0; i < m_PatchFiles.size(); ++i) {
    std::snprintf(m_PatchFiles[i].name, sizeof m_PatchFiles[i].name, "%s", m_Road.Files()[i].name.c_str());
    m_PatchFiles[i].size = m_Road.Files()[i].size;
  }
  m_nFilesDone = m_Road.FilesDone();
  m_nTotalBytes = m_Road.TotalBytes();
  m_nBytesDone = 0;
  SetStatus(kTextDownloading);
  m_bBusy = 1;
  g_TcpClient.Stop();
  SetProgress(0.0f);
  m_DownloadWorker.Join();
  if (!m_DownloadWorker.Start(&DlgBaseFr::UpdateThreadProc, this)) {
    m_bBusy = 0;
    m_Road.Finish();
    ShowUpdateFailed();
  }
}

void DlgBaseFr::ReleaseInternet() {
  if (m_hConnection != nullptr) ::InternetCloseHandle(m_hConnection);
  if (m_hSession != nullptr) ::InternetCloseHandle(m_hSession);
  m_hConnection = m_hSession = nullptr;
}

bool DlgBaseFr::OpenHttpConnection() {
  if (m_hSession == nullptr) m_hSession = ::InternetOpenA(nullptr, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (m_hSession == nullptr) return false;
  update::SetSessionOptions(m_hSession);
  if (m_hConnection != nullptr) {
    ::InternetCloseHandle(m_hConnection);
    m_hConnection = nullptr;
  }
  if (m_nDownloadPort <= 0 || m_nDownloadPort > 65535) return false;
  m_hConnection = ::InternetConnectA(m_hSession, m_strDownloadHost.c_str(), static_cast<INTERNET_PORT>(m_nDownloadPort),
                                     "", "", INTERNET_SERVICE_HTTP, 0, 1);
  return m_hConnection != nullptr;
}

unsigned DlgBaseFr::UpdateThreadProc(void* param) {
  auto* self = static_cast<DlgBaseFr*>(param);
  LPARAM failed = 1;
  const bool connected = self->OpenHttpConnection();
  if (self->m_bCancel != 0) {
    self->m_bBusy = 0;
    return 0;
  }
  if (connected && self->DownloadPatches()) {
    if (self->m_bCancel != 0) {
      self->m_bBusy = 0;
      return 0;
    }
    failed = 0;
  } else if (self->m_bCancel != 0) {
    // Cancelled part-way: the player is told in a box (while the window still exists to own it).
    if (self->m_hWnd != nullptr)
      self->RunOnWindowThread([self] { self->ShowMessage(ks::edition::FillStatus(self->GetErrorText(kTextFailed))); });
  } else {
    self->RunOnWindowThread([self] { self->SetStatus(kTextFailed); });
  }
  self->m_bBusy = 0;
  if (self->m_hWnd != nullptr) ::SendMessageA(self->m_hWnd, WM_UPDATE_DONE, 0, failed);
  return 0;
}

bool DlgBaseFr::DownloadPatches() {
  const int32_t serverVersion = m_nServerVersion;
  // Each file is fetched by its listed name and stored under its local name (without its "...!" prefix).
  std::vector<SPatchFile> items(m_PatchFiles.size());
  for (size_t i = 0; i < items.size(); ++i) {
    std::snprintf(items[i].name, sizeof items[i].name, "%s", ks::edition::LocalPatchName(m_PatchFiles[i].name).c_str());
    items[i].size = m_PatchFiles[i].size;
  }
  const std::string prefix = CLauncherConfig::GetInstance().GetDownloadUrl();
  const update::DownloadInfo info{m_strDownloadHost, false, static_cast<uint32_t>(m_nDownloadPort), prefix};
  update::DownloadTarget where;
  where.installDir = m_strInstallPath;
  where.launcher = OwnProgram();
  where.keepsMainPack = true;  // listed packs are merged into it
  update::DownloadState state;
  state.totalBytes = m_nTotalBytes;
  state.rate = update::RateWindow{0, 0, ::GetTickCount()};
  update::DownloadHooks hooks;
  hooks.cancelled = [this] { return m_bCancel != 0; };
  hooks.report = [&](const update::ProgressWords& words) {
    m_nBytesDone = state.receivedBytes;
    if (m_hWnd != nullptr) ::SendMessageA(m_hWnd, WM_UPDATE_PROGRESS, words.wParam, words.lParam);
  };
  hooks.log = [](const char* entry) { theApp.WriteLog(entry); };
  hooks.objectName = [&](size_t i, std::string& object) {
    object = ks::edition::PatchAddress(prefix, m_PatchFiles[i].name);
    return object.size() <= 255;
  };
  hooks.placed = [&](size_t i, const std::string&) {
    if (!ks::edition::IsPackName(m_PatchFiles[i].name) || MergePatch(items[i].name)) return true;
    theApp.WriteLog("download::err::03 \n");
    return false;
  };

  const update::DownloadOutcome outcome =
      update::DownloadPatchFiles(m_hConnection, info, items, where, m_ActiveRequest, hooks, state);
  m_nFilesDone = state.completedFiles;
  m_nBytesDone = state.receivedBytes;
  m_Rate = state.rate;
  if (outcome != update::DownloadOutcome::Ok) {
    std::fprintf(stderr, "Download failed: %s\n", state.failure.c_str());
    if (state.httpStatus != 0) {
      // The failed file is the first one of non-zero size that was not placed.
      int32_t placed = 0;
      for (const SPatchFile& record : m_PatchFiles) {
        if (record.size == 0) continue;
        if (placed++ == state.completedFiles) {
          const std::string text = ks::edition::FillStatus(GetErrorText(kTextBadStatus), record.name);
          RunOnWindowThread([&] { ShowMessage(text); });
          break;
        }
      }
    }
    return false;
  }
  RunOnWindowThread([&] {
    m_nServerVersion = serverVersion;
    SaveVersion(serverVersion);
    m_nInstalledVersion = serverVersion;
    m_PatchFiles.clear();
    m_Road.Finish();
    OnPatchesDownloaded();
    SetProgress(1.0f);
    m_bReady = 1;
  });
  return true;
}

update::LauncherFiles DlgBaseFr::OwnProgram() const { return update::RunningLauncher(); }

bool DlgBaseFr::MergePatch(const std::string& localName) {
  const std::string source = m_strInstallPath + "\\" + localName;
  SFileSystem pack;
  if (!launcher::MergePatchPack(pack, source, m_strInstallPath + "\\tvl.cvf")) return false;
  ::DeleteFileA(source.c_str());
  return true;
}

LRESULT DlgBaseFr::OnUpdateDone(WPARAM, LPARAM lParam) {
  if (lParam == 1) {
    m_Road.Finish();
    ShowUpdateFailed();
    return 0;
  }
  SetStatus(kTextComplete);
  m_DetailLabel.SetText("");
  ActivateStartButton();
  return 0;
}

LRESULT DlgBaseFr::OnUpdateProgress(WPARAM wParam, LPARAM lParam) {
  const update::ProgressReport r = update::ReadProgress(static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam));
  const int filePercent = r.filePercent > 100 ? 100 : r.filePercent;
  const int totalPercent = r.totalPercent > 100 ? 100 : r.totalPercent;
  std::string name;
  if (r.index >= 0 && static_cast<size_t>(r.index) < m_PatchFiles.size()) name = m_PatchFiles[r.index].name;
  SetProgressTarget(static_cast<float>(totalPercent) / 100.0f);
  m_StatusLabel.SetText(ks::edition::FillStatus(GetErrorText(kTextFilePart), ks::edition::ShortPatchName(name)) + " " +
                        std::to_string(filePercent) + "%");
  if (r.minutesX100 == 0) {
    m_DetailLabel.SetText(ks::edition::FillStatus(GetErrorText(kTextNoSpeed)));
  } else {
    const int seconds = r.minutesX100 * 60 / 100;
    m_DetailLabel.SetText(
        seconds < 60 ? ks::edition::FillStatus(GetErrorText(kTextSecondsLeft), static_cast<long long>(seconds))
                     : ks::edition::FillStatus(GetErrorText(kTextMinutesLeft), static_cast<long long>(seconds / 60)));
  }
  return 0;
}

LRESULT DlgBaseFr::OnOptimizePack(WPARAM, LPARAM) {
  m_Pack.Close();
  const auto rebuild = [this](const std::string& pack, const std::string& newPack,
                              const std::function<bool()>& stopped) { return RebuildMainPack(pack, newPack, stopped); };
  // Refused while the road or the game start holds the pack.
  if (!m_PackOwner.RequestRebuild(m_hWnd, m_strInstallPath + "\\tvl.cvf", rebuild))
    ShowMessage(launcher::RebuildOutcomeText(launcher::RebuildResult::Failed));
  return 0;
}

launcher::RebuildResult DlgBaseFr::RebuildMainPack(const std::string& pack, const std::string& newPack,
                                                   const std::function<bool()>& stopped) {
  return launcher::PackRebuildWorker::RebuildWithOwnPack(pack, newPack, stopped);
}

LRESULT DlgBaseFr::OnRebuildDone(WPARAM wParam, LPARAM lParam) {
  // Then a road or a game start asked for meanwhile.
  m_PackOwner.RebuildReported(wParam, lParam, [this](launcher::RebuildResult result) {
    if (const char* text = launcher::RebuildOutcomeText(result))
      ShowMessage(text);
    else
      SetStatus(kTextNoPack, m_PackOwner.RebuildPack());
  });
  return 0;
}
