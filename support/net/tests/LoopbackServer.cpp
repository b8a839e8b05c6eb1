/*
 * A test server on the loopback address. The constructor binds a listener to a port the system
 * picks, and a thread accepts connections one at a time, running the session callback on each and
 * then closing it. The destructor sets m_stopping and connects once itself, so the blocked accept
 * returns before the thread is joined. The helpers loop recv or send until the whole length has
 * moved or the peer has closed.
 */
#include "LoopbackServer.h"

#include <ws2tcpip.h>

namespace net_test {

namespace {

SOCKET ListenOnLoopback(int& port) {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname reads the chosen one back.
  address.sin_port = 0;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  port = ::ntohs(address.sin_port);
  return listener;
}

}  // namespace

LoopbackServer::LoopbackServer(Session session) : m_session(std::move(session)) {
  m_listener = ListenOnLoopback(m_port);
  ::listen(m_listener, 4);
  m_thread = std::thread([this] {
    for (;;) {
      SOCKET connection = ::accept(m_listener, nullptr, nullptr);
      if (connection == INVALID_SOCKET) return;
      // The destructor's own wake connection arrives with m_stopping set; it is closed and the
      // loop ends.
      if (m_stopping) {
        ::closesocket(connection);
        return;
      }
      ++m_accepted;
      // Sessions run one after another on this thread, and the next accept waits until the
      // callback returns.
      m_session(connection);
      ::closesocket(connection);
    }
  });
}

LoopbackServer::~LoopbackServer() {
  // A connection of our own wakes the accept.
  m_stopping = true;
  SOCKET wake = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  address.sin_port = ::htons(static_cast<u_short>(m_port));
  ::connect(wake, reinterpret_cast<sockaddr*>(&address), sizeof address);
  m_thread.join();
  ::closesocket(wake);
  ::closesocket(m_listener);
}

bool ReceiveExactly(SOCKET socket, void* buffer, int length) {
  auto* at = static_cast<char*>(buffer);
  while (length > 0) {
    const int n = ::recv(socket, at, length, 0);
    // A peer close (0) or an error both give false, possibly after part of the buffer was filled.
    if (n <= 0) return false;
    at += n;
    length -= n;
  }
  return true;
}

bool SendAll(SOCKET socket, const void* data, int length) {
  const auto* at = static_cast<const char*>(data);
  while (length > 0) {
    const int n = ::send(socket, at, length, 0);
    if (n <= 0) return false;
    at += n;
    length -= n;
  }
  return true;
}

bool WaitForPeerClose(SOCKET socket) {
  char byte;
  for (;;) {
    const int n = ::recv(socket, &byte, 1, 0);
    // recv returns 0 only on an orderly close; data bytes are read and discarded.
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

int UnusedPort() {
  int port = 0;
  // Binds a loopback listener only to learn a port the system picked, then closes it and returns
  // the number.
  SOCKET socket = ListenOnLoopback(port);
  ::closesocket(socket);
  return port;
}

}  // namespace net_test
