// The update road against the fixture servers over real WinINet: the version request, the reply's
// failures, the downloads with their hostile scenarios and cancel, and the signer check of a new launcher.
#include "Http.h"
#include "PatchDownload.h"
#include "RoadFixture.h"
#include "SelfUpdate.h"
#include "VersionReply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <thread>

using namespace update;
using namespace road;

namespace {

// Owns one WinINet session and one HTTP connection to host:port over it. The destructor closes the
// connection before the session it belongs to. A failed open leaves a handle null, which callers
// test before use.
struct Connection {
  HINTERNET session = nullptr;
  HINTERNET handle = nullptr;
  Connection(const char* host, int port) {
    session = InternetOpenA(nullptr, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    SetSessionOptions(session);
    handle = InternetConnectA(session, host, static_cast<INTERNET_PORT>(port), "", "", INTERNET_SERVICE_HTTP, 0, 1);
  }
  ~Connection() {
    if (handle) InternetCloseHandle(handle);
    if (session) InternetCloseHandle(session);
  }
};

// Sends one version request as the launcher would: the body for `installed` is posted to
// /api/version, and the reply is capped at kMaxReplyBytes. The fresh ActiveRequest is never
// cancelled. A failed connect returns false without posting anything.
bool CheckVersion(int port, int32_t installed, HttpReply& reply) {
  Connection c(KS_VERSION_SERVER_HOST, port);
  ActiveRequest active;
  return c.handle && PostJson(c.handle, "/api/version", VersionRequestBody(installed), kMaxReplyBytes, active, reply);
}

// Holds what one DownloadPatchFiles run leaves behind: its outcome and state, each log entry, and
// every progress report in decoded form.
struct DownloadRun {
  DownloadOutcome outcome;
  DownloadState state;
  std::vector<std::string> log;
  std::vector<ProgressReport> reports;
};

// The launcher sits in the install folder, as on the main road.
DownloadTarget InFolder(const std::string& installDir) {
  // takesNewLauncher is set so a new_Launcher.exe listed at the top of the install folder is
  // placed rather than refused.
  DownloadTarget where;
  where.installDir = installDir;
  where.launcher = {installDir, "Morvath.exe"};
  where.takesNewLauncher = true;
  return where;
}

DownloadRun Download(
    const std::vector<SPatchFile>& items, const std::string& installDir, bool secure,
    std::function<bool()> cancelled = [] { return false; }, ActiveRequest* active = nullptr) {
  DownloadRun run;
  // The download address is the fixture's http or https port under /patch/, the prefix every
  // ServeFile object below starts with.
  DownloadInfo info{"localhost", secure, static_cast<uint32_t>(Port(secure ? "https" : "http")), "/patch/"};
  Connection c("localhost", static_cast<int>(info.port));
  ActiveRequest own;
  DownloadHooks hooks;
  hooks.cancelled = cancelled;
  // Each pair of progress words is decoded through ReadProgress at once, so tests check the index
  // and percentages a receiver of the words would read.
  hooks.report = [&](const ProgressWords& w) { run.reports.push_back(ReadProgress(w.wParam, w.lParam)); };
  hooks.log = [&](const char* entry) { run.log.push_back(entry); };
  for (const SPatchFile& item : items)
    run.state.totalBytes += item.size;
  // totalBytes was summed from the listed sizes just above, e.g. 5000 and 1024 give 6024, so total
  // percentages have their divisor. A caller's ActiveRequest lets another thread cancel the run;
  // otherwise a local one that nothing cancels is used.
  run.outcome =
      DownloadPatchFiles(c.handle, info, items, InFolder(installDir), active ? *active : own, hooks, run.state);
  return run;
}

// The listed size is the byte count of the content served. Version 31 matches the /patch/31/
// folder that most served objects use.
SPatchFile Item(const std::string& name, const std::string& path, const std::string& bytes, int version = 31) {
  return {name, path, static_cast<int32_t>(bytes.size()), version};
}

}  // namespace

TEST(VersionCheck, SendsTheExactRequestOverTls) {
  // The logs are cleared after the scenario is set, so exactly this one request is recorded.
  // VersionReplyText({}) is version 31 with no files.
  SetScenario({.version = {.body = VersionReplyText({})}});
  ClearRequests();
  HttpReply reply;
  ASSERT_TRUE(CheckVersion(7778, 30, reply)) << reply.error;
  EXPECT_EQ(reply.status, 200u);
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_TRUE(requests[0].tls);
  EXPECT_EQ(requests[0].port, 7778);
  EXPECT_EQ(requests[0].path, "/api/version");
  EXPECT_EQ(requests[0].contentType, "application/json");
  // The body must match, byte for byte, the compact JSON that the logic test expects for installed
  // version 30.
  EXPECT_EQ(requests[0].body, R"({"OS":"windows","ClientVer":14,"StoreVer":30})");
  VersionReply parsed;
  std::string error;
  EXPECT_EQ(ParseVersionReply(reply.body, parsed, error), ReplyStatus::Ok) << error;
  EXPECT_EQ(parsed.serverVersion, 31);
}

TEST(VersionCheck, ReplyTrickledInSmallPiecesIsReadWhole) {
  std::vector<ListedFile> files;
  // Two hundred one-byte entries make a reply long enough to arrive in many trickled pieces. A
  // parse that yields all 200 entries shows nothing was lost or cut.
  for (int i = 0; i < 200; ++i)
    files.push_back({.name = "f" + std::to_string(i), .size = 1});
  SetScenario({.version = {.mode = "trickle", .body = VersionReplyText({.files = files, .ssl = true})}});
  HttpReply reply;
  ASSERT_TRUE(CheckVersion(7778, 30, reply)) << reply.error;
  VersionReply parsed;
  std::string error;
  ASSERT_EQ(ParseVersionReply(reply.body, parsed, error), ReplyStatus::Ok) << error;
  EXPECT_EQ(parsed.patches.size(), 200u);
}

TEST(VersionCheck, FailuresOfTheServer) {
  // status is the code the reply must carry when the call succeeds. A value of 0 expects no
  // particular code, as a reset connection may leave none.
  struct Case {
    const char* what;
    Scenario scenario;
    DWORD status;
  } cases[] = {
      {"404", {.version = {.status = 404}}, 404},
      {"500", {.version = {.status = 500, .body = "{}"}}, 500},
      {"reset", {.version = {.mode = "reset"}}, 0},
      {"empty", {.version = {.mode = "empty", .body = "{}"}}, 200},
  };
  for (const Case& c : cases) {
    SetScenario(c.scenario);
    HttpReply reply;
    bool ok = CheckVersion(7778, 30, reply);
    // Whatever the layer below makes of it, no valid reply comes out.
    VersionReply parsed;
    std::string error;
    // The case passes if the call failed, the status is not 200, or the body does not parse as a
    // valid reply. For example, a body of {} fails the parse anyway, since it lacks
    // server_version.
    EXPECT_TRUE(!ok || reply.status != 200 || ParseVersionReply(reply.body, parsed, error) != ReplyStatus::Ok)
        << c.what;
    // The status is compared only when the layer below returned a reply and the case names a code.
    if (ok && c.status != 0) {
      EXPECT_EQ(reply.status, c.status) << c.what;
    }
  }
}

TEST(VersionCheck, UntrustedCertificateIsRefused) {
  SetScenario({.version = {.body = VersionReplyText({})}});
  ClearRequests();
  HttpReply reply;
  // The fixture on the untrusted port is to be refused. An empty request log shows the refusal
  // came before the request reached the server.
  EXPECT_FALSE(CheckVersion(Port("untrusted"), 30, reply));
  EXPECT_TRUE(Requests().empty()) << "the request must not be sent over an untrusted connection";
}

TEST(VersionCheck, OversizedReplyIsRefused) {
  // The body is 50000 spaces and {}, which is 50002 bytes against the 40000 cap passed below. It
  // must be refused by size even though the text is valid JSON.
  SetScenario({.version = {.body = std::string(50000, ' ') + "{}"}});
  Connection c(KS_VERSION_SERVER_HOST, 7778);
  ActiveRequest active;
  HttpReply reply;
  EXPECT_FALSE(PostJson(c.handle, "/api/version", "{}", 40000, active, reply));
}

// A version server that stalls, before its answer or inside it, holds the check only until the cancel.
TEST(VersionCheck, CancelDuringAStalledCheckReturnsAtOnce) {
  // silent and stall are tried in turn, each with a fresh connection and ActiveRequest, so one
  // cancel does not carry over into the next mode.
  for (const char* mode : {"silent", "stall"}) {
    SetScenario({.version = {.mode = mode, .body = VersionReplyText({})}});
    Connection c(KS_VERSION_SERVER_HOST, 7778);
    ActiveRequest active;
    const auto pressed = std::chrono::milliseconds(1500);
    // This second thread cancels 1.5 s in, while PostJson blocks on this one.
    std::thread canceller([&] {
      std::this_thread::sleep_for(pressed);
      active.Cancel();  // what the button does, through the watch, on the UI thread
    });
    const auto start = std::chrono::steady_clock::now();
    HttpReply reply;
    const bool ok = PostJson(c.handle, "/api/version", VersionRequestBody(30), kMaxReplyBytes, active, reply);
    // Measures the time past the press: a return 1.62 s after the start gives 0.12 s.
    const auto afterPress = std::chrono::steady_clock::now() - start - pressed;
    // The thread is joined before the checks, so it is done with `active` before `active` leaves
    // scope.
    canceller.join();
    EXPECT_FALSE(ok) << mode;
    EXPECT_TRUE(reply.cancelled) << mode << ": " << reply.error;
    const double seconds = std::chrono::duration<double>(afterPress).count();
    std::printf("%s version server: the check returned %.3f s after the cancel\n", mode, seconds);
    // Bounded far below the 100-second receive time-out that used to end it, not measured against a goal.
    EXPECT_LT(seconds, 10.0) << mode;
  }
}

// Redirects are followed only on the scheme they came from, a few at most; a plain request never follows
// a secure one.
TEST(Download, RedirectsKeepTheirSchemeOrAreRefusedBeforeAnyPlainRequest) {
  // A single file serves every case. The item's '\' path becomes "/" followed by "/name", so r.bin
  // under version 31 is fetched as /patch/31//r.bin.
  std::string good = Pattern(5000, 8);
  ServeFile("/patch/31//r.bin", good);
  struct Case {
    const char* mode;
    bool secure;
    bool arrives;
  } cases[] = {
      {"redirect", true, false},  // HTTPS to HTTP
      {"moved", true, true},
      {"moved", false, true},
      {"loop", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.secure ? " https" : " http"));
    ScratchFolder install(std::string("road_redirect_") + c.mode);
    SetScenario({.download = {.mode = c.mode}});
    ClearRequests();
    DownloadRun run = Download({Item("r.bin", "\\", good)}, install.Path().string(), c.secure);
    // The log is read right after the run. ClearRequests ran just before it, so the count covers
    // this case alone.
    const std::vector<RecordedRequest> requests = DownloadRequests();
    if (c.arrives) {
      EXPECT_EQ(run.outcome, DownloadOutcome::Ok) << run.state.failure;
      EXPECT_EQ(ReadFile(install.Path() / "r.bin"), good);
      // Two requests are expected: the first is answered with a same-scheme redirect, and the
      // second fetches the file.
      EXPECT_EQ(requests.size(), 2u);
    } else {
      EXPECT_NE(run.outcome, DownloadOutcome::Ok);
      EXPECT_TRUE(ListFiles(install.Path()).empty());
    }
    // Every recorded request keeps the starting scheme, so a refused HTTPS-to-HTTP redirect never
    // produced a plain request.
    for (const RecordedRequest& r : requests)
      EXPECT_EQ(r.tls, c.secure) << r.path;
    if (std::string(c.mode) == "loop") {
      // A loop is followed kMaxRedirects times after the first request and then refused, so a
      // limit of N leaves N + 1 recorded requests.
      EXPECT_EQ(requests.size(), size_t(kMaxRedirects + 1)) << run.state.failure;
    }
  }
}

