/*
 * Hosts the embedded web pages of the edition windows behind the WebPage interface. CExplorer2
 * builds a page through a replaceable factory (BrowserPage by default), falls back to NullWebPage,
 * which only paints the address, and forwards navigation, moves and command settings to whichever
 * page it holds. Every navigation to an "app:" address is stopped in BeforeNavigate. It reaches
 * the command handler only if it is the owner's own Navigate call, or a top-level navigation from
 * the allowed page. FakeWebPage records navigations and can simulate page-raised ones. The ANSI,
 * UTF-8 and UTF-16 conversions decide what counts as an exact match.
 */
#include "WebPage.h"

#include "AppUrlCommand.h"

namespace {

// Function-local static; it stays empty until SetWebPageFactory fills it.
WebPageFactory& Factory() {
  static WebPageFactory factory;
  return factory;
}

// Two passes: the first call measures, the second fills a string of exactly that length. Empty
// input or a failed measurement gives an empty string.
std::wstring WideFromUtf8(const std::string& text) {
  if (text.empty()) return {};
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// rfind from position 0 is a prefix test, and it is case-sensitive: "APP:" does not match.
bool StartsWithAppPrefix(const std::wstring& address) { return address.rfind(L"app:", 0) == 0; }

constexpr char kNullPageClass[] = "KsNullWebPage";

}  // namespace

// Succeeds only if every character has an exact counterpart in the thread's code page. On failure,
// narrow is left empty. Empty input succeeds with an empty result.
bool NarrowExactly(const std::wstring& text, std::string& narrow) {
  narrow.clear();
  if (text.empty()) return true;
  UINT codePage = CP_THREAD_ACP;
  CPINFOEXA info{};
  // CP_THREAD_ACP is resolved to the real code page number so that a UTF-8 code page can be
  // recognised.
  if (::GetCPInfoExA(CP_THREAD_ACP, 0, &info)) codePage = info.CodePage;
  // UTF-8 holds every character; there the flags and the default-character report are not allowed.
  const bool utf8 = codePage == CP_UTF8;
  // WC_NO_BEST_FIT_CHARS plus the default-character report reject a look-alike or default
  // character standing in for a missing one.
  const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL usedDefault = FALSE;
  const int size = static_cast<int>(text.size());
  const int length =
      ::WideCharToMultiByte(codePage, flags, text.data(), size, nullptr, 0, nullptr, utf8 ? nullptr : &usedDefault);
  if (length <= 0 || usedDefault) return false;
  std::string result(static_cast<size_t>(length), '\0');
  // The second pass is checked the same way, both for its length and for the default character.
  if (::WideCharToMultiByte(codePage, flags, text.data(), size, result.data(), length, nullptr,
                            utf8 ? nullptr : &usedDefault) != length ||
      usedDefault)
    return false;
  narrow = std::move(result);
  return true;
}

// Converts from the thread's ANSI code page, the same one NarrowExactly uses, so the owner's
// address compares with what the control reports.
std::wstring WidenAnsi(const std::string& text) {
  if (text.empty()) return {};
  const int length = ::MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// ---- WebPage ----

void WebPage::Navigate(const std::string& address) {
  if (m_hWnd == nullptr) return;
  m_address = address;
  // The expected address and the flag are set before DoNavigate, so a BeforeNavigate raised during
  // that call recognises the owner's navigation. Both are cleared afterwards, so later navigations
  // do not count.
  m_ownNavigation = WidenAnsi(address);
  m_inOwnNavigate = true;
  DoNavigate(address);
  m_inOwnNavigate = false;
  m_ownNavigation.clear();
}

void WebPage::AcceptCommands(std::string host, CommandHandler handler) {
  // The host form, with an empty page; any earlier setting and handler are replaced.
  m_commandPages = {std::move(host), std::string()};
  m_handler = std::move(handler);
}

void WebPage::AcceptCommandsFromPage(std::string page, CommandHandler handler) {
  // The exact-page form, with an empty host.
  m_commandPages = {std::string(), std::move(page)};
  m_handler = std::move(handler);
}

bool WebPage::BeforeNavigate(const std::wstring& address, bool topLevel, const std::wstring& topLevelPage) {
  // Returning false lets an ordinary address load; true stops the navigation.
  if (!StartsWithAppPrefix(address)) return false;
  // From here on the navigation is stopped, whatever becomes of the command.
  const bool fromOwner = m_inOwnNavigate && topLevel && address == m_ownNavigation;
  std::string page;
  // A command from a page needs a top-level navigation whose page name narrows exactly and passes
  // Accepts.
  const bool fromCommandPage = topLevel && NarrowExactly(topLevelPage, page) && m_commandPages.Accepts(page);
  if (!fromOwner && !fromCommandPage) return true;
  std::string narrow;
  // The command itself must also narrow exactly, or it is dropped.
  if (!NarrowExactly(address, narrow)) return true;
  if (m_handler) {
    // The handler may navigate again or close the window; keep it alive while it runs.
    const CommandHandler handler = m_handler;
    // The text after the first kAppPrefix.size() characters reaches the handler.
    handler(narrow.substr(ks::pages::kAppPrefix.size()));
  }
  return true;
}

void WebPage::RemoveBorder() {
  if (m_hWnd == nullptr) return;
  const LONG_PTR style = ::GetWindowLongPtrA(m_hWnd, GWL_STYLE);
  ::SetWindowLongPtrA(m_hWnd, GWL_STYLE, style & ~static_cast<LONG_PTR>(WS_BORDER));
  ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
}

void WebPage::Move(int x, int y, int width, int height, bool repaint) {
  if (m_hWnd != nullptr) ::MoveWindow(m_hWnd, x, y, width, height, repaint ? TRUE : FALSE);
}

bool WebPage::PlaceholderFrame(HWND dialog, int id, RECT& rect, DWORD& style) {
  if (dialog == nullptr || !::IsWindow(dialog)) return false;
  HWND placeholder = ::GetDlgItem(dialog, id);
  if (placeholder == nullptr) {
    // No placeholder: a visible page of no size, until the window places it.
    rect = {};
    style = WS_VISIBLE;
    return true;
  }
  ::GetWindowRect(placeholder, &rect);
  ::MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
  // Only the visible, border and tab-stop bits of the placeholder carry over.
  style = static_cast<DWORD>(::GetWindowLongPtrA(placeholder, GWL_STYLE)) & (WS_VISIBLE | WS_BORDER | WS_TABSTOP);
  return true;
}

bool WebPage::ReplacePlaceholder(HWND dialog, int id, HWND window) {
  if (window == nullptr) return false;
  HWND placeholder = ::GetDlgItem(dialog, id);
  if (placeholder == window) return false;
  if (placeholder != nullptr) {
    ::SetWindowPos(window, placeholder, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    ::DestroyWindow(placeholder);
  }
  ::SetWindowLongPtrA(window, GWLP_ID, id);
  return true;
}

// ---- NullWebPage ----

bool NullWebPage::Attach(HWND dialog, int id) {
  // A page attaches once; a second call fails.
  if (m_hWnd != nullptr) return false;
  RECT rect{};
  DWORD style = 0;
  if (!PlaceholderFrame(dialog, id, rect, style)) return false;
  const HINSTANCE instance = ::GetModuleHandleA(nullptr);
  WNDCLASSA existing{};
  // The class is registered on first use and reused afterwards.
  if (!::GetClassInfoA(instance, kNullPageClass, &existing)) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = &WindowProc;
    wc.hInstance = instance;
    wc.hCursor = ::LoadCursor(nullptr, IDC_ARROW);
    wc.lpszClassName = kNullPageClass;
    if (!::RegisterClassA(&wc)) return false;
  }
  // Created without an id first: the placeholder still holds it until it goes.
  HWND window = ::CreateWindowExA(0, kNullPageClass, "", WS_CHILD | WS_CLIPSIBLINGS | style, rect.left, rect.top,
                                  rect.right - rect.left, rect.bottom - rect.top, dialog, nullptr, instance, this);
  if (window == nullptr) return false;
  m_hWnd = window;
  if (!ReplacePlaceholder(dialog, id, window)) {
    ::DestroyWindow(window);
    return false;
  }
  return true;
}

NullWebPage::~NullWebPage() {
  if (m_hWnd == nullptr) return;
  ::SetWindowLongPtrA(m_hWnd, GWLP_USERDATA, 0);
  ::DestroyWindow(m_hWnd);
}

void NullWebPage::DoNavigate(const std::string& address) {
  // A null view announces the owner's navigation as the control would, then shows the address.
  if (BeforeNavigate(WidenAnsi(address), true, L"")) return;
  ::SetWindowTextA(m_hWnd, address.c_str());
  ::InvalidateRect(m_hWnd, nullptr, TRUE);
}

LRESULT CALLBACK NullWebPage::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_NCCREATE:
      ::SetWindowLongPtrA(hwnd, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams));
      break;
    case WM_NCDESTROY:
      // The page forgets a window that went with its dialog.
      if (auto* page = reinterpret_cast<NullWebPage*>(::GetWindowLongPtrA(hwnd, GWLP_USERDATA))) page->m_hWnd = nullptr;
      break;
    case WM_ERASEBKGND:
      // Nonzero return skips erasing, since WM_PAINT fills the whole client area.
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = ::BeginPaint(hwnd, &ps);
      RECT client;
      ::GetClientRect(hwnd, &client);
      ::FillRect(dc, &client, static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH)));
      ::FrameRect(dc, &client, static_cast<HBRUSH>(::GetStockObject(GRAY_BRUSH)));
      // Addresses longer than 1023 characters are cut off in the painted text.
      char text[1024] = {};
      ::GetWindowTextA(hwnd, text, sizeof(text));
      RECT inner = client;
      ::InflateRect(&inner, -4, -4);
      ::SetBkMode(dc, TRANSPARENT);
      ::SetTextColor(dc, RGB(0, 0, 128));
      HGDIOBJ previous = ::SelectObject(dc, ::GetStockObject(DEFAULT_GUI_FONT));
      ::DrawTextA(dc, text, -1, &inner, DT_LEFT | DT_TOP | DT_WORDBREAK | DT_NOPREFIX);
      ::SelectObject(dc, previous);
      ::EndPaint(hwnd, &ps);
      return 0;
    }
  }
  return ::DefWindowProcA(hwnd, msg, wParam, lParam);
}

