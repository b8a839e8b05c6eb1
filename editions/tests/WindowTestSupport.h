#pragma once
// What the window tests of the edition controls share: pixels drawn into a DIB, screenshots, a message pump.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ks::test {

// A 32-bit top-down DIB selected into a memory DC; pixels read back as COLORREF.
class DibCanvas {
 public:
  DibCanvas(int width, int height, COLORREF fill);
  ~DibCanvas();
  DibCanvas(const DibCanvas&) = delete;
  DibCanvas& operator=(const DibCanvas&) = delete;

  HDC Dc() const { return m_dc; }
  COLORREF Pixel(int x, int y) const;

 private:
  int m_width, m_height;
  HDC m_dc = nullptr;
  HBITMAP m_dib = nullptr;
  HGDIOBJ m_previous = nullptr;
  uint32_t* m_bits = nullptr;
};

// Dispatches what is waiting, then lets the X server catch up for `settleMs`.
void PumpMessages(int settleMs = 0);
// The colour on screen at a client point of `window`.
COLORREF ScreenPixel(HWND window, int x, int y);
// Saves the screen area of `window` as an RGB PNG named `name` in the test's screenshot folder.
bool SaveScreenshot(HWND window, const std::string& name);
// Red, green and blue of two colours each within `tolerance`.
bool ColoursNear(COLORREF a, COLORREF b, int tolerance);

}  // namespace ks::test
