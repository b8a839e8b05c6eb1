// The companion browser window under wine: placement under its owner, docking reports at 9 and 10 pixels
// (also left of and above the screen), the skin toggle and the drag strip, the region from a skin, and the
// main dialog's handle cleared when the window goes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "BitmapRegion.h"
#include "CompanionResources.h"
#include "LauncherApp.h"
#include "Records.h"
#include "RyxUpdaterDlg.h"
#include "UpdaterDlg.h"
#include "WebPage.h"
#include "WindowTestSupport.h"

namespace {

constexpr char kPage[] = "https://portal.example/launcher/companion.aspx";

// The main dialog's own docking handler, reached through the owner window below.
struct MainDialogProbe : CVoskUpdaterDlg {
  LRESULT Notify(WPARAM wParam) { return OnDockNotify(wParam, 0); }
};

std::vector<WPARAM> g_notices;
MainDialogProbe* g_probe = nullptr;

LRESULT CALLBACK OwnerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_DOCK_NOTIFY) {
    g_notices.push_back(wParam);
    if (g_probe != nullptr) g_probe->Notify(wParam);
    return 0;
  }
  return ::DefWindowProcA(hwnd, msg, wParam, lParam);
}

HWND MakeOwner() {
  static bool registered = false;
  if (!registered) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = &OwnerProc;
    wc.hInstance = ::GetModuleHandleA(nullptr);
    wc.hbrBackground = static_cast<HBRUSH>(::GetStockObject(LTGRAY_BRUSH));
    wc.lpszClassName = "KsCompanionOwner";
    registered = ::RegisterClassA(&wc) != 0;
  }
  return ::CreateWindowExA(0, "KsCompanionOwner", "owner", WS_POPUP | WS_VISIBLE, 100, 80, 400, 300, nullptr, nullptr,
                           ::GetModuleHandleA(nullptr), nullptr);
}

RECT WindowRect(HWND window) {
  RECT rect;
  ::GetWindowRect(window, &rect);
  return rect;
}

void MoveTo(HWND window, int x, int y) {
  ::SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// A 32-bit bitmap filled by `pixel(x, y)` (0x00RRGGBB).
template <typename Pixel>
HBITMAP MakeBitmap(int width, int height, Pixel pixel) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  auto* rows = static_cast<uint32_t*>(bits);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      rows[y * width + x] = pixel(x, y);
  return bitmap;
}

// A skin: black (left out of the region) in the four corners, a title strip with the toggle button.
HBITMAP MakeSkin(uint32_t body, uint32_t strip) {
  return MakeBitmap(CRyxUpdaterDlg::kWidth, CRyxUpdaterDlg::kHeight, [=](int x, int y) -> uint32_t {
    const int w = CRyxUpdaterDlg::kWidth, h = CRyxUpdaterDlg::kHeight;
    const int dx = x < 12 ? 12 - x : (x >= w - 12 ? x - (w - 13) : 0);
    const int dy = y < 12 ? 12 - y : (y >= h - 12 ? y - (h - 13) : 0);
    if (dx + dy > 12) return 0;
    if (434 <= x && x < 445 && 7 <= y && y < 17) return 0xF0C020;
    return y < 27 ? strip : body;
  });
}

bool TakePostedDrag() {
  MSG msg;
  bool found = false;
  while (::PeekMessageA(&msg, nullptr, WM_NCLBUTTONDOWN, WM_NCLBUTTONDOWN, PM_REMOVE))
    found = found || msg.wParam == HTCAPTION;
  return found;
}

class CompanionTest : public testing::Test {
 protected:
  void SetUp() override {
    m_previousFactory = SetWebPageFactory([] { return std::make_unique<NullWebPage>(); });
    g_notices.clear();
  }
  void TearDown() override {
    SetWebPageFactory(m_previousFactory);
    g_probe = nullptr;
  }
  WebPageFactory m_previousFactory;
};

}  // namespace

