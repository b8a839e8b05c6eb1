#pragma once
// The one TCP connection to the login and patch server. A thread of its own connects and then carries the
// connection: it cuts the incoming stream into packets by their id (sizes from g_PacketLength) and queues
// them, and sends what the window thread has queued. The window learns of connect and close through
// WM_NET_CONNECTED and WM_NET_CLOSED and collects packets with PopReceived.
//
// The connection thread owns the socket: it alone closes it, and it sends exactly one WM_NET_CLOSED per
// Start (lParam 1 when no connection was made, 0 when an established one ended). It waits on the socket
// and on a wake-up event, so an idle connection costs no processor time. A host name is looked up on a thread of
// its own that a stop leaves behind, so neither Stop nor the end of the program waits for a name server.
#include <winsock2.h>

#include "net/PacketChannel.h"
#include "net/NetMessages.h"
#include "net/PacketStream.h"

#include <atomic>
#include <cstdint>

class CTcpClient : public PacketChannel {
 public:
  static constexpr int kMaxHostChars = 127;
  // Looks up the IPv4 address of a host name; false when it has none.
  using NameLookup = bool (*)(const char* name, in_addr& address);

  CTcpClient();
  ~CTcpClient();
  CTcpClient(const CTcpClient&) = delete;
  CTcpClient& operator=(const CTcpClient&) = delete;

  // A null window: 0 and nothing changes; else stores both, resets the send sequence to 0 and returns 1.
  int SetNotifyWindow(HWND window, int notifyId);
  // Starts a connection to `host` (a dotted IPv4 address or a name, at most 127 characters) and `port`, with
  // empty packet queues. 0 when the host does not fit, a connection is being made or is open, or the thread cannot be
  // created.
  int Start(const char* host, int port);
  int Send(void* packet, int length) override;
  bool PopReceived(SPacketSlot& slot) override;
  // Not connected: 0 (a connection still being made is given up, with WM_NET_CLOSED lParam 1 from its
  // thread). Else asks the connection thread to close and returns 1 at once; WM_NET_CLOSED follows from
  // that thread.
  int Stop() override;

  bool Connected() const { return m_connected != 0; }
  // Connecting or connected: WM_NET_CLOSED is still to come.
  bool Busy() const;
  // A connection thread exists and has not ended.
  bool Running() const;
  // Waits until the connection thread has ended, handling messages sent to this thread meanwhile.
  void Join();
  // The look-up of later Starts: the system's by default and for null; tests put in their own.
  void SetNameLookup(NameLookup lookup);

 private:
  static DWORD WINAPI ThreadProc(void* self);
  void Run();
  // Resolves, connects and sets the socket options; false (socket closed) on any failure or a stop request.
  bool Connect();
  bool ConnectUnlessStopped(const sockaddr_in& address);
  bool LookUpUnlessStopped(const char* name, in_addr& address);
  void RunIo();
  void CloseConnection();
  void Notify(UINT message, LPARAM lParam);
  void NotifyClosed(LPARAM lParam);

  enum Phase : int32_t { kIdle, kConnecting, kConnected, kFinished };

  std::atomic<int32_t> m_connected{0};
  std::atomic<int32_t> m_phase{kIdle};
  DWORD m_threadId = 0;
  HANDLE m_thread = nullptr;
  std::atomic<int32_t> m_stop{0};
  std::atomic<int32_t> m_shutdown{0};  // the process is ending: the thread leaves as soon as it can
  HWND m_notifyWindow = nullptr;
  SOCKET m_socket = INVALID_SOCKET;
  char m_host[kMaxHostChars + 1] = {};
  int32_t m_port = 0;
  int32_t m_notifyId = 0;
  uint32_t m_sendSequence = 0;
  HANDLE m_wake = nullptr;         // auto-reset: Send and Stop wake the connection thread
  HANDLE m_socketEvent = nullptr;  // network events of the socket
  NameLookup m_lookup;
  net::PacketRing m_received;
  net::PacketRing m_toSend;
  net::PacketStream m_stream;
};

extern CTcpClient g_TcpClient;
