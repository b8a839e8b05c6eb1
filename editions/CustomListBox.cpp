/*
 * Implements a list box drawn entirely by hand, together with the three square buttons of its
 * scroll bar. Create registers a private window class, subclasses the new window, copies the
 * parent's font and runs Layout. Layout measures text and asks the skin logic for the frame, rows
 * and bar, then places the buttons. Scrolling keeps a float position from which ScrollChanged
 * derives the top item and the thumb rectangle. Mouse messages hit-test the buttons, move the
 * position or the selection, and call the virtual item hooks; each change ends in Redraw into the
 * back buffer, which WM_PAINT only copies.
 */
#include "CustomListBox.h"

#include <windowsx.h>

#include <algorithm>
#include <vector>

#include "platform/App.h"

namespace {
// The list's own class: double clicks reach it without changing a class other windows share.
constexpr const char* kClassName = "ksCustomListBox";
constexpr COLORREF kShadow = RGB(15, 15, 15);
// The amount one click on the up or down button passes to ListScrollUp or ListScrollDown.
constexpr float kButtonStep = 0.2f;

// Registration happens once per instance: later lists find the class through GetClassInfoA and
// reuse it. CS_DBLCLKS is what makes WM_LBUTTONDBLCLK arrive at all. The class procedure is
// DefWindowProcA; the list's own handling is added by Subclass in Create.
bool RegisterListClass() {
  WNDCLASSA windowClass = {};
  if (::GetClassInfoA(ks::App::ResourceInstance(), kClassName, &windowClass)) return true;
  windowClass.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS;
  windowClass.lpfnWndProc = ::DefWindowProcA;
  windowClass.hInstance = ks::App::ResourceInstance();
  windowClass.hCursor = ::LoadCursorA(nullptr, MAKEINTRESOURCEA(32512));  // IDC_ARROW
  windowClass.lpszClassName = kClassName;
  return ::RegisterClassA(&windowClass) != 0;
}

RECT ToRect(const ks::skin::SkinRect& r) { return {r.left, r.top, r.right, r.bottom}; }
}  // namespace

// ---- CCustomListButton ----

CCustomListButton::~CCustomListButton() { SetSkin(nullptr); }

void CCustomListButton::SetSkin(HBITMAP skin) {
  if (m_skin != nullptr) ::DeleteObject(m_skin);
  m_skin = skin;
}

// Example: with m_rect {0,0,16,16}, Place(5,10,-1) gives {5,10,21,26}, and Place(5,10,20) gives
// {5,10,25,30}.
void CCustomListButton::Place(int x, int y, int size) {
  const int width = size == -1 ? m_rect.right - m_rect.left : size;
  const int height = size == -1 ? m_rect.bottom - m_rect.top : size;
  m_rect = {x, y, x + width, y + height};
}

void CCustomListButton::HitTest(POINT point, bool pressed) {
  // Pressed only counts inside the button; outside, the state always falls back to normal.
  m_state = ::PtInRect(&m_rect, point) ? (pressed ? 2 : 1) : 0;
}

void CCustomListButton::Draw(HDC dc, bool skinned) {
  if (skinned) {
    // The skin is a strip of equal-width images, and the state picks the column. At width 16,
    // pressed (2) reads from x = 32.
    DrawBitmap(dc, m_skin, m_rect, m_state * (m_rect.right - m_rect.left), 0, SRCCOPY);
    return;
  }
  RECT outer = m_rect;
  // Without a skin, pressed shifts the button down one pixel, and normal draws only the outer
  // rectangle. Hover and pressed add an inner rectangle inset by 2. States above 2 draw nothing.
  if (m_state == 2) ::OffsetRect(&outer, 0, 1);
  if (m_state > 2) return;
  ::Rectangle(dc, outer.left, outer.top, outer.right, outer.bottom);
  if (m_state == 0) return;
  RECT inner = outer;
  ::InflateRect(&inner, -2, -2);
  ::Rectangle(dc, inner.left, inner.top, inner.right, inner.bottom);
}

// ---- CCustomListBox ----

CCustomListBox::~CCustomListBox() {
  // The font and bitmaps are the list's own copies; the buttons delete their skins in their own
  // destructors. The window goes last.
  if (m_font != nullptr) ::DeleteObject(m_font);
  for (HBITMAP bitmap : {m_background, m_scrollBarBitmap})
    if (bitmap != nullptr) ::DeleteObject(bitmap);
  if (Exists()) ::DestroyWindow(m_hWnd);
}

