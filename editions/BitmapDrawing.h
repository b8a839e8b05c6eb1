#pragma once
// Drawing helpers of the skinned windows: a bitmap blit through a memory DC, and an off-screen surface the size of
// its owner's client area that renders without flicker and blends with constant alpha.
#include <windows.h>

// Copies `bitmap` from (sourceX, sourceY) into `destination` on `dc`; an empty bitmap draws nothing.
void DrawBitmap(HDC dc, HBITMAP bitmap, const RECT& destination, int sourceX, int sourceY, DWORD rop);

class CBackBuffer {
 public:
  CBackBuffer() = default;
  ~CBackBuffer();
  CBackBuffer(const CBackBuffer&) = delete;
  CBackBuffer& operator=(const CBackBuffer&) = delete;

  // The window whose client area sizes the surface and which End invalidates.
  void SetOwner(HWND owner) { m_owner = owner; }
  HWND Owner() const { return m_owner; }

  // A new surface of the owner's client size; returns its memory DC (null when the owner has none).
  HDC Begin();
  void Fill(COLORREF colour);
  // Ends the drawing and invalidates `part` of the owner, or all of it, without erasing.
  void End(const RECT* part = nullptr);
  void BlitTo(HDC paintDc, DWORD rop);
  void AlphaBlendTo(HDC dc, int x, int y, int sourceLeft, int sourceTop, int sourceRight, int sourceBottom, BYTE alpha);
  void Release();

  HBITMAP Bitmap() const { return m_bitmap; }
  HDC MemoryDc() const { return m_memoryDc; }

 private:
  SIZE OwnerSize() const;
  // Stands in for the platform check of the blend: only Windows NT platforms blend, others copy opaquely.
  static bool PlatformBlends();

  HGDIOBJ m_previous = nullptr;
  HBITMAP m_bitmap = nullptr;
  HDC m_memoryDc = nullptr;
  HWND m_owner = nullptr;
};
