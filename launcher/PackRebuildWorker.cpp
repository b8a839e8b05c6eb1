/*
 * Runs a rebuild of the main pack on a worker thread and matches the worker's report to the run
 * that sent it. Start stores the window, pack and rebuild, raises the run number and starts the
 * thread. Run passes the rebuild a stop test that reads m_stop, then posts WM_REBUILD_DONE with
 * the result and the run number. Finish accepts only the current run's report, and Stop sets the
 * stop flag and waits while handling sent messages.
 */
#include "PackRebuildWorker.h"

#include "pack/sfile_system.h"

namespace launcher {

const char* RebuildOutcomeText(RebuildResult result) {
  switch (result) {
    case RebuildResult::PackDoesNotOpen:
      // No box here: the caller writes this outcome to the status line.
      return nullptr;
    case RebuildResult::Rebuilt:
      return "sucessfully Optimized!";
    case RebuildResult::Failed:
      break;
  }
  return "Optimized fail!!";
}

RebuildResult PackRebuildWorker::RebuildWithOwnPack(const std::string& pack, const std::string& newPack,
                                                    const std::function<bool()>& stopped) {
  SFileSystem own;
  return RebuildPack(own, pack, newPack, stopped);
}

bool PackRebuildWorker::Start(HWND window, const std::string& pack, Rebuild rebuild) {
  if (m_holding) return false;
  m_thread.Join();  // a stopped run has ended; its handle goes
  m_window = window;
  m_pack = pack;
  m_rebuild = std::move(rebuild);
  m_stop = false;
  // A new run number makes any report still queued from an earlier run fail Finish's check.
  ++m_run;
  m_holding = m_thread.Start(&PackRebuildWorker::Run, this);
  return m_holding;
}

bool PackRebuildWorker::Finish(LPARAM run) {
  if (!m_holding || run != m_run) return false;
  m_thread.Join();  // the report was its last step
  m_holding = false;
  return true;
}

void PackRebuildWorker::Stop() {
  m_stop = true;
  // The worker only posts, yet the rebuild a window supplies may ask that window's thread something.
  while (m_thread.Running()) {
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_SENDMESSAGE);
    MSG msg;
    ::PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
  m_thread.Join();
  m_holding = false;
}

unsigned PackRebuildWorker::Run(void* self) {
  auto* worker = static_cast<PackRebuildWorker*>(self);
  const std::string& pack = worker->m_pack;
  // The new pack sits beside the old one, so "C:\G\tvl.cvf" gives "C:\G\Optimized.sfs"; with no
  // backslash, npos + 1 is 0 and the bare name is used.
  const std::string newPack = pack.substr(0, pack.find_last_of('\\') + 1) + "Optimized.sfs";
  const RebuildResult result = worker->m_rebuild(pack, newPack, [worker] { return worker->m_stop.load(); });
  ::PostMessageA(worker->m_window, WM_REBUILD_DONE, static_cast<WPARAM>(result), worker->m_run);
  return 0;
}

}  // namespace launcher
