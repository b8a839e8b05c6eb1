/*
 * Runs the server choice as a modal dialog. OnInitDialog builds the skinned list and the three
 * buttons and fills the list from m_Servers, and WM_COMMAND clicks go to the connect, close and
 * homepage handlers. Connect ends the dialog with the selected index only when that entry is
 * listed and enabled. Close ends it and posts a quit. Homepage hands the rights page address to
 * m_openPage. Painting draws the background bitmap into the client rectangle, then resizes the
 * window to the bitmap's size.
 */
#include "SelectServerDlg.h"

#include <shellapi.h>

#include <algorithm>

#include "EditionResources.h"
#include "config/LauncherConfig.h"
#include "platform/App.h"

namespace {
// The list's place in dialog client coordinates is written as left, top, left plus width, top plus
// height: 352 by 144 pixels at (84, 122).
constexpr RECT kListRect = {84, 122, 84 + 352, 122 + 144};
constexpr int kListItemHeight = 20;
constexpr int kListScrollWidth = 20;
constexpr int kListMargin = 5;
constexpr POINT kConnectPosition = {260, 284};
constexpr POINT kClosePosition = {356, 284};
constexpr POINT kHomepagePosition = {164, 284};

void OpenWithDefaultHandler(const std::string& address) {
  ::ShellExecuteA(nullptr, "open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}
}  // namespace

CSelectServerDlg::CSelectServerDlg(HWND parent)
    : ks::Dialog(IDD_SELECT_SERVER, parent), m_openPage(OpenWithDefaultHandler) {}

CSelectServerDlg::~CSelectServerDlg() {
  if (m_background != nullptr) ::DeleteObject(m_background);
}

// Every trailing slash is stripped before appending, so a home page ending in several slashes
// still gives exactly one before right.asp. A home page made only of slashes gives "/right.asp".
std::string CSelectServerDlg::RightsPageUrl() {
  std::string home = CLauncherConfig::GetInstance().GetHomePageUrl();
  if (home.empty()) return {};
  while (!home.empty() && home.back() == '/')
    home.pop_back();
  return home + "/right.asp";
}

void CSelectServerDlg::DoDataExchange(ks::DataExchange& dx) {
  dx.Control(IDC_SERVER_HOMEPAGE, m_btnHomepage);
  dx.Control(IDC_SERVER_CLOSE, m_btnClose);
  dx.Control(IDC_SERVER_CONNECT, m_btnConnect);
}

bool CSelectServerDlg::OnInitDialog() {
  ks::Dialog::OnInitDialog();
  const HINSTANCE resources = ks::App::ResourceInstance();
  m_background = ::LoadBitmapA(resources, MAKEINTRESOURCEA(IDB_SERVER_BACKGROUND));

  m_ServerList.Create(m_hWnd, kListRect.left, kListRect.top, kListRect.right - kListRect.left,
                      kListRect.bottom - kListRect.top, kListScrollWidth, kListItemHeight, WS_CHILD | WS_VISIBLE);
  HFONT font = ::CreateFontA(15, 0, 0, 200, 600, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_STROKE_PRECIS,
                             CLIP_STROKE_PRECIS, DRAFT_QUALITY, VARIABLE_PITCH | FF_ROMAN, "굴림");
  m_ServerList.SetFont(font);
  if (font != nullptr) ::DeleteObject(font);

  m_ServerList.m_bTextShadow = TRUE;
  m_ServerList.m_nMargin = kListMargin;
  m_ServerList.Layout();
  m_ServerList.m_crText = RGB(255, 255, 255);
  m_ServerList.m_bSkinned = TRUE;
  m_ServerList.SetBackgroundBitmap(IDB_SERVER_LIST);
  m_ServerList.SetUpBitmap(IDB_SERVER_LIST_UP);
  m_ServerList.SetDownBitmap(IDB_SERVER_LIST_DOWN);
  m_ServerList.SetThumbBitmap(IDB_SERVER_LIST_THUMB);
  m_ServerList.m_crSelection = RGB(255, 0, 0);
  m_ServerList.m_nSelected = 0;

  // Clamping the creator's count to 0..kMaxServers means a negative or too large m_nServerCount
  // reads no entry outside m_Servers. With 12, only the first 10 are listed.
  const int count = std::clamp(m_nServerCount, 0, kMaxServers);
  for (int i = 0; i < count; ++i) {
    // The buffer is one byte longer than the name field and zero-filled, so copying the whole
    // field always leaves a terminator at the end.
    char name[sizeof(m_Servers[i].name) + 1] = {};
    std::copy_n(m_Servers[i].name, sizeof(m_Servers[i].name), name);  // a full name has no terminator of its own
    m_ServerList.AddString(name);
  }

  // Each button is bound to its position, so all three load the same bitmap strip and differ only
  // in where they sit.
  const struct {
    CImageButton& button;
    POINT at;
  } buttons[] = {{m_btnConnect, kConnectPosition}, {m_btnClose, kClosePosition}, {m_btnHomepage, kHomepagePosition}};
  for (const auto& b : buttons) {
    b.button.LoadBitmapStrip(IDB_SERVER_BUTTON, TRUE, CImageButton::kMaskColour);
    b.button.Move(b.at.x, b.at.y);
  }
  return true;
}

void CSelectServerDlg::OnConnect() {
  const int selected = m_ServerList.m_nSelected;
  const int count = std::clamp(m_nServerCount, 0, kMaxServers);
  // The same clamped range as the list fill is checked here, so a selection past the listed
  // servers or on a disabled entry leaves the dialog open.
  if (selected < 0 || selected >= count || m_Servers[selected].enabled == 0) return;
  EndDialog(selected);
}

void CSelectServerDlg::OnClose() {
  EndDialog(kResultClosed);
  ::PostQuitMessage(0);
}

void CSelectServerDlg::OnHomepage() {
  const std::string address = RightsPageUrl();
  // Nothing happens when no home page is configured or when m_openPage has been emptied.
  if (!address.empty() && m_openPage) m_openPage(address);
}

bool CSelectServerDlg::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = ::BeginPaint(m_hWnd, &paint);
      // The bitmap's size is read only to resize the window after painting. When GetObjectA fails,
      // size stays zero and the window keeps its size.
      BITMAP size = {};
      if (m_background != nullptr && ::GetObjectA(m_background, sizeof(size), &size) != 0) {
        RECT client;
        ::GetClientRect(m_hWnd, &client);
        DrawBitmap(dc, m_background, client, 0, 0, SRCCOPY);
      }
      ::EndPaint(m_hWnd, &paint);
      if (size.bmWidth > 0 && size.bmHeight > 0)
        ::SetWindowPos(m_hWnd, nullptr, 0, 0, size.bmWidth, size.bmHeight, SWP_NOMOVE | SWP_NOZORDER);
      result = 0;
      return true;
    }
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORDLG:
      // A null brush leaves buttons, static controls and the dialog unfilled, so the painted
      // background shows through.
      result = reinterpret_cast<LRESULT>(::GetStockObject(NULL_BRUSH));
      return true;
    case WM_COMMAND:
      // Only button clicks are handled here; other notifications, and clicks on other ids, fall to
      // the default handling.
      if (HIWORD(wParam) != BN_CLICKED) return false;
      switch (LOWORD(wParam)) {
        case IDC_SERVER_CONNECT:
          OnConnect();
          return true;
        case IDC_SERVER_CLOSE:
          OnClose();
          return true;
        case IDC_SERVER_HOMEPAGE:
          OnHomepage();
          return true;
      }
      return false;
  }
  return false;
}