int CCustomListBox::Create(HWND parent, int x, int y, int width, int height, int scrollWidth, int itemHeight,
                           DWORD style) {
  // Returns 0 on a second call or when the class cannot be registered.
  if (m_hWnd != nullptr || !RegisterListClass()) return 0;
  HWND list = ::CreateWindowExA(0, kClassName, "CustomListBox", style, x, y, width, height, parent, nullptr,
                                ks::App::ResourceInstance(), nullptr);
  if (list == nullptr) return 0;
  if (!Subclass(list)) {
    ::DestroyWindow(list);
    return 0;
  }
  // The back buffers are bound to the window only after Subclass succeeds, since they use m_hWnd.
  m_listImage.SetOwner(m_hWnd);
  m_highlightImage.SetOwner(m_hWnd);
  m_nItemHeight = itemHeight;
  m_nScrollWidth = scrollWidth;
  // The parent's font is copied through its LOGFONT, so the list owns and deletes its own HFONT
  // and never the parent's.
  if (parent != nullptr) {
    auto parentFont = reinterpret_cast<HFONT>(::SendMessageA(parent, WM_GETFONT, 0, 0));
    if (parentFont != nullptr) SetFont(parentFont);
  }
  // Item height and scroll width must already be set, because Layout builds the geometry from
  // them.
  Layout();
  Redraw();
  ::ShowWindow(m_hWnd, SW_SHOW);
  ::InvalidateRect(m_hWnd, nullptr, TRUE);
  return 1;
}

int CCustomListBox::CreateFromControl(HWND dialog, int controlId, int scrollWidth, int itemHeight, DWORD style) {
  HWND control = ::GetDlgItem(dialog, controlId);
  if (control == nullptr) return 0;
  RECT rect;
  ::GetWindowRect(control, &rect);
  ::MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
  return Create(dialog, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, scrollWidth, itemHeight,
                style);
}

bool CCustomListBox::AddString(const char* text) {
  if (m_nItemCount >= kMaxItems || text == nullptr) return false;
  // The text is copied into the list, so the caller's buffer may go away afterwards.
  m_items[m_nItemCount++] = text;
  Redraw();
  return true;
}

bool CCustomListBox::AddStringW(const wchar_t* text) {
  if (text == nullptr) return false;
  // The first call only measures. With a length of -1 the count includes the terminator, so "abc"
  // needs 4 bytes. A failed conversion still adds an empty row.
  const int bytes = ::WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return AddString("");
  std::vector<char> narrow(static_cast<size_t>(bytes));
  ::WideCharToMultiByte(CP_ACP, 0, text, -1, narrow.data(), bytes, nullptr, nullptr);
  return AddString(narrow.data());
}

void CCustomListBox::SetFont(HFONT font) {
  if (m_font != nullptr) ::DeleteObject(m_font);
  m_font = nullptr;
  LOGFONTA description;
  // If the description cannot be read, m_font stays null and drawing uses the DC's default font.
  // Text height is measured only in Layout.
  if (font != nullptr && ::GetObjectA(font, sizeof(description), &description) == sizeof(description))
    m_font = ::CreateFontIndirectA(&description);
}

void CCustomListBox::ReplaceBitmap(HBITMAP& bitmap, UINT id) {
  if (bitmap != nullptr) ::DeleteObject(bitmap);
  bitmap = ::LoadBitmapA(ks::App::ResourceInstance(), MAKEINTRESOURCEA(id));
}

void CCustomListBox::SetUpBitmap(UINT id) {
  m_up.SetSkin(::LoadBitmapA(ks::App::ResourceInstance(), MAKEINTRESOURCEA(id)));
}
void CCustomListBox::SetDownBitmap(UINT id) {
  m_down.SetSkin(::LoadBitmapA(ks::App::ResourceInstance(), MAKEINTRESOURCEA(id)));
}
void CCustomListBox::SetThumbBitmap(UINT id) {
  m_thumb.SetSkin(::LoadBitmapA(ks::App::ResourceInstance(), MAKEINTRESOURCEA(id)));
}

void CCustomListBox::Layout() {
  if (m_hWnd == nullptr) return;
  // The font is selected only long enough to read its height, and the previous object is restored
  // before the DC is released.
  HDC dc = ::GetDC(m_hWnd);
  HGDIOBJ previous = m_font != nullptr ? ::SelectObject(dc, m_font) : nullptr;
  TEXTMETRICA metrics = {};
  ::GetTextMetricsA(dc, &metrics);
  m_nTextHeight = metrics.tmHeight;
  if (previous != nullptr) ::SelectObject(dc, previous);
  ::ReleaseDC(m_hWnd, dc);

  RECT client;
  ::GetClientRect(m_hWnd, &client);
  m_layout = ks::skin::LayOutList({client.left, client.top, client.right, client.bottom}, m_nMargin, m_nScrollWidth,
                                  m_nItemHeight, m_nTextHeight);
  // LayOutList may adjust the requested item height; the adjusted value is kept and fed into the
  // next Layout.
  m_nItemHeight = m_layout.itemHeight;
  const ks::skin::SkinRect& bar = m_layout.scrollBar;
  // Both arrows are squares of the scroll width, one at the top of the bar and one at its bottom.
  m_up.Place(bar.left, bar.top, m_nScrollWidth);
  m_down.Place(bar.left, bar.bottom - m_nScrollWidth, m_nScrollWidth);

  // Any earlier scroll position is lost. The list returns to its first item, with the thumb just
  // below the up button.
  m_fScrollPos = 0.0f;
  m_nTopItem = 0;
  m_thumb.Place(bar.left, bar.top + m_nScrollWidth, m_nScrollWidth);
  Redraw();
}

