// The update road's pure logic: request body, reply reading, target paths, download addresses, progress
// words and the status line, the self-update script.
#include "PatchPaths.h"
#include "Progress.h"
#include "SelfUpdate.h"
#include "VersionReply.h"

#include <gtest/gtest.h>

#include <map>

using namespace update;

TEST(VersionRequest, BodyIsCompactJson) {
  EXPECT_EQ(VersionRequestBody(30), R"({"OS":"windows","ClientVer":14,"StoreVer":30})");
  EXPECT_EQ(VersionRequestBody(-1), R"({"OS":"windows","ClientVer":14,"StoreVer":-1})");
}

namespace {
const char* kGoodReply = R"({"status":"ok","msg_code":0,"server_version":31,
  "patch":[["a.dll","\\Binaries\\",5,31],["x","y",1],["b.txt","\\",0,31],["c.bin","\\Data\\Sub\\",7,30]],
  "download_info":{"url":"cdn.example","ssl":true,"port":443,"subaddress":"/patch/"}})";
}

TEST(VersionReply, ReadsEveryMember) {
  VersionReply r;
  std::string error;
  ASSERT_EQ(ParseVersionReply(kGoodReply, r, error), ReplyStatus::Ok) << error;
  EXPECT_EQ(r.serverVersion, 31);
  ASSERT_EQ(r.patches.size(), 4u);
  EXPECT_STREQ(r.patches[0].name, "a.dll");
  EXPECT_STREQ(r.patches[0].path, "\\Binaries\\");
  EXPECT_EQ(r.patches[0].size, 5);
  EXPECT_EQ(r.patches[0].version, 31);
  // A 3-element entry keeps an empty record in its place; the ones after it keep their positions.
  EXPECT_STREQ(r.patches[1].name, "");
  EXPECT_EQ(r.patches[1].size, 0);
  EXPECT_STREQ(r.patches[3].name, "c.bin");
  EXPECT_EQ(r.totalBytes, 12);
  EXPECT_EQ(r.download.host, "cdn.example");
  EXPECT_TRUE(r.download.secure);
  EXPECT_EQ(r.download.port, 443u);
  EXPECT_EQ(r.download.subaddress, "/patch/");
}

TEST(VersionReply, MaintenanceIsReadBeforeAnythingElse) {
  VersionReply r;
  r.serverVersion = 7;
  std::string error;
  EXPECT_EQ(ParseVersionReply(R"({"msg_code":-1})", r, error), ReplyStatus::Maintenance);
  EXPECT_EQ(r.serverVersion, 7);
}

TEST(VersionReply, EmptyPatchListIsValid) {
  VersionReply r;
  std::string error;
  ASSERT_EQ(ParseVersionReply(R"({"msg_code":0,"server_version":32,"patch":[],
        "download_info":{"url":"h","ssl":false,"port":80,"subaddress":""}})",
                              r, error),
            ReplyStatus::Ok);
  EXPECT_EQ(r.serverVersion, 32);
  EXPECT_TRUE(r.patches.empty());
}

