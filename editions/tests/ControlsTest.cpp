// The skinned controls in real windows under wine: image buttons, the back buffer's blend, the image scroll bar and
// the custom list box. Mouse input is sent as messages at client points.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "BitmapDrawing.h"
#include "CustomListBox.h"
#include "EditionResources.h"
#include "ImageButton.h"
#include "ImageScrollBar.h"
#include "WindowTestSupport.h"

namespace {

// The 400-pixel strip gives four 100 x 30 images. Loaded as three images it gives 133 (400 / 3,
// truncated), as the first button test checks.
constexpr UINT kFourImageStrip = 399;  // 400 x 30, four images
// These are the colours expected at the middle of each of the strip's images. Every test compares
// them with a tolerance of 2 per channel.
constexpr COLORREF kStripNormal = RGB(60, 100, 150);
constexpr COLORREF kStripHover = RGB(90, 150, 225);
constexpr COLORREF kStripPressed = RGB(36, 60, 90);
constexpr COLORREF kStripDisabled = RGB(128, 128, 128);

// A top-level window to hold the controls under test.
class Host {
 public:
  // The tool-window style keeps the popup off the taskbar, and the popup is visible so that its
  // children really show and receive messages. A failed creation leaves a null handle, which the
  // fixtures assert against.
  Host(int width, int height) {
    m_hwnd = ::CreateWindowExA(WS_EX_TOOLWINDOW, "STATIC", "", WS_POPUP | WS_VISIBLE, 20, 20, width, height, nullptr,
                               nullptr, ::GetModuleHandleA(nullptr), nullptr);
  }
  ~Host() { ::DestroyWindow(m_hwnd); }
  HWND Handle() const { return m_hwnd; }

 private:
  HWND m_hwnd;
};

// Packs a client point the way mouse messages carry it in lParam: x in the low word, y in the high
// word.
LPARAM At(int x, int y) { return MAKELPARAM(x, y); }

class ImageButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(host.Handle(), nullptr);
    // The owner-draw child starts at 10 x 10; loading a strip later resizes it to one image.
    HWND window = ::CreateWindowExA(0, "BUTTON", "", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, 0, 0, 10, 10, host.Handle(),
                                    nullptr, ::GetModuleHandleA(nullptr), nullptr);
    // Subclassing must succeed so that the messages the tests send reach the CImageButton.
    ASSERT_TRUE(button.Subclass(window));
  }
  // The button drawn into a canvas for an item state; the colour at the image's middle.
  COLORREF Drawn(UINT itemState, COLORREF background = RGB(1, 2, 3), POINT at = {50, 15}) {
    // Each call uses a fresh 100 x 30 canvas filled with the background, so any pixel the button
    // leaves untouched reads back as that background.
    ks::test::DibCanvas canvas(100, 30, background);
    DRAWITEMSTRUCT item = {};
    item.CtlType = ODT_BUTTON;
    item.hwndItem = button.Handle();
    item.hDC = canvas.Dc();
    item.itemState = itemState;
    item.rcItem = {0, 0, 100, 30};
    // DrawItem is called directly with a hand-built DRAWITEMSTRUCT, so only the given item state
    // and the button's own hover and enabled state pick the image.
    EXPECT_TRUE(button.DrawItem(item));
    return canvas.Pixel(at.x, at.y);
  }

  Host host{200, 100};
  CImageButton button;
};

TEST_F(ImageButtonTest, StripIsCutIntoEqualImagesAndSizesTheButton) {
  button.m_bFourImages = TRUE;
  EXPECT_EQ(button.LoadBitmapStrip(kFourImageStrip, TRUE, CImageButton::kMaskColour), 1);
  EXPECT_EQ(button.ImageSize().cx, 100);
  EXPECT_EQ(button.ImageSize().cy, 30);
  RECT window;
  ::GetWindowRect(button.Handle(), &window);
  // Loading the strip resizes the button window to one image: 100 x 30 for four images.
  EXPECT_EQ(window.right - window.left, 100);
  EXPECT_EQ(window.bottom - window.top, 30);

  button.m_bFourImages = FALSE;
  button.LoadBitmapStrip(kFourImageStrip, FALSE, CImageButton::kMaskColour);
  // With three images the width is 400 / 3 = 133, with the fraction dropped.
  EXPECT_EQ(button.ImageSize().cx, 133);
}

