// The main dialog's upkeep of the main pack "tvl.cvf": error texts from a file inside it, the merge of
// downloaded patches into it (on the merge thread, with texts shown by timer 1155), and its rebuild on
// request of the options dialog (on the rebuild worker, so the window keeps answering; its outcome is
// shown when the worker reports). The merge and the rebuild write the same pack: one at a time.
#include "UpdaterDlg.h"

#include "ErrorTexts.h"
#include "PatchMerge.h"
#include "config/LauncherConfig.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr UINT kDeferredStatusMs = 500;
constexpr DWORD kMergeStartPauseMs = 2000;
constexpr DWORD kMergeEndPauseMs = 1000;
constexpr size_t kMaxPatchFolder = 255;

constexpr int kTextMergeBegins = 15;  // "%d": the number of files
constexpr int kTextMerging = 16;
constexpr int kTextMergeFailed = 17;  // rebuild: "%s", the pack's path
constexpr int kTextMergeDone = 18;

std::string InstallFolder(std::string folder) {
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/'))
    folder.pop_back();
  return folder;
}

std::string ToAnsi(const std::string& utf8) {
  const int wideLength = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (wideLength <= 0) return std::string();
  std::wstring wide(static_cast<size_t>(wideLength), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), wideLength);
  const int length = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string narrow(static_cast<size_t>(length), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, wide.data(), wideLength, narrow.data(), length, nullptr, nullptr);
  return narrow;
}

bool IsAnsiLeadByte(unsigned char byte) { return ::IsDBCSLeadByteEx(CP_ACP, byte) != 0; }

// A patch pack is named by its file name alone: no folder part, nothing that leaves the install folder.
bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string::npos;
}

}  // namespace

int32_t CVoskUpdaterDlg::LoadErrorTable() {
  const std::string pack = InstallFolder(m_strInstallPath) + "\\tvl.cvf";
  if (!launcher::LoadErrorTexts(m_Pack, pack, m_ErrorTexts, ToAnsi, IsAnsiLeadByte)) {
    m_nUpdateServerPort = 0;
    return 0;
  }
  return 1;
}

bool CVoskUpdaterDlg::MergePatch(const std::string& file) {
  // Nothing else may hold the pack meanwhile: the merge thread, the update worker or a rebuild.
  if (!IsPlainFileName(file) || m_PackOwner.Current() != launcher::MainPackOwner::Holder::Nobody) return false;
  const std::string folder = InstallFolder(m_strInstallPath);
  const std::string source = folder + "\\" + file;
  if (!launcher::MergePatchPack(m_Pack, source, folder + "\\tvl.cvf")) return false;
  ::DeleteFileA(source.c_str());
  return true;
}

launcher::MainPackOwner::Holder CVoskUpdaterDlg::PackHolder() const {
  using Holder = launcher::MainPackOwner::Holder;
  return MergeRunning() || WorkerRunning() ? Holder::Road : Holder::Nobody;
}

void CVoskUpdaterDlg::StartMerge(const std::string& folder) {
  using Holder = launcher::MainPackOwner::Holder;
  // One writer of the pack at a time: the merge starts when a running rebuild has ended, and not beside a road or
  // game start kept for that end.
  if (MergeRunning() || m_PackOwner.Kept() != Holder::Nobody) return;
  if (m_PackOwner.KeepForRebuildEnd(Holder::Road, [this, folder] { StartMerge(folder); })) return;
  m_MergeThread.Join();
  m_strPatchFolder = folder.substr(0, kMaxPatchFolder);
  ::SetTimer(m_hWnd, kDeferredStatusTimer, kDeferredStatusMs, nullptr);
  if (!m_MergeThread.Start(&CVoskUpdaterDlg::MergeThreadProc, this)) ::KillTimer(m_hWnd, kDeferredStatusTimer);
}

unsigned CVoskUpdaterDlg::MergeThreadProc(void* param) {
  auto* dialog = static_cast<CVoskUpdaterDlg*>(param);
  // The patch files stay until they are all merged and the version is stored: a merge that stopped is
  // done again from the start next time, which gives the same install.
  if (dialog->MergePatchFolder()) dialog->DeleteFolder(0, std::string());
  dialog->Send(WM_MERGE_DONE, 0, 0);
  return 0;
}

