#include "RyxUpdaterDlg.h"

#include <windowsx.h>

#include "BitmapRegion.h"
#include "CompanionResources.h"
#include "LauncherApp.h"
#include "Records.h"
#include "UpdaterDlg.h"
#include "platform/App.h"

namespace {

// The page sits under the title strip.
constexpr int kPageLeft = 5;
constexpr int kPageTop = 27;
constexpr int kPageWidth = 442;
constexpr int kPageHeight = 274;

// The skin toggle button and the title strip, in client coordinates (bounds exclusive).
bool OnToggleButton(int x, int y) { return 433 < x && x < 445 && 6 < y && y < 17; }
bool OnTitleStrip(int x, int y) { return x < CRyxUpdaterDlg::kWidth && y < kPageTop; }

}  // namespace

CRyxUpdaterDlg::CRyxUpdaterDlg(std::string pageAddress) : m_pageAddress(std::move(pageAddress)) {}

CRyxUpdaterDlg::~CRyxUpdaterDlg() {
  // Deleted while its window lives: the window lets go of the object before it goes.
  if (m_hWnd != nullptr && ::IsWindow(m_hWnd)) {
    ::SetWindowLongPtrA(m_hWnd, DWLP_USER, 0);
    ::DestroyWindow(m_hWnd);
  }
  OnDestroy();
}

bool CRyxUpdaterDlg::Create(HWND owner) {
  if (m_hWnd != nullptr) return false;
  m_owner = owner;
  HWND window = ::CreateDialogParamA(ks::App::ResourceInstance(), MAKEINTRESOURCEA(IDD_COMPANION), owner, &DialogProc,
                                     reinterpret_cast<LPARAM>(this));
  return window != nullptr;
}

void CRyxUpdaterDlg::SetSkins(HBITMAP first, HBITMAP second) {
  if (m_memoryDc != nullptr && m_previous != nullptr) ::SelectObject(m_memoryDc, m_previous);
  m_previous = nullptr;
  m_skinSize = {};
  if (m_skin1 != nullptr && m_skin1 != first) ::DeleteObject(m_skin1);
  if (m_skin2 != nullptr && m_skin2 != second) ::DeleteObject(m_skin2);
  m_skin1 = first;
  m_skin2 = second;
}

bool CRyxUpdaterDlg::IsDocked(const RECT& ownerRect, int x, int y) {
  return ownerRect.left - kDockDistance < x && x < ownerRect.left + kDockDistance &&
         ownerRect.bottom - kDockDistance < y && y < ownerRect.bottom + kDockDistance;
}

INT_PTR CALLBACK CRyxUpdaterDlg::DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  CRyxUpdaterDlg* self = nullptr;
  if (msg == WM_INITDIALOG) {
    self = reinterpret_cast<CRyxUpdaterDlg*>(lParam);
    self->m_hWnd = hwnd;
    ::SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    self->OnInitDialog();
    return TRUE;
  }
  self = reinterpret_cast<CRyxUpdaterDlg*>(::GetWindowLongPtrA(hwnd, DWLP_USER));
  if (self == nullptr) return FALSE;
  if (msg == WM_NCDESTROY) {
    ::SetWindowLongPtrA(hwnd, DWLP_USER, 0);
    self->PostNcDestroy();
    return FALSE;
  }
  LRESULT result = 0;
  if (!self->OnMessage(msg, wParam, lParam, result)) return FALSE;
  ::SetWindowLongPtrA(hwnd, DWLP_MSGRESULT, result);
  return TRUE;
}

