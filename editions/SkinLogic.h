#pragma once
// The arithmetic of the skinned controls, kept apart from the windows so it can be tested anywhere: which image
// of a button strip shows, how the image scroll bar moves, how the custom list lays out and scrolls. No Windows
// headers here; rectangles are the plain SkinRect below (same edges as a RECT).
#include <cstdint>

namespace ks::skin {

struct SkinRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;

  int32_t Width() const { return right - left; }
  int32_t Height() const { return bottom - top; }
  // Left and top edges inside, right and bottom outside, as PtInRect has it.
  bool Contains(int32_t x, int32_t y) const { return x >= left && x < right && y >= top && y < bottom; }
  bool operator==(const SkinRect&) const = default;
};

// ---- Bitmap-strip buttons ----

enum ButtonImage : int32_t { kImageNormal = 0, kImageHover = 1, kImagePressed = 2, kImageDisabled = 3 };

// Width of one image of a strip of `images` equal images side by side; 0 for an empty or unsplittable strip.
int32_t StripImageWidth(int32_t stripWidth, int32_t images);
// The image a strip button shows: the disabled look wins (four-image strips only), then pressed, then hover.
ButtonImage ChooseButtonImage(bool fourImages, bool enabledLook, bool pressed, bool hover);

// ---- Image scroll bar ----

// A page is a quarter of the range, at least one row.
int32_t ScrollPageStep(int32_t rangeMax);
int32_t ScrollDownPosition(int32_t position, int32_t rangeMax, bool page);
int32_t ScrollUpPosition(int32_t position, int32_t rangeMax, bool page);
// Top of a thumb of height `thumbHeight` showing `position` on a track between `trackTop` (the up arrow's bottom)
// and `trackBottom` (the down arrow's top). A range of 0 (or a track no taller than the thumb) keeps it at the top.
int32_t ThumbTopForPosition(int32_t trackTop, int32_t trackBottom, int32_t thumbHeight, int32_t position,
                            int32_t rangeMax);

struct ThumbDrag {
  int32_t thumbTop;
  int32_t position;
};
// The thumb centred on the cursor's y, kept on the track, and the position it stands for.
ThumbDrag DragThumbTo(int32_t y, int32_t trackTop, int32_t trackBottom, int32_t thumbHeight, int32_t rangeMax);

// ---- Custom list box ----

struct ListLayout {
  SkinRect frame;       // the client rectangle
  SkinRect itemArea;    // frame less the margin, and less the scroll bar on the right
  SkinRect scrollBar;   // the client's right strip, full height
  int32_t itemHeight;   // never less than the text height (and at least 1)
  int32_t visibleRows;  // whole rows that fit the item area
  int32_t scrollWidth;  // also the side of the square buttons
};

ListLayout LayOutList(const SkinRect& client, int32_t margin, int32_t scrollWidth, int32_t itemHeight,
                      int32_t textHeight);
bool ListCanScroll(int32_t itemCount, int32_t visibleRows);
// Row k of the shown rows; rows below the item area come back with their bottom above their top.
SkinRect ListRow(const ListLayout& layout, int32_t k);
// The text rectangle inside a row, centred on the row's height.
SkinRect ListTextRect(const ListLayout& layout, const SkinRect& row, int32_t textHeight);
// First item shown for a scroll position from 0 (top) to 1 (bottom); a fraction above one half rounds up.
int32_t ListTopItem(int32_t itemCount, int32_t visibleRows, float position);
float ListScrollDown(float position, float step);
float ListScrollUp(float position, float step);
// The position for a thumb dragged to y; a scroll bar no taller than its three squares gives 0.
float ListPositionForY(const ListLayout& layout, int32_t y);
// The thumb for a scroll position; empty when the list cannot scroll.
SkinRect ListThumb(const ListLayout& layout, float position, bool canScroll);
SkinRect PlaceSquare(int32_t x, int32_t y, int32_t size);
// The item under a point of the item area, or -1 (outside the item rows, or in the scroll bar).
int32_t ListItemAt(const ListLayout& layout, int32_t topItem, int32_t itemCount, int32_t x, int32_t y);

}  // namespace ks::skin
