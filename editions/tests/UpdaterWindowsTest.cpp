// The six publisher windows, each run modally under wine against a loopback patch server: size and position, the
// region without the magenta corner, labels, the percent display, Start before the update is ready (nothing) and
// after it (exactly one game process with the exact command line), a screenshot of each; Exit while a download
// runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <type_traits>

#include "EditionFixtures.h"
#include "LauncherApp.h"
#include "WebPage.h"
#include "WindowTestSupport.h"
#include "config/LauncherConfig.h"

namespace {

using namespace edition_test;

constexpr int32_t kInstalled = 5;

// The windows' pages are fakes here: null views that draw their address and let the test play page navigations.
const bool g_fakePages = [] {
  SetWebPageFactory([] { return std::make_unique<FakeWebPage>(); });
  return true;
}();

template <typename Window>
FakeWebPage* PageOf(Hosted<Window>& window, int id) {
  CExplorer2* page = window.Page(id);
  return page != nullptr ? dynamic_cast<FakeWebPage*>(page->Page()) : nullptr;
}

const std::string kPortalPage = "https://portal.quillmark.example/launcher/Index/quil.aspx";

void FillLaunchData() {
  SLaunchInfo& info = theApp.m_LaunchInfo;
  std::snprintf(info.loginId, sizeof info.loginId, "player1");
  std::snprintf(info.loginKey, sizeof info.loginKey, "key2");
  info.regionIndex = 3;
  std::snprintf(info.publisherText, sizeof info.publisherText, "pub");
  info.publisherNumber = 9;
  std::snprintf(theApp.m_szLaunchParams, sizeof theApp.m_szLaunchParams, "GAME01 extra");
}

std::string BaseLine(int port) { return "1 accessclientlogin code7 " + std::to_string(port) + " 5 0 crypt 0 acl1 0"; }
std::string PublisherLine(int port) { return "player1 key2 code7 " + std::to_string(port) + " 5 0 crypt 3 pub 9"; }

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

struct Expect {
  const char* name;
  int width, height;
  bool region;
  bool publisherLine;
};

// One window through its whole life: the patch server answers only once the test has pressed Start too early.
template <typename Window>
void RunWindow(const Expect& expect, const std::function<void(Hosted<Window>&)>& extra = nullptr,
               const std::function<void(Hosted<Window>&)>& atOpen = nullptr) {
  FillLaunchData();
  Install install;
  HANDLE release = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  PatchServer server({InfoReply(9, 0, 1)}, [release](size_t) { ::WaitForSingleObject(release, 30000); });
  Hosted<Window> window(install, server.Port(), kInstalled);
  const int startId = window.Layout().startId;

  const INT_PTR result = RunModal(window, [&](HWND hwnd) {
    RECT rect;
    ::GetWindowRect(hwnd, &rect);
    EXPECT_EQ(rect.right - rect.left, expect.width) << expect.name;
    EXPECT_EQ(rect.bottom - rect.top, expect.height) << expect.name;
    EXPECT_EQ(rect.left, (::GetSystemMetrics(SM_CXSCREEN) - expect.width) / 2) << expect.name;
    EXPECT_EQ(rect.top, (::GetSystemMetrics(SM_CYSCREEN) - expect.height) / 2) << expect.name;
    EXPECT_EQ(ks::WindowText(hwnd), "Quillmark Launcher");

    HRGN region = ::CreateRectRgn(0, 0, 0, 0);
    const int kind = ::GetWindowRgn(hwnd, region);
    if (expect.region) {
      EXPECT_NE(kind, ERROR) << expect.name;
      EXPECT_FALSE(::PtInRegion(region, 5, 5)) << expect.name << ": the magenta corner is left out";
      EXPECT_FALSE(::PtInRegion(region, 23, 23)) << expect.name;
      EXPECT_TRUE(::PtInRegion(region, 24, 5)) << expect.name;
      EXPECT_TRUE(::PtInRegion(region, expect.width / 2, expect.height / 2)) << expect.name;
    } else {
      EXPECT_EQ(kind, ERROR) << expect.name << ": no region";
    }
    ::DeleteObject(region);

    if (atOpen) atOpen(window);
    EXPECT_TRUE(WaitFor([&] { return window.m_nConnectCount == 1; })) << expect.name;
    EXPECT_EQ(LabelText(window.m_StatusLabel), "T20");
    EXPECT_EQ(window.m_DetailLabel.rightAlign, 1);
    if (extra) extra(window);

    // Start before the update is ready: nothing.
    if (startId != 0) Click(hwnd, startId);
    ks::test::PumpMessages(100);
    EXPECT_TRUE(::IsWindow(hwnd)) << expect.name;
    EXPECT_EQ(window.m_nStarted, 0) << expect.name;
    // The sixth window's page has given its start button the enabled look already.
    if (startId != 0 && !std::is_same_v<Window, CUpdaterDlg6>) EXPECT_FALSE(window.m_pStartButton->EnabledLook());

    window.SetProgress(0.4f);
    WaitFor([] { return false; }, 300);
    EXPECT_TRUE(ks::test::SaveNamedScreenshot(hwnd, std::string("updater_") + expect.name + ".png"));

    ::SetEvent(release);
    EXPECT_TRUE(WaitFor([&] { return window.m_bReady != 0 || !::IsWindow(hwnd); })) << expect.name;
    if (!::IsWindow(hwnd)) return;  // the seventh window starts the game as soon as it is ready
    EXPECT_EQ(LabelText(window.m_StatusLabel), "T26");
    EXPECT_FLOAT_EQ(window.m_Progress.shown, 1.0f);
    if (startId != 0) Click(hwnd, startId);
    // The window closes after the start; a second press could not start another game.
  });
  ::CloseHandle(release);
  EXPECT_EQ(result, IDOK) << expect.name;
  EXPECT_EQ(window.m_nStarted, 1) << expect.name;
  EXPECT_TRUE(WaitFor([&] { return install.GameStarts().size() == 1; })) << expect.name;
  ks::test::PumpMessages(300);
  const std::vector<std::string> starts = install.GameStarts();
  ASSERT_EQ(starts.size(), 1u) << expect.name;
  const std::string line = expect.publisherLine ? PublisherLine(server.Port()) : BaseLine(server.Port());
  EXPECT_TRUE(EndsWith(starts[0], line)) << expect.name << ": " << starts[0];
  EXPECT_NE(starts[0].find("_Tvl.exe"), std::string::npos) << starts[0];
  EXPECT_EQ(server.RequestedVersion(), kInstalled);
}

TEST(UpdaterWindows, Dlg2) { RunWindow<CUpdaterDlg2>({"dlg2", 950, 826, false, false}); }

TEST(UpdaterWindows, Dlg3) {
  RunWindow<CUpdaterDlg3>({"dlg3", 900, 500, false, true}, [](Hosted<CUpdaterDlg3>& window) {
    POINT above = {300, 99}, below = {300, 100};
    ::ClientToScreen(window.Handle(), &above);
    ::ClientToScreen(window.Handle(), &below);
    EXPECT_EQ(window.Send(WM_NCHITTEST, 0, MAKELPARAM(above.x, above.y)), HTCAPTION);
    EXPECT_NE(window.Send(WM_NCHITTEST, 0, MAKELPARAM(below.x, below.y)), HTCAPTION);
    Click(window.Handle(), 1015);
    ASSERT_EQ(window.pages.size(), 1u);
    EXPECT_EQ(window.pages[0], GetPublisherSites().topUp + "/?GameID=GAME01");
  });
}

TEST(UpdaterWindows, Dlg4) { RunWindow<CUpdaterDlg4>({"dlg4", 800, 630, true, false}); }

TEST(UpdaterWindows, Dlg5) {
  RunWindow<CUpdaterDlg5>({"dlg5", 850, 600, true, true}, [](Hosted<CUpdaterDlg5>& window) {
    EXPECT_EQ(LabelText(window.RegionLabel()), "Region three");
    window.SetProgress(0.25f);
    EXPECT_EQ(window.DigitCell(0).index, 5);
    EXPECT_EQ(window.DigitCell(1).index, 2);
    EXPECT_EQ(window.DrawnDigits(), 2);
    window.SetProgressTarget(1.0f);
    EXPECT_EQ(window.DigitCell(2).index, 1);
    EXPECT_EQ(window.DrawnDigits(), 3);
    window.SetProgress(0.07f);
    EXPECT_EQ(window.DrawnDigits(), 1);
    Click(window.Handle(), 1041);
    ASSERT_EQ(window.pages.size(), 1u);
    EXPECT_EQ(window.pages[0],
              GetPublisherSites().portal + "/LinkTrace/Default.aspx?traceid=" + GetPublisherSites().trackingId);
  });
}

TEST(UpdaterWindows, Dlg6) {
  auto selectRegion = [](Hosted<CUpdaterDlg6>& window) {
    EXPECT_EQ(window.m_nConnectCount, 0);  // the road waits for the page
    FakeWebPage* page = PageOf(window, 1042);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->Address(), kPortalPage);
    // A page of another host gives no command; the portal's page starts the road.
    EXPECT_TRUE(page->PageNavigates("app:Command=SelectedRegion&r=9&s=9", true, "https://evil.example/"));
    EXPECT_EQ(window.m_nConnectCount, 0);
    EXPECT_TRUE(page->PageNavigates("app:Command=SelectedRegion&r=3&s=7", true, kPortalPage));
  };
  RunWindow<CUpdaterDlg6>(
      {"dlg6", 900, 650, true, true},
      [](Hosted<CUpdaterDlg6>& window) {
        EXPECT_EQ(std::string(theApp.m_LaunchInfo.regionText), "3_7");
        EXPECT_EQ(LabelText(window.RegionLabel()), "Region three");
        window.SetProgress(0.5f);
        EXPECT_EQ(LabelText(window.PercentLabel()), "50%");
        window.OnPageStartGame("player1", "key2");
        EXPECT_EQ(window.m_nPageStart, 1);
        EXPECT_TRUE(window.m_pStartButton->EnabledLook());
        EXPECT_FALSE(window.OnSelectedRegion("4", "8"));  // no second road while one runs
        EXPECT_EQ(std::string(theApp.m_LaunchInfo.regionText), "3_7");
      },
      selectRegion);
}

