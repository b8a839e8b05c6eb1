#pragma once
// Access to the fixture servers that road_fixtures_start left running: their ports, the scenario they play,
// the requests they received and the files they serve.
#include "TestFiles.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace road {

namespace fs = std::filesystem;
using test_files::ReadFile;
using test_files::ScratchFolder;
using test_files::WinePath;
using test_files::WriteFile;

// The fixture's state folder as this program sees it.
fs::path StateDir();
int Port(const char* which);  // "version", "http", "https", "untrusted"

// One file as the version reply lists it.
struct ListedFile {
  std::string name;
  std::string path = "\\";  // folder, '\' separated
  int64_t size = 0;
  int version = 31;
};

// A normal version reply: `files` on the fixture's download host.
struct VersionReplyFields {
  int serverVersion = 31;
  std::vector<ListedFile> files;
  bool ssl = false;  // download over HTTPS (the fixture's https port) or HTTP
  std::string subaddress = "/patch/";
};
std::string VersionReplyText(const VersionReplyFields& fields);

// What the version server answers. Modes: normal, trickle, reset, stall, silent, empty (see road_server.py).
struct VersionAnswer {
  std::string mode = "normal";
  int status = 200;
  std::string body;                   // the reply text
  std::map<int, std::string> bodies;  // by the installed version the request carries; `body` for others
};

// What the download host answers. Modes: normal, status, short, long, trickle, slow, pause, hold, stall,
// reset, redirect, moved, loop, empty (see road_server.py).
struct DownloadAnswer {
  std::string mode = "normal";
  int status = 0;    // mode "status": the HTTP status
  std::string only;  // the mode holds only for paths that contain this; others are served normally
  int rate = 0;      // mode "slow": bytes per second
};

struct Scenario {
  VersionAnswer version;
  DownloadAnswer download;
};
// Writes the scenario; the servers read it on every request.
void SetScenario(const Scenario& scenario);

struct RecordedRequest {
  std::string method, path, contentType, body;
  bool tls = false;
  int port = 0;
};
// Forgets the requests recorded so far, of both servers.
void ClearRequests();
std::vector<RecordedRequest> Requests();          // version requests
std::vector<RecordedRequest> DownloadRequests();  // download requests
// The version replies and served files that ended so far, in order; `whole` is false when the client cut one.
struct EndedReply {
  std::string path;
  bool whole = false;
};
std::vector<EndedReply> RepliesEnded();

// Places a file on the download host under `object` (e.g. "/patch/31/Binaries//a.dll").
void ServeFile(const std::string& object, const std::string& bytes);
std::string Pattern(size_t size, unsigned seed);

// Every file below `dir`, relative, sorted.
std::vector<std::string> ListFiles(const fs::path& dir);

}  // namespace road
