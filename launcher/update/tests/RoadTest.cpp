// The update road against the fixture servers over real WinINet: the version request, the reply's
// failures, the downloads with their hostile scenarios and cancel, and the signer check of a new launcher.
#include "Http.h"
#include "PatchDownload.h"
#include "RoadFixture.h"
#include "SelfUpdate.h"
#include "VersionReply.h"

#include <gtest/gtest.h>

#include <thread>

using namespace update;
using namespace road;

namespace {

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

bool CheckVersion(int port, int32_t installed, HttpReply& reply) {
  Connection c(KS_VERSION_SERVER_HOST, port);
  ActiveRequest active;
  return c.handle && PostJson(c.handle, "/api/version", VersionRequestBody(installed), kMaxReplyBytes, active, reply);
}

struct DownloadRun {
  DownloadOutcome outcome;
  DownloadState state;
  std::vector<std::string> log;
  int reports = 0;
};

DownloadRun Download(
    const std::vector<PatchItem>& items, const std::string& installDir, bool secure,
    std::function<bool()> cancelled = [] { return false; }, ActiveRequest* active = nullptr) {
  DownloadRun run;
  DownloadInfo info{"localhost", secure, static_cast<uint32_t>(Port(secure ? "https" : "http")), "/patch/"};
  Connection c("localhost", static_cast<int>(info.port));
  ActiveRequest own;
  char buffer[1024];
  DownloadHooks hooks{cancelled, [&](int32_t, int64_t, DWORD) { ++run.reports; },
                      [&](const char* entry) { run.log.push_back(entry); }};
  run.outcome = DownloadPatchFiles(c.handle, info, items, installDir, buffer, sizeof buffer, active ? *active : own,
                                   hooks, run.state);
  return run;
}

PatchItem Item(const std::string& name, const std::string& path, const std::string& bytes, int version = 31) {
  return {name, path, static_cast<int32_t>(bytes.size()), version};
}

}  // namespace

TEST(VersionCheck, SendsTheExactRequestOverTls) {
  SetScenario(Scenario(VersionReplyJson(31, "[]", false)));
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
  EXPECT_EQ(requests[0].body, R"({"OS":"windows","ClientVer":14,"StoreVer":30})");
  VersionReply parsed;
  std::string error;
  EXPECT_EQ(ParseVersionReply(reply.body, parsed, error), ReplyStatus::Ok) << error;
  EXPECT_EQ(parsed.serverVersion, 31);
}

TEST(VersionCheck, ReplyTrickledInSmallPiecesIsReadWhole) {
  std::string patch = "[";
  for (int i = 0; i < 200; ++i)
    patch += std::string(i ? "," : "") + "[\"f" + std::to_string(i) + "\",\"\\\\\",1,31]";
  patch += "]";
  SetScenario(Scenario(VersionReplyJson(31, patch, true), "normal", 200, "trickle"));
  HttpReply reply;
  ASSERT_TRUE(CheckVersion(7778, 30, reply)) << reply.error;
  VersionReply parsed;
  std::string error;
  ASSERT_EQ(ParseVersionReply(reply.body, parsed, error), ReplyStatus::Ok) << error;
  EXPECT_EQ(parsed.patches.size(), 200u);
}

TEST(VersionCheck, FailuresOfTheServer) {
  struct Case {
    const char* what;
    std::string scenario;
    DWORD status;
  } cases[] = {
      {"404", Scenario("", "normal", 404), 404},
      {"500", Scenario("{}", "normal", 500), 500},
      {"reset", Scenario("", "normal", 200, "reset"), 0},
      {"empty", Scenario("{}", "normal", 200, "empty"), 200},
  };
  for (const Case& c : cases) {
    SetScenario(c.scenario);
    HttpReply reply;
    bool ok = CheckVersion(7778, 30, reply);
    // Whatever the layer below makes of it, no valid reply comes out.
    VersionReply parsed;
    std::string error;
    EXPECT_TRUE(!ok || reply.status != 200 || ParseVersionReply(reply.body, parsed, error) != ReplyStatus::Ok)
        << c.what;
    if (ok && c.status != 0) {
      EXPECT_EQ(reply.status, c.status) << c.what;
    }
  }
}

