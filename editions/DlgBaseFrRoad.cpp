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
#include "update/PatchDownload.h"
#include "update/PatchPaths.h"

namespace {

// The running program, which no listed file may replace.
bool IsOwnProgram(const std::string& target) {
  char own[MAX_PATH] = {};
  const DWORD n = ::GetModuleFileNameA(nullptr, own, MAX_PATH);
  return n > 0 && n < MAX_PATH && ::lstrcmpiA(own, target.c_str()) == 0;
}

bool FileSize(const std::string& file, int64_t& size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &data)) return false;
  size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

bool IsFolder(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The plain files of `folder` in the order the system lists them.
std::vector<std::string> FilesOf(const std::string& folder) {
  std::vector<std::string> files;
  WIN32_FIND_DATAA found;
  HANDLE find = ::FindFirstFileA((folder + "\\*.*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return files;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) files.push_back(found.cFileName);
  } while (::FindNextFileA(find, &found));
  ::FindClose(find);
  return files;
}

bool HasExtension(const std::string& name, const char* extension) {
  const size_t dot = name.rfind('.');
  return dot != std::string::npos && ::lstrcmpiA(name.c_str() + dot, extension) == 0;
}

}  // namespace

int DlgBaseFr::LoadErrorTable() {
  const std::string pack = m_strInstallPath + "\\tvl.cvf";
  if (m_Pack.Open(pack.c_str()) == 0) {
    m_Pack.Close();
    m_nUpdateServerPort = 0;  // the connection attempt then fails
    return 0;
  }
  m_Pack.Close();
  return 1;
}

bool DlgBaseFr::RoadRunning() const {
  return m_MergeWorker.Running() || m_DownloadWorker.Running() || m_bBusy != 0 || g_TcpClient.Busy() ||
         (m_Road.CurrentState() != ks::edition::PatchListRoad::State::WaitingForInfo &&
          m_Road.CurrentState() != ks::edition::PatchListRoad::State::Finished);
}

bool DlgBaseFr::StartMergeThread(const std::string& folder) {
  if (RoadRunning()) return false;  // one road at a time
  m_MergeWorker.Join();
  m_DownloadWorker.Join();
  m_strPatchFolder = folder;
  m_bCancel = 0;
  m_ActiveRequest.Reset();
  return m_MergeWorker.Start(&DlgBaseFr::MergeThreadProc, this);
}

unsigned DlgBaseFr::MergeThreadProc(void* param) {
  auto* self = static_cast<DlgBaseFr*>(param);
  // A folder whose packs did not all merge is kept, so the next start tries again.
  if (self->MergePatchFolder()) self->DeleteFolder();
  if (self->m_bCancel == 0 && self->m_hWnd != nullptr) ::SendMessageA(self->m_hWnd, WM_MERGE_DONE, 0, 0);
  return 0;
}

bool DlgBaseFr::MergePatchFolder() {
  auto versionFolder = [&](int j) { return m_strPatchFolder + "\\" + std::to_string(m_nInstalledVersion + j + 1); };
  int folders = 0, total = 0;
  for (; folders < 10000; ++folders) {
    const std::string folder = versionFolder(folders);
    if (!IsFolder(folder)) break;
    const size_t files = FilesOf(folder).size();
    if (files == 0) break;
    total += static_cast<int>(files);
  }
  if (folders == 0) return true;

  RunOnWindowThread([&] {
    m_StatusLabel.SetText(ks::edition::FillStatus(GetErrorText(kTextMergeBegins), static_cast<long long>(total)));
  });
  ::Sleep(m_nMergeBeginPauseMs);
  RunOnWindowThread([&] {
    SetProgress(0.0f);
    SetStatus(kTextMerging);
  });

  int done = 0;
  for (int j = 0; j < folders; ++j) {
    const std::string folder = versionFolder(j);
    for (const std::string& name : FilesOf(folder)) {
      if (m_bCancel != 0) return false;
      const std::string source = folder + "\\" + name;
      bool ok;
      if (!HasExtension(name, ".cvf")) {
        ok = ::CopyFileA(source.c_str(), (m_strInstallPath + "\\" + name).c_str(), FALSE) != 0;
      } else {
        SFileSystem pack;
        ok = pack.Open(source.c_str()) != 0 && pack.MergeInto((m_strInstallPath + "\\tvl.cvf").c_str()) != 0;
        pack.Close();
      }
      if (!ok) {
        RunOnWindowThread([&] { SetStatus(kTextMergeFailed); });
        return false;
      }
      ++done;
      RunOnWindowThread([&] {
        m_DetailLabel.SetText(std::to_string(done) + " / " + std::to_string(total));
        SetProgressTarget(static_cast<float>(done) / static_cast<float>(total));
      });
    }
  }
  RunOnWindowThread([&] {
    m_nServerVersion = m_nInstalledVersion + folders;
    if (!SaveVersion(m_nServerVersion)) m_nServerVersion = m_nInstalledVersion;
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
  // Empties the version folders that were merged; the "Version" folder itself stays.
  WIN32_FIND_DATAA found;
  HANDLE find = ::FindFirstFileA((m_strPatchFolder + "\\*.*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  std::vector<std::string> folders;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && std::strcmp(found.cFileName, ".") != 0 &&
        std::strcmp(found.cFileName, "..") != 0)
      folders.push_back(m_strPatchFolder + "\\" + found.cFileName);
  } while (::FindNextFileA(find, &found));
  ::FindClose(find);
  for (const std::string& folder : folders) {
    for (const std::string& name : FilesOf(folder))
      ::DeleteFileA((folder + "\\" + name).c_str());
    ::RemoveDirectoryA(folder.c_str());
  }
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
  SPatchInfoRequest request = net::MakePatchInfoRequest(m_nInstalledVersion);
  g_TcpClient.Send(&request, sizeof request);
  ::SetTimer(m_hWnd, kReplyTimer, kReplyPollMs, nullptr);
  return 0;
}

LRESULT DlgBaseFr::OnNetClosed(WPARAM, LPARAM) {
  ::KillTimer(m_hWnd, kReplyTimer);
  if (m_nConnectCount == 0) SetStatus(kTextNoConnection);
  // A connection that ended before the list was complete leaves no half road behind.
  if (m_Road.CurrentState() == ks::edition::PatchListRoad::State::WaitingForList) m_Road.Finish();
  return 0;
}

void DlgBaseFr::OnTimer(UINT_PTR id) {
  if (id != kReplyTimer) return;
  ::KillTimer(m_hWnd, kReplyTimer);
  ProcessReplies();
  if (m_Road.CurrentState() != ks::edition::PatchListRoad::State::Finished &&
      m_Road.CurrentState() != ks::edition::PatchListRoad::State::Downloading)
    ::SetTimer(m_hWnd, kReplyTimer, kReplyPollMs, nullptr);
}

void DlgBaseFr::ProcessReplies() {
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
}

void DlgBaseFr::OnInfoReply(const uint8_t* packet, int length) {
  net::PatchInfo info;
  if (!net::ReadPatchInfoReply(packet, length, false, info)) return;
  using Step = ks::edition::PatchListRoad::Step;
  switch (m_Road.OnInfo(info.serverVersion, info.fileCount)) {
    case Step::Ignored:
      return;
    case Step::Refused:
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
  } else if (self->m_bCancel == 0) {
    self->RunOnWindowThread([self] { self->SetStatus(kTextFailed); });
  }
  self->m_bBusy = 0;
  if (self->m_bCancel == 0 && self->m_hWnd != nullptr) ::SendMessageA(self->m_hWnd, WM_UPDATE_DONE, 0, failed);
  return 0;
}

bool DlgBaseFr::DownloadPatches() {
  m_Rate.windowStart = ::GetTickCount();
  const int32_t serverVersion = m_nServerVersion;
  for (size_t i = 0; i < m_PatchFiles.size(); ++i) {
    const SPatchFile& record = m_PatchFiles[i];
    if (record.size != 0) {
      const std::string localName = ks::edition::LocalPatchName(record.name);
      if (!DownloadFile(record, localName, static_cast<int>(i))) {
        theApp.WriteLog("download::err::01 \n");
        return false;
      }
      if (ks::edition::IsPackName(record.name) && !MergePatch(localName)) {
        theApp.WriteLog("download::err::03 \n");
        return false;
      }
    }
    if (m_bCancel != 0) return false;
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

bool DlgBaseFr::DownloadFile(const SPatchFile& record, const std::string& localName, int index) {
  std::string target, why;
  if (!update::PatchTargetPath(m_strInstallPath, "", localName, target, why) || IsOwnProgram(target)) {
    std::fprintf(stderr, "Refused patch file '%s': %s\n", record.name,
                 why.empty() ? "the running program" : why.c_str());
    return false;
  }
  update::MakeDirectories(target.substr(0, target.find_last_of('\\')));
  const std::string address = ks::edition::PatchAddress(CLauncherConfig::GetInstance().GetDownloadUrl(), record.name);
  if (address.size() > 255) return false;
  update::TransferFile file{address, false, target + update::kTempSuffix, record.size};

  for (int attempt = 1; attempt <= update::kMaxAttemptsPerFile; ++attempt) {
    const int64_t bytesBefore = m_nBytesDone;
    int64_t fileBytes = 0;
    DWORD status = 0;
    std::string error;
    const update::Transfer t = update::FetchToFile(
        m_hConnection, file, m_TransferBuffer, sizeof m_TransferBuffer, m_ActiveRequest,
        [&](DWORD n) {
          fileBytes += n;
          m_nBytesDone += n;
          update::CountReceived(m_Rate, n, ::GetTickCount());
          const update::ProgressWords words =
              update::MakeProgress(index, fileBytes, record.size, m_nBytesDone, m_nTotalBytes, m_Rate.windowBytes);
          if (m_hWnd != nullptr) ::SendMessageA(m_hWnd, WM_UPDATE_PROGRESS, words.wParam, words.lParam);
          return m_bCancel == 0;
        },
        status, error);
    if (t != update::Transfer::Ok) {
      ::DeleteFileA(file.localFile.c_str());
      if (t == update::Transfer::HttpStatus)
        RunOnWindowThread([&] { ShowMessage(ks::edition::FillStatus(GetErrorText(kTextBadStatus), record.name)); });
      std::fprintf(stderr, "%s: %s\n", record.name, error.c_str());
      return false;
    }
    int64_t size = -1;
    if (!FileSize(file.localFile, size)) {
      ::DeleteFileA(file.localFile.c_str());
      theApp.WriteLog("download::err::02 \n");
      return false;
    }
    if (size == record.size) {
      if (!::MoveFileExA(file.localFile.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ::DeleteFileA(file.localFile.c_str());
        return false;
      }
      return true;
    }
    m_nBytesDone = bytesBefore;  // the file is fetched again
    if (m_bCancel != 0) break;
  }
  ::DeleteFileA(file.localFile.c_str());
  return false;
}

bool DlgBaseFr::MergePatch(const std::string& localName) {
  const std::string source = m_strInstallPath + "\\" + localName;
  SFileSystem pack;
  if (pack.Open(source.c_str()) == 0) return false;
  const bool merged = pack.MergeInto((m_strInstallPath + "\\tvl.cvf").c_str()) != 0;
  pack.Close();
  if (merged) ::DeleteFileA(source.c_str());
  return merged;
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
  const std::string path = m_strInstallPath + "\\tvl.cvf";
  SFileSystem pack;
  if (pack.Open(path.c_str()) == 0) {
    SetStatus(kTextNoPack, path);
    return 0;
  }
  const std::string rebuilt = path + ".new";
  const bool ok = pack.Optimize(rebuilt.c_str()) != 0;
  pack.Close();
  if (!ok || !::MoveFileExA(rebuilt.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    ::DeleteFileA(rebuilt.c_str());
  return 0;
}
