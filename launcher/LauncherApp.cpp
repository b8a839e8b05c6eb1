#include "LauncherApp.h"

#include "UpdaterDlg.h"
#include "config/LauncherConfig.h"
#include "crypto/MsgCrypt.h"
#include "update/PatchPaths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

CVoskUpdaterApp theApp;

// The message cipher is one of the globals built before WinMain and destroyed at exit. Nothing in the
// launcher calls it yet, so without this reference the linker would leave it out of the program.
[[gnu::used]] static CMsgCrypt* const s_messageCipher = &g_MsgCrypt;

SLaunchInfo::SLaunchInfo()
    : loginId("0"), loginKey("0"), regionIndex(0), publisherText("0"), publisherNumber(0), regionText("0") {}

namespace launcher {

bool ModuleFolder(std::string& folder) {
  folder.clear();
  // Grow the buffer until the whole path fits; a cut path would put our files somewhere else.
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = ::GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return false;
    if (length < buffer.size()) break;
    if (buffer.size() >= 32768) return false;
    buffer.resize(buffer.size() * 2);
  }
  std::string path(buffer.data());
  const size_t slash = path.find_last_of('\\');
  folder = slash == std::string::npos ? path : path.substr(0, slash + 1);
  return true;
}

bool AppendLog(const std::string& folder, const char* text) {
  FILE* file = std::fopen((folder + "ulog.dat").c_str(), "at");
  if (file == nullptr) return false;
  std::fputs(text, file);  // never a format: log texts may hold '%'
  std::fclose(file);
  return true;
}

int32_t NextMarkerResult(int32_t result, int markerNumber) {
  const int32_t value = markerNumber > 0 ? markerNumber : 1;
  if (result == 1) return value;
  return value < result ? value : result;
}

namespace {

// The first marker in `pattern`'s listing. The pattern also matches short names ("notes.version" may be
// listed as "NOTES~1.VER") and longer extensions, and folders: only a plain file whose own name ends in
// ".ver" is a marker.
bool FindMarker(const std::string& pattern, std::string& name) {
  WIN32_FIND_DATAA found;
  HANDLE search = ::FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool any = false;
  do {
    any = !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && update::IsVersionMarkerName(found.cFileName);
  } while (!any && ::FindNextFileA(search, &found));
  ::FindClose(search);
  if (any) name = found.cFileName;
  return any;
}

}  // namespace

int32_t ConsumeVersionMarkers(const std::string& folder) {
  const std::string pattern = folder + "*.ver";
  int32_t result = 1;
  int passes = 0;
  std::string name;
  for (; passes < 1001 && FindMarker(pattern, name); ++passes) {
    result = NextMarkerResult(result, std::atoi(name.c_str()));  // atoi stops at the extension
    ::DeleteFileA((folder + name).c_str());
  }
  return passes == 0 ? -1 : result;
}

void LoadLibrariesFromSystemFolderOnly() {
  // Looked up: Windows 7 has the call only with its loader update.
  using SetDefaultDllDirectoriesProc = BOOL(WINAPI*)(DWORD);
  const auto setDefault = reinterpret_cast<SetDefaultDllDirectoriesProc>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "SetDefaultDllDirectories")));
  if (setDefault != nullptr) setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace launcher

CVoskUpdaterApp::CVoskUpdaterApp() { ::InitializeCriticalSection(&m_csLog); }

CVoskUpdaterApp::~CVoskUpdaterApp() { ::DeleteCriticalSection(&m_csLog); }

bool CVoskUpdaterApp::GetModuleFolder(char* buffer) {
  std::string folder;
  if (!launcher::ModuleFolder(folder) || folder.size() >= 256) {
    buffer[0] = '\0';
    return false;
  }
  std::memcpy(buffer, folder.c_str(), folder.size() + 1);
  return true;
}

void CVoskUpdaterApp::WriteLog(const char* text) {
  ::EnterCriticalSection(&m_csLog);
  char folder[256];
  if (GetModuleFolder(folder)) launcher::AppendLog(folder, text);
  ::LeaveCriticalSection(&m_csLog);
}

int32_t CVoskUpdaterApp::ConsumeVersionMarkers() {
  char folder[256];
  if (!GetModuleFolder(folder)) return -1;
  return launcher::ConsumeVersionMarkers(folder);
}

bool CVoskUpdaterApp::InitInstance() {
  // No ActiveX hosting is switched on here: only the edition windows embed a browser control.
  WriteLog("begin::\n");
  g_bEncryptPack = 1;
  {
    // The dialog reads the configuration only from OnInitDialog, so it may be built first.
    CVoskUpdaterDlg dialog(nullptr);
    CLauncherConfig::GetInstance().SetupMainEdition(0);
    dialog.DoModal();  // its result does not matter: every road ends here
  }
  return false;  // the frame ends the program
}