TEST(VersionReply, MalformedRepliesAreRefusedWhole) {
  const std::string info = R"("download_info":{"url":"h","ssl":false,"port":80,"subaddress":"/"})";
  const std::string longName(80, 'n');
  const std::string longPath(260, 'p');
  const std::string longSub(254, 's');
  const std::string cases[] = {
      "",
      "garbage",
      R"({"server_version":31,"patch":[)",  // truncated
      "[1,2,3]",                            // not an object
      "\"text\"",
      R"({"msg_code":"-1","server_version":31,"patch":[],)" + info + "}",
      R"({"server_version":"31","patch":[],)" + info + "}",
      R"({"server_version":31.5,"patch":[],)" + info + "}",
      R"({"server_version":4294967296,"patch":[],)" + info + "}",
      R"({"patch":[],)" + info + "}",           // no server_version
      R"({"server_version":31,)" + info + "}",  // no patch
      R"({"server_version":31,"patch":{},)" + info + "}",
      R"({"server_version":31,"patch":[]})",  // no download_info
      R"({"server_version":31,"patch":[],"download_info":{"url":"h","ssl":false,"port":0,"subaddress":"/"}})",
      R"({"server_version":31,"patch":[],"download_info":{"url":"h","ssl":false,"port":65536,"subaddress":"/"}})",
      R"({"server_version":31,"patch":[],"download_info":{"url":"h","ssl":false,"port":-80,"subaddress":"/"}})",
      R"({"server_version":31,"patch":[],"download_info":{"url":"h","ssl":false,"port":"80","subaddress":"/"}})",
      R"({"server_version":31,"patch":[],"download_info":{"url":"h","ssl":1,"port":80,"subaddress":"/"}})",
      R"({"server_version":31,"patch":[],"download_info":{"url":{},"ssl":false,"port":80,"subaddress":"/"}})",
      R"({"server_version":31,"patch":[],"download_info":{"url":"h","ssl":false,"port":80,"subaddress":")" + longSub +
          "\"}}",
      R"({"server_version":31,"patch":[["a",{},1,1]],)" + info + "}",
      R"({"server_version":31,"patch":[["a","\\","1",1]],)" + info + "}",
      R"({"server_version":31,"patch":[["a","\\",-5,1]],)" + info + "}",
      R"({"server_version":31,"patch":[[")" + longName + R"(","\\",1,1]],)" + info + "}",
      R"({"server_version":31,"patch":[["a",")" + longPath + R"(",1,1]],)" + info + "}",
      std::string(300, '[') + std::string(300, ']'),  // nesting too deep
      R"({"server_version":31,"patch":[],)" + info + "," + std::string(kMaxReplyBytes, ' ') + "}",
  };
  for (const std::string& text : cases) {
    VersionReply r;
    r.serverVersion = 99;
    std::string error;
    EXPECT_EQ(ParseVersionReply(text, r, error), ReplyStatus::Invalid) << text.substr(0, 120);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(r.serverVersion, 99) << "a refused reply leaves nothing behind";
    EXPECT_TRUE(r.patches.empty());
  }
}

TEST(PatchPaths, PlainRelativePathsLandUnderTheInstallFolder) {
  struct Case {
    const char* path;
    const char* name;
    const char* target;
  } cases[] = {
      {"\\Binaries\\", "a.dll", "C:\\Game\\Binaries\\a.dll"},
      {"\\", "new_Launcher.exe", "C:\\Game\\new_Launcher.exe"},
      {"", "x.txt", "C:\\Game\\x.txt"},
      {"\\Data/Sub\\", "d\\e.pak", "C:\\Game\\Data\\Sub\\d\\e.pak"},
      {"\\a\\\\b\\", "c", "C:\\Game\\a\\b\\c"},
      {"\\..data\\", "x..y", "C:\\Game\\..data\\x..y"},
  };
  for (const Case& c : cases) {
    std::string target, error;
    ASSERT_TRUE(PatchTargetPath("C:\\Game", c.path, c.name, target, error)) << c.path << c.name << ": " << error;
    EXPECT_EQ(target, c.target);
  }
}

TEST(PatchPaths, HostilePathsAreRefused) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"\\..\\", "evil.dll"},
      {"\\Binaries\\", "..\\..\\evil.dll"},
      {"\\a\\..\\..\\", "x"},
      {"C:\\Windows\\", "evil.dll"},
      {"\\", "C:evil"},
      {"\\\\server\\share\\", "x"},
      {"//server/share/", "x"},
      {"\\", "\\\\?\\C:\\x"},
      {"\\", "CON"},
      {"\\", "nul.txt"},
      {"\\sub\\COM1\\", "x"},
      {"\\", "lpt9.log"},
      // Superscript digits name the same devices; in code page 949 they are two bytes each.
      {"\\", "COM\xA9\xF7.txt"},
      {"\\", "lpt\xA9\xF7"},
      {"\\sub\\COM\xA9\xF7 \\", "x"},
      {"\\", "file.txt:stream"},
      {"\\", "a?b"},
      {"\\", "a*b"},
      {"\\", "a|b"},
      {"\\", "a\tb"},
      {"\\", "x."},
      {"\\.. \\", "x"},
      {"\\", ""},
      {"\\dir\\", "sub\\"},
      {"\\.\\", "x"},
  };
  for (const Case& c : cases) {
    std::string target = "unchanged", error;
    EXPECT_FALSE(PatchTargetPath("C:\\Game", c.path, c.name, target, error)) << c.path << " + " << c.name;
    EXPECT_EQ(target, "unchanged");
  }
  std::string target, error;
  EXPECT_FALSE(PatchTargetPath("C:\\Game", "\\" + std::string(250, 'd') + "\\", "x", target, error));
}

