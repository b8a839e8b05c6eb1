/*
 * Builds the publisher edition windows from fixed EditionLayout values: template, size, background
 * and bar bitmaps, label rectangles, strip buttons, embedded pages, start and exit control ids,
 * and paint order. Each constructor hands its layout to CEditionWindow or CPercentWindow, and each
 * subclass overrides only what differs: where OnControl links lead, how StartGame proceeds, which
 * extra parts it paints, and which embedded page may send commands. All addresses are read from
 * the shared PublisherSites at the moment of use, so changes made at start-up reach every link.
 * Windows 6 and 7 turn page commands into a stored login and a game start.
 */
#include "UpdaterDlgs.h"

#include <cstdio>
#include <cstring>

#include "EditionResources.h"
#include "AppUrlCommand.h"
#include "EditionText.h"
#include "LauncherApp.h"

// Function-local static: one PublisherSites per process, built on first call from its member
// defaults. The reference is mutable, so any change is seen by every later caller.
PublisherSites& GetPublisherSites() {
  static PublisherSites sites;
  return sites;
}

namespace {

using Paint = EditionLayout::Paint;

// Two strip buttons and one borderless page; the labels are painted before the bar. The start and
// exit ids name the first and second buttons.
EditionLayout Layout2() {
  return {.templateId = IDD_UPDATER2,
          .width = 950,
          .height = 826,
          .background = 203,
          .bar = Place(27, 774, 615, 34),
          .barBitmap = 204,
          .status = Place(27, 733, 450, 27),
          .detail = Place(385, 733, 258, 27),
          .buttons = {{.id = 1023, .bitmap = 205, .x = 694, .y = 725, .fourImages = true},
                      {.id = 1024, .bitmap = 202, .x = 919, .y = 7, .fourImages = false}},
          .pages = {{.id = 1026, .place = Place(10, 37, 930, 670), .noBorder = true}},
          .startId = 1023,
          .exitId = 1024,
          .font = false,
          .region = false,
          .paint = Paint::LabelsThenBar};
}

// Five buttons and two pages; startId and exitId match the first two buttons. The bar is painted
// before the labels.
EditionLayout Layout3() {
  return {.templateId = IDD_UPDATER3,
          .width = 900,
          .height = 500,
          .background = 209,
          .bar = Place(90, 441, 428, 24),
          .barBitmap = 210,
          .status = Place(100, 445, 450, 27),
          .detail = Place(340, 445, 170, 27),
          .buttons = {{.id = 1027, .bitmap = 211, .x = 558, .y = 391, .fourImages = true},
                      {.id = 1028, .bitmap = 208, .x = 872, .y = 6, .fourImages = false},
                      {.id = 1029, .bitmap = 212, .x = 769, .y = 350, .fourImages = false},
                      {.id = 1015, .bitmap = 213, .x = 769, .y = 387, .fourImages = false},
                      {.id = 1030, .bitmap = 214, .x = 769, .y = 435, .fourImages = false}},
          .pages = {{.id = 1032, .place = Place(24, 43, 480, 140), .noBorder = false},
                    {.id = 1033, .place = Place(21, 209, 487, 202), .noBorder = true}},
          .startId = 1027,
          .exitId = 1028,
          .font = true,
          .region = false,
          .paint = Paint::BarThenLabels};
}

// The exit id is 1015, the second button, not the close-style button at the top right as in the
// other layouts.
EditionLayout Layout4() {
  return {.templateId = IDD_UPDATER4,
          .width = 800,
          .height = 630,
          .background = 227,
          .bar = Place(47, 553, 453, 20),
          .barBitmap = 231,
          .status = Place(185, 530, 315, 20),
          .detail = Place(268, 554, 231, 20),
          .buttons = {{.id = 1033, .bitmap = 228, .x = 535, .y = 391, .fourImages = true},
                      {.id = 1015, .bitmap = 229, .x = 738, .y = 129, .fourImages = false},
                      {.id = 1034, .bitmap = 230, .x = 252, .y = 128, .fourImages = false},
                      {.id = 1035, .bitmap = 226, .x = 369, .y = 128, .fourImages = false}},
          .pages = {{.id = 1036, .place = Place(47, 198, 453, 172), .noBorder = false},
                    {.id = 1037, .place = Place(47, 377, 453, 143), .noBorder = true}},
          .startId = 1033,
          .exitId = 1015,
          .font = true,
          .region = true,
          .paint = Paint::BarThenLabels};
}

// Status and detail share one rectangle. The paint mode also covers the percent digit cells and
// the region label that SetUpExtras places.
EditionLayout Layout5() {
  return {.templateId = IDD_UPDATER5,
          .width = 850,
          .height = 600,
          .background = 234,
          .bar = Place(180, 525, 295, 21),
          .barBitmap = 243,
          .status = Place(187, 550, 290, 20),
          .detail = Place(187, 550, 290, 20),
          .buttons = {{.id = 1037, .bitmap = 235, .x = 735, .y = 56, .fourImages = false},
                      {.id = 1015, .bitmap = 236, .x = 599, .y = 380, .fourImages = true},
                      {.id = 1038, .bitmap = 237, .x = 88, .y = 437, .fourImages = false},
                      {.id = 1039, .bitmap = 238, .x = 189, .y = 437, .fourImages = false},
                      {.id = 1040, .bitmap = 240, .x = 290, .y = 437, .fourImages = false},
                      {.id = 1041, .bitmap = 241, .x = 391, .y = 437, .fourImages = false},
                      {.id = 1043, .bitmap = 242, .x = 579, .y = 520, .fourImages = false}},
          .pages = {{.id = 1042, .place = Place(109, 96, 430, 340), .noBorder = true}},
          .startId = 1015,
          .exitId = 1037,
          .font = true,
          .region = true,
          .paint = Paint::BarStatusDigitsRegion};
}

// Every button uses a four-image strip, so each can show the disabled look.
EditionLayout Layout6() {
  return {.templateId = IDD_UPDATER6,
          .width = 900,
          .height = 650,
          .background = 246,
          .bar = Place(71, 557, 420, 16),
          .barBitmap = 249,
          .status = Place(215, 534, 212, 20),
          .detail = Place(492, 556, 51, 20),
          .buttons = {{.id = 1037, .bitmap = 247, .x = 808, .y = 43, .fourImages = true},
                      {.id = 1015, .bitmap = 248, .x = 546, .y = 517, .fourImages = true},
                      {.id = 1043, .bitmap = 245, .x = 431, .y = 517, .fourImages = true}},
          .pages = {{.id = 1042, .place = Place(72, 68, 761, 436), .noBorder = true}},
          .startId = 1015,
          .exitId = 1037,
          .font = true,
          .region = true,
          .paint = Paint::BarStatusPercent};
}

// startId is 0, which matches none of these buttons. This window starts through
// ActivateStartButton and page commands instead.
EditionLayout Layout7() {
  return {.templateId = IDD_UPDATER7,
          .width = 660,
          .height = 670,
          .background = 264,
          .bar = Place(94, 553, 322, 27),
          .barBitmap = 266,
          .status = Place(98, 583, 315, 20),
          .detail = Place(195, 583, 217, 20),
          .buttons = {{.id = 1054, .bitmap = 265, .x = 627, .y = 82, .fourImages = false},
                      {.id = 1052, .bitmap = 269, .x = 49, .y = 39, .fourImages = false},
                      {.id = 1015, .bitmap = 267, .x = 140, .y = 39, .fourImages = false},
                      {.id = 1046, .bitmap = 270, .x = 438, .y = 41, .fourImages = false},
                      {.id = 1047, .bitmap = 268, .x = 533, .y = 46, .fourImages = false},
                      {.id = 1048, .bitmap = 272, .x = 123, .y = 321, .fourImages = false},
                      {.id = 1049, .bitmap = 271, .x = 183, .y = 321, .fourImages = false},
                      {.id = 1050, .bitmap = 263, .x = 238, .y = 321, .fourImages = false},
                      {.id = 1051, .bitmap = 273, .x = 312, .y = 321, .fourImages = false}},
          .pages = {{.id = 1045, .place = Place(120, 132, 492, 152), .noBorder = false},
                    {.id = 1043, .place = Place(118, 365, 272, 161), .noBorder = true},
                    {.id = 1044, .place = Place(429, 330, 190, 200), .noBorder = false}},
          .startId = 0,
          .exitId = 1054,
          .font = true,
          .region = true,
          .paint = Paint::BarThenLabels};
}

// A reference to the shared portal string, read on every call so later edits apply.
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

// The launch parameters are checked only after MarkStarted accepts. A failed publisher start puts
// m_nStarted back to 0 so the started state does not outlive a start that did not happen.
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
    // strnlen bounded by the array size stops the copy at the buffer's end even without a
    // terminator.
    std::string text(theApp.m_szLaunchParams, ::strnlen(theApp.m_szLaunchParams, sizeof theApp.m_szLaunchParams));
    // Measured on the whole parameter text before a token is taken from it; two characters or
    // fewer count as no parameters.
    const bool tooShort = text.size() <= 2;
    const std::string gameId = ks::edition::NextToken(text, ' ');
    // The value goes into an address: only a plain token is taken.
    if (tooShort || !ks::edition::IsPlainToken(gameId, 64)) {
      // Any refused id shows the "errors" message and opens nothing.
      ShowMessage("errors");
      return;
    }
    // The checked token is appended after topUp and "/?GameID=".
    OpenPage(sites.topUp + "/?GameID=" + gameId);
  }
}

