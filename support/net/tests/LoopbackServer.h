#pragma once
// A TCP server on 127.0.0.1 at a port the system picks. Each accepted connection is handed to the session
// function on the server's thread, one after the other, until the server is destroyed.
#include <winsock2.h>

#include <atomic>
#include <functional>
#include <thread>

namespace net_test {

class LoopbackServer {
 public:
  using Session = std::function<void(SOCKET connection)>;

  explicit LoopbackServer(Session session);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const { return m_port; }
  int Accepted() const { return m_accepted; }

 private:
  Session m_session;
  SOCKET m_listener = INVALID_SOCKET;
  int m_port = 0;
  std::atomic<int> m_accepted{0};
  std::atomic<bool> m_stopping{false};
  std::thread m_thread;
};

bool ReceiveExactly(SOCKET socket, void* buffer, int length);
bool SendAll(SOCKET socket, const void* data, int length);
// Waits until the peer closes (or the wait fails); true when it closed.
bool WaitForPeerClose(SOCKET socket);
// A port on 127.0.0.1 where nothing listens: one the system gave, released again.
int UnusedPort();

}  // namespace net_test