TEST(Download, EveryListedFileArrivesByteIdentical) {
  for (bool secure : {false, true}) {
    ScratchFolder install(secure ? "road_dl_https" : "road_dl_http");
    std::string a = Pattern(5000, 1), b = Pattern(1024, 2), c = Pattern(1, 3), d = Pattern(70000, 4);
    ServeFile("/patch/31/Binaries//a.dll", a);
    ServeFile("/patch/31//b.txt", b);
    ServeFile("/patch/30/Data/Sub//c.bin", c);
    ServeFile("/patch/31/Data//d\\e.pak", d);
    SetScenario({});
    // A previous a.dll is in place, to show that a listed file replaces what is already there.
    WriteFile(install.Path() / "Binaries" / "a.dll", "old contents");
    // The list has six entries: four real files, one of size 0 and one all-default entry. The last
    // two produce neither a file nor a failure, so four files arrive and completedFiles is 4.
    std::vector<SPatchFile> items = {Item("a.dll", "\\Binaries\\", a),
                                     Item("b.txt", "\\", b),
                                     Item("c.bin", "\\Data\\Sub\\", c, 30),
                                     {"skipped.bin", "\\", 0, 31},
                                     {},
                                     Item("d\\e.pak", "\\Data\\", d)};
    DownloadRun run = Download(items, install.Path().string(), secure);
    ASSERT_EQ(run.outcome, DownloadOutcome::Ok) << run.state.failure;
    EXPECT_EQ(ReadFile(install.Path() / "Binaries" / "a.dll"), a);
    EXPECT_EQ(ReadFile(install.Path() / "b.txt"), b);
    EXPECT_EQ(ReadFile(install.Path() / "Data" / "Sub" / "c.bin"), c);
    EXPECT_EQ(ReadFile(install.Path() / "Data" / "d" / "e.pak"), d);
    EXPECT_EQ(ListFiles(install.Path()).size(), 4u) << "no temporary or skipped files are left";
    EXPECT_EQ(run.state.completedFiles, 4);
    // Every byte was received: 5000 + 1024 + 1 + 70000 = 76025.
    EXPECT_EQ(run.state.receivedBytes, int64_t(a.size() + b.size() + c.size() + d.size()));
    // Each file's last report shows it whole; the last one shows the whole update done.
    for (int index : {0, 1, 2, 5}) {
      // Report indexes are list positions, so the real files are 0, 1, 2 and 5. The last report
      // for each of them must show 100%.
      const auto last = std::find_if(run.reports.rbegin(), run.reports.rend(),
                                     [&](const ProgressReport& r) { return r.index == index; });
      ASSERT_NE(last, run.reports.rend()) << index;
      EXPECT_EQ(last->filePercent, 100) << index;
    }
    ASSERT_FALSE(run.reports.empty());
    EXPECT_EQ(run.reports.back().totalPercent, 100);
    EXPECT_TRUE(run.log.empty());
    // No new_Launcher.exe was listed, so no new launcher path is recorded.
    EXPECT_TRUE(run.state.newLauncherPath.empty());
  }
}