// ---- 4 ----

CUpdaterDlg4::CUpdaterDlg4(HWND parent) : CEditionWindow(Layout4(), parent) {}

// Two independent tests; any other id does nothing in this window.
void CUpdaterDlg4::OnControl(int id) {
  if (id == 1034) OpenPage(GetPublisherSites().home);
  if (id == 1035) OpenPage(GetPublisherSites().topUp + "/topup000.aspx");
}

// ---- percent display ----

void CPercentWindow::SetProgress(float value) {
  // The base class takes the value first, then the percent display follows.
  DlgBaseFr::SetProgress(value);
  UpdatePercent(value);
}

void CPercentWindow::SetProgressTarget(float value) {
  DlgBaseFr::SetProgressTarget(value);
  UpdatePercent(value);
}

// m_lastPercent starts at 0, so ShowPercent is not called until the percent first moves off 0.
// Repeated values cause no redraw.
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
    // Example: x = 510 - 20*i puts units at 510, tens at 490 and hundreds at 470, so the hundreds
    // cell sits leftmost.
    m_digits[i].rect = Place(510 - 20 * i, 527, 26, 30);
    m_digits[i].owner = m_hWnd;
    m_digits[i].Load(233);
    // Index 0 shows the strip's first image until ShowPercent sets each cell.
    m_digits[i].index = 0;
  }
  m_regionLabel.rect = Place(107, 57, 118, 19);
  m_regionLabel.owner = m_hWnd;
  const int32_t region = theApp.m_LaunchInfo.regionIndex;
  // Only a valid region index picks a text, offset from kTextFirstRegion; otherwise the label is
  // empty.
  m_regionLabel.SetText(ks::edition::IsRegionIndex(region) ? GetErrorText(kTextFirstRegion + region) : "");
}

