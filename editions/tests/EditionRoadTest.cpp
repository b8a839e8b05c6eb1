// The edition update road end to end in the second window, against the loopback patch server and download host:
// nothing to download, seven files after the second list packet, "!" names stored and merged, a missing file,
// the patch folders merged in order (and kept when a pack does not merge), Exit while a download runs, the pack rebuild
// on its worker.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <utility>

#include "EditionFixtures.h"
#include "EditionText.h"
#include "HeldRebuild.h"
#include "LauncherApp.h"
#include "WindowTestSupport.h"
#include "config/LauncherConfig.h"

namespace {

using namespace edition_test;

constexpr int32_t kInstalled = 5;

class EditionRoad : public ::testing::Test {
 protected:
  void SetUp() override { CLauncherConfig::GetInstance().Edition().downloadUrl = "/patch/"; }
};

// Runs the second window until `done` holds, then ends it with Exit.
void RunUntil(Hosted<CUpdaterDlg2>& window, const std::function<bool()>& done) {
  RunModal(window, [&](HWND hwnd) {
    EXPECT_TRUE(WaitFor(done));
    Click(hwnd, 1024);
  });
}

TEST_F(EditionRoad, NothingToDownloadEnablesStartWithoutAConnection) {
  Install install;
  HttpHost host;
  PatchServer server({InfoReply(9, 0, host.Port())});
  Hosted<CUpdaterDlg2> window(install, server.Port(), kInstalled);
  RunUntil(window, [&] { return window.m_bReady != 0; });
  EXPECT_TRUE(host.Requests().empty());
  EXPECT_TRUE(window.m_pStartButton->EnabledLook());
  EXPECT_EQ(window.m_nServerVersion, kInstalled);
  EXPECT_TRUE(window.saved.empty());
}

TEST_F(EditionRoad, SevenFilesAfterTheSecondListPacket) {
  Install install;
  HttpHost host;
  const std::vector<std::pair<std::string, int32_t>> first = {
      {"Binaries\\a.dll", 10}, {"b.txt", 20}, {"data\\x1!tvl2.cvf", 0}, {"c.bin", 30}, {"d.bin", 40}};
  const std::string pack = PackBytes("fromPatch.txt", "patched");
  std::vector<std::pair<std::string, int32_t>> files = first;
  files[2].second = static_cast<int32_t>(pack.size());
  const std::vector<std::pair<std::string, int32_t>> second = {{"e.bin", 50}, {"f.bin", 60}, {"ignored.bin", 70}};
  for (const auto& [name, size] : files) {
    std::string path = "/patch/" + name;
    for (char& c : path)
      if (c == '\\') c = '/';
    host.Serve(path, name.find("cvf") != std::string::npos ? pack : std::string(size, 'x'));
  }
  for (const auto& [name, size] : second)
    host.Serve("/patch/" + name, std::string(size, 'y'));

  size_t requestsBeforeSecondList = 99;
  PatchServer server({InfoReply(9, 7, host.Port()), ListReply(files), ListReply(second)}, [&](size_t index) {
    if (index != 2) return;
    ::Sleep(500);  // room for a download that starts too early
    requestsBeforeSecondList = host.Requests().size();
  });
  Hosted<CUpdaterDlg2> window(install, server.Port(), kInstalled);
  // The end of the road: ready comes first, the final text with WM_UPDATE_DONE.
  RunUntil(window, [&] { return LabelText(window.m_StatusLabel) == "T25"; });

  EXPECT_EQ(requestsBeforeSecondList, 0u);
  const std::vector<std::string> requests = host.Requests();
  EXPECT_EQ(requests.size(), 7u);
  EXPECT_EQ(ReadFile(install.File("Binaries\\a.dll")), std::string(10, 'x'));
  EXPECT_EQ(ReadFile(install.File("f.bin")), std::string(60, 'y'));
  EXPECT_FALSE(std::filesystem::exists(install.File("ignored.bin")));
  // The "!" name: requested whole, stored without its prefix, merged into the main pack and removed.
  EXPECT_NE(std::find(requests.begin(), requests.end(), "/patch/data/x1!tvl2.cvf"), requests.end());
  EXPECT_FALSE(std::filesystem::exists(install.File("data\\x1!tvl2.cvf")));
  EXPECT_FALSE(std::filesystem::exists(install.File("data\\tvl2.cvf")));
  EXPECT_EQ(install.PackEntry("fromPatch.txt"), "patched");
  EXPECT_EQ(window.saved, std::vector<int32_t>{9});
  EXPECT_EQ(window.m_nInstalledVersion, 9);
  EXPECT_EQ(LabelText(window.m_StatusLabel), "T25");
  EXPECT_TRUE(window.m_pStartButton->EnabledLook());
}

TEST_F(EditionRoad, AMissingFileShowsText33Then14AndLogs) {
  Install install;
  HttpHost host;
  PatchServer server({InfoReply(9, 1, host.Port()), ListReply({{"missing.bin", 10}})});
  Hosted<CUpdaterDlg2> window(install, server.Port(), kInstalled);
  const size_t logBefore = ReadLog().size();
  RunUntil(window, [&] { return LabelText(window.m_StatusLabel) == "T14"; });
  EXPECT_EQ(window.messages, std::vector<std::string>{"status missing.bin"});
  EXPECT_NE(ReadLog().substr(logBefore).find("download::err::01 "), std::string::npos);
  EXPECT_TRUE(window.saved.empty());
  EXPECT_EQ(window.m_bReady, 0);
  EXPECT_FALSE(window.m_pStartButton->EnabledLook());
}

// Listed packs are merged into the main pack, so a list that names the main pack itself (in any case, with or
// without a "...!" prefix) would replace it and then fail: refused before any transfer, the pack as it was. So
// is a list naming what the launcher's own machinery reads beside it, in the install folder.
TEST_F(EditionRoad, AListNamingTheMainPackIsRefusedBeforeAnyTransfer) {
  for (const char* name : {"tvl.cvf", "x1!TVL.cvf", "Tvl.Cvf", "Morvath.exe", "Morvath.exe.local",
                           "update_launcher.bat", "10.ver", "MORVAT~1.EXE", "new_Launcher.exe"}) {
    SCOPED_TRACE(name);
    Install install;
    const std::string pack = ReadFile(install.File("tvl.cvf"));
    HttpHost host;
    host.Serve("/patch/a.txt", "aaaa");
    host.Serve(std::string("/patch/") + name, PackBytes("fromPatch.txt", "patched"));
    PatchServer server({InfoReply(9, 2, host.Port()), ListReply({{"a.txt", 4}, {name, 100}})});
    Hosted<CUpdaterDlg2> window(install, server.Port(), kInstalled);
    const size_t logBefore = ReadLog().size();
    RunUntil(window, [&] { return LabelText(window.m_StatusLabel) == "T14"; });
    EXPECT_TRUE(host.Requests().empty());
    EXPECT_NE(ReadLog().substr(logBefore).find("download::err::01 "), std::string::npos);
    EXPECT_EQ(ReadFile(install.File("tvl.cvf")), pack);
    EXPECT_FALSE(std::filesystem::exists(install.File("a.txt")));
    const std::string local = ks::edition::LocalPatchName(name);
    if (_stricmp(local.c_str(), "tvl.cvf") != 0) {
      EXPECT_FALSE(std::filesystem::exists(install.File(local)));
    }
    EXPECT_TRUE(window.saved.empty());
    EXPECT_EQ(window.m_bReady, 0);
  }
}

// The install folder is the launcher's, and the edition starts its game there as "_Tvl.exe": the game's
// program and libraries listed at the top level are delivered and the version is stored.
TEST_F(EditionRoad, TheGameProgramAndItsLibrariesBesideTheLauncherAreDelivered) {
  Install install;
  HttpHost host;
  host.Serve("/patch/_Tvl.exe", "new game program");
  host.Serve("/patch/Tvl.dll", "game library");
  PatchServer server({InfoReply(9, 2, host.Port()), ListReply({{"_Tvl.exe", 16}, {"Tvl.dll", 12}})});
  Hosted<CUpdaterDlg2> window(install, server.Port(), kInstalled);
  RunUntil(window,
           [&] { return LabelText(window.m_StatusLabel) == "T25" || LabelText(window.m_StatusLabel) == "T14"; });
  EXPECT_EQ(LabelText(window.m_StatusLabel), "T25");
  EXPECT_EQ(ReadFile(install.File("_Tvl.exe")), "new game program");
  EXPECT_EQ(ReadFile(install.File("Tvl.dll")), "game library");
  EXPECT_EQ(window.saved, std::vector<int32_t>{9});
  EXPECT_EQ(window.m_nInstalledVersion, 9);
  EXPECT_TRUE(window.m_pStartButton->EnabledLook());
}

TEST_F(EditionRoad, PatchFoldersMergedInOrder) {
  Install install;
  const std::string version = install.File("Version");
  WriteFile(version + "\\6\\p.cvf", PackBytes("same.txt", "six"));
  WriteFile(version + "\\6\\plain.txt", "plain six");
  WriteFile(version + "\\6\\_Tvl.exe", "game program six");  // beside the launcher, as the game is started
  WriteFile(version + "\\7\\q.cvf", PackBytes("same.txt", "seven"));
  WriteFile(version + "\\7\\Tvl.dll", "game library seven");
  WriteFile(version + "\\9\\skipped.txt", "after a gap");
  HttpHost host;
  PatchServer server({InfoReply(9, 0, host.Port())});
  Hosted<CUpdaterDlg2> window(install, server.Port(), kInstalled);
  RunUntil(window, [&] { return window.m_bReady != 0; });
  EXPECT_EQ(install.PackEntry("same.txt"), "seven");
  EXPECT_EQ(ReadFile(install.File("plain.txt")), "plain six");
  EXPECT_EQ(ReadFile(install.File("_Tvl.exe")), "game program six");
  EXPECT_EQ(ReadFile(install.File("Tvl.dll")), "game library seven");
  EXPECT_FALSE(std::filesystem::exists(install.File("skipped.txt")));
  EXPECT_EQ(window.saved, std::vector<int32_t>{7});
  EXPECT_EQ(server.RequestedVersion(), 7);
  EXPECT_TRUE(std::filesystem::exists(version));
  EXPECT_FALSE(std::filesystem::exists(version + "\\6"));
}

TEST_F(EditionRoad, AFolderWhosePackDoesNotMergeIsKept) {
  Install install;
  const std::string version = install.File("Version");
  WriteFile(version + "\\6\\bad.cvf", "not a pack");
  HttpHost host;
  PatchServer server({InfoReply(9, 0, host.Port())});
  Hosted<CUpdaterDlg2> window(install, server.Port(), kInstalled);
  RunUntil(window, [&] { return window.m_bReady != 0; });
  EXPECT_TRUE(window.saved.empty());
  EXPECT_TRUE(std::filesystem::exists(version + "\\6\\bad.cvf"));
  EXPECT_EQ(server.RequestedVersion(), kInstalled);  // the road went on with the TCP conversation
}

TEST_F(EditionRoad, ExitWhileADownloadRuns) {
  Install install;
  HttpHost host(true);
  PatchServer server({InfoReply(9, 1, host.Port()), ListReply({{"big.bin", 1000000}})});
  Hosted<CUpdaterDlg2> window(install, server.Port(), kInstalled);
  const INT_PTR result = RunModal(window, [&](HWND hwnd) {
    EXPECT_TRUE(WaitFor([&] { return window.m_bBusy != 0 && !host.Requests().empty(); }));
    WaitFor([] { return false; }, 300);
    EXPECT_EQ(window.m_bBusy, 1);
    Click(hwnd, 1024);
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(window.messages, std::vector<std::string>{"T14"});  // the cancelled download says so in a box
  EXPECT_EQ(window.m_bBusy, 0);
  EXPECT_TRUE(window.saved.empty());
  EXPECT_FALSE(std::filesystem::exists(install.File("big.bin")));
  EXPECT_FALSE(std::filesystem::exists(install.File("big.bin.download")));
  EXPECT_TRUE(install.GameStarts().empty());
}

TEST_F(EditionRoad, RepliesSentJustBeforeTheServerClosesAreHandled) {
  Install install;
  HttpHost host;
  host.Serve("/patch/a.bin", "abc");
  for (bool withList : {false, true}) {
    std::vector<Bytes> replies = {InfoReply(9, withList ? 1 : 0, host.Port())};
    if (withList) replies.push_back(ListReply({{"a.bin", 3}}));
    PatchServer server(replies, nullptr, true);
    Hosted<CUpdaterDlg2> window(install, server.Port(), kInstalled);
    RunUntil(window, [&] { return LabelText(window.m_StatusLabel) == (withList ? "T25" : "T26"); });
    EXPECT_TRUE(window.m_pStartButton->EnabledLook()) << withList;
    EXPECT_EQ(window.saved, withList ? std::vector<int32_t>{9} : std::vector<int32_t>{}) << withList;
  }
  EXPECT_EQ(ReadFile(install.File("a.bin")), "abc");
}

// A window whose rebuild worker can be held until `hold` is set (or the rebuild is asked to stop); it counts the
// rebuilds, the rebuilds that ended and the worker's reports.
template <typename Window>
class RebuildingWindow : public Hosted<Window> {
 public:
  using Hosted<Window>::Hosted;
  launcher::RebuildResult RebuildMainPack(const std::string& pack, const std::string& newPack,
                                          const std::function<bool()>& stopped) override {
    ++rebuilds;
    if (ks::test::HoldRebuild(hold, stopped)) sawStop = true;
    const launcher::RebuildResult result = DlgBaseFr::RebuildMainPack(pack, newPack, stopped);
    ++ended;
    return result;
  }
  LRESULT OnRebuildDone(WPARAM wParam, LPARAM lParam) override {
    const LRESULT result = DlgBaseFr::OnRebuildDone(wParam, lParam);
    ++reports;
    return result;
  }
  // Asks for the rebuild as the options dialog does, then handles messages until the worker has reported.
  void Optimize() {
    const int before = reports;
    ::SendMessageA(this->Handle(), WM_OPTIMIZE_PACK, 0, 0);
    EXPECT_TRUE(WaitFor([&] { return reports > before; }));
  }

  HANDLE hold = nullptr;
  std::atomic<int> rebuilds{0};
  std::atomic<int> ended{0};
  std::atomic<bool> sawStop{false};
  int reports = 0;
};
using Rebuilding = RebuildingWindow<CUpdaterDlg2>;

TEST_F(EditionRoad, ARefusingServerIsLeftAndTheRebuildRunsThen) {
  Install install;
  PatchServer server({InfoReply(0, 3, 1)});  // refuses, then would hold the connection open
  Rebuilding window(install, server.Port(), kInstalled);
  EXPECT_EQ(theApp.m_pOptionDlg, &window.m_OptionDlg);  // the window's options dialog asks it for the rebuild
  RunModal(window, [&](HWND hwnd) {
    EXPECT_TRUE(WaitFor([&] { return LabelText(window.m_StatusLabel) == "T22"; }));
    EXPECT_TRUE(WaitFor([&] { return !window.RoadRunning(); }));
    window.Optimize();
    EXPECT_EQ(window.messages, std::vector<std::string>{"sucessfully Optimized!"});
    EXPECT_EQ(install.PackEntry("readme.txt"), "base");
    // No pack to rebuild: text 31 on the status line, no box.
    ::DeleteFileA(install.File("tvl.cvf").c_str());
    window.Optimize();
    EXPECT_EQ(LabelText(window.m_StatusLabel), "T31");
    EXPECT_EQ(window.messages.size(), 1u);
    Click(hwnd, 1024);
  });
  EXPECT_EQ(window.reports, 2);
  EXPECT_EQ(window.m_nServerVersion, 0);
  EXPECT_EQ(window.m_strLoginText, "");
}

TEST_F(EditionRoad, TheRebuildWaitsForARunningRoad) {
  Install install;
  HANDLE release = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  PatchServer server({InfoReply(9, 0, 1)}, [release](size_t) { ::WaitForSingleObject(release, 30000); });
  Rebuilding window(install, server.Port(), kInstalled);
  RunModal(window, [&](HWND hwnd) {
    EXPECT_TRUE(WaitFor([&] { return window.m_nConnectCount == 1; }));
    ::SendMessageA(hwnd, WM_OPTIMIZE_PACK, 0, 0);
    EXPECT_EQ(window.messages, std::vector<std::string>{"Optimized fail!!"});
    EXPECT_FALSE(window.RebuildRunning());
    ::SetEvent(release);
    Click(hwnd, 1024);
  });
  ::CloseHandle(release);
  EXPECT_EQ(window.rebuilds, 0);
  EXPECT_EQ(window.reports, 0);
}

// The window keeps answering while the rebuild runs: a second request and a new road are refused, and the one
// rebuild shows its box when it ends.
TEST_F(EditionRoad, TheWindowAnswersWhileTheRebuildRunsAndASecondRequestIsRefused) {
  Install install;
  PatchServer server({InfoReply(0, 3, 1)});  // refuses: the road ends at once
  Rebuilding window(install, server.Port(), kInstalled);
  HANDLE release = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(release, nullptr);
  window.hold = release;
  RunModal(window, [&](HWND hwnd) {
    EXPECT_TRUE(WaitFor([&] { return LabelText(window.m_StatusLabel) == "T22"; }));
    EXPECT_TRUE(WaitFor([&] { return !window.RoadRunning(); }));
    ::SendMessageA(hwnd, WM_OPTIMIZE_PACK, 0, 0);  // returns while the worker waits
    EXPECT_TRUE(window.RebuildRunning());
    // Another thread gets its answer from the window meanwhile.
    std::atomic<bool> answered{false};
    std::thread asker([&] {
      DWORD_PTR reply = 0;
      answered = ::SendMessageTimeoutA(hwnd, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &reply) != 0;
    });
    EXPECT_TRUE(WaitFor([&] { return answered.load(); }));
    asker.join();
    ::SendMessageA(hwnd, WM_OPTIMIZE_PACK, 0, 0);
    // The merge writes the pack the rebuild reads: the road is kept for the rebuild's end.
    EXPECT_TRUE(window.StartMergeThread(install.File("Version")));
    EXPECT_FALSE(window.RoadRunning());
    EXPECT_TRUE(window.messages.empty());
    EXPECT_EQ(window.reports, 0);
    ::SetEvent(release);
    EXPECT_TRUE(WaitFor([&] { return window.reports == 1; }));
    Click(hwnd, 1024);
  });
  ::CloseHandle(release);
  EXPECT_EQ(window.rebuilds, 1);
  EXPECT_EQ(window.reports, 1);
  EXPECT_EQ(window.messages, std::vector<std::string>{"sucessfully Optimized!"});
  EXPECT_EQ(install.PackEntry("readme.txt"), "base");
}

// The base's own version store: a store that fails is shown as the configuration's registry error.
class StoreCounted : public Hosted<CUpdaterDlg2> {
 public:
  using Hosted<CUpdaterDlg2>::Hosted;
  bool SaveVersion(int32_t version) override { return DlgBaseFr::SaveVersion(version); }
  void ShowRegistryError() override { ++registryErrors; }
  int registryErrors = 0;
};

TEST_F(EditionRoad, AVersionThatIsNotStoredShowsTheRegistryError) {
  CLauncherConfig& config = CLauncherConfig::GetInstance();
  const int useIniFile = config.Edition().useIniFile;
  config.Edition().useIniFile = 1;
  // The settings file cannot be written where a folder takes its name.
  const std::filesystem::path settings = config.GetSettingsFile();
  const bool folderWasThere = std::filesystem::exists(settings.parent_path());
  ASSERT_TRUE(std::filesystem::create_directories(settings));
  Install install;
  StoreCounted window(install, 1, kInstalled);
  EXPECT_TRUE(window.SaveVersion(7));
  EXPECT_EQ(window.registryErrors, 1);
  std::filesystem::remove(settings);
  if (!folderWasThere) std::filesystem::remove(settings.parent_path());
  config.Edition().useIniFile = useIniFile;
}

}  // namespace

namespace {

// The main pack has one holder at a time: a rebuild, the road, the game start.
class PackHolder : public EditionRoad {
 protected:
  void SetUp() override {
    EditionRoad::SetUp();
    release = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(release, nullptr);
  }
  void TearDown() override { ::CloseHandle(release); }
  HANDLE release = nullptr;
};

// A region chosen on the page while a rebuild runs: the road starts when the rebuild has ended.
TEST_F(PackHolder, ARegionChosenDuringARebuildStartsTheRoadWhenItEnds) {
  Install install;
  PatchServer server({InfoReply(9, 0, 1)});
  RebuildingWindow<CUpdaterDlg6> window(install, server.Port(), kInstalled);
  window.hold = release;
  RunModal(window, [&](HWND hwnd) {
    ::SendMessageA(hwnd, WM_OPTIMIZE_PACK, 0, 0);
    ASSERT_TRUE(window.RebuildRunning());
    EXPECT_TRUE(window.OnSelectedRegion("3", "7"));
    EXPECT_EQ(std::string(theApp.m_LaunchInfo.regionText), "3_7");
    WaitFor([] { return false; }, 300);
    EXPECT_EQ(window.m_nConnectCount, 0) << "the road waits for the rebuild";
    EXPECT_FALSE(window.RoadRunning());
    EXPECT_EQ(window.m_bReady, 0);
    ::SetEvent(release);
    EXPECT_TRUE(WaitFor([&] { return window.m_bReady != 0; }));
    EXPECT_EQ(window.m_nConnectCount, 1);
    Click(hwnd, 1037);
  });
  EXPECT_EQ(window.reports, 1);
  EXPECT_EQ(window.messages, std::vector<std::string>{"sucessfully Optimized!"});
}

// The start button while a rebuild rewrites the pack: the game starts once the rebuild has ended.
TEST_F(PackHolder, StartDuringARebuildWaitsForItsEnd) {
  Install install;
  PatchServer server({InfoReply(9, 0, 1)});
  Rebuilding window(install, server.Port(), kInstalled);
  window.hold = release;
  RunModal(window, [&](HWND hwnd) {
    ASSERT_TRUE(WaitFor([&] { return window.m_bReady != 0 && !window.RoadRunning(); }));
    ::SendMessageA(hwnd, WM_OPTIMIZE_PACK, 0, 0);
    ASSERT_TRUE(window.RebuildRunning());
    Click(hwnd, 1023);
    EXPECT_EQ(window.m_nStarted, 0) << "the game started on a pack being rewritten";
    ::SetEvent(release);
    EXPECT_TRUE(WaitFor([&] { return window.m_nStarted != 0; }));
    EXPECT_EQ(window.reports, 1);
  });
  EXPECT_EQ(window.messages, std::vector<std::string>{"sucessfully Optimized!"});
  EXPECT_TRUE(WaitFor([&] { return install.GameStarts().size() == 1; }));
  EXPECT_EQ(install.PackEntry("readme.txt"), "base");
}

// The sixth window that lets the test act while the rebuild's outcome is shown (a box, for the player).
class AskingWhileTheOutcomeShows : public RebuildingWindow<CUpdaterDlg6> {
 public:
  using RebuildingWindow<CUpdaterDlg6>::RebuildingWindow;
  void ShowMessage(const std::string& text) override {
    Hosted<CUpdaterDlg6>::ShowMessage(text);
    if (const std::function<void()> ask = std::exchange(whileShown, nullptr)) ask();
  }
  std::function<void()> whileShown;
};

// What the player asks of the sixth window during a rebuild is answered in the order asked. Start pressed first
// starts the game when the rebuild has ended, with the region and login it was pressed with; a region or another
// login that the page sends after it is refused at once, as once the game has started, and so are a region and a
// new rebuild asked for while the outcome's box shows. A region chosen first starts its road when the rebuild has
// ended; Start pressed after it does nothing, as while that road runs.
TEST_F(PackHolder, EveryRequestDuringARebuildIsAnsweredInTheOrderMade) {
  for (const bool startFirst : {true, false}) {
    SCOPED_TRACE(startFirst ? "Start, then a region" : "a region, then Start");
    SLaunchInfo& info = theApp.m_LaunchInfo;
    info.regionIndex = 3;
    std::snprintf(info.publisherText, sizeof info.publisherText, "pub");
    Install install;
    std::atomic<int> roads{0};
    PatchServer server({InfoReply(9, 0, 1)}, [&](size_t) { ++roads; });
    AskingWhileTheOutcomeShows window(install, server.Port(), kInstalled);
    ::ResetEvent(release);
    window.hold = release;
    bool regionWhileShown = true;
    if (startFirst)
      window.whileShown = [&] {
        regionWhileShown = window.OnSelectedRegion("5", "9");
        ::SendMessageA(window.Handle(), WM_OPTIMIZE_PACK, 0, 0);
      };
    RunModal(window, [&](HWND hwnd) {
      ASSERT_TRUE(window.OnSelectedRegion("3", "7"));
      ASSERT_TRUE(WaitFor([&] { return window.m_bReady != 0 && !window.RoadRunning(); }));
      window.OnPageStartGame("player1", "key2");
      ::SendMessageA(hwnd, WM_OPTIMIZE_PACK, 0, 0);
      ASSERT_TRUE(window.RebuildRunning());
      if (startFirst) {
        Click(hwnd, 1015);
        EXPECT_FALSE(window.OnSelectedRegion("4", "8"));
        window.OnPageStartGame("other", "k");
        EXPECT_EQ(std::string(info.regionText), "3_7");
        EXPECT_EQ(std::string(info.loginId), "player1");
      } else {
        EXPECT_TRUE(window.OnSelectedRegion("4", "8"));
        Click(hwnd, 1015);
      }
      EXPECT_EQ(window.m_nStarted, 0) << "the game started on a pack being rewritten";
      ks::test::PumpMessages(300);
      EXPECT_EQ(roads, 1) << "a road ran on a pack being rewritten";
      ::SetEvent(release);
      EXPECT_TRUE(WaitFor([&] { return window.reports == 1; }));
      if (startFirst) {
        EXPECT_TRUE(WaitFor([&] { return window.m_nStarted != 0; }));
        return;
      }
      EXPECT_TRUE(WaitFor([&] { return roads == 2 && window.m_bReady != 0; }));
      EXPECT_EQ(window.m_nStarted, 0);
      Click(hwnd, 1037);
    });
    const std::vector<std::string> boxes = startFirst
                                               ? std::vector<std::string>{"sucessfully Optimized!", "Optimized fail!!"}
                                               : std::vector<std::string>{"sucessfully Optimized!"};
    EXPECT_EQ(window.messages, boxes);
    EXPECT_EQ(window.rebuilds, 1);
    EXPECT_EQ(roads, startFirst ? 1 : 2);
    if (!startFirst) {
      EXPECT_TRUE(install.GameStarts().empty());
      continue;
    }
    EXPECT_FALSE(regionWhileShown);
    EXPECT_EQ(std::string(info.regionText), "3_7");
    EXPECT_EQ(window.agreements, 1);
    EXPECT_TRUE(WaitFor([&] { return install.GameStarts().size() == 1; }));
    const std::vector<std::string> starts = install.GameStarts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_NE(starts[0].find("player1 key2 "), std::string::npos) << starts[0];
  }
}

// Exit while a rebuild runs: the rebuild stops at once, the window ends and the pack stays as it was.
TEST_F(PackHolder, ExitDuringARebuildStopsItAndKeepsThePack) {
  Install install;
  const std::string pack = ReadFile(install.File("tvl.cvf"));
  PatchServer server({InfoReply(0, 3, 1)});
  Rebuilding window(install, server.Port(), kInstalled);
  window.hold = release;  // never set: only the stop ends the wait
  const INT_PTR result = RunModal(window, [&](HWND hwnd) {
    EXPECT_TRUE(WaitFor([&] { return !window.RoadRunning(); }));
    ::SendMessageA(hwnd, WM_OPTIMIZE_PACK, 0, 0);
    ASSERT_TRUE(window.RebuildRunning());
    const DWORD exitAt = ::GetTickCount();
    Click(hwnd, 1024);
    std::printf("exit during the rebuild took %lu ms\n", static_cast<unsigned long>(::GetTickCount() - exitAt));
  });
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(window.sawStop);
  EXPECT_EQ(window.ended, 1);
  EXPECT_FALSE(window.RebuildRunning());
  EXPECT_TRUE(window.messages.empty());
  EXPECT_EQ(ReadFile(install.File("tvl.cvf")), pack);
  EXPECT_FALSE(std::filesystem::exists(install.File("Optimized.sfs")));
}

// A request between the end of a rebuild's thread and the handling of its report is that rebuild's: its report
// never waits for another run.
TEST_F(PackHolder, ARequestBeforeTheReportIsTakenAsTheRebuildThatEnded) {
  Install install;
  PatchServer server({InfoReply(0, 3, 1)});
  Rebuilding window(install, server.Port(), kInstalled);
  window.hold = release;
  RunModal(window, [&](HWND hwnd) {
    EXPECT_TRUE(WaitFor([&] { return !window.RoadRunning(); }));
    ::SendMessageA(hwnd, WM_OPTIMIZE_PACK, 0, 0);
    ::SetEvent(release);
    // The worker ends and posts its report; nothing here handles posted messages meanwhile.
    for (int i = 0; i < 1000 && window.ended == 0; ++i)
      ::Sleep(10);
    ::Sleep(100);
    ::ResetEvent(release);
    ::SendMessageA(hwnd, WM_OPTIMIZE_PACK, 0, 0);
    EXPECT_EQ(window.rebuilds, 1);
    EXPECT_TRUE(WaitFor([&] { return window.reports == 1; }));
    EXPECT_FALSE(window.RebuildRunning());
    ::SetEvent(release);
    Click(hwnd, 1024);
  });
  EXPECT_EQ(window.rebuilds, 1);
  EXPECT_EQ(window.messages, std::vector<std::string>{"sucessfully Optimized!"});
}

}  // namespace