TEST(Download, NewLauncherIsTakenOnlyByItsExactNameInTheLaunchersFolder) {
  ScratchFolder install("road_newlauncher");
  std::string bytes = Pattern(3000, 9);
  // Each served copy matches one listed item below, so a refusal cannot come from a missing
  // object.
  ServeFile("/patch/31//new_Launcher.exe", bytes);
  ServeFile("/patch/31/Sub//new_Launcher.exe", bytes);
  ServeFile("/patch/32//New_launcher.exe", bytes);
  SetScenario({});
  // Another letter case names the same file on Windows; another folder is not where the swap looks.
  for (const SPatchFile& other : {Item("New_launcher.exe", "\\", bytes, 32), Item("new_Launcher.exe", "\\Sub\\", bytes),
                                  Item("new_Launcher.exe", "", bytes)}) {
    // The correct item comes first, yet adding one more with the new launcher's name in another
    // case or folder fails the whole list and leaves the folder empty. The names are therefore
    // judged before the first file is written.
    DownloadRun refused = Download({Item("new_Launcher.exe", "\\", bytes), other}, install.Path().string(), false);
    EXPECT_EQ(refused.outcome, DownloadOutcome::Failed) << other.path << other.name;
    EXPECT_TRUE(ListFiles(install.Path()).empty()) << other.path << other.name;
  }
  // On its own, the exact name at the top of the install folder arrives and is recorded as the new
  // launcher's path.
  DownloadRun run = Download({Item("new_Launcher.exe", "\\", bytes)}, install.Path().string(), false);
  ASSERT_EQ(run.outcome, DownloadOutcome::Ok);
  EXPECT_EQ(run.state.newLauncherPath, (install.Path() / "new_Launcher.exe").string());
}

