// The arithmetic of the skinned controls: strip images, the image scroll bar's steps and thumb, the list's layout
// and scrolling.
#include <gtest/gtest.h>

#include "SkinLogic.h"

using namespace ks::skin;

TEST(ButtonStrip, ImageWidthsAndTheImageShownForEachState) {
  // This is integer division: 400/3 = 133, and a strip narrower than its image count gives 0.
  EXPECT_EQ(StripImageWidth(400, 4), 100);
  EXPECT_EQ(StripImageWidth(400, 3), 133);
  EXPECT_EQ(StripImageWidth(0, 3), 0);
  EXPECT_EQ(StripImageWidth(2, 3), 0);

  // With four images, a disabled button always shows the disabled image, whatever its pressed or
  // hover state. With three images, enabled is not considered. Pressed takes precedence over
  // hover, and hover over normal.
  const struct {
    bool four, enabled, pressed, hover;
    ButtonImage image;
  } cases[] = {
      {false, true, false, false, kImageNormal},
      {false, true, false, true, kImageHover},
      {false, true, true, true, kImagePressed},
      {true, false, true, true, kImageDisabled},
      {true, false, false, false, kImageDisabled},
      {false, false, false, false, kImageNormal},  // three images: never the disabled one
      {false, false, true, false, kImagePressed},
      {true, true, false, true, kImageHover},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChooseButtonImage(c.four, c.enabled, c.pressed, c.hover), c.image)
        << c.four << c.enabled << c.pressed << c.hover;
}

TEST(ImageScrollBar, LineAndPageStepsStayInTheRange) {
  // The page step is a quarter of the range, but at least 1: 40 gives 10, while both 3 and 0 give
  // 1.
  EXPECT_EQ(ScrollPageStep(40), 10);
  EXPECT_EQ(ScrollPageStep(3), 1);
  EXPECT_EQ(ScrollPageStep(0), 1);
  // Steps are clamped to 0..range: 35+10 = 45 becomes 40, and 5−10 becomes 0.
  EXPECT_EQ(ScrollDownPosition(35, 40, true), 40);
  EXPECT_EQ(ScrollUpPosition(5, 40, true), 0);
  EXPECT_EQ(ScrollDownPosition(39, 40, false), 40);
  EXPECT_EQ(ScrollDownPosition(40, 40, false), 40);
  EXPECT_EQ(ScrollUpPosition(0, 40, false), 0);
  EXPECT_EQ(ScrollDownPosition(0, 0, true), 0);  // nothing to scroll
  // Adding the page step to INT32_MAX−1 must not overflow; the result clamps to the maximum.
  EXPECT_EQ(ScrollDownPosition(INT32_MAX - 1, INT32_MAX, true), INT32_MAX);
}

TEST(ImageScrollBar, ThumbFollowsThePositionAndTheDrag) {
  // Track from 13 (below a 12-pixel up arrow at 1) to 178 (above the down arrow), thumb 24 high.
  EXPECT_EQ(ThumbTopForPosition(13, 178, 24, 0, 40), 13);
  EXPECT_EQ(ThumbTopForPosition(13, 178, 24, 40, 40), 178 - 24);
  // The position maps linearly onto top..bottom−thumb: 20/40 of (154−13) gives 13+70 = 83.
  EXPECT_EQ(ThumbTopForPosition(13, 178, 24, 20, 40), 13 + (178 - 24 - 13) / 2);
  EXPECT_EQ(ThumbTopForPosition(13, 178, 24, 5, 0), 13) << "a range of 0 keeps the thumb at the top";
  EXPECT_EQ(ThumbTopForPosition(13, 30, 24, 5, 40), 13) << "a track no taller than the thumb";

  // A drag point outside the track is clamped: 500 gives the maximum position 40 with the thumb at
  // 154, and −50 gives 0 with the thumb at 13.
  EXPECT_EQ(DragThumbTo(500, 13, 178, 24, 40).position, 40) << "to the bottom: the range maximum";
  EXPECT_EQ(DragThumbTo(500, 13, 178, 24, 40).thumbTop, 178 - 24);
  EXPECT_EQ(DragThumbTo(-50, 13, 178, 24, 40).position, 0) << "above the up arrow";
  EXPECT_EQ(DragThumbTo(-50, 13, 178, 24, 40).thumbTop, 13);
  EXPECT_EQ(DragThumbTo(100, 13, 30, 24, 40).position, 0) << "no room to move: no division by zero";
  EXPECT_EQ(DragThumbTo(100, 13, 178, 24, 0).position, 0);
}

namespace {
// The expectations below show that the first 20 is the scroll bar width (and its button height)
// and the second is the row height.
ListLayout ServerList() { return LayOutList({0, 0, 352, 144}, 5, 20, 20, 15); }
}  // namespace

