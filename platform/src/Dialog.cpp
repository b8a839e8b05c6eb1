/*
 * Runs modal dialogs through one static dialog procedure that finds its Dialog object in
 * DWLP_USER, stored at WM_INITDIALOG and cleared at WM_NCDESTROY. Dispatch offers each message to
 * OnMessage first, then forwards owner-draw requests to subclassed controls and OK/Cancel clicks
 * to their handlers. DataExchange moves values between controls and members for DoDataExchange.
 */
#include "platform/Dialog.h"

#include "platform/App.h"
#include "platform/Window.h"

namespace ks {

namespace {
// These few messages return their value straight from the dialog procedure instead of DWLP_MSGRESULT.
bool ReturnsResultDirectly(UINT msg) {
  return (msg >= WM_CTLCOLORMSGBOX && msg <= WM_CTLCOLORSTATIC) || msg == WM_COMPAREITEM || msg == WM_VKEYTOITEM ||
         msg == WM_CHARTOITEM || msg == WM_QUERYDRAGICON;
}
}  // namespace

void DataExchange::Control(int id, SubclassedWindow& control) {
  // Only an unbound control is subclassed, so repeated exchanges keep the first binding.
  if (control.Handle() == nullptr) control.Subclass(::GetDlgItem(m_dialog, id));
}

void DataExchange::Text(int id, std::string& value) {
  HWND item = ::GetDlgItem(m_dialog, id);
  if (item == nullptr) return;
  if (m_saving)
    value = WindowText(item);
  else
    ::SetWindowTextA(item, value.c_str());
}

void DataExchange::Check(int id, BOOL& value) {
  if (m_saving)
    value = ::IsDlgButtonChecked(m_dialog, id) == BST_CHECKED;
  else
    ::CheckDlgButton(m_dialog, id, value ? BST_CHECKED : BST_UNCHECKED);
}

void DataExchange::Radio(int firstId, int& value) {
  HWND button = ::GetDlgItem(m_dialog, firstId);
  // Saving starts at -1 so that a group with no checked button reports none.
  if (m_saving) value = -1;
  for (int index = 0; button != nullptr; ++index) {
    const LONG_PTR style = ::GetWindowLongPtrA(button, GWL_STYLE);
    // The group ends at a later WS_GROUP control or at any non-radio control; three radios
    // followed by an edit box give indices 0 to 2.
    if ((index > 0 && (style & WS_GROUP)) || !(::SendMessageA(button, WM_GETDLGCODE, 0, 0) & DLGC_RADIOBUTTON)) break;
    if (m_saving && ::SendMessageA(button, BM_GETCHECK, 0, 0) == BST_CHECKED) value = index;
    // Loading checks the button at index value and clears the others, so -1 clears all.
    if (!m_saving) ::SendMessageA(button, BM_SETCHECK, index == value ? BST_CHECKED : BST_UNCHECKED, 0);
    button = ::GetWindow(button, GW_HWNDNEXT);
  }
}

INT_PTR Dialog::DoModal() {
  return ::DialogBoxParamA(App::ResourceInstance(), MAKEINTRESOURCEA(m_templateId), m_parent, &DialogProc,
                           reinterpret_cast<LPARAM>(this));
}

void Dialog::EndDialog(INT_PTR result) {
  if (m_hWnd != nullptr) ::EndDialog(m_hWnd, result);
}

bool Dialog::UpdateData(bool save) {
  if (m_hWnd == nullptr) return false;
  DataExchange exchange(m_hWnd, save);
  DoDataExchange(exchange);
  return true;
}

bool Dialog::OnInitDialog() {
  UpdateData(false);
  return true;
}

INT_PTR CALLBACK Dialog::DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Dialog* self = nullptr;
  if (msg == WM_INITDIALOG) {
    // WM_INITDIALOG carries the Dialog pointer passed to DialogBoxParam; messages sent before it
    // find DWLP_USER zero and return FALSE.
    self = reinterpret_cast<Dialog*>(lParam);
    self->m_hWnd = hwnd;
    ::SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
  } else {
    self = reinterpret_cast<Dialog*>(::GetWindowLongPtrA(hwnd, DWLP_USER));
  }
  if (self == nullptr) return FALSE;
  const INT_PTR handled = self->Dispatch(msg, wParam, lParam);
  // After WM_NCDESTROY the handle is gone, so the object is detached and EndDialog becomes a
  // no-op.
  if (msg == WM_NCDESTROY) {
    ::SetWindowLongPtrA(hwnd, DWLP_USER, 0);
    self->m_hWnd = nullptr;
  }
  return handled;
}

INT_PTR Dialog::Dispatch(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_INITDIALOG) {
    if (OnCreate() == -1) {
      EndDialog(-1);
      return TRUE;
    }
    return OnInitDialog() ? TRUE : FALSE;
  }
  LRESULT result = 0;
  if (OnMessage(msg, wParam, lParam, result)) {
    if (ReturnsResultDirectly(msg)) return static_cast<INT_PTR>(result);
    ::SetWindowLongPtrA(m_hWnd, DWLP_MSGRESULT, result);
    return TRUE;
  }
  // wParam is the control ID; zero means a menu item, which has no control window.
  if (msg == WM_DRAWITEM && wParam != 0) {
    const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
    SubclassedWindow* control = SubclassedWindow::FromHandle(item->hwndItem);
    if (control != nullptr && control->DrawItem(*item)) return TRUE;
  }
  if (msg == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
    switch (LOWORD(wParam)) {
      case IDOK:
        OnOK();
        return TRUE;
      case IDCANCEL:
        OnCancel();
        return TRUE;
    }
  }
  return FALSE;
}

}  // namespace ks