bool CVoskUpdaterDlg::MergePatchFolder() {
  const int32_t installed = m_nInstalledVersion;
  launcher::PatchMergeReport report;
  report.begin = [this](int files) {
    SetDeferredStatus(launcher::FormatErrorText(m_ErrorTexts[kTextMergeBegins], "%d", std::to_string(files)));
    Pause(kMergeStartPauseMs);
    SetProgressPos(0);
    SetDeferredStatus(launcher::FormatErrorText(m_ErrorTexts[kTextMerging]));
  };
  report.fileMerged = [this](int merged, int files) {
    char text[sizeof m_szDeferredStatus];
    std::snprintf(text, sizeof text, "%s  %d / %d", m_ErrorTexts[kTextMerging], merged, files);
    SetDeferredStatus(text);
    if (files != 0) SetProgressPos(static_cast<int>(int64_t{merged} * 100 / files));
  };
  const launcher::PatchMergeOutcome outcome =
      launcher::MergeVersionFolders(PatchPlacement(), m_strPatchFolder, installed, report);
  switch (outcome.result) {
    case launcher::PatchMergeResult::NothingToMerge:
      return false;
    case launcher::PatchMergeResult::Failed:
      std::fprintf(stderr, "Merge failed: %s\n", outcome.failure.c_str());
      SetDeferredStatus(launcher::FormatErrorText(m_ErrorTexts[kTextMergeFailed]));
      return false;
    case launcher::PatchMergeResult::Merged:
      break;
  }
  m_nServerVersion = outcome.lastVersion;
  if (!SaveVersion(m_nServerVersion)) {
    // Without the stored version the next start must find the patches again.
    m_nServerVersion = installed;
    SetDeferredStatus(launcher::FormatErrorText(m_ErrorTexts[kTextMergeFailed]));
    return false;
  }
  m_nInstalledVersion = m_nServerVersion;
  SetDeferredStatus(launcher::FormatErrorText(m_ErrorTexts[kTextMergeDone]));
  SetProgressPos(100);
  Pause(kMergeEndPauseMs);
  SetProgressPos(0);
  return true;
}

bool CVoskUpdaterDlg::DeleteFolder(int flag, const std::string& pattern) {
  if (flag == 0) return DeleteFolder(1, m_strPatchFolder + "\\*.*");
  // Everything that matches "<folder>\*.*" is everything inside the folder; never the install itself.
  const size_t slash = pattern.find_last_of("\\/");
  if (slash == std::string::npos || pattern.compare(slash + 1, std::string::npos, "*.*") != 0) return false;
  const std::string folder = pattern.substr(0, slash);
  if (launcher::FolderHolds(folder, InstallFolder(m_strInstallPath))) return false;
  return launcher::DeleteFolderContents(folder);
}

void CVoskUpdaterDlg::SetDeferredStatus(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_DeferredLock);
  std::snprintf(m_szDeferredStatus, sizeof m_szDeferredStatus, "%s", text.c_str());
  m_bDeferredStatus = 1;
}

void CVoskUpdaterDlg::ShowDeferredStatus() {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(m_DeferredLock);
    if (!m_bDeferredStatus) return;
    text = m_szDeferredStatus;
    m_bDeferredStatus = 0;
  }
  UpdateData(true);
  m_strStatus = text;
  UpdateData(false);
}

LRESULT CVoskUpdaterDlg::OnMergeDone(WPARAM, LPARAM) {
  // The last text of the merge is shown, and the timer ends with the merge whatever its outcome.
  ShowDeferredStatus();
  ::KillTimer(m_hWnd, kDeferredStatusTimer);
  return 0;
}

LRESULT CVoskUpdaterDlg::OnOptimizePack(WPARAM, LPARAM) {
  m_Pack.Close();
  const auto rebuild = [this](const std::string& pack, const std::string& newPack,
                              const std::function<bool()>& stopped) { return RebuildMainPack(pack, newPack, stopped); };
  // Refused while the merge or the update worker (its download) holds the pack.
  if (!m_PackOwner.RequestRebuild(m_hWnd, InstallFolder(m_strInstallPath) + "\\tvl.cvf", rebuild))
    ShowMessage(launcher::RebuildOutcomeText(launcher::RebuildResult::Failed));
  return 0;
}

launcher::RebuildResult CVoskUpdaterDlg::RebuildMainPack(const std::string& pack, const std::string& newPack,
                                                         const std::function<bool()>& stopped) {
  return launcher::PackRebuildWorker::RebuildWithOwnPack(pack, newPack, stopped);
}

LRESULT CVoskUpdaterDlg::OnRebuildDone(WPARAM wParam, LPARAM lParam) {
  // Then the merge, the update worker or the game start asked for meanwhile.
  m_PackOwner.RebuildReported(wParam, lParam, [this](launcher::RebuildResult result) {
    if (const char* text = launcher::RebuildOutcomeText(result))
      ShowMessage(text);
    else
      SetStatusText(launcher::FormatErrorText(m_ErrorTexts[kTextMergeFailed], "%s", m_PackOwner.RebuildPack()));
  });
  return 0;
}
