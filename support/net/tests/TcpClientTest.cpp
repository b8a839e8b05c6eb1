// The Winsock client against a loopback server: messages, sequence numbers, framing of real traffic,
// closing from either side, and what it refuses.
#include "LoopbackServer.h"
#include "net/SocketLayer.h"
#include "net/TcpClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace {

using net_test::LoopbackServer;
using Bytes = std::vector<uint8_t>;

// One notification as the window received it, kept so tests can count notifications and check
// wParam and lParam.
struct Note {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};
// Filled by NotifyProc on the test thread and cleared in SetUp, so counts cover one test only.
std::vector<Note> g_notes;
std::function<void()> g_onClosed;  // runs inside the WM_NET_CLOSED handler

// Records connected and closed notifications. std::exchange empties g_onClosed before calling it,
// so a callback runs for one close only, and the callback may set a new one.
LRESULT CALLBACK NotifyProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NET_CONNECTED || msg == WM_NET_CLOSED) {
    g_notes.push_back({msg, wParam, lParam});
    if (msg == WM_NET_CLOSED && g_onClosed) std::exchange(g_onClosed, nullptr)();
    return 0;
  }
  return ::DefWindowProcA(hwnd, msg, wParam, lParam);
}

// Counts the recorded notifications of one message kind.
int Count(UINT message) {
  int n = 0;
  for (const Note& note : g_notes)
    n += note.message == message;
  return n;
}

// Handles messages until `done` holds; false after `limitMs` (by default 20 s: a hang, not a slow machine).
bool PumpUntil(const std::function<bool()>& done, int limitMs = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    MSG msg;
    // Dispatches whatever is queued, then sleeps up to 10 ms or until input arrives. This way,
    // conditions that change without a message, such as Running(), are still polled.
    while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
      ::DispatchMessageA(&msg);
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return true;
}

// Handles whatever messages are waiting.
void Flush() {
  MSG msg;
  while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
    ::DispatchMessageA(&msg);
}

// Fills byte i with mark + 13*i (mod 256), so a shifted, dropped or repeated byte changes the
// content. The id is then written little-endian into the first two bytes. With mark 1 the bytes
// run 1, 14, 27, 40 and so on, before the id replaces the first two.
Bytes Packet(uint16_t id, int size, uint8_t mark) {
  Bytes packet(static_cast<size_t>(size));
  for (int i = 0; i < size; ++i)
    packet[i] = static_cast<uint8_t>(mark + i * 13);
  packet[0] = static_cast<uint8_t>(id);
  packet[1] = static_cast<uint8_t>(id >> 8);
  return packet;
}

// Servers that wait for the client to close must see it close before they go: declared after the server.
struct StopClientFirst {
  // Stops the client and waits for its thread. Because it is declared after the server, it is
  // destroyed first, so the client closes its end before the server's destructor waits for a
  // session blocked in WaitForPeerClose.
  ~StopClientFirst() {
    g_TcpClient.Stop();
    g_TcpClient.Join();
  }
};

class TcpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Winsock is started once for the whole suite; InitWinsock reports success as 1.
    ASSERT_EQ(InitWinsock(), 1);
    WNDCLASSA wc = {};
    wc.lpfnWndProc = NotifyProc;
    wc.hInstance = ::GetModuleHandleA(nullptr);
    wc.lpszClassName = "ks_net_notify";
    ::RegisterClassA(&wc);
  }
  void SetUp() override {
    g_notes.clear();
    // A message-only window: it receives the notifications but is never shown.
    window = ::CreateWindowExA(0, "ks_net_notify", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               ::GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
    // The edition size table is used, so ids 95 and 96 frame and ids without a size do not.
    net::FillEditionPacketLengths(g_PacketLength);
    // Notifications carry only this id's low 16 bits, 0x2345, as the tests check.
    ASSERT_EQ(g_TcpClient.SetNotifyWindow(window, 0x12345), 1);
  }
  void TearDown() override {
    // Stops and joins even when a test failed early, then drains any received packets so none
    // carry over into the next test.
    g_TcpClient.Stop();
    g_TcpClient.Join();
    auto slot = std::make_unique<SPacketSlot>();
    while (g_TcpClient.PopReceived(*slot)) {
    }
    ::DestroyWindow(window);
  }
  std::vector<Bytes> Collect(size_t count) {
    std::vector<Bytes> packets;
    auto slot = std::make_unique<SPacketSlot>();
    // Popping inside the predicate keeps draining while messages are pumped. Fewer than count
    // packets come back only after the 20 s limit.
    PumpUntil([&] {
      while (g_TcpClient.PopReceived(*slot))
        packets.emplace_back(slot->data, slot->data + slot->length);
      return packets.size() >= count;
    });
    return packets;
  }

  HWND window = nullptr;
};

