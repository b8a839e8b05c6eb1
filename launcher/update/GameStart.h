#pragma once
// Starting the game program at the end of a successful update.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace update {

// "<installDir>\Binaries\_trev321.exe"
std::string GameProgramPath(const std::string& installDir);
constexpr const char* kGameParameters = "RunWithLauncher";

// "runas" when Windows reports major version 6, else the default verb.
const char* GameStartVerb(DWORD majorVersion);

// Starts the game program with "RunWithLauncher", shown normally, owned by `owner`. False, with the reason
// in `error`, when the program is missing or Windows refuses to start it.
bool StartGameProgram(HWND owner, const std::string& installDir, std::string& error);

}  // namespace update
