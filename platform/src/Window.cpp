#include "platform/Window.h"

#include <commctrl.h>

#include <vector>

namespace ks {

namespace {
constexpr UINT_PTR kSubclassId = 0x4B53;  // one subclass of ours per window
}

std::string WindowText(HWND hwnd)
{
    const int length = ::GetWindowTextLengthA(hwnd);
    if (length <= 0)
        return {};
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    const int copied = ::GetWindowTextA(hwnd, buffer.data(), static_cast<int>(buffer.size()));
    return std::string(buffer.data(), copied > 0 ? static_cast<size_t>(copied) : 0);
}

std::string Window::Text() const { return WindowText(m_hWnd); }

SubclassedWindow::~SubclassedWindow() { Unsubclass(); }

bool SubclassedWindow::Subclass(HWND hwnd)
{
    if (m_hWnd != nullptr || hwnd == nullptr)
        return false;
    if (!::SetWindowSubclass(hwnd, &SubclassProc, kSubclassId, reinterpret_cast<DWORD_PTR>(this)))
        return false;
    m_hWnd = hwnd;
    return true;
}

void SubclassedWindow::Unsubclass()
{
    if (m_hWnd != nullptr && ::IsWindow(m_hWnd))
        ::RemoveWindowSubclass(m_hWnd, &SubclassProc, kSubclassId);
    m_hWnd = nullptr;
}

LRESULT SubclassedWindow::Default(UINT msg, WPARAM wParam, LPARAM lParam)
{
    return ::DefSubclassProc(m_hWnd, msg, wParam, lParam);
}

LRESULT CALLBACK SubclassedWindow::SubclassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                                DWORD_PTR refData)
{
    auto* self = reinterpret_cast<SubclassedWindow*>(refData);
    if (msg == WM_NCDESTROY) {
        // The window goes away: detach first so that nothing reaches a stale object afterwards.
        ::RemoveWindowSubclass(hwnd, &SubclassProc, kSubclassId);
        self->m_hWnd = nullptr;
        return ::DefSubclassProc(hwnd, msg, wParam, lParam);
    }
    return self->WindowProc(msg, wParam, lParam);
}

}  // namespace ks
