#include "PatchPaths.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace update {

namespace {

constexpr size_t kTempSuffixChars = 16;  // room for the ".part" name beside the target
constexpr size_t kMaxWindowsPath = 259;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string Upper(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Windows treats these names as devices whatever extension follows.
bool IsDeviceName(const std::string& part) {
  std::string base = Upper(part.substr(0, part.find('.')));
  while (!base.empty() && base.back() == ' ')
    base.pop_back();
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
  for (const char* d : kDevices)
    if (base == d) return true;
  if (base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) &&
      ((base[3] >= '0' && base[3] <= '9')))
    return true;
  return false;
}

bool IsAllowedPart(const std::string& part, std::string& error) {
  if (part == "." || part == "..") {
    error = "refers to a parent or the current folder";
    return false;
  }
  for (unsigned char c : part) {
    if (c < 32 || std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      error = "holds a character that names may not contain";
      return false;
    }
  }
  if (part.back() == '.' || part.back() == ' ') {
    error = "has a part ending in a dot or a blank";
    return false;
  }
  if (IsDeviceName(part)) {
    error = "names a device";
    return false;
  }
  return true;
}

}  // namespace

bool PatchTargetPath(const std::string& installDir, const std::string& path, const std::string& name,
                     std::string& target, std::string& error) {
  const std::string relative = path + name;
  if (name.empty() || IsSeparator(name.back())) {
    error = "empty file name";
    return false;
  }
  if (relative.size() >= 2 && IsSeparator(relative[0]) && IsSeparator(relative[1])) {
    error = "is a UNC or device path";
    return false;
  }
  std::vector<std::string> parts;
  std::string part;
  for (char c : relative + "\\") {
    if (!IsSeparator(c)) {
      part += c;
      continue;
    }
    if (!part.empty()) {
      if (!IsAllowedPart(part, error)) return false;
      parts.push_back(part);
    }
    part.clear();
  }
  std::string out = installDir;
  for (const std::string& p : parts)
    out += "\\" + p;
  if (out.size() + kTempSuffixChars > kMaxWindowsPath) {
    error = "path too long";
    return false;
  }
  target = std::move(out);
  return true;
}

std::string PatchRelativeAddress(int32_t version, const std::string& path, const std::string& name) {
  std::string folder = path;
  std::replace(folder.begin(), folder.end(), '\\', '/');
  return std::to_string(version) + folder + "/" + name;
}

bool PatchObjectName(const std::string& subaddress, int32_t version, const std::string& path, const std::string& name,
                     std::string& object) {
  std::string full = subaddress + PatchRelativeAddress(version, path, name);
  if (full.size() > 255) return false;
  object = std::move(full);
  return true;
}

}  // namespace update
