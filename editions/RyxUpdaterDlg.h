#pragma once
// The companion browser window: a small modeless window that shows one web page under its owner, the update
// dialog, and tells the owner after every move whether it sits docked under the owner's bottom-left corner
// (WM_DOCK_NOTIFY, high word of wParam 1 = docked). A strip along the top drags it; a small button at the top
// right switches between two skins.
//
// Created with new and Create; from then on the window owns the object, which deletes itself after the
// window's last message (and clears the main dialog's handle of it).
#include <windows.h>

#include <string>

#include "WebPage.h"
#include "platform/Window.h"

class CRyxUpdaterDlg : public ks::Window {
 public:
  static constexpr int kWidth = 452;
  static constexpr int kHeight = 321;
  static constexpr int kDockDistance = 10;  // docked while both offsets are below this

  // `pageAddress`: the page the window shows.
  explicit CRyxUpdaterDlg(std::string pageAddress);
  // For an object whose window was never created; a live window deletes its object itself.
  ~CRyxUpdaterDlg() override;

  // Creates the window modelessly from its template, owned by `owner` (which receives WM_DOCK_NOTIFY). On
  // failure the object stays the caller's to delete; on success the window owns it.
  virtual bool Create(HWND owner);

  // Hands the two skins to the window, which deletes them with itself; the first toggle shows the second.
  void SetSkins(HBITMAP first, HBITMAP second);

  // True when a window of `owner` at `ownerRect` has this window's client origin (`x`, `y`, screen) docked.
  static bool IsDocked(const RECT& ownerRect, int x, int y);

  CWebBrowser2& Page() { return m_page; }
  int State() const { return m_state; }

 private:
  static INT_PTR CALLBACK DialogProc(HWND, UINT, WPARAM, LPARAM);
  bool OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result);
  void OnInitDialog();
  bool OnEraseBkgnd(HDC dc);
  void OnLButtonDown(int x, int y);
  void OnMove(int x, int y);
  void OnDestroy();
  void PostNcDestroy();
  void ToggleSkin();

  std::string m_pageAddress;
  HWND m_owner = nullptr;
  CWebBrowser2 m_page;           // control 1014
  HBITMAP m_skin1 = nullptr;     // shown in state 0
  HBITMAP m_skin2 = nullptr;     // shown in state 1
  HGDIOBJ m_previous = nullptr;  // what the memory DC held before the skin
  HRGN m_region = nullptr;       // the last region built from a skin (the window owns it once applied)
  BITMAP m_skinSize = {};        // width and height of the skin shown
  HDC m_memoryDc = nullptr;      // holds the skin shown, for erasing the background
  int32_t m_state = 0;           // 0 or 1: which skin is shown
};