void CUpdaterDlg5::ShowPercent(int percent) {
  // Example: 57 gives {7, 5, 0} and 100 gives {0, 0, 1}; only the last three decimal digits are
  // kept.
  const int digits[3] = {percent % 10, (percent / 10) % 10, (percent / 100) % 10};
  for (int i = 0; i < 3; ++i) {
    m_digits[i].index = static_cast<BYTE>(digits[i]);
    // Only the three cell rectangles are invalidated, without erasing. Before the window exists,
    // only the indexes change.
    if (m_hWnd != nullptr) ::InvalidateRect(m_hWnd, &m_digits[i].rect, FALSE);
  }
}

// Follows the same skipping rule as PaintParts, so both must change together. Example: 0 gives 1,
// 57 gives 2, 100 gives 3, because zeros after the first drawn cell still count.
int CUpdaterDlg5::DrawnDigits() const {
  int drawn = 0;
  bool leading = true;
  for (int i = 2; i >= 0; --i) {
    // i > 0 keeps the units cell from being skipped, so 0 still draws one digit.
    if (leading && i > 0 && m_digits[i].index == 0) continue;
    leading = false;
    ++drawn;
  }
  return drawn;
}

// Order matters where parts overlap: bar, status, digits, then region label, with later ones on
// top.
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
  // The agreement comes after the parameter check. Cancelling it closes through
  // CloseAfterStart(false) instead of starting.
  if (RunAgreement() == IDCANCEL) {
    CloseAfterStart(false);
    return;
  }
  if (!StartPublisherGame(false)) m_nStarted = 0;
}

void CUpdaterDlg5::OnControl(int id) {
  const PublisherSites& sites = GetPublisherSites();
  // Every link is built from the portal address read at click time; ids not listed do nothing.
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
      // The query carries the trackingId from the shared sites, unchanged.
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
  // The region label gets only its place here; OnSelectedRegion supplies its text.
  m_regionLabel.rect = Place(107, 57, 118, 19);
  m_regionLabel.owner = m_hWnd;
  m_percentLabel.rect = Place(500, 558, 51, 20);
  m_percentLabel.owner = m_hWnd;
}

