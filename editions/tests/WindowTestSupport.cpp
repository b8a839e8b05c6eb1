/*
 * Helpers for window tests: DibCanvas gives tests a memory DC backed by a 32-bit top-down DIB
 * whose pixels can be read straight from memory. PumpMessages drains the thread's message queue,
 * and ScreenPixel and ColoursNear sample and compare colours on screen. SaveScreenshot copies a
 * window's screen area into a DIB of the same layout and writes it as an RGB PNG, compressed with
 * zlib. Pixels are read from DIB memory only after GdiFlush, so that batched GDI drawing has
 * reached the bits.
 */
#include "WindowTestSupport.h"

#include <zlib.h>

#include <cstdlib>
#include <fstream>

namespace ks::test {

namespace {
// Writes the most significant byte first, as PNG lengths, sizes and CRCs require: 0x01020304
// becomes the bytes 01 02 03 04.
void PutBigEndian(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// Appends one PNG chunk: the data length, the four-character type, the data, then a CRC-32 taken
// over type plus data but not the length; type must point to at least four characters.
void PutChunk(std::string& out, const char* type, const std::string& data) {
  PutBigEndian(out, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  PutBigEndian(out, static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

BITMAPINFO TopDown32(int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  // A negative height makes the DIB top-down, so row 0 is the top row and pixel (x, y) sits at
  // index y * width + x, which Pixel and SaveScreenshot rely on.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

// A 32-bit BI_RGB pixel keeps blue in the low byte and red in bits 16 to 23, while COLORREF keeps
// red low, so the channels are swapped: 0x00FF8000 becomes RGB(255, 128, 0).
COLORREF FromDib(uint32_t p) { return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF); }
}  // namespace

DibCanvas::DibCanvas(int width, int height, COLORREF fill) : m_width(width), m_height(height) {
  const BITMAPINFO info = TopDown32(width, height);
  m_dc = ::CreateCompatibleDC(nullptr);
  void* bits = nullptr;
  m_dib = ::CreateDIBSection(m_dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  m_bits = static_cast<uint32_t*>(bits);
  // The previous object is kept so the destructor can select it back before deleting the DIB.
  m_previous = ::SelectObject(m_dc, m_dib);
  const RECT all = {0, 0, width, height};
  HBRUSH brush = ::CreateSolidBrush(fill);
  ::FillRect(m_dc, &all, brush);
  ::DeleteObject(brush);
}

DibCanvas::~DibCanvas() {
  ::SelectObject(m_dc, m_previous);
  ::DeleteObject(m_dib);
  ::DeleteDC(m_dc);
}

// x and y are not range-checked, so callers must keep them inside the canvas.
COLORREF DibCanvas::Pixel(int x, int y) const {
  ::GdiFlush();
  return FromDib(m_bits[static_cast<size_t>(y) * m_width + x]);
}

void PumpMessages(int settleMs) {
  MSG msg;
  while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&msg);
    ::DispatchMessageA(&msg);
  }
  // With settleMs above zero, GDI is flushed, the thread waits, and the queue is drained again to
  // handle messages posted in the meantime, such as paints.
  if (settleMs > 0) {
    ::GdiFlush();
    ::Sleep(settleMs);
    while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
      ::DispatchMessageA(&msg);
  }
}

COLORREF ScreenPixel(HWND window, int x, int y) {
  POINT point = {x, y};
  ::ClientToScreen(window, &point);
  // Reading from the whole-screen DC returns what is visible at that point, including any window
  // that overlaps it.
  HDC screen = ::GetDC(nullptr);
  const COLORREF colour = ::GetPixel(screen, point.x, point.y);
  ::ReleaseDC(nullptr, screen);
  return colour;
}

bool ColoursNear(COLORREF a, COLORREF b, int tolerance) {
  // Each channel is compared on its own: with tolerance 2, RGB(10,20,30) matches RGB(12,18,30) but
  // not RGB(13,20,30).
  return std::abs(int(GetRValue(a)) - int(GetRValue(b))) <= tolerance &&
         std::abs(int(GetGValue(a)) - int(GetGValue(b))) <= tolerance &&
         std::abs(int(GetBValue(a)) - int(GetBValue(b))) <= tolerance;
}

bool SaveScreenshot(HWND window, const std::string& name) {
  RECT rect;
  ::GetWindowRect(window, &rect);
  const int width = rect.right - rect.left, height = rect.bottom - rect.top;
  if (width <= 0 || height <= 0) return false;
  const BITMAPINFO info = TopDown32(width, height);
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  void* bits = nullptr;
  HBITMAP dib = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = ::SelectObject(memory, dib);
  const bool copied = ::BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY) != 0;
  ::GdiFlush();

  std::string raw;  // one filter byte and RGB triples per row
  const auto* pixels = static_cast<const uint32_t*>(bits);
  for (int y = 0; y < height; ++y) {
    // Filter byte 0 leaves the row unfiltered; a 3x2 image gives 2 * (1 + 9) = 20 raw bytes.
    raw.push_back('\0');
    for (int x = 0; x < width; ++x) {
      const uint32_t p = pixels[static_cast<size_t>(y) * width + x];
      raw.push_back(static_cast<char>((p >> 16) & 0xFF));
      raw.push_back(static_cast<char>((p >> 8) & 0xFF));
      raw.push_back(static_cast<char>(p & 0xFF));
    }
  }
  ::SelectObject(memory, old);
  ::DeleteObject(dib);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
  if (!copied) return false;

  // compressBound gives the worst-case size, so compress cannot run out of room; it then
  // overwrites packedSize with the real length, and the buffer is trimmed to that length.
  uLongf packedSize = ::compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  if (::compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                 static_cast<uLong>(raw.size())) != Z_OK)
    return false;
  packed.resize(packedSize);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  PutBigEndian(header, static_cast<uint32_t>(width));
  PutBigEndian(header, static_cast<uint32_t>(height));
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  PutChunk(png, "IHDR", header);
  PutChunk(png, "IDAT", packed);
  // IEND carries no data, so its chunk is a zero length, the type and a CRC over the type alone.
  PutChunk(png, "IEND", "");
  // The build folder is a host path: under wine it lies on drive Z:.
  std::ofstream("Z:" + std::string(KS_SCREENSHOT_DIR) + "/" + name, std::ios::binary) << png;
  return true;
}

}  // namespace ks::test
