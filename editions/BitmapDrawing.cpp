/*
 * Draws in GDI through memory DCs. DrawBitmap selects a bitmap into a temporary compatible DC,
 * blits it and restores the DC. CBackBuffer keeps a bitmap the size of its owner's client area:
 * Begin makes a fresh bitmap and memory DC, the caller draws, and End deletes the DC but keeps the
 * bitmap and invalidates the owner. The owner's paint handler then copies the kept bitmap with
 * BlitTo or AlphaBlendTo, and Release deletes it.
 */
#include "BitmapDrawing.h"

void DrawBitmap(HDC dc, HBITMAP bitmap, const RECT& destination, int sourceX, int sourceY, DWORD rop) {
  if (dc == nullptr || bitmap == nullptr) return;
  HDC memory = ::CreateCompatibleDC(dc);
  if (memory == nullptr) return;
  HGDIOBJ previous = ::SelectObject(memory, bitmap);
  ::BitBlt(dc, destination.left, destination.top, destination.right - destination.left,
           destination.bottom - destination.top, memory, sourceX, sourceY, rop);
  ::SelectObject(memory, previous);
  ::DeleteDC(memory);
}

CBackBuffer::~CBackBuffer() {
  // Release runs first so the bitmap is deselected from a still-open DC before that DC is deleted.
  Release();
  if (m_memoryDc != nullptr) ::DeleteDC(m_memoryDc);
  m_owner = nullptr;
}

SIZE CBackBuffer::OwnerSize() const {
  RECT client = {};
  if (m_owner != nullptr) ::GetClientRect(m_owner, &client);
  // Without an owner the size is 0 x 0.
  return {client.right - client.left, client.bottom - client.top};
}

HDC CBackBuffer::Begin() {
  if (m_owner == nullptr) return nullptr;
  if (m_memoryDc != nullptr) End();  // a Begin without its End: finish the old drawing first
  HDC windowDc = ::GetDC(m_owner);
  if (windowDc == nullptr) return nullptr;
  // The old bitmap is deleted only after GetDC succeeds, so a failed Begin leaves the previous
  // picture for BlitTo.
  Release();
  const SIZE size = OwnerSize();
  // The bitmap is at least 1 x 1, even when the client area is empty.
  m_bitmap = ::CreateCompatibleBitmap(windowDc, size.cx > 0 ? size.cx : 1, size.cy > 0 ? size.cy : 1);
  m_memoryDc = ::CreateCompatibleDC(windowDc);
  if (m_memoryDc != nullptr && m_bitmap != nullptr) m_previous = ::SelectObject(m_memoryDc, m_bitmap);
  ::ReleaseDC(m_owner, windowDc);
  return m_memoryDc;
}

void CBackBuffer::Fill(COLORREF colour) {
  if (m_memoryDc == nullptr) return;
  const SIZE size = OwnerSize();
  const RECT all = {0, 0, size.cx, size.cy};
  HBRUSH brush = ::CreateSolidBrush(colour);
  ::FillRect(m_memoryDc, &all, brush);
  ::DeleteObject(brush);
}

void CBackBuffer::End(const RECT* part) {
  if (m_memoryDc != nullptr) {
    ::SelectObject(m_memoryDc, m_previous);
    ::DeleteDC(m_memoryDc);
    m_memoryDc = nullptr;
    m_previous = nullptr;
  }
  // FALSE keeps the background from being erased before the blit, avoiding a flash.
  if (m_owner != nullptr) ::InvalidateRect(m_owner, part, FALSE);
}

void CBackBuffer::BlitTo(HDC paintDc, DWORD rop) {
  if (m_bitmap == nullptr || paintDc == nullptr) return;
  // The copy uses the owner's current client size, not the size when Begin ran.
  const SIZE size = OwnerSize();
  const RECT all = {0, 0, size.cx, size.cy};
  DrawBitmap(paintDc, m_bitmap, all, 0, 0, rop);
}

bool CBackBuffer::PlatformBlends() {
  OSVERSIONINFOA version = {};
  version.dwOSVersionInfoSize = sizeof(version);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // When the version query fails, blending is assumed.
  if (!::GetVersionExA(&version)) return true;
#pragma GCC diagnostic pop
  return version.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

void CBackBuffer::AlphaBlendTo(HDC dc, int x, int y, int sourceLeft, int sourceTop, int sourceRight, int sourceBottom,
                               BYTE alpha) {
  if (m_bitmap == nullptr || dc == nullptr) return;
  const int width = sourceRight - sourceLeft;
  const int height = sourceBottom - sourceTop;
  // An empty or inverted source rectangle draws nothing.
  if (width <= 0 || height <= 0) return;
  HDC memory = ::CreateCompatibleDC(dc);
  if (memory == nullptr) return;
  HGDIOBJ previous = ::SelectObject(memory, m_bitmap);
  if (PlatformBlends()) {
    // Constant alpha for the whole copy; AlphaFormat 0 ignores any per-pixel alpha.
    const BLENDFUNCTION blend = {AC_SRC_OVER, 0, alpha, 0};
    ::AlphaBlend(dc, x, y, width, height, memory, sourceLeft, sourceTop, width, height, blend);
  } else {
    ::StretchBlt(dc, x, y, width, height, memory, sourceLeft, sourceTop, width, height, SRCCOPY);
  }
  ::SelectObject(memory, previous);
  ::DeleteDC(memory);
}

void CBackBuffer::Release() {
  if (m_bitmap != nullptr) {
    // A bitmap is deselected before deletion, because GDI does not delete an object still selected
    // into a DC.
    if (m_memoryDc != nullptr) {
      ::SelectObject(m_memoryDc, m_previous);
      m_previous = nullptr;
    }
    ::DeleteObject(m_bitmap);
    m_bitmap = nullptr;
  }
}
