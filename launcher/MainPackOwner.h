#pragma once
// The one holder at a time of a window's main pack "tvl.cvf": its rebuild, the update road (patch merge,
// download) or the game start. The window asks here before each begins. A road or game start asked for during a
// rebuild waits for the rebuild's end; a rebuild asked for while another holds the pack is refused.
#include <windows.h>

#include <functional>
#include <string>
#include <utility>

#include "PackRebuildWorker.h"

namespace launcher {

class MainPackOwner {
 public:
  enum class Holder { Nobody, Rebuild, Road, Game };

  // `windowHolder`: who holds the pack on the window's side (the road, the game start), Nobody when neither.
  explicit MainPackOwner(std::function<Holder()> windowHolder) : m_windowHolder(std::move(windowHolder)) {}

  Holder Current() const { return m_rebuild.Running() ? Holder::Rebuild : m_windowHolder(); }
  bool RebuildRunning() const { return m_rebuild.Running(); }
  // The options dialog's request for a rebuild of `pack` that reports to `window`. A request while a rebuild
  // runs is taken as that one, which shows its outcome. False when another holds the pack or no worker starts:
  // the window then shows RebuildOutcomeText(RebuildResult::Failed).
  bool RequestRebuild(HWND window, const std::string& pack, PackRebuildWorker::Rebuild rebuild);
  // During a rebuild keeps `step` (a road or a game start) for the rebuild's end and returns true (a later step
  // replaces a kept one); else false, and the caller goes on now.
  bool KeepForRebuildEnd(std::function<void()> step);
  // The window handles WM_REBUILD_DONE: a report that is not the running rebuild's is ignored. Else the rebuild is
  // over: `show` tells its outcome, then the step kept for its end runs.
  void RebuildReported(WPARAM result, LPARAM run, const std::function<void(RebuildResult)>& show);
  // The window goes: a running rebuild stops (its pack stays whole) and a kept step is dropped.
  void Stop();
  // The pack of the last rebuild.
  const std::string& RebuildPack() const { return m_rebuild.Pack(); }

 private:
  std::function<Holder()> m_windowHolder;
  std::function<void()> m_afterRebuild;
  PackRebuildWorker m_rebuild;  // last: stops before the members it reads
};

}  // namespace launcher
