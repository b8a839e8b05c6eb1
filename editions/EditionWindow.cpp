/*
 * Runs the shared part of the edition windows over an EditionLayout. The constructor makes one
 * button object per layout entry, and DoDataExchange binds each one to its control by the same
 * index. OnInitDialog then sizes and centres the window, loads the background, shows the pages and
 * places the buttons. It also starts the progress animation timer, loads settings and the error
 * table, calls the subclass's extras and may start the update road. OnMessage routes paint, the
 * timer, dragging by hit test and button clicks to virtual hooks. The start helpers check the
 * login values before a game command line is built.
 */
#include "EditionWindow.h"

#include <cstdio>
#include <cstring>

#include "AgreementDlg.h"
#include "EditionText.h"
#include "LauncherApp.h"
#include "config/LauncherConfig.h"
#include "net/SocketLayer.h"
#include "platform/App.h"

CEditionWindow::CEditionWindow(const EditionLayout& layout, HWND parent)
    : DlgBaseFr(layout.templateId, parent), m_layout(layout) {
  // m_buttons is kept parallel to m_layout.buttons; Button and DoDataExchange both rely on the
  // shared index.
  for (const EditionButton& b : m_layout.buttons) {
    m_buttons.push_back(std::make_unique<CImageButton>());
    // The flag must be set before LoadBitmapStrip, which uses it to cut the strip into 3 or 4
    // images.
    m_buttons.back()->m_bFourImages = b.fourImages ? TRUE : FALSE;
  }
  m_hIcon = ::LoadIconA(ks::App::ResourceInstance(), MAKEINTRESOURCEA(128));
  // With no bound start control a spare button takes its place; Button can still return null when
  // no layout entry has startId.
  m_pStartButton = m_layout.startId != 0 ? Button(m_layout.startId) : &m_unboundStart;
  // Null when the layout has no button with exitId.
  m_pSecondButton = Button(m_layout.exitId);
}

CEditionWindow::~CEditionWindow() {
  if (m_font != nullptr) ::DeleteObject(m_font);
  if (m_regionBitmap != nullptr) ::DeleteObject(m_regionBitmap);
  if (m_region != nullptr && !m_regionApplied) ::DeleteObject(m_region);  // an applied region is the system's
}

CImageButton* CEditionWindow::Button(int id) {
  // A linear search; with duplicate ids the first entry wins.
  for (size_t i = 0; i < m_layout.buttons.size(); ++i)
    if (m_layout.buttons[i].id == id) return m_buttons[i].get();
  return nullptr;
}

CExplorer2* CEditionWindow::Page(int id) {
  // Pages exist only after ShowPages, so before it this finds nothing and returns null.
  for (size_t i = 0; i < m_layout.pages.size() && i < m_pages.size(); ++i)
    if (m_layout.pages[i].id == id) return m_pages[i].get();
  return nullptr;
}

std::string CEditionWindow::PageAddress(int id) const {
  // The edition's web page addresses, in the order of the window's pages.
  for (size_t i = 0; i < m_layout.pages.size(); ++i)
    if (m_layout.pages[i].id == id) return CLauncherConfig::GetInstance().GetWebUrl(static_cast<int>(i));
  // Empty for an id that is not one of the layout's pages.
  return std::string();
}

void CEditionWindow::ShowPages() {
  for (const EditionPageSlot& slot : m_layout.pages) {
    // The object is kept even when Create fails, so m_pages stays parallel to m_layout.pages for
    // Page.
    m_pages.push_back(std::make_unique<CExplorer2>());
    CExplorer2& page = *m_pages.back();
    if (!page.Create(m_hWnd, slot.id)) continue;
    page.Navigate(PageAddress(slot.id));
    // MoveWindow takes a width and height, so they are derived from the right and bottom edges.
    page.MoveWindow(slot.place.left, slot.place.top, slot.place.right - slot.place.left,
                    slot.place.bottom - slot.place.top);
    if (slot.noBorder) page.RemoveBorder();
  }
}

int CEditionWindow::OnCreate() {
  ::SetWindowTextA(m_hWnd, kWindowTitle);
  return 0;
}

void CEditionWindow::DoDataExchange(ks::DataExchange& dx) {
  for (size_t i = 0; i < m_layout.buttons.size(); ++i)
    dx.Control(m_layout.buttons[i].id, *m_buttons[i]);
}