TEST_F(ImageButtonTest, ImageForEachStateAndTheDisabledLook) {
  button.m_bFourImages = TRUE;
  button.LoadBitmapStrip(kFourImageStrip, TRUE, CImageButton::kMaskColour);
  EXPECT_TRUE(ks::test::ColoursNear(Drawn(0), kStripNormal, 2));
  EXPECT_TRUE(ks::test::ColoursNear(Drawn(ODS_SELECTED), kStripPressed, 2));

  ::SendMessageA(button.Handle(), WM_MOUSEHOVER, 0, At(5, 5));
  // WM_MOUSEHOVER alone sets the hover state; no real cursor movement is needed.
  EXPECT_TRUE(button.Hover());
  EXPECT_TRUE(ks::test::ColoursNear(Drawn(0), kStripHover, 2));
  EXPECT_TRUE(ks::test::ColoursNear(Drawn(ODS_SELECTED), kStripPressed, 2)) << "pressed wins over hover";

  button.Disable();
  EXPECT_TRUE(ks::test::ColoursNear(Drawn(ODS_SELECTED), kStripDisabled, 2)) << "the disabled look wins";
  EXPECT_TRUE(ks::test::ColoursNear(Drawn(0), kStripDisabled, 2));
  button.Enable();
  ::SendMessageA(button.Handle(), WM_MOUSELEAVE, 0, 0);
  EXPECT_FALSE(button.Hover());
  EXPECT_TRUE(ks::test::ColoursNear(Drawn(0), kStripNormal, 2));

  // The magenta corners are transparent: the background shows through.
  EXPECT_EQ(Drawn(0, RGB(1, 2, 3), {0, 0}), RGB(1, 2, 3));
}

TEST_F(ImageButtonTest, ThreeImageStripNeverShowsADisabledImageAndMissingArtDrawsNothing) {
  // This strip has no fourth image, so while disabled an unselected button keeps image 0 and a
  // selected one keeps the pressed image 2.
  button.LoadBitmapStrip(IDB_AGREEMENT_OK, TRUE, CImageButton::kMaskColour);  // three images
  button.Disable();
  EXPECT_EQ(button.ImageFor(0), 0);
  EXPECT_EQ(button.ImageFor(ODS_SELECTED), 2);

  // A resource id with no bitmap still returns 1. Drawing then leaves the canvas untouched, which
  // is checked with a background unlike the fixture default.
  EXPECT_EQ(button.LoadBitmapStrip(9999, TRUE, CImageButton::kMaskColour), 1);
  EXPECT_EQ(Drawn(0, RGB(7, 8, 9)), RGB(7, 8, 9));
}

TEST(BackBuffer, BlendsAtConstantAlphaAndAnEmptySurfaceDrawsNothing) {
  Host host(40, 40);
  // The buffer has not been begun, so blending from it must change nothing.
  CBackBuffer buffer;
  ks::test::DibCanvas untouched(10, 10, RGB(0, 0, 255));
  buffer.AlphaBlendTo(untouched.Dc(), 0, 0, 0, 0, 10, 10, 128);
  EXPECT_EQ(untouched.Pixel(5, 5), RGB(0, 0, 255));

  buffer.SetOwner(host.Handle());
  // Begin needs an owner window set first and must return a non-null surface.
  ASSERT_NE(buffer.Begin(), nullptr);
  buffer.Fill(RGB(255, 0, 0));
  buffer.End();
  ks::test::DibCanvas canvas(20, 20, RGB(0, 0, 255));
  buffer.AlphaBlendTo(canvas.Dc(), 2, 2, 0, 0, 10, 10, 128);
  // Red at alpha 128 over blue gives red 255 x 128 / 255 = 128 and blue 255 x 127 / 255 = 127,
  // with 1 of tolerance for rounding. The destination (2, 2) with size 10 x 10 covers (2, 2)-(12,
  // 12), so (5, 5) is inside and (15, 15) is not.
  EXPECT_TRUE(ks::test::ColoursNear(canvas.Pixel(5, 5), RGB(128, 0, 127), 1));
  EXPECT_EQ(canvas.Pixel(15, 15), RGB(0, 0, 255)) << "outside the blended rectangle";
}

