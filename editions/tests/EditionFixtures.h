#pragma once
// What the tests of the publisher windows share: loopback fixture servers (the TCP patch server and the HTTP
// download host, both on ports the system picks), a scratch install with the stub game program, the windows
// hosted with recording stand-ins, and a modal run that acts on the open window.
#include <windows.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "UpdaterDlgs.h"

namespace edition_test {

using Bytes = std::vector<uint8_t>;

Bytes InfoReply(int32_t serverVersion, int32_t fileCount, int32_t downloadPort, const std::string& loginText = "code7");
// One list packet with up to five entries.
Bytes ListReply(const std::vector<std::pair<std::string, int32_t>>& entries);

// Answers request 95 with the scripted packets; `beforeEach` runs before each packet is sent (to wait or look).
// Then it waits for the client to close, or (`closeAfterReplies`) closes at once.
class PatchServer {
 public:
  explicit PatchServer(std::vector<Bytes> replies, std::function<void(size_t index)> beforeEach = nullptr,
                       bool closeAfterReplies = false);
  int Port() const { return m_server->Port(); }
  int32_t RequestedVersion() const { return m_requestedVersion; }

 private:
  std::vector<Bytes> m_replies;
  std::function<void(size_t)> m_beforeEach;
  std::atomic<int32_t> m_requestedVersion{-1};
  std::unique_ptr<net_test::LoopbackServer> m_server;
};

// Serves files by request path; a path it does not hold gets 404. A stalling host sends headers and part of a
// body, then waits until the client goes away.
class HttpHost {
 public:
  explicit HttpHost(bool stall = false);
  ~HttpHost();
  void Serve(const std::string& path, const std::string& bytes);
  std::vector<std::string> Requests() const;
  int Port() const { return m_server->Port(); }

 private:
  void Session(SOCKET connection);
  mutable std::mutex m_lock;
  std::map<std::string, std::string> m_files;
  std::vector<std::string> m_requests;
  bool m_stall;
  std::atomic<bool> m_stop{false};
  std::unique_ptr<net_test::LoopbackServer> m_server;
};

// A scratch install folder with "tvl.cvf" and the stub game program as "_Tvl.exe".
class Install {
 public:
  Install();
  ~Install();
  const std::string& Path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "\\" + name; }
  // The command lines the stub game recorded, one per start.
  std::vector<std::string> GameStarts() const;
  // The content of `entry` in the install's "tvl.cvf"; empty when absent.
  std::string PackEntry(const std::string& entry) const;
  // Adds "data\textdata\<name>" with `content` to the install's "tvl.cvf".
  void AddTextData(const std::string& name, const std::string& content) const;

 private:
  std::string m_path;
};

// A pack holding `entry` with `content`.
std::string PackBytes(const std::string& entry, const std::string& content);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// A window of class Window with the install, the servers and recording stand-ins.
template <typename Window>
class Hosted : public Window {
 public:
  // `prefilledTexts`: the error-text table is filled here, before the window loads its own from the pack.
  Hosted(const Install& install, int patchServerPort, int32_t installedVersion = 5, bool prefilledTexts = true)
      : m_install(install.Path()), m_port(patchServerPort), m_version(installedVersion) {
    this->m_nMergeBeginPauseMs = this->m_nMergeEndPauseMs = 0;
    if (!prefilledTexts) return;
    for (int id = 0; id < DlgBaseFr::kErrorTexts; ++id)
      std::snprintf(this->m_ErrorTexts[id], 256, "T%d", id);
    std::snprintf(this->m_ErrorTexts[15], 256, "merging %%d files");
    std::snprintf(this->m_ErrorTexts[27], 256, "file %%s");
    std::snprintf(this->m_ErrorTexts[33], 256, "status %%s");
    std::snprintf(this->m_ErrorTexts[38], 256, "Region three");
  }
  bool LoadSettings() override {
    this->m_strInstallPath = m_install;
    this->m_strUpdateServer = "127.0.0.1";
    this->m_nUpdateServerPort = m_port;
    this->m_nInstalledVersion = m_version;
    return true;
  }
  bool SaveVersion(int32_t version) override {
    saved.push_back(version);
    return true;
  }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  void OpenPage(const std::string& address) override { pages.push_back(address); }
  std::string PatchFolder() const override { return m_install + "\\Version"; }
  // As installed: the launcher runs from the install folder.
  update::LauncherFiles OwnProgram() const override { return {m_install, "Morvath.exe"}; }
  INT_PTR RunAgreement() override {
    ++agreements;
    return agreementResult;
  }
  using Window::OnStartPressed;

  std::vector<int32_t> saved;
  std::vector<std::string> messages, pages;
  int agreements = 0;
  INT_PTR agreementResult = IDOK;

 private:
  std::string m_install;
  int m_port;
  int32_t m_version;
};

// Runs `dialog` modally; `whileOpen` acts on the open window and ends it (a forgotten window ends after 60 s).
INT_PTR RunModal(ks::Dialog& dialog, const std::function<void(HWND)>& whileOpen);
// Handles messages until `done` or `timeoutMs`; false on the time-out.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 20000);
void Click(HWND dialog, int id);
std::string LabelText(const STextLabel& label);
// Reads "ulog.dat" beside the test program.
std::string ReadLog();

}  // namespace edition_test
