/*
 * Draws an image scroll bar as a child window of its own registered class, with both arrows, the
 * thumb and the track taken from bitmap strips. All drawing is done in Render into the off-screen
 * buffer; WM_PAINT only copies that buffer to the window. Mouse input sets each part's image (0
 * normal, 1 hover, 2 pressed) and changes the position, and the skin functions map the position to
 * the thumb's top. After each change the owner is told through OnScrollPositionChanged. Create
 * must succeed before the other calls have a window to act on.
 */
#include "ImageScrollBar.h"

#include <windowsx.h>

#include "SkinLogic.h"
#include "platform/App.h"

namespace {
constexpr const char* kClassName = "ksImageScrollBar";
constexpr COLORREF kTransparent = RGB(255, 0, 255);

bool RegisterBarClass() {
  WNDCLASSA windowClass = {};
  // Registration is done only once per process; a later bar finds the class and reuses it.
  if (::GetClassInfoA(ks::App::ResourceInstance(), kClassName, &windowClass)) return true;
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  // The default procedure is enough because every bar is subclassed right after it is created.
  windowClass.lpfnWndProc = ::DefWindowProcA;
  windowClass.hInstance = ks::App::ResourceInstance();
  windowClass.hCursor = ::LoadCursorA(nullptr, MAKEINTRESOURCEA(32512));  // IDC_ARROW
  windowClass.lpszClassName = kClassName;
  return ::RegisterClassA(&windowClass) != 0;
}

void DestroyImages(HIMAGELIST& images) {
  if (images != nullptr) ::ImageList_Destroy(images);
  // The handle is nulled so a second call, or the destructor, does not destroy the list again.
  images = nullptr;
}

void MoveRect(RECT& rect, int left, int top) {
  // Keeps the rectangle's size and moves only its top-left corner.
  const int width = rect.right - rect.left, height = rect.bottom - rect.top;
  rect = {left, top, left + width, top + height};
}
}  // namespace

CImageScrollBar::~CImageScrollBar() {
  for (HIMAGELIST* images : {&m_up.images, &m_down.images, &m_thumb.images, &m_trackImage})
    DestroyImages(*images);
  if (Exists()) ::DestroyWindow(m_hWnd);
}

RECT CImageScrollBar::LoadStrip(HIMAGELIST& images, UINT bitmapId, int count) {
  DestroyImages(images);
  HBITMAP bitmap = ::LoadBitmapA(ks::App::ResourceInstance(), MAKEINTRESOURCEA(bitmapId));
  // A missing bitmap gives an empty rectangle, so PtInRect never hits that part.
  if (bitmap == nullptr) return {};
  BITMAP description = {};
  ::GetObjectA(bitmap, sizeof(description), &description);
  const int width = ks::skin::StripImageWidth(description.bmWidth, count);
  RECT one = {};
  if (width > 0 && description.bmHeight > 0) {
    images = ::ImageList_Create(width, description.bmHeight, ILC_COLORDDB | ILC_MASK, 1, 1);
    if (images != nullptr) ::ImageList_AddMasked(images, bitmap, kTransparent);
    // The rectangle starts at the origin; Create moves it into place.
    one = {0, 0, width, description.bmHeight};
  }
  ::DeleteObject(bitmap);
  return one;
}

bool CImageScrollBar::Create(const RECT& window, int rangeMax, UINT trackId, UINT upId, UINT downId, UINT thumbId,
                             const RECT& inner, HWND parent, ScrollBarOwner* owner) {
  // A bar that already has a window refuses a second Create.
  if (m_hWnd != nullptr || !RegisterBarClass()) return false;
  HWND bar = ::CreateWindowExA(WS_EX_TRANSPARENT, kClassName, "ImageScroll", WS_CHILD | WS_VISIBLE, window.left,
                               window.top, window.right - window.left, window.bottom - window.top, parent, nullptr,
                               ks::App::ResourceInstance(), nullptr);
  if (bar == nullptr) return false;
  // When subclassing fails, the new window is destroyed so no bar window is left behind.
  if (!Subclass(bar)) {
    ::DestroyWindow(bar);
    return false;
  }
  m_owner = owner;
  m_buffer.SetOwner(m_hWnd);
  m_inner = inner;

  m_up.rect = LoadStrip(m_up.images, upId, 3);
  m_down.rect = LoadStrip(m_down.images, downId, 3);
  m_thumb.rect = LoadStrip(m_thumb.images, thumbId, 3);
  LoadStrip(m_trackImage, trackId, 1);

  MoveRect(m_up.rect, inner.left, inner.top);
  // Example: inner top 0 and bottom 200 with 16-pixel arrows put the up arrow at 0-16 and the down
  // arrow at 184-200. The track then spans 16-184, and the thumb starts at 16.
  MoveRect(m_down.rect, inner.left, inner.bottom - (m_down.rect.bottom - m_down.rect.top));
  MoveRect(m_thumb.rect, inner.left, m_up.rect.bottom);
  m_track = {inner.left, m_up.rect.bottom, inner.right, m_down.rect.top};

  m_position = 0;
  // A negative range is clamped to 0.
  m_rangeMax = rangeMax > 0 ? rangeMax : 0;
  // Rendering before the window is shown means the first paint already has content.
  Render();
  ::ShowWindow(m_hWnd, SW_SHOW);
  ::InvalidateRect(m_hWnd, nullptr, TRUE);
  return true;
}