bool CEditionWindow::OnInitDialog() {
  ks::Dialog::OnInitDialog();
  ::SendMessageA(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
  ::SendMessageA(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

  // The window has a fixed size in pixels, whatever its template's dialog units come to.
  const int x = (::GetSystemMetrics(SM_CXSCREEN) - m_layout.width) / 2;
  // Example: a 1920-wide screen and a width of 800 give x = 560.
  const int y = (::GetSystemMetrics(SM_CYSCREEN) - m_layout.height) / 2;
  ::SetWindowPos(m_hWnd, HWND_NOTOPMOST, x, y, m_layout.width, m_layout.height, SWP_NOACTIVATE);

  // m_Background is freed before reloading, so running the set-up again does not leak it.
  if (m_Background != nullptr) ::DeleteObject(m_Background);
  m_Background = ::LoadBitmapA(ks::App::ResourceInstance(), MAKEINTRESOURCEA(m_layout.background));

  ShowPages();

  if (m_layout.startId != 0 && m_pStartButton != nullptr) {
    // Forcing four images here, before the button loop loads the strips, gives the start button
    // its disabled image.
    m_pStartButton->m_bFourImages = TRUE;
    m_pStartButton->Disable();
  }
  for (size_t i = 0; i < m_layout.buttons.size(); ++i) {
    const EditionButton& b = m_layout.buttons[i];
    m_buttons[i]->LoadBitmapStrip(b.bitmap, TRUE, CImageButton::kMaskColour);
    m_buttons[i]->Move(b.x, b.y);
  }

  m_Progress.owner = m_hWnd;
  m_Progress.rect = m_layout.bar;
  m_Progress.LoadBitmap(m_layout.barBitmap);
  // The bar's shown value defaults to 1, so setting both values to 0 starts it empty without an
  // animation down from full.
  m_Progress.SetBoth(0.0f);
  ::SetTimer(m_hWnd, kAnimationTimer, 50, nullptr);

  m_StatusLabel.owner = m_DetailLabel.owner = m_hWnd;
  m_StatusLabel.rect = m_layout.status;
  m_DetailLabel.rect = m_layout.detail;
  // The detail text is drawn against the right edge of its rectangle.
  m_DetailLabel.rightAlign = 1;

  InitWinsock();
  LoadSettings();
  LoadErrorTable();
  // After the table: the extras show texts of it (the region label).
  SetUpExtras();
  if (StartsRoadAtOnce()) StartRoad();

  // OnPaint selects this font only when it exists; otherwise the device context keeps its default
  // font.
  if (m_layout.font) m_font = ::CreateFontA(14, 0, 0, 0, 400, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, "Tahoma");
  if (m_layout.region) {
    // The background is loaded a second time for the region, apart from m_Background, and freed in
    // the destructor.
    m_regionBitmap = ::LoadBitmapA(ks::App::ResourceInstance(), MAKEINTRESOURCEA(m_layout.background));
    m_region = CreateRegionFromBitmap(m_regionBitmap, RGB(255, 0, 255), RGB(255, 0, 255));
    // Once SetWindowRgn succeeds the system owns the region, so the destructor must not delete it.
    if (m_region != nullptr) m_regionApplied = ::SetWindowRgn(m_hWnd, m_region, TRUE) != 0;
  }
  return true;
}

std::string CEditionWindow::PatchFolder() const {
  try {
    return CLauncherConfig::GetInstance().GetPatchFolder();
  } catch (const std::exception&) {
    CLauncherConfig::GetInstance().ShowRegistryError();
    return m_strInstallPath + "\\Version";
  }
}

void CEditionWindow::StartRoad() { StartMergeThread(PatchFolder()); }

void CEditionWindow::OnStartPressed() {
  // Presses before the window is ready are ignored; the disabled look alone does not stop the
  // command.
  if (m_bReady != 0) StartGame();
}

bool CEditionWindow::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  switch (msg) {
    case WM_PAINT:
      OnPaint();
      result = 0;
      return true;
    case WM_ERASEBKGND:
      result = 1;  // the paint covers the whole client area
      return true;
    case WM_TIMER:
      if (wParam == kAnimationTimer) m_Progress.Step();
      break;  // and on to the base dialog's timers
    case WM_NCHITTEST: {
      // The short casts keep negative screen coordinates, as on a monitor to the left of the
      // primary one.
      POINT client = {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
      ::ScreenToClient(m_hWnd, &client);
      // Returning false lets the base dialog do its normal hit test.
      if (!DragsAt(client)) return false;
      // Reporting the caption lets the user drag the captionless window by its body.
      result = HTCAPTION;
      return true;
    }
    case WM_COMMAND:
      if (HIWORD(wParam) == BN_CLICKED) {
        const int id = LOWORD(wParam);
        // Exit is tested first, so it wins if a layout gives start and exit the same id.
        if (id == m_layout.exitId) {
          Exit();
          return true;
        }
        // The startId test keeps a control whose id is 0 from counting as start when start is
        // unbound.
        if (m_layout.startId != 0 && id == m_layout.startId) {
          OnStartPressed();
          return true;
        }
        // Clicks on controls outside the layout fall through to the base dialog.
        if (Button(id) != nullptr) {
          OnControl(id);
          return true;
        }
      }
      break;
    default:
      break;
  }
  return DlgBaseFr::OnMessage(msg, wParam, lParam, result);
}

void CEditionWindow::OnPaint() {
  PAINTSTRUCT paint;
  HDC dc = ::BeginPaint(m_hWnd, &paint);
  // SelectObject returns the font it replaces, which is put back before EndPaint.
  HGDIOBJ previousFont = m_font != nullptr ? ::SelectObject(dc, m_font) : nullptr;
  ::SetBkMode(dc, TRANSPARENT);
  RECT client;
  ::GetClientRect(m_hWnd, &client);
  // The background covers the client area, which is why WM_ERASEBKGND does nothing.
  DrawBitmap(dc, m_Background, client, 0, 0, SRCCOPY);
  PaintParts(dc);
  if (previousFont != nullptr) ::SelectObject(dc, previousFont);
  ::EndPaint(m_hWnd, &paint);
}

void CEditionWindow::PaintParts(HDC dc) {
  if (m_layout.paint == EditionLayout::Paint::LabelsThenBar) {
    m_StatusLabel.Draw(dc);
    m_DetailLabel.Draw(dc);
    m_Progress.Draw(dc);
    return;
  }
  // The digit and percent layouts draw only the bar and status line here; any other parts come
  // from the window's own override.
  m_Progress.Draw(dc);
  m_StatusLabel.Draw(dc);
  if (m_layout.paint == EditionLayout::Paint::BarThenLabels) m_DetailLabel.Draw(dc);
}

INT_PTR CEditionWindow::RunAgreement() {
  CAgreementDlg agreement(m_hWnd);
  agreement.m_pFileSystem = &m_Pack;
  // snprintf cuts an install path that is too long to the buffer and still ends it with a
  // terminator.
  std::snprintf(agreement.m_szInstallPath, sizeof agreement.m_szInstallPath, "%s", m_strInstallPath.c_str());
  return agreement.DoModal();
}

namespace {
// strnlen stops at the field size, so a field filled to the end without a terminator is still read
// within bounds.
std::string FieldText(const char* field, size_t size) { return std::string(field, ::strnlen(field, size)); }
}  // namespace

bool CEditionWindow::StoreLoginValues(const std::string& first, const std::string& second) {
  using ks::edition::IsSafeArgument;
  using ks::edition::kMaxLoginValueChars;
  // The values are refused once the start was asked for, so the game keeps the login it was asked
  // with.
  if (StartAsked()) return false;
  if (!IsSafeArgument(first, kMaxLoginValueChars) || !IsSafeArgument(second, kMaxLoginValueChars)) return false;
  SLaunchInfo& info = theApp.m_LaunchInfo;
  std::snprintf(info.loginId, sizeof info.loginId, "%s", first.c_str());
  std::snprintf(info.loginKey, sizeof info.loginKey, "%s", second.c_str());
  return true;
}

bool CEditionWindow::LaunchParametersWrong() {
  // Launch parameters longer than 2 characters are accepted; anything shorter shows the message
  // and closes the window.
  if (::strnlen(theApp.m_szLaunchParams, sizeof theApp.m_szLaunchParams) > 2) return false;
  ShowMessage("updater parameters wrong");
  CloseAfterStart(false);
  return true;
}

bool CEditionWindow::StartPublisherGame(bool closeWithQuit) {
  const SLaunchInfo& info = theApp.m_LaunchInfo;
  ks::edition::GameLogin login;
  login.firstLogin = FieldText(info.loginId, sizeof info.loginId);
  login.secondLogin = FieldText(info.loginKey, sizeof info.loginKey);
  login.loginText = m_strLoginText;
  login.updateServerPort = m_nUpdateServerPort;
  login.serverVersion = m_nServerVersion;
  login.regionIndex = info.regionIndex;
  login.publisherText = FieldText(info.publisherText, sizeof info.publisherText);
  login.publisherNumber = info.publisherNumber;
  std::string parameters;
  // On refusal the failure is logged and shown, and no game is started.
  if (!ks::edition::PublisherGameParameters(login, parameters)) {
    theApp.WriteLog("game::err::parameters \n");
    ShowUpdateFailed();
    return false;
  }
  LaunchGameAndClose(parameters, closeWithQuit);
  return true;
}