TEST(VersionCheck, UntrustedCertificateIsRefused) {
  SetScenario(Scenario(VersionReplyJson(31, "[]", false)));
  ClearRequests();
  HttpReply reply;
  EXPECT_FALSE(CheckVersion(Port("untrusted"), 30, reply));
  EXPECT_TRUE(Requests().empty()) << "the request must not be sent over an untrusted connection";
}

TEST(VersionCheck, OversizedReplyIsRefused) {
  SetScenario(Scenario(std::string(50000, ' ') + "{}"));
  Connection c(KS_VERSION_SERVER_HOST, 7778);
  ActiveRequest active;
  HttpReply reply;
  EXPECT_FALSE(PostJson(c.handle, "/api/version", "{}", 40000, active, reply));
}

TEST(Download, EveryListedFileArrivesByteIdentical) {
  for (bool secure : {false, true}) {
    ScratchDir install(secure ? "dl_https" : "dl_http");
    std::string a = Pattern(5000, 1), b = Pattern(1024, 2), c = Pattern(1, 3), d = Pattern(70000, 4);
    ServeFile("/patch/31/Binaries//a.dll", a);
    ServeFile("/patch/31//b.txt", b);
    ServeFile("/patch/30/Data/Sub//c.bin", c);
    ServeFile("/patch/31/Data//d\\e.pak", d);
    SetScenario(Scenario("{}"));
    WriteFile(install.path / "Binaries" / "a.dll", "old contents");
    std::vector<PatchItem> items = {Item("a.dll", "\\Binaries\\", a),
                                    Item("b.txt", "\\", b),
                                    Item("c.bin", "\\Data\\Sub\\", c, 30),
                                    {"skipped.bin", "\\", 0, 31},
                                    {},
                                    Item("d\\e.pak", "\\Data\\", d)};
    DownloadRun run = Download(items, install.str(), secure);
    ASSERT_EQ(run.outcome, DownloadOutcome::Ok) << run.state.failure;
    EXPECT_EQ(ReadFile(install.path / "Binaries" / "a.dll"), a);
    EXPECT_EQ(ReadFile(install.path / "b.txt"), b);
    EXPECT_EQ(ReadFile(install.path / "Data" / "Sub" / "c.bin"), c);
    EXPECT_EQ(ReadFile(install.path / "Data" / "d" / "e.pak"), d);
    EXPECT_EQ(ListFiles(install.path).size(), 4u) << "no temporary or skipped files are left";
    EXPECT_EQ(run.state.completedFiles, 4);
    EXPECT_EQ(run.state.receivedBytes, int64_t(a.size() + b.size() + c.size() + d.size()));
    EXPECT_GE(run.reports, 70);  // one report per read of at most 1024 bytes
    EXPECT_TRUE(run.log.empty());
    EXPECT_TRUE(run.state.newLauncherPath.empty());
  }
}

TEST(Download, NewLauncherIsNoticedByItsExactName) {
  ScratchDir install("newlauncher");
  std::string bytes = Pattern(3000, 9);
  ServeFile("/patch/31//new_Launcher.exe", bytes);
  ServeFile("/patch/32//New_launcher.exe", bytes);  // wine's file names ignore case: keep the two apart
  SetScenario(Scenario("{}"));
  DownloadRun other = Download({Item("New_launcher.exe", "\\", bytes, 32)}, install.str(), false);
  ASSERT_EQ(other.outcome, DownloadOutcome::Ok);
  EXPECT_TRUE(other.state.newLauncherPath.empty());
  DownloadRun run = Download({Item("new_Launcher.exe", "\\", bytes)}, install.str(), false);
  ASSERT_EQ(run.outcome, DownloadOutcome::Ok);
  EXPECT_EQ(run.state.newLauncherPath, (install.path / "new_Launcher.exe").string());
}

