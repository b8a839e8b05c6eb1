/*
 * Turns a listed file's path and name into a checked target below the install folder, and builds
 * the object name it is downloaded from. PlacementTarget is the one entry for placing a file. It
 * builds the path with PatchTargetPath, which splits, checks and joins the parts. It then applies
 * the launcher-folder rules, the rules of the current road, and finally PassesNoLink, which asks
 * the file system through a PathProbe. LiesInside is the later check, made on an already opened
 * handle once links are resolved. SystemPathProbe is the real file system; tests supply their own
 * PathProbe.
 */
#include "PatchPaths.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace update {

namespace {

// Room kept free after the target so that a temporary name beside it still fits the path limit
// below.
constexpr size_t kTempSuffixChars = 16;  // room for the ".part" name beside the target
constexpr size_t kMaxWindowsPath = 259;

// Both separators are accepted in listed paths; every part is rejoined with '\' only.
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string Upper(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Windows treats these names as devices whatever extension follows, COM and LPT also with the superscript
// digits 1 to 3. The name is compared as the system reads it, in wide characters: in the ANSI code page
// those digits are bytes of their own (code page 949 writes "\xA9\xF7" for superscript one).
bool IsDeviceName(const std::string& part) {
  const int n = MultiByteToWideChar(CP_ACP, 0, part.data(), static_cast<int>(part.size()), nullptr, 0);
  std::wstring wide(n > 0 ? n : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, part.data(), static_cast<int>(part.size()), wide.data(), n);
  std::wstring base = wide.substr(0, wide.find(L'.'));
  while (!base.empty() && base.back() == L' ')
    base.pop_back();
  for (wchar_t& c : base)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  static const wchar_t* const kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$", L"CLOCK$"};
  for (const wchar_t* d : kDevices)
    if (base == d) return true;
  // Only four-character bases such as "COM1" or "LPT9" reach the digit test; "COM10" is five
  // characters and is not a device here.
  if (base.size() != 4 || (base.compare(0, 3, L"COM") != 0 && base.compare(0, 3, L"LPT") != 0)) return false;
  const wchar_t digit = base[3];
  return (digit >= L'0' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' || digit == L'\u00B3';
}

// Callers pass only non-empty parts, so part.back() is defined; the checks run in order and the
// first failure sets `error`.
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

bool SameText(const std::string& a, const std::string& b) { return Upper(a) == Upper(b); }

// Compares case-insensitively, so "MAP.VER" ends in ".ver".
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && SameText(text.substr(text.size() - tail.size()), tail);
}

// Whether `part` has the form of a short (8.3) name that holds a '~': at most 8 characters, then at most one
// dot and 3 characters, as Windows makes them for a longer name. Only such a name can be another file's
// alias; characters are counted as the system reads them, so a name in a multibyte code page is not let
// through for its byte count.
bool MayBeShortAlias(const std::string& part) {
  if (part.find('~') == std::string::npos) return false;
  const int n = MultiByteToWideChar(CP_ACP, 0, part.data(), static_cast<int>(part.size()), nullptr, 0);
  // A name the code page cannot convert is refused rather than measured by its bytes.
  if (n <= 0) return true;
  std::wstring wide(n, L'\0');
  MultiByteToWideChar(CP_ACP, 0, part.data(), static_cast<int>(part.size()), wide.data(), n);
  const size_t dot = wide.find(L'.');
  if (dot == std::wstring::npos) return wide.size() <= 8;
  // "LAUNCH~1.EXE" has its dot at 6 and three characters after it, so it counts as a possible
  // alias; a second dot rules the short form out.
  return dot <= 8 && wide.find(L'.', dot + 1) == std::wstring::npos && wide.size() - dot - 1 <= 3;
}

// Final paths come as "\\?\C:\..." or "\\?\UNC\..."; compared without the prefix and regardless of case.
std::string Comparable(std::string path) {
  // Trailing separators are dropped so that a folder and a file below it compare by a plain prefix
  // plus '\'.
  if (path.rfind("\\\\?\\", 0) == 0) path.erase(0, 4);
  while (!path.empty() && path.back() == '\\')
    path.pop_back();
  return Upper(path);
}

}  // namespace

bool SameFolder(const std::string& a, const std::string& b) { return SameText(a, b); }

bool IsVersionMarkerName(const std::string& name) { return EndsWith(name, ".ver"); }

LauncherFiles RunningLauncher() {
  // GetModuleFileNameA fills the whole buffer when the path is cut, so only a length below the
  // size is complete; the buffer doubles up to 32768 characters and then gives up with empty
  // names.
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) break;
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
  const std::string path(buffer.data());
  const size_t cut = path.find_last_of('\\');
  if (cut == std::string::npos) return {};
  // "C:\Game\Launcher.exe" gives the folder "C:\Game" and the name "Launcher.exe".
  return {path.substr(0, cut), path.substr(cut + 1)};
}

