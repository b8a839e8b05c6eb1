#include "platform/Window.h"

#include <vector>

namespace ks {

namespace {
constexpr const char* kObjectProperty = "ks.SubclassedWindow";
}

std::string WindowText(HWND hwnd) {
  const int length = ::GetWindowTextLengthA(hwnd);
  if (length <= 0) return {};
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  const int copied = ::GetWindowTextA(hwnd, buffer.data(), static_cast<int>(buffer.size()));
  return std::string(buffer.data(), copied > 0 ? static_cast<size_t>(copied) : 0);
}

std::string Window::Text() const { return WindowText(m_hWnd); }

SubclassedWindow::~SubclassedWindow() { Unsubclass(); }

// The window procedure is replaced through the ANSI entry, so our procedure sees narrow text messages whatever
// the control's class is; the control's own procedure gets them converted back by CallWindowProcA.
bool SubclassedWindow::Subclass(HWND hwnd) {
  if (m_hWnd != nullptr || hwnd == nullptr || ::GetPropA(hwnd, kObjectProperty) != nullptr) return false;
  ::SetPropA(hwnd, kObjectProperty, this);
  ::SetLastError(0);
  const LONG_PTR previous = ::SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SubclassProc));
  if (previous == 0 && ::GetLastError() != 0) {
    ::RemovePropA(hwnd, kObjectProperty);
    return false;
  }
  m_previousProc = reinterpret_cast<WNDPROC>(previous);
  m_hWnd = hwnd;
  return true;
}

SubclassedWindow* SubclassedWindow::FromHandle(HWND hwnd) {
  return hwnd != nullptr ? static_cast<SubclassedWindow*>(::GetPropA(hwnd, kObjectProperty)) : nullptr;
}

void SubclassedWindow::Unsubclass() {
  if (m_hWnd != nullptr && ::IsWindow(m_hWnd)) {
    ::SetWindowLongPtrA(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_previousProc));
    ::RemovePropA(m_hWnd, kObjectProperty);
  }
  m_hWnd = nullptr;
  m_previousProc = nullptr;
}

LRESULT SubclassedWindow::Default(UINT msg, WPARAM wParam, LPARAM lParam) {
  return ::CallWindowProcA(m_previousProc, m_hWnd, msg, wParam, lParam);
}

LRESULT CALLBACK SubclassedWindow::SubclassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* self = static_cast<SubclassedWindow*>(::GetPropA(hwnd, kObjectProperty));
  if (self == nullptr) return ::DefWindowProcA(hwnd, msg, wParam, lParam);
  if (msg == WM_NCDESTROY) {
    // The window goes away: detach first so that nothing reaches a stale object afterwards.
    const WNDPROC previous = self->m_previousProc;
    self->Unsubclass();
    return ::CallWindowProcA(previous, hwnd, msg, wParam, lParam);
  }
  return self->WindowProc(msg, wParam, lParam);
}

}  // namespace ks