// The agreement dialog's bar: 15 x 192 at (613, 24), arrows 12 high, thumb 24 high, parts inside (2, 1)-(14, 190).
class ScrollBarTest : public ::testing::Test, private ScrollBarOwner {
 protected:
  // The rectangle 613..628 x 24..216 gives a 15 x 192 bar, and 40 is the largest position. The
  // fixture passes itself as the ScrollBarOwner, so each notification lands in changes and
  // partOnly.
  void SetUp() override {
    ASSERT_TRUE(bar.Create({613, 24, 628, 216}, 40, IDB_AGREEMENT_TRACK, IDB_AGREEMENT_UP, IDB_AGREEMENT_DOWN,
                           IDB_AGREEMENT_THUMB, {2, 1, 14, 190}, host.Handle(), this));
  }
  // Sends a button-down then a button-up at one point: one full click.
  void Press(int x, int y) {
    ::SendMessageA(bar.Handle(), WM_LBUTTONDOWN, MK_LBUTTON, At(x, y));
    ::SendMessageA(bar.Handle(), WM_LBUTTONUP, 0, At(x, y));
  }
  // Counts every notification and keeps the flag of the latest one.
  void OnScrollPositionChanged(bool part) override {
    ++changes;
    partOnly = part;
  }

  Host host{700, 300};
  CImageScrollBar bar;
  int changes = 0;
  bool partOnly = false;
};

TEST_F(ScrollBarTest, PartsAreLaidOutInsideTheBar) {
  // The up arrow runs from the parts' top 1 to 13, and the down arrow ends at the parts' bottom
  // 190, so it starts at 178. At position 0 the 24-high thumb sits right under the up arrow, at
  // 13..37.
  EXPECT_EQ(bar.Up().rect.top, 1);
  EXPECT_EQ(bar.Up().rect.bottom, 13);
  EXPECT_EQ(bar.Down().rect.bottom, 190);
  EXPECT_EQ(bar.Thumb().rect.top, 13);
  EXPECT_EQ(bar.Thumb().rect.bottom, 37);
  EXPECT_EQ(bar.Position(), 0);
}

TEST_F(ScrollBarTest, LinesPagesAndTheOwnerHearsEveryChange) {
  // The thumb can travel 178 - 13 - 24 = 141 pixels over 40 positions. A press in the track below
  // the thumb pages by 10.
  Press(8, 100);  // the track below the thumb
  EXPECT_EQ(bar.Position(), 10);
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(partOnly);
  EXPECT_EQ(bar.Thumb().rect.top, 13 + 35) << "13 + trunc(141 x 10 / 40)";
  Press(8, 20);  // the track above the thumb
  EXPECT_EQ(bar.Position(), 0);
  // The arrows step by one; pressing the up arrow at 0 leaves the position at 0.
  Press(8, 185);  // the down arrow
  EXPECT_EQ(bar.Position(), 1);
  Press(8, 5);
  Press(8, 5);  // the up arrow, twice: stops at 0
  EXPECT_EQ(bar.Position(), 0);
}

