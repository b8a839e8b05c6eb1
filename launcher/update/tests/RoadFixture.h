#pragma once
// Access to the fixture servers that road_fixtures_start left running: their ports, the scenario they play,
// the version requests they received and the files they serve; and a scratch install folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace road {

namespace fs = std::filesystem;

// The fixture's state folder as this program sees it.
fs::path StateDir();
int Port(const char* which);  // "version", "http", "https", "untrusted"

// Writes scenario.json; the servers read it on every request.
void SetScenario(const std::string& json);
// A normal version reply listing `patchJson` (a JSON array) on the download host.
std::string VersionReplyJson(int serverVersion, const std::string& patchJson, bool ssl,
                             const std::string& subaddress = "/patch/");
// `text` as a JSON string literal.
std::string JsonText(const std::string& text);
// A scenario that answers the version request with `body` and serves downloads in `downloadMode`.
std::string Scenario(const std::string& body, const std::string& downloadMode = "normal", int status = 200,
                     const std::string& versionMode = "normal", const std::string& extra = "");

struct RecordedRequest {
  std::string method, path, contentType, body;
  bool tls = false;
  int port = 0;
};
void ClearRequests();
std::vector<RecordedRequest> Requests();

// Places a file on the download host under `object` (e.g. "/patch/31/Binaries//a.dll").
void ServeFile(const std::string& object, const std::string& bytes);
std::string Pattern(size_t size, unsigned seed);
std::string ReadFile(const fs::path& file);
void WriteFile(const fs::path& file, const std::string& bytes);

// A fresh empty folder, removed with the object.
struct ScratchDir {
  fs::path path;
  explicit ScratchDir(const std::string& name);
  ~ScratchDir();
  std::string str() const { return path.string(); }
};

// Every file below `dir`, relative, sorted.
std::vector<std::string> ListFiles(const fs::path& dir);

}  // namespace road