bool IsAllowedBesideLauncher(const std::string& target, const std::string& path, const std::string& name,
                             const LauncherFiles& launcher, std::string& error) {
  const std::string file = target.substr(target.find_last_of('\\') + 1);
  if (SameText(file, "new_Launcher.exe")) {
    // Only this exact spelling and the path "\" pass; any other letter case or folder is refused.
    if (name == "new_Launcher.exe" && path == "\\") return true;
    error = "a new launcher is taken only as \"new_Launcher.exe\" listed with the path \"\\\"";
    return false;
  }
  // What the launcher's own machinery looks for in its folder is found by the first part below it: a folder
  // of such a name blocks it as surely as a file. Every other name there is the game's: the install folder
  // is the launcher's, and the game's programs and libraries are delivered into it.
  const std::string& folder = launcher.folder;
  // Targets outside the launcher's folder, or the folder itself, are not subject to the rules
  // below.
  if (folder.empty() || target.size() <= folder.size() + 1 || target[folder.size()] != '\\' ||
      !SameFolder(target.substr(0, folder.size()), folder))
    return true;
  const size_t start = folder.size() + 1;
  // With folder "C:\Game" and target "C:\Game\data\a.pak", first is "data"; with no further '\',
  // find gives npos and substr keeps the rest of the target.
  const std::string first = target.substr(start, target.find('\\', start) - start);
  if (SameText(first, launcher.ownName) ||
      SameText(first.substr(0, launcher.ownName.size() + 1), launcher.ownName + ".")) {
    error = "is the launcher's own program or goes with it";
    return false;
  }
  if (IsVersionMarkerName(first)) {
    error = "would be taken for a version marker";
    return false;
  }
  if (SameText(first.substr(0, 16), "update_launcher.")) {
    error = "is a file of the launcher's self-update";
    return false;
  }
  if (SameText(first, "new_Launcher.exe")) {
    error = "takes the name of a new launcher";
    return false;
  }
  if (MayBeShortAlias(first)) {
    error = "may be the short name of a file beside the launcher";
    return false;
  }
  return true;
}

const PathProbe& SystemPathProbe() {
  static const PathProbe probe{
      [](const std::string& path) -> unsigned long { return GetFileAttributesA(path.c_str()); },
      [](void* handle, std::string& finalPath) {
        char buffer[MAX_PATH * 4];
        const DWORD n = GetFinalPathNameByHandleA(handle, buffer, sizeof buffer, FILE_NAME_NORMALIZED);
        if (n == 0 || n >= sizeof buffer) return false;
        finalPath.assign(buffer, n);
        return true;
      },
      [](const std::string& folder, std::string& finalPath) {
        // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileA open a folder; access 0 and full sharing
        // only query it without blocking others.
        HANDLE h = CreateFileA(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        char buffer[MAX_PATH * 4];
        const DWORD n = GetFinalPathNameByHandleA(h, buffer, sizeof buffer, FILE_NAME_NORMALIZED);
        CloseHandle(h);
        // A result as long as the buffer or longer means the path did not fit.
        if (n == 0 || n >= sizeof buffer) return false;
        finalPath.assign(buffer, n);
        return true;
      },
  };
  return probe;
}

bool PassesNoLink(const std::string& installDir, const std::string& target, const PathProbe& probe,
                  std::string& error) {
  // The prefix is compared byte for byte and must be followed by '\', so "C:\Game2\x" is not
  // inside "C:\Game".
  if (target.size() <= installDir.size() + 1 || target.compare(0, installDir.size(), installDir) != 0 ||
      target[installDir.size()] != '\\') {
    error = "lies outside the install folder";
    return false;
  }
  // Tests each folder prefix and then the target: for "C:\Game" and "C:\Game\a\b.pak" it probes
  // "C:\Game\a", then "C:\Game\a\b.pak".
  for (size_t at = installDir.size() + 1; at <= target.size(); ++at) {
    if (at != target.size() && target[at] != '\\') continue;
    const unsigned long attributes = probe.attributes(target.substr(0, at));
    // A missing prefix means nothing deeper can exist either, so no link can lie on the rest of
    // the way.
    if (attributes == INVALID_FILE_ATTRIBUTES) return true;  // nothing further exists yet
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      error = "passes through a link";
      return false;
    }
  }
  return true;
}

