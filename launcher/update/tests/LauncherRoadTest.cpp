// The launcher program itself on the update road, under wine with a display, against the fixture servers:
// a sample game folder at version 30, the launcher started in it, its message boxes read and answered,
// its button pressed, and the folder, the settings, win.ini and the started game examined afterwards.
#include "RoadFixture.h"

#include <windows.h>
#include <commctrl.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <functional>
#include <utility>

using namespace road;

namespace {

const wchar_t* const kTextFailed = L"\uC5C5\uB370\uC774\uD2B8\uC5D0 \uC2E4\uD328\uD558\uC600\uC2B5\uB2C8\uB2E4.";
const wchar_t* const kTextMaintenance = L"\uC11C\uBC84 \uC810\uAC80\uC774 \uC9C4\uD589 \uC911\uC785\uB2C8\uB2E4.";

struct GameFolder : ScratchFolder {
  fs::path record;
  explicit GameFolder(const fs::path& name, const fs::path& launcher = WinePath(KS_LAUNCHER_EXE), bool withGame = true)
      : ScratchFolder(L"road_" + name.wstring()) {
    const fs::path& path = Path();
    fs::create_directories(path / "Binaries");
    fs::copy_file(launcher, path / "Morvath.exe");
    if (withGame) {
      fs::copy_file(WinePath(KS_GAME_EXE), path / "Binaries" / "_trev321.exe");
      fs::copy_file(WinePath(KS_PLAYER_DLL), path / "Binaries" / "EnginePlayer.dll");
    }
    WriteFile(path / "Binaries" / "Update.ini", "[General]\r\nGVersion=30\r\n");
    record = path / "game-record.txt";
  }
  int Version() const {
    return static_cast<int>(
        GetPrivateProfileIntW(L"General", L"GVersion", -1, (Path() / "Binaries" / "Update.ini").c_str()));
  }
  // Waits a while for the game stub to report; true when it was started.
  bool GameStarted(int waitMs = 15000) const {
    for (int waited = 0; waited < waitMs; waited += 200) {
      if (fs::exists(record) && fs::file_size(record) > 0) return true;
      Sleep(200);
    }
    return false;
  }
};

int IniVersion() { return static_cast<int>(GetPrivateProfileIntW(L"VOSK", L"Version", -1, L"win.ini")); }

void ClearIniVersion() { WritePrivateProfileStringW(L"VOSK", L"Version", nullptr, L"win.ini"); }

struct WindowsOf {
  DWORD pid;
  HWND main = nullptr;
  std::vector<HWND> boxes;
};

WindowsOf FindWindows(DWORD pid) {
  WindowsOf found{pid, nullptr, {}};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* f = reinterpret_cast<WindowsOf*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        wchar_t cls[64] = {};
        GetClassNameW(w, cls, 64);
        if (owner != f->pid || !IsWindowVisible(w) || std::wstring(cls) != L"#32770") return TRUE;
        // A message box has its text in static 0xFFFF; a dialog that the ending process is taking down
        // (its controls already gone) is neither.
        if (GetDlgItem(w, 1002) != nullptr)
          f->main = w;
        else if (GetDlgItem(w, 0xFFFF) != nullptr)
          f->boxes.push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// The launcher runs in a job of its own: every program it starts, and every one those start, is counted there.
struct LauncherRun {
  DWORD exitCode = STILL_ACTIVE;
  std::vector<std::wstring> boxes;  // texts of the message boxes shown, each answered with OK
  DWORD programsAtEnd = 0;          // programs the job had held when the launcher ended, the launcher included
  HANDLE job = nullptr;

  LauncherRun() = default;
  LauncherRun(const LauncherRun&) = delete;
  LauncherRun& operator=(const LauncherRun&) = delete;
  LauncherRun(LauncherRun&& other) noexcept
      : exitCode(other.exitCode),
        boxes(std::move(other.boxes)),
        programsAtEnd(other.programsAtEnd),
        job(std::exchange(other.job, nullptr)) {}
  ~LauncherRun() {
    if (job != nullptr) CloseHandle(job);
  }

  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION Counts() const {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (job != nullptr)
      QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr);
    return info;
  }
  // Waits until no program runs from `program` and the self-update script in its folder is gone, answering
  // with OK every message box such a program shows meanwhile (the launcher that the script starts again); the
  // texts of those boxes are added to `boxes`. False after `waitMs`. (The job's own count is not used: wine
  // keeps counting a program that a script started and that has ended.)
  bool ProgramsGoneAnswering(const fs::path& program, int waitMs = 90000) {
    const fs::path script = program.parent_path() / "update_launcher.bat";
    for (int waited = 0;; waited += 100) {
      std::vector<HWND> shown;
      EnumWindows(
          [](HWND w, LPARAM p) -> BOOL {
            wchar_t cls[64] = {};
            GetClassNameW(w, cls, 64);
            if (IsWindowVisible(w) && std::wstring(cls) == L"#32770" && GetDlgItem(w, 1002) == nullptr &&
                GetDlgItem(w, 0xFFFF) != nullptr)
              reinterpret_cast<std::vector<HWND>*>(p)->push_back(w);
            return TRUE;
          },
          reinterpret_cast<LPARAM>(&shown));
      for (HWND box : shown) {
        DWORD pid = 0;
        GetWindowThreadProcessId(box, &pid);
        if (IsRunningFrom(pid, program)) {
          wchar_t text[512] = {};
          GetDlgItemTextW(box, 0xFFFF, text, 512);
          boxes.push_back(text);
          PostMessageW(box, WM_COMMAND, IDOK, 0);
        }
      }
      if (!fs::exists(script) && !AnyRunningFrom(program)) return true;
      if (waited >= waitMs) return false;
      Sleep(100);
    }
  }
  static bool IsRunningFrom(DWORD pid, const fs::path& program) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return false;
    wchar_t image[MAX_PATH] = {};
    DWORD length = MAX_PATH;
    DWORD code = 0;
    const bool same = QueryFullProcessImageNameW(process, 0, image, &length) && _wcsicmp(image, program.c_str()) == 0 &&
                      GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return same;
  }
  static bool AnyRunningFrom(const fs::path& program) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return true;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool any = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !any; more = Process32NextW(snapshot, &entry))
      any = IsRunningFrom(entry.th32ProcessID, program);
    CloseHandle(snapshot);
    return any;
  }
  // Waits for everything the launcher started (script, new launcher, game) to end; false after `waitMs`.
  bool AllEnded(int waitMs = 60000) const {
    for (int waited = 0; Counts().ActiveProcesses != 0; waited += 100) {
      if (waited >= waitMs) return false;
      Sleep(100);
    }
    return true;
  }
};

