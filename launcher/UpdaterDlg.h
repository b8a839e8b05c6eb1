#pragma once
// The launcher's main update dialog (template 102): progress bar, status line and one button. Its worker
// thread checks the version, downloads the patches and reports back with private messages.
//
// UpdaterDlg.cpp holds the window side (UI thread); UpdaterDlgWorker.cpp holds the update road that runs on
// the worker thread. Everything the two share is declared here.
#include "MainPackOwner.h"
#include "OptionDlg.h"
#include "Records.h"
#include "TextProgressCtrl.h"
#include "pack/sfile_system.h"
#include "platform/Dialog.h"
#include "platform/Thread.h"
#include "update/PatchPaths.h"

#include <wininet.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class PacketChannel;
struct SPacketSlot;

constexpr int IDD_VOSKUPDATER_DIALOG = 102;
constexpr int IDR_MAINFRAME = 128;
constexpr int IDC_CANCEL_BUTTON = 1000;
constexpr int IDC_PROGRESS = 1001;
constexpr int IDC_STATUS = 1002;
constexpr UINT_PTR kDeferredStatusTimer = 1155;

// Results of CVoskUpdaterDlg::CheckVersion.
constexpr int32_t kCheckOk = 0;
constexpr int32_t kCheckMaintenance = -1;
constexpr int32_t kCheckFailed = -100;

// Codes of the dialog's texts (GetMessageText, GetStatusText).
constexpr int kTextCodeFailed = 0;        // "the update failed"
constexpr int kTextCodeRetry = 2;         // "the update failed, please try again"
constexpr int kTextCodePreparing = 7;     // "preparing the update"
constexpr int kTextCodeMaintenance = -1;  // "the server is under maintenance"

class CVoskUpdaterDlg : public ks::Dialog {
 public:
  explicit CVoskUpdaterDlg(HWND parent = nullptr);
  ~CVoskUpdaterDlg() override;

  bool LoadSettings();
  std::string GetMessageText(int code) const;
  std::string GetStatusText(int code) const;
  // Shows `text` in the status line. From the worker it is carried out on the UI thread.
  void SetStatusText(const std::string& text);
  // Moves the progress bar. From the worker it is carried out on the UI thread.
  void SetProgressPos(int position);
  // Status line = message text 2, progress bar at 0.
  void ShowUpdateFailed();
  int32_t GetVersion() const { return m_nInstalledVersion; }
  void ShowStatusLine(bool show);
  void ShowStatusAndButton(bool show);

  // ---- update worker (UpdaterDlgWorker.cpp) ----
  // Thread procedure; `param` is the dialog. Clears the busy flag on every way out.
  static unsigned UpdateThreadProc(void* param);
  // kCheckOk = server version, patch table and download settings are in place; kCheckMaintenance; kCheckFailed.
  int32_t CheckVersion();
  // true when every file is in place and the version is stored; false on failure or cancel.
  bool DownloadPatches();
  bool DownloadFile(const std::string& relativeAddress, const std::string& localFile, int32_t index,
                    int32_t expectedSize, CVoskUpdaterDlg* dialog, int fresh);
  // Stores `version` as the installed version; false when the write failed.
  bool SaveVersion(int32_t version);
  void WriteIniVersion();
  void WriteIniVersionText(const std::string& text);
  // Writes and starts the self-update script and ends the process; returns only when the script cannot be written.
  void StartSelfUpdate(const std::string& newFileName, const std::string& ownFileName);
  // The install folder and the launcher's own files, for every file the patch road places.
  update::Placement PatchPlacement() const;
  // Starts the game program and closes the dialog.
  virtual void StartGame();

  // ---- patch-server road (PatchServerRoad.cpp) ----
  // Starts the TCP conversation with the configured update server; false when the client does not start.
  bool StartPatchServer();
  // Handles every packet that has arrived (timer 0).
  void ProcessReplies();

