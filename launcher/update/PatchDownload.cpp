/*
 * Downloads the listed patch files into the install folder in two passes. The first pass plans a
 * target path and an object name for every entry with a size, and refuses the whole update on any
 * bad entry before anything is written. The second pass fetches each file through FetchToFile into
 * a temporary name beside its target. It counts bytes into the shared DownloadState, reports
 * progress through a gate, checks the size on disk, retries only on a size mismatch, and then
 * moves the file over its target. The hooks supply the clock, the log, cancelling, optional object
 * naming and an optional check after placing.
 */
#include "PatchDownload.h"

#include "PatchPaths.h"

#include <cstdio>
#include <cstring>

namespace update {

// Creates the parent first only when the direct create fails. For "C:\a\b\c" with only "C:\a"
// present: "c" fails, the recursion creates "C:\a\b", and then "c" is created.
// ERROR_ALREADY_EXISTS counts as success, and a cut at position 0 ends the recursion with false.
bool MakeDirectories(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return true;
  if (CreateDirectoryA(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return true;
  size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos || cut == 0) return false;
  if (!MakeDirectories(path.substr(0, cut))) return false;
  return CreateDirectoryA(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

namespace {

// Size of a closed file; false when it cannot be opened.
bool FileSize(const std::string& file, int64_t& size) {
  // The file is opened with share mode 0, so this fails while any other handle to the file is
  // open.
  HANDLE h = CreateFileA(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER s{};
  bool ok = GetFileSizeEx(h, &s) != 0;
  CloseHandle(h);
  size = s.QuadPart;
  return ok;
}

struct Planned {
  std::string target;
  std::string object;
};

}  // namespace

DownloadOutcome DownloadPatchFiles(HINTERNET connection, const DownloadInfo& info, const std::vector<SPatchFile>& items,
                                   const DownloadTarget& where, ActiveRequest& active, const DownloadHooks& hooks,
                                   DownloadState& state) {
  // Every name is checked before anything is written: a hostile entry refuses the whole update.
  std::vector<Planned> plan(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const SPatchFile& item = items[i];
    // Entries of size 0 get no plan and are never fetched or placed.
    if (item.size == 0) continue;
    std::string why;
    if (!PlacementTarget(where, item.path, item.name, plan[i].target, why)) {
      state.failure = std::string("refused patch file '") + item.path + item.name + "': " + why;
      hooks.log("download::err::01 \n");
      return DownloadOutcome::Failed;
    }
    // When hooks.objectName is set, it replaces PatchObjectName; false from either means the
    // address did not fit.
    const bool named = hooks.objectName
                           ? hooks.objectName(i, plan[i].object)
                           : PatchObjectName(info.subaddress, item.version, item.path, item.name, plan[i].object);
    if (!named) {
      state.failure = std::string("download address too long for '") + item.name + "'";
      hooks.log("download::err::01 \n");
      return DownloadOutcome::Failed;
    }
  }

  ProgressGate gate;
  // state.reports counts only the reports that the gate lets through; lastOfFile is true once per
  // finished transfer.
  auto report = [&](int32_t index, int64_t fileReceived, int64_t fileSize, bool lastOfFile) {
    const ProgressWords words =
        MakeProgress(index, fileReceived, fileSize, state.receivedBytes, state.totalBytes, state.rate.windowBytes);
    if (!gate.Due(words, hooks.now(), lastOfFile)) return;
    ++state.reports;
    hooks.report(words);
  };

  for (size_t i = 0; i < items.size(); ++i) {
    const SPatchFile& item = items[i];
    const int32_t index = static_cast<int32_t>(i);
    if (item.size != 0) {
      const std::string& target = plan[i].target;
      // The result is not checked here; a folder that is still missing makes the temporary file's
      // creation fail, and that ends as Failed.
      MakeDirectories(target.substr(0, target.find_last_of('\\')));
      // The temporary file sits next to its target, and LiesInside must accept the created handle
      // against installDir before any byte is fetched.
      const TransferFile file{plan[i].object, info.secure, target + kTempSuffix, item.size,
                              [&](HANDLE created, std::string& error) {
                                return LiesInside(created, where.installDir, *where.probe, error);
                              }};

      bool placed = false;
      for (int attempt = 1; attempt <= kMaxAttemptsPerFile && !placed; ++attempt) {
        // Kept so that a retry after a size mismatch removes the rejected attempt's bytes from the
        // overall count.
        const int64_t receivedBefore = state.receivedBytes;
        int64_t fileReceived = 0;
        DWORD status = 0;
        std::string error;
        Transfer t = FetchToFile(
            connection, file, where.readSize, active,
            [&](DWORD n) {
              fileReceived += n;
              state.receivedBytes += n;
              CountReceived(state.rate, n, hooks.now());
              report(index, fileReceived, item.size, false);
              // A cancel seen after a read makes FetchToFile stop with Transfer::Cancelled.
              return !hooks.cancelled();
            },
            status, error);
        // Any failed transfer ends the whole download without a retry. Only NetworkError gets its
        // own outcome and log entry, and an HTTP status is kept in state.httpStatus.
        if (t != Transfer::Ok) {
          DeleteFileA(file.localFile.c_str());
          state.failure = std::string(item.name) + ": " + error;
          if (t == Transfer::HttpStatus) state.httpStatus = status;
          if (t == Transfer::NetworkError) {
            hooks.log("download::err::04 \n");
            return DownloadOutcome::NetworkError;
          }
          hooks.log("download::err::01 \n");
          return t == Transfer::Cancelled ? DownloadOutcome::Cancelled : DownloadOutcome::Failed;
        }
        report(index, fileReceived, item.size, true);
        int64_t size = -1;
        if (!FileSize(file.localFile, size)) {
          // The transfer cannot be confirmed, so it does not count as done.
          DeleteFileA(file.localFile.c_str());
          state.failure = std::string(item.name) + ": the downloaded file cannot be reopened";
          hooks.log("download::err::02 \n");
          return DownloadOutcome::Failed;
        }
        // For example, a file listed as 1000 bytes that arrives as 998 is fetched again, up to
        // kMaxAttemptsPerFile times in all.
        if (size != item.size) {
          state.receivedBytes = receivedBefore;
          std::fprintf(stderr, "%s: %lld bytes instead of %d, attempt %d\n", item.name, static_cast<long long>(size),
                       item.size, attempt);
          continue;
        }
        if (!MoveFileExA(file.localFile.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
          DeleteFileA(file.localFile.c_str());
          state.failure = std::string(item.name) + ": cannot replace the file, error " + std::to_string(GetLastError());
          hooks.log("download::err::01 \n");
          return DownloadOutcome::Failed;
        }
        placed = true;
      }
      if (!placed) {
        DeleteFileA(file.localFile.c_str());
        state.failure = std::string(item.name) + ": size never matched the listed " + std::to_string(item.size);
        hooks.log("download::err::01 \n");
        return DownloadOutcome::Failed;
      }
      ++state.completedFiles;
      if (std::strcmp(item.name, kNewLauncherName) == 0) state.newLauncherPath = target;
      // A refusal here leaves the placed file where it is.
      if (hooks.placed && !hooks.placed(i, target)) {
        state.failure = std::string(item.name) + ": refused after it was placed";
        return DownloadOutcome::Failed;
      }
    }
    // This runs after every entry, including entries of size 0, so a cancel stops the download
    // before the next file.
    if (hooks.cancelled()) {
      state.failure = "cancelled";
      return DownloadOutcome::Cancelled;
    }
  }
  return DownloadOutcome::Ok;
}

}  // namespace update