// Starts the launcher in `game` and waits for it to end (at most two minutes). Every message box it shows
// is read and answered; `step(mainDialog, elapsedMs)` runs every 100 ms while it lives.
LauncherRun RunLauncher(const GameFolder& game, std::function<void(HWND, int)> step = nullptr) {
  LauncherRun run;
  SetEnvironmentVariableW(L"KS_PLAYER_RECORD", game.record.c_str());
  std::wstring commandLine = L"\"" + (game.Path() / "Morvath.exe").wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  run.job = CreateJobObjectW(nullptr, nullptr);
  if (run.job == nullptr || !CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                                            nullptr, game.Path().c_str(), &si, &pi)) {
    ADD_FAILURE() << "launcher did not start, error " << GetLastError();
    return run;
  }
  if (!AssignProcessToJobObject(run.job, pi.hProcess)) ADD_FAILURE() << "no job, error " << GetLastError();
  ResumeThread(pi.hThread);
  for (int elapsed = 0; elapsed < 120000; elapsed += 100) {
    if (WaitForSingleObject(pi.hProcess, 100) == WAIT_OBJECT_0) break;
    WindowsOf w = FindWindows(pi.dwProcessId);
    for (HWND box : w.boxes) {
      wchar_t text[512] = {};
      GetDlgItemTextW(box, 0xFFFF, text, 512);
      run.boxes.push_back(text);
      PostMessageW(box, WM_COMMAND, IDOK, 0);
    }
    if (step && w.main) step(w.main, elapsed);
  }
  if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "launcher still running after two minutes";
    TerminateProcess(pi.hProcess, 99);
    WaitForSingleObject(pi.hProcess, 5000);
  }
  run.programsAtEnd = run.Counts().TotalProcesses;
  GetExitCodeProcess(pi.hProcess, &run.exitCode);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  SetEnvironmentVariableW(L"KS_PLAYER_RECORD", nullptr);
  return run;
}

// The launcher has ended having started nothing: the game cannot start any more, so no wait is needed.
void ExpectNoGameStarted(const GameFolder& game, const LauncherRun& run) {
  EXPECT_EQ(run.programsAtEnd, 1u) << "the launcher started another program";
  EXPECT_FALSE(fs::exists(game.record));
}