bool LiesInside(void* handle, const std::string& installDir, const PathProbe& probe, std::string& error) {
  std::string file, folder;
  // Failing to resolve either path refuses the file, as nothing can then be compared.
  if (!probe.finalPathOfHandle(handle, file) || !probe.finalPathOfFolder(installDir, folder)) {
    error = "its final path cannot be found";
    return false;
  }
  const std::string f = Comparable(file), d = Comparable(folder);
  if (f.size() <= d.size() + 1 || f.compare(0, d.size(), d) != 0 || f[d.size()] != '\\') {
    error = "lies outside the install folder once links are resolved";
    return false;
  }
  return true;
}

bool PatchTargetPath(const std::string& installDir, const std::string& path, const std::string& name,
                     std::string& target, std::string& error) {
  // Path and name are joined as given; any separator between them must already end `path`.
  const std::string relative = path + name;
  if (name.empty() || IsSeparator(name.back())) {
    error = "empty file name";
    return false;
  }
  // A single leading separator only makes an empty first part, which is dropped below.
  if (relative.size() >= 2 && IsSeparator(relative[0]) && IsSeparator(relative[1])) {
    error = "is a UNC or device path";
    return false;
  }
  std::vector<std::string> parts;
  std::string part;
  // The appended '\' closes the last part; empty parts from doubled separators are skipped, so
  // "\\data\\\\a.pak" yields "data" and "a.pak".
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
  // A 200-character install folder with 50 characters of parts gives 250 + 16 = 266 > 259, so the
  // file is refused.
  if (out.size() + kTempSuffixChars > kMaxWindowsPath) {
    error = "path too long";
    return false;
  }
  target = std::move(out);
  return true;
}

bool PlacementTarget(const Placement& where, const std::string& path, const std::string& name, std::string& target,
                     std::string& error) {
  if (!PatchTargetPath(where.installDir, path, name, target, error) ||
      !IsAllowedBesideLauncher(target, path, name, where.launcher, error))
    return false;
  // IsAllowedBesideLauncher passes the exact self-update name; this refuses it on roads that do
  // not hand over to it.
  if (!where.takesNewLauncher && SameText(target.substr(target.find_last_of('\\') + 1), "new_Launcher.exe")) {
    error = "a new launcher comes only with the download that hands over to it";
    return false;
  }
  if (where.keepsMainPack && SameText(target, where.installDir + "\\" + kMainPackName)) {
    error = "is the main pack, which patches are merged into";
    return false;
  }
  // Runs last because it is the only step that queries the disk.
  return PassesNoLink(where.installDir, target, *where.probe, error);
}

std::string PatchRelativeAddress(int32_t version, const std::string& path, const std::string& name) {
  std::string folder = path;
  // Version 12, path "\data", name "a.pak" gives "12/data/a.pak".
  std::replace(folder.begin(), folder.end(), '\\', '/');
  return std::to_string(version) + folder + "/" + name;
}

bool PatchObjectName(const std::string& subaddress, int32_t version, const std::string& path, const std::string& name,
                     std::string& object) {
  std::string full = subaddress + PatchRelativeAddress(version, path, name);
  // The limit applies to the sub-address and relative address together; `object` is left untouched
  // on refusal.
  if (full.size() > 255) return false;
  object = std::move(full);
  return true;
}

}  // namespace update