// A real start: nothing pre-filled, the region label takes its text from the table the window loads.
TEST(UpdaterWindows, Dlg5RegionLabelFromTheLoadedTable) {
  FillLaunchData();  // region 3
  Install install;
  install.AddTextData("UpdateError.csv", "id\ttext\r\n38\tRegion from the pack\r\n");
  PatchServer server({InfoReply(9, 0, 1)});
  Hosted<CUpdaterDlg5> window(install, server.Port(), kInstalled, false);
  RunModal(window, [&](HWND hwnd) {
    EXPECT_EQ(LabelText(window.RegionLabel()), "Region from the pack");
    Click(hwnd, 1037);
  });
}

// A second road (another region chosen once the first finished) makes the window wait for it again.
TEST(UpdaterWindows, Dlg6ReadyAgainOnlyWhenTheSecondRoadEnds) {
  FillLaunchData();
  Install install;
  std::atomic<int> sessions{0};
  HANDLE release = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  PatchServer server({InfoReply(9, 0, 1)}, [&](size_t) {
    if (++sessions == 2) ::WaitForSingleObject(release, 30000);
  });
  Hosted<CUpdaterDlg6> window(install, server.Port(), kInstalled);
  RunModal(window, [&](HWND hwnd) {
    ASSERT_TRUE(window.OnSelectedRegion("3", "7"));
    ASSERT_TRUE(WaitFor([&] { return window.m_bReady != 0; }));
    ASSERT_TRUE(WaitFor([&] { return !window.RoadRunning(); }));
    window.OnPageStartGame("player1", "key2");
    ASSERT_TRUE(window.OnSelectedRegion("4", "8"));
    EXPECT_EQ(window.m_bReady, 0);
    EXPECT_TRUE(WaitFor([&] { return window.m_nConnectCount == 1 && sessions == 2; }));
    Click(hwnd, 1015);  // Start while the second road runs: nothing
    ks::test::PumpMessages(50);
    EXPECT_EQ(window.m_nStarted, 0);
    ::SetEvent(release);
    EXPECT_TRUE(WaitFor([&] { return window.m_bReady != 0; }));
    Click(hwnd, 1037);
  });
  ::CloseHandle(release);
  EXPECT_TRUE(install.GameStarts().empty());
}