// The install folder is the launcher's: nothing there that the launcher's own machinery reads is written by
// the patch road, while the game's programs and libraries are delivered there as into any of its folders.
TEST(Download, OnlyTheLaunchersOwnFilesAreKeptFromThePatches) {
  ScratchFolder install("road_beside");
  ServeFile("/patch/31//ok.txt", "ok");
  ServeFile("/patch/31/Binaries//game.dll", "game");
  ServeFile("/patch/31//_Tvl.exe", "game program");
  ServeFile("/patch/31//Tvl.dll", "game library");
  ServeFile("/patch/31//version.dll", "library");
  SetScenario({});
  // Each reserved name follows a harmless ok.txt. They are case variants of the launcher, its
  // .local and .manifest companions, the update script, a version marker and a short-name alias.
  for (const SPatchFile& bad :
       {Item("Morvath.exe", "\\", "evil"), Item("MORVATH.EXE", "\\", "evil"), Item("Morvath.exe.local", "\\", "evil"),
        Item("Morvath.exe.manifest", "\\", "evil"), Item("update_launcher.bat", "\\", "evil"),
        Item("31.ver", "\\", "evil"), Item("MORVAT~1.EXE", "\\", "evil")}) {
    DownloadRun run = Download({Item("ok.txt", "\\", "ok"), bad}, install.Path().string(), false);
    EXPECT_EQ(run.outcome, DownloadOutcome::Failed) << bad.name;
    // Exactly one error entry and an empty folder show that the list was refused before any file,
    // ok.txt included, was written.
    EXPECT_EQ(run.log, std::vector<std::string>{"download::err::01 \n"}) << bad.name;
    EXPECT_TRUE(ListFiles(install.Path()).empty()) << bad.name;
  }
  // Game files in the install folder and below it are delivered as listed, including a library
  // named version.dll.
  DownloadRun game = Download({Item("game.dll", "\\Binaries\\", "game"), Item("_Tvl.exe", "\\", "game program"),
                               Item("Tvl.dll", "\\", "game library"), Item("version.dll", "\\", "library")},
                              install.Path().string(), false);
  EXPECT_EQ(game.outcome, DownloadOutcome::Ok) << game.state.failure;
  EXPECT_EQ(ReadFile(install.Path() / "Binaries" / "game.dll"), "game");
  EXPECT_EQ(ReadFile(install.Path() / "_Tvl.exe"), "game program");
  EXPECT_EQ(ReadFile(install.Path() / "Tvl.dll"), "game library");
  EXPECT_EQ(ReadFile(install.Path() / "version.dll"), "library");
}

