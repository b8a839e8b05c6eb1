// The companion browser window docked under the main dialog: it follows the dialog once its top-left
// corner has come within 10 pixels of the point just under the dialog's client origin.
#include "UpdaterDlg.h"

namespace {
constexpr int kDockDistance = 10;
}

LRESULT CVoskUpdaterDlg::OnDockNotify(WPARAM wParam, LPARAM) {
  m_bDocked = HIWORD(wParam) == 1 ? 1 : 0;
  return 0;
}

void CVoskUpdaterDlg::OnMove(int x, int y) {
  if (m_hCompanion == nullptr || !::IsWindow(m_hCompanion)) return;
  RECT dialog;
  ::GetWindowRect(m_hWnd, &dialog);
  const int height = dialog.bottom - dialog.top;
  if (m_bDocked) {
    ::SetWindowPos(m_hCompanion, HWND_NOTOPMOST, x, y + height, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
    return;
  }
  RECT companion;
  ::GetWindowRect(m_hCompanion, &companion);
  if (x - kDockDistance < companion.left && companion.left < x + kDockDistance &&
      y + height - kDockDistance < companion.top && companion.top < y + height + kDockDistance)
    m_bDocked = 1;
}

void CVoskUpdaterDlg::DestroyCompanion() {
  if (m_hCompanion != nullptr && ::IsWindow(m_hCompanion)) ::DestroyWindow(m_hCompanion);
  m_hCompanion = nullptr;
}
