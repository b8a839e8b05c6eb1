#include "PackRebuildWorker.h"

#include "pack/sfile_system.h"

namespace launcher {

const char* RebuildOutcomeText(RebuildResult result) {
  switch (result) {
    case RebuildResult::PackDoesNotOpen:
      return nullptr;
    case RebuildResult::Rebuilt:
      return "sucessfully Optimized!";
    case RebuildResult::Failed:
      break;
  }
  return "Optimized fail!!";
}

RebuildResult PackRebuildWorker::RebuildWithOwnPack(const std::string& pack, const std::string& newPack) {
  SFileSystem own;
  return RebuildPack(own, pack, newPack);
}

bool PackRebuildWorker::Request(HWND window, const std::string& pack, bool packInUse, Rebuild rebuild) {
  if (Running()) return true;
  if (packInUse) return false;
  m_thread.Join();  // the last rebuild has ended; its handle goes
  m_window = window;
  m_pack = pack;
  m_rebuild = std::move(rebuild);
  return m_thread.Start(&PackRebuildWorker::Run, this);
}

unsigned PackRebuildWorker::Run(void* self) {
  auto* worker = static_cast<PackRebuildWorker*>(self);
  const std::string& pack = worker->m_pack;
  const std::string newPack = pack.substr(0, pack.find_last_of('\\') + 1) + "Optimized.sfs";
  const RebuildResult result = worker->m_rebuild(pack, newPack);
  ::PostMessageA(worker->m_window, WM_REBUILD_DONE, static_cast<WPARAM>(result), 0);
  return 0;
}

}  // namespace launcher
