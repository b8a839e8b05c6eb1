#pragma once
// The common base of the publisher edition windows: everything of an edition's update that does not depend on the
// window's look. It carries the update road (patch-folder merge, patch information over TCP, download, version
// store; DlgBaseFrRoad.cpp), the game start and the drawn status elements. Every private window message goes to a
// virtual function, so an edition changes the handling by overriding it.
//
// Threads: the window thread owns the labels, the bar and the buttons. The merge worker and the download worker
// only report: through SendMessage, so each waits until the window thread has handled its report. The rebuild
// worker posts its one report, WM_REBUILD_DONE, and ends. The main pack has one holder at a time (the rebuild, the
// road or the game start): every one of them asks m_PackOwner.
#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "EditionStatus.h"
#include "ImageButton.h"
#include "MainPackOwner.h"
#include "OptionDlg.h"
#include "PatchListRoad.h"
#include "Records.h"
#include "pack/sfile_system.h"
#include "platform/Dialog.h"
#include "platform/Thread.h"
#include "update/Http.h"
#include "update/PatchPaths.h"
#include "update/Progress.h"

class DlgBaseFr : public ks::Dialog {
 public:
  static constexpr UINT_PTR kReplyTimer = 101;
  static constexpr UINT kReplyPollMs = 100;
  static constexpr int kErrorTexts = 50;
  // Status texts by id of the error-text table.
  enum Text {
    kTextFailed = 14,
    kTextMergeBegins = 15,
    kTextMerging = 16,
    kTextMergeFailed = 17,
    kTextMerged = 18,
    kTextConnecting = 19,
    kTextConnected = 20,
    kTextNoConnection = 21,
    kTextRefused = 22,
    kTextOtherVersion = 23,
    kTextDownloading = 24,
    kTextComplete = 25,
    kTextNothingToDo = 26,
    kTextFilePart = 27,
    kTextNoSpeed = 28,
    kTextSecondsLeft = 29,
    kTextMinutesLeft = 30,
    kTextNoPack = 31,
    kTextBadStatus = 33,
    kTextFirstRegion = 35,
  };

  DlgBaseFr(int templateId, HWND parent);
  ~DlgBaseFr() override;

  // ---- virtual slots ----
  virtual void ShowUpdateFailed();
  virtual bool LoadSettings();
  virtual bool SaveVersion(int32_t version);
  virtual void OnPatchesDownloaded() {}
  virtual void ProcessReplies();
  virtual void ActivateStartButton();
  virtual void StartGame();
  virtual void SetProgress(float value);
  virtual void SetProgressTarget(float value);
  virtual LRESULT OnMergeDone(WPARAM wParam, LPARAM lParam);
  virtual LRESULT OnUpdateProgress(WPARAM wParam, LPARAM lParam);
  virtual LRESULT OnUpdateDone(WPARAM wParam, LPARAM lParam);
  virtual LRESULT OnNetConnected(WPARAM wParam, LPARAM lParam);
  virtual LRESULT OnNetClosed(WPARAM wParam, LPARAM lParam);
  virtual LRESULT OnDockNotify(WPARAM wParam, LPARAM lParam);
  virtual LRESULT OnOptimizePack(WPARAM wParam, LPARAM lParam);
  virtual LRESULT OnRebuildDone(WPARAM wParam, LPARAM lParam);
  // The rebuild of the main pack itself, on the rebuild worker; it ends early once `stopped` answers true.
  virtual launcher::RebuildResult RebuildMainPack(const std::string& pack, const std::string& newPack,
                                                  const std::function<bool()>& stopped);

  // What the edition reaches outside the window; tests replace them.
  virtual void ShowMessage(const std::string& text);
  // Starts `file` with `parameters` (verb "runas" where Windows reports major version 6); false when it did not
  // start.
  virtual bool LaunchProgram(const std::string& file, const std::string& parameters);
  // Opens a publisher page with the shell's "open".
  virtual void OpenPage(const std::string& address);
  // The configuration's message for settings that could not be read or stored.
  virtual void ShowRegistryError();
  // What the patch road must leave alone: this program and its folder (read on the road's workers).
  virtual update::LauncherFiles OwnProgram() const;

