#pragma once
// A self-drawn list of up to 20 texts with its own scroll bar, for skinned dialogs. Every change renders the whole
// list into an off-screen image once; painting only copies that image, so the list does not flicker.
#include <windows.h>

#include <string>

#include "BitmapDrawing.h"
#include "SkinLogic.h"
#include "platform/Window.h"

// One square button of the list's scroll bar: three images side by side (normal, hover, pressed).
class CCustomListButton {
 public:
  CCustomListButton() = default;
  virtual ~CCustomListButton();
  CCustomListButton(const CCustomListButton&) = delete;
  CCustomListButton& operator=(const CCustomListButton&) = delete;

  virtual void HitTest(POINT point, bool pressed);
  virtual void Draw(HDC dc, bool skinned);
  // A size of -1 keeps the current width and height.
  void Place(int x, int y, int size);
  void SetSkin(HBITMAP skin);

  RECT m_rect = {};
  BYTE m_state = 0;  // 0 normal, 1 hover, 2 pressed

 private:
  HBITMAP m_skin = nullptr;
};

class CCustomListBox : public ks::SubclassedWindow {
 public:
  static constexpr int kMaxItems = 20;

  CCustomListBox() = default;
  ~CCustomListBox() override;

  // 1 on success, 0 when the window cannot be created.
  int Create(HWND parent, int x, int y, int width, int height, int scrollWidth, int itemHeight, DWORD style);
  // The control's rectangle, taken in the parent's client coordinates.
  int CreateFromControl(HWND dialog, int controlId, int scrollWidth, int itemHeight, DWORD style);
  // False (nothing added) once the list holds kMaxItems texts.
  bool AddString(const char* text);
  bool AddStringW(const wchar_t* text);
  void SetFont(HFONT font);
  void SetBackgroundBitmap(UINT id) { ReplaceBitmap(m_background, id); }
  void SetUpBitmap(UINT id);
  void SetDownBitmap(UINT id);
  void SetThumbBitmap(UINT id);

  void Layout();
  void Redraw();
  void ScrollDown(float step);
  void ScrollUp(float step);
  void ScrollToY(int y);

  // Set directly by the owner.
  int m_nSelected = -1;
  int m_nMargin = 0;
  BOOL m_bTextShadow = FALSE;
  COLORREF m_crText = RGB(255, 255, 255);
  COLORREF m_crSelection = RGB(128, 128, 128);
  BOOL m_bSkinned = FALSE;

  int ItemCount() const { return m_nItemCount; }
  int TopItem() const { return m_nTopItem; }
  float ScrollPosition() const { return m_fScrollPos; }
  const ks::skin::ListLayout& Geometry() const { return m_layout; }
  const CCustomListButton& UpButton() const { return m_up; }
  const CCustomListButton& DownButton() const { return m_down; }
  const CCustomListButton& ThumbButton() const { return m_thumb; }
  bool CanScroll() const { return ks::skin::ListCanScroll(m_nItemCount, m_layout.visibleRows); }

 protected:
  virtual void DrawItemBackground(HDC dc, const RECT& row, int index);
  virtual void DrawItemText(HDC dc, const RECT& text, int index);
  virtual void OnSelectItem(int index) {}
  virtual void OnDoubleClickItem(int index) {}
  virtual void OnRightClickItem(int index) {}

  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

 private:
  void ReplaceBitmap(HBITMAP& bitmap, UINT id);
  void HitTestButtons(POINT point, bool pressed);
  void ScrollChanged();
  void DrawScrollBar(HDC dc);
  void OnLButtonDown(POINT point);

  CBackBuffer m_listImage;
  CBackBuffer m_highlightImage;
  ks::skin::ListLayout m_layout = {};
  POINT m_mouse = {};
  float m_fScrollPos = 0.0f;
  int m_nTopItem = 0;
  int m_nItemCount = 0;
  int m_nItemHeight = 0;
  int m_nTextHeight = 0;
  int m_nScrollWidth = 0;
  BOOL m_bButtonDown = FALSE;
  BOOL m_bThumbDrag = FALSE;
  HBITMAP m_background = nullptr;
  HBITMAP m_scrollBarBitmap = nullptr;  // nothing sets it: the bar then draws as a rectangle or not at all
  CCustomListButton m_up, m_down, m_thumb;
  std::string m_items[kMaxItems];
  BOOL m_bHovering = FALSE;
  HFONT m_font = nullptr;
};