// ---- FakeWebPage ----

void FakeWebPage::DoNavigate(const std::string& address) {
  const size_t before = m_navigations.size();
  m_navigations.push_back({address, false});
  const bool stopped = BeforeNavigate(WidenAnsi(address), true, L"");
  // The handler may have navigated again in between; the entry is found by position.
  m_navigations[before].stopped = stopped;
  if (stopped) return;
  ::SetWindowTextA(m_hWnd, address.c_str());
  ::InvalidateRect(m_hWnd, nullptr, TRUE);
}

bool FakeWebPage::PageNavigates(const std::string& address, bool topLevel, const std::string& topLevelPage) {
  // Simulates a navigation raised by the page. Its UTF-8 inputs are widened, unlike the owner's
  // ANSI path.
  return BeforeNavigate(WideFromUtf8(address), topLevel, WideFromUtf8(topLevelPage));
}

// ---- CExplorer2 and the factory ----

WebPageFactory SetWebPageFactory(WebPageFactory factory) {
  // The previous factory is returned so the caller can restore it.
  WebPageFactory previous = std::move(Factory());
  Factory() = std::move(factory);
  return previous;
}

std::unique_ptr<WebPage> CreateWebPage() {
  if (Factory()) return Factory()();
  // With no factory set, the real browser page is used.
  return std::make_unique<BrowserPage>();
}