bool CRyxUpdaterDlg::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  switch (msg) {
    case WM_ERASEBKGND:
      result = FALSE;
      return OnEraseBkgnd(reinterpret_cast<HDC>(wParam));
    case WM_LBUTTONDOWN:
      OnLButtonDown(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      return false;  // the default handling follows
    case WM_MOVE:
      // Signed: a window left of or above the primary screen has negative coordinates.
      OnMove(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      return false;
    case WM_DESTROY:
      OnDestroy();
      return false;
    case WM_COMMAND:
      // Enter and Escape would end a modal dialog; this one only closes with its owner.
      return LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL;
  }
  return false;
}

void CRyxUpdaterDlg::OnInitDialog() {
  m_page.Create(m_hWnd, IDC_COMPANION_PAGE);
  m_page.Navigate(m_pageAddress);
  ::MoveWindow(m_hWnd, 0, 0, kWidth, kHeight, TRUE);
  m_page.MoveWindow(kPageLeft, kPageTop, kPageWidth, kPageHeight, true);
  if (m_owner == nullptr || !::IsWindow(m_owner)) return;

  // Centre the owner and this window below it as one block, then put this window under the owner.
  RECT owner;
  RECT self;
  ::GetWindowRect(m_owner, &owner);
  ::GetWindowRect(m_hWnd, &self);
  const int ownerWidth = owner.right - owner.left;
  const int ownerHeight = owner.bottom - owner.top;
  const int x = (::GetSystemMetrics(SM_CXSCREEN) - ownerWidth) / 2;
  const int y = (::GetSystemMetrics(SM_CYSCREEN) - ownerHeight - (self.bottom - self.top)) / 2;
  ::SetWindowPos(m_owner, HWND_NOTOPMOST, x, y, ownerWidth, ownerHeight, SWP_SHOWWINDOW);
  ::GetWindowRect(m_owner, &owner);
  ::SetWindowPos(m_hWnd, HWND_NOTOPMOST, owner.left, owner.bottom, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
}

bool CRyxUpdaterDlg::OnEraseBkgnd(HDC dc) {
  // Without a skin the dialog's own background is drawn.
  if (m_memoryDc == nullptr || m_skinSize.bmWidth <= 0 || m_skinSize.bmHeight <= 0) return false;
  ::BitBlt(dc, 0, 0, m_skinSize.bmWidth, m_skinSize.bmHeight, m_memoryDc, 0, 0, SRCCOPY);
  return true;
}

void CRyxUpdaterDlg::OnLButtonDown(int x, int y) {
  if (OnToggleButton(x, y)) {
    ToggleSkin();
  } else if (OnTitleStrip(x, y)) {
    POINT point = {x, y};
    ::ClientToScreen(m_hWnd, &point);
    ::PostMessageA(m_hWnd, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(point.x, point.y));
  }
}

void CRyxUpdaterDlg::ToggleSkin() {
  m_state ^= 1;
  if (m_memoryDc != nullptr && m_previous != nullptr) ::SelectObject(m_memoryDc, m_previous);
  m_previous = nullptr;
  HBITMAP skin = m_state == 1 ? m_skin2 : m_skin1;
  HRGN region = BitmapToRegion(skin, RGB(0, 0, 0), 1);
  if (region != nullptr) {
    // The window owns a region it was given; one it refused is ours to delete.
    if (::SetWindowRgn(m_hWnd, region, TRUE))
      m_region = region;
    else
      ::DeleteObject(region);
  }
  m_skinSize = {};
  if (skin != nullptr && ::GetObjectA(skin, sizeof(m_skinSize), &m_skinSize) != 0) {
    // One memory DC for the window's life, holding whichever skin is shown.
    if (m_memoryDc == nullptr) m_memoryDc = ::CreateCompatibleDC(nullptr);
    if (m_memoryDc != nullptr) m_previous = ::SelectObject(m_memoryDc, skin);
    if (m_previous == nullptr) m_skinSize = {};
  } else {
    m_skinSize = {};
  }
  ::InvalidateRect(m_hWnd, nullptr, TRUE);
}

void CRyxUpdaterDlg::OnMove(int x, int y) {
  // The owner named at creation hears of the move; without one nobody does.
  if (m_owner == nullptr || !::IsWindow(m_owner)) return;
  RECT owner;
  ::GetWindowRect(m_owner, &owner);
  ::SendMessageA(m_owner, WM_DOCK_NOTIFY, IsDocked(owner, x, y) ? MAKEWPARAM(0, 1) : 0, 0);
}

void CRyxUpdaterDlg::OnDestroy() {
  if (m_memoryDc != nullptr) {
    if (m_previous != nullptr) ::SelectObject(m_memoryDc, m_previous);
    ::DeleteDC(m_memoryDc);
  }
  m_memoryDc = nullptr;
  m_previous = nullptr;
  if (m_skin1 != nullptr) ::DeleteObject(m_skin1);
  if (m_skin2 != nullptr) ::DeleteObject(m_skin2);
  m_skin1 = nullptr;
  m_skin2 = nullptr;
  m_skinSize = {};
}

void CRyxUpdaterDlg::PostNcDestroy() {
  CVoskUpdaterDlg* main = theApp.m_pUpdaterDlg;
  if (main != nullptr && main->m_hCompanion == m_hWnd) main->m_hCompanion = nullptr;
  m_hWnd = nullptr;
  delete this;
}
