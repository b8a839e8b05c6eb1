// The main dialog's writers of the server list, the options file and win.ini's "UpdateStatus".
#include "LegacySettings.h"

#include "UpdaterDlg.h"
#include "WholeFile.h"
#include "config/LauncherConfig.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The text of a fixed field: up to its first zero byte, never past its end.
std::string FieldText(const char* field, size_t size) {
  // The search stops at size, so a field filled to its end with no zero byte gives all size bytes
  // and nothing past them.
  const void* end = std::memchr(field, 0, size);
  return std::string(field, end != nullptr ? static_cast<const char*>(end) - field : size);
}

// Only tab, CR and LF split tokens; spaces stay inside one, so "A B\tC" gives "A B" and "C".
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
  // Refuses a count whose product with size would overflow size_t before memset touches count *
  // size bytes.
  if (static_cast<size_t>(count) > SIZE_MAX / static_cast<size_t>(size)) return;
  // Every field starts empty and zero-terminated, so fields past the last token stay empty.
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
    // Keeps at most size - 1 characters so the last byte stays the zero from memset; with size 4,
    // "abcdef" keeps "abc".
    const size_t kept = length < static_cast<size_t>(size - 1) ? length : static_cast<size_t>(size - 1);
    std::memcpy(destination + static_cast<size_t>(field) * static_cast<size_t>(size), at, kept);
    // Goes on from the token's end, so any cut characters are skipped rather than spilling into
    // the next field.
    at = end;
  }
}

int CVoskUpdaterDlg::WriteServerList(const char* path, bool useDefault) {
  if (path == nullptr) return EOF;
  // The dialog's own list is used unless useDefault swaps in the one default server and version
  // 255.
  int32_t version = m_nInstalledVersion;
  int count = m_nServerCount;
  const SServerInfo* servers = m_Servers;
  const SServerInfo defaultServer = DefaultServerInfo();
  if (useDefault) {
    version = kDefaultListVersion;
    count = 1;
    servers = &defaultServer;
  }
  // Clamps the count to 0 to 10 entries.
  if (count < 0) count = 0;
  if (count > 10) count = 10;

  // The list is an "rst" line and a "ver" line, then one "add" line per server with name, address,
  // port and "enable" or "disable", fields split by two tabs.
  std::string text = "rst\t\t0\n" + FormatStdString("ver\t\t%d\n", version);
  for (int i = 0; i < count; ++i) {
    const SServerInfo& server = servers[i];
    text += "add\t\t" + FieldText(server.name, sizeof server.name) + "\t\t" +
            FieldText(server.address, sizeof server.address) + "\t\t" + std::to_string(server.port) + "\t\t" +
            (server.enabled != 0 ? "enable" : "disable") + "\n";
  }
  // A failed write returns EOF and leaves the dialog's list and version untouched.
  if (!launcher::WriteWholeFile(path, launcher::WithCrLf(text), true)) return EOF;
  // The default list is what the dialog holds from now on.
  if (useDefault) {
    // Only entry 0 is replaced; later entries stay in the array but the count of 1 hides them.
    m_Servers[0] = defaultServer;
    m_nServerCount = 1;
    m_nInstalledVersion = kDefaultListVersion;
  }
  return 0;
}

bool CVoskUpdaterDlg::WriteOptionsFile() {
  const std::string path = m_strInstallPath + "\\Quillmark.ini";
  // An existing options file is not rewritten: its settings are loaded and LoadSettings' answer
  // returned.
  if (FILE* existing = std::fopen(path.c_str(), "r")) {
    std::fclose(existing);
    return LoadSettings();
  }
  const std::string text = FormatStdString("version=%d\n", kDefaultListVersion) + "LIP=" + kDefaultServerAddress +
                           FormatStdString("LPORT=%d\n", kDefaultServerPort);
  if (!launcher::WriteWholeFile(path, launcher::WithCrLf(text), false)) return false;
  // The installed version changes only after the new file was written.
  m_nInstalledVersion = kDefaultListVersion;
  return true;
}

int32_t CVoskUpdaterDlg::ReadUpdateStatus() {
  char text[50] = {};
  // A missing value, and at most 49 characters are read, gives 0; non-numeric text also gives 0
  // through atoi.
  if (::GetPrivateProfileStringA("VOSK", "UpdateStatus", "", text, sizeof text, "win.ini") == 0) return 0;
  return std::atoi(text);
}

void CVoskUpdaterDlg::WriteUpdateStatus(int32_t status) {
  ::WritePrivateProfileStringA("VOSK", "UpdateStatus", std::to_string(status).c_str(), "win.ini");
}