TEST(Download, BrokenTransfersFailAndKeepThePreviousFile) {
  // logEntry names the one log line a failing case must leave. Where it is null, only a failure of
  // any kind is required.
  struct Case {
    const char* mode;
    int status;
    const char* logEntry;
    DownloadOutcome outcome;
  } cases[] = {
      {"short", 0, "download::err::01 \n", DownloadOutcome::Failed},
      {"long", 0, "download::err::01 \n", DownloadOutcome::Failed},
      {"empty", 0, "download::err::01 \n", DownloadOutcome::Failed},
      {"status", 404, "download::err::01 \n", DownloadOutcome::Failed},
      {"status", 500, "download::err::01 \n", DownloadOutcome::Failed},
      {"reset", 0, nullptr, DownloadOutcome::Ok},  // outcome checked below: any failure
      {"redirect", 0, nullptr, DownloadOutcome::Ok},
  };
  std::string good = Pattern(6000, 5);
  ServeFile("/patch/31/Binaries//a.dll", good);
  ServeFile("/patch/31//first.txt", "first");
  for (const Case& c : cases) {
    for (bool secure : {false, true}) {
      // The redirect case leads from HTTPS to HTTP, so it runs only on the secure pass.
      if (std::string(c.mode) == "redirect" && !secure) continue;
      ScratchFolder install(std::string("road_broken_") + c.mode);
      WriteFile(install.Path() / "Binaries" / "a.dll", "previous");
      // `only` limits the broken mode to a.dll, so first.txt is served normally and lands first.
      SetScenario({.download = {.mode = c.mode, .status = c.status, .only = "a.dll"}});
      DownloadRun run = Download({Item("first.txt", "\\", "first"), Item("a.dll", "\\Binaries\\", good)},
                                 install.Path().string(), secure);
      SCOPED_TRACE(std::string(c.mode) + (secure ? " https" : " http") + ": " + run.state.failure);
      EXPECT_NE(run.outcome, DownloadOutcome::Ok);
      if (c.logEntry) {
        EXPECT_EQ(run.outcome, c.outcome);
        ASSERT_EQ(run.log.size(), 1u);
        EXPECT_EQ(run.log[0], c.logEntry);
      }
      // The broken file keeps its previous content while first.txt stays delivered. The sorted
      // listing holds just these two, with no partial download left.
      EXPECT_EQ(ReadFile(install.Path() / "Binaries" / "a.dll"), "previous");
      EXPECT_EQ(ListFiles(install.Path()), (std::vector<std::string>{"Binaries\\a.dll", "first.txt"}));
    }
  }
}

