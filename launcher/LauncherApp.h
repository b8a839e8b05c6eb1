#pragma once
// The launcher's application object: start-up, the log "ulog.dat" and the pending-version markers.
#include "pack/pack_codec.h"  // g_bEncryptPack: the pack code's own switch, set by InitInstance
#include "platform/App.h"

#include <cstdint>
#include <string>

class CVoskUpdaterDlg;
class CVoskOption;

// Publisher launch data; the main edition neither writes nor reads it.
struct SLaunchInfo {
  char loginId[32];
  char loginKey[32];
  int32_t regionIndex;
  char publisherText[128];
  int32_t publisherNumber;
  char regionText[256];

  SLaunchInfo();
};

class CVoskUpdaterApp : public ks::App {
 public:
  CVoskUpdaterApp();
  ~CVoskUpdaterApp() override;

  bool InitInstance() override;

  // Appends `text` unchanged to "ulog.dat" beside the launcher. Any thread.
  void WriteLog(const char* text);
  // Reads and deletes the "*.ver" markers beside the launcher; -1 when there were none.
  int32_t ConsumeVersionMarkers();
  // The launcher's folder with its trailing backslash into `buffer` (256 bytes); false and an empty text when
  // the path does not fit.
  bool GetModuleFolder(char* buffer);

  CVoskUpdaterDlg* m_pUpdaterDlg = nullptr;
  CVoskOption* m_pOptionDlg = nullptr;
  char m_szLaunchParams[512] = {};
  SLaunchInfo m_LaunchInfo;
  CRITICAL_SECTION m_csLog;
  HANDLE m_hSharedMap = nullptr;
  void* m_pSharedView = nullptr;
  char m_DownloadBuffer[1024] = {};  // the one transfer buffer of the downloads; one download at a time
};

extern CVoskUpdaterApp theApp;

// The parts of the application object that work on a given folder, so that they can be tested anywhere.
namespace launcher {
// The folder of the running program with its trailing backslash; false when the path cannot be read whole.
bool ModuleFolder(std::string& folder);
// Appends `text` unchanged to `folder` + "ulog.dat" in text mode; false when the file does not open.
bool AppendLog(const std::string& folder, const char* text);
// ConsumeVersionMarkers on `folder` (with its trailing backslash): only plain files whose own name is a
// marker's (update::IsVersionMarkerName) are read and deleted.
int32_t ConsumeVersionMarkers(const std::string& folder);
// One marker step: the marker's number (1 or less counts as 1) joins the result so far. A result of 1 gives way
// to any number, otherwise the lower number wins.
int32_t NextMarkerResult(int32_t result, int markerNumber);
// Has Windows take every library this process loads from now on by name, and every library such a library
// needs, from the system folder only: the launcher's folder is the install folder, where the patches deliver
// the game's programs and libraries. The setting is the process's own (the game it starts searches as
// usual); a Windows 7 without its loader update lacks it and keeps the usual search. Called first thing at
// start-up, before the first call into a library imported by delay (cmake/DelayImports.cmake).
void LoadLibrariesFromSystemFolderOnly();
}  // namespace launcher