// Holds the launcher's dialog thread still; what is sent to it meanwhile is handled in order once it runs again.
struct HeldDialog {
  HANDLE thread = nullptr;
  bool Hold(HWND dialog) {
    thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, GetWindowThreadProcessId(dialog, nullptr));
    return thread != nullptr && SuspendThread(thread) != static_cast<DWORD>(-1);
  }
  void Release() {
    if (thread == nullptr) return;
    ResumeThread(thread);
    CloseHandle(thread);
    thread = nullptr;
  }
  ~HeldDialog() { Release(); }
};

void PressButton(HWND dialog) {
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(1000, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, 1000)));
}

// Whether the server has closed the held connection of the file whose path holds `name`.
bool HoldEnded(const std::string& name) {
  for (const EndedReply& reply : RepliesEnded())
    if (reply.path.find(name) != std::string::npos) return true;
  return false;
}

// A version reply over plain HTTP downloads listing `files`.
std::string ReplyListing(std::vector<ListedFile> files) { return VersionReplyText({.files = std::move(files)}); }

}  // namespace

TEST(LauncherRoad, NormalRoadPatchesTheFolderAndStartsTheGame) {
  GameFolder game("normal");
  WriteFile(game.Path() / "Binaries" / "a.dll", "previous");
  WriteFile(game.Path() / "29.ver", "");
  std::string a = Pattern(5000, 11), b = Pattern(2048, 12), program = Pattern(3000, 16), library = Pattern(1500, 17);
  ServeFile("/patch/31/Binaries//a.dll", a);
  ServeFile("/patch/31/Data/Maps//b.pak", b);
  // The install folder is the launcher's, and a publisher edition's game program and libraries live there.
  ServeFile("/patch/31//_Tvl.exe", program);
  ServeFile("/patch/31//Tvl.dll", library);
  const std::vector<ListedFile> files = {{.name = "a.dll", .path = "\\Binaries\\", .size = int64_t(a.size())},
                                         {.name = "_Tvl.exe", .size = int64_t(program.size())},
                                         {.name = "Tvl.dll", .size = int64_t(library.size())},
                                         {.name = "b.pak", .path = "\\Data\\Maps\\", .size = int64_t(b.size())},
                                         {.name = "none.txt", .size = 0}};
  // The last file's connection stays open after its last byte while the dialog's thread is held; the bar's
  // position is asked for after the worker's final report to the bar and so answered before the dialog closes.
  SetScenario({.version = {.body = VersionReplyText({.files = files, .ssl = true})},
               .download = {.mode = "hold", .only = "b.pak"}});
  ClearRequests();
  ClearIniVersion();

  const fs::path partial = game.Path() / "Data" / "Maps" / "b.pak.download";
  int stage = 0, mark = 0;
  LRESULT barPosition = -1;
  HeldDialog held;
  LauncherRun run = RunLauncher(game, [&](HWND dialog, int elapsed) {
    std::error_code ignored;
    if (stage == 0 && fs::file_size(partial, ignored) == b.size()) {
      stage = 1;
      mark = elapsed;
    } else if (stage == 1 && elapsed - mark >= 500) {
      ASSERT_TRUE(held.Hold(dialog));
      stage = 2;
      mark = elapsed;
    } else if (stage == 2 && (game.Version() == 31 || HoldEnded("b.pak") || elapsed - mark > 15000)) {
      Sleep(1000);  // the worker, which learns the file's end as the connection closes, queues its final report
      SendMessageCallbackW(
          GetDlgItem(dialog, 1001), PBM_GETPOS, 0, 0,
          [](HWND, UINT, ULONG_PTR position, LRESULT answer) { *reinterpret_cast<LRESULT*>(position) = answer; },
          reinterpret_cast<ULONG_PTR>(&barPosition));
      held.Release();
      stage = 3;
    }
  });
  held.Release();
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
    DispatchMessageW(&msg);  // delivers the answer
  EXPECT_EQ(stage, 3);
  EXPECT_EQ(barPosition, 100);
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_TRUE(run.boxes.empty());
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"OS":"windows","ClientVer":14,"StoreVer":29})") << "the marker's version is sent";
  EXPECT_FALSE(fs::exists(game.Path() / "29.ver"));
  EXPECT_EQ(ReadFile(game.Path() / "Binaries" / "a.dll"), a);
  EXPECT_EQ(ReadFile(game.Path() / "Data" / "Maps" / "b.pak"), b);
  EXPECT_EQ(ReadFile(game.Path() / "_Tvl.exe"), program);
  EXPECT_EQ(ReadFile(game.Path() / "Tvl.dll"), library);
  EXPECT_FALSE(fs::exists(game.Path() / "none.txt"));
  EXPECT_EQ(game.Version(), 31);
  EXPECT_EQ(IniVersion(), 31);
  ASSERT_TRUE(game.GameStarted());
  EXPECT_GE(run.programsAtEnd, 2u) << "the game is counted in the launcher's job";
  EXPECT_NE(ReadFile(game.record).find("command_line=RunWithLauncher\n"), std::string::npos);
  EXPECT_NE(ReadFile(game.Path() / "ulog.dat").find("begin::"), std::string::npos);
}