TEST(Download, SlowServersDeliverWholeFiles) {
  // A few bytes at a time; and a pause of seconds, shorter than the receive time-out.
  for (const char* mode : {"trickle", "pause"}) {
    ScratchFolder install(std::string("road_") + mode);
    // The trickled file is kept small so a few bytes at a time still finish quickly.
    std::string bytes = Pattern(mode == std::string("trickle") ? 3000 : 100000, 6);
    ServeFile("/patch/31//t.bin", bytes);
    SetScenario({.download = {.mode = mode}});
    DownloadRun run = Download({Item("t.bin", "\\", bytes)}, install.Path().string(), true);
    ASSERT_EQ(run.outcome, DownloadOutcome::Ok) << mode << ": " << run.state.failure;
    EXPECT_EQ(ReadFile(install.Path() / "t.bin"), bytes) << mode;
  }
}

TEST(Download, HostileNamesAreRefusedBeforeAnythingIsWritten) {
  ScratchFolder root("road_hostile");
  // The install folder is a child of the scratch root. Anything that escapes through .. lands in
  // the root and shows in the root's listing.
  fs::path install = root.Path() / "game";
  fs::create_directories(install);
  ServeFile("/patch/31//ok.txt", "ok");
  // The escaping object exists on the host, so a failure can only come from the name being
  // refused.
  ServeFile("/patch/31/..//evil.txt", "evil");
  SetScenario({});
  // The hostile list covers parent-folder escapes in the path and in the name, a drive path, a UNC
  // path, a device name, a stream name and another drive. Each is listed after a harmless file.
  const SPatchFile hostile[] = {
      {"evil.txt", "\\..\\", 4, 31},
      {"..\\evil.txt", "\\", 4, 31},
      {"evil.txt", "C:\\", 4, 31},
      {"evil.txt", "\\\\localhost\\share\\", 4, 31},
      {"NUL", "\\", 4, 31},
      {"a:b", "\\", 4, 31},
      {"evil.txt", "Z:\\tmp\\", 4, 31},
  };
  for (const SPatchFile& bad : hostile) {
    DownloadRun run = Download({Item("ok.txt", "\\", "ok"), bad}, install.string(), false);
    EXPECT_EQ(run.outcome, DownloadOutcome::Failed) << bad.path << bad.name;
    EXPECT_EQ(run.log, std::vector<std::string>{"download::err::01 \n"});
    EXPECT_TRUE(ListFiles(root.Path()).empty()) << "nothing may be written, not even the harmless file";
  }
}