void CCustomListBox::ScrollChanged() {
  // The top item and the thumb rectangle are both derived from the float position, so the two stay
  // consistent after every scroll.
  m_nTopItem = ks::skin::ListTopItem(m_nItemCount, m_layout.visibleRows, m_fScrollPos);
  m_thumb.m_rect = ToRect(ks::skin::ListThumb(m_layout, m_fScrollPos, CanScroll()));
  Redraw();
}

void CCustomListBox::ScrollDown(float step) {
  // When all items fit, the position never moves.
  if (!CanScroll()) return;
  m_fScrollPos = ks::skin::ListScrollDown(m_fScrollPos, step);
  ScrollChanged();
}

void CCustomListBox::ScrollUp(float step) {
  if (!CanScroll()) return;
  m_fScrollPos = ks::skin::ListScrollUp(m_fScrollPos, step);
  ScrollChanged();
}

void CCustomListBox::ScrollToY(int y) {
  if (!CanScroll()) return;
  m_fScrollPos = ks::skin::ListPositionForY(m_layout, y);
  ScrollChanged();
}

void CCustomListBox::HitTestButtons(POINT point, bool pressed) {
  for (CCustomListButton* button : {&m_up, &m_down, &m_thumb})
    button->HitTest(point, pressed);
}

void CCustomListBox::Redraw() {
  HDC dc = m_listImage.Begin();
  // Nothing is drawn while the buffer cannot supply a DC.
  if (dc == nullptr) return;
  m_listImage.Fill(RGB(255, 255, 255));
  HGDIOBJ previousFont = m_font != nullptr ? ::SelectObject(dc, m_font) : nullptr;
  ::SetBkMode(dc, TRANSPARENT);
  const RECT frame = ToRect(m_layout.frame);
  if (m_bSkinned)
    DrawBitmap(dc, m_background, frame, 0, 0, SRCCOPY);
  else
    ::Rectangle(dc, frame.left, frame.top, frame.right, frame.bottom);

  // k counts visible rows from the top item. It stops at the last item, or at the first row the
  // layout returns empty or inverted.
  for (int k = 0; m_nTopItem + k < m_nItemCount; ++k) {
    const ks::skin::SkinRect row = ks::skin::ListRow(m_layout, k);
    if (row.bottom <= row.top) break;  // the rest lies below the item area
    const int index = m_nTopItem + k;
    DrawItemBackground(dc, ToRect(row), index);
    DrawItemText(dc, ToRect(ks::skin::ListTextRect(m_layout, row, m_nTextHeight)), index);
  }
  // The bar is drawn after the items, so it covers any row that reaches into it.
  DrawScrollBar(dc);
  if (previousFont != nullptr) ::SelectObject(dc, previousFont);
  m_listImage.End();
}

void CCustomListBox::DrawScrollBar(HDC dc) {
  const RECT bar = ToRect(m_layout.scrollBar);
  if (m_bSkinned)
    DrawBitmap(dc, m_scrollBarBitmap, bar, 0, 0, SRCCOPY);
  else
    ::Rectangle(dc, bar.left, bar.top, bar.right, bar.bottom);
  const bool skinned = m_bSkinned != FALSE;
  // The thumb appears only when there is something to scroll; the arrows always do.
  if (CanScroll()) m_thumb.Draw(dc, skinned);
  m_up.Draw(dc, skinned);
  m_down.Draw(dc, skinned);
}

void CCustomListBox::DrawItemBackground(HDC dc, const RECT& row, int index) {
  // Only the selected row gets a highlight.
  if (row.bottom < row.top || index != m_nSelected) return;
  RECT wide = row;
  // The highlight reaches half the margin past each side; a margin of 10 widens it by 5 on the
  // left and 5 on the right.
  wide.left -= m_nMargin / 2;
  wide.right += m_nMargin / 2;
  const int width = wide.right - wide.left, height = wide.bottom - wide.top;
  HDC highlight = m_highlightImage.Begin();
  if (highlight == nullptr) return;
  HBRUSH brush = ::CreateSolidBrush(m_crSelection);
  HGDIOBJ previousBrush = ::SelectObject(highlight, brush);
  ::Rectangle(highlight, 0, 0, width, height);
  ::SelectObject(highlight, previousBrush);
  ::DeleteObject(brush);
  m_highlightImage.End();
  // Drawn first at the origin of its own buffer, then blended onto the row at alpha 128 of 255,
  // about half opacity.
  m_highlightImage.AlphaBlendTo(dc, wide.left, wide.top, 0, 0, width, height, 128);
}

