#include "EditionFixtures.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "LauncherApp.h"
#include "WindowTestSupport.h"
#include "pack/sfile_system.h"

namespace edition_test {

namespace {

// Copies the 4 bytes in the machine's own byte order; the caller keeps the offset inside the
// packet.
void PutInt32(Bytes& packet, size_t offset, int32_t value) { std::memcpy(packet.data() + offset, &value, 4); }
// No terminator is copied: the zero-filled packet supplies one when the text is shorter than its
// field.
void PutText(Bytes& packet, size_t offset, const std::string& text) {
  std::memcpy(packet.data() + offset, text.data(), text.size());
}
// Bytes 0-1 hold the id and bytes 2-3 the whole size, low byte first; everything else is zero. For
// example, size 332 is stored as 0x4C, 0x01.
Bytes Packet(uint16_t id, size_t size) {
  Bytes packet(size, 0);
  packet[0] = static_cast<uint8_t>(id);
  packet[1] = static_cast<uint8_t>(id >> 8);
  packet[2] = static_cast<uint8_t>(size);
  packet[3] = static_cast<uint8_t>(size >> 8);
  return packet;
}

std::string TestFolder() {
  char path[MAX_PATH] = {};
  ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder = path;
  // Drops the file name and its backslash, so the folder has no trailing separator.
  return folder.substr(0, folder.find_last_of('\\'));
}

}  // namespace

// Fills a 332-byte packet: the version at 12, the loopback address text at 16, the download port
// at 296 and the file count at 300. At most 25 characters of login text go at 304..329, leaving
// zero bytes to the end.
Bytes InfoReply(int32_t serverVersion, int32_t fileCount, int32_t downloadPort, const std::string& loginText) {
  Bytes packet = Packet(95, 332);
  PutInt32(packet, 12, serverVersion);
  PutText(packet, 16, "127.0.0.1");
  PutInt32(packet, 296, downloadPort);
  PutInt32(packet, 300, fileCount);
  PutText(packet, 304, loginText.substr(0, 25));
  return packet;
}

// Handles up to five entries; any more are dropped. Each name goes in an 80-byte slot from 12 to
// 412, cut to 79 characters so that a zero byte stays. The numbers go at 412 + 4 x i, up to 432.
Bytes ListReply(const std::vector<std::pair<std::string, int32_t>>& entries) {
  Bytes packet = Packet(96, 432);
  for (size_t i = 0; i < entries.size() && i < 5; ++i) {
    PutText(packet, 12 + 80 * i, entries[i].first.substr(0, 79));
    PutInt32(packet, 412 + 4 * i, entries[i].second);
  }
  return packet;
}

PatchServer::PatchServer(std::vector<Bytes> replies, std::function<void(size_t)> beforeEach, bool closeAfterReplies)
    : m_replies(std::move(replies)), m_beforeEach(std::move(beforeEach)) {
  // For each connection it reads exactly 16 bytes. A short read, or a first byte other than 95
  // (InfoReply's id), ends the session with no reply.
  m_server = std::make_unique<net_test::LoopbackServer>([this, closeAfterReplies](SOCKET connection) {
    uint8_t request[16] = {};
    if (!net_test::ReceiveExactly(connection, request, sizeof request) || request[0] != 95) return;
    int32_t version = 0;
    std::memcpy(&version, request + 12, 4);
    // Keeps the version from request bytes 12..15 for the test to inspect.
    m_requestedVersion = version;
    for (size_t i = 0; i < m_replies.size(); ++i) {
      // beforeEach(i) runs before reply i is sent, so a test can delay or act between replies.
      if (m_beforeEach) m_beforeEach(i);
      net_test::SendAll(connection, m_replies[i].data(), static_cast<int>(m_replies[i].size()));
    }
    // Otherwise the connection stays open until the client closes it.
    if (!closeAfterReplies) net_test::WaitForPeerClose(connection);
  });
}

HttpHost::HttpHost(bool stall) : m_stall(stall) {
  m_server = std::make_unique<net_test::LoopbackServer>([this](SOCKET connection) { Session(connection); });
}

HttpHost::~HttpHost() {
  // m_stop is set before the server is reset, so a stalled session leaves its wait loop.
  m_stop = true;
  m_server.reset();
}

void HttpHost::Serve(const std::string& path, const std::string& bytes) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_files[path] = bytes;
}

std::vector<std::string> HttpHost::Requests() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_requests;
}

