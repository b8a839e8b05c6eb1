#include "PatchMerge.h"

#include "pack/sfile_system.h"

#include <windows.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <vector>

namespace launcher {

namespace {

constexpr const char* kMainPackName = "tvl.cvf";

std::string WithoutTrailingSeparators(std::string path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/'))
    path.pop_back();
  return path;
}

std::string VersionFolder(const std::string& patchFolder, int32_t version) {
  return patchFolder + "\\" + std::to_string(version);
}

bool IsDirectory(const WIN32_FIND_DATAA& found) { return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// The plain files of `folder`; false when it cannot be listed (missing, or not a folder).
bool ListFiles(const std::string& folder, std::vector<std::string>& files) {
  files.clear();
  WIN32_FIND_DATAA found;
  HANDLE search = ::FindFirstFileA((folder + "\\*.*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  do {
    if (!IsDirectory(found)) files.emplace_back(found.cFileName);
  } while (::FindNextFileA(search, &found));
  ::FindClose(search);
  return true;
}

// The extension decides, compared with its letter case: "A.CVF" is copied like any other file.
bool IsPatchPack(const std::string& name) {
  const size_t dot = name.find_last_of('.');
  return dot != std::string::npos && name.compare(dot, std::string::npos, ".cvf") == 0;
}

// The absolute form of `path` with '\\' separators and no trailing one; false when it has none.
bool FullFolder(const std::string& path, std::string& full) {
  char buffer[MAX_PATH];
  const DWORD length = ::GetFullPathNameA(path.c_str(), MAX_PATH, buffer, nullptr);
  if (length == 0 || length >= MAX_PATH) return false;
  full = WithoutTrailingSeparators(buffer);
  for (char& c : full)
    if (c == '/') c = '\\';
  return true;
}

// Length of the root of an absolute path ("C:" or "\\server\share"), 0 for any other path.
size_t RootLength(const std::string& path) {
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      (path[2] == '\\' || path[2] == '/'))
    return 2;
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') {
    const size_t server = path.find_first_of("\\/", 2);
    if (server == std::string::npos || server == 2) return 0;
    const size_t share = path.find_first_of("\\/", server + 1);
    if (share == server + 1) return 0;
    return share == std::string::npos ? path.size() : share;
  }
  return 0;
}

bool DeleteInside(const std::string& folder, int depth) {
  if (depth > 64) return false;
  WIN32_FIND_DATAA found;
  HANDLE search = ::FindFirstFileA((folder + "\\*.*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  bool all = true;
  do {
    const std::string name = found.cFileName;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "\\" + name;
    if (!IsDirectory(found)) {
      if (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      all = ::DeleteFileA(path.c_str()) && all;
    } else if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      all = ::RemoveDirectoryA(path.c_str()) && all;  // the link itself, not what it points at
    } else {
      all = DeleteInside(path, depth + 1) && ::RemoveDirectoryA(path.c_str()) && all;
    }
  } while (::FindNextFileA(search, &found));
  ::FindClose(search);
  return all;
}

}  // namespace

bool IsRemovableFolder(const std::string& folder) {
  std::string resolved;
  if (RootLength(folder) == 0 || !FullFolder(folder, resolved)) return false;
  const size_t root = RootLength(resolved + "\\");
  return root != 0 && resolved.size() > root + 1;
}

bool FolderHolds(const std::string& folder, const std::string& inner) {
  std::string outer, below;
  if (!FullFolder(folder, outer) || !FullFolder(inner, below)) return true;  // unknown: assume the worst
  if (below.size() < outer.size() || ::CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, outer.data(),
                                                      int(outer.size()), below.data(), int(outer.size())) != CSTR_EQUAL)
    return false;
  return below.size() == outer.size() || below[outer.size()] == '\\';
}

bool DeleteFolderContents(const std::string& folder) {
  if (!IsRemovableFolder(folder)) return false;
  return DeleteInside(WithoutTrailingSeparators(folder), 0);
}

bool CopyFileReplacing(const std::string& from, const std::string& to) {
  const std::string temporary = to + ".merge";
  if (!::CopyFileA(from.c_str(), temporary.c_str(), FALSE)) return false;
  HANDLE file =
      ::CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  bool flushed = file != INVALID_HANDLE_VALUE && ::FlushFileBuffers(file);
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  if (flushed && ::MoveFileExA(temporary.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  ::DeleteFileA(temporary.c_str());
  return false;
}

bool MergePatchPack(SFileSystem& patch, const std::string& patchPath, const std::string& mainPack) {
  const bool merged = patch.Open(patchPath.c_str()) == 1 && patch.MergeInto(mainPack.c_str()) == 1;
  patch.Close();
  return merged;
}

PatchMergeOutcome MergeVersionFolders(const std::string& installFolder, const std::string& patchFolder,
                                      int32_t installedVersion, const PatchMergeReport& report) {
  PatchMergeOutcome outcome;
  if (RootLength(installFolder) == 0) {
    outcome.result = PatchMergeResult::Failed;
    return outcome;
  }
  const std::string install = WithoutTrailingSeparators(installFolder);
  const std::string patches = WithoutTrailingSeparators(patchFolder);
  std::vector<std::string> files;

  // The consecutive version folders and their files.
  int32_t folders = 0;
  while (installedVersion < INT_MAX - folders &&
         ListFiles(VersionFolder(patches, installedVersion + folders + 1), files)) {
    ++folders;
    outcome.files = files.size() > size_t(INT_MAX - outcome.files) ? INT_MAX : outcome.files + int(files.size());
  }
  if (folders == 0) return outcome;
  if (report.begin) report.begin(outcome.files);

  const std::string mainPack = install + "\\" + kMainPackName;
  int merged = 0;
  for (int32_t version = installedVersion + 1; version <= installedVersion + folders; ++version) {
    const std::string folder = VersionFolder(patches, version);
    if (!ListFiles(folder, files)) {
      outcome.result = PatchMergeResult::Failed;  // the folder went away meanwhile
      return outcome;
    }
    for (const std::string& name : files) {
      const std::string source = folder + "\\" + name;
      SFileSystem patch;
      const bool ok = IsPatchPack(name) ? MergePatchPack(patch, source, mainPack)
                                        : CopyFileReplacing(source, install + "\\" + name);
      if (!ok) {
        outcome.result = PatchMergeResult::Failed;
        return outcome;
      }
      ++merged;
      if (report.fileMerged) report.fileMerged(merged, outcome.files);
    }
  }
  outcome.result = PatchMergeResult::Merged;
  outcome.lastVersion = installedVersion + folders;
  return outcome;
}

}  // namespace launcher
