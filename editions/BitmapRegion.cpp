/*
 * Builds a window region from a bitmap by scanning a 32-bit top-down copy row by row; each
 * horizontal run of accepted pixels becomes a rectangle one pixel high. Rectangles collect in a
 * heap batch with a running bounding box. Each full batch of 2000 becomes a region through
 * ExtCreateRegion and is ORed into the result, and the last partial batch is flushed after the
 * scan. BitmapToRegion supplies a colour-key test to the scanner.
 */
#include "BitmapRegion.h"

#include <new>

namespace {

// Rectangles are handed to ExtCreateRegion in batches of this many.
constexpr DWORD kBatch = 2000;

// 2000 RECTs take 32000 bytes, which is why the batch is allocated on the heap below.
struct RegionBatch {
  RGNDATAHEADER header;
  RECT rects[kBatch];
};

// The bound starts inverted (left and top at INT_MAX, right and bottom at 0), so the first
// rectangle's min and max comparisons replace it.
void ResetBatch(RegionBatch& batch) {
  batch.header.dwSize = sizeof(RGNDATAHEADER);
  batch.header.iType = RDH_RECTANGLES;
  batch.header.nCount = 0;
  batch.header.nRgnSize = 0;
  ::SetRect(&batch.header.rcBound, 0x7FFFFFFF, 0x7FFFFFFF, 0, 0);
}

// ORs the batch into `result` (or makes it the result) and empties it.
void FlushBatch(RegionBatch& batch, HRGN& result) {
  if (batch.header.nCount == 0) return;
  // Only the rectangles in use are passed; 3 rectangles make 32 + 3 * 16 = 80 bytes.
  const DWORD size = sizeof(RGNDATAHEADER) + batch.header.nCount * sizeof(RECT);
  HRGN part = ::ExtCreateRegion(nullptr, size, reinterpret_cast<const RGNDATA*>(&batch));
  // When ExtCreateRegion fails, that batch adds nothing to the result.
  if (part != nullptr) {
    if (result == nullptr) {
      // The first successful batch becomes the result itself; later ones are ORed in and then
      // freed.
      result = part;
    } else {
      ::CombineRgn(result, result, part, RGN_OR);
      ::DeleteObject(part);
    }
  }
  ResetBatch(batch);
}

struct KeyTest {
  uint32_t key;  // 0x00RRGGBB
  int mode;
};

bool KeyPixelWanted(uint32_t pixel, const void* context) {
  const auto* test = static_cast<const KeyTest*>(context);
  // The top byte of a 32-bit DIB pixel is not colour, so it is masked off before comparing.
  const bool isKey = (pixel & 0xFFFFFF) == test->key;
  // Mode 1 accepts everything except the key; any other mode accepts only the key.
  return test->mode == 1 ? !isKey : isKey;
}

}  // namespace

HRGN RegionFromBitmapRuns(HBITMAP bitmap, PixelTest wanted, const void* context) {
  if (bitmap == nullptr) return nullptr;
  BITMAP info{};
  // A bitmap of zero or negative size gives no region.
  if (::GetObjectA(bitmap, sizeof(info), &info) == 0 || info.bmWidth <= 0 || info.bmHeight <= 0) return nullptr;
  const int width = info.bmWidth;
  const int height = info.bmHeight;

  // A 32-bit top-down copy, so that rows are read in image order whatever the bitmap's own format.
  BITMAPINFO header{};
  header.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  header.bmiHeader.biWidth = width;
  // A negative height makes the DIB top-down, so row 0 is the image's top row.
  header.bmiHeader.biHeight = -height;
  header.bmiHeader.biPlanes = 1;
  header.bmiHeader.biBitCount = 32;
  header.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP copy = ::CreateDIBSection(nullptr, &header, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (copy == nullptr || bits == nullptr) {
    if (copy != nullptr) ::DeleteObject(copy);
    return nullptr;
  }
  HDC target = ::CreateCompatibleDC(nullptr);
  HDC source = ::CreateCompatibleDC(nullptr);
  RegionBatch* batch = new (std::nothrow) RegionBatch;
  HRGN result = nullptr;
  if (target != nullptr && source != nullptr && batch != nullptr) {
    HGDIOBJ previousTarget = ::SelectObject(target, copy);
    HGDIOBJ previousSource = ::SelectObject(source, bitmap);
    ::BitBlt(target, 0, 0, width, height, source, 0, 0, SRCCOPY);
    ::SelectObject(source, previousSource);
    ::SelectObject(target, previousTarget);
    ::GdiFlush();

    ResetBatch(*batch);
    const auto* pixels = static_cast<const uint32_t*>(bits);  // 32-bit rows need no padding
    for (int y = 0; y < height; ++y) {
      const uint32_t* row = pixels + static_cast<size_t>(y) * static_cast<size_t>(width);
      for (int x = 0; x < width; ++x) {
        const int start = x;
        // If pixels 2 to 4 of row y are wanted, x stops at 5 and the rectangle is (2, y, 5, y +
        // 1). The loop's ++x then skips pixel 5, which was rejected.
        while (x < width && wanted(row[x], context))
          ++x;
        if (x == start) continue;
        RECT& rect = batch->rects[batch->header.nCount++];
        ::SetRect(&rect, start, y, x, y + 1);
        RECT& bound = batch->header.rcBound;
        if (start < bound.left) bound.left = start;
        if (y < bound.top) bound.top = y;
        if (x > bound.right) bound.right = x;
        if (y + 1 > bound.bottom) bound.bottom = y + 1;
        // Flushing at exactly kBatch keeps nCount from indexing past the array.
        if (batch->header.nCount == kBatch) FlushBatch(*batch, result);
      }
    }
    // Flushes the remainder; with no accepted pixel, result stays null.
    FlushBatch(*batch, result);
  }
  delete batch;
  if (source != nullptr) ::DeleteDC(source);
  if (target != nullptr) ::DeleteDC(target);
  ::DeleteObject(copy);
  return result;
}

HRGN BitmapToRegion(HBITMAP bitmap, COLORREF key, int mode) {
  // COLORREF stores 0x00BBGGRR, so the channels are reordered to match DIB pixels: RGB(1, 2, 3)
  // becomes 0x010203.
  const KeyTest test{
      static_cast<uint32_t>(GetRValue(key)) << 16 | static_cast<uint32_t>(GetGValue(key)) << 8 | GetBValue(key), mode};
  // The test lives on the stack, which is enough because the scan uses `context` only during this
  // call.
  return RegionFromBitmapRuns(bitmap, &KeyPixelWanted, &test);
}
