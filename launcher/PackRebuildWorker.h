#pragma once
// The rebuild of the main pack on a worker of its own, for the dialogs whose options dialog asks for it: the
// window that asked keeps answering meanwhile. The worker only reports, by posting WM_REBUILD_DONE to that
// window; the window shows the outcome.
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>

#include "PackRebuild.h"
#include "platform/Thread.h"

// Posted by the rebuild worker when it has ended; wParam = its launcher::RebuildResult, lParam = its run number.
constexpr UINT WM_REBUILD_DONE = WM_APP + 0x12;

namespace launcher {

// The message box at the end of a rebuild (and of a request that is refused while the pack is written);
// null for a pack that does not open, which the status line tells.
const char* RebuildOutcomeText(RebuildResult result);

class PackRebuildWorker {
 public:
  // Rebuilds `pack` through `newPack`, ending early once `stopped` answers true.
  using Rebuild = std::function<RebuildResult(const std::string& pack, const std::string& newPack,
                                              const std::function<bool()>& stopped)>;

  PackRebuildWorker() = default;
  ~PackRebuildWorker() { Stop(); }
  PackRebuildWorker(const PackRebuildWorker&) = delete;
  PackRebuildWorker& operator=(const PackRebuildWorker&) = delete;

  // The rebuild with a pack object of its own: never a window's, which its thread may use meanwhile.
  static RebuildResult RebuildWithOwnPack(const std::string& pack, const std::string& newPack,
                                          const std::function<bool()>& stopped);

  // Starts `rebuild` of `pack` through "Optimized.sfs" in its folder, whose last step posts WM_REBUILD_DONE to
  // `window`. False while a run holds the pack, or when no worker starts.
  bool Start(HWND window, const std::string& pack, Rebuild rebuild);
  // A run holds the pack from its start until its report has been handled (Finish) or it was stopped: a thread
  // that has ended still holds it while its report waits in the window's queue.
  bool Running() const { return m_holding; }
  // The window handles WM_REBUILD_DONE with lParam `run`: true, and the worker joined, when it is the report of
  // the run that holds the pack; false for any other.
  bool Finish(LPARAM run);
  // Asks a running rebuild to stop and waits for its end, handling messages sent to this thread meanwhile (the
  // pack stays whole: the new pack replaces it only at the very end). Its report is then no longer awaited.
  void Stop();
  // The pack of the last rebuild started.
  const std::string& Pack() const { return m_pack; }

 private:
  static unsigned Run(void* self);

  HWND m_window = nullptr;
  std::string m_pack;
  Rebuild m_rebuild;
  LPARAM m_run = 0;
  bool m_holding = false;
  std::atomic<bool> m_stop{false};
  ks::WorkerThread m_thread;  // last: ends before the members it reads
};

}  // namespace launcher