  // ---- legacy settings files (LegacySettings.cpp) ----
  // Writes the server list file at `path`; 0 when it is in place, EOF when it could not be written.
  int WriteServerList(const char* path, bool useDefault);
  // Creates the options file with the default server unless it exists (then: LoadSettings).
  bool WriteOptionsFile();
  int32_t ReadUpdateStatus();
  void WriteUpdateStatus(int32_t status);

  // Shows `text` in a message box owned by the dialog.
  virtual void ShowMessage(const std::string& text);

  // ---- main pack maintenance (PackMaintenance.cpp) ----
  // Error texts from "UpdateError.csv" in the main pack; 0 (and update server port 0) when the pack does not open.
  int32_t LoadErrorTable();
  // Merges the patch pack `file` of the install folder into the main pack and deletes it.
  bool MergePatch(const std::string& file);
  // Merges the version folders of `folder` on the merge thread; timer 1155 shows its status texts.
  void StartMerge(const std::string& folder);
  static unsigned MergeThreadProc(void* param);
  // The merge itself, on the merge thread; true when every version folder was merged and the version stored.
  bool MergePatchFolder();
  // flag 0: the contents of the patch folder; flag 1: everything matching `pattern` ("<folder>\*.*").
  bool DeleteFolder(int flag, const std::string& pattern);
  // Any thread: `text` waits for timer 1155 to show it in the status line.
  virtual void SetDeferredStatus(const std::string& text);
  // UI thread: moves a waiting deferred status text into the status line.
  void ShowDeferredStatus();
  bool MergeRunning() const { return m_MergeThread.Running(); }
  bool RebuildRunning() const { return m_PackOwner.RebuildRunning(); }

 protected:
  int OnCreate() override;
  bool OnInitDialog() override;
  void DoDataExchange(ks::DataExchange& dx) override;
  void OnOK() override;
  void OnCancel() override;
  bool OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

  // Starts the update worker (UpdateThreadProc on this dialog); false when no thread could be started.
  virtual bool StartWorker();

  void OnPaint();
  HICON OnQueryDragIcon() const { return m_hIcon; }
  void OnLButtonDown(LPARAM point);
  void OnBnClickedCancel();
  void OnTimer(UINT_PTR id);
  LRESULT OnUpdateDone(WPARAM wParam, LPARAM lParam);
  LRESULT OnUpdateProgress(WPARAM wParam, LPARAM lParam);  // UpdaterDlgWorker.cpp
  LRESULT OnNetConnected(WPARAM wParam, LPARAM lParam);    // PatchServerRoad.cpp
  LRESULT OnNetClosed(WPARAM wParam, LPARAM lParam);       // PatchServerRoad.cpp
  LRESULT OnDockNotify(WPARAM wParam, LPARAM lParam);      // DialogDocking.cpp
  void OnMove(int x, int y);                               // DialogDocking.cpp
  void DestroyCompanion();                                 // DialogDocking.cpp

  // PackMaintenance.cpp
  LRESULT OnOptimizePack(WPARAM wParam, LPARAM lParam);
  LRESULT OnMergeDone(WPARAM wParam, LPARAM lParam);
  LRESULT OnRebuildDone(WPARAM wParam, LPARAM lParam);
  // The rebuild itself, on the rebuild worker, with a pack object of its own; it ends early once `stopped`
  // answers true.
  virtual launcher::RebuildResult RebuildMainPack(const std::string& pack, const std::string& newPack,
                                                  const std::function<bool()>& stopped);
  // The merge's waits for the player to read its texts.
  virtual void Pause(DWORD milliseconds) { ::Sleep(milliseconds); }

