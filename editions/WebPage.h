#pragma once
// A web page inside a dialog. The page is a child control made when the dialog initialises, so the kind of page
// is chosen at run time and the browser is only loaded where one is wanted. A template may hold a placeholder
// control with the page's id (any class, a "Static" is enough), whose place, border and visibility the page
// takes; without one the page starts visible and of no size until the window moves it into place.
//   - BrowserPage: the WebBrowser control, hosted through the system's atl.dll (no class library needed);
//   - NullWebPage: draws the address it was given and nothing else (screenshots show which page a control got);
//   - FakeWebPage: a null view that records its navigations and lets a test play navigations of a page.
//
// Commands: a navigation to an address beginning with "app:" is always stopped. Its text after "app:" goes to
// the owner's command handler only when it comes from the owner's own Navigate, or from the top-level page of
// the control while that page is an https page on the host the owner named (AcceptCommands) or the one page the
// owner named (AcceptCommandsFromPage). A frame, a page of another host or any other page can give no command.
#include <windows.h>
#include <oaidl.h>

#include "AppUrlCommand.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class WebPage {
 public:
  // Receives the text after "app:" of an accepted command, on the dialog's thread.
  using CommandHandler = std::function<void(const std::string& commandText)>;

  WebPage() = default;
  virtual ~WebPage() = default;
  WebPage(const WebPage&) = delete;
  WebPage& operator=(const WebPage&) = delete;

  // Becomes control `id` of `dialog`. A placeholder control `id` is replaced: same rectangle, visibility, border
  // and z-order. False when the page could not be made (a placeholder then stays).
  virtual bool Attach(HWND dialog, int id) = 0;
  // Shows `address` (narrow text in the ANSI code page). An "app:" address given here is the owner's own
  // command and reaches the command handler like an accepted one. Nothing happens before Attach.
  void Navigate(const std::string& address);

  HWND Handle() const { return m_hWnd; }
  // The last address given to Navigate.
  const std::string& Address() const { return m_address; }

  // Accepts commands of the top-level page while it is an https page on `host` ("name" or "name:port") and
  // hands them to `handler`. Without this call only the owner's own "app:" navigations reach a handler.
  void AcceptCommands(std::string host, CommandHandler handler);
  // Accepts commands of the top-level page while it is `page` (its scheme, host and path, as configured; query
  // and fragment aside) and hands them to `handler`.
  void AcceptCommandsFromPage(std::string page, CommandHandler handler);
  // Removes the border that the placeholder may have brought.
  void RemoveBorder();
  void Move(int x, int y, int width, int height, bool repaint = true);

 protected:
  virtual void DoNavigate(const std::string& address) = 0;
  // Called for every navigation the control announces, before it happens. `topLevel`: the navigation is the
  // control's own (not a frame's); `topLevelPage`: the address the control shows now. True = stop it.
  bool BeforeNavigate(const std::wstring& address, bool topLevel, const std::wstring& topLevelPage);
  // Gives `window` (a child of `dialog` made by the implementation) the id `id`, in the place of the placeholder.
  static bool ReplacePlaceholder(HWND dialog, int id, HWND window);
  // Where the page goes: the placeholder's rectangle in dialog coordinates and its visibility, border and tab
  // stop bits, or an empty visible rectangle without a placeholder. False when `dialog` is no window.
  static bool PlaceholderFrame(HWND dialog, int id, RECT& rect, DWORD& style);

  HWND m_hWnd = nullptr;

 private:
  std::string m_address;
  std::wstring m_ownNavigation;  // set while Navigate runs: the control reports it synchronously
  bool m_inOwnNavigate = false;
  ks::pages::CommandPages m_commandPages;
  CommandHandler m_handler;
  friend class CExplorer2;
};

// The WebBrowser control ({8856F961-340A-11D0-A96B-00C04FD705A2}) in an "AtlAxWin" window, with a sink for
// its events. Everything is released when its window is destroyed.
class BrowserPage : public WebPage {
 public:
  BrowserPage();
  ~BrowserPage() override;