TEST_F(CompanionTest, SitsUnderItsOwnerAndReportsDockingAtNineButNotTenPixels) {
  HWND owner = MakeOwner();
  MainDialogProbe probe;
  g_probe = &probe;
  auto* companion = new CRyxUpdaterDlg(kPage);
  ASSERT_TRUE(companion->Create(owner));
  HWND window = companion->Handle();

  // The pair is centred on the screen, the companion under the owner's bottom-left corner, at its fixed size.
  const RECT ownerRect = WindowRect(owner);
  const RECT rect = WindowRect(window);
  const int screenW = ::GetSystemMetrics(SM_CXSCREEN), screenH = ::GetSystemMetrics(SM_CYSCREEN);
  EXPECT_EQ(ownerRect.left, (screenW - 400) / 2);
  EXPECT_EQ(ownerRect.top, (screenH - 300 - CRyxUpdaterDlg::kHeight) / 2);
  EXPECT_EQ(rect.left, ownerRect.left);
  EXPECT_EQ(rect.top, ownerRect.bottom);
  EXPECT_EQ(rect.right - rect.left, CRyxUpdaterDlg::kWidth);
  EXPECT_EQ(rect.bottom - rect.top, CRyxUpdaterDlg::kHeight);
  HWND page = ::GetDlgItem(window, IDC_COMPANION_PAGE);
  ASSERT_EQ(page, companion->Page().Handle());
  RECT pageRect = WindowRect(page);
  EXPECT_EQ(pageRect.left - rect.left, 5);
  EXPECT_EQ(pageRect.top - rect.top, 27);
  EXPECT_EQ(pageRect.right - pageRect.left, 442);
  EXPECT_EQ(pageRect.bottom - pageRect.top, 274);
  EXPECT_EQ(companion->Page().Page()->Address(), kPage);
  ASSERT_FALSE(g_notices.empty());
  EXPECT_EQ(g_notices.back(), 0x10000u);  // where it was put, it is docked

  const struct {
    int dx, dy;
    bool docked;
  } cases[] = {{9, 9, true},   {-9, -9, true},  {9, -9, true},   {0, 0, true},    {10, 0, false},
               {0, 10, false}, {-10, 0, false}, {0, -10, false}, {10, 10, false}, {40, 200, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dx << ", " << c.dy);
    MoveTo(window, ownerRect.left + c.dx, ownerRect.bottom + c.dy);
    ASSERT_FALSE(g_notices.empty());
    EXPECT_EQ(g_notices.back(), c.docked ? 0x10000u : 0u);
    EXPECT_EQ(probe.m_bDocked, c.docked ? 1 : 0);
    g_notices.clear();
  }

  // Left of and above the screen the coordinates are negative: still docked when near.
  MoveTo(owner, -350, -280);
  const RECT away = WindowRect(owner);
  MoveTo(window, away.left + 3, away.bottom - 4);
  ASSERT_EQ(WindowRect(window).left, away.left + 3);
  ASSERT_FALSE(g_notices.empty());
  EXPECT_EQ(g_notices.back(), 0x10000u);
  MoveTo(window, away.left - 12, away.bottom - 4);
  EXPECT_EQ(g_notices.back(), 0u);
  ::DestroyWindow(window);
  ::DestroyWindow(owner);
}

TEST_F(CompanionTest, WithoutAnOwnerNothingIsReportedAndWithoutSkinsTheShapeStays) {
  auto* companion = new CRyxUpdaterDlg(kPage);
  ASSERT_TRUE(companion->Create(nullptr));
  HWND window = companion->Handle();
  MoveTo(window, 30, 40);
  EXPECT_TRUE(g_notices.empty());
  ::SendMessageA(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(440, 10));
  EXPECT_EQ(companion->State(), 1);
  HRGN region = ::CreateRectRgn(0, 0, 0, 0);
  EXPECT_EQ(::GetWindowRgn(window, region), ERROR);  // no skin, no region
  ::DeleteObject(region);
  ks::test::PumpMessages(100);
  ::DestroyWindow(window);
}