TEST(ListLayout, ItemAreaRowsAndButtons) {
  const ListLayout layout = ServerList();
  // The item area is 5 pixels inside the list on every side, with the 20-pixel bar as well on the
  // right: 352−20−5 = 327.
  EXPECT_EQ(layout.itemArea, (SkinRect{5, 5, 327, 139}));
  EXPECT_EQ(layout.scrollBar, (SkinRect{332, 0, 352, 144}));
  // Only full rows are counted: a height of 134 divided by 20 gives 6.
  EXPECT_EQ(layout.visibleRows, 6);
  EXPECT_FALSE(ListCanScroll(6, layout.visibleRows));
  EXPECT_TRUE(ListCanScroll(7, layout.visibleRows));
  EXPECT_EQ(ListThumb(layout, 0.0f, true), (SkinRect{332, 20, 352, 40})) << "the thumb starts below the up button";
  EXPECT_EQ(ListThumb(layout, 0.0f, false), SkinRect{}) << "no thumb when the list cannot scroll";

  // Rows: the last visible row is cut at the item area, rows past it are empty.
  EXPECT_EQ(ListRow(layout, 0), (SkinRect{5, 5, 327, 25}));
  EXPECT_EQ(ListRow(layout, 6).bottom, 139);
  // A row past the cut one is an inverted rectangle, not a clipped one, so callers must test it
  // before drawing.
  EXPECT_LT(ListRow(layout, 7).bottom, ListRow(layout, 7).top);

  // Guards: a zero item height and a list narrower than its margins still lay out.
  EXPECT_EQ(LayOutList({0, 0, 352, 144}, 5, 20, 0, 0).itemHeight, 1);
  // The item area is negative here and gives 0 rows instead of a negative count.
  EXPECT_EQ(LayOutList({0, 0, 10, 8}, 5, 20, 20, 15).visibleRows, 0);
}

TEST(ListLayout, ScrollingByFractionsAndByTheThumb) {
  const ListLayout layout = ServerList();
  float position = ListScrollDown(0.0f, 0.2f);
  EXPECT_FLOAT_EQ(position, 0.2f);
  // The top item is (10−6)·position rounded: 4·0.2 = 0.8 gives 1, and 4·0.125 = 0.5 gives 0.
  EXPECT_EQ(ListTopItem(10, 6, position), 1) << "0.8 rounds up";
  for (int i = 0; i < 4; ++i)
    position = ListScrollDown(position, 0.2f);
  // The fifth step of 0.2 is clamped to exactly 1.0, and scrolling up is clamped at 0 in the same
  // way.
  EXPECT_EQ(position, 1.0f);
  EXPECT_EQ(ListTopItem(10, 6, position), 4);
  EXPECT_EQ(ListTopItem(10, 6, 0.125f), 0) << "exactly one half rounds down";
  EXPECT_EQ(ListScrollUp(0.1f, 0.2f), 0.0f);

  EXPECT_EQ(ListPositionForY(layout, 30), 0.0f);  // (30 - 10 - 20) / (144 - 60)
  // Thumb travel is the bar height less three 20-pixel buttons (two arrows and the thumb): 144−60
  // = 84. So y 72 gives 42/84.
  EXPECT_FLOAT_EQ(ListPositionForY(layout, 72), 42.0f / 84.0f);
  EXPECT_EQ(ListPositionForY(layout, 1000), 1.0f);
  EXPECT_EQ(ListPositionForY(LayOutList({0, 0, 100, 50}, 0, 20, 20, 15), 40), 0.0f) << "bar shorter than 3 buttons";
  // At 1.0 the thumb spans 104..124, which ends at the down button's top (144−20).
  EXPECT_EQ(ListThumb(layout, 1.0f, true).top, 20 + 84);
}

TEST(ListLayout, ItemUnderAPoint) {
  const ListLayout layout = ServerList();
  EXPECT_EQ(ListItemAt(layout, 0, 3, 10, 6), 0);
  // Rows are 20 high starting at 5, so y 26 falls in row 1. y 70 falls in row 3, which a 3-item
  // list does not have.
  EXPECT_EQ(ListItemAt(layout, 0, 3, 10, 26), 1);
  EXPECT_EQ(ListItemAt(layout, 0, 3, 10, 70), -1) << "below the last item";
  EXPECT_EQ(ListItemAt(layout, 2, 10, 10, 26), 3) << "counted from the top item";
  // x 340 lies in the scroll bar (332..352), not in the item area.
  EXPECT_EQ(ListItemAt(layout, 0, 3, 340, 6), -1) << "in the scroll bar";
}
