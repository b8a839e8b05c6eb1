#include "net/TcpClient.h"

#include <ws2tcpip.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

CTcpClient g_TcpClient;

namespace {

constexpr int kReceiveBufferBytes = 4096;
constexpr DWORD kShutdownWaitMs = 2000;

// The socket of the connection thread in non-blocking mode; a read or send that would wait reports so.
class WinsockStream : public net::ByteSocket {
 public:
  WinsockStream(SOCKET socket, const std::atomic<int32_t>& stop) : m_socket(socket), m_stop(stop) {}

  int Read(uint8_t* buffer, int room) override {
    const int n = ::recv(m_socket, reinterpret_cast<char*>(buffer), room, 0);
    if (n >= 0) return n;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
  }
  int Write(const uint8_t* data, int length) override {
    const int n = ::send(m_socket, reinterpret_cast<const char*>(data), length, 0);
    if (n >= 0) return n;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
  }
  void OnReceived(int received, int held) override {
    char note[64];
    std::snprintf(note, sizeof note, "\r\nReceived : %d ,Total : %d", received, held);
    ::OutputDebugStringA(note);
  }
  void OnPacketSent(int length) override {
    char note[48];
    std::snprintf(note, sizeof note, "\r\n suc : %d bytes", length);
    ::OutputDebugStringA(note);
  }
  bool StopRequested() const override { return m_stop != 0; }

 private:
  SOCKET m_socket;
  const std::atomic<int32_t>& m_stop;
};

bool SystemLookup(const char* name, in_addr& address) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  const bool ok = found->ai_family == AF_INET && found->ai_addrlen >= sizeof(sockaddr_in) && found->ai_addr != nullptr;
  if (ok) address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return ok;
}

// One look-up, held by the thread that runs it and by the connection thread that waits for it; the last to let go
// frees it. The look-up thread touches nothing else, so it may outlive the connection and the client.
struct Lookup {
  std::atomic<int> holders{2};
  HANDLE done = nullptr;
  CTcpClient::NameLookup lookup = nullptr;
  char name[CTcpClient::kMaxHostChars + 1] = {};
  in_addr address = {};
  bool found = false;
};

void Release(Lookup* lookup) {
  if (--lookup->holders != 0) return;
  ::CloseHandle(lookup->done);
  delete lookup;
}

DWORD WINAPI RunLookup(void* raw) {
  auto* lookup = static_cast<Lookup*>(raw);
  lookup->found = lookup->lookup(lookup->name, lookup->address);
  ::SetEvent(lookup->done);
  Release(lookup);
  return 0;
}

}  // namespace

