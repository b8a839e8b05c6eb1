/*
 * Draws an owner-drawn button from an image list cut out of one bitmap strip. The image shown is
 * chosen by the skin logic from the four-image flag, the enabled look, the pressed state and the
 * hover state. Hover comes from TrackMouseEvent: a hover request while the mouse moves, and then a
 * leave request once it hovers, which clears the state again. Each change of state invalidates the
 * button so DrawItem runs again.
 */
#include "ImageButton.h"

#include "SkinLogic.h"
#include "platform/App.h"

CImageButton::~CImageButton() {
  if (m_images != nullptr) ::ImageList_Destroy(m_images);
}

int CImageButton::LoadBitmapStrip(UINT bitmapId, BOOL resize, COLORREF mask) {
  // The old list is released first, so a strip that fails to load leaves no images and DrawItem
  // draws nothing.
  if (m_images != nullptr) {
    ::ImageList_Destroy(m_images);
    m_images = nullptr;
  }
  m_imageSize = {};
  HBITMAP strip = ::LoadBitmapA(ks::App::ResourceInstance(), MAKEINTRESOURCEA(bitmapId));
  if (strip == nullptr) return 1;
  ::GetObjectA(strip, sizeof(m_strip), &m_strip);
  // m_bFourImages must be set before this call; it decides how the strip is cut.
  const int count = m_bFourImages ? 4 : 3;
  const int width = ks::skin::StripImageWidth(m_strip.bmWidth, count);
  if (width > 0 && m_strip.bmHeight > 0) {
    m_images = ::ImageList_Create(width, m_strip.bmHeight, ILC_COLORDDB | ILC_MASK, 1, 1);
    if (m_images != nullptr) ::ImageList_AddMasked(m_images, strip, mask);
    // m_imageSize stays zero when the strip cannot be cut.
    m_imageSize = {width, m_strip.bmHeight};
    // Resizing needs a window, so a button not yet bound keeps its size.
    if (resize && m_hWnd != nullptr)
      ::SetWindowPos(m_hWnd, nullptr, 0, 0, width, m_strip.bmHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  ::DeleteObject(strip);
  return 1;
}

void CImageButton::Move(int x, int y) {
  if (m_hWnd != nullptr) ::SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CImageButton::Redraw() {
  if (m_hWnd != nullptr) ::InvalidateRect(m_hWnd, nullptr, TRUE);
}

void CImageButton::Disable() {
  m_bEnabledLook = FALSE;
  Redraw();
}

void CImageButton::Enable() {
  m_bEnabledLook = TRUE;
  Redraw();
}

int CImageButton::ImageFor(UINT itemState) const {
  return ks::skin::ChooseButtonImage(m_bFourImages != FALSE, m_bEnabledLook != FALSE, (itemState & ODS_SELECTED) != 0,
                                     m_bHover != FALSE);
}

bool CImageButton::DrawItem(const DRAWITEMSTRUCT& item) {
  // A button with no images draws nothing, and the drawing counts as handled.
  if (item.CtlType != ODT_BUTTON || m_images == nullptr) return true;
  ::ImageList_Draw(m_images, ImageFor(item.itemState), item.hDC, item.rcItem.left, item.rcItem.top, ILD_TRANSPARENT);
  return true;
}

LRESULT CImageButton::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_ERASEBKGND:
      return TRUE;
    case WM_MOUSEMOVE:
      // A new hover request is made only while not hovering, with a 10 ms hover time.
      if (!m_bHover) {
        TRACKMOUSEEVENT track = {sizeof(track), TME_HOVER, m_hWnd, 10};
        ::TrackMouseEvent(&track);
      }
      break;
    case WM_MOUSEHOVER: {
      // Once hovering, leave tracking is requested so that WM_MOUSELEAVE clears the hover look.
      TRACKMOUSEEVENT track = {sizeof(track), TME_LEAVE, m_hWnd, 0};
      ::TrackMouseEvent(&track);
      m_bHover = TRUE;
      Redraw();
      return 1;
    }
    case WM_MOUSELEAVE:
      m_bHover = FALSE;
      Redraw();
      return 1;
  }
  // Every other message, and the mouse moves after their tracking request, go to the default
  // procedure.
  return Default(msg, wParam, lParam);
}
