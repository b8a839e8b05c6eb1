#pragma once
// Worker threads that report to a window. A started thread is joined before its owner goes away.
#include <windows.h>

namespace ks {

class WorkerThread {
 public:
  using Procedure = unsigned (*)(void* argument);

  WorkerThread() = default;
  ~WorkerThread() { Join(); }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts `procedure(argument)`; false when a thread of this object still exists or creation failed.
  bool Start(Procedure procedure, void* argument, int priority = THREAD_PRIORITY_NORMAL);
  // Waits for the thread to end (no-op when none was started) and returns its exit code.
  DWORD Join();
  // Started and not yet ended.
  bool Running() const { return m_handle != nullptr && ::WaitForSingleObject(m_handle, 0) == WAIT_TIMEOUT; }

 private:
  HANDLE m_handle = nullptr;
  DWORD m_id = 0;
};

}  // namespace ks