// The id is ignored: every page of this window opens the same portal address.
std::string CUpdaterDlg6::PageAddress(int) const { return Portal() + "/launcher/Index/quil.aspx"; }

void CUpdaterDlg6::ShowPages() {
  // The base shows the pages first, so Page(1042) can already exist when the command setting is
  // attached.
  CEditionWindow::ShowPages();
  if (CExplorer2* page = Page(1042))
    page->AcceptCommands(HostOf(Portal()), [this](const std::string& text) {
      // Parsed with the portal command set; only the two kinds below act, and every other result
      // is dropped.
      const ks::pages::AppUrlCommand command = ks::pages::ParseAppUrlCommand(text, ks::pages::AppCommandSet::Portal);
      if (command.kind == ks::pages::AppCommandKind::SelectedRegion) OnSelectedRegion(command.first, command.second);
      if (command.kind == ks::pages::AppCommandKind::StartGame) OnPageStartGame(command.first, command.second);
    });
}

void CUpdaterDlg6::ShowFinishedPage() {
  // Navigates to a different portal path than PageAddress, once the update has finished.
  if (CExplorer2* page = Page(1042)) page->Navigate(Portal() + "/launcher/Advance/quil.aspx");
}

// Example: 57 becomes "57%".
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
  // Both conditions are needed: the update must be ready and the page must have sent StartGame.
  // Otherwise the press is ignored.
  if (m_bReady != 0 && m_nPageStart != 0) StartGame();
}

void CUpdaterDlg6::StartGame() {
  if (!MarkStarted()) return;
  // Unlike windows 3 and 5, no launch-parameter check runs before the agreement.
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
  // If the login values are refused, m_nPageStart stays 0, so the start button keeps doing
  // nothing.
  if (!StoreLoginValues(first, second)) return;
  m_nPageStart = 1;
  // The qualified call skips this class's override, which would navigate the page instead.
  DlgBaseFr::ActivateStartButton();  // the button's look only: the page stays
}

bool CUpdaterDlg6::OnSelectedRegion(const std::string& region, const std::string& server) {
  // A road already running goes on: a second one would merge the same patch folder into the same pack. So does a
  // road or a game start kept for a rebuild's end: a new region would change the login of the kept start.
  if (RoadRunning() || WaitsForRebuild() || StartAsked()) return false;
  // Example: region "2" and server "7" give "2_7".
  const std::string text = region + "_" + server;
  SLaunchInfo& info = theApp.m_LaunchInfo;
  // Uses >= because snprintf needs one byte for the terminator; a text that does not fit is
  // refused and nothing is changed.
  if (text.size() >= sizeof info.regionText) return false;
  std::snprintf(info.regionText, sizeof info.regionText, "%s", text.c_str());
  // The settings and error table are reloaded after the new text is stored, and only then is
  // info.regionIndex read for the label.
  LoadSettings();
  LoadErrorTable();
  m_regionLabel.SetText(ks::edition::IsRegionIndex(info.regionIndex) ? GetErrorText(kTextFirstRegion + info.regionIndex)
                                                                     : "");
  // The road starts last, after the region and its settings are in place.
  StartRoad();
  return true;
}

// ---- 7 ----

CUpdaterDlg7::CUpdaterDlg7(HWND parent) : CEditionWindow(Layout7(), parent) {}

std::string CUpdaterDlg7::PageAddress(int id) const {
  const std::string& site = GetPublisherSites().launcherSite;
  // Example: 1045 gives launcherSite + "/banner/", 1043 gives "/news/", and any other id, such as
  // 1044, gives "/login/".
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
  // The path is appended to the launcher site, e.g. "/event" for the events button.
  if (CExplorer2* page = Page(1043)) page->Navigate(GetPublisherSites().launcherSite + path);
}

// This window has no start button to enable: a finished update starts the game directly.
void CUpdaterDlg7::ActivateStartButton() { StartGame(); }

void CUpdaterDlg7::StartGame() {
  if (!MarkStarted()) return;
  // The only window that passes true; no parameter check or agreement runs first.
  if (!StartPublisherGame(true)) m_nStarted = 0;
}

void CUpdaterDlg7::OnPageStartGame(const std::string& first, const std::string& second) {
  if (!StoreLoginValues(first, second)) return;
  // Starts only when m_bReady is set; otherwise the start comes later through ActivateStartButton.
  if (m_bReady != 0) StartGame();
}

void CUpdaterDlg7::OnControl(int id) {
  const PublisherSites& sites = GetPublisherSites();
  // External sites open through OpenPage, while 1048 to 1051 navigate the embedded news page
  // instead.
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
