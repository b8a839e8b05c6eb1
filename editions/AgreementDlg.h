#pragma once
// The agreement shown before some editions start the game: a skinned 630 x 290 window with the wrapped text, an
// image scroll bar and the OK and Cancel image buttons. The whole window drags.
#include <windows.h>

#include <string>
#include <vector>

#include "BitmapDrawing.h"
#include "ImageButton.h"
#include "ImageScrollBar.h"
#include "platform/Dialog.h"

class SFileSystem;

// The wrapped agreement text, one store for the process: filled when a dialog loads it, emptied when it closes.
struct AgreementRows {
  std::string headers[3];  // the source's first three lines, kept and never shown
  int lineHeight = 0;      // pixels of one row in the dialog's font
  std::vector<std::u16string> rows;
};
extern AgreementRows g_AgreementRows;

class CAgreementDlg : public ks::Dialog, private ScrollBarOwner {
 public:
  static constexpr int kVisibleRows = 9;

  explicit CAgreementDlg(HWND parent);
  ~CAgreementDlg() override;

  // Loads the rows from "\data\textdata\ChinaAgreement.csv" in "<installFolder>\tvl.cvf"; 0 (no rows) when the pack
  // or the entry cannot be opened. The pack is closed afterwards in any case.
  static int LoadTextFromPack(HWND window, HFONT font, SFileSystem* pack, const char* installFolder);
  // Loads the rows from "ChinaAgreement.dat" beside the program; 0 when it cannot be opened.
  static int LoadTextFile(HWND window, HFONT font);

  // Renders the dialog into its back buffer; `part` invalidates the text area only.
  void DrawText(bool part);

  SFileSystem* m_pFileSystem = nullptr;
  char m_szInstallPath[512] = {};

  const CImageScrollBar& ScrollBar() const { return m_ScrollBar; }
  CImageScrollBar& ScrollBar() { return m_ScrollBar; }

 protected:
  bool OnInitDialog() override;
  void DoDataExchange(ks::DataExchange& dx) override;
  bool OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

 private:
  void OnScrollPositionChanged(bool part) override { DrawText(part); }

  HBITMAP m_background = nullptr;
  CImageScrollBar m_ScrollBar;
  HFONT m_font = nullptr;
  CBackBuffer m_buffer;
  CImageButton m_btnOk;
  CImageButton m_btnCancel;
};
