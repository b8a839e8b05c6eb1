#pragma once
// An owner-drawn push button that shows one image of a bitmap strip: normal, hover, pressed and, in four-image
// strips, a disabled look. The disabled look changes only the drawing: the button still sends its command.
#include <windows.h>
// after windows.h
#include <commctrl.h>

#include "platform/Window.h"

class CImageButton : public ks::SubclassedWindow {
 public:
  static constexpr COLORREF kMaskColour = RGB(255, 0, 255);

  CImageButton() = default;
  ~CImageButton() override;

  // Cuts the bitmap resource into 3 (or, with the four-image flag, 4) images; `resize` sizes the button to one.
  // Returns 1; a bitmap that cannot be loaded leaves the button without images (it then draws nothing).
  int LoadBitmapStrip(UINT bitmapId, BOOL resize, COLORREF mask);
  void Move(int x, int y);
  void Disable();
  void Enable();

  bool DrawItem(const DRAWITEMSTRUCT& item) override;

  // Set by the owner before LoadBitmapStrip: the strip holds a fourth, disabled image.
  BOOL m_bFourImages = FALSE;

  bool Hover() const { return m_bHover != FALSE; }
  bool EnabledLook() const { return m_bEnabledLook != FALSE; }
  SIZE ImageSize() const { return m_imageSize; }
  // The image DrawItem shows for an item state.
  int ImageFor(UINT itemState) const;

 protected:
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

 private:
  void Redraw();

  BITMAP m_strip = {};
  HIMAGELIST m_images = nullptr;
  SIZE m_imageSize = {};
  BOOL m_bHover = FALSE;
  BOOL m_bEnabledLook = TRUE;
};
