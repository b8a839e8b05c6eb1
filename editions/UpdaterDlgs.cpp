#include "UpdaterDlgs.h"

#include <cstdio>
#include <cstring>

#include "EditionResources.h"
#include "AppUrlCommand.h"
#include "EditionText.h"
#include "LauncherApp.h"

PublisherSites& GetPublisherSites() {
  static PublisherSites sites;
  return sites;
}

namespace {

using Paint = EditionLayout::Paint;

EditionLayout Layout2() {
  return {IDD_UPDATER2,
          950,
          826,
          203,
          Place(27, 774, 615, 34),
          204,
          Place(27, 733, 450, 27),
          Place(385, 733, 258, 27),
          {{1023, 205, 694, 725, true}, {1024, 202, 919, 7, false}},
          {{1026, Place(10, 37, 930, 670), true}},
          1023,
          1024,
          false,
          false,
          Paint::LabelsThenBar};
}

EditionLayout Layout3() {
  return {IDD_UPDATER3,
          900,
          500,
          209,
          Place(90, 441, 428, 24),
          210,
          Place(100, 445, 450, 27),
          Place(340, 445, 170, 27),
          {{1027, 211, 558, 391, true},
           {1028, 208, 872, 6, false},
           {1029, 212, 769, 350, false},
           {1015, 213, 769, 387, false},
           {1030, 214, 769, 435, false}},
          {{1032, Place(24, 43, 480, 140), false}, {1033, Place(21, 209, 487, 202), true}},
          1027,
          1028,
          true,
          false,
          Paint::BarThenLabels};
}

EditionLayout Layout4() {
  return {IDD_UPDATER4,
          800,
          630,
          227,
          Place(47, 553, 453, 20),
          231,
          Place(185, 530, 315, 20),
          Place(268, 554, 231, 20),
          {{1033, 228, 535, 391, true},
           {1015, 229, 738, 129, false},
           {1034, 230, 252, 128, false},
           {1035, 226, 369, 128, false}},
          {{1036, Place(47, 198, 453, 172), false}, {1037, Place(47, 377, 453, 143), true}},
          1033,
          1015,
          true,
          true,
          Paint::BarThenLabels};
}

EditionLayout Layout5() {
  return {IDD_UPDATER5,
          850,
          600,
          234,
          Place(180, 525, 295, 21),
          243,
          Place(187, 550, 290, 20),
          Place(187, 550, 290, 20),
          {{1037, 235, 735, 56, false},
           {1015, 236, 599, 380, true},
           {1038, 237, 88, 437, false},
           {1039, 238, 189, 437, false},
           {1040, 240, 290, 437, false},
           {1041, 241, 391, 437, false},
           {1043, 242, 579, 520, false}},
          {{1042, Place(109, 96, 430, 340), true}},
          1015,
          1037,
          true,
          true,
          Paint::BarStatusDigitsRegion};
}

EditionLayout Layout6() {
  return {IDD_UPDATER6,
          900,
          650,
          246,
          Place(71, 557, 420, 16),
          249,
          Place(215, 534, 212, 20),
          Place(492, 556, 51, 20),
          {{1037, 247, 808, 43, true}, {1015, 248, 546, 517, true}, {1043, 245, 431, 517, true}},
          {{1042, Place(72, 68, 761, 436), true}},
          1015,
          1037,
          true,
          true,
          Paint::BarStatusPercent};
}

EditionLayout Layout7() {
  return {IDD_UPDATER7,
          660,
          670,
          264,
          Place(94, 553, 322, 27),
          266,
          Place(98, 583, 315, 20),
          Place(195, 583, 217, 20),
          {{1054, 265, 627, 82, false},
           {1052, 269, 49, 39, false},
           {1015, 267, 140, 39, false},
           {1046, 270, 438, 41, false},
           {1047, 268, 533, 46, false},
           {1048, 272, 123, 321, false},
           {1049, 271, 183, 321, false},
           {1050, 263, 238, 321, false},
           {1051, 273, 312, 321, false}},
          {{1045, Place(120, 132, 492, 152), false},
           {1043, Place(118, 365, 272, 161), true},
           {1044, Place(429, 330, 190, 200), false}},
          0,
          1054,
          true,
          true,
          Paint::BarThenLabels};
}

const std::string& Portal() { return GetPublisherSites().portal; }

// The host of an address ("https://host:port/path" gives "host:port").
std::string HostOf(const std::string& address) {
  const size_t scheme = address.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  return address.substr(start, address.find('/', start) - start);
}

}  // namespace

// ---- 2 ----

CUpdaterDlg2::CUpdaterDlg2(HWND parent) : CEditionWindow(Layout2(), parent) {}

// ---- 3 ----

CUpdaterDlg3::CUpdaterDlg3(HWND parent) : CEditionWindow(Layout3(), parent) {}

void CUpdaterDlg3::StartGame() {
  if (!MarkStarted()) return;
  if (LaunchParametersWrong()) return;
  if (!StartPublisherGame(false)) m_nStarted = 0;
}

