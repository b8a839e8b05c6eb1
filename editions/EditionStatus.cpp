/*
 * Holds three drawn status elements: a text label, a bitmap progress bar and one icon picked from
 * a strip. Each keeps its own rectangle and the owner window; a change invalidates that rectangle
 * without erasing, so the owner's paint handler calls Draw. The progress bar keeps a shown value
 * and a target, and each Step moves the shown value towards the target. The bar bitmap and the
 * icon image list belong to their element and are freed when it is destroyed.
 */
#include "EditionStatus.h"

#include "BitmapDrawing.h"
#include "EditionText.h"
#include "platform/App.h"

void STextLabel::SetText(const std::string& value) {
  // An equal text returns before invalidating, so repeated status updates cause no repaint.
  if (value == text) return;
  text = value;
  if (owner != nullptr) ::InvalidateRect(owner, &rect, FALSE);
}

void STextLabel::Draw(HDC dc) const {
  // The previous colour is put back afterwards, so later drawing on the same device context keeps
  // its colour.
  const COLORREF previous = ::SetTextColor(dc, RGB(255, 255, 255));
  // DrawTextA takes a non-const rectangle, so a copy keeps Draw const.
  RECT place = rect;
  ::DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &place,
              DT_SINGLELINE | (rightAlign != 0 ? DT_RIGHT : DT_LEFT));
  ::SetTextColor(dc, previous);
}

SImageProgress::~SImageProgress() {
  if (bar != nullptr) ::DeleteObject(bar);
}

void SImageProgress::LoadBitmap(UINT resourceId) {
  // Loading again frees the previous bar bitmap first.
  if (bar != nullptr) ::DeleteObject(bar);
  bar = ::LoadBitmapA(ks::App::ResourceInstance(), MAKEINTRESOURCEA(resourceId));
}

void SImageProgress::Draw(HDC dc) const {
  // Clamps to 0..1; a value that is not a number fails both tests and becomes 0.
  const float value = shown > 1.0f ? 1.0f : (shown > 0.0f ? shown : 0.0f);
  RECT part = rect;
  // Example: a rectangle 200 wide with shown 0.5 gives right = left + 100.
  part.right = rect.left + static_cast<int>(static_cast<float>(rect.right - rect.left) * value);
  // At 0 the part has no width and nothing is drawn.
  if (part.right > part.left) DrawBitmap(dc, bar, part, 0, 0, SRCCOPY);
}

void SImageProgress::Invalidate() const {
  if (owner != nullptr) ::InvalidateRect(owner, &rect, FALSE);
}

void SImageProgress::SetShown(float value) {
  shown = value;
  Invalidate();
}

void SImageProgress::SetBoth(float value) {
  // Setting both values together jumps straight to the value with no animation.
  shown = target = value;
  Invalidate();
}

void SImageProgress::Step() {
  // When the bar has arrived there is no invalidation, so an idle animation timer causes no
  // repaints.
  if (shown == target) return;
  shown = ks::edition::StepTowards(shown, target);
  Invalidate();
}

SIconStrip::~SIconStrip() {
  if (images != nullptr) ImageList_Destroy(images);
}

bool SIconStrip::Load(UINT resourceId) {
  HBITMAP strip = ::LoadBitmapA(ks::App::ResourceInstance(), MAKEINTRESOURCEA(resourceId));
  if (strip == nullptr) return false;
  BITMAP info = {};
  ::GetObjectA(strip, sizeof info, &info);
  // The old list is destroyed only once the new bitmap has loaded, so a failed load keeps the old
  // icons.
  if (images != nullptr) ImageList_Destroy(images);
  // Each cell is a tenth of the strip: a strip 160 wide gives images 16 wide.
  images = ImageList_Create(info.bmWidth / 10, info.bmHeight, ILC_MASK | ILC_COLORDDB, 1, 1);
  if (images != nullptr) ImageList_AddMasked(images, strip, RGB(255, 0, 255));
  ::DeleteObject(strip);  // the image list keeps its own copy
  return images != nullptr;
}

void SIconStrip::Draw(HDC dc) const {
  if (images != nullptr) ImageList_Draw(images, index, dc, rect.left, rect.top, ILD_TRANSPARENT);
}
