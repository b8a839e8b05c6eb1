// The older road of the main dialog, on which the patch information comes from the TCP patch server: the
// request on connect, the replies polled by timer 0, and the end of the conversation. Runs on the UI thread.
#include "LauncherApp.h"
#include "UpdaterDlg.h"
#include "config/LauncherConfig.h"

#include "VersionReply.h"
#include "net/PatchPackets.h"
#include "net/TcpClient.h"

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace {
constexpr UINT_PTR kReplyTimer = 0;
constexpr UINT kReplyPollMs = 100;
}  // namespace

PacketChannel& CVoskUpdaterDlg::PatchServer() {
  return m_pPatchServer != nullptr ? *m_pPatchServer : static_cast<PacketChannel&>(g_TcpClient);
}

bool CVoskUpdaterDlg::StartPatchServer() {
  net::FillMainDialogPacketLengths(g_PacketLength);
  if (!g_TcpClient.SetNotifyWindow(m_hWnd, 0)) return false;
  m_pPatchServer = &g_TcpClient;
  m_bRepliesEnded = false;
  return g_TcpClient.Start(m_strUpdateServer.c_str(), m_nUpdateServerPort) == 1;
}

void CVoskUpdaterDlg::ShowMessage(const std::string& text) { ::MessageBoxA(m_hWnd, text.c_str(), "", MB_OK); }

LRESULT CVoskUpdaterDlg::OnNetConnected(WPARAM, LPARAM) {
  ++m_nConnectCount;
  SetStatusText(GetStatusText(3));
  PatchInfoRequestWithCountry request =
      net::MakePatchInfoRequestWithCountry(m_nInstalledVersion, CLauncherConfig::GetInstance().GetCountryCode());
  PatchServer().Send(&request, sizeof request);
  ::SetTimer(m_hWnd, kReplyTimer, kReplyPollMs, nullptr);
  return 0;
}

LRESULT CVoskUpdaterDlg::OnNetClosed(WPARAM, LPARAM) {
  ::KillTimer(m_hWnd, kReplyTimer);
  // A server may answer and close at once: what arrived before the close is handled first (unless this close
  // comes while the replies are being handled, which then go on until none is left).
  if (!m_bInReplies) ProcessReplies();
  if (m_nConnectCount != 0) return 0;
  // The connection failed before it was ever made.
  ShowMessage(GetStatusText(4));
  DestroyCompanion();
  ks::Dialog::OnOK();
  return 0;
}

bool CVoskUpdaterDlg::WorkerRunning() const { return m_bBusy != 0 || m_Worker.Running(); }

bool CVoskUpdaterDlg::RestartWorker() {
  using Holder = launcher::MainPackOwner::Holder;
  // A road or game start kept for a rebuild's end goes first: the worker would write the pack beside it.
  if (m_Worker.Running() || m_PackOwner.Kept() != Holder::Nobody) return false;
  // The worker's download writes the pack a running rebuild rewrites: it starts when the rebuild has ended (unless
  // a press dropped it meanwhile).
  if (m_PackOwner.KeepForRebuildEnd(Holder::Road, [this] {
        if (!std::exchange(m_bWorkerWaits, false)) return;
        if (m_bCancel || !RestartWorker()) m_bBusy = 0;
      })) {
    m_bWorkerWaits = true;
    return true;
  }
  m_Worker.Join();
  return StartWorker();
}

void CVoskUpdaterDlg::DropWaitingWorker() {
  if (!std::exchange(m_bWorkerWaits, false)) return;
  m_bBusy = 0;
}

void CVoskUpdaterDlg::ProcessReplies() {
  m_bInReplies = true;
  auto slot = std::make_unique<SPacketSlot>();
  while (PatchServer().PopReceived(*slot)) {
    // Once a reply has ended the road (the game started, the dialog closed, a refusal, the worker took over),
    // whatever the server sent after it is read and dropped.
    if (m_bRepliesEnded) continue;
    if (slot->length < net::kPacketHeaderBytes || slot->length > net::kMaxPacketBytes) continue;
    switch (net::PacketId(slot->data)) {
      case net::kPatchInfoWithCountryId:
        m_bRepliesEnded = !OnPatchInfoReply(*slot);
        break;
      case net::kPatchListId:
        m_bRepliesEnded = OnPatchListReply();
        break;
      default:
        break;
    }
  }
  m_bInReplies = false;
}

bool CVoskUpdaterDlg::OnPatchInfoReply(const SPacketSlot& slot) {
  net::PatchInfo info;
  // A reply shorter than its layout, or one that comes while a worker owns the patch table, changes nothing.
  if (!net::ReadPatchInfoReply(slot.data, slot.length, true, info) || WorkerRunning()) return true;

  if (info.serverVersion == 0) {  // the server refuses
    ShowMessage(GetStatusText(5));
    ks::Dialog::OnOK();
    return false;
  }
  // A count the table cannot hold is refused before anything is stored.
  std::vector<SPatchFile> table;
  bool refused = info.fileCount < 0 || static_cast<size_t>(info.fileCount) > update::kMaxPatchCount;
  if (!refused) {
    try {
      table.resize(static_cast<size_t>(info.fileCount));
    } catch (const std::bad_alloc&) {
      refused = true;
    }
  }
  if (refused) {
    PatchServer().Stop();
    ShowUpdateFailed();
    return false;
  }

  m_nServerVersion = info.serverVersion;
  m_strDownloadHostText = info.downloadHost;
  m_strSubAddressText = info.subAddress;
  m_nVersionServerPort = info.downloadPort;
  m_strPatchCode = info.loginText;

  if (info.fileCount == 0) {  // the install is current
    PatchServer().Stop();
    SetStatusText(GetStatusText(6));
    m_nServerVersion = m_nInstalledVersion;
    m_Progress.Show(SW_SHOW);
    SetProgressPos(100);
    m_bDone = 1;
    // The game reads the pack a running rebuild rewrites: it starts when the rebuild has ended.
    if (!m_PackOwner.KeepForRebuildEnd(launcher::MainPackOwner::Holder::Game, [this] { StartGame(); })) StartGame();
    return false;
  }
  if (m_nServerVersion != m_nInstalledVersion) SetStatusText(GetStatusText(3));
  m_PatchFiles = std::move(table);
  return true;
}

bool CVoskUpdaterDlg::OnPatchListReply() {
  if (WorkerRunning()) return false;  // one worker at a time
  SetStatusText(GetStatusText(7));
  m_bBusy = 1;
  PatchServer().Stop();
  m_Progress.Show(SW_SHOW);
  m_Progress.SetRange(0, 100);
  // The worker runs the version check and the download of the main road.
  if (!RestartWorker()) m_bBusy = 0;
  return true;
}
