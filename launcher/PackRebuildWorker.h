#pragma once
// The rebuild of the main pack on a worker of its own, for the dialogs whose options dialog asks for it: the
// window that asked keeps answering meanwhile. The worker only reports, by posting WM_REBUILD_DONE to that
// window; the window shows the outcome.
#include <windows.h>

#include <functional>
#include <string>

#include "PackRebuild.h"
#include "platform/Thread.h"

// Posted by the rebuild worker when it has ended; wParam = its launcher::RebuildResult.
constexpr UINT WM_REBUILD_DONE = WM_APP + 0x12;

namespace launcher {

// The message box at the end of a rebuild (and of a request that is refused while the pack is written);
// null for a pack that does not open, which the status line tells.
const char* RebuildOutcomeText(RebuildResult result);

class PackRebuildWorker {
 public:
  // Rebuilds `pack` through `newPack`.
  using Rebuild = std::function<RebuildResult(const std::string& pack, const std::string& newPack)>;

  // The rebuild with a pack object of its own: never a window's, which its thread may use meanwhile.
  static RebuildResult RebuildWithOwnPack(const std::string& pack, const std::string& newPack);

  // The options dialog's request: starts `rebuild` of `pack` through "Optimized.sfs" in its folder, whose last
  // step posts WM_REBUILD_DONE to `window`. A request while a rebuild runs is taken as that one, which shows
  // its outcome. False when it is refused, while `packInUse` (another writer has the pack) or when no worker
  // starts: the window then shows RebuildOutcomeText(RebuildResult::Failed).
  bool Request(HWND window, const std::string& pack, bool packInUse, Rebuild rebuild);
  bool Running() const { return m_thread.Running(); }
  // Waits for the worker to end. On WM_REBUILD_DONE, its last step, that is at once; a next request may follow.
  void Join() { m_thread.Join(); }
  // The pack of the last rebuild started.
  const std::string& Pack() const { return m_pack; }

 private:
  static unsigned Run(void* self);

  HWND m_window = nullptr;
  std::string m_pack;
  Rebuild m_rebuild;
  ks::WorkerThread m_thread;  // last: ends before the members it reads
};

}  // namespace launcher