TEST_F(TcpClientTest, ConversationThenStopEndsTheThread) {
  const Bytes info = Packet(95, 332, 1);
  const Bytes list = Packet(96, 432, 2);
  // 99 is not a sequence these requests get, so 0 and 1 below prove the server read both requests.
  uint32_t sequences[2] = {99, 99};
  LoopbackServer server([&](SOCKET s) {
    uint8_t request[16];
    for (uint32_t& sequence : sequences) {
      if (!net_test::ReceiveExactly(s, request, 16)) return;
      // The sequence sits in header bytes 4 to 7 of each 16-byte request.
      std::memcpy(&sequence, request + 4, 4);
    }
    // The reply in small pieces, then the list with it.
    net_test::SendAll(s, info.data(), 100);
    ::Sleep(50);
    // After a 50 ms pause, the remaining 232 bytes of the info reply and the whole 432-byte list
    // go out in one write. The client must therefore finish a split packet and also separate two
    // packets.
    Bytes rest(info.begin() + 100, info.end());
    rest.insert(rest.end(), list.begin(), list.end());
    net_test::SendAll(s, rest.data(), static_cast<int>(rest.size()));
    // Holding the connection open until the client closes it leaves the close to the client's
    // side.
    net_test::WaitForPeerClose(s);
  });
  StopClientFirst stopFirst;

  ASSERT_EQ(g_TcpClient.Start("127.0.0.1", server.Port()), 1);
  ASSERT_TRUE(PumpUntil([] { return Count(WM_NET_CONNECTED) == 1; }));
  EXPECT_EQ(g_notes[0].wParam, 0x2345u);  // the notify id's low 16 bits
  EXPECT_EQ(g_notes[0].lParam, 0);
  EXPECT_TRUE(g_TcpClient.Connected());
  // While a connection is up, a second Start returns 0.
  EXPECT_EQ(g_TcpClient.Start("127.0.0.1", server.Port()), 0);  // one connection at a time

  PatchInfoRequest first = net::MakePatchInfoRequest(30);
  PatchInfoRequest second = net::MakePatchInfoRequest(30);
  ASSERT_EQ(g_TcpClient.Send(&first, sizeof first), 1);
  ASSERT_EQ(g_TcpClient.Send(&second, sizeof second), 1);
  // Send numbers packets from 0 and writes each number back into the caller's struct.
  EXPECT_EQ(first.header.sequence, 0u);
  EXPECT_EQ(second.header.sequence, 1u);

  const std::vector<Bytes> packets = Collect(2);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0], info);
  EXPECT_EQ(packets[1], list);
  EXPECT_EQ(sequences[0], 0u);
  EXPECT_EQ(sequences[1], 1u);

  const auto stopAt = std::chrono::steady_clock::now();
  // Stop returns 1 because a connection was up. Join then waits for the thread, and the printed
  // time shows how quickly the thread notices.
  EXPECT_EQ(g_TcpClient.Stop(), 1);
  g_TcpClient.Join();
  const auto stopMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopAt).count();
  std::printf("connection thread ended %lld ms after Stop\n", static_cast<long long>(stopMs));
  // Delivers the WM_NET_CLOSED that was posted before the thread ended.
  Flush();
  EXPECT_FALSE(g_TcpClient.Running());
  EXPECT_FALSE(g_TcpClient.Connected());
  ASSERT_EQ(Count(WM_NET_CLOSED), 1);
  EXPECT_EQ(g_notes.back().lParam, 0);
  // A second Stop finds nothing to stop and posts no second close.
  EXPECT_EQ(g_TcpClient.Stop(), 0);
  EXPECT_EQ(Count(WM_NET_CLOSED), 1);
}

