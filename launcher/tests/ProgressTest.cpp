// The text progress bar: pixels drawn into a DIB, redraws on whole-pixel changes only, range and text edges.
#include "TextProgressCtrl.h"
#include "WindowTestSupport.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr COLORREF kBar = 0xECA602;  // the main dialog's colours
constexpr COLORREF kRemainder = 0xC7CCB6;
constexpr COLORREF kBarText = 0xC8C8C8;  // text colours keep their defaults
constexpr COLORREF kRemainderText = 0x3C3C3C;

// A progress control of the given client size that counts its paints.
class CountingProgress : public CTextProgressCtrl {
 public:
  int paints = 0;

 protected:
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == WM_PAINT) ++paints;
    return CTextProgressCtrl::WindowProc(msg, wParam, lParam);
  }
};

class ProgressTest : public ::testing::Test {
 protected:
  void Create(int width, int height = 22) {
    INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_PROGRESS_CLASS};
    ::InitCommonControlsEx(&controls);
    window = ::CreateWindowExA(WS_EX_TOOLWINDOW, PROGRESS_CLASSA, "", WS_POPUP, 10, 10, width, height, nullptr, nullptr,
                               ::GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(bar.Subclass(window));
    RECT client;
    ::GetClientRect(window, &client);
    ASSERT_EQ(client.right, width);
    // Plain glyph edges, so that every text pixel has exactly the text colour.
    font = ::CreateFontA(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, NONANTIALIASED_QUALITY, 0, "Tahoma");
    ::SendMessageA(window, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  }
  void TearDown() override {
    if (window != nullptr) ::DestroyWindow(window);
    if (font != nullptr) ::DeleteObject(font);
  }
  void ShowAndSettle() {
    ::ShowWindow(window, SW_SHOWNOACTIVATE);
    ::UpdateWindow(window);
    MSG msg;
    while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
      ::DispatchMessageA(&msg);
  }

  // Draws the bar into a 32-bit DIB and returns its pixels as COLORREF values, row by row.
  std::vector<COLORREF> Render(int width, int height) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC dc = ::CreateCompatibleDC(nullptr);
    HBITMAP dib = ::CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = ::SelectObject(dc, dib);
    const RECT client = {0, 0, width, height};
    bar.Draw(dc, client);
    ::GdiFlush();
    std::vector<COLORREF> pixels(static_cast<size_t>(width) * height);
    const auto* source = static_cast<const uint32_t*>(bits);
    for (size_t i = 0; i < pixels.size(); ++i) {
      const uint32_t p = source[i];  // 0x00RRGGBB in a DIB
      pixels[i] = RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
    }
    ::SelectObject(dc, old);
    ::DeleteObject(dib);
    ::DeleteDC(dc);
    return pixels;
  }

  HWND window = nullptr;
  HFONT font = nullptr;
  CountingProgress bar;
};

TEST_F(ProgressTest, HalfBarWithTextInTheOppositeColourOnEachSide) {
  constexpr int width = 200, height = 22;
  Create(width, height);
  bar.SetBarColour(kBar);
  bar.SetRemainderColour(kRemainder);
  bar.SetRange(0, 100);
  bar.SetPos(50);
  const std::vector<COLORREF> pixels = Render(width, height);

  int barText = 0, remainderText = 0, other = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const COLORREF p = pixels[static_cast<size_t>(y) * width + x];
      if (x < 100) {
        barText += p == kBarText;
        other += p != kBar && p != kBarText;
      } else {
        remainderText += p == kRemainderText;
        other += p != kRemainder && p != kRemainderText;
      }
    }
  }
  EXPECT_EQ(other, 0) << "only the two part colours and their text colours";
  EXPECT_GT(barText, 0) << "text over the bar";
  EXPECT_GT(remainderText, 0) << "text over the remainder";
  // The top-left and bottom-right corners are clear of the text.
  EXPECT_EQ(pixels[0], kBar);
  EXPECT_EQ(pixels[99], kBar);
  EXPECT_EQ(pixels[100], kRemainder);
  EXPECT_EQ(pixels.back(), kRemainder);
}

TEST_F(ProgressTest, PositionsAtTheEnds) {
  constexpr int width = 120, height = 16;
  Create(width, height);
  bar.EnableText(FALSE);
  const struct {
    int position;
    COLORREF left, right;
  } cases[] = {{0, RGB(200, 200, 200), RGB(200, 200, 200)},
               {100, RGB(60, 60, 60), RGB(60, 60, 60)},
               {120, RGB(60, 60, 60), RGB(60, 60, 60)},
               {-20, RGB(200, 200, 200), RGB(200, 200, 200)}};
  for (const auto& c : cases) {
    bar.SetPos(c.position);
    const std::vector<COLORREF> pixels = Render(width, height);
    EXPECT_EQ(pixels[0], c.left) << c.position;
    EXPECT_EQ(pixels[width - 1], c.right) << c.position;
  }
}

