#pragma once
// A progress bar that draws itself: the filled part and the rest in two colours, and centred over both a text
// (the window text, else the percentage) whose glyphs take the opposite colour on each side of the border.
#include "platform/Window.h"

#include <cstdint>
#include <string>

class CTextProgressCtrl : public ks::SubclassedWindow {
 public:
  CTextProgressCtrl() = default;

  // Stores the position and redraws when the filled width changed by a pixel or more. Returns the previous
  // position, or -1 without a change when the window does not exist.
  int SetPos(int position);
  int GetPos() const { return m_nPos; }
  int OffsetPos(int offset) { return SetPos(m_nPos + offset); }
  int StepIt() { return SetPos(m_nPos + m_nStepSize); }
  void SetRange(int lower, int upper);
  int SetStep(int step);

  void SetBarColour(COLORREF colour) { m_colBar = colour; }
  void SetRemainderColour(COLORREF colour) { m_colRemainder = colour; }
  void SetBarTextColour(COLORREF colour) { m_colBarText = colour; }
  void SetRemainderTextColour(COLORREF colour) { m_colRemainderText = colour; }
  COLORREF GetBarColour() const { return m_colBar; }
  COLORREF GetRemainderColour() const { return m_colRemainder; }
  COLORREF GetBarTextColour() const { return m_colBarText; }
  COLORREF GetRemainderTextColour() const { return m_colRemainderText; }
  void EnableText(BOOL show);

  // Draws the whole bar for a client area of `client` into `dc`. The paint handler draws through a back buffer.
  void Draw(HDC dc, const RECT& client) const;

 protected:
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

 private:
  void OnPaint();
  LRESULT OnSetText(WPARAM wParam, LPARAM lParam);
  LRESULT OnGetText(WPARAM wParam, LPARAM lParam) const;
  // Fraction of the range that the position covers; false when the range is empty.
  bool Fraction(double& fraction) const;
  int BarWidth(int clientWidth) const;

  int m_nPos = 0;
  int m_nStepSize = 1;
  int m_nMax = 100;
  int m_nMin = 0;
  std::string m_strText;
  BOOL m_bShowText = TRUE;
  int m_nBarWidth = -1;  // filled width at the last SetPos; -1 forces the next redraw
  COLORREF m_colBar = RGB(60, 60, 60);
  COLORREF m_colRemainder = RGB(200, 200, 200);
  COLORREF m_colRemainderText = RGB(60, 60, 60);
  COLORREF m_colBarText = RGB(200, 200, 200);
  HFONT m_hFont = nullptr;  // the dialog's font, given by WM_SETFONT
};

// A back-buffer device context: drawing goes to an off-screen bitmap of the target's clip box, which the
// destructor copies to the target in one blit. A printing target is drawn into directly.
class CMemDCX {
 public:
  explicit CMemDCX(HDC target);
  ~CMemDCX();
  CMemDCX(const CMemDCX&) = delete;
  CMemDCX& operator=(const CMemDCX&) = delete;

  HDC Handle() const { return m_hDC; }

 private:
  HDC m_hTarget;
  HDC m_hDC = nullptr;
  HBITMAP m_hBitmap = nullptr;
  HGDIOBJ m_hOldBitmap = nullptr;
  RECT m_rect{};
  bool m_bMemDC;
};