void CUpdaterDlg3::OnControl(int id) {
  const PublisherSites& sites = GetPublisherSites();
  if (id == 1029) {
    OpenPage(sites.registration);
  } else if (id == 1015) {
    std::string text(theApp.m_szLaunchParams, ::strnlen(theApp.m_szLaunchParams, sizeof theApp.m_szLaunchParams));
    const bool tooShort = text.size() <= 2;
    const std::string gameId = ks::edition::NextToken(text, ' ');
    // The value goes into an address: only a plain token is taken.
    if (tooShort || !ks::edition::IsPlainToken(gameId, 64)) {
      ShowMessage("errors");
      return;
    }
    OpenPage(sites.topUp + "/?GameID=" + gameId);
  }
}

// ---- 4 ----

CUpdaterDlg4::CUpdaterDlg4(HWND parent) : CEditionWindow(Layout4(), parent) {}

void CUpdaterDlg4::OnControl(int id) {
  if (id == 1034) OpenPage(GetPublisherSites().home);
  if (id == 1035) OpenPage(GetPublisherSites().topUp + "/topup000.aspx");
}

// ---- percent display ----

void CPercentWindow::SetProgress(float value) {
  DlgBaseFr::SetProgress(value);
  UpdatePercent(value);
}

void CPercentWindow::SetProgressTarget(float value) {
  DlgBaseFr::SetProgressTarget(value);
  UpdatePercent(value);
}

void CPercentWindow::UpdatePercent(float value) {
  const int percent = ks::edition::PercentOf(value);
  if (percent == m_lastPercent) return;
  ShowPercent(percent);
  m_lastPercent = percent;
}

// ---- 5 ----

CUpdaterDlg5::CUpdaterDlg5(HWND parent) : CPercentWindow(Layout5(), parent) {}

void CUpdaterDlg5::SetUpExtras() {
  for (int i = 0; i < 3; ++i) {
    m_digits[i].rect = Place(510 - 20 * i, 527, 26, 30);
    m_digits[i].owner = m_hWnd;
    m_digits[i].Load(233);
    m_digits[i].index = 0;
  }
  m_regionLabel.rect = Place(107, 57, 118, 19);
  m_regionLabel.owner = m_hWnd;
  const int32_t region = theApp.m_LaunchInfo.regionIndex;
  m_regionLabel.SetText(ks::edition::IsRegionIndex(region) ? GetErrorText(kTextFirstRegion + region) : "");
}

void CUpdaterDlg5::ShowPercent(int percent) {
  const int digits[3] = {percent % 10, (percent / 10) % 10, (percent / 100) % 10};
  for (int i = 0; i < 3; ++i) {
    m_digits[i].index = static_cast<BYTE>(digits[i]);
    if (m_hWnd != nullptr) ::InvalidateRect(m_hWnd, &m_digits[i].rect, FALSE);
  }
}

int CUpdaterDlg5::DrawnDigits() const {
  int drawn = 0;
  bool leading = true;
  for (int i = 2; i >= 0; --i) {
    if (leading && i > 0 && m_digits[i].index == 0) continue;
    leading = false;
    ++drawn;
  }
  return drawn;
}

void CUpdaterDlg5::PaintParts(HDC dc) {
  m_Progress.Draw(dc);
  m_StatusLabel.Draw(dc);
  bool leading = true;
  for (int i = 2; i >= 0; --i) {  // hundreds first; leading zeros are skipped, the units always drawn
    if (leading && i > 0 && m_digits[i].index == 0) continue;
    leading = false;
    m_digits[i].Draw(dc);
  }
  m_regionLabel.Draw(dc);
}

void CUpdaterDlg5::StartGame() {
  if (!MarkStarted()) return;
  if (LaunchParametersWrong()) return;
  if (RunAgreement() == IDCANCEL) {
    CloseAfterStart(false);
    return;
  }
  if (!StartPublisherGame(false)) m_nStarted = 0;
}

void CUpdaterDlg5::OnControl(int id) {
  const PublisherSites& sites = GetPublisherSites();
  switch (id) {
    case 1038:
      OpenPage(Portal() + "/quil/");
      break;
    case 1039:
      OpenPage(Portal() + "/paycenter/");
      break;
    case 1040:
      OpenPage(Portal() + "/quil/information/inforGuide.aspx");
      break;
    case 1041:
      OpenPage(Portal() + "/LinkTrace/Default.aspx?traceid=" + sites.trackingId);
      break;
    case 1043:
      OpenPage(Portal() + "/quil/download/download.aspx");
      break;
    default:
      break;
  }
}

// ---- 6 ----

CUpdaterDlg6::CUpdaterDlg6(HWND parent) : CPercentWindow(Layout6(), parent) {}

void CUpdaterDlg6::SetUpExtras() {
  m_regionLabel.rect = Place(107, 57, 118, 19);
  m_regionLabel.owner = m_hWnd;
  m_percentLabel.rect = Place(500, 558, 51, 20);
  m_percentLabel.owner = m_hWnd;
}

std::string CUpdaterDlg6::PageAddress(int) const { return Portal() + "/launcher/Index/quil.aspx"; }