TEST(PatchPaths, DownloadAddress) {
  std::string object;
  ASSERT_TRUE(PatchObjectName("/patch/", 31, "\\Binaries\\", "a.dll", object));
  EXPECT_EQ(object, "/patch/31/Binaries//a.dll");
  EXPECT_EQ(PatchRelativeAddress(31, "\\Binaries\\", "a.dll"), "31/Binaries//a.dll");
  // Formatting directives are plain text here.
  ASSERT_TRUE(PatchObjectName("/%s%n/", 1, "\\", "x", object));
  EXPECT_EQ(object, "/%s%n/1//x");
  EXPECT_FALSE(PatchObjectName(std::string(250, 's'), 31, "\\Binaries\\", "a.dll", object));
}

TEST(Progress, WordsAreBoundedAndDecoded) {
  // Half of a 1000-byte file, a quarter of the total, no rate yet.
  ProgressReport r =
      ReadProgress(MakeProgress(3, 500, 1000, 1000, 4000, 0).wParam, MakeProgress(3, 500, 1000, 1000, 4000, 0).lParam);
  EXPECT_EQ(r.index, 3);
  EXPECT_EQ(r.filePercent, 50);
  EXPECT_EQ(r.minutesX100, 0);
  EXPECT_EQ(r.totalPercent, 25);

  // 8000 bytes in the window = 1000 B/s; 120000 bytes left = 2 minutes.
  ProgressWords w = MakeProgress(0, 10, 100, 0, 120000, 8000);
  EXPECT_EQ(ReadProgress(w.wParam, w.lParam).minutesX100, 200);

  struct Case {
    int32_t index;
    int64_t fileRecv, fileExp, totRecv, totBytes;
    uint32_t window;
    int file, total, minutes;
  } cases[] = {
      {0, 10, 0, 10, 0, 0, 100, 100, 0},       // sizes of 0: complete, no division by zero
      {0, 10, -5, 10, -7, 8000, 100, 100, 0},  // negative sizes
      {0, 11, 10, 11, 10, 0, 100, 100, 0},     // more than listed
      {70000, 1, 2, 1, 2, 0, 50, 50, 0},       // index beyond 16 bits is cut to the top
      {-3, 1, 2, 1, 2, 0, 50, 50, 0},
      {0, 0, 1, 0, int64_t(1) << 40, 1, 0, 0, 65535},  // remaining time saturates
      {0, 1, 2, 1, 2, 7, 50, 50, 1},                   // window smaller than 8 bytes
  };
  for (const Case& c : cases) {
    ProgressWords p = MakeProgress(c.index, c.fileRecv, c.fileExp, c.totRecv, c.totBytes, c.window);
    ProgressReport d = ReadProgress(p.wParam, p.lParam);
    EXPECT_EQ(d.filePercent, c.file);
    EXPECT_EQ(d.totalPercent, c.total);
    if (c.minutes != 1) {
      EXPECT_EQ(d.minutesX100, c.minutes);
    }
    EXPECT_EQ(d.index, std::clamp<int32_t>(c.index, 0, 0xFFFF));
  }
  // A report from elsewhere with percentages beyond 100 shows 100.
  ProgressReport big = ReadProgress(0x00C80001u, 0x01F40000u);
  EXPECT_EQ(big.filePercent, 100);
  EXPECT_EQ(big.totalPercent, 100);
}

