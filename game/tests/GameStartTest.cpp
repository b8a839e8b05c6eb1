// Starts the game program under Windows (wine) with the stand-in player library and checks what
// reached EngineMain2, the exit code, and that the program does not start without the library.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Build paths are host paths; wine sees the host root as drive Z:.
fs::path WindowsPath(const char* hostPath) {
  std::string p = hostPath;
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  return fs::path(p).make_preferred();
}

struct GameFolder {
  fs::path dir;
  explicit GameFolder(bool withPlayer) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    dir = fs::path(temp) / ("ks_game_" + std::to_string(GetCurrentProcessId()) + (withPlayer ? "_a" : "_b"));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(WindowsPath(KS_MORVATH_EXE), dir / "Morvath.exe");
    if (withPlayer) fs::copy_file(WindowsPath(KS_PLAYER_DLL), dir / "EnginePlayer.dll");
  }
  ~GameFolder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Runs the program with the given arguments and show mode; returns the exit code, or -1 when
// it could not be started at all.
long RunProgram(const fs::path& exe, const std::wstring& arguments, WORD showMode) {
  std::wstring commandLine = L"\"" + exe.wstring() + L"\" " + arguments;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = showMode;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, exe.parent_path().c_str(), &si,
                      &pi))
    return -1;
  if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<long>(code);
}

std::map<std::string, std::string> ReadRecord(const fs::path& file) {
  std::map<std::string, std::string> record;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) record[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return record;
}

}  // namespace

TEST(GameStart, ArgumentsReachTheEngineUnchangedAndItsResultIsTheExitCode) {
  GameFolder game(true);
  fs::path record = game.dir / "record.txt";
  SetEnvironmentVariableW(L"KS_PLAYER_RECORD", record.c_str());
  SetEnvironmentVariableW(L"KS_PLAYER_EXIT", L"37");

  const std::wstring arguments = L"RunWithLauncher -screen \"two words\" \u00e9";
  EXPECT_EQ(RunProgram(game.dir / "Morvath.exe", arguments, SW_SHOWMINNOACTIVE), 37);

  auto r = ReadRecord(record);
  ASSERT_FALSE(r.empty()) << "EngineMain2 was not called";
  EXPECT_EQ(r["instance_is_module"], "1");
  EXPECT_TRUE(r["previous"] == "0000000000000000" || r["previous"] == "(nil)") << r["previous"];
  EXPECT_EQ(r["command_line"], "RunWithLauncher -screen \"two words\" \xc3\xa9");
  EXPECT_EQ(r["show_mode"], std::to_string(SW_SHOWMINNOACTIVE));
  // The exported hints, as drivers and the D3D12 loader see them.
  EXPECT_EQ(r["nv"], "1");
  EXPECT_EQ(r["amd"], "1");
  EXPECT_EQ(r["sdk_version"], "618");
  EXPECT_EQ(r["sdk_path"], ".\\D3D12\\");

  SetEnvironmentVariableW(L"KS_PLAYER_EXIT", L"0");
  EXPECT_EQ(RunProgram(game.dir / "Morvath.exe", L"", SW_SHOWNORMAL), 0);
  EXPECT_EQ(ReadRecord(record)["show_mode"], std::to_string(SW_SHOWNORMAL));
  SetEnvironmentVariableW(L"KS_PLAYER_RECORD", nullptr);
  SetEnvironmentVariableW(L"KS_PLAYER_EXIT", nullptr);
}

TEST(GameStart, DoesNotStartWithoutThePlayerLibrary) {
  GameFolder game(false);
  fs::path record = game.dir / "record.txt";
  SetEnvironmentVariableW(L"KS_PLAYER_RECORD", record.c_str());
  long code = RunProgram(game.dir / "Morvath.exe", L"RunWithLauncher", SW_SHOWNORMAL);
  SetEnvironmentVariableW(L"KS_PLAYER_RECORD", nullptr);
  // Either the start is refused, or the loader ends the process before any of its code runs.
  EXPECT_TRUE(code == -1 || static_cast<DWORD>(code) == 0xC0000135u) << std::hex << code;
  EXPECT_FALSE(fs::exists(record));
}