bool CExplorer2::Create(HWND dialog, int id) {
  if (m_page) return false;
  std::unique_ptr<WebPage> page = CreateWebPage();
  // A null page from the factory or a failed Attach falls back to NullWebPage; if that fails too,
  // Create returns false.
  if (!page || !page->Attach(dialog, id)) {
    page = std::make_unique<NullWebPage>();
    if (!page->Attach(dialog, id)) return false;
  }
  m_page = std::move(page);
  // Command settings made before the page existed are copied onto it.
  if (m_handler || !m_commandPages.Empty()) {
    m_page->m_commandPages = m_commandPages;
    m_page->m_handler = m_handler;
  }
  return true;
}

void CExplorer2::Navigate(const std::string& address) {
  if (m_page) m_page->Navigate(address);
}

void CExplorer2::AcceptCommands(std::string host, WebPage::CommandHandler handler) {
  m_commandPages = {std::move(host), std::string()};
  m_handler = std::move(handler);
  // Also kept on the explorer, so a page created later by Create receives them.
  if (m_page) m_page->AcceptCommands(m_commandPages.httpsHost, m_handler);
}

void CExplorer2::AcceptCommandsFromPage(std::string page, WebPage::CommandHandler handler) {
  m_commandPages = {std::string(), std::move(page)};
  m_handler = std::move(handler);
  if (m_page) m_page->AcceptCommandsFromPage(m_commandPages.page, m_handler);
}

void CExplorer2::MoveWindow(int x, int y, int width, int height, bool repaint) {
  if (m_page) m_page->Move(x, y, width, height, repaint);
}

void CExplorer2::RemoveBorder() {
  if (m_page) m_page->RemoveBorder();
}