TEST(Progress, RateWindowClosesAfterEightSeconds) {
  RateWindow rate;
  rate.windowStart = 1000;
  CountReceived(rate, 5000, 2000);
  EXPECT_EQ(rate.windowBytes, 0u);
  CountReceived(rate, 5000, 9000);  // exactly 8 s: still open
  EXPECT_EQ(rate.windowBytes, 0u);
  CountReceived(rate, 6000, 9001);
  EXPECT_EQ(rate.windowBytes, 16000u);
  EXPECT_EQ(rate.pendingBytes, 0u);
  EXPECT_EQ(rate.windowStart, 9001u);
  CountReceived(rate, 0, 20000);  // an empty window keeps the last rate
  EXPECT_EQ(rate.windowBytes, 16000u);
}

TEST(Progress, StatusLine) {
  EXPECT_EQ(ProgressStatusText("a.dll", 42, 0), "a.dll (42%)");
  EXPECT_EQ(ProgressStatusText("abcdefg", 1, 0), "abcdefg (1%)");
  EXPECT_EQ(ProgressStatusText("abcdefgh.pak", 100, 0), "abcdefg... (100%)");
  EXPECT_EQ(ProgressStatusText("dir\\sub\\Texture01.pak", 7, 1234), "Texture... (7%) - Total 12.34 min left...");
  EXPECT_EQ(ProgressStatusText("x", 0, 65535), "x (0%) - Total 655.35 min left...");
}

TEST(SelfUpdate, ScriptSwapsInOneStepAndNamesNoPath) {
  const std::string s = SelfUpdateScript("new_Launcher.exe", "Morvath.exe");
  EXPECT_EQ(s.rfind("@echo off\r\necho started>update_launcher.started\r\n", 0), 0u) << "the marker comes first";
  EXPECT_NE(s.find("\r\nmove /y new_Launcher.exe Morvath.exe > nul 2>&1\r\n"), std::string::npos);
  EXPECT_NE(s.find("\r\nstart \"\" Morvath.exe\r\n"), std::string::npos);
  EXPECT_NE(s.find("\r\ndel update_launcher.bat\r\n"), std::string::npos);
  EXPECT_EQ(s.find("del Morvath.exe"), std::string::npos) << "the old launcher is only ever replaced";
  EXPECT_LT(s.find("move /y"), s.find("start \"\""));
  // Only a completed move turns the pending version into the done record; a failed one drops the new file and
  // leaves the failed record.
  const size_t swapped = s.find("\r\n:swapped\r\nren update_launcher.version update_launcher.done > nul 2>&1\r\n");
  ASSERT_NE(swapped, std::string::npos) << s;
  EXPECT_NE(s.find("if not exist new_Launcher.exe goto swapped\r\n"), std::string::npos);
  EXPECT_LT(s.find("del new_Launcher.exe"), swapped);
  const size_t failed = s.find("\r\nren update_launcher.version update_launcher.failed > nul 2>&1\r\n");
  ASSERT_NE(failed, std::string::npos) << s;
  EXPECT_LT(failed, swapped);
  EXPECT_EQ(s.find("del update_launcher.version"), std::string::npos);
  // Nothing the interpreter would read as a path or a folder name: no drive, no %~ expansion.
  EXPECT_EQ(s.find(':', s.find("\r\n") + 2), s.find(":swap")) << s;
  EXPECT_EQ(s.find("%~"), std::string::npos);
  for (const char* bad : {"", "a b.exe", "a&b.exe", "..\\x.exe", "%OS%.exe", "x\"y.exe", ".exe", "C:x.exe"}) {
    EXPECT_EQ(SelfUpdateScript(bad, "Morvath.exe"), "") << bad;
    EXPECT_EQ(SelfUpdateScript("new_Launcher.exe", bad), "") << bad;
  }
}

