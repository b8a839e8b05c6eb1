#pragma once
// The one holder at a time of a window's main pack "tvl.cvf": its rebuild, the update road (patch merge,
// download) or the game start. The window asks here before each begins. Roads and game starts asked for during a
// rebuild wait for the rebuild's end and then come in the order asked; a rebuild asked for while another holds
// the pack is refused.
#include <windows.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "PackRebuildWorker.h"

namespace launcher {

class MainPackOwner {
 public:
  enum class Holder { Nobody, Rebuild, Road, Game };

  // `windowHolder`: who holds the pack on the window's side (the road, the game start), Nobody when neither.
  explicit MainPackOwner(std::function<Holder()> windowHolder);

  Holder Current() const { return m_rebuild.Running() ? Holder::Rebuild : m_windowHolder(); }
  bool RebuildRunning() const { return m_rebuild.Running(); }
  // The options dialog's request for a rebuild of `pack` that reports to `window`. A request while a rebuild
  // runs is taken as that one, which shows its outcome. False when another holds the pack or waits for it, or no
  // worker starts: the window then shows RebuildOutcomeText(RebuildResult::Failed).
  bool RequestRebuild(HWND window, const std::string& pack, PackRebuildWorker::Rebuild rebuild);
  // During a rebuild keeps `step`, which makes `holder` (Road or Game) hold the pack, for the rebuild's end after
  // the steps kept before it, and returns true; else false, and the caller goes on now.
  bool KeepForRebuildEnd(Holder holder, std::function<void()> step);
  // Who holds the pack once the kept steps have run: Game when a game start is kept, else Road when a road is,
  // else Nobody. A request that could not run after them is answered now, as if they ran.
  Holder Kept() const;
  // The window handles WM_REBUILD_DONE: a report that is not the running rebuild's is ignored. Else the rebuild is
  // over: `show` tells its outcome, then the kept steps run in the order kept (none once one of them stops the
  // owner, its window going).
  void RebuildReported(WPARAM result, LPARAM run, const std::function<void(RebuildResult)>& show);
  // The window goes: a running rebuild stops (its pack stays whole) and the kept steps are dropped.
  void Stop();
  // The pack of the last rebuild.
  const std::string& RebuildPack() const { return m_rebuild.Pack(); }

 private:
  struct KeptStep {
    Holder holder;
    std::function<void()> step;
  };

  std::function<Holder()> m_windowHolder;
  std::vector<KeptStep> m_afterRebuild;
  unsigned m_stops = 0;
  PackRebuildWorker m_rebuild;  // last: stops before the members it reads
};

}  // namespace launcher
