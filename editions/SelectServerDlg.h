#pragma once
// Lets the player pick one of up to ten servers: a skinned list over a background bitmap, with CONNECT, CLOSE and
// HOMEPAGE image buttons. DoModal gives the chosen server's index, or a negative result when none was chosen.
#include <windows.h>

#include <functional>
#include <string>

#include "CustomListBox.h"
#include "ImageButton.h"
#include "Records.h"
#include "platform/Dialog.h"

class CSelectServerDlg : public ks::Dialog {
 public:
  static constexpr int kMaxServers = 10;
  // Results besides a server index (0 to 9); -1 stays the result of a dialog that could not be created.
  static constexpr INT_PTR kResultNoChoice = -2;  // Enter or Escape
  static constexpr INT_PTR kResultClosed = -3;    // CLOSE; the quit message follows

  explicit CSelectServerDlg(HWND parent = nullptr);
  ~CSelectServerDlg() override;

  // Filled by the creator before DoModal; at most kMaxServers entries are read.
  int m_nServerCount = 0;
  SServerInfo m_Servers[kMaxServers];

  // Opens an address with the system's default handler; tests replace it.
  std::function<void(const std::string&)> m_openPage;

  CCustomListBox& ServerList() { return m_ServerList; }
  // The regional rights page of the configured edition; empty when the edition has no home page.
  static std::string RightsPageUrl();

 protected:
  bool OnInitDialog() override;
  void DoDataExchange(ks::DataExchange& dx) override;
  bool OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
  void OnOK() override { EndDialog(kResultNoChoice); }
  void OnCancel() override { EndDialog(kResultNoChoice); }

 private:
  void OnConnect();
  void OnClose();
  void OnHomepage();

  CCustomListBox m_ServerList;
  HBITMAP m_background = nullptr;
  CImageButton m_btnHomepage;
  CImageButton m_btnClose;
  CImageButton m_btnConnect;
};
