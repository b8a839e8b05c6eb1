// Processor time of a connected client that has nothing to do, measured over a few seconds, beside a
// client thread that polls its socket with a 1-microsecond select the way the older client did.
// Usage: net_idle_cpu [seconds]
#include "LoopbackServer.h"
#include "net/SocketLayer.h"
#include "net/TcpClient.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// FILETIME counts 100-ns units. The two halves are joined to 64 bits, and kernel plus user time is
// divided by 1e7; 25,000,000 units give 2.5 s.
double Seconds(const FILETIME& kernel, const FILETIME& user) {
  auto value = [](const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return static_cast<double>(value(kernel) + value(user)) / 1e7;
}

// Measured process-wide, so the loopback server thread and the message pumping count toward the
// client's figure.
double ProcessCpu() {
  FILETIME created, exited, kernel, user;
  ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
  return Seconds(kernel, user);
}

double ThreadCpu(HANDLE thread) {
  FILETIME created, exited, kernel, user;
  ::GetThreadTimes(thread, &created, &exited, &kernel, &user);
  return Seconds(kernel, user);
}

// Pumps messages for ms milliseconds. Comparing the signed difference keeps the loop correct when
// GetTickCount wraps. MsgWaitForMultipleObjects sleeps until input arrives or the remaining time
// is up.
void PumpFor(DWORD ms) {
  const DWORD end = ::GetTickCount() + ms;
  for (DWORD now = ::GetTickCount(); static_cast<int32_t>(end - now) > 0; now = ::GetTickCount()) {
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, end - now, QS_ALLINPUT);
    MSG msg;
    while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
      ::DispatchMessageA(&msg);
  }
}

// 0 while connecting, 1 after WM_NET_CONNECTED and -1 after WM_NET_CLOSED; main polls it.
std::atomic<int> g_connected{0};

LRESULT CALLBACK NotifyProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NET_CONNECTED) g_connected = 1;
  if (msg == WM_NET_CLOSED) g_connected = -1;
  return ::DefWindowProcA(hwnd, msg, wParam, lParam);
}

// The older I/O loop on an idle connected socket: select with a 1-microsecond time-out, over and over.
double PollingClientCpu(int port, DWORD ms) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  address.sin_port = ::htons(static_cast<u_short>(port));
  // Returns -1 when the connect fails.
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  std::atomic<bool> stop{false};
  double cpu = 0;
  std::thread poller([&] {
    // A real handle to the poller thread, so GetThreadTimes reads that thread's time alone.
    HANDLE self = ::OpenThread(THREAD_QUERY_INFORMATION, FALSE, ::GetCurrentThreadId());
    const double before = ThreadCpu(self);
    while (!stop) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(s, &readable);
      // With a 1-microsecond wait, select returns almost at once and the loop spins.
      timeval wait = {0, 1};
      ::select(0, &readable, nullptr, nullptr, &wait);
    }
    cpu = ThreadCpu(self) - before;
    ::CloseHandle(self);
  });
  ::Sleep(ms);
  stop = true;
  poller.join();
  ::closesocket(s);
  return cpu;
}

}  // namespace

int main(int argc, char** argv) {
  // Seconds from the first argument (default 5), turned into milliseconds: "2.5" gives 2500.
  const DWORD ms = static_cast<DWORD>((argc > 1 ? std::atof(argv[1]) : 5.0) * 1000);
  InitWinsock();
  net_test::LoopbackServer server([](SOCKET s) { net_test::WaitForPeerClose(s); });

  WNDCLASSA wc = {};
  wc.lpfnWndProc = NotifyProc;
  wc.hInstance = ::GetModuleHandleA(nullptr);
  wc.lpszClassName = "ks_idle_notify";
  ::RegisterClassA(&wc);
  HWND window = ::CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  net::FillMainDialogPacketLengths(g_PacketLength);
  g_TcpClient.SetNotifyWindow(window, 1);
  g_TcpClient.Start("127.0.0.1", server.Port());
  // Waits at most 500 × 10 ms = 5 s for the connect.
  for (int i = 0; i < 500 && g_connected == 0; ++i)
    PumpFor(10);
  if (g_connected != 1) {
    std::fprintf(stderr, "the client did not connect\n");
    return 1;
  }
  PumpFor(200);  // let the connection settle
  const double before = ProcessCpu();
  PumpFor(ms);
  const double client = ProcessCpu() - before;
  g_TcpClient.Stop();
  g_TcpClient.Join();

  // Connects to the same server, whose session waits for the close, and polls for the same length
  // of time.
  const double polling = PollingClientCpu(server.Port(), ms);
  const double wall = ms / 1000.0;
  // Percent of one core: 0.05 s over 5 s prints 1.00%.
  std::printf("idle connected client: %.3f s processor time in %.1f s (%.2f%% of one core)\n", client, wall,
              100.0 * client / wall);
  std::printf("1-microsecond select polling: %.3f s processor time in %.1f s (%.2f%% of one core)\n", polling, wall,
              100.0 * polling / wall);
  return 0;
}