TEST_F(ScrollBarTest, ThumbDragReachesTheEndsAndLeavingEndsTheDrag) {
  ::SendMessageA(bar.Handle(), WM_LBUTTONDOWN, MK_LBUTTON, At(8, 25));
  // y = 25 lies inside the thumb (13..37), so the press starts a drag and shows thumb image 2.
  EXPECT_TRUE(bar.Dragging());
  EXPECT_EQ(bar.Thumb().image, 2);
  ::SendMessageA(bar.Handle(), WM_MOUSEMOVE, MK_LBUTTON, At(8, 400));
  // Dragging far below the bar stops at 40. The thumb top is then 178 - 24 = 154, so its bottom
  // meets the down arrow.
  EXPECT_EQ(bar.Position(), 40);
  EXPECT_EQ(bar.Thumb().rect.top, 178 - 24);
  ::SendMessageA(bar.Handle(), WM_MOUSEMOVE, MK_LBUTTON, At(8, -30));
  EXPECT_EQ(bar.Position(), 0);
  EXPECT_EQ(bar.Thumb().rect.top, 13) << "kept directly below the up arrow";

  ::SendMessageA(bar.Handle(), WM_MOUSELEAVE, 0, 0);
  EXPECT_FALSE(bar.Dragging());
  // Leaving resets all three part images to 0 as well as ending the drag.
  EXPECT_EQ(bar.Up().image + bar.Down().image + bar.Thumb().image, 0);
  ::SendMessageA(bar.Handle(), WM_MOUSEMOVE, 0, At(8, 300));
  EXPECT_EQ(bar.Position(), 0) << "no drag after leaving";

  ::SendMessageA(bar.Handle(), WM_MOUSEMOVE, 0, At(8, 5));
  // A move with no button held over the up arrow (1..13) shows its hover image.
  EXPECT_EQ(bar.Up().image, 1) << "hover image";
}

// Records the list's callbacks so that tests can check which index was reported and how many
// selections occurred.
class RecordingList : public CCustomListBox {
 public:
  int selected = -1, doubleClicked = -1, selections = 0;

 protected:
  void OnSelectItem(int index) override {
    selected = index;
    ++selections;
  }
  void OnDoubleClickItem(int index) override { doubleClicked = index; }
};

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Create returns 1 on success. The margin is set afterwards, so Layout must run again to
    // recompute the geometry.
    ASSERT_EQ(list.Create(host.Handle(), 0, 0, 352, 144, 20, 20, WS_CHILD | WS_VISIBLE), 1);
    list.m_nMargin = 5;
    list.Layout();
  }
  void Add(int count) {
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(list.AddString(("server " + std::to_string(list.ItemCount())).c_str()));
  }
  void Click(int x, int y) {
    ::SendMessageA(list.Handle(), WM_LBUTTONDOWN, MK_LBUTTON, At(x, y));
    ::SendMessageA(list.Handle(), WM_LBUTTONUP, 0, At(x, y));
  }

  Host host{400, 200};
  RecordingList list;
};

TEST_F(ListTest, LayoutOfAServerListAndTheThumbFromTheSeventhItem) {
  const ks::skin::ListLayout& layout = list.Geometry();
  // The item area is inset 5 at the left, top and bottom. Its right edge, 327, leaves the band at
  // x 327..352 where the clicks at x 340 find the scroll buttons.
  EXPECT_EQ(layout.itemArea, (ks::skin::SkinRect{5, 5, 327, 139}));
  // With rows 20 high, as the click points assume, (139 - 5) / 20 = 6.7, which gives 6 whole rows.
  EXPECT_EQ(layout.visibleRows, 6);
  EXPECT_NE(::GetClassLongA(list.Handle(), GCL_STYLE) & CS_DBLCLKS, 0u) << "its own class takes double clicks";
  Add(6);
  EXPECT_FALSE(list.CanScroll());
  // A seventh item no longer fits in six rows, so the list becomes scrollable.
  Add(1);
  EXPECT_TRUE(list.CanScroll());
  EXPECT_EQ(list.ThumbButton().m_rect.top, 20);
}

TEST_F(ListTest, TwentyItemsAtMost) {
  Add(20);
  // Both the narrow and the wide add refuse a twenty-first item, and the count stays at 20.
  EXPECT_FALSE(list.AddString("one too many"));
  EXPECT_FALSE(list.AddStringW(L"one too many"));
  EXPECT_EQ(list.ItemCount(), 20);
}