// The first start after a swap reads its record once; a record it did not write as a number is no version.
TEST(SelfUpdate, TheDoneRecordIsReadOnceAndOnlyAsANumber) {
  char temp[MAX_PATH];
  ASSERT_NE(GetTempPathA(MAX_PATH, temp), 0u);
  const std::string folder = std::string(temp) + "ks_selfupdate_record";
  CreateDirectoryA(folder.c_str(), nullptr);
  auto write = [&](const char* name, const std::string& text) {
    HANDLE h = CreateFileA((folder + "\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(h);
  };
  const std::string done = folder + "\\" + kSelfUpdateDone, pending = folder + "\\" + kSelfUpdatePending;
  write(kSelfUpdateDone, "31");
  EXPECT_EQ(TakeSelfUpdateRecord(folder), 31);
  EXPECT_EQ(GetFileAttributesA(done.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(TakeSelfUpdateRecord(folder), -1);
  for (const char* bad : {"", "-1", "31 ", "3x", "99999999999", "2147483648"}) {
    write(kSelfUpdateDone, bad);
    EXPECT_EQ(TakeSelfUpdateRecord(folder), -1) << bad;
    EXPECT_EQ(GetFileAttributesA(done.c_str()), INVALID_FILE_ATTRIBUTES) << bad;
  }
  write(kSelfUpdatePending, "32");  // a swap that never completed
  EXPECT_EQ(TakeSelfUpdateRecord(folder), -1);
  EXPECT_EQ(GetFileAttributesA(pending.c_str()), INVALID_FILE_ATTRIBUTES);
  // A swap that failed is told once, to the start right after it.
  EXPECT_FALSE(TakeFailedSwapRecord(folder));
  write(kSelfUpdateFailed, "32");
  EXPECT_TRUE(TakeFailedSwapRecord(folder));
  EXPECT_FALSE(TakeFailedSwapRecord(folder));
  RemoveDirectoryA(folder.c_str());
}

// Beside the launcher only what its own machinery reads is kept from the patches: the install folder is its
// folder, and the game's programs and libraries are delivered there.
TEST(PatchPaths, OnlyTheLaunchersOwnNamesAreKeptBesideIt) {
  const LauncherFiles launcher{"C:\\Game", "Morvath.exe"};
  struct Case {
    const char* path;
    const char* name;
    bool allowed;
  } cases[] = {
      {"\\", "readme.txt", true},
      {"\\Binaries\\", "engine.dll", true},  // the game's folders are the game's
      {"\\Binaries\\", "Morvath.exe", true},
      {"\\", "new_Launcher.exe", true},
      {"\\", "Morvath.exe", false},
      {"\\", "morvath.EXE", false},
      {"\\", "Morvath.exe.manifest", false},
      {"\\", "Morvath.exe.local", false},
      {"\\", "update_launcher.bat", false},
      {"\\", "update_launcher.started", false},
      {"\\", "New_launcher.exe", false},
      {"\\Sub\\", "new_Launcher.exe", false},
      {"", "new_Launcher.exe", false},
      {"/", "new_Launcher.exe", false},
      // The first part below the launcher's folder holds the rule for folders too.
      {"\\update_launcher.bat\\", "x.txt", false},
      {"\\Morvath.exe.local\\", "version.dll", false},
      {"\\new_Launcher.exe\\", "x.txt", false},
      {"\\MORVATH.EXE\\Sub\\", "x.txt", false},
      {"\\", "update_launcher.done", false},
      // Short names may alias any of these; a name that is not of the short form cannot.
      {"\\", "MORVAT~1.EXE", false},
      {"\\", "UPDATE~1.BAT", false},
      {"\\", "new_la~1", false},
      {"\\Data~1\\", "x.txt", false},
      {"\\Data\\Sub~1\\", "x.txt", true},
      {"\\", "Tvl~backup.dat", true},
      {"\\", "a~b.c.d", true},
      {"\\", "Morvath~1.exe", true},
      {"\\", "\xC7\xD1\xB1\xDB~1.TXT", false},  // two Korean letters in code page 949
      {"\\Binaries\\update_launcher.bat\\", "x.txt", true},
      // Every publisher edition starts its game from the install folder, and the game's libraries go with it.
      {"\\", "_Tvl.exe", true},
      {"\\", "Tvl.dll", true},
      {"\\", "version.dll", true},
      {"\\", "x.DLL", true},
      {"", "winhttp.dll", true},
      {"\\", "winspool.drv", true},
      {"\\", "x.ocx", true},
      {"\\", "x.manifest", true},
      {"\\hook.dll\\", "x.txt", true},
      // Names the start-up takes as version markers, as files or as folders.
      {"\\", "5.ver", false},
      {"\\", "x.VER", false},
      {"\\5.ver\\", "x.txt", false},
      {"\\", "notes.version", true},  // the scan takes only names that end in ".ver"
      {"\\", "c.verify", true},
      {"\\Binaries\\", "5.ver", true},
  };
  for (const Case& c : cases) {
    std::string target, error;
    ASSERT_TRUE(PatchTargetPath(launcher.folder, c.path, c.name, target, error)) << c.path << c.name << ": " << error;
    EXPECT_EQ(IsAllowedBesideLauncher(target, c.path, c.name, launcher, error), c.allowed) << c.path << c.name;
  }
  // An install folder apart from the launcher's: only the new launcher's name stays reserved.
  std::string target, error;
  ASSERT_TRUE(PatchTargetPath("D:\\Other", "\\", "Morvath.exe", target, error));
  EXPECT_TRUE(IsAllowedBesideLauncher(target, "\\", "Morvath.exe", launcher, error));
  // A launcher in a folder below the install folder: the rule holds from its folder on.
  const LauncherFiles below{"C:\\Game\\Launcher", "Morvath.exe"};
  ASSERT_TRUE(PatchTargetPath("C:\\Game", "\\launcher\\", "7.ver", target, error));
  EXPECT_FALSE(IsAllowedBesideLauncher(target, "\\launcher\\", "7.ver", below, error));
  ASSERT_TRUE(PatchTargetPath("C:\\Game", "\\Launcher\\update_launcher.bat\\", "a", target, error));
  EXPECT_FALSE(IsAllowedBesideLauncher(target, "\\Launcher\\update_launcher.bat\\", "a", below, error));
  ASSERT_TRUE(PatchTargetPath("C:\\Game", "\\", "7.ver", target, error));
  EXPECT_TRUE(IsAllowedBesideLauncher(target, "\\", "7.ver", below, error));
  // The rule protects the name the launcher runs under.
  const LauncherFiles renamed{"C:\\Game", "Kestrune.exe"};
  ASSERT_TRUE(PatchTargetPath("C:\\Game", "\\", "Kestrune.exe.local", target, error));
  EXPECT_FALSE(IsAllowedBesideLauncher(target, "\\", "Kestrune.exe.local", renamed, error));
  ASSERT_TRUE(PatchTargetPath("C:\\Game", "\\", "Morvath.exe", target, error));
  EXPECT_TRUE(IsAllowedBesideLauncher(target, "\\", "Morvath.exe", renamed, error));
  EXPECT_TRUE(SameFolder("C:\\Game", "c:\\GAME"));
  EXPECT_FALSE(SameFolder("C:\\Game", "C:\\Games"));
}

// Wine cannot make junctions or symbolic links, so the checks run here on a made-up file system.
TEST(PatchPaths, LinksOnTheWayAndFinalPathsOutsideAreRefused) {
  std::map<std::string, unsigned long> tree = {
      {"C:\\Game\\Data", FILE_ATTRIBUTE_DIRECTORY},
      {"C:\\Game\\Data\\a.pak", FILE_ATTRIBUTE_NORMAL},
      {"C:\\Game\\Linked", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT},
      {"C:\\Game\\Data\\link.pak", FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_REPARSE_POINT},
  };
  std::string resolved;  // what the next file handle resolves to
  PathProbe probe{
      [&](const std::string& path) -> unsigned long {
        auto found = tree.find(path);
        return found == tree.end() ? INVALID_FILE_ATTRIBUTES : found->second;
      },
      [&](void*, std::string& finalPath) {
        finalPath = resolved;
        return !resolved.empty();
      },
      [&](const std::string& folder, std::string& finalPath) {
        finalPath = "\\\\?\\" + folder;
        return true;
      },
  };
  std::string error;
  EXPECT_TRUE(PassesNoLink("C:\\Game", "C:\\Game\\Data\\a.pak", probe, error)) << error;
  EXPECT_TRUE(PassesNoLink("C:\\Game", "C:\\Game\\New\\Sub\\b.pak", probe, error)) << error;
  EXPECT_FALSE(PassesNoLink("C:\\Game", "C:\\Game\\Linked\\b.pak", probe, error));
  EXPECT_FALSE(PassesNoLink("C:\\Game", "C:\\Game\\Data\\link.pak", probe, error));
  EXPECT_FALSE(PassesNoLink("C:\\Game", "C:\\Gamer\\a.pak", probe, error));

  resolved = "\\\\?\\C:\\GAME\\Data\\a.pak.download";
  EXPECT_TRUE(LiesInside(nullptr, "C:\\Game", probe, error)) << error;
  for (const char* outside :
       {"\\\\?\\C:\\Windows\\System32\\a.dll", "\\\\?\\C:\\Gamer\\a.pak", "\\\\?\\C:\\Game", ""}) {
    resolved = outside;
    EXPECT_FALSE(LiesInside(nullptr, "C:\\Game", probe, error)) << outside;
  }
}

// The one rule of every placed file: a road that merges packs into the main pack keeps it from being replaced.
TEST(PatchPaths, PlacementKeepsTheMainPackWhereItIsMergedInto) {
  Placement where;
  where.installDir = "C:\\Game";
  where.launcher = {"C:\\Game", "Morvath.exe"};
  const PathProbe probe{[](const std::string&) -> unsigned long { return INVALID_FILE_ATTRIBUTES; }, nullptr, nullptr};
  where.probe = &probe;
  std::string target, error;
  for (const char* name : {"tvl.cvf", "TVL.CVF", "Tvl.Cvf"}) {
    where.keepsMainPack = false;
    EXPECT_TRUE(PlacementTarget(where, "\\", name, target, error)) << name << ": " << error;
    where.keepsMainPack = true;
    EXPECT_FALSE(PlacementTarget(where, "\\", name, target, error)) << name;
    EXPECT_FALSE(PlacementTarget(where, "/", name, target, error)) << name;
    EXPECT_FALSE(PlacementTarget(where, "", name, target, error)) << name;
  }
  EXPECT_TRUE(PlacementTarget(where, "\\Data\\", "tvl.cvf", target, error)) << error;
  EXPECT_EQ(target, "C:\\Game\\Data\\tvl.cvf");
  EXPECT_TRUE(PlacementTarget(where, "\\", "tvl.cvf2", target, error)) << error;
  EXPECT_FALSE(PlacementTarget(where, "\\", "Morvath.exe", target, error));
  EXPECT_TRUE(PlacementTarget(where, "\\", "_Tvl.exe", target, error)) << error;
  EXPECT_FALSE(PlacementTarget(where, "\\..\\", "a.txt", target, error));
  // Only the road that hands over to a new launcher places one; the patch folder brings none.
  EXPECT_FALSE(PlacementTarget(where, "\\", "new_Launcher.exe", target, error));
  where.takesNewLauncher = true;
  EXPECT_TRUE(PlacementTarget(where, "\\", "new_Launcher.exe", target, error)) << error;
  EXPECT_FALSE(PlacementTarget(where, "\\", "New_launcher.exe", target, error));
}

TEST(Progress, ReportsOnlyWhatChangesAtMostTwentyTimesASecondAndEachFilesLastAtOnce) {
  ProgressGate gate;
  const ProgressWords a{1, 10}, b{1, 11}, c{2, 11}, d{2, 12};
  struct Step {
    ProgressWords words;
    uint32_t now;
    bool lastOfFile;
    bool due;
  } steps[] = {
      {a, 1000, false, true},   // the first report
      {a, 1200, false, false},  // nothing changed
      {b, 1210, false, true},   // changed
      {c, 1230, false, false},  // changed, but too soon after the last
      {c, 1260, false, true},   // and now in time
      {d, 1262, true, true},    // a file's last report goes at once
      {d, 1270, true, false},   // but not twice
      {a, 1290, false, false},  // changed, but too soon
  };
  for (const Step& step : steps)
    EXPECT_EQ(gate.Due(step.words, step.now, step.lastOfFile), step.due) << step.now;
}
