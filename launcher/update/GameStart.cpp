/*
 * Checks that the game program exists under the install folder and starts it through the shell
 * with the launcher's parameter, picking the verb from the Windows major version; each failure
 * comes back as text in `error`.
 */
#include "GameStart.h"

namespace update {

std::string GameProgramPath(const std::string& installDir) { return installDir + "\\Binaries\\_trev321.exe"; }

const char* GameStartVerb(DWORD majorVersion) { return majorVersion == 6 ? "runas" : nullptr; }

bool StartGameProgram(HWND owner, const std::string& installDir, std::string& error) {
  const std::string program = GameProgramPath(installDir);
  DWORD attributes = GetFileAttributesA(program.c_str());
  // A missing path and a folder of that name are both refused before the shell is asked, so the
  // error names the path.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    error = "game program not found: " + program;
    return false;
  }
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  GetVersionExA(&version);
#pragma GCC diagnostic pop

  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.hwnd = owner;
  // With nullptr the shell uses the file's default verb; only major version 6 asks for "runas".
  info.lpVerb = GameStartVerb(version.dwMajorVersion);
  info.lpFile = program.c_str();
  info.lpParameters = kGameParameters;
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExA(&info)) {
    error = "cannot start " + program + ", error " + std::to_string(GetLastError());
    return false;
  }
  return true;
}

}  // namespace update