TEST_F(CompanionTest, ToggleButtonSwitchesSkinsAndTheStripDrags) {
  HWND owner = MakeOwner();
  auto* companion = new CRyxUpdaterDlg(kPage);
  companion->SetSkins(MakeSkin(0x304060, 0x203050), MakeSkin(0x406030, 0x305020));
  ASSERT_TRUE(companion->Create(owner));
  HWND window = companion->Handle();
  TakePostedDrag();

  const auto click = [window](int x, int y) { ::SendMessageA(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y)); };
  click(444, 16);
  EXPECT_EQ(companion->State(), 1);
  EXPECT_FALSE(TakePostedDrag());
  // The region of the second skin leaves its black corners out.
  HRGN region = ::CreateRectRgn(0, 0, 0, 0);
  ASSERT_NE(::GetWindowRgn(window, region), ERROR);
  EXPECT_FALSE(::PtInRegion(region, 0, 0));
  EXPECT_FALSE(::PtInRegion(region, CRyxUpdaterDlg::kWidth - 1, CRyxUpdaterDlg::kHeight - 1));
  EXPECT_TRUE(::PtInRegion(region, 200, 150));
  ::DeleteObject(region);

  click(445, 16);  // beside the button, in the strip: drags
  EXPECT_EQ(companion->State(), 1);
  EXPECT_TRUE(TakePostedDrag());
  click(444, 17);
  EXPECT_EQ(companion->State(), 1);
  EXPECT_TRUE(TakePostedDrag());
  click(452, 10);  // right of the strip: neither
  EXPECT_EQ(companion->State(), 1);
  EXPECT_FALSE(TakePostedDrag());
  click(200, 100);  // on the page area: neither
  EXPECT_FALSE(TakePostedDrag());
  click(440, 10);
  EXPECT_EQ(companion->State(), 0);

  ks::test::PumpMessages(300);
  // The first skin's strip shows at the top, the page below it.
  EXPECT_TRUE(ks::test::WindowShows(window, 100, 10, RGB(0x20, 0x30, 0x50), 8));
  EXPECT_TRUE(ks::test::SaveNamedScreenshot(window, "companion_window.png"));
  ::DestroyWindow(window);
  ::DestroyWindow(owner);
}

TEST_F(CompanionTest, ClosingClearsTheMainDialogsHandle) {
  HWND owner = MakeOwner();
  MainDialogProbe main;
  CVoskUpdaterDlg* const previous = theApp.m_pUpdaterDlg;
  theApp.m_pUpdaterDlg = &main;
  auto* companion = new CRyxUpdaterDlg(kPage);
  ASSERT_TRUE(companion->Create(owner));
  main.m_hCompanion = companion->Handle();
  ::DestroyWindow(companion->Handle());
  EXPECT_EQ(main.m_hCompanion, nullptr);
  theApp.m_pUpdaterDlg = previous;
  ::DestroyWindow(owner);
}

TEST(BitmapToRegion, KeyColourRunsAndBatchesOfRectangles) {
  HBITMAP black = MakeBitmap(30, 20, [](int, int) -> uint32_t { return 0; });
  EXPECT_EQ(BitmapToRegion(black, RGB(0, 0, 0), 1), nullptr);
  EXPECT_EQ(BitmapToRegion(nullptr, RGB(0, 0, 0), 1), nullptr);
  HRGN all = BitmapToRegion(black, RGB(0, 0, 0), 0);
  ASSERT_NE(all, nullptr);
  RECT box;
  EXPECT_EQ(::GetRgnBox(all, &box), SIMPLEREGION);
  EXPECT_EQ(box.right, 30);
  EXPECT_EQ(box.bottom, 20);
  ::DeleteObject(all);
  ::DeleteObject(black);

  // A checkerboard of 100 x 50: 2500 runs, more than one batch; a pixel differing from the key in the blue
  // channel alone counts as wanted.
  HBITMAP board = MakeBitmap(100, 50, [](int x, int y) -> uint32_t { return (x + y) % 2 ? 0x000001 : 0xFF00FF; });
  HRGN region = BitmapToRegion(board, RGB(255, 0, 255), 1);
  ASSERT_NE(region, nullptr);
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 100; ++x)
      ASSERT_EQ(::PtInRegion(region, x, y) != 0, (x + y) % 2 == 1) << x << ", " << y;
  ::DeleteObject(region);
  ::DeleteObject(board);
}