  bool Attach(HWND dialog, int id) override;
  // Navigation errors the control reported (event NavigateError), for tests.
  int NavigationErrors() const { return m_navigationErrors; }
  // Navigations the control announced (event BeforeNavigate2), for tests.
  int AnnouncedNavigations() const { return m_announced; }
  // The sink's IDispatch, so that tests can deliver events the way the control does.
  IDispatch* EventSink() const;

 private:
  class Sink;
  friend class Sink;
  void DoNavigate(const std::string& address) override;
  void OnBeforeNavigate2(DISPPARAMS* params);
  void Release();
  static LRESULT CALLBACK HostProc(HWND, UINT, WPARAM, LPARAM, UINT_PTR, DWORD_PTR);

  struct Com;
  std::unique_ptr<Com> m_com;
  int m_navigationErrors = 0;
  int m_announced = 0;
  bool m_oleInitialised = false;
};

// Draws the last address given to Navigate on a white field; no browser is loaded.
class NullWebPage : public WebPage {
 public:
  ~NullWebPage() override;
  bool Attach(HWND dialog, int id) override;

 protected:
  void DoNavigate(const std::string& address) override;

 private:
  static LRESULT CALLBACK WindowProc(HWND, UINT, WPARAM, LPARAM);
};

// A null view for tests: records every navigation the owner asked for and plays navigations of a page.
class FakeWebPage : public NullWebPage {
 public:
  struct Navigation {
    std::string address;
    bool stopped;
  };
  // The owner's Navigate calls in order, with whether each was stopped as a command.
  const std::vector<Navigation>& Navigations() const { return m_navigations; }
  // A navigation started by the page (a link or script): `address` from the frame or top-level page, while the
  // top-level page shows `topLevelPage` (UTF-8). True when it was stopped.
  bool PageNavigates(const std::string& address, bool topLevel, const std::string& topLevelPage);

 protected:
  void DoNavigate(const std::string& address) override;

 private:
  std::vector<Navigation> m_navigations;
};

// The page control member of an edition window (and of the companion window, as CWebBrowser2).
class CExplorer2 {
 public:
  // Makes the configured kind of page as control `id` of `dialog` (see WebPage::Attach); a null view when that
  // kind cannot be made here (no browser installed). False when not even that works.
  bool Create(HWND dialog, int id);
  // Nothing happens before Create.
  void Navigate(const std::string& address);
  // As WebPage::AcceptCommands and WebPage::AcceptCommandsFromPage; may come before Create.
  void AcceptCommands(std::string host, WebPage::CommandHandler handler);
  void AcceptCommandsFromPage(std::string page, WebPage::CommandHandler handler);
  void MoveWindow(int x, int y, int width, int height, bool repaint = true);
  void RemoveBorder();
  HWND Handle() const { return m_page ? m_page->Handle() : nullptr; }
  WebPage* Page() const { return m_page.get(); }

 private:
  std::unique_ptr<WebPage> m_page;
  ks::pages::CommandPages m_commandPages;
  WebPage::CommandHandler m_handler;
};
using CWebBrowser2 = CExplorer2;

// The kind of page that CExplorer2 makes: the browser control unless a program (a test) says otherwise.
using WebPageFactory = std::function<std::unique_ptr<WebPage>()>;
// Sets the factory for this process and returns the previous one; an empty factory restores the browser.
WebPageFactory SetWebPageFactory(WebPageFactory factory);
std::unique_ptr<WebPage> CreateWebPage();

// `text` (UTF-16) in the thread's ANSI code page with no best-fit mapping: false when some character has no
// exact counterpart there (a look-alike must not pass for the real character).
bool NarrowExactly(const std::wstring& text, std::string& narrow);
// `text` from the thread's ANSI code page to UTF-16.
std::wstring WidenAnsi(const std::string& text);
