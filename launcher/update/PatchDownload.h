#pragma once
// The download of every listed file into the install folder. Each file arrives in a temporary file beside
// its target and replaces the target only when it is complete and of the listed size, so a failed,
// cancelled or killed download leaves the previous file as it was.
#include "Http.h"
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
  std::function<bool()> cancelled;                                                 // the user pressed the button
  std::function<void(int32_t index, int64_t fileReceived, DWORD bytes)> progress;  // after every read
  std::function<void(const char* entry)> log;                                      // the fixed log entries
};

struct DownloadState {
  int32_t completedFiles = 0;
  int64_t receivedBytes = 0;
  std::string newLauncherPath;  // set when a file named exactly "new_Launcher.exe" arrived
  std::string failure;          // what went wrong, for the error stream
};

// Fetches every item of non-zero size, in order, over `connection`. Refuses the whole update before any
// transfer when a listed path or name is not a plain relative path under `installDir`.
DownloadOutcome DownloadPatchFiles(HINTERNET connection, const DownloadInfo& info, const std::vector<SPatchFile>& items,
                                   const std::string& installDir, char* buffer, DWORD bufferSize, ActiveRequest& active,
                                   const DownloadHooks& hooks, DownloadState& state);

}  // namespace update
