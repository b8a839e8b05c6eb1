/*
 * Pure arithmetic behind the skinned buttons, the scroll bar and the custom list box, with no
 * window calls. The scroll bar helpers map an integer position in 0..rangeMax to a thumb top and
 * back again. The list helpers split a client rectangle into an item area and a scroll column.
 * From those and a float position in 0..1 they derive rows, the thumb and hit tests.
 */
#include "SkinLogic.h"

#include <algorithm>

namespace ks::skin {

int32_t StripImageWidth(int32_t stripWidth, int32_t images) {
  if (stripWidth <= 0 || images <= 0) return 0;
  // Integer division drops any remainder: a 100-pixel strip of three images gives 33-pixel images.
  return stripWidth / images;
}

ButtonImage ChooseButtonImage(bool fourImages, bool enabledLook, bool pressed, bool hover) {
  // A disabled image exists only in a four-image strip. Otherwise a disabled look falls through to
  // pressed, hover or normal.
  if (fourImages && !enabledLook) return kImageDisabled;
  if (pressed) return kImagePressed;
  return hover ? kImageHover : kImageNormal;
}

int32_t ScrollPageStep(int32_t rangeMax) {
  // Computed in 64 bits so large ranges cannot overflow. A range under 4 gives a quarter of 0,
  // which is lifted to a step of 1; rangeMax 10 gives 2.
  const int64_t quarter = int64_t(rangeMax) * 25 / 100;
  return quarter < 1 ? 1 : int32_t(quarter);
}

int32_t ScrollDownPosition(int32_t position, int32_t rangeMax, bool page) {
  if (rangeMax <= 0) return 0;
  // Widened to 64 bits so a position near INT32_MAX cannot overflow before the upper clamp.
  const int64_t next = int64_t(position) + (page ? ScrollPageStep(rangeMax) : 1);
  return int32_t(std::min<int64_t>(next, rangeMax));
}

int32_t ScrollUpPosition(int32_t position, int32_t rangeMax, bool page) {
  if (rangeMax <= 0) return 0;
  const int64_t next = int64_t(position) - (page ? ScrollPageStep(rangeMax) : 1);
  return int32_t(std::clamp<int64_t>(next, 0, rangeMax));
}

int32_t ThumbTopForPosition(int32_t trackTop, int32_t trackBottom, int32_t thumbHeight, int32_t position,
                            int32_t rangeMax) {
  // travel is how far the thumb's top can move. A track from 0 to 100 with a 20-pixel thumb gives
  // 80, so position 5 of 10 puts the top at 40.
  const int32_t travel = trackBottom - thumbHeight - trackTop;
  if (rangeMax <= 0 || travel <= 0) return trackTop;
  const double offset = double(travel) * double(std::clamp(position, 0, rangeMax)) / double(rangeMax);
  return trackTop + int32_t(offset);
}

ThumbDrag DragThumbTo(int32_t y, int32_t trackTop, int32_t trackBottom, int32_t thumbHeight, int32_t rangeMax) {
  // lowest keeps the clamp range valid even when the thumb is taller than the track.
  const int32_t lowest = std::max(trackTop, trackBottom - thumbHeight);
  // The thumb is centred on the pointer. With y 50, a 20-pixel thumb on track 0..100 and range 10,
  // the top is 40 and the position is 40*10/80 = 5.
  const int32_t top = std::clamp(y - thumbHeight / 2, trackTop, lowest);
  const int32_t travel = (trackBottom - trackTop) - thumbHeight;
  if (rangeMax <= 0 || travel <= 0) return {top, 0};
  const double position = double(top - trackTop) * double(rangeMax) / double(travel);
  return {top, std::clamp(int32_t(position), 0, rangeMax)};
}

ListLayout LayOutList(const SkinRect& client, int32_t margin, int32_t scrollWidth, int32_t itemHeight,
                      int32_t textHeight) {
  ListLayout layout{};
  layout.frame = client;
  layout.itemArea = {client.left + margin, client.top + margin, client.right - margin - scrollWidth,
                     client.bottom - margin};
  layout.scrollBar = {client.right - scrollWidth, client.top, client.right, client.bottom};
  // Rows are at least as tall as the text and never zero, so the division below is always defined.
  layout.itemHeight = std::max({itemHeight, textHeight, 1});
  layout.visibleRows = std::max(0, layout.itemArea.Height() / layout.itemHeight);
  layout.scrollWidth = scrollWidth;
  return layout;
}

bool ListCanScroll(int32_t itemCount, int32_t visibleRows) { return itemCount > visibleRows; }

SkinRect ListRow(const ListLayout& layout, int32_t k) {
  const SkinRect& area = layout.itemArea;
  const int64_t top = int64_t(area.top) + int64_t(k) * layout.itemHeight;
  const int64_t bottom = std::min<int64_t>(area.bottom, top + layout.itemHeight);
  // A row past the item area comes out with its bottom not above its top, which ListItemAt treats
  // as the end.
  return {area.left, int32_t(std::min<int64_t>(top, INT32_MAX)), area.right, int32_t(bottom)};
}

SkinRect ListTextRect(const ListLayout& layout, const SkinRect& row, int32_t textHeight) {
  const int32_t top = row.top + (layout.itemHeight - textHeight) / 2;
  return {layout.itemArea.left, top, layout.itemArea.right, std::min(layout.itemArea.bottom, top + textHeight)};
}

int32_t ListTopItem(int32_t itemCount, int32_t visibleRows, float position) {
  if (!ListCanScroll(itemCount, visibleRows)) return 0;
  // Rounds to nearest with ties kept low. With 15 items, 5 visible and position 0.25, t is 2.5,
  // not above 0.5, so the top stays 2; position 0.26 gives 2.6 and a top of 3.
  const float t = float(itemCount - visibleRows) * position;
  int32_t top = int32_t(t);
  if (t - float(top) > 0.5f) ++top;
  return std::clamp(top, 0, itemCount - visibleRows);
}

float ListScrollDown(float position, float step) {
  const float next = position + step;
  return next >= 1.0f ? 1.0f : next;
}

float ListScrollUp(float position, float step) {
  const float next = position - step;
  return next <= 0.0f ? 0.0f : next;
}

float ListPositionForY(const ListLayout& layout, int32_t y) {
  const int32_t width = layout.scrollWidth;
  // The column holds the up arrow, thumb and down arrow, each scrollWidth tall, and y is taken as
  // the thumb's centre. With height 144 and width 20, travel is 84, and y 72 gives (72-10-20)/84 =
  // 0.5.
  const int32_t travel = layout.scrollBar.Height() - 3 * width;
  if (travel <= 0) return 0.0f;
  const float position = float(y - width / 2 - width) / float(travel);
  return std::clamp(position, 0.0f, 1.0f);
}

SkinRect PlaceSquare(int32_t x, int32_t y, int32_t size) { return {x, y, x + size, y + size}; }

SkinRect ListThumb(const ListLayout& layout, float position, bool canScroll) {
  if (!canScroll) return {};
  const int32_t width = layout.scrollWidth;
  const int32_t travel = std::max(0, layout.scrollBar.Height() - 3 * width);
  const int32_t offset = int32_t(float(travel) * std::clamp(position, 0.0f, 1.0f));
  // The thumb is a square scrollWidth wide, placed just below the up arrow. A list that cannot
  // scroll gets an empty thumb.
  return PlaceSquare(layout.scrollBar.left, layout.scrollBar.top + width + offset, width);
}

int32_t ListItemAt(const ListLayout& layout, int32_t topItem, int32_t itemCount, int32_t x, int32_t y) {
  // A click on the scroll column never selects an item.
  if (layout.scrollBar.Contains(x, y)) return -1;
  for (int32_t k = 0; topItem + k < itemCount; ++k) {
    const SkinRect row = ListRow(layout, k);
    if (row.bottom <= row.top) break;  // below the item area
    if (row.Contains(x, y)) return topItem + k;
  }
  return -1;
}

}  // namespace ks::skin
