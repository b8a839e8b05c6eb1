#include "MainPackOwner.h"

namespace launcher {

namespace {
// A window keeps at most one road of each kind and one game start: later ones are answered at once.
constexpr size_t kKeptSteps = 4;
}  // namespace

MainPackOwner::MainPackOwner(std::function<Holder()> windowHolder) : m_windowHolder(std::move(windowHolder)) {
  m_afterRebuild.reserve(kKeptSteps);
}

bool MainPackOwner::RequestRebuild(HWND window, const std::string& pack, PackRebuildWorker::Rebuild rebuild) {
  if (m_rebuild.Running()) return true;
  // Steps kept for the last rebuild's end hold the pack next (their turn comes once its outcome is shown).
  if (m_windowHolder() != Holder::Nobody || !m_afterRebuild.empty()) return false;
  return m_rebuild.Start(window, pack, std::move(rebuild));
}

bool MainPackOwner::KeepForRebuildEnd(Holder holder, std::function<void()> step) {
  if (!m_rebuild.Running()) return false;
  m_afterRebuild.push_back({holder, std::move(step)});
  return true;
}

MainPackOwner::Holder MainPackOwner::Kept() const {
  Holder kept = Holder::Nobody;
  for (const KeptStep& s : m_afterRebuild) {
    if (s.holder == Holder::Game) return Holder::Game;
    kept = s.holder;
  }
  return kept;
}

void MainPackOwner::RebuildReported(WPARAM result, LPARAM run, const std::function<void(RebuildResult)>& show) {
  if (!m_rebuild.Finish(run)) return;
  const unsigned stops = m_stops;
  // The kept steps still count while the outcome is shown: a box lets the player ask for more meanwhile.
  show(static_cast<RebuildResult>(result));
  const std::vector<KeptStep> after = std::exchange(m_afterRebuild, {});
  m_afterRebuild.reserve(kKeptSteps);
  for (const KeptStep& s : after) {
    if (m_stops != stops) break;
    s.step();
  }
}

void MainPackOwner::Stop() {
  ++m_stops;
  m_afterRebuild.clear();
  m_rebuild.Stop();
}

}  // namespace launcher