CTcpClient::CTcpClient() : m_lookup(&SystemLookup), m_stream(g_PacketLength) {
  m_wake = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
  m_socketEvent = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

CTcpClient::~CTcpClient() {
  // At exit: a connection thread still running is asked to leave (a name look-up is left behind on its own
  // thread). One that does not end in time is left to the end of the process: it sees the shutdown and leaves
  // without touching the rings or the windows.
  if (m_thread != nullptr) {
    m_shutdown = 1;
    m_stop = 1;
    ::SetEvent(m_wake);
    if (::WaitForSingleObject(m_thread, kShutdownWaitMs) != WAIT_OBJECT_0) return;
    ::CloseHandle(m_thread);
    m_thread = nullptr;
  }
  ::CloseHandle(m_wake);
  ::CloseHandle(m_socketEvent);
}

int CTcpClient::SetNotifyWindow(HWND window, int notifyId) {
  if (window == nullptr) return 0;
  m_notifyWindow = window;
  m_notifyId = notifyId;
  m_sendSequence = 0;
  return 1;
}

void CTcpClient::SetNameLookup(NameLookup lookup) { m_lookup = lookup != nullptr ? lookup : &SystemLookup; }

bool CTcpClient::Running() const { return m_thread != nullptr && ::WaitForSingleObject(m_thread, 0) == WAIT_TIMEOUT; }

bool CTcpClient::Busy() const {
  const int32_t phase = m_phase;
  return phase == kConnecting || phase == kConnected;
}

void CTcpClient::Join() {
  if (m_thread == nullptr) return;
  // The thread may be waiting in SendMessage to this thread: handle sent messages while waiting.
  while (::MsgWaitForMultipleObjects(1, &m_thread, FALSE, INFINITE, QS_SENDMESSAGE) == WAIT_OBJECT_0 + 1) {
    MSG msg;
    ::PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
  ::CloseHandle(m_thread);
  m_thread = nullptr;
  m_threadId = 0;
}

int CTcpClient::Start(const char* host, int port) {
  if (host == nullptr || std::strlen(host) > kMaxHostChars || Busy()) return 0;
  // The previous thread has done all its work. It may still wait for its last message to be handled; unless
  // that handler is the caller (starting again from there), wait until it has ended.
  if (m_thread != nullptr && !::InSendMessage()) Join();
  if (m_thread != nullptr) ::CloseHandle(m_thread);
  m_thread = nullptr;
  std::snprintf(m_host, sizeof m_host, "%s", host);
  m_port = port;
  m_stop = 0;
  m_stream.Reset();
  // Packets of an earlier connection decide nothing on this one.
  m_received.Clear();
  m_toSend.Clear();
  ::ResetEvent(m_wake);
  DWORD id = 0;
  // Created suspended so that the connect runs at its raised priority from the start.
  HANDLE thread = ::CreateThread(nullptr, 0, &CTcpClient::ThreadProc, this, CREATE_SUSPENDED, &id);
  if (thread == nullptr) return 0;
  m_thread = thread;
  m_threadId = id;
  m_phase = kConnecting;
  ::SetThreadPriority(thread, THREAD_PRIORITY_ABOVE_NORMAL);
  ::ResumeThread(thread);
  return 1;
}

int CTcpClient::Send(void* packet, int length) {
  if (!m_toSend.PushSequenced(static_cast<uint8_t*>(packet), length, m_sendSequence)) return 0;
  ::SetEvent(m_wake);
  return 1;
}

bool CTcpClient::PopReceived(SPacketSlot& slot) { return m_received.Pop(slot); }

int CTcpClient::Stop() {
  if (!m_connected) {
    // A connection still being made is given up (WM_NET_CLOSED with lParam 1 follows), so that nobody waits
    // for a peer that never answers.
    if (m_phase == kConnecting) {
      m_stop = 1;
      ::SetEvent(m_wake);
    }
    return 0;
  }
  m_stop = 1;
  ::SetEvent(m_wake);
  return 1;
}

DWORD WINAPI CTcpClient::ThreadProc(void* self) {
  static_cast<CTcpClient*>(self)->Run();
  return 0;
}

void CTcpClient::Notify(UINT message, LPARAM lParam) {
  if (m_shutdown) return;  // the windows are gone
  ::SendMessageA(m_notifyWindow, message, static_cast<WPARAM>(m_notifyId & 0xFFFF), lParam);
}

void CTcpClient::NotifyClosed(LPARAM lParam) {
  // The thread's last touch of this object: after it, a new Start may reuse everything.
  const HWND window = m_notifyWindow;
  const WPARAM id = static_cast<WPARAM>(m_notifyId & 0xFFFF);
  const bool shutdown = m_shutdown != 0;
  m_phase = kFinished;
  if (!shutdown) ::SendMessageA(window, WM_NET_CLOSED, id, lParam);
}

void CTcpClient::Run() {
  if (!Connect()) {
    NotifyClosed(1);
    return;
  }
  m_connected = 1;
  m_phase = kConnected;
  Notify(WM_NET_CONNECTED, 0);
  ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_NORMAL);
  RunIo();
  CloseConnection();
}

bool CTcpClient::Connect() {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(static_cast<u_short>(m_port & 0xFFFF));
  address.sin_addr.s_addr = ::inet_addr(m_host);

  m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (m_socket == INVALID_SOCKET) return false;
  bool ok = true;
  if (address.sin_addr.s_addr == INADDR_NONE) {
    char name[sizeof m_host];
    std::memcpy(name, m_host, sizeof name);
    name[std::strcspn(name, "\n")] = '\0';
    ok = LookUpUnlessStopped(name, address.sin_addr);
  }
  const int receiveBuffer = kReceiveBufferBytes;
  const BOOL on = TRUE;
  ok =
      ok && !m_shutdown && !m_stop &&
      ::WSAEventSelect(m_socket, m_socketEvent, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != SOCKET_ERROR &&
      ConnectUnlessStopped(address) &&
      ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
                   sizeof receiveBuffer) != SOCKET_ERROR &&
      ::setsockopt(m_socket, SOL_SOCKET, SO_OOBINLINE, reinterpret_cast<const char*>(&on), sizeof on) != SOCKET_ERROR &&
      ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != SOCKET_ERROR &&
      !m_shutdown;
  if (!ok) {
    ::closesocket(m_socket);
    m_socket = INVALID_SOCKET;
  }
  return ok;
}

bool CTcpClient::ConnectUnlessStopped(const sockaddr_in& address) {
  // The socket is non-blocking (WSAEventSelect): the connect goes on while this thread waits for its end
  // or for a stop request, so a peer that never answers holds up no Stop and no exit.
  if (::connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != SOCKET_ERROR) return true;
  if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
  const HANDLE events[2] = {m_socketEvent, m_wake};
  for (;;) {
    if (m_stop || m_shutdown) return false;
    WSANETWORKEVENTS happened = {};
    if (::WSAEnumNetworkEvents(m_socket, m_socketEvent, &happened) == SOCKET_ERROR) return false;
    if (happened.lNetworkEvents & FD_CONNECT) return happened.iErrorCode[FD_CONNECT_BIT] == 0;
    ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
  }
}

bool CTcpClient::LookUpUnlessStopped(const char* name, in_addr& address) {
  // A name server that never answers holds up only the look-up's own thread: a stop request ends the wait, and
  // the look-up, left behind, frees its record when it returns.
  auto* lookup = new (std::nothrow) Lookup;
  if (lookup == nullptr) return false;
  lookup->done = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  lookup->lookup = m_lookup;
  std::snprintf(lookup->name, sizeof lookup->name, "%s", name);
  HANDLE thread = lookup->done != nullptr ? ::CreateThread(nullptr, 0, &RunLookup, lookup, 0, nullptr) : nullptr;
  if (thread == nullptr) {
    if (lookup->done != nullptr) ::CloseHandle(lookup->done);
    delete lookup;
    return false;
  }
  ::CloseHandle(thread);
  const HANDLE events[2] = {lookup->done, m_wake};
  bool found = false;
  while (!m_stop && !m_shutdown) {
    if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
      found = lookup->found;
      if (found) address = lookup->address;
      break;
    }
  }
  Release(lookup);
  return found;
}

void CTcpClient::RunIo() {
  WinsockStream socket(m_socket, m_stop);
  const HANDLE events[2] = {m_socketEvent, m_wake};
  for (;;) {
    if (m_stop) return;
    WSANETWORKEVENTS happened = {};
    if (::WSAEnumNetworkEvents(m_socket, m_socketEvent, &happened) == SOCKET_ERROR) return;
    // Read on every round, not only on FD_READ: the wait for the connect may already have taken the first
    // FD_READ, and a read that finds nothing costs one call.
    if (m_stream.ReceiveAvailable(socket, m_received) != net::StreamState::Open) return;
    if (m_stream.SendQueued(socket, m_toSend) != net::StreamState::Open) return;
    ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
  }
}

void CTcpClient::CloseConnection() {
  ::closesocket(m_socket);
  m_socket = INVALID_SOCKET;
  m_connected = 0;
  m_stop = 0;
  NotifyClosed(0);
}