  // A region of the pixels whose three colour bytes are not all within key .. key + tolerance; null when none is.
  static HRGN CreateRegionFromBitmap(HBITMAP bitmap, COLORREF key, COLORREF tolerance);
  // Entry `id` of the error-text table; an empty text for an id outside it.
  const char* GetErrorText(int id) const;
  // 0 (and the update server port 0) when "tvl.cvf" of the install folder does not open.
  int LoadErrorTable();
  // Starts the update road with the patch-folder merge (during a rebuild: when the rebuild has ended); false when
  // a road is already running.
  bool StartMergeThread(const std::string& folder);
  // Whether an update road runs (merge, patch server or download).
  bool RoadRunning() const;
  bool RebuildRunning() const { return m_PackOwner.RebuildRunning(); }
  // Whether a road or a game start waits for the end of a rebuild.
  bool WaitsForRebuild() const { return m_PackOwner.Kept() != launcher::MainPackOwner::Holder::Nobody; }
  // Whether the game start was asked for: it has begun, or it waits for the end of a rebuild.
  bool StartAsked() const { return m_nStarted != 0 || m_PackOwner.Kept() == launcher::MainPackOwner::Holder::Game; }
  // Exit button: cancel, stop the patch server connection, wait for the workers while handling messages, close.
  void Exit();

  // ---- state ----
  int32_t m_nInstalledVersion = 0;
  int32_t m_nConnectCount = 0;
  std::atomic<uint8_t> m_bCancel{0};
  std::atomic<uint8_t> m_bBusy{0};
  uint8_t m_bDocked = 1;
  std::atomic<uint8_t> m_bReady{0};
  SFileSystem m_Pack;
  std::string m_strInstallPath;
  int32_t m_nServerVersion = 0;
  std::string m_strDownloadHost;
  int32_t m_nDownloadPort = 0;
  int32_t m_nPatchCount = 1;
  int32_t m_nFilesDone = 0;
  int64_t m_nTotalBytes = 0;
  int64_t m_nBytesDone = 0;
  std::string m_strUpdateServer;
  std::string m_strLoginText;  // at most 25 characters
  int32_t m_nUpdateServerPort = 0;
  update::RateWindow m_Rate;
  std::string m_strPatchFolder;
  std::vector<SPatchFile> m_PatchFiles;
  STextLabel m_StatusLabel, m_DetailLabel, m_ThirdLabel;
  SImageProgress m_Progress;
  HBITMAP m_Background = nullptr;
  CImageButton* m_pStartButton = nullptr;
  CImageButton* m_pSecondButton = nullptr;
  int32_t m_nStarted = 0;
  char m_ErrorTexts[kErrorTexts][256] = {};
  // Pauses of the patch-folder merge, so the player can read its texts.
  int m_nMergeBeginPauseMs = 2000;
  int m_nMergeEndPauseMs = 1000;

 protected:
  bool OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
  // Enter and Escape end the window the way the exit button does.
  void OnOK() override { Exit(); }
  void OnCancel() override { Exit(); }
  virtual void OnTimer(UINT_PTR id);

  // Status label := error text `id` filled with one argument (never used as a printf format).
  void SetStatus(int id);
  void SetStatus(int id, const std::string& argument);
  // Runs `work` on the window thread and waits for it; from the window thread it runs at once.
  void RunOnWindowThread(const std::function<void()>& work);
  // The first start of the game: false when the game was already started from this window, and during a rebuild
  // of the pack (the start then comes when the rebuild has ended). False too while a start or a road waits for a
  // rebuild's end.
  bool MarkStarted();
  // Starts "<install folder>\_Tvl.exe" with `parameters` and closes the window (a start that is refused
  // shows text 14 and starts nothing).
  void LaunchGameAndClose(const std::string& parameters, bool closeWithQuit = false);
  // Closes the window after a game start or a refused start.
  void CloseAfterStart(bool closeWithQuit);

 private:
  static unsigned MergeThreadProc(void* self);
  static unsigned UpdateThreadProc(void* self);
  bool OpenHttpConnection();
  bool DownloadPatches();
  bool MergePatch(const std::string& localName);
  // Merges the "<patch folder>\<version>" folders above the installed version; false when a pack failed.
  bool MergePatchFolder();
  void DeleteFolder();
  void OnInfoReply(const uint8_t* packet, int length);
  void OnListReply(const uint8_t* packet, int length);
  void StartDownload();
  void ReleaseInternet();
  void WaitForWorkers();
  bool StartMergeNow(const std::string& folder);
  launcher::MainPackOwner::Holder PackHolder() const;

  ks::edition::PatchListRoad m_Road;
  ks::WorkerThread m_MergeWorker;
  ks::WorkerThread m_DownloadWorker;
  bool m_bTcpStarted = false;
  bool m_bInReplies = false;  // ProcessReplies runs
  HINTERNET m_hSession = nullptr;
  HINTERNET m_hConnection = nullptr;
  update::ActiveRequest m_ActiveRequest;
  // Last: its rebuild stops before the members it reads go.
  launcher::MainPackOwner m_PackOwner{[this] { return PackHolder(); }};

 public:
  // Never shown by the base; shown by an edition, its rebuild button sends this window WM_OPTIMIZE_PACK.
  CVoskOption m_OptionDlg{this};
};

// Private message of the edition windows: run the std::function at lParam on the window thread.
constexpr UINT WM_EDITION_RUN = WM_APP + 0x122;