TEST(Download, BrokenTransfersFailAndKeepThePreviousFile) {
  struct Case {
    const char* mode;
    std::string extra;
    const char* logEntry;
    DownloadOutcome outcome;
  } cases[] = {
      {"short", "", "download::err::01 \n", DownloadOutcome::Failed},
      {"long", "", "download::err::01 \n", DownloadOutcome::Failed},
      {"empty", "", "download::err::01 \n", DownloadOutcome::Failed},
      {"status", ",\"status\":404", "download::err::01 \n", DownloadOutcome::Failed},
      {"status", ",\"status\":500", "download::err::01 \n", DownloadOutcome::Failed},
      {"reset", "", nullptr, DownloadOutcome::Ok},  // outcome checked below: any failure
      {"redirect", "", nullptr, DownloadOutcome::Ok},
  };
  std::string good = Pattern(6000, 5);
  ServeFile("/patch/31/Binaries//a.dll", good);
  ServeFile("/patch/31//first.txt", "first");
  for (const Case& c : cases) {
    for (bool secure : {false, true}) {
      if (std::string(c.mode) == "redirect" && !secure) continue;
      ScratchDir install(std::string("broken_") + c.mode);
      WriteFile(install.path / "Binaries" / "a.dll", "previous");
      SetScenario(Scenario("{}", c.mode, 200, "normal", c.extra + ",\"only\":\"a.dll\""));
      DownloadRun run =
          Download({Item("first.txt", "\\", "first"), Item("a.dll", "\\Binaries\\", good)}, install.str(), secure);
      SCOPED_TRACE(std::string(c.mode) + (secure ? " https" : " http") + ": " + run.state.failure);
      EXPECT_NE(run.outcome, DownloadOutcome::Ok);
      if (c.logEntry) {
        EXPECT_EQ(run.outcome, c.outcome);
        ASSERT_EQ(run.log.size(), 1u);
        EXPECT_EQ(run.log[0], c.logEntry);
      }
      EXPECT_EQ(ReadFile(install.path / "Binaries" / "a.dll"), "previous");
      EXPECT_EQ(ListFiles(install.path), (std::vector<std::string>{"Binaries\\a.dll", "first.txt"}));
    }
  }
}

TEST(Download, SlowServersDeliverWholeFiles) {
  // A few bytes at a time; and a pause of seconds, shorter than the receive time-out.
  for (const char* mode : {"trickle", "pause"}) {
    ScratchDir install(mode);
    std::string bytes = Pattern(mode == std::string("trickle") ? 3000 : 100000, 6);
    ServeFile("/patch/31//t.bin", bytes);
    SetScenario(Scenario("{}", mode));
    DownloadRun run = Download({Item("t.bin", "\\", bytes)}, install.str(), true);
    ASSERT_EQ(run.outcome, DownloadOutcome::Ok) << mode << ": " << run.state.failure;
    EXPECT_EQ(ReadFile(install.path / "t.bin"), bytes) << mode;
  }
}

TEST(Download, HostileNamesAreRefusedBeforeAnythingIsWritten) {
  ScratchDir root("hostile");
  fs::path install = root.path / "game";
  fs::create_directories(install);
  ServeFile("/patch/31//ok.txt", "ok");
  ServeFile("/patch/31/..//evil.txt", "evil");
  SetScenario(Scenario("{}"));
  const PatchItem hostile[] = {
      {"evil.txt", "\\..\\", 4, 31},
      {"..\\evil.txt", "\\", 4, 31},
      {"evil.txt", "C:\\", 4, 31},
      {"evil.txt", "\\\\localhost\\share\\", 4, 31},
      {"NUL", "\\", 4, 31},
      {"a:b", "\\", 4, 31},
      {"evil.txt", "Z:\\tmp\\", 4, 31},
  };
  for (const PatchItem& bad : hostile) {
    DownloadRun run = Download({Item("ok.txt", "\\", "ok"), bad}, install.string(), false);
    EXPECT_EQ(run.outcome, DownloadOutcome::Failed) << bad.path << bad.name;
    EXPECT_EQ(run.log, std::vector<std::string>{"download::err::01 \n"});
    EXPECT_TRUE(ListFiles(root.path).empty()) << "nothing may be written, not even the harmless file";
  }
}