TEST(UpdaterWindows, Dlg7) {
  RunWindow<CUpdaterDlg7>({"dlg7", 660, 670, true, true}, [](Hosted<CUpdaterDlg7>& window) {
    const std::string& site = GetPublisherSites().launcherSite;
    EXPECT_EQ(PageOf(window, 1045)->Address(), site + "/banner/");
    EXPECT_EQ(PageOf(window, 1044)->Address(), site + "/login/");
    Click(window.Handle(), 1049);
    EXPECT_EQ(PageOf(window, 1043)->Address(), site + "/event");
    // Only the configured login page (plain http, as the site ships) gives the command: not a frame, not
    // another page of the site, not the same path elsewhere.
    FakeWebPage* login = PageOf(window, 1044);
    const std::string command = "app:command=StartGame&id=other&key=k%2B/9==";
    EXPECT_TRUE(login->PageNavigates(command, false, site + "/login/"));
    EXPECT_TRUE(login->PageNavigates(command, true, site + "/news/"));
    EXPECT_TRUE(login->PageNavigates(command, true, "http://evil.example/login/"));
    EXPECT_TRUE(login->PageNavigates(command, true, "https://launcher.quillmark.example/login/"));
    EXPECT_EQ(std::string(theApp.m_LaunchInfo.loginId), "player1");
    // Before the update has finished the login page only stores the values (unchanged, "%" and base64 signs
    // included); the game starts when it finishes.
    EXPECT_TRUE(login->PageNavigates(command, true, site + "/login/?from=banner"));
    EXPECT_EQ(std::string(theApp.m_LaunchInfo.loginId), "other");
    EXPECT_EQ(std::string(theApp.m_LaunchInfo.loginKey), "k%2B/9==");
    EXPECT_EQ(window.m_nStarted, 0);
    EXPECT_TRUE(login->PageNavigates("app:command=StartGame&id=player1&key=key2", true, site + "/login/"));
  });
}

}  // namespace

