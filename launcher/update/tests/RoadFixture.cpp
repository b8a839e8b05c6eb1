/*
 * Works with the fixture servers only through files in a shared state folder: Port reads
 * ports.json, SetScenario writes scenario.json, and ClearRequests deletes the request, download
 * and reply logs. Requests, DownloadRequests and RepliesEnded read those logs back as JSON lines.
 * ServeFile puts bytes into the www tree the servers serve. VersionReplyText builds a reply in the
 * shape ParseVersionReply reads, pointed at localhost on the fixture's own port, and Pattern and
 * ListFiles give reproducible contents and a sorted view of what landed on disk.
 */
#include "RoadFixture.h"

#include <windows.h>

#include <json/json.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace road {

fs::path StateDir() { return WinePath(KS_ROAD_STATE); }

// Reads ports.json afresh on every call. A name it lacks reads as null, and asInt of null gives 0.
int Port(const char* which) {
  Json::Value ports;
  std::ifstream in(StateDir() / "ports.json");
  in >> ports;
  return ports[which].asInt();
}

namespace {

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

}  // namespace

std::string VersionReplyText(const VersionReplyFields& fields) {
  Json::Value reply;
  reply["status"] = "ok";
  reply["msg_code"] = 0;
  reply["server_version"] = fields.serverVersion;
  reply["patch"] = Json::Value(Json::arrayValue);
  for (const ListedFile& file : fields.files) {
    Json::Value entry(Json::arrayValue);
    entry.append(file.name);
    entry.append(file.path);
    entry.append(static_cast<Json::Int64>(file.size));
    entry.append(file.version);
    reply["patch"].append(entry);
  }
  Json::Value& info = reply["download_info"];
  info["url"] = "localhost";
  info["ssl"] = fields.ssl;
  // The download port follows the scheme: with ssl it is the https server's port, without it the
  // http one.
  info["port"] = Port(fields.ssl ? "https" : "http");
  info["subaddress"] = fields.subaddress;
  return Compact(reply);
}

void SetScenario(const Scenario& scenario) {
  Json::Value root;
  // JSON keys are text, so each installed version in bodies is keyed by its decimal form, e.g. 30
  // becomes "30".
  Json::Value& version = root["version"];
  version["mode"] = scenario.version.mode;
  version["status"] = scenario.version.status;
  version["body"] = scenario.version.body;
  for (const auto& [installed, body] : scenario.version.bodies)
    version["bodies"][std::to_string(installed)] = body;
  Json::Value& download = root["download"];
  download["mode"] = scenario.download.mode;
  // Optional members are written only when set, so a zero status or rate, or an empty filter,
  // leaves the member out of the file.
  if (scenario.download.status != 0) download["status"] = scenario.download.status;
  if (!scenario.download.only.empty()) download["only"] = scenario.download.only;
  if (scenario.download.rate != 0) download["rate"] = scenario.download.rate;

  // The scenario is written beside the target and renamed over it, so a server reading it on a
  // request never meets a half-written file.
  const fs::path tmp = StateDir() / "scenario.json.tmp";
  WriteFile(tmp, Compact(root));
  fs::rename(tmp, StateDir() / "scenario.json");
}

void ClearRequests() {
  std::error_code ec;
  fs::remove(StateDir() / "requests.jsonl", ec);
  fs::remove(StateDir() / "downloads.jsonl", ec);
  fs::remove(StateDir() / "replies.jsonl", ec);
}

namespace {

// The log holds one JSON object per line. A missing log gives an empty list, and a member a line
// lacks reads as empty text, false or 0.
std::vector<RecordedRequest> RecordedIn(const char* log) {
  std::vector<RecordedRequest> out;
  std::ifstream in(StateDir() / log);
  std::string line;
  while (std::getline(in, line)) {
    Json::Value v;
    std::istringstream s(line);
    s >> v;
    out.push_back({v["method"].asString(), v["path"].asString(), v["content_type"].asString(), v["body"].asString(),
                   v["tls"].asBool(), v["port"].asInt()});
  }
  return out;
}

}  // namespace

std::vector<RecordedRequest> Requests() { return RecordedIn("requests.jsonl"); }

std::vector<RecordedRequest> DownloadRequests() { return RecordedIn("downloads.jsonl"); }

std::vector<EndedReply> RepliesEnded() {
  std::vector<EndedReply> out;
  std::ifstream in(StateDir() / "replies.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    Json::Value v;
    std::istringstream s(line);
    s >> v;
    out.push_back({v["path"].asString(), v["whole"].asBool()});
  }
  return out;
}

void ServeFile(const std::string& object, const std::string& bytes) {
  std::string relative = object;
  while (!relative.empty() && relative[0] == '/')
    relative.erase(0, 1);
  WriteFile(StateDir() / "www" / fs::path(relative).make_preferred(), bytes);
}

std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  // The same size and seed always give the same bytes, so a test can rebuild the expected content
  // to compare against. Each byte is the low 8 bits of a 32-bit xorshift state.
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::vector<std::string> ListFiles(const fs::path& dir) {
  std::vector<std::string> files;
  // Only regular files count, so empty folders do not show. Entries are relative with '\'
  // separators, e.g. Binaries\a.dll, and sorted for direct comparison.
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), dir).string());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace road
