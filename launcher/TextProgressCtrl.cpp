/*
 * A progress bar drawn wholly by this class: position, range and step live in members, and the
 * native progress messages are answered from them instead of the common control. SetPos turns the
 * position into a filled pixel width and repaints only when that width changes; WM_SIZE resets the
 * cached width so the next SetPos repaints. WM_PAINT draws through a CMemDCX back buffer into
 * Draw, which fills the two parts and draws the text once per part, clipped to it. The text is the
 * string stored by WM_SETTEXT, or the percentage when that is empty.
 */
#include "TextProgressCtrl.h"

#include "platform/Gdi.h"

#include <commctrl.h>

#include <cmath>
#include <cstdio>
#include <cstring>

bool CTextProgressCtrl::Fraction(double& fraction) const {
  if (m_nMin >= m_nMax) {
    fraction = 0.0;
    return false;
  }
  // Not clamped: for a range of 0..200, position 50 gives 0.25, and position 300 gives 1.5.
  fraction = (static_cast<double>(m_nPos) - m_nMin) / (static_cast<double>(m_nMax) - m_nMin);
  return true;
}

// Pixels and percentages are ints: a fraction far out of range is held to what an int can carry.
static int TruncateToInt(double value) {
  // Converting a double outside int's range to int is undefined behaviour, so NaN, infinities and
  // out-of-range values are handled before the cast.
  if (!std::isfinite(value)) return 0;
  if (value >= 2147483647.0) return 2147483647;
  if (value <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(value);
}

int CTextProgressCtrl::BarWidth(int clientWidth) const {
  double fraction;
  if (!Fraction(fraction)) return 0;
  // A client width of 300 at fraction 0.25 gives 75 pixels.
  return TruncateToInt(clientWidth * fraction);
}

int CTextProgressCtrl::SetPos(int position) {
  // Returns -1 without storing the position.
  if (!Exists()) return -1;
  const int previous = m_nPos;
  m_nPos = position;
  RECT client;
  ::GetClientRect(m_hWnd, &client);
  const int width = BarWidth(client.right - client.left);
  // The repaint follows whole pixels, not positions: a 100-pixel bar over 0..1000 repaints about
  // once per 10 positions.
  if (width != m_nBarWidth) {
    m_nBarWidth = width;
    ::RedrawWindow(m_hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
  }
  return previous;
}

void CTextProgressCtrl::SetRange(int lower, int upper) {
  // Neither redraws nor resets m_nBarWidth; the new range shows at the next paint or at the next
  // SetPos that changes the width.
  m_nMin = lower;
  m_nMax = upper;
}

int CTextProgressCtrl::SetStep(int step) {
  const int previous = m_nStepSize;
  m_nStepSize = step;
  return previous;
}

void CTextProgressCtrl::EnableText(BOOL show) {
  // The flag is stored even without a window; the repaint happens only when the window exists and
  // the flag changes.
  if (Exists() && show != m_bShowText) ::InvalidateRect(m_hWnd, nullptr, TRUE);
  m_bShowText = show;
}

void CTextProgressCtrl::Draw(HDC dc, const RECT& client) const {
  double fraction;
  if (!Fraction(fraction)) return;
  RECT left = client;
  RECT right = client;
  // A client of 0..200 at fraction 0.5 gives a bar of 0..100 and a remainder of 100..200.
  left.right = left.left + TruncateToInt((left.right - left.left) * fraction);
  ks::FillSolidRect(dc, left, m_colBar);
  right.left = left.right;
  ks::FillSolidRect(dc, right, m_colRemainder);

  if (!m_bShowText) return;
  std::string text = m_strText;
  if (text.empty()) {
    char percent[16];
    // Truncated, not rounded: fraction 0.379 shows "37%".
    std::snprintf(percent, sizeof(percent), "%d%%", TruncateToInt(fraction * 100.0));
    text = percent;
  }
  RECT textRect = client;
  ::SetBkMode(dc, TRANSPARENT);
  // The dialog gives its font to its controls before we subclass them; fall back to the parent's.
  HFONT font = m_hFont;
  if (font == nullptr && m_hWnd != nullptr && ::GetParent(m_hWnd) != nullptr)
    font = reinterpret_cast<HFONT>(::SendMessageA(::GetParent(m_hWnd), WM_GETFONT, 0, 0));
  // The font in the DC before this selection is restored after both passes.
  const HGDIOBJ oldFont = font != nullptr ? ::SelectObject(dc, font) : nullptr;

  // The same text twice, each time clipped to one part: a glyph on the border takes both colours.
  const struct {
    const RECT& part;
    COLORREF colour;
  } passes[] = {{left, m_colBarText}, {right, m_colRemainderText}};
  for (const auto& pass : passes) {
    // One region per pass: each pass clips to its own part, so a glyph split by the border takes
    // each colour on its own side.
    ks::GdiObject<HRGN> region(::CreateRectRgnIndirect(&pass.part));
    ::SelectClipRgn(dc, region.Get());
    ::SetTextColor(dc, pass.colour);
    ::DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &textRect, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  }
  ::SelectClipRgn(dc, nullptr);
  if (oldFont != nullptr) ::SelectObject(dc, oldFont);
}

void CTextProgressCtrl::OnPaint() {
  PAINTSTRUCT paint;
  HDC dc = ::BeginPaint(m_hWnd, &paint);
  // An empty range draws nothing.
  if (m_nMin < m_nMax) {
    RECT client;
    ::GetClientRect(m_hWnd, &client);
    // The back buffer is copied to the screen when `memory` goes out of scope, after Draw has
    // finished.
    CMemDCX memory(dc);
    Draw(memory.Handle(), client);
  }
  ::EndPaint(m_hWnd, &paint);
}

LRESULT CTextProgressCtrl::OnSetText(WPARAM wParam, LPARAM lParam) {
  // The default handler runs first, so the native window text holds the string too; a null text
  // counts as empty, and repaints happen only when the text changes.
  const LRESULT result = Default(WM_SETTEXT, wParam, lParam);
  const char* text = reinterpret_cast<const char*>(lParam);
  const bool differs = text == nullptr ? !m_strText.empty() : m_strText != text;
  if (differs) {
    m_strText = text != nullptr ? text : "";
    ::InvalidateRect(m_hWnd, nullptr, TRUE);
  }
  return result;
}

LRESULT CTextProgressCtrl::OnGetText(WPARAM wParam, LPARAM lParam) const {
  char* buffer = reinterpret_cast<char*>(lParam);
  if (buffer == nullptr || wParam == 0) return 0;
  // wParam is the buffer size including the terminator: with wParam 5, "progress" copies "prog"
  // and returns 4.
  const size_t count = m_strText.size() < wParam - 1 ? m_strText.size() : wParam - 1;
  std::memcpy(buffer, m_strText.data(), count);
  buffer[count] = '\0';
  return static_cast<LRESULT>(count);
}

LRESULT CTextProgressCtrl::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_ERASEBKGND:
      return TRUE;  // the paint covers every pixel
    case WM_PAINT:
      OnPaint();
      return 0;
    case WM_SIZE: {
      const LRESULT result = Default(msg, wParam, lParam);
      // The client width changed, so the next SetPos must repaint even if the computed width
      // matches the old one.
      m_nBarWidth = -1;
      return result;
    }
    case WM_SETTEXT:
      return OnSetText(wParam, lParam);
    case WM_GETTEXT:
      return OnGetText(wParam, lParam);
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(m_strText.size());
    // The native range and position are not used; answer from ours, so other windows see the real state.
    case PBM_GETRANGE: {
      if (lParam != 0) {
        auto* range = reinterpret_cast<PBRANGE*>(lParam);
        range->iLow = m_nMin;
        range->iHigh = m_nMax;
      }
      // A nonzero wParam asks for the low limit, zero for the high limit.
      return wParam ? m_nMin : m_nMax;
    }
    case PBM_GETPOS:
      return m_nPos;
    case PBM_SETRANGE32: {
      // MAKELONG keeps only the low 16 bits of each limit in the returned value.
      const int previous = MAKELONG(m_nMin, m_nMax);
      SetRange(static_cast<int>(wParam), static_cast<int>(lParam));
      return previous;
    }
    case PBM_SETRANGE: {
      const int previous = MAKELONG(m_nMin, m_nMax);
      // Each 16-bit half is read as signed: a low word of 0xFFFF becomes -1.
      SetRange(static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)));
      return previous;
    }
    case WM_SETFONT:
      m_hFont = reinterpret_cast<HFONT>(wParam);
      // The low word of lParam asks for an immediate repaint.
      if (LOWORD(lParam)) ::InvalidateRect(m_hWnd, nullptr, TRUE);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(m_hFont);
    case PBM_SETPOS:
      return SetPos(static_cast<int>(wParam));
  }
  return Default(msg, wParam, lParam);
}