 public:
  // ---- state shared with the worker ----
  // Timer 1155 moves m_szDeferredStatus into the status line; both under m_DeferredLock.
  int32_t m_bDeferredStatus = 0;
  char m_szDeferredStatus[1024] = {};
  int32_t m_nInstalledVersion = 0;
  int32_t m_nConnectCount = 0;
  bool m_bInReplies = false;          // ProcessReplies runs
  bool m_bRepliesEnded = false;       // a reply ended the road: later replies of the conversation are dropped
  std::atomic<uint8_t> m_bCancel{0};  // button pressed while busy
  std::atomic<uint8_t> m_bBusy{0};    // the worker runs
  bool m_bWorkerWaits = false;        // busy, and the worker's start waits for a rebuild's end (UI thread)
  uint8_t m_bDocked = 1;
  std::atomic<uint8_t> m_bDone{0};  // a download completed
  // The self-update just before this start could not replace the launcher (its file stayed held): this start
  // does not hand over again. Set by LoadSettings.
  bool m_bSwapFailed = false;
  int32_t m_nServerCount = 0;
  SServerInfo m_Servers[10];
  SFileSystem m_Pack;            // the main pack while a maintenance step runs on the UI thread; closed otherwise
  std::string m_strInstallPath;  // the launcher's folder, then the configured install folder
  int32_t m_nServerVersion = 0;
  std::string m_strDownloadHostText;  // host of the patch server reply (TCP road)
  std::string m_strSubAddressText;    // prefix of every download address, at most 253 characters
  int32_t m_nVersionServerPort = 0;   // 7778 once the version check has run
  int32_t m_nCompletedFiles = 0;
  int64_t m_nTotalBytes = 0;
  int64_t m_nReceivedBytes = 0;
  std::string m_strUpdateServer;
  std::string m_strPatchCode;
  int32_t m_nUpdateServerPort = 0;
  uint32_t m_nRateWindowBytes = 0;
  uint32_t m_nRatePendingBytes = 0;
  uint32_t m_nRateWindowStart = 0;
  std::vector<SPatchFile> m_PatchFiles;  // the patch table, from the version check to the end of the download
  std::string m_strPatchFolder;
  HINTERNET m_hSession = nullptr;  // HTTP session; opened by the version check, closed by the destructor
  HWND m_hCompanion = nullptr;     // companion browser window when one is attached
  std::string m_strDownloadHost;
  int32_t m_bSecureDownload = 0;
  int32_t m_nDownloadPort = 0;
  std::string m_strSubAddress;
  HINTERNET m_hConnection = nullptr;  // connection of the version check, then of the downloads
  HINTERNET m_hRequest = nullptr;     // the running request
  CVoskOption m_OptionDlg{this};      // never shown by the main edition
  char m_ErrorTexts[50][256] = {};    // texts by id from "UpdateError.csv"; empty unless loaded
  ks::SubclassedWindow m_btnCancel;   // control 1000
  CTextProgressCtrl m_Progress;       // control 1001
  std::string m_strStatus;            // control 1002 by data exchange

 protected:
  HICON m_hIcon = nullptr;
  ks::WorkerThread m_Worker;
  DWORD m_uiThreadId = 0;
  // The patch server connection; null = the TCP client.
  PacketChannel* m_pPatchServer = nullptr;
  std::mutex m_DeferredLock;
  // Last members: destroyed first, so a running merge or rebuild ends before the members it uses (a rebuild is
  // stopped first). The main pack has one holder at a time: the rebuild, the merge or the update worker.
  ks::WorkerThread m_MergeThread;
  launcher::MainPackOwner m_PackOwner{[this] { return PackHolder(); }};

 private:
  void ReleaseInternetHandles();
  PacketChannel& PatchServer();
  bool WorkerRunning() const;
  launcher::MainPackOwner::Holder PackHolder() const;
  // Starts the worker again unless one is still running.
  bool RestartWorker();
  // A press of the button, Enter or Esc: a worker start that waits for a rebuild has not begun, so the press
  // drops it and the dialog is no longer busy.
  void DropWaitingWorker();
  // Reply 85; false when the dialog is done with the replies (closed, or the game started).
  bool OnPatchInfoReply(const SPacketSlot& slot);
  // A list reply; true when it ended the road (the worker takes over).
  bool OnPatchListReply();
};
