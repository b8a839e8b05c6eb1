#pragma once
// The pattern the six publisher edition windows share: a skinned, fixed-size window centred on the screen, its
// bitmap buttons, the base dialog's progress bar and labels, the start and exit buttons, and the update road
// started at once. A window gives its numbers in an EditionLayout and overrides what is its own.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "DlgBaseFr.h"
#include "WebPage.h"

struct EditionButton {
  int id;
  UINT bitmap;
  int x, y;
  bool fourImages;
};

struct EditionPageSlot {
  int id;
  RECT place;  // left, top, right, bottom
  bool noBorder;
};

struct EditionLayout {
  enum class Paint { LabelsThenBar, BarThenLabels, BarStatusDigitsRegion, BarStatusPercent };

  int templateId;
  int width, height;
  UINT background;
  RECT bar;  // left, top, right, bottom
  UINT barBitmap;
  RECT status, detail;
  std::vector<EditionButton> buttons;
  std::vector<EditionPageSlot> pages;
  int startId;  // 0: the start button is bound to no control
  int exitId;
  bool font;    // the Tahoma window font
  bool region;  // the colour-keyed window region
  Paint paint;
};

// Left, top, width and height as a RECT.
constexpr RECT Place(int left, int top, int width, int height) { return {left, top, left + width, top + height}; }

class CEditionWindow : public DlgBaseFr {
 public:
  static constexpr UINT_PTR kAnimationTimer = 501;
  static constexpr const char* kWindowTitle = "Quillmark Launcher";

  CEditionWindow(const EditionLayout& layout, HWND parent);
  ~CEditionWindow() override;

  const EditionLayout& Layout() const { return m_layout; }
  CImageButton* Button(int id);
  CExplorer2* Page(int id);
  HRGN AppliedRegion() const { return m_regionApplied ? m_region : nullptr; }

 protected:
  int OnCreate() override;
  bool OnInitDialog() override;
  void DoDataExchange(ks::DataExchange& dx) override;
  bool OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

  // Makes, navigates and places the window's pages (step 5 of the set-up).
  virtual void ShowPages();
  // The first address of page `id`.
  virtual std::string PageAddress(int id) const;
  // What the window sets up besides the pattern, once the labels and the error-text table are in place (digit
  // cells, region label).
  virtual void SetUpExtras() {}
  // Whether the update road starts with the window (one window waits for its page).
  virtual bool StartsRoadAtOnce() const { return true; }
  // The start button was pressed.
  virtual void OnStartPressed();
  // A control other than start and exit was pressed.
  virtual void OnControl(int id) {}
  // The window-specific parts drawn after the background; the default follows the layout's order.
  virtual void PaintParts(HDC dc);
  // Whether the point (client coordinates) drags the window.
  virtual bool DragsAt(POINT client) const { return true; }

  void StartRoad();
  // The folder of patch packs left for the next start: "Version" of the configured install.
  virtual std::string PatchFolder() const;
  // The agreement shown before some windows start the game; IDCANCEL when the player refused it.
  virtual INT_PTR RunAgreement();
  // Starts the game with the publisher's command line; false (nothing started, the window stays) when a value of
  // the launch data is refused.
  bool StartPublisherGame(bool closeWithQuit);
  // The launch parameter text is too short: the message, and the window closes.
  bool LaunchParametersWrong();
  // Stores page login values (each at most 31 safe characters); false when one is refused, and once the game start
  // was asked for (it keeps the login it was asked with).
  bool StoreLoginValues(const std::string& first, const std::string& second);

  HICON m_hIcon = nullptr;
  HFONT m_font = nullptr;

 private:
  void OnPaint();

  EditionLayout m_layout;
  std::vector<std::unique_ptr<CImageButton>> m_buttons;
  std::vector<std::unique_ptr<CExplorer2>> m_pages;
  CImageButton m_unboundStart;
  HBITMAP m_regionBitmap = nullptr;
  HRGN m_region = nullptr;  // owned by the window once applied
  bool m_regionApplied = false;
};