// The paint handler draws through the back buffer; read the result back from the window.
TEST_F(ProgressTest, PaintReachesTheScreenThroughTheBackBuffer) {
  constexpr int width = 200, height = 22;
  Create(width, height);
  bar.SetBarColour(kBar);
  bar.SetRemainderColour(kRemainder);
  bar.EnableText(FALSE);
  ::SetWindowPos(window, HWND_TOPMOST, 40, 40, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
  ShowAndSettle();
  bar.SetPos(50);

  // A loaded machine may let the bar draw late: give it a moment.
  auto settle = [&] {
    ::GdiFlush();
    ShowAndSettle();
    ::Sleep(300);
  };
  auto shownPixel = [&](int x, int y) { return ks::test::WindowPixel(window, x, y); };
  settle();
  EXPECT_EQ(shownPixel(1, 1), kBar);
  EXPECT_EQ(shownPixel(99, height - 2), kBar);
  EXPECT_EQ(shownPixel(100, 1), kRemainder);
  EXPECT_EQ(shownPixel(width - 2, height - 2), kRemainder);

  // A paint of a part only: the back buffer covers the clip box and lands at its place.
  bar.SetBarColour(kRemainder);
  bar.SetRemainderColour(kBar);
  RECT right = {150, 0, width, height};
  ::InvalidateRect(window, &right, TRUE);
  ::UpdateWindow(window);
  settle();
  EXPECT_EQ(shownPixel(50, 5), kBar) << "outside the clip box: unchanged";
  EXPECT_EQ(shownPixel(140, 5), kRemainder) << "outside the clip box: unchanged";
  EXPECT_EQ(shownPixel(160, 5), kBar) << "inside the clip box: new remainder colour";
  EXPECT_EQ(shownPixel(width - 1, height - 1), kBar);
}

TEST_F(ProgressTest, EmptyRangeDrawsNothing) {
  Create(100, 10);
  bar.SetRange(50, 50);
  bar.SetPos(50);
  const std::vector<COLORREF> before = Render(100, 10);  // the DIB starts black: nothing may be drawn
  for (COLORREF p : before)
    ASSERT_EQ(p, RGB(0, 0, 0));
  bar.SetRange(10, 0);
  for (COLORREF p : Render(100, 10))
    ASSERT_EQ(p, RGB(0, 0, 0));
  ShowAndSettle();  // the paint handler validates the window without drawing
  RECT update;
  EXPECT_FALSE(::GetUpdateRect(window, &update, FALSE));
}

TEST_F(ProgressTest, RedrawsOnlyWhenTheFilledWidthChanges) {
  Create(250);
  ShowAndSettle();
  bar.SetPos(50);
  int paints = bar.paints;
  EXPECT_GE(paints, 1);
  bar.SetPos(50);
  EXPECT_EQ(bar.paints, paints) << "same width: no redraw";
  bar.SetPos(51);  // 125 -> 127 pixels
  EXPECT_EQ(bar.paints, paints + 1);

  ::SetWindowPos(window, nullptr, 0, 0, 251, 22, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  ShowAndSettle();
  paints = bar.paints;
  bar.SetPos(51);  // a resize forgets the width, so the same position redraws
  EXPECT_EQ(bar.paints, paints + 1);
}

TEST_F(ProgressTest, PositionStepAndRangeBookkeeping) {
  CTextProgressCtrl detached;
  EXPECT_EQ(detached.SetPos(30), -1);
  EXPECT_EQ(detached.GetPos(), 0);

  Create(100);
  EXPECT_EQ(bar.SetStep(5), 1);
  EXPECT_EQ(bar.StepIt(), 0);
  EXPECT_EQ(bar.GetPos(), 5);
  EXPECT_EQ(bar.OffsetPos(-2), 5);
  EXPECT_EQ(bar.GetPos(), 3);
  bar.SetRange(0, 250);
  EXPECT_EQ(::SendMessageA(window, PBM_GETRANGE, TRUE, 0), 0);
  EXPECT_EQ(::SendMessageA(window, PBM_GETRANGE, FALSE, 0), 250);
  EXPECT_EQ(::SendMessageA(window, PBM_GETPOS, 0, 0), 3);
}

TEST_F(ProgressTest, WindowTextReplacesThePercentage) {
  Create(200);
  bar.SetPos(50);
  const std::vector<COLORREF> percent = Render(200, 22);
  ::SetWindowTextA(window, "WWWWWWWWWWWW");
  EXPECT_NE(Render(200, 22), percent);

  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(::SendMessageA(window, WM_GETTEXT, sizeof(buffer), reinterpret_cast<LPARAM>(buffer)), 7);
  EXPECT_STREQ(buffer, "WWWWWWW");
  EXPECT_EQ(::SendMessageA(window, WM_GETTEXT, 0, reinterpret_cast<LPARAM>(buffer)), 0);
  EXPECT_EQ(::SendMessageA(window, WM_GETTEXT, 8, 0), 0);

  // The same text again does not invalidate.
  ShowAndSettle();
  ::SetWindowTextA(window, "WWWWWWWWWWWW");
  RECT update;
  EXPECT_FALSE(::GetUpdateRect(window, &update, FALSE));
  ::SetWindowTextA(window, "");
  EXPECT_TRUE(::GetUpdateRect(window, &update, FALSE));
}

}  // namespace