TEST_F(TcpClientTest, ServerCloseGivesOneClosedWithZero) {
  LoopbackServer server([](SOCKET) {});  // accepts and closes at once
  ASSERT_EQ(g_TcpClient.Start("127.0.0.1", server.Port()), 1);
  // A close by the peer counts as a normal end: exactly one WM_NET_CLOSED, with lParam 0.
  ASSERT_TRUE(PumpUntil([] { return Count(WM_NET_CLOSED) == 1; }));
  g_TcpClient.Join();
  Flush();
  EXPECT_EQ(Count(WM_NET_CONNECTED), 1);
  EXPECT_EQ(Count(WM_NET_CLOSED), 1);
  EXPECT_EQ(g_notes.back().lParam, 0);
  EXPECT_EQ(g_TcpClient.Stop(), 0);
}

TEST_F(TcpClientTest, StartsAgainFromTheHandlerOfItsClose) {
  int sessions = 0;
  LoopbackServer server([&](SOCKET s) {
    if (++sessions > 1) net_test::WaitForPeerClose(s);  // the first closes at once
  });
  StopClientFirst stopFirst;
  // Start runs inside the close handler, while the first connection's thread is ending, and must
  // still return 1.
  g_onClosed = [&] { EXPECT_EQ(g_TcpClient.Start("127.0.0.1", server.Port()), 1); };
  ASSERT_EQ(g_TcpClient.Start("127.0.0.1", server.Port()), 1);
  ASSERT_TRUE(PumpUntil([] { return Count(WM_NET_CONNECTED) == 2; }));
  EXPECT_EQ(Count(WM_NET_CLOSED), 1);
  EXPECT_EQ(g_TcpClient.Stop(), 1);
  g_TcpClient.Join();
  Flush();
  EXPECT_EQ(Count(WM_NET_CLOSED), 2);
}

TEST_F(TcpClientTest, AStartBeginsWithNoPacketOfTheConnectionBefore) {
  const Bytes info = Packet(95, 332, 1);
  int sessions = 0;
  LoopbackServer server([&](SOCKET s) {
    if (++sessions == 1) {
      net_test::SendAll(s, info.data(), static_cast<int>(info.size()));  // then closes
      return;
    }
    net_test::WaitForPeerClose(s);
  });
  StopClientFirst stopFirst;
  ASSERT_EQ(g_TcpClient.Start("127.0.0.1", server.Port()), 1);
  ASSERT_TRUE(PumpUntil([] { return Count(WM_NET_CLOSED) == 1; }));
  // Join makes sure the first thread is gone before the second Start.
  g_TcpClient.Join();
  // Nobody collected the reply of the first connection: it must not answer for the second.
  ASSERT_EQ(g_TcpClient.Start("127.0.0.1", server.Port()), 1);
  ASSERT_TRUE(PumpUntil([] { return Count(WM_NET_CONNECTED) == 2; }));
  SPacketSlot slot;
  // The first connection's unread 332-byte reply is not handed out after the new Start.
  EXPECT_FALSE(g_TcpClient.PopReceived(slot));
}

// A listener that never accepts, with its queue filled: a connect to it neither succeeds nor fails for minutes.
class FullListener {
 public:
  FullListener() {
    m_listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ::ntohs(address.sin_port);
    ::listen(m_listener, 1);
    // Eight non-blocking connects against a backlog of 1 that is never accepted fill the queue, so
    // later connects wait. Return values are not checked.
    for (int i = 0; i < 8; ++i) {
      SOCKET filler = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      u_long nonBlocking = 1;
      ::ioctlsocket(filler, FIONBIO, &nonBlocking);
      ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
      m_fillers.push_back(filler);
    }
  }
  ~FullListener() {
    for (SOCKET filler : m_fillers)
      ::closesocket(filler);
    ::closesocket(m_listener);
  }
  int Port() const { return m_port; }

