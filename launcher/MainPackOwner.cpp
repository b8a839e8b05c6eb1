#include "MainPackOwner.h"

namespace launcher {

bool MainPackOwner::RequestRebuild(HWND window, const std::string& pack, PackRebuildWorker::Rebuild rebuild) {
  if (m_rebuild.Running()) return true;
  if (m_windowHolder() != Holder::Nobody) return false;
  return m_rebuild.Start(window, pack, std::move(rebuild));
}

bool MainPackOwner::KeepForRebuildEnd(std::function<void()> step) {
  if (!m_rebuild.Running()) return false;
  m_afterRebuild = std::move(step);
  return true;
}

void MainPackOwner::RebuildReported(WPARAM result, LPARAM run, const std::function<void(RebuildResult)>& show) {
  if (!m_rebuild.Finish(run)) return;
  const std::function<void()> after = std::exchange(m_afterRebuild, nullptr);
  show(static_cast<RebuildResult>(result));
  if (after) after();
}

void MainPackOwner::Stop() {
  m_afterRebuild = nullptr;
  m_rebuild.Stop();
}

}  // namespace launcher
