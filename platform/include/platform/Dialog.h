#pragma once
// Modal dialogs from a resource template. Messages reach OnMessage first; IDOK and IDCANCEL reach OnOK and
// OnCancel; the data exchange moves values between controls and members in either direction.
#include "platform/Window.h"

#include <string>

namespace ks {

class SubclassedWindow;

class DataExchange {
 public:
  DataExchange(HWND dialog, bool saving) : m_dialog(dialog), m_saving(saving) {}

  // Binds control `id` to `control` (subclassed on the first exchange).
  void Control(int id, SubclassedWindow& control);
  // Moves the text of control `id` into `value` (saving) or the other way.
  void Text(int id, std::string& value);
  // A check box: checked is TRUE.
  void Check(int id, BOOL& value);
  // The radio buttons from `firstId` up to the next control that starts a group or is no radio button: the
  // index of the checked one, -1 for none.
  void Radio(int firstId, int& value);

 private:
  HWND m_dialog;
  bool m_saving;
};

class Dialog : public Window {
 public:
  Dialog(int templateId, HWND parent) : m_templateId(templateId), m_parent(parent) {}

  // Runs the dialog until EndDialog; returns its result, or -1 when it could not be created.
  INT_PTR DoModal();
  void EndDialog(INT_PTR result);
  // Controls to members (save) or members to controls.
  bool UpdateData(bool save);
  // The window that owns the dialog from its next DoModal on.
  void SetParentWindow(HWND parent) { m_parent = parent; }

 protected:
  // Dialog procedures see no WM_CREATE; this runs at WM_INITDIALOG, before OnInitDialog. -1 ends the dialog.
  virtual int OnCreate() { return 0; }
  // Default: members to controls. Return true to let the system set the focus.
  virtual bool OnInitDialog();
  virtual void DoDataExchange(DataExchange&) {}
  virtual void OnOK() { EndDialog(IDOK); }
  virtual void OnCancel() { EndDialog(IDCANCEL); }
  // Return true when handled; `result` is then the message's result.
  virtual bool OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) { return false; }

 private:
  static INT_PTR CALLBACK DialogProc(HWND, UINT, WPARAM, LPARAM);
  INT_PTR Dispatch(UINT msg, WPARAM wParam, LPARAM lParam);

  int m_templateId;
  HWND m_parent;
};

}  // namespace ks