 private:
  SOCKET m_listener;
  int m_port = 0;
  std::vector<SOCKET> m_fillers;
};

TEST_F(TcpClientTest, StopGivesUpAConnectThatHangs) {
  FullListener full;
  ASSERT_EQ(g_TcpClient.Start("127.0.0.1", full.Port()), 1);
  // 300 ms without any notification shows the connect is stuck rather than failed.
  EXPECT_FALSE(PumpUntil([] { return !g_notes.empty(); }, 300)) << "the connect was expected to hang";
  EXPECT_TRUE(g_TcpClient.Busy());
  // Stop returns 0 because no connection was made, yet it still ends the attempt.
  EXPECT_EQ(g_TcpClient.Stop(), 0);  // not connected
  ASSERT_TRUE(PumpUntil([] { return !g_TcpClient.Running(); }));
  g_TcpClient.Join();
  Flush();
  EXPECT_EQ(Count(WM_NET_CONNECTED), 0);
  ASSERT_EQ(Count(WM_NET_CLOSED), 1);
  // An abandoned or failed connect closes with lParam 1; a peer close gives 0.
  EXPECT_EQ(g_notes.back().lParam, 1);
  EXPECT_FALSE(g_TcpClient.Busy());
}

// Name look-ups that stand in for the system's: one that answers 127.0.0.1, one that hangs until released.
HANDLE g_releaseLookup = nullptr;
// Counts the hanging look-ups that have returned; only the look-up test uses it.
std::atomic<int> g_lookupsReturned{0};

bool LoopbackLookup(const char* name, in_addr& address) {
  if (std::strcmp(name, "patch.example") != 0) return false;
  address.s_addr = ::htonl(INADDR_LOOPBACK);
  return true;
}

// Blocks until the event is set or 10 s pass, then fails the look-up, so a thread left behind ends
// within 10 s at most.
bool HangingLookup(const char*, in_addr&) {
  ::WaitForSingleObject(g_releaseLookup, 10000);
  ++g_lookupsReturned;
  return false;
}

// The system's look-up again after the test.
struct SystemLookupAfterwards {
  // SetNameLookup(nullptr) puts the system's look-up back, even when an assertion returns early.
  ~SystemLookupAfterwards() { g_TcpClient.SetNameLookup(nullptr); }
};