TEST(LauncherRoad, MaintenanceShowsTheMessageAndChangesNothing) {
  GameFolder game("maintenance");
  SetScenario({.version = {.body = R"({"status":"maintenance","msg_code":-1})"}});
  ClearIniVersion();
  LauncherRun run = RunLauncher(game);
  ASSERT_EQ(run.boxes.size(), 1u);
  EXPECT_EQ(run.boxes[0], kTextMaintenance);
  EXPECT_EQ(game.Version(), 30);
  EXPECT_EQ(IniVersion(), -1);
  ExpectNoGameStarted(game, run);
}

TEST(LauncherRoad, FailedChecksAndDownloadsLeaveTheVersion) {
  std::string a = Pattern(2000, 13);
  ServeFile("/patch/31//a.bin", a);
  const std::string good = ReplyListing({{.name = "a.bin", .size = int64_t(a.size())}});
  struct Case {
    const char* what;
    Scenario scenario;
    bool failureBox;
  } cases[] = {
      {"http 500", {.version = {.status = 500, .body = good}}, false},
      {"http 404", {.version = {.status = 404, .body = good}}, false},
      {"garbage", {.version = {.body = "<html>nope</html>"}}, false},
      {"wrong type", {.version = {.body = R"({"msg_code":0,"server_version":"31","patch":[]})"}}, false},
      {"reset", {.version = {.mode = "reset", .body = good}}, false},
      {"download 404", {.version = {.body = good}, .download = {.mode = "status", .status = 404}}, true},
      {"one byte short", {.version = {.body = good}, .download = {.mode = "short"}}, true},
      {"hostile path", {.version = {.body = ReplyListing({{.name = "evil.bin", .path = "\\..\\", .size = 4}})}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GameFolder game(std::string("fail_") + std::to_string(&c - cases));
    WriteFile(game.Path() / "a.bin", "previous");
    SetScenario(c.scenario);
    ClearIniVersion();
    LauncherRun run = RunLauncher(game);
    EXPECT_EQ(run.exitCode, 0u);
    if (c.failureBox) {
      ASSERT_EQ(run.boxes.size(), 1u);
      EXPECT_EQ(run.boxes[0], kTextFailed);
    } else {
      EXPECT_TRUE(run.boxes.empty());
    }
    EXPECT_EQ(game.Version(), 30);
    EXPECT_EQ(IniVersion(), -1);
    EXPECT_EQ(ReadFile(game.Path() / "a.bin"), "previous");
    EXPECT_FALSE(fs::exists(game.Path().parent_path() / "evil.bin"));
    ExpectNoGameStarted(game, run);
  }
}

TEST(LauncherRoad, CancelDuringTheDownloadFails) {
  GameFolder game("cancel_download");
  WriteFile(game.Path() / "big.bin", "previous");
  std::string big = Pattern(400000, 14);
  ServeFile("/patch/31//big.bin", big);
  SetScenario({.version = {.body = ReplyListing({{.name = "big.bin", .size = int64_t(big.size())}})},
               .download = {.mode = "slow", .rate = 50000}});
  bool pressed = false;
  LauncherRun run = RunLauncher(game, [&](HWND dialog, int) {
    if (!pressed && fs::exists(game.Path() / "big.bin.download")) {
      PressButton(dialog);
      pressed = true;
    }
  });
  EXPECT_TRUE(pressed);
  ASSERT_EQ(run.boxes.size(), 1u);
  EXPECT_EQ(run.boxes[0], kTextFailed);
  EXPECT_EQ(ReadFile(game.Path() / "big.bin"), "previous");
  EXPECT_FALSE(fs::exists(game.Path() / "big.bin.download"));
  EXPECT_EQ(game.Version(), 30);
  ExpectNoGameStarted(game, run);
}

TEST(LauncherRoad, CancelDuringTheCheckEndsQuietlyAndTheNextPressCloses) {
  GameFolder game("cancel_check");
  std::string filler = std::string(3000, ' ');
  SetScenario({.version = {.mode = "trickle", .body = filler + ReplyListing({{.name = "x.bin", .size = 10}})}});
  ClearRequests();
  int stage = 0, checkEnded = 0;
  LauncherRun run = RunLauncher(game, [&](HWND dialog, int elapsed) {
    if (stage == 0 && !Requests().empty()) {
      PressButton(dialog);  // the check is under way: it ends at once
      stage = 1;
    } else if (stage == 1 && !RepliesEnded().empty()) {
      // The server is done with the reply: a check that went on would now fetch the file.
      stage = 2;
      checkEnded = elapsed;
    } else if (stage >= 2 && elapsed - checkEnded >= 1000 * (stage - 1)) {
      // A second for a dialog that wrongly closes itself once the worker ends to do so; then, still open,
      // a press closes it.
      PressButton(dialog);
      ++stage;
    }
  });
  EXPECT_GE(stage, 3) << "the dialog closed before the second press";
  EXPECT_TRUE(DownloadRequests().empty());
  EXPECT_TRUE(run.boxes.empty());
  EXPECT_FALSE(fs::exists(game.Path() / "x.bin"));
  EXPECT_EQ(game.Version(), 30);
  ExpectNoGameStarted(game, run);
}

// A press that lands after the last file is in place and checked ends the worker without a message: the
// version is stored, the bar stands at 100, the game does not start and the dialog waits for the next press.
// The fixture holds the connection open after the last byte; meanwhile the dialog's thread is suspended and
// the press queued, so the press is handled only once the worker has stored the version and waits on the
// dialog for the bar's final position.
TEST(LauncherRoad, CancelAfterTheLastFileEndsQuietlyAndTheNextPressCloses) {
  GameFolder game("cancel_after");
  WriteFile(game.Path() / "last.bin", "previous");
  std::string last = Pattern(3072, 15);  // whole reads: a short last read would wait for the end as well
  ServeFile("/patch/31//last.bin", last);
  SetScenario({.version = {.body = ReplyListing({{.name = "last.bin", .size = int64_t(last.size())}})},
               .download = {.mode = "hold"}});
  ClearIniVersion();
  const fs::path partial = game.Path() / "last.bin.download";
  int stage = 0, mark = 0, barPosition = -1;
  HeldDialog held;
  LauncherRun run = RunLauncher(game, [&](HWND dialog, int elapsed) {
    std::error_code ignored;
    if (stage == 0 && fs::file_size(partial, ignored) == last.size()) {
      stage = 1;  // every byte is in; let the last progress report be handled
      mark = elapsed;
    } else if (stage == 1 && elapsed - mark >= 500) {
      ASSERT_TRUE(held.Hold(dialog));
      // Sent, not posted: it is handled before the worker's own later message.
      SendNotifyMessageW(dialog, WM_COMMAND, MAKEWPARAM(1000, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(dialog, 1000)));
      stage = 2;
      mark = elapsed;
    } else if (stage == 2 && (game.Version() == 31 || elapsed - mark > 15000)) {
      Sleep(500);  // the worker goes on to the bar's final position and waits for the dialog
      held.Release();
      stage = 3;
      mark = elapsed;
    } else if (stage == 3 && elapsed - mark >= 3000) {  // the worker has long ended
      barPosition = static_cast<int>(SendMessageW(GetDlgItem(dialog, 1001), PBM_GETPOS, 0, 0));
      PressButton(dialog);  // not busy any more: closes the dialog
      stage = 4;
    }
  });
  held.Release();
  EXPECT_EQ(stage, 4) << "the dialog closed before the second press";
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_TRUE(run.boxes.empty());
  EXPECT_EQ(ReadFile(game.Path() / "last.bin"), last);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(game.Version(), 31);
  EXPECT_EQ(IniVersion(), 31);
  EXPECT_EQ(barPosition, 100);
  EXPECT_EQ(ReadFile(game.Path() / "ulog.dat").find("err::"), std::string::npos);
  ExpectNoGameStarted(game, run);
}

TEST(LauncherRoad, MissingGameProgramIsReported) {
  GameFolder game("no_game", WinePath(KS_LAUNCHER_EXE), false);
  SetScenario({.version = {.body = ReplyListing({})}});
  LauncherRun run = RunLauncher(game);
  ASSERT_EQ(run.boxes.size(), 1u);
  EXPECT_EQ(run.boxes[0], kTextFailed);
  EXPECT_EQ(game.Version(), 31);
  EXPECT_NE(ReadFile(game.Path() / "ulog.dat").find("game::err::start"), std::string::npos);
}

// A server that lists the running launcher at every version: it is fetched, found to be the one that runs,
// and the update ends as any other, without a swap or a restart.
TEST(LauncherRoad, NewLauncherIdenticalToTheRunningOneIsNotSwappedAgain) {
  fs::path signedDir = StateDir() / "signed";
  GameFolder game("selfupdate_same", signedDir / "a.exe");
  std::string same = ReadFile(signedDir / "a.exe");
  ServeFile("/patch/31//new_Launcher.exe", same);
  SetScenario({.version = {.body = ReplyListing({{.name = "new_Launcher.exe", .size = int64_t(same.size())}})}});
  ClearIniVersion();
  ClearRequests();
  LauncherRun run = RunLauncher(game);
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_TRUE(run.boxes.empty());
  ASSERT_TRUE(game.GameStarted());
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_EQ(game.Version(), 31);
  EXPECT_EQ(IniVersion(), 31);
  EXPECT_EQ(ReadFile(game.Path() / "Morvath.exe"), same);
  for (const char* gone : {"new_Launcher.exe", "update_launcher.bat", "update_launcher.version"})
    EXPECT_FALSE(fs::exists(game.Path() / gone)) << gone;
}

// The launcher file held open without delete sharing (a second launcher, a scanner): the script cannot swap
// and starts the old launcher, which still has the old version. That start fetches the new one but does not
// hand over again: it fails as an update that cannot be applied, so a held file makes no loop of downloads and
// hand-overs. The next start, once the file is free, swaps and the new launcher stores the version.
TEST(LauncherRoad, HeldLauncherFailsOnceAndTheNextStartSwaps) {
  const fs::path signedDir = StateDir() / "signed";
  const std::string old = ReadFile(signedDir / "a.exe");
  const std::string next = ReadFile(signedDir / "a-next.exe");
  ServeFile("/patch/31//new_Launcher.exe", next);
  SetScenario({.version = {.bodies = {{30, ReplyListing({{.name = "new_Launcher.exe", .size = int64_t(next.size())}})},
                                      {31, ReplyListing({})}}}});
  GameFolder game("selfupdate_held", signedDir / "a.exe");
  HANDLE held = CreateFileW((game.Path() / "Morvath.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ClearIniVersion();
  ClearRequests();
  LauncherRun run = RunLauncher(game);
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_TRUE(run.boxes.empty());
  const bool ended = run.ProgramsGoneAnswering(game.Path() / "Morvath.exe", 120000);
  std::vector<RecordedRequest> requests = Requests();
  CloseHandle(held);
  ASSERT_TRUE(ended) << "the programs of the failed swap did not end";
  ASSERT_EQ(requests.size(), 2u) << "the old launcher was not started again once, or handed over again";
  EXPECT_EQ(requests[1].body, R"({"OS":"windows","ClientVer":14,"StoreVer":30})") << "the failed swap counted";
  EXPECT_EQ(run.boxes, std::vector<std::wstring>{kTextFailed});
  EXPECT_NE(ReadFile(game.Path() / "ulog.dat").find("selfupdate::err::replace \r\n"), std::string::npos);
  EXPECT_EQ(game.Version(), 30);
  EXPECT_EQ(ReadFile(game.Path() / "Morvath.exe"), old);
  EXPECT_FALSE(fs::exists(game.record));
  for (const char* gone : {"new_Launcher.exe", "update_launcher.bat", "update_launcher.started",
                           "update_launcher.version", "update_launcher.done", "update_launcher.failed"})
    EXPECT_FALSE(fs::exists(game.Path() / gone)) << gone;

  // The file is free again: the next start swaps.
  ClearRequests();
  LauncherRun again = RunLauncher(game);
  EXPECT_EQ(again.exitCode, 0u);
  EXPECT_TRUE(again.boxes.empty());
  for (int waited = 0; waited < 90000 && Requests().size() < 2; waited += 200)
    Sleep(200);
  requests = Requests();
  ASSERT_EQ(requests.size(), 2u) << "the new launcher did not check again";
  EXPECT_EQ(requests[1].body, R"({"OS":"windows","ClientVer":14,"StoreVer":31})");
  EXPECT_TRUE(game.GameStarted(60000));
  EXPECT_EQ(game.Version(), 31);
  EXPECT_EQ(ReadFile(game.Path() / "Morvath.exe"), next);
  for (int i = 0; i < 50 && fs::exists(game.Path() / "update_launcher.bat"); ++i)
    Sleep(200);
  for (const char* gone : {"new_Launcher.exe", "update_launcher.bat", "update_launcher.started",
                           "update_launcher.version", "update_launcher.done", "update_launcher.failed"})
    EXPECT_FALSE(fs::exists(game.Path() / gone)) << gone;
  EXPECT_TRUE(again.AllEnded()) << "the new launcher ends before its folder goes";
}

TEST(LauncherRoad, UntrustedNewLauncherIsRefused) {
  fs::path signedDir = StateDir() / "signed";
  for (const char* candidate : {"unsigned.exe", "b.exe", "tampered.exe"}) {
    SCOPED_TRACE(candidate);
    GameFolder game(std::string("refuse_") + candidate, signedDir / "a.exe");
    std::string bad = ReadFile(signedDir / candidate);
    ServeFile("/patch/31//new_Launcher.exe", bad);
    SetScenario({.version = {.body = ReplyListing({{.name = "new_Launcher.exe", .size = int64_t(bad.size())}})}});
    LauncherRun run = RunLauncher(game);
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_EQ(run.boxes[0], kTextFailed);
    EXPECT_EQ(ReadFile(game.Path() / "Morvath.exe"), ReadFile(signedDir / "a.exe"));
    EXPECT_FALSE(fs::exists(game.Path() / "new_Launcher.exe"));
    EXPECT_FALSE(fs::exists(game.Path() / "update_launcher.bat"));
    EXPECT_EQ(game.Version(), 30);
    ExpectNoGameStarted(game, run);
  }
}

// The script names no path, so the install folder may be called anything: the checked launcher is the one
// that runs afterwards, byte for byte, and it checks again with the new version.
TEST(LauncherRoad, SelfUpdateWorksInAnyInstallFolder) {
  const fs::path signedDir = StateDir() / "signed";
  const std::string next = ReadFile(signedDir / "a-next.exe");
  ASSERT_NE(next, ReadFile(signedDir / "a.exe"));
  ServeFile("/patch/31//new_Launcher.exe", next);
  SetScenario({.version = {.bodies = {{30, ReplyListing({{.name = "new_Launcher.exe", .size = int64_t(next.size())}})},
                                      {31, ReplyListing({})}}}});
  struct Case {
    fs::path name;
    bool gameLoads;  // wine's loader cuts a folder at ';' when it looks for the game's library
  } cases[] = {
      {u8"Program Files (x86) & Co", true},
      {u8"100% ^up! %OS%", true},
      {u8"a;b,c", false},
      {u8"한글 게임 폴더", true},
  };
  for (const Case& c : cases) {
    const std::u8string shown = c.name.u8string();
    SCOPED_TRACE(std::string(shown.begin(), shown.end()));
    GameFolder game(c.name, signedDir / "a.exe");
    ClearIniVersion();
    ClearRequests();
    LauncherRun run = RunLauncher(game);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_TRUE(run.boxes.empty()) << run.boxes[0];
    for (int waited = 0; waited < 60000 && Requests().size() < 2; waited += 200)
      Sleep(200);
    const std::vector<RecordedRequest> requests = Requests();
    ASSERT_EQ(requests.size(), 2u) << "the new launcher did not check again";
    EXPECT_EQ(requests[1].body, R"({"OS":"windows","ClientVer":14,"StoreVer":31})");
    if (c.gameLoads) {
      EXPECT_TRUE(game.GameStarted(60000));
    }
    EXPECT_EQ(game.Version(), 31);
    EXPECT_EQ(ReadFile(game.Path() / "Morvath.exe"), next);
    for (int i = 0; i < 50 && fs::exists(game.Path() / "update_launcher.bat"); ++i)
      Sleep(200);
    for (const char* gone : {"new_Launcher.exe", "update_launcher.bat", "update_launcher.started",
                             "update_launcher.version", "update_launcher.done"})
      EXPECT_FALSE(fs::exists(game.Path() / gone)) << gone;
    EXPECT_TRUE(run.AllEnded()) << "the new launcher ends before its folder goes";
  }
}

// A script that cannot be written (its name is taken by a folder, as in a folder nobody may write) leaves
// the old version recorded and shows the failure.
TEST(LauncherRoad, SelfUpdateThatCannotStartKeepsTheOldVersion) {
  const fs::path signedDir = StateDir() / "signed";
  const std::string next = ReadFile(signedDir / "a-next.exe");
  ServeFile("/patch/31//new_Launcher.exe", next);
  SetScenario({.version = {.body = ReplyListing({{.name = "new_Launcher.exe", .size = int64_t(next.size())}})}});
  GameFolder game("selfupdate_unwritable", signedDir / "a.exe");
  fs::create_directory(game.Path() / "update_launcher.bat");
  ClearIniVersion();
  LauncherRun run = RunLauncher(game);
  ASSERT_EQ(run.boxes.size(), 1u);
  EXPECT_EQ(run.boxes[0], kTextFailed);
  EXPECT_EQ(game.Version(), 30);
  EXPECT_EQ(IniVersion(), -1);
  EXPECT_EQ(ReadFile(game.Path() / "Morvath.exe"), ReadFile(signedDir / "a.exe"));
  EXPECT_FALSE(fs::exists(game.Path() / "new_Launcher.exe"));
  EXPECT_FALSE(fs::exists(game.Path() / "update_launcher.started"));
  EXPECT_FALSE(fs::exists(game.Path() / "update_launcher.version"));
  EXPECT_NE(ReadFile(game.Path() / "ulog.dat").find("selfupdate::err::start \r\n"), std::string::npos);
  ExpectNoGameStarted(game, run);
}

// Lists that would replace the elevated launcher or plant what its self-update runs, or get a launcher run
// that was not the one checked, are refused before anything is written.
TEST(LauncherRoad, ListsThatReachTheLauncherAreRefusedWithNothingWritten) {
  const fs::path signedDir = StateDir() / "signed";
  const std::string good = ReadFile(signedDir / "a-next.exe"), bad = ReadFile(signedDir / "unsigned.exe");
  ServeFile("/patch/31//new_Launcher.exe", good);
  ServeFile("/patch/31/Sub//new_Launcher.exe", bad);
  ServeFile("/patch/31//Morvath.exe", bad);
  ServeFile("/patch/31//update_launcher.bat", "start evil.exe");
  ServeFile("/patch/31//ok.txt", "ok");
  const ListedFile ok{.name = "ok.txt", .size = 2};
  const ListedFile signedHere{.name = "new_Launcher.exe", .size = int64_t(good.size())};
  const ListedFile unsignedThere{.name = "new_Launcher.exe", .path = "\\Sub\\", .size = int64_t(bad.size())};
  const std::vector<ListedFile> lists[] = {
      {ok, {.name = "Morvath.exe", .size = int64_t(bad.size())}},
      {ok, {.name = "update_launcher.bat", .size = 14}},
      {ok, signedHere, unsignedThere},
      {ok, unsignedThere, signedHere},
  };
  for (const auto& files : lists) {
    SCOPED_TRACE(files[1].name + " " + files[1].path);
    GameFolder game("refuse_list", signedDir / "a.exe");
    SetScenario({.version = {.body = ReplyListing(files)}});
    LauncherRun run = RunLauncher(game);
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_EQ(run.boxes[0], kTextFailed);
    EXPECT_EQ(ReadFile(game.Path() / "Morvath.exe"), ReadFile(signedDir / "a.exe"));
    EXPECT_EQ(ListFiles(game.Path()), (std::vector<std::string>{"Binaries\\EnginePlayer.dll", "Binaries\\Update.ini",
                                                                "Binaries\\_trev321.exe", "Morvath.exe", "ulog.dat"}));
    EXPECT_EQ(game.Version(), 30);
    ExpectNoGameStarted(game, run);
  }
}

// A version that cannot be stored fails the update: otherwise every start would fetch the same files again.
TEST(LauncherRoad, VersionThatCannotBeStoredFailsTheUpdate) {
  GameFolder game("no_store");
  fs::remove(game.Path() / "Binaries" / "Update.ini");
  fs::create_directory(game.Path() / "Binaries" / "Update.ini");  // the settings file cannot be written
  ServeFile("/patch/31//a.bin", "patched");
  SetScenario({.version = {.body = ReplyListing({{.name = "a.bin", .size = 7}})}});
  ClearIniVersion();
  LauncherRun run = RunLauncher(game);
  ASSERT_EQ(run.boxes.size(), 1u);
  EXPECT_EQ(run.boxes[0], kTextFailed);
  EXPECT_EQ(IniVersion(), -1);
  EXPECT_NE(ReadFile(game.Path() / "ulog.dat").find("version::err::store \r\n"), std::string::npos);
  ExpectNoGameStarted(game, run);
}