void CUpdaterDlg6::ShowPages() {
  CEditionWindow::ShowPages();
  if (CExplorer2* page = Page(1042))
    page->AcceptCommands(HostOf(Portal()), [this](const std::string& text) {
      const ks::pages::AppUrlCommand command = ks::pages::ParseAppUrlCommand(text, ks::pages::AppCommandSet::Portal);
      if (command.kind == ks::pages::AppCommandKind::SelectedRegion) OnSelectedRegion(command.first, command.second);
      if (command.kind == ks::pages::AppCommandKind::StartGame) OnPageStartGame(command.first, command.second);
    });
}

void CUpdaterDlg6::ShowFinishedPage() {
  if (CExplorer2* page = Page(1042)) page->Navigate(Portal() + "/launcher/Advance/quil.aspx");
}

void CUpdaterDlg6::ShowPercent(int percent) { m_percentLabel.SetText(std::to_string(percent) + "%"); }

void CUpdaterDlg6::PaintParts(HDC dc) {
  m_Progress.Draw(dc);
  m_StatusLabel.Draw(dc);
  m_percentLabel.Draw(dc);
}

void CUpdaterDlg6::ActivateStartButton() {
  // The update has finished: the page changes to its second row (the start button waits for the page).
  ShowFinishedPage();
}

void CUpdaterDlg6::OnStartPressed() {
  if (m_bReady != 0 && m_nPageStart != 0) StartGame();
}

void CUpdaterDlg6::StartGame() {
  if (!MarkStarted()) return;
  if (RunAgreement() == IDCANCEL) {
    CloseAfterStart(false);
    return;
  }
  if (!StartPublisherGame(false)) m_nStarted = 0;
}

void CUpdaterDlg6::OnControl(int id) {
  if (id == 1043) OpenPage(Portal() + "/quil/download/download.aspx");
}

void CUpdaterDlg6::OnPageStartGame(const std::string& first, const std::string& second) {
  if (!StoreLoginValues(first, second)) return;
  m_nPageStart = 1;
  DlgBaseFr::ActivateStartButton();  // the button's look only: the page stays
}

bool CUpdaterDlg6::OnSelectedRegion(const std::string& region, const std::string& server) {
  // A road already running goes on: a second one would merge the same patch folder into the same pack.
  if (RoadRunning()) return false;
  const std::string text = region + "_" + server;
  SLaunchInfo& info = theApp.m_LaunchInfo;
  if (text.size() >= sizeof info.regionText) return false;
  std::snprintf(info.regionText, sizeof info.regionText, "%s", text.c_str());
  LoadSettings();
  LoadErrorTable();
  m_regionLabel.SetText(ks::edition::IsRegionIndex(info.regionIndex) ? GetErrorText(kTextFirstRegion + info.regionIndex)
                                                                     : "");
  StartRoad();
  return true;
}

// ---- 7 ----

CUpdaterDlg7::CUpdaterDlg7(HWND parent) : CEditionWindow(Layout7(), parent) {}

std::string CUpdaterDlg7::PageAddress(int id) const {
  const std::string& site = GetPublisherSites().launcherSite;
  return site + (id == 1045 ? "/banner/" : id == 1043 ? "/news/" : "/login/");
}

void CUpdaterDlg7::ShowPages() {
  CEditionWindow::ShowPages();
  if (CExplorer2* page = Page(1044))
    // The login page as configured: the launcher site ships on plain http, so the page is named exactly
    // (scheme, host and path) and no other page of the site, no frame and no other host gives commands.
    page->AcceptCommandsFromPage(PageAddress(1044), [this](const std::string& text) {
      const ks::pages::AppUrlCommand command =
          ks::pages::ParseAppUrlCommand(text, ks::pages::AppCommandSet::LauncherSite);
      if (command.kind == ks::pages::AppCommandKind::StartGame) OnPageStartGame(command.first, command.second);
    });
}

void CUpdaterDlg7::ShowNewsPage(const std::string& path) {
  if (CExplorer2* page = Page(1043)) page->Navigate(GetPublisherSites().launcherSite + path);
}

void CUpdaterDlg7::ActivateStartButton() { StartGame(); }

void CUpdaterDlg7::StartGame() {
  if (!MarkStarted()) return;
  if (!StartPublisherGame(true)) m_nStarted = 0;
}

void CUpdaterDlg7::OnPageStartGame(const std::string& first, const std::string& second) {
  if (!StoreLoginValues(first, second)) return;
  if (m_bReady != 0) StartGame();
}

void CUpdaterDlg7::OnControl(int id) {
  const PublisherSites& sites = GetPublisherSites();
  switch (id) {
    case 1052:
      OpenPage(sites.home);
      break;
    case 1015:
      OpenPage(sites.registration);
      break;
    case 1046:
      OpenPage(sites.billing);
      break;
    case 1047:
      OpenPage(sites.forum);
      break;
    case 1048:
      ShowNewsPage("/news");
      break;
    case 1049:
      ShowNewsPage("/event");
      break;
    case 1050:
      ShowNewsPage("/ranking");
      break;
    case 1051:
      ShowNewsPage("/clan");
      break;
    default:
      break;
  }
}
