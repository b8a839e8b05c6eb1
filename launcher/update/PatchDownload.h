#pragma once
// The download of every listed file into the install folder. Each file arrives in a temporary file beside
// its target and replaces the target only when it is complete, of the listed size and on the disk, so a
// failed, cancelled or killed download leaves the previous file as it was.
#include "Http.h"
#include "PatchPaths.h"
#include "Progress.h"
#include "VersionReply.h"

#include <functional>
#include <string>
#include <vector>

namespace update {

constexpr int kMaxAttemptsPerFile = 3;
constexpr const char* kNewLauncherName = "new_Launcher.exe";
constexpr const char* kTempSuffix = ".download";

// Creates `path` and every missing folder above it.
bool MakeDirectories(const std::string& path);

enum class DownloadOutcome { Ok, Failed, Cancelled, NetworkError };

struct DownloadHooks {
  std::function<bool()> cancelled;                         // the user pressed the button
  std::function<void(const ProgressWords& words)> report;  // a progress report that is due (see ProgressGate)
  std::function<void(const char* entry)> log;              // the fixed log entries
  std::function<uint32_t()> now = [] { return static_cast<uint32_t>(GetTickCount()); };
  // The GET object of item `index`; unset: PatchObjectName of the download info. False refuses the update.
  std::function<bool(size_t index, std::string& object)> objectName;
  // Item `index` is in place at `target`; false fails the update there (the item stays in place).
  std::function<bool(size_t index, const std::string& target)> placed;
};

struct DownloadState {
  int64_t totalBytes = 0;  // in: the base of the total percentage and the remaining time
  RateWindow rate;         // in and out: the transfer-rate window
  int32_t completedFiles = 0;
  int64_t receivedBytes = 0;
  int reports = 0;              // progress reports sent
  std::string newLauncherPath;  // set when a file named exactly "new_Launcher.exe" arrived
  std::string failure;          // what went wrong, for the error stream
  DWORD httpStatus = 0;         // the status of a transfer that failed on it
};

struct DownloadTarget : Placement {
  DWORD readSize = kReadBlockBytes;
};

// Fetches every item of non-zero size, in order, over `connection`. Refuses the whole update before any
// transfer when a listed file may not be placed (PlacementTarget).
DownloadOutcome DownloadPatchFiles(HINTERNET connection, const DownloadInfo& info, const std::vector<SPatchFile>& items,
                                   const DownloadTarget& where, ActiveRequest& active, const DownloadHooks& hooks,
                                   DownloadState& state);

}  // namespace update