TEST(Download, CancelDuringAStalledTransferReturnsAtOnce) {
  ScratchDir install("stall");
  std::string bytes = Pattern(200000, 7);
  ServeFile("/patch/31//big.bin", bytes);
  WriteFile(install.path / "big.bin", "previous");
  SetScenario(Scenario("{}", "stall"));
  ActiveRequest active;
  std::thread canceller([&] {
    Sleep(1500);
    active.Cancel();  // what the button does on the UI thread
  });
  DownloadRun run = Download(
      {Item("big.bin", "\\", bytes)}, install.str(), false, [&] { return active.Cancelled(); }, &active);
  canceller.join();
  EXPECT_EQ(run.outcome, DownloadOutcome::Cancelled) << run.state.failure;
  EXPECT_EQ(ReadFile(install.path / "big.bin"), "previous");
  EXPECT_EQ(ListFiles(install.path), std::vector<std::string>{"big.bin"});
}

TEST(Download, CancelBetweenFilesStopsTheDownload) {
  ScratchDir install("cancel_between");
  ServeFile("/patch/31//one.txt", "one");
  ServeFile("/patch/31//two.txt", "two");
  SetScenario(Scenario("{}"));
  bool pressed = false;
  DownloadInfo info{"localhost", false, static_cast<uint32_t>(Port("http")), "/patch/"};
  Connection c("localhost", Port("http"));
  ActiveRequest active;
  char buffer[1024];
  DownloadState state;
  DownloadHooks hooks{[&] { return pressed; }, [&](int32_t, int64_t, DWORD) { pressed = true; }, [](const char*) {}};
  DownloadOutcome outcome =
      DownloadPatchFiles(c.handle, info, {Item("one.txt", "\\", "one"), Item("two.txt", "\\", "two")}, install.str(),
                         buffer, sizeof buffer, active, hooks, state);
  EXPECT_EQ(outcome, DownloadOutcome::Cancelled);
  EXPECT_FALSE(fs::exists(install.path / "two.txt"));
}

TEST(SignerCheck, OnlyALauncherSignedByTheExpectedSignerIsTrusted) {
  fs::path dir = StateDir() / "signed";
  std::string signerA = ReadFile(dir / "signer-a.sha1").substr(0, 40);
  std::string signerB = ReadFile(dir / "signer-b.sha1").substr(0, 40);
  ASSERT_FALSE(signerA.empty());
  EXPECT_EQ(VerifyLauncher((dir / "a.exe").string(), signerA), SignerCheck::Trusted);
  EXPECT_EQ(VerifyLauncher((dir / "b.exe").string(), signerA), SignerCheck::OtherSigner);
  EXPECT_EQ(VerifyLauncher((dir / "unsigned.exe").string(), signerA), SignerCheck::Unsigned);
  EXPECT_EQ(VerifyLauncher((dir / "tampered.exe").string(), signerA), SignerCheck::Invalid);
  EXPECT_EQ(VerifyLauncher((dir / "a.exe").string(), ""), SignerCheck::NoReference);
  EXPECT_NE(VerifyLauncher((dir / "missing.exe").string(), signerA), SignerCheck::Trusted);
  // A signed running launcher is its own reference; an unsigned one falls back to the setting.
  EXPECT_EQ(ExpectedLauncherSigner((dir / "b.exe").string(), signerA), signerB);
  EXPECT_EQ(ExpectedLauncherSigner((dir / "unsigned.exe").string(), signerA), signerA);
}
