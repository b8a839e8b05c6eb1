// Starts the launcher program in a temporary game folder under wine, checks its window, saves a screenshot
// and closes it with its button.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "Cp949.h"
#include "TestFiles.h"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>
#include <vector>

using launcher_test::Cp949;
using test_files::ScratchFolder;
using test_files::WinePath;

namespace {

// A version server that accepts connections on 127.0.0.1:7778 and never answers: an update road that
// asks it stays busy until the server lets go, so the window can be looked at in peace.
class SilentServer {
 public:
  SilentServer() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    m_listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(7778);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Another test's server may still be letting go of the port.
    bool bound = false;
    for (int attempt = 0; attempt < 50 && !bound; ++attempt) {
      bound = ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!bound || ::listen(m_listener, 8) != 0) {
      ::closesocket(m_listener);
      m_listener = INVALID_SOCKET;
      return;
    }
    m_thread = std::thread([this] {
      for (;;) {
        SOCKET client = ::accept(m_listener, nullptr, nullptr);
        if (client == INVALID_SOCKET) return;
        m_clients.push_back(client);
      }
    });
  }
  ~SilentServer() { LetGo(); }
  void LetGo() {
    if (m_listener != INVALID_SOCKET) ::closesocket(m_listener);
    m_listener = INVALID_SOCKET;
    if (m_thread.joinable()) m_thread.join();
    for (SOCKET client : m_clients)
      ::closesocket(client);
    m_clients.clear();
  }

 private:
  SOCKET m_listener = INVALID_SOCKET;
  std::thread m_thread;
  std::vector<SOCKET> m_clients;
};

std::string ControlText(HWND control) {
  char text[512] = {};
  DWORD_PTR copied = 0;
  ::SendMessageTimeoutA(control, WM_GETTEXT, sizeof(text), reinterpret_cast<LPARAM>(text), SMTO_BLOCK, 5000, &copied);
  return text;
}

// The visible window of `process` titled `title`, waited for up to 30 seconds.
HWND FindProcessWindow(DWORD process, const std::string& title) {
  struct Search {
    DWORD process;
    std::string title;
    HWND found;
  } search{process, title, nullptr};
  for (int i = 0; i < 300 && search.found == nullptr; ++i) {
    ::EnumWindows(
        [](HWND hwnd, LPARAM param) -> BOOL {
          auto* s = reinterpret_cast<Search*>(param);
          DWORD owner = 0;
          ::GetWindowThreadProcessId(hwnd, &owner);
          if (owner != s->process || !::IsWindowVisible(hwnd) || ControlText(hwnd) != s->title) return TRUE;
          s->found = hwnd;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (search.found == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return search.found;
}

void PutBigEndian(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void PutChunk(std::string& out, const char* type, const std::string& data) {
  PutBigEndian(out, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  PutBigEndian(out, static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// Saves the screen area of `window` as an RGB PNG; false when nothing could be captured.
bool SaveScreenshot(HWND window, const std::filesystem::path& file) {
  RECT rect;
  ::GetWindowRect(window, &rect);
  const int width = rect.right - rect.left, height = rect.bottom - rect.top;
  if (width <= 0 || height <= 0) return false;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  void* bits = nullptr;
  HBITMAP dib = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = ::SelectObject(memory, dib);
  const bool copied = ::BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY) != 0;
  ::GdiFlush();

  std::string raw;  // one filter byte and RGB triples per row
  const auto* pixels = static_cast<const uint32_t*>(bits);
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');
    for (int x = 0; x < width; ++x) {
      const uint32_t p = pixels[static_cast<size_t>(y) * width + x];
      raw.push_back(static_cast<char>((p >> 16) & 0xFF));
      raw.push_back(static_cast<char>((p >> 8) & 0xFF));
      raw.push_back(static_cast<char>(p & 0xFF));
    }
  }
  ::SelectObject(memory, old);
  ::DeleteObject(dib);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
  if (!copied) return false;

  uLongf packedSize = ::compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  if (::compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                 static_cast<uLong>(raw.size())) != Z_OK)
    return false;
  packed.resize(packedSize);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  PutBigEndian(header, static_cast<uint32_t>(width));
  PutBigEndian(header, static_cast<uint32_t>(height));
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  PutChunk(png, "IHDR", header);
  PutChunk(png, "IDAT", packed);
  PutChunk(png, "IEND", "");
  std::ofstream(file, std::ios::binary) << png;
  return true;
}

TEST(LauncherWindow, ShowsItsWindowAndClosesOnTheButton) {
  ScratchFolder folder("ks_launcher_window");
  const auto exe = folder.Path() / "Morvath.exe";
  std::filesystem::copy_file(WinePath(KS_LAUNCHER_EXE), exe);
  SilentServer server;

  std::string commandLine = "\"" + exe.string() + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               folder.Path().string().c_str(), &startup, &process));

  const HWND dialog = FindProcessWindow(process.dwProcessId, "Morvath Launcher ver(100)");
  EXPECT_NE(dialog, nullptr) << "no launcher window";
  if (dialog != nullptr) {
    EXPECT_EQ(ControlText(::GetDlgItem(dialog, 1002)), Cp949("업데이트를 준비 중 입니다."));
    EXPECT_EQ(ControlText(::GetDlgItem(dialog, 1000)), "CANCEL");
    const HWND progress = ::GetDlgItem(dialog, 1001);
    EXPECT_TRUE(::IsWindowVisible(progress));
    EXPECT_EQ(::SendMessageA(progress, PBM_GETRANGE, TRUE, 0), 0);
    EXPECT_EQ(::SendMessageA(progress, PBM_GETRANGE, FALSE, 0), 100);

    std::this_thread::sleep_for(std::chrono::seconds(1));  // let it paint
    EXPECT_TRUE(SaveScreenshot(dialog, WinePath(KS_SCREENSHOT_PNG)));

    // The version check against the silent server keeps the dialog busy. The first press cancels the check,
    // which ends at once: the worker ends quietly and the dialog stays open, idle, its status line unchanged.
    // The second press, with the server still silent, closes it. Closing on any other road (a failure, which
    // shows its text first, or the server letting go) fails below.
    const auto press = [&] { ::PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(1000, BN_CLICKED), 0); };
    press();
    EXPECT_EQ(::WaitForSingleObject(process.hProcess, 3000), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the first press closed the dialog";
    EXPECT_EQ(ControlText(::GetDlgItem(dialog, 1002)), Cp949("업데이트를 준비 중 입니다."));
    press();
    EXPECT_EQ(::WaitForSingleObject(process.hProcess, 5000), static_cast<DWORD>(WAIT_OBJECT_0))
        << "the press on the idle dialog did not close it";
    server.LetGo();
  }
  if (::WaitForSingleObject(process.hProcess, 30000) == WAIT_TIMEOUT) {
    ::TerminateProcess(process.hProcess, 99);
    ADD_FAILURE() << "the launcher did not end";
  }
  DWORD code = 1;
  ::GetExitCodeProcess(process.hProcess, &code);
  EXPECT_EQ(code, 0u);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);

  // The log in text mode: the entry's line end is CR LF on disk.
  EXPECT_EQ(folder.Read("ulog.dat").substr(0, 9), "begin::\r\n");
}

}  // namespace
