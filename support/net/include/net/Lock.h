#pragma once
// The lock of one packet ring: a critical section on Windows, a mutex elsewhere.
#ifdef _WIN32
#include <windows.h>
#else
#include <mutex>
#endif

namespace net {

class Lock {
 public:
#ifdef _WIN32
  Lock() { ::InitializeCriticalSection(&m_section); }
  ~Lock() { ::DeleteCriticalSection(&m_section); }
  void lock() { ::EnterCriticalSection(&m_section); }
  void unlock() { ::LeaveCriticalSection(&m_section); }
#else
  Lock() = default;
  void lock() { m_mutex.lock(); }
  void unlock() { m_mutex.unlock(); }
#endif
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
#ifdef _WIN32
  CRITICAL_SECTION m_section;
#else
  std::mutex m_mutex;
#endif
};

}  // namespace net