// Stop while the name server does not answer: the connection ends at once with WM_NET_CLOSED lParam 1, and
// the look-up, still waiting, is left behind.
TEST_F(TcpClientTest, StopDoesNotWaitForAHangingNameLookUp) {
  // Manual-reset and initially unset, so every waiting look-up stays blocked until SetEvent.
  g_releaseLookup = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(g_releaseLookup, nullptr);
  SystemLookupAfterwards restore;
  g_TcpClient.SetNameLookup(&HangingLookup);
  ASSERT_EQ(g_TcpClient.Start("patch.example", 1), 1);
  EXPECT_FALSE(PumpUntil([] { return !g_notes.empty(); }, 300)) << "the look-up was expected to hang";
  EXPECT_TRUE(g_TcpClient.Busy());
  const auto stopAt = std::chrono::steady_clock::now();
  EXPECT_EQ(g_TcpClient.Stop(), 0);
  g_TcpClient.Join();
  std::printf(
      "connection thread ended %lld ms after Stop during the look-up\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopAt).count()));
  // A zero count after Join shows the connection thread ended without waiting for the blocked
  // look-up.
  EXPECT_EQ(g_lookupsReturned, 0) << "Join waited for the look-up";
  Flush();
  ASSERT_EQ(Count(WM_NET_CLOSED), 1);
  EXPECT_EQ(g_notes.back().lParam, 1);
  EXPECT_FALSE(g_TcpClient.Busy());

  // The next connection looks its name up anew; the one left behind ends on its own.
  g_TcpClient.SetNameLookup(&LoopbackLookup);
  LoopbackServer server([](SOCKET s) { net_test::WaitForPeerClose(s); });
  StopClientFirst stopFirst;
  // The new connection uses LoopbackLookup while the abandoned look-up is still blocked.
  ASSERT_EQ(g_TcpClient.Start("patch.example", server.Port()), 1);
  EXPECT_TRUE(PumpUntil([] { return Count(WM_NET_CONNECTED) == 1; }));
  ::SetEvent(g_releaseLookup);
  // Releasing the old look-up and waiting for it to return keeps it from running past the end of
  // the test.
  EXPECT_TRUE(PumpUntil([] { return g_lookupsReturned == 1; }));
}

TEST_F(TcpClientTest, NothingListeningGivesClosedWithOne) {
  // UnusedPort gives a port with no listener, so the connect is refused.
  ASSERT_EQ(g_TcpClient.Start("127.0.0.1", net_test::UnusedPort()), 1);
  ASSERT_TRUE(PumpUntil([] { return Count(WM_NET_CLOSED) == 1; }));
  g_TcpClient.Join();
  Flush();
  EXPECT_EQ(Count(WM_NET_CONNECTED), 0);
  EXPECT_EQ(Count(WM_NET_CLOSED), 1);
  EXPECT_EQ(g_notes.back().lParam, 1);
  // Failure notifications carry the same low 16 bits of the notify id.
  EXPECT_EQ(g_notes.back().wParam, 0x2345u);
}

TEST_F(TcpClientTest, UnframeableStreamClosesTheConnection) {
  const Bytes stray = Packet(7, 300, 5);  // an id without a size
  LoopbackServer server([&](SOCKET s) {
    // Sends 40 × 300 = 12,000 bytes of an id without a size. SendAll fails once the client has
    // closed, which ends the loop.
    for (int i = 0; i < 40; ++i)  // more than the assembly buffer holds
      if (!net_test::SendAll(s, stray.data(), static_cast<int>(stray.size()))) break;
    net_test::WaitForPeerClose(s);
  });
  ASSERT_EQ(g_TcpClient.Start("127.0.0.1", server.Port()), 1);
  ASSERT_TRUE(PumpUntil([] { return Count(WM_NET_CLOSED) == 1; }));
  g_TcpClient.Join();
  // The client ends the stream itself, yet closes with lParam 0 and keeps no packet from it.
  EXPECT_EQ(g_notes.back().lParam, 0);
  SPacketSlot slot;
  EXPECT_FALSE(g_TcpClient.PopReceived(slot));
}

TEST_F(TcpClientTest, HostNameIsCutAtItsFirstLineEnd) {
  LoopbackServer server([](SOCKET s) { net_test::WaitForPeerClose(s); });
  StopClientFirst stopFirst;
  // Everything from the first newline on is ignored, so this connects to 127.0.0.1.
  ASSERT_EQ(g_TcpClient.Start("127.0.0.1\nrest of the line", server.Port()), 1);
  ASSERT_TRUE(PumpUntil([] { return Count(WM_NET_CONNECTED) == 1; }));
  // The connect completes in the system before the server's accept returns.
  EXPECT_TRUE(PumpUntil([&] { return server.Accepted() == 1; }));
}

TEST_F(TcpClientTest, Refusals) {
  // A 128-character host and a null host are both refused at Start, and no thread is left running.
  const std::string longHost(128, 'a');
  EXPECT_EQ(g_TcpClient.Start(longHost.c_str(), 1), 0);
  EXPECT_EQ(g_TcpClient.Start(nullptr, 1), 0);
  EXPECT_FALSE(g_TcpClient.Running());
  EXPECT_EQ(g_TcpClient.Stop(), 0);
  EXPECT_EQ(g_TcpClient.SetNotifyWindow(nullptr, 1), 0);
  Bytes packet(4097, 0);
  // 11 bytes is shorter than the 12-byte header, and 4097 exceeds the 4096 limit. Both are
  // refused, as is a null buffer.
  EXPECT_EQ(g_TcpClient.Send(packet.data(), 11), 0);
  EXPECT_EQ(g_TcpClient.Send(packet.data(), 4097), 0);
  EXPECT_EQ(g_TcpClient.Send(nullptr, 16), 0);
  Flush();
  // No refusal posts a notification.
  EXPECT_TRUE(g_notes.empty());
}

}  // namespace
