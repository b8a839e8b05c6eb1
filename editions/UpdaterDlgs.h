#pragma once
// The six publisher edition windows. Each is an edition window with its own layout, links and game start;
// nothing in the launcher constructs them: a publisher's start-up does.
#include <string>

#include "EditionWindow.h"

// Where the publisher links lead; the edition's start-up may change them.
struct PublisherSites {
  std::string portal = "https://portal.quillmark.example";  // paths "/quil/", "/paycenter/", ...
  std::string registration = "https://www.quillmark.example/register";
  std::string topUp = "https://pay.quillmark.example";  // "/topup000.aspx", or "?GameID=..."
  std::string home = "https://www.quillmark.example";
  std::string billing = "https://billing.quillmark.example";
  std::string forum = "https://forum.quillmark.example";
  std::string launcherSite = "http://launcher.quillmark.example";   // pages of the seventh window
  std::string trackingId = "Q7M2K9X4B1N8V3C6Z5L0P2R7T4W9Y1H6J3F8";  // 36 capital letters and digits
};
PublisherSites& GetPublisherSites();

class CUpdaterDlg2 : public CEditionWindow {
 public:
  explicit CUpdaterDlg2(HWND parent = nullptr);
};

class CUpdaterDlg3 : public CEditionWindow {
 public:
  explicit CUpdaterDlg3(HWND parent = nullptr);
  void StartGame() override;

 protected:
  void OnControl(int id) override;
  bool DragsAt(POINT client) const override { return client.y < 100; }
};

class CUpdaterDlg4 : public CEditionWindow {
 public:
  explicit CUpdaterDlg4(HWND parent = nullptr);

 protected:
  void OnControl(int id) override;
};

// The windows with a percent display beside the bar.
class CPercentWindow : public CEditionWindow {
 public:
  using CEditionWindow::CEditionWindow;
  void SetProgress(float value) override;
  void SetProgressTarget(float value) override;
  int LastShownPercent() const { return m_lastPercent; }

 protected:
  virtual void ShowPercent(int percent) = 0;
  int m_lastPercent = 0;

 private:
  void UpdatePercent(float value);
};

class CUpdaterDlg5 : public CPercentWindow {
 public:
  explicit CUpdaterDlg5(HWND parent = nullptr);
  void StartGame() override;
  const SIconStrip& DigitCell(int i) const { return m_digits[i]; }
  const STextLabel& RegionLabel() const { return m_regionLabel; }
  // The cells drawn for the shown percent, hundreds first (leading zeros skipped).
  int DrawnDigits() const;

 protected:
  void SetUpExtras() override;
  void OnControl(int id) override;
  void PaintParts(HDC dc) override;
  void ShowPercent(int percent) override;

 private:
  SIconStrip m_digits[3];  // units, tens, hundreds
  STextLabel m_regionLabel;
};

class CUpdaterDlg6 : public CPercentWindow {
 public:
  explicit CUpdaterDlg6(HWND parent = nullptr);
  void ActivateStartButton() override;
  void StartGame() override;
  const STextLabel& PercentLabel() const { return m_percentLabel; }
  const STextLabel& RegionLabel() const { return m_regionLabel; }
  // The page command "StartGame" arrived: the start button gets its enabled look.
  void OnPageStartGame(const std::string& first, const std::string& second);
  // The page command "SelectedRegion": region text "<region>_<server>", settings again, the road starts. False, and
  // nothing changes, while a road runs or waits for a rebuild's end, once the game start was asked for, or when the
  // text is too long.
  bool OnSelectedRegion(const std::string& region, const std::string& server);
  int32_t m_nPageStart = 0;

 protected:
  void SetUpExtras() override;
  bool StartsRoadAtOnce() const override { return false; }
  void OnStartPressed() override;
  void OnControl(int id) override;
  void PaintParts(HDC dc) override;
  void ShowPercent(int percent) override;
  // The page's second row, once the update has finished.
  virtual void ShowFinishedPage();
  void ShowPages() override;
  std::string PageAddress(int id) const override;

 private:
  STextLabel m_regionLabel;
  STextLabel m_percentLabel;
};

class CUpdaterDlg7 : public CEditionWindow {
 public:
  explicit CUpdaterDlg7(HWND parent = nullptr);
  void ActivateStartButton() override;
  void StartGame() override;
  // The login page's "command=StartGame": stores the login values and starts once the update has finished.
  void OnPageStartGame(const std::string& first, const std::string& second);

 protected:
  void OnControl(int id) override;
  // Navigates the news page to `path` on the launcher site.
  void ShowNewsPage(const std::string& path);
  void ShowPages() override;
  std::string PageAddress(int id) const override;
};