TEST_F(ListTest, ButtonsScrollByFifthsAndClicksSelect) {
  // On an empty list the up button changes neither the position nor the selection.
  Click(340, 5);  // the up button of a list that cannot scroll
  EXPECT_EQ(list.ScrollPosition(), 0.0f);
  EXPECT_EQ(list.m_nSelected, -1);

  Add(10);
  Click(340, 134);  // the down button
  // Each down click moves a fifth of the range. Ten items in six rows leave four hidden, and one
  // click gives top item 1.
  EXPECT_FLOAT_EQ(list.ScrollPosition(), 0.2f);
  EXPECT_EQ(list.TopItem(), 1);
  for (int i = 0; i < 4; ++i)
    Click(340, 134);
  // Four more clicks reach top item 4 = 10 - 6, the last top that still fills all six rows.
  EXPECT_EQ(list.TopItem(), 4);

  // y = 30 falls in the second row (25..45), so with top item 4 the click selects item 5. Both
  // m_nSelected and OnSelectItem report it.
  Click(50, 30);  // the second shown row
  EXPECT_EQ(list.m_nSelected, 5);
  EXPECT_EQ(list.selected, 5);
  // y = 141 lies below the item area's bottom, 139.
  Click(50, 141);  // below the item area: the selection stays
  EXPECT_EQ(list.m_nSelected, 5);
}

TEST_F(ListTest, DoubleClickOnlyWithASelection) {
  Add(3);
  ::SendMessageA(list.Handle(), WM_LBUTTONDBLCLK, MK_LBUTTON, At(50, 100));
  // y = 100 falls in the fifth row, which holds no item among three, and nothing is selected yet,
  // so no double click is reported.
  EXPECT_EQ(list.doubleClicked, -1);
  Click(50, 10);
  ::SendMessageA(list.Handle(), WM_LBUTTONDBLCLK, MK_LBUTTON, At(50, 10));
  // After row 0 is selected by a click, the double click reports index 0.
  EXPECT_EQ(list.doubleClicked, 0);
}

// The screenshots of the window tests: a window that shows one colour only (one that never painted) gives a
// failure and no file; a window that another program's window covers on the shared display is captured, and
// read, as it drew itself.
TEST(Screenshot, OneColourFailsAndACoveredWindowShowsItsOwnPixels) {
  // Makes a top-level tool popup when there is no parent, and a child otherwise; every window is a
  // visible STATIC.
  const auto popup = [](DWORD style, int x, int y, int width, int height, HWND parent) {
    return ::CreateWindowExA(parent == nullptr ? WS_EX_TOOLWINDOW : 0, "STATIC", "",
                             style | WS_VISIBLE | (parent == nullptr ? WS_POPUP : WS_CHILD), x, y, width, height,
                             parent, nullptr, ::GetModuleHandleA(nullptr), nullptr);
  };
  // Under wine the Z: drive maps the host's root, so the screenshot folder is reached through it.
  const std::filesystem::path folder = std::filesystem::path("Z:" + std::string(KS_SCREENSHOT_DIR));
  HWND blank = popup(SS_BLACKRECT, 30, 30, 120, 80, nullptr);
  ks::test::PumpMessages(50);
  // A window that only shows one black rectangle is one colour, so saving fails and no file is
  // written.
  EXPECT_FALSE(ks::test::SaveNamedScreenshot(blank, "screenshot_blank.png"));
  EXPECT_FALSE(std::filesystem::exists(folder / "screenshot_blank.png"));
  ::DestroyWindow(blank);

  HWND drawn = popup(SS_BLACKRECT, 200, 200, 120, 80, nullptr);
  // The white child at x 60..120 gives the window a second colour.
  popup(SS_WHITERECT, 60, 0, 60, 80, drawn);
  // This black window spans 180..380 x 180..320, which hides all of drawn (200..320 x 200..280).
  // Making it topmost keeps it in front.
  HWND cover = popup(SS_BLACKRECT, 180, 180, 200, 140, nullptr);
  ::SetWindowPos(cover, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  ks::test::PumpMessages(300);
  // (90, 40) lies in the white child, so the colour is read from the window's own drawing, not
  // from the cover.
  EXPECT_TRUE(ks::test::WindowShows(drawn, 90, 40, ::GetSysColor(COLOR_WINDOW), 0, 1000));
  EXPECT_TRUE(ks::test::SaveNamedScreenshot(drawn, "screenshot_covered.png"));
  ::DestroyWindow(cover);
  ::DestroyWindow(drawn);
}

}  // namespace