namespace {

// A bitmap whose left half is `left` and right half `right`.
HBITMAP TwoColourBitmap(int width, int height, COLORREF left, COLORREF right) {
  HDC screen = ::GetDC(nullptr);
  HBITMAP bitmap = ::CreateCompatibleBitmap(screen, width, height);
  HDC dc = ::CreateCompatibleDC(screen);
  HGDIOBJ previous = ::SelectObject(dc, bitmap);
  for (int half = 0; half < 2; ++half) {
    const RECT part = {half * width / 2, 0, (half + 1) * width / 2, height};
    HBRUSH brush = ::CreateSolidBrush(half == 0 ? left : right);
    ::FillRect(dc, &part, brush);
    ::DeleteObject(brush);
  }
  ::SelectObject(dc, previous);
  ::DeleteDC(dc);
  ::ReleaseDC(nullptr, screen);
  return bitmap;
}

TEST(EditionRegion, EachChannelIsComparedWithItsOwn) {
  // Blue keyed out: red stays. With the channels swapped the red half would go instead.
  HBITMAP bitmap = TwoColourBitmap(40, 10, RGB(0, 0, 255), RGB(255, 0, 0));
  HRGN region = DlgBaseFr::CreateRegionFromBitmap(bitmap, RGB(0, 0, 255), RGB(0, 0, 0));
  ASSERT_NE(region, nullptr);
  EXPECT_FALSE(::PtInRegion(region, 5, 5));
  EXPECT_TRUE(::PtInRegion(region, 25, 5));
  ::DeleteObject(region);
  ::DeleteObject(bitmap);

  HBITMAP magenta = TwoColourBitmap(40, 10, RGB(255, 0, 255), RGB(255, 0, 255));
  EXPECT_EQ(DlgBaseFr::CreateRegionFromBitmap(magenta, RGB(255, 0, 255), RGB(255, 0, 255)), nullptr);
  ::DeleteObject(magenta);
  EXPECT_EQ(DlgBaseFr::CreateRegionFromBitmap(nullptr, RGB(255, 0, 255), RGB(255, 0, 255)), nullptr);

  // More runs than one batch of rectangles: one region, the union of all runs.
  HDC screen = ::GetDC(nullptr);
  HBITMAP stripes = ::CreateCompatibleBitmap(screen, 200, 50);
  HDC dc = ::CreateCompatibleDC(screen);
  HGDIOBJ previous = ::SelectObject(dc, stripes);
  for (int x = 0; x < 200; ++x)
    for (int y = 0; y < 50; ++y)
      ::SetPixel(dc, x, y, x % 2 == 0 ? RGB(255, 0, 255) : RGB(10, 20, 30));
  ::SelectObject(dc, previous);
  ::DeleteDC(dc);
  ::ReleaseDC(nullptr, screen);
  HRGN many = DlgBaseFr::CreateRegionFromBitmap(stripes, RGB(255, 0, 255), RGB(255, 0, 255));
  ASSERT_NE(many, nullptr);
  EXPECT_FALSE(::PtInRegion(many, 0, 49));
  EXPECT_TRUE(::PtInRegion(many, 199, 49));
  EXPECT_TRUE(::PtInRegion(many, 1, 0));
  ::DeleteObject(many);
  ::DeleteObject(stripes);
}

}  // namespace
