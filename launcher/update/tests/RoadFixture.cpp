#include "RoadFixture.h"

#include <windows.h>

#include <json/json.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace road {

fs::path StateDir() {
  std::string p = KS_ROAD_STATE;
  if (!p.empty() && p[0] == '/') p = "Z:" + p;  // wine shows the host's root as drive Z:
  return fs::path(p).make_preferred();
}

int Port(const char* which) {
  Json::Value ports;
  std::ifstream in(StateDir() / "ports.json");
  in >> ports;
  return ports[which].asInt();
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void SetScenario(const std::string& json) {
  fs::path tmp = StateDir() / "scenario.json.tmp";
  WriteFile(tmp, json);
  fs::rename(tmp, StateDir() / "scenario.json");
}

std::string JsonText(const std::string& text) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, Json::Value(text));
}

std::string VersionReplyJson(int serverVersion, const std::string& patchJson, bool ssl, const std::string& subaddress) {
  return std::string("{\"status\":\"ok\",\"msg_code\":0,\"server_version\":") + std::to_string(serverVersion) +
         ",\"patch\":" + patchJson + ",\"download_info\":{\"url\":\"localhost\",\"ssl\":" + (ssl ? "true" : "false") +
         ",\"port\":" + (ssl ? "@HTTPS_PORT@" : "@HTTP_PORT@") + ",\"subaddress\":" + JsonText(subaddress) + "}}";
}

std::string Scenario(const std::string& body, const std::string& downloadMode, int status,
                     const std::string& versionMode, const std::string& extra) {
  return "{\"version\":{\"mode\":\"" + versionMode + "\",\"status\":" + std::to_string(status) +
         ",\"body\":" + JsonText(body) + "},\"download\":{\"mode\":\"" + downloadMode + "\"" + extra + "}}";
}

void ClearRequests() {
  std::error_code ec;
  fs::remove(StateDir() / "requests.jsonl", ec);
}

std::vector<RecordedRequest> Requests() {
  std::vector<RecordedRequest> out;
  std::ifstream in(StateDir() / "requests.jsonl");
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

void ServeFile(const std::string& object, const std::string& bytes) {
  std::string relative = object;
  while (!relative.empty() && relative[0] == '/')
    relative.erase(0, 1);
  WriteFile(StateDir() / "www" / fs::path(relative).make_preferred(), bytes);
}

std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

ScratchDir::ScratchDir(const std::string& name) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  path = fs::path(temp) / ("ks_road_" + std::to_string(GetCurrentProcessId()) + "_" + name);
  fs::remove_all(path);
  fs::create_directories(path);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::vector<std::string> ListFiles(const fs::path& dir) {
  std::vector<std::string> files;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), dir).string());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace road
