#pragma once
// A thin handle wrapper for windows and controls, plus control subclassing.
#include <windows.h>

#include <string>

namespace ks {

class Window {
 public:
  Window() = default;
  virtual ~Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  HWND Handle() const { return m_hWnd; }
  bool Exists() const { return m_hWnd != nullptr && ::IsWindow(m_hWnd); }

  HWND Item(int id) const { return ::GetDlgItem(m_hWnd, id); }
  std::string Text() const;
  void SetText(const std::string& text) { ::SetWindowTextA(m_hWnd, text.c_str()); }
  void Show(int how) { ::ShowWindow(m_hWnd, how); }
  void ShowItem(int id, bool visible) { ::ShowWindow(Item(id), visible ? SW_SHOW : SW_HIDE); }
  LRESULT Send(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0) const {
    return ::SendMessageA(m_hWnd, msg, wParam, lParam);
  }
  bool Post(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0) const {
    return ::PostMessageA(m_hWnd, msg, wParam, lParam) != 0;
  }

 protected:
  HWND m_hWnd = nullptr;
};

// A control whose messages pass through WindowProc first; Default() hands them to the control's own procedure.
class SubclassedWindow : public Window {
 public:
  ~SubclassedWindow() override;

  // Routes the messages of an existing window through this object; false when already attached or on failure.
  bool Subclass(HWND hwnd);
  void Unsubclass();
  // The object whose messages come through Subclass for `hwnd`, or null.
  static SubclassedWindow* FromHandle(HWND hwnd);

  // An owner-drawn control draws itself: its dialog forwards WM_DRAWITEM here (plain Win32 sends it to the
  // parent only). True when drawn.
  virtual bool DrawItem(const DRAWITEMSTRUCT& item) { return false; }

 protected:
  virtual LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) { return Default(msg, wParam, lParam); }
  LRESULT Default(UINT msg, WPARAM wParam, LPARAM lParam);

 private:
  static LRESULT CALLBACK SubclassProc(HWND, UINT, WPARAM, LPARAM);

  WNDPROC m_previousProc = nullptr;
};

// The calling thread's text of a window, read whole whatever its length.
std::string WindowText(HWND hwnd);

}  // namespace ks