void CImageScrollBar::Render() {
  HDC dc = m_buffer.Begin();
  if (dc == nullptr) return;
  // The buffer is first filled with the key colour that the strips' masks also use.
  m_buffer.Fill(kTransparent);
  // The track image is drawn at the buffer's corner, not at m_track.
  if (m_trackImage != nullptr) ::ImageList_Draw(m_trackImage, 0, dc, 0, 0, ILD_TRANSPARENT);
  for (const SScrollPart* part : {&m_up, &m_down, &m_thumb}) {
    if (part->images != nullptr)
      ::ImageList_Draw(part->images, part->image, dc, part->rect.left, part->rect.top, ILD_TRANSPARENT);
  }
  m_buffer.End();
}

void CImageScrollBar::PlaceThumb() {
  const int height = m_thumb.rect.bottom - m_thumb.rect.top;
  MoveRect(m_thumb.rect, m_thumb.rect.left,
           ks::skin::ThumbTopForPosition(m_up.rect.bottom, m_down.rect.top, height, m_position, m_rangeMax));
}

void CImageScrollBar::Changed() {
  // The thumb is moved before rendering so the buffer shows it at the new position, and only then
  // is the owner told.
  PlaceThumb();
  Render();
  if (m_owner != nullptr) m_owner->OnScrollPositionChanged(true);
}

void CImageScrollBar::ScrollUp(bool page) {
  m_position = ks::skin::ScrollUpPosition(m_position, m_rangeMax, page);
  Changed();
}

void CImageScrollBar::ScrollDown(bool page) {
  m_position = ks::skin::ScrollDownPosition(m_position, m_rangeMax, page);
  Changed();
}

void CImageScrollBar::UpdatePartStates(int x, int y, bool pressed) {
  const POINT point = {x, y};
  for (SScrollPart* part : {&m_up, &m_down, &m_thumb})
    part->image = ::PtInRect(&part->rect, point) ? (pressed ? 2 : 1) : 0;
}

void CImageScrollBar::OnLButtonDown(int x, int y) {
  m_pressed = 1;
  UpdatePartStates(x, y, true);
  const POINT point = {x, y};
  // The arrows are tested before the thumb and the track, so where they overlap an arrow wins.
  if (::PtInRect(&m_up.rect, point)) {
    ScrollUp(false);
  } else if (::PtInRect(&m_down.rect, point)) {
    ScrollDown(false);
  } else if (::PtInRect(&m_thumb.rect, point)) {
    m_dragging = 1;
  } else if (::PtInRect(&m_track, point)) {
    // Example: with the thumb at 40-56 its centre is 48, so a click at y = 30 pages up.
    if (y < (m_thumb.rect.top + m_thumb.rect.bottom) / 2)
      ScrollUp(true);
    else
      ScrollDown(true);
  }
  // This render also shows the pressed images when no scroll happened.
  Render();
}

void CImageScrollBar::OnLButtonUp(int x, int y) {
  m_pressed = 0;
  // Releasing the button always ends a drag, wherever the pointer is.
  m_dragging = 0;
  UpdatePartStates(x, y, false);
  Render();
}

void CImageScrollBar::OnMouseMove(int x, int y) {
  if (!m_hoverTracking) {
    TRACKMOUSEEVENT track = {sizeof(track), TME_HOVER, m_hWnd, 10};
    ::TrackMouseEvent(&track);
  }
  // While the button stays down, the part under the pointer shows its pressed image.
  UpdatePartStates(x, y, m_pressed != 0);
  if (m_dragging) {
    const int height = m_thumb.rect.bottom - m_thumb.rect.top;
    // The pointer's y gives the thumb top and the matching position in one call, and the owner is
    // told on every move.
    const ks::skin::ThumbDrag drag = ks::skin::DragThumbTo(y, m_up.rect.bottom, m_down.rect.top, height, m_rangeMax);
    MoveRect(m_thumb.rect, m_thumb.rect.left, drag.thumbTop);
    m_position = drag.position;
    if (m_owner != nullptr) m_owner->OnScrollPositionChanged(true);
  }
  Render();
}

LRESULT CImageScrollBar::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = ::BeginPaint(m_hWnd, &paint);
      // Painting only copies the buffer; all drawing happens in Render.
      m_buffer.BlitTo(dc, SRCCOPY);
      ::EndPaint(m_hWnd, &paint);
      return 0;
    }
    case WM_ERASEBKGND:
      return TRUE;
    case WM_LBUTTONDOWN:
      OnLButtonDown(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      // The mouse messages also go on to the default procedure after they are handled here.
      break;
    case WM_LBUTTONUP:
      OnLButtonUp(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      break;
    case WM_MOUSEMOVE:
      OnMouseMove(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      break;
    case WM_MOUSEHOVER: {
      TRACKMOUSEEVENT track = {sizeof(track), TME_LEAVE, m_hWnd, 0};
      ::TrackMouseEvent(&track);
      // Tracking the leave stops OnMouseMove from asking for hover again until the mouse leaves.
      m_hoverTracking = 1;
      return 1;
    }
    case WM_MOUSELEAVE:
      m_hoverTracking = 0;
      // Leaving the bar ends any press or drag and returns every part to its normal image.
      m_pressed = 0;
      m_dragging = 0;
      for (SScrollPart* part : {&m_up, &m_down, &m_thumb})
        part->image = 0;
      Render();
      return 1;
  }
  return Default(msg, wParam, lParam);
}