void CCustomListBox::DrawItemText(HDC dc, const RECT& text, int index) {
  if (text.bottom < text.top || index < 0 || index >= m_nItemCount) return;
  const COLORREF saved = ::GetTextColor(dc);
  const std::string& item = m_items[index];
  const int length = static_cast<int>(item.size());
  ::SetTextColor(dc, kShadow);
  if (m_bTextShadow) {
    // The shadow is the text drawn three times, offset right, down and diagonally, before the real
    // text is drawn on top.
    for (POINT shift : {POINT{1, 0}, POINT{0, 1}, POINT{1, 1}}) {
      RECT shadow = text;
      ::OffsetRect(&shadow, shift.x, shift.y);
      ::DrawTextA(dc, item.c_str(), length, &shadow, 0);
    }
  }
  ::SetTextColor(dc, m_crText);
  RECT place = text;
  ::DrawTextA(dc, item.c_str(), length, &place, 0);
  ::SetTextColor(dc, saved);
}

void CCustomListBox::OnLButtonDown(POINT point) {
  m_bButtonDown = TRUE;
  if (CanScroll()) {
    // The scroll buttons are checked before the rows, so a click on an arrow or the thumb can
    // still select whatever row lies at the point.
    HitTestButtons(point, true);
    if (::PtInRect(&m_up.m_rect, point))
      ScrollUp(kButtonStep);
    else if (::PtInRect(&m_down.m_rect, point))
      ScrollDown(kButtonStep);
    else if (::PtInRect(&m_thumb.m_rect, point))
      m_bThumbDrag = TRUE;
  }
  const int item = ks::skin::ListItemAt(m_layout, m_nTopItem, m_nItemCount, point.x, point.y);
  // A click that misses every row keeps the previous selection. OnSelectItem then fires again for
  // it.
  if (item >= 0) m_nSelected = item;
  Redraw();
  if (m_nSelected != -1) OnSelectItem(m_nSelected);
}

LRESULT CCustomListBox::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  // Computed for every message, but only mouse messages carry coordinates in lParam.
  const POINT point = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = ::BeginPaint(m_hWnd, &paint);
      m_listImage.BlitTo(dc, SRCCOPY);
      ::EndPaint(m_hWnd, &paint);
      return 0;
    }
    case WM_ERASEBKGND:
      // Skipping the erase avoids flicker, since WM_PAINT copies the whole image anyway.
      return TRUE;
    case WM_LBUTTONDOWN:
      OnLButtonDown(point);
      break;
    case WM_LBUTTONUP:
      m_bButtonDown = FALSE;
      m_bThumbDrag = FALSE;
      if (CanScroll()) HitTestButtons(point, false);
      Redraw();
      break;
    case WM_MOUSEMOVE:
      if (!m_bHovering) {
        // Asks for WM_MOUSEHOVER after 10 ms. Once hover arrives, leave tracking takes over, and
        // WM_MOUSELEAVE clears m_bHovering so the next move asks again.
        TRACKMOUSEEVENT track = {sizeof(track), TME_HOVER, m_hWnd, 10};
        ::TrackMouseEvent(&track);
      }
      m_mouse = point;
      if (CanScroll()) {
        HitTestButtons(point, m_bButtonDown != FALSE);
        // While the thumb is held, the pointer's y sets the scroll position directly.
        if (m_bThumbDrag) ScrollToY(point.y);
      }
      Redraw();
      break;
    case WM_LBUTTONDBLCLK:
      // Double and right clicks act on the current selection, not on the row under the pointer.
      if (m_nSelected != -1) OnDoubleClickItem(m_nSelected);
      break;
    case WM_RBUTTONDOWN:
      if (m_nSelected != -1) OnRightClickItem(m_nSelected);
      break;
    case WM_MOUSEHOVER: {
      TRACKMOUSEEVENT track = {sizeof(track), TME_LEAVE, m_hWnd, 0};
      ::TrackMouseEvent(&track);
      m_bHovering = TRUE;
      return 1;
    }
    case WM_MOUSELEAVE:
      m_bHovering = FALSE;
      m_bButtonDown = FALSE;
      m_bThumbDrag = FALSE;
      if (CanScroll()) HitTestButtons(point, false);
      Redraw();
      return 1;
  }
  return Default(msg, wParam, lParam);
}
