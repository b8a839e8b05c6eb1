#include "PatchMerge.h"

#include "pack/sfile_system.h"

#include <windows.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <map>
#include <vector>

namespace launcher {

namespace {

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

bool DeleteFolderContents(const std::string& folder, const update::PathProbe& probe) {
  if (!IsRemovableFolder(folder)) return false;
  const std::string path = WithoutTrailingSeparators(folder);
  // Emptying a link would empty whatever it points at.
  const unsigned long attributes = probe.attributes(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  return DeleteInside(path, 0);
}

bool CopyFileReplacing(const std::string& from, const std::string& to, const update::Placement& install,
                       std::string& error) {
  const std::string temporary = to + ".merge";
  // Created new: a file or link left under the temporary name is removed, never written through.
  ::DeleteFileA(temporary.c_str());
  HANDLE out = ::CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    error = "cannot create " + temporary + ", error " + std::to_string(::GetLastError());
    return false;
  }
  bool ok = update::LiesInside(out, install.installDir, *install.probe, error);
  HANDLE in = ok ? ::CreateFileA(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_SEQUENTIAL_SCAN, nullptr)
                 : INVALID_HANDLE_VALUE;
  if (ok && in == INVALID_HANDLE_VALUE) {
    error = "cannot read " + from + ", error " + std::to_string(::GetLastError());
    ok = false;
  }
  std::vector<char> buffer(ok ? 64 * 1024 : 0);
  for (DWORD got = 0; ok;) {
    ok = ::ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) != 0;
    if (!ok || got == 0) break;
    DWORD written = 0;
    ok = ::WriteFile(out, buffer.data(), got, &written, nullptr) && written == got;
  }
  if (in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
  ok = ok && ::FlushFileBuffers(out);
  ::CloseHandle(out);
  if (ok && ::MoveFileExA(temporary.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  if (error.empty()) error = "cannot copy over " + to + ", error " + std::to_string(::GetLastError());
  ::DeleteFileA(temporary.c_str());
  return false;
}

bool MergePatchPack(SFileSystem& patch, const std::string& patchPath, const std::string& mainPack) {
  const bool merged = patch.Open(patchPath.c_str()) == 1 && patch.MergeInto(mainPack.c_str()) == 1;
  patch.Close();
  return merged;
}

PatchMergeOutcome MergeVersionFolders(const update::Placement& install, const std::string& patchFolder,
                                      int32_t installedVersion, const PatchMergeReport& report) {
  PatchMergeOutcome outcome;
  if (RootLength(install.installDir) == 0) {
    outcome.result = PatchMergeResult::Failed;
    outcome.failure = "the install folder is not absolute";
    return outcome;
  }
  update::Placement where = install;
  where.installDir = WithoutTrailingSeparators(install.installDir);
  where.keepsMainPack = true;
  where.takesNewLauncher = false;  // a new launcher comes only with the download that hands over to it
  const std::string patches = WithoutTrailingSeparators(patchFolder);

  // The consecutive version folders and their files, in the order they are merged.
  struct Source {
    std::string path;
    bool pack;
  };
  std::vector<Source> sources;
  std::vector<std::string> files;
  int32_t folders = 0;
  while (installedVersion < INT_MAX - folders &&
         ListFiles(VersionFolder(patches, installedVersion + folders + 1), files)) {
    const std::string folder = VersionFolder(patches, installedVersion + folders + 1);
    for (const std::string& name : files)
      sources.push_back({folder + "\\" + name, IsPatchPack(name)});
    ++folders;
    outcome.files = files.size() > size_t(INT_MAX - outcome.files) ? INT_MAX : outcome.files + int(files.size());
  }
  if (folders == 0) return outcome;
  if (report.begin) report.begin(outcome.files);

  // Which pack of the run writes each name last: the others leave it out, so a run merged again (the folder
  // stays until the version is stored) finds every name as the last pack wrote it and adds nothing. A pack
  // that cannot be read here leaves out nothing of the others and fails when its turn comes.
  std::map<std::string, size_t> lastWriter;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (!sources[i].pack) continue;
    SFileSystem patch;
    std::vector<std::string> keys;
    if (patch.Open(sources[i].path.c_str()) != 1 || patch.ListFilePaths(keys) != 1) continue;
    for (std::string& key : keys)
      lastWriter[std::move(key)] = i;
  }

  const std::string mainPack = where.installDir + "\\" + update::kMainPackName;
  int merged = 0;
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::string& source = sources[i].path;
    std::string target, why;
    bool ok;
    const unsigned long attributes = where.probe->attributes(source);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      why = "is a link or went away";
      ok = false;
    } else if (sources[i].pack) {
      const SFileSystem::MergeSkip replacedLater = [&](const std::string& key) {
        const auto found = lastWriter.find(key);
        return found != lastWriter.end() && found->second > i;
      };
      SFileSystem patch;
      ok = patch.Open(source.c_str()) == 1 && patch.MergeInto(mainPack.c_str(), replacedLater) == 1;
      patch.Close();
      if (!ok) why = "does not merge into the main pack";
    } else {
      const std::string name = source.substr(source.find_last_of('\\') + 1);
      ok = update::PlacementTarget(where, "\\", name, target, why) && CopyFileReplacing(source, target, where, why);
    }
    if (!ok) {
      outcome.result = PatchMergeResult::Failed;
      outcome.failure = "'" + source + "' " + why;
      return outcome;
    }
    ++merged;
    if (report.fileMerged) report.fileMerged(merged, outcome.files);
  }
  outcome.result = PatchMergeResult::Merged;
  outcome.lastVersion = installedVersion + folders;
  return outcome;
}

}  // namespace launcher
