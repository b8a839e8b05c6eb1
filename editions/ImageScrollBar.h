#pragma once
// A vertical scroll bar drawn from bitmaps: track, up arrow, down arrow and thumb, each part in a normal, hover
// and pressed image. It sends no scroll messages: after every change of its position it tells its owner.
#include <windows.h>
// after windows.h
#include <commctrl.h>

#include "BitmapDrawing.h"
#include "platform/Window.h"

// Whoever shows the text the bar scrolls.
class ScrollBarOwner {
 public:
  // The position changed; `part` asks for the text area only to be redrawn.
  virtual void OnScrollPositionChanged(bool part) = 0;

 protected:
  ~ScrollBarOwner() = default;
};

struct SScrollPart {
  RECT rect = {};
  HIMAGELIST images = nullptr;  // normal, hover, pressed
  int image = 0;
};

class CImageScrollBar : public ks::SubclassedWindow {
 public:
  CImageScrollBar() = default;
  ~CImageScrollBar() override;

  // `window` is in the parent's client coordinates, `inner` in the bar's.
  bool Create(const RECT& window, int rangeMax, UINT trackId, UINT upId, UINT downId, UINT thumbId, const RECT& inner,
              HWND parent, ScrollBarOwner* owner);
  void Render();
  void ScrollUp(bool page);
  void ScrollDown(bool page);
  void UpdatePartStates(int x, int y, bool pressed);

  int Position() const { return m_position; }
  int RangeMax() const { return m_rangeMax; }
  const SScrollPart& Up() const { return m_up; }
  const SScrollPart& Down() const { return m_down; }
  const SScrollPart& Thumb() const { return m_thumb; }
  bool Dragging() const { return m_dragging != 0; }

 protected:
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

 private:
  static RECT LoadStrip(HIMAGELIST& images, UINT bitmapId, int count);
  void OnLButtonDown(int x, int y);
  void OnLButtonUp(int x, int y);
  void OnMouseMove(int x, int y);
  void PlaceThumb();
  void Changed();

  RECT m_inner = {};
  RECT m_track = {};
  CBackBuffer m_buffer;
  SScrollPart m_up, m_down, m_thumb;
  int m_pressed = 0;
  int m_dragging = 0;
  int m_hoverTracking = 0;
  HIMAGELIST m_trackImage = nullptr;
  int m_position = 0;
  int m_rangeMax = 0;
  ScrollBarOwner* m_owner = nullptr;
};
