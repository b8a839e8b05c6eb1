/*
 * Starts worker threads via _beginthreadex, passing a heap record with the procedure and argument
 * that the new thread frees; Join waits, closes the handle and resets the object so it can start
 * again.
 */
#include "platform/Thread.h"

#include <process.h>

#include <memory>

namespace ks {

namespace {
struct StartRecord {
  WorkerThread::Procedure procedure;
  void* argument;
};

unsigned __stdcall ThreadStart(void* raw) {
  std::unique_ptr<StartRecord> record(static_cast<StartRecord*>(raw));
  return record->procedure(record->argument);
}
}  // namespace

bool WorkerThread::Start(Procedure procedure, void* argument, int priority) {
  if (m_handle != nullptr) return false;
  auto record = std::make_unique<StartRecord>(StartRecord{procedure, argument});
  unsigned id = 0;
  // Created suspended so that the priority is in place before the procedure runs.
  const uintptr_t handle = _beginthreadex(nullptr, 0, &ThreadStart, record.get(), CREATE_SUSPENDED, &id);
  if (handle == 0) return false;
  // From here the new thread owns the record and frees it in ThreadStart.
  record.release();
  m_handle = reinterpret_cast<HANDLE>(handle);
  m_id = id;
  ::SetThreadPriority(m_handle, priority);
  ::ResumeThread(m_handle);
  return true;
}

DWORD WorkerThread::Join() {
  if (m_handle == nullptr) return 0;
  DWORD code = 0;
  // A thread joining itself would wait forever, so it only closes the handle and reports 0.
  if (::GetCurrentThreadId() != m_id) {
    ::WaitForSingleObject(m_handle, INFINITE);
    ::GetExitCodeThread(m_handle, &code);
  }
  ::CloseHandle(m_handle);
  m_handle = nullptr;
  m_id = 0;
  return code;
}

}  // namespace ks