CMemDCX::CMemDCX(HDC target) : m_hTarget(target) {
  // Any target that is not a raster printer gets an off-screen bitmap.
  m_bMemDC = ::GetDeviceCaps(target, TECHNOLOGY) != DT_RASPRINTER;
  if (!m_bMemDC) {
    m_hDC = target;
    return;
  }
  ::GetClipBox(target, &m_rect);
  m_hDC = ::CreateCompatibleDC(target);
  m_hBitmap = ::CreateCompatibleBitmap(target, m_rect.right - m_rect.left, m_rect.bottom - m_rect.top);
  if (m_hDC == nullptr || m_hBitmap == nullptr) {
    // Out of GDI resources: draw straight into the target rather than nowhere.
    if (m_hBitmap != nullptr) ::DeleteObject(m_hBitmap);
    if (m_hDC != nullptr) ::DeleteDC(m_hDC);
    m_hBitmap = nullptr;
    m_hDC = target;
    m_bMemDC = false;
    return;
  }
  m_hOldBitmap = ::SelectObject(m_hDC, m_hBitmap);
  ::SetWindowOrgEx(m_hDC, m_rect.left, m_rect.top, nullptr);
}

CMemDCX::~CMemDCX() {
  // The stored clip box is copied back to the same place in the target, then the bitmap is
  // deselected before the bitmap and the DC are deleted.
  if (!m_bMemDC) return;  // the target's own DC: nothing of it is ours to delete
  ::BitBlt(m_hTarget, m_rect.left, m_rect.top, m_rect.right - m_rect.left, m_rect.bottom - m_rect.top, m_hDC,
           m_rect.left, m_rect.top, SRCCOPY);
  ::SelectObject(m_hDC, m_hOldBitmap);
  ::DeleteObject(m_hBitmap);
  ::DeleteDC(m_hDC);
}