TEST(Download, CancelDuringAStalledTransferReturnsAtOnce) {
  ScratchFolder install("road_stall");
  std::string bytes = Pattern(200000, 7);
  ServeFile("/patch/31//big.bin", bytes);
  // A previous big.bin is on disk, to show that a cancelled transfer leaves it untouched.
  WriteFile(install.Path() / "big.bin", "previous");
  SetScenario({.download = {.mode = "stall"}});
  ActiveRequest active;
  std::thread canceller([&] {
    Sleep(1500);
    active.Cancel();  // what the button does on the UI thread
  });
  // The cancelled hook and the request share `active`, so one Cancel ends the stalled receive and
  // is also seen by the run's own checks.
  DownloadRun run = Download(
      {Item("big.bin", "\\", bytes)}, install.Path().string(), false, [&] { return active.Cancelled(); }, &active);
  canceller.join();
  EXPECT_EQ(run.outcome, DownloadOutcome::Cancelled) << run.state.failure;
  EXPECT_EQ(ReadFile(install.Path() / "big.bin"), "previous");
  // Only the previous file remains, with no partial download left beside it.
  EXPECT_EQ(ListFiles(install.Path()), std::vector<std::string>{"big.bin"});
}

TEST(Download, CancelBetweenFilesStopsTheDownload) {
  ScratchFolder install("road_cancel_between");
  ServeFile("/patch/31//one.txt", "one");
  ServeFile("/patch/31//two.txt", "two");
  SetScenario({});
  // The hook returns false on its first call and true on every later one. The run therefore
  // starts, any later check finds the cancel, and two.txt must never be written.
  bool pressed = false;
  DownloadRun run =
      Download({Item("one.txt", "\\", "one"), Item("two.txt", "\\", "two")}, install.Path().string(), false, [&] {
        const bool was = pressed;
        pressed = true;  // pressed during the first file's transfer
        return was;
      });
  EXPECT_EQ(run.outcome, DownloadOutcome::Cancelled);
  EXPECT_FALSE(fs::exists(install.Path() / "two.txt"));
}

TEST(SignerCheck, OnlyALauncherSignedByTheExpectedSignerIsTrusted) {
  fs::path dir = StateDir() / "signed";
  // Each .sha1 file starts with a 40-digit hex SHA-1 thumbprint. substr drops anything after it,
  // such as a line end.
  std::string signerA = ReadFile(dir / "signer-a.sha1").substr(0, 40);
  std::string signerB = ReadFile(dir / "signer-b.sha1").substr(0, 40);
  ASSERT_FALSE(signerA.empty());
  // The reference holds thumbprint A alone, with no subject.
  const TrustedSigners onlyA{{signerA}, ""};
  EXPECT_EQ(VerifyLauncher((dir / "a.exe").string(), onlyA), SignerCheck::Trusted);
  EXPECT_EQ(VerifyLauncher((dir / "b.exe").string(), onlyA), SignerCheck::OtherSigner);
  EXPECT_EQ(VerifyLauncher((dir / "unsigned.exe").string(), onlyA), SignerCheck::Unsigned);
  EXPECT_EQ(VerifyLauncher((dir / "tampered.exe").string(), onlyA), SignerCheck::Invalid);
  // With no thumbprint and no subject there is no reference at all, whoever signed the file.
  EXPECT_EQ(VerifyLauncher((dir / "a.exe").string(), TrustedSigners{}), SignerCheck::NoReference);
  EXPECT_NE(VerifyLauncher((dir / "missing.exe").string(), onlyA), SignerCheck::Trusted);
  // A signed running launcher is a reference of its own, beside the setting; an unsigned one has the setting.
  EXPECT_EQ(ExpectedLauncherSigners((dir / "b.exe").string(), signerA).thumbprints,
            (std::vector<std::string>{signerA, signerB}));
  EXPECT_EQ(ExpectedLauncherSigners((dir / "unsigned.exe").string(), signerA).thumbprints,
            std::vector<std::string>{signerA});
  // Self-signed: its subject names nobody, only its thumbprint counts.
  EXPECT_EQ(ExpectedLauncherSigners((dir / "a.exe").string(), "").subject, "");
}