void HttpHost::Session(SOCKET connection) {
  std::string head;
  char c;
  // Reads one byte at a time until the blank line that ends the head, or until 16384 bytes. Any
  // failed read ends the session with no reply.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    if (::recv(connection, &c, 1, 0) != 1) return;
    head += c;
  }
  // The path is the text between the first and second spaces. For example, "GET /a%5Cb HTTP/1.1"
  // becomes "/a/b" once encoded and plain backslashes turn into '/'.
  const size_t start = head.find(' ') + 1;
  std::string path = head.substr(start, head.find(' ', start) - start);
  for (size_t at; (at = path.find("%5C")) != std::string::npos;)
    path.replace(at, 3, "/");
  for (char& ch : path)
    if (ch == '\\') ch = '/';
  std::string body;
  bool found;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // Every request is recorded with its normalized path, whether it is found or not.
    m_requests.push_back(path);
    auto it = m_files.find(path);
    found = it != m_files.end();
    if (found) body = it->second;
  }
  if (m_stall) {
    // Announces 1000000 bytes but sends only 4096 of them, so the client keeps waiting for the
    // rest.
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\n" + std::string(4096, 'x');
    net_test::SendAll(connection, reply.data(), static_cast<int>(reply.size()));
    // Until the client goes away or the host ends (a client's pool may keep the connection open).
    while (!m_stop) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(connection, &readable);
      timeval wait = {0, 100000};
      // Each wait lasts at most 100 ms. A readable socket whose recv returns 0 or less means the
      // client has gone.
      if (::select(0, &readable, nullptr, nullptr, &wait) == 1 && ::recv(connection, &c, 1, 0) <= 0) break;
    }
    return;
  }
  std::ostringstream reply;
  if (found)
    reply << "HTTP/1.1 200 OK\r\nContent-Length: " << body.size() << "\r\nConnection: close\r\n\r\n" << body;
  else
    reply << "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string text = reply.str();
  net_test::SendAll(connection, text.data(), static_cast<int>(text.size()));
  ::shutdown(connection, SD_SEND);
  net_test::WaitForPeerClose(connection);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // Copies the whole file as bytes; a file that cannot be opened gives an empty string.
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // Creates any missing parent folders before writing.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string PackBytes(const std::string& entry, const std::string& content) {
  char temp[MAX_PATH];
  ::GetTempPathA(MAX_PATH, temp);
  // The temporary pack is named per process and deleted once its bytes have been read back.
  const std::string path = std::string(temp) + "edition_pack_" + std::to_string(::GetCurrentProcessId()) + ".cvf";
  {
    SFileSystem pack;
    pack.Create(path.c_str());
    pack.Open(path.c_str());
    pack.AddFile(entry.c_str(), content.data(), static_cast<int>(content.size()));
    pack.Close();
  }
  const std::string bytes = ReadFile(path);
  ::DeleteFileA(path.c_str());
  return bytes;
}

Install::Install() {
  char temp[MAX_PATH];
  ::GetTempPathA(MAX_PATH, temp);
  // The counter grows with each Install in the process, so each one gets its own folder.
  static int count = 0;
  m_path =
      std::string(temp) + "edition_install_" + std::to_string(::GetCurrentProcessId()) + "_" + std::to_string(++count);
  std::filesystem::remove_all(m_path);
  std::filesystem::create_directories(m_path);
  SFileSystem pack;
  // The new pack holds only readme.txt with the text "base".
  pack.Create(File("tvl.cvf").c_str());
  pack.Open(File("tvl.cvf").c_str());
  pack.AddFile("readme.txt", "base", 4);
  pack.Close();
  ::CopyFileA((TestFolder() + "\\editions_stub_game.exe").c_str(), File("_Tvl.exe").c_str(), FALSE);
}

Install::~Install() {
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

std::vector<std::string> Install::GameStarts() const {
  std::vector<std::string> lines;
  // Gives one string per line of command_line.txt in the install folder, or none when the file is
  // absent.
  std::istringstream in(ReadFile(File("command_line.txt")));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

void Install::AddTextData(const std::string& name, const std::string& content) const {
  SFileSystem pack;
  // Returns without adding anything when the pack cannot be opened.
  if (pack.Open(File("tvl.cvf").c_str()) == 0) return;
  pack.MakeDir("data");
  pack.ChangeDir("data");
  pack.MakeDir("textdata");
  pack.ChangeDir("textdata");
  pack.AddFile(name.c_str(), content.data(), static_cast<int>(content.size()));
  pack.Close();
}

std::string Install::PackEntry(const std::string& entry) const {
  SFileSystem pack;
  if (pack.Open(File("tvl.cvf").c_str()) == 0) return "";
  std::string content;
  // Reads in 4096-byte pieces until Read returns 0 or less. The result is empty when the pack or
  // the entry is missing.
  if (SFileHandle* file = pack.OpenFile(entry.c_str())) {
    char buffer[4096];
    int n;
    while ((n = file->Read(buffer, sizeof buffer)) > 0)
      content.append(buffer, n);
    pack.CloseFile(file);
  }
  pack.Close();
  return content;
}

namespace {
HWND g_modal = nullptr;

void CALLBACK EndForgottenDialog(HWND, UINT, UINT_PTR timer, DWORD) {
  ::KillTimer(nullptr, timer);
  if (g_modal != nullptr && ::IsWindow(g_modal)) ::EndDialog(g_modal, -99);
}
}  // namespace

INT_PTR RunModal(ks::Dialog& dialog, const std::function<void(HWND)>& whileOpen) {
  // RunWhenShown is set up before the blocking DoModal, and the callback acts from inside the
  // modal loop. A guard timer ends a forgotten dialog with -99 after 60 seconds.
  ks::test::RunWhenShown([&dialog] { return dialog.Handle(); },
                         [&dialog, &whileOpen] {
                           ks::test::PumpMessages(100);
                           g_modal = dialog.Handle();
                           whileOpen(g_modal);
                         },
                         200);
  const UINT_PTR guard = ::SetTimer(nullptr, 0, 60000, &EndForgottenDialog);
  const INT_PTR result = dialog.DoModal();
  ::KillTimer(nullptr, guard);
  g_modal = nullptr;
  // Takes a pending WM_QUIT off the queue so it cannot end a later message loop in the test.
  MSG quit;
  ::PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);  // the seventh window ends its program
  return result;
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  const DWORD start = ::GetTickCount();
  while (!done()) {
    // Unsigned subtraction keeps the elapsed time right even when the tick count wraps.
    if (static_cast<int>(::GetTickCount() - start) > timeoutMs) return false;
    // Pumping between checks lets windows, timers and dialogs make progress while waiting.
    ks::test::PumpMessages(10);
  }
  return true;
}

void Click(HWND dialog, int id) {
  ::SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(dialog, id)));
}

std::string LabelText(const STextLabel& label) { return label.text; }

// Reads ulog.dat from the test program's folder.
std::string ReadLog() { return ReadFile(TestFolder() + "\\ulog.dat"); }

}  // namespace edition_test
