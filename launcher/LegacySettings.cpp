// The main dialog's writers of the server list, the options file and win.ini's "UpdateStatus".
#include "LegacySettings.h"

#include "UpdaterDlg.h"
#include "config/LauncherConfig.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The text of a fixed field: up to its first zero byte, never past its end.
std::string FieldText(const char* field, size_t size) {
  const void* end = std::memchr(field, 0, size);
  return std::string(field, end != nullptr ? static_cast<const char*>(end) - field : size);
}

// Line ends as a text-mode stream writes them.
std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Puts `bytes` at `path` whole or not at all: a temporary file beside it, flushed to the disk, then renamed
// over it (or, without `replace`, only when no file has appeared there meanwhile).
bool WriteWholeFile(const std::string& path, const std::string& bytes, bool replace) {
  const std::string temporary = path + ".tmp";
  HANDLE file =
      ::CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                  written == bytes.size() && ::FlushFileBuffers(file);
  ::CloseHandle(file);
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (ok && ::MoveFileExA(temporary.c_str(), path.c_str(), flags)) return true;
  ::DeleteFileA(temporary.c_str());
  return false;
}

bool IsSeparator(char c) { return c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

SServerInfo DefaultServerInfo() {
  SServerInfo server;
  std::snprintf(server.name, sizeof server.name, "%s", kDefaultServerName);
  std::snprintf(server.address, sizeof server.address, "%s", kDefaultServerAddress);
  server.port = kDefaultServerPort;
  server.enabled = 1;
  return server;
}

void SplitFields(char* destination, int size, int count, const char* text) {
  if (destination == nullptr || text == nullptr || size < 1 || count < 1) return;
  if (static_cast<size_t>(count) > SIZE_MAX / static_cast<size_t>(size)) return;
  std::memset(destination, 0, static_cast<size_t>(size) * static_cast<size_t>(count));
  const char* at = text;
  for (int field = 0; field < count; ++field) {
    while (*at != '\0' && IsSeparator(*at))
      ++at;
    if (*at == '\0') return;
    const char* end = at;
    while (*end != '\0' && !IsSeparator(*end))
      ++end;
    const size_t length = static_cast<size_t>(end - at);
    const size_t kept = length < static_cast<size_t>(size - 1) ? length : static_cast<size_t>(size - 1);
    std::memcpy(destination + static_cast<size_t>(field) * static_cast<size_t>(size), at, kept);
    at = end;
  }
}

int CVoskUpdaterDlg::WriteServerList(const char* path, bool useDefault) {
  if (path == nullptr) return EOF;
  int32_t version = m_nInstalledVersion;
  int count = m_nServerCount;
  const SServerInfo* servers = m_Servers;
  const SServerInfo defaultServer = DefaultServerInfo();
  if (useDefault) {
    version = kDefaultListVersion;
    count = 1;
    servers = &defaultServer;
  }
  if (count < 0) count = 0;
  if (count > 10) count = 10;

  std::string text = "rst\t\t0\n" + FormatStdString("ver\t\t%d\n", version);
  for (int i = 0; i < count; ++i) {
    const SServerInfo& server = servers[i];
    text += "add\t\t" + FieldText(server.name, sizeof server.name) + "\t\t" +
            FieldText(server.address, sizeof server.address) + "\t\t" + std::to_string(server.port) + "\t\t" +
            (server.enabled != 0 ? "enable" : "disable") + "\n";
  }
  if (!WriteWholeFile(path, WithCrLf(text), true)) return EOF;
  // The default list is what the dialog holds from now on.
  if (useDefault) {
    m_Servers[0] = defaultServer;
    m_nServerCount = 1;
    m_nInstalledVersion = kDefaultListVersion;
  }
  return 0;
}

bool CVoskUpdaterDlg::WriteOptionsFile() {
  const std::string path = m_strInstallPath + "\\Quillmark.ini";
  if (FILE* existing = std::fopen(path.c_str(), "r")) {
    std::fclose(existing);
    return LoadSettings();
  }
  const std::string text = FormatStdString("version=%d\n", kDefaultListVersion) + "LIP=" + kDefaultServerAddress +
                           FormatStdString("LPORT=%d\n", kDefaultServerPort);
  if (!WriteWholeFile(path, WithCrLf(text), false)) return false;
  m_nInstalledVersion = kDefaultListVersion;
  return true;
}

int32_t CVoskUpdaterDlg::ReadUpdateStatus() {
  char text[50] = {};
  if (::GetPrivateProfileStringA("VOSK", "UpdateStatus", "", text, sizeof text, "win.ini") == 0) return 0;
  return std::atoi(text);
}

void CVoskUpdaterDlg::WriteUpdateStatus(int32_t status) {
  ::WritePrivateProfileStringA("VOSK", "UpdateStatus", std::to_string(status).c_str(), "win.ini");
}