// A renewed certificate has a new key and thumbprint: the publisher's subject with a trusted chain carries
// the trust across, a stranger copying the subject without that chain does not.
TEST(SignerCheck, ARenewalOfThePublishersCertificateIsTrustedAStrangerIsNot) {
  const fs::path dir = StateDir() / "signed";
  // The reference is taken from p1.exe as the running launcher, with no setting. The assert shows
  // its subject was kept, which needs the fixture CA to be trusted on this machine.
  const TrustedSigners fromP1 = ExpectedLauncherSigners((dir / "p1.exe").string(), "");
  ASSERT_FALSE(fromP1.subject.empty()) << "the fixture CA is not trusted here";
  EXPECT_EQ(VerifyLauncher((dir / "p2.exe").string(), fromP1), SignerCheck::Trusted);
  EXPECT_EQ(VerifyLauncher((dir / "p1.exe").string(), fromP1), SignerCheck::Trusted);
  // Names compare as names: the same subject text in another string type is the same publisher.
  EXPECT_EQ(VerifyLauncher((dir / "p3.exe").string(), fromP1), SignerCheck::Trusted);
  const TrustedSigners fromP3 = ExpectedLauncherSigners((dir / "p3.exe").string(), "");
  EXPECT_EQ(fromP3.subject, fromP1.subject);
  // The subject works both ways: taken from p3, it trusts p2 as well.
  EXPECT_EQ(VerifyLauncher((dir / "p2.exe").string(), fromP3), SignerCheck::Trusted);
  // The publisher's subject from the trusted authority, but made for server authentication only.
  EXPECT_EQ(VerifyLauncher((dir / "t.exe").string(), fromP1), SignerCheck::OtherSigner);
  EXPECT_EQ(ExpectedLauncherSigners((dir / "t.exe").string(), "").subject, "");
  // Other signers are refused under p1's subject reference, including a.exe and b.exe from the
  // thumbprint test.
  for (const char* stranger : {"s.exe", "b.exe", "a.exe"})
    EXPECT_EQ(VerifyLauncher((dir / stranger).string(), fromP1), SignerCheck::OtherSigner) << stranger;
  EXPECT_EQ(VerifyLauncher((dir / "unsigned.exe").string(), fromP1), SignerCheck::Unsigned);

  // The build setting: several thumbprints, each accepted, whatever the running launcher.
  const std::string signerA = ReadFile(dir / "signer-a.sha1").substr(0, 40);
  const std::string signerB = ReadFile(dir / "signer-b.sha1").substr(0, 40);
  // Colons are dropped, letters are raised to upper case, and spaces, ';', ',' and tabs split the
  // list: " aa:bb ;cc,dd\tee " gives AABB, CC, DD and EE.
  EXPECT_EQ(ThumbprintList(" aa:bb ;cc,dd\tee "), (std::vector<std::string>{"AABB", "CC", "DD", "EE"}));
  // From an unsigned running launcher only the setting counts: two thumbprints and no subject. p2,
  // trusted above by subject, is therefore another signer here.
  const TrustedSigners listed = ExpectedLauncherSigners((dir / "unsigned.exe").string(), signerA + "; " + signerB);
  EXPECT_EQ(listed.subject, "");
  EXPECT_EQ(VerifyLauncher((dir / "a.exe").string(), listed), SignerCheck::Trusted);
  EXPECT_EQ(VerifyLauncher((dir / "b.exe").string(), listed), SignerCheck::Trusted);
  EXPECT_EQ(VerifyLauncher((dir / "p2.exe").string(), listed), SignerCheck::OtherSigner);
}
