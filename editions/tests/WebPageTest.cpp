// The page control under wine: the real browser control stops "app:" navigations and hands over only the
// commands it may accept; the null view and the fake take the placeholder's place and follow the same rules.
#include <gtest/gtest.h>

#include <exdisp.h>

#include <string>
#include <vector>

#include "AppUrlCommand.h"
#include "LauncherApp.h"
#include "WebPage.h"
#include "WindowTestSupport.h"

namespace {

constexpr int kPageId = 1042;

// A top-level window with a placeholder control for the page.
class Host {
 public:
  Host() {
    m_window = ::CreateWindowExA(0, "STATIC", "host", WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 50, 50, 420, 300,
                                 nullptr, nullptr, nullptr, nullptr);
    m_placeholder =
        ::CreateWindowExA(0, "STATIC", "placeholder", WS_CHILD | WS_VISIBLE | WS_BORDER, 10, 20, 380, 240, m_window,
                          reinterpret_cast<HMENU>(static_cast<INT_PTR>(kPageId)), nullptr, nullptr);
  }
  ~Host() { ::DestroyWindow(m_window); }
  HWND Window() const { return m_window; }
  HWND Placeholder() const { return m_placeholder; }

 private:
  HWND m_window = nullptr;
  HWND m_placeholder = nullptr;
};

RECT ChildRect(HWND parent, HWND child) {
  RECT rect;
  ::GetWindowRect(child, &rect);
  ::MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

// The portal window's handling, as the edition window does it: parse, then store in the launch data.
WebPage::CommandHandler StoreIntoLaunchInfo(std::vector<std::string>& received) {
  return [&received](const std::string& text) {
    received.push_back(text);
    ks::pages::StoreAppUrlCommand(ks::pages::ParseAppUrlCommand(text, ks::pages::AppCommandSet::Portal),
                                  theApp.m_LaunchInfo);
  };
}

void ResetLaunchInfo() { theApp.m_LaunchInfo = SLaunchInfo(); }

// Delivers BeforeNavigate2 to `sink` the way the control does: seven arguments in reverse order.
struct Event {
  VARIANT args[7];
  VARIANT urlValue;
  VARIANT_BOOL cancel[2] = {VARIANT_FALSE, 0x1234};  // [1] guards the bytes after the flag

  Event(IDispatch* navigator, const wchar_t* url) {
    for (VARIANT& a : args)
      ::VariantInit(&a);
    ::VariantInit(&urlValue);
    urlValue.vt = VT_BSTR;
    urlValue.bstrVal = ::SysAllocString(url);
    args[6].vt = VT_DISPATCH;
    args[6].pdispVal = navigator;
    args[5].vt = VT_BYREF | VT_VARIANT;
    args[5].pvarVal = &urlValue;
    args[0].vt = VT_BYREF | VT_BOOL;
    args[0].pboolVal = &cancel[0];
  }
  ~Event() { ::VariantClear(&urlValue); }
  void Deliver(IDispatch* sink) {
    DISPPARAMS params{args, nullptr, 7, 0};
    sink->Invoke(250, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
  }
};

IDispatch* BrowserOf(HWND host) {
  using GetControl = HRESULT(WINAPI*)(HWND, IUnknown**);
  const auto get = reinterpret_cast<GetControl>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("atl.dll"), "AtlAxGetControl")));
  IUnknown* control = nullptr;
  if (get == nullptr || FAILED(get(host, &control))) return nullptr;
  IDispatch* dispatch = nullptr;
  control->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&dispatch));
  control->Release();
  return dispatch;
}

// Any other dispatch object: stands for a frame of the page.
class OtherDispatch : public IDispatch {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *object = this;
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return S_OK;
  }
};

}  // namespace

TEST(BrowserPage, HostNavigateToAnAppAddressStoresTheValuesWithoutANavigationError) {
  ResetLaunchInfo();
  Host host;
  BrowserPage page;
  ASSERT_TRUE(page.Attach(host.Window(), kPageId)) << "the browser control could not be hosted";
  // The page took the placeholder's place, id and rectangle.
  EXPECT_FALSE(::IsWindow(host.Placeholder()));
  EXPECT_EQ(::GetDlgItem(host.Window(), kPageId), page.Handle());
  const RECT rect = ChildRect(host.Window(), page.Handle());
  EXPECT_EQ(rect.left, 10);
  EXPECT_EQ(rect.bottom, 260);

  std::vector<std::string> received;
  page.AcceptCommands("portal.example", StoreIntoLaunchInfo(received));
  page.Navigate("app:Command=StartGame&id=kim&key=a%41b");
  // The control reports a navigation the host started before Navigate returns.
  EXPECT_EQ(page.AnnouncedNavigations(), 1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], "Command=StartGame&id=kim&key=a%41b");
  EXPECT_STREQ(theApp.m_LaunchInfo.loginId, "kim");
  EXPECT_STREQ(theApp.m_LaunchInfo.loginKey, "a%41b");

  page.Navigate("app:Command=SelectedRegion&region=3&server=7");
  EXPECT_STREQ(theApp.m_LaunchInfo.regionText, "3_7");
  ks::test::PumpMessages(300);
  EXPECT_EQ(page.NavigationErrors(), 0);

  // The control does report errors: a missing local file gives one.
  page.Navigate("file:///Z:/nonexistent-ks-folder/page.html");
  for (int i = 0; i < 50 && page.NavigationErrors() == 0; ++i)
    ks::test::PumpMessages(100);
  EXPECT_EQ(page.NavigationErrors(), 1);
  ResetLaunchInfo();
}

TEST(BrowserPage, EventsFromAFrameOrAnUntrustedPageAreStoppedButNotObeyed) {
  ResetLaunchInfo();
  Host host;
  BrowserPage page;
  ASSERT_TRUE(page.Attach(host.Window(), kPageId));
  std::vector<std::string> received;
  page.AcceptCommands("portal.example", StoreIntoLaunchInfo(received));
  IDispatch* browser = BrowserOf(page.Handle());
  ASSERT_NE(browser, nullptr);
  OtherDispatch frame;

  {  // A frame: stopped, with VARIANT_TRUE written into the 16-bit flag only.
    Event event(&frame, L"app:Command=StartGame&id=frame&key=x");
    event.Deliver(page.EventSink());
    EXPECT_EQ(event.cancel[0], VARIANT_TRUE);
    EXPECT_EQ(event.cancel[1], 0x1234);
  }
  {  // The top level, but it shows no page of the portal (nothing is loaded): stopped, not obeyed.
    Event event(browser, L"app:Command=StartGame&id=top&key=x");
    event.Deliver(page.EventSink());
    EXPECT_EQ(event.cancel[0], VARIANT_TRUE);
  }
  {  // An ordinary address goes on; "APP:" is not the command prefix.
    Event event(browser, L"https://portal.example/launcher/");
    event.Deliver(page.EventSink());
    EXPECT_EQ(event.cancel[0], VARIANT_FALSE);
    Event upper(browser, L"APP:Command=StartGame&id=up&key=x");
    upper.Deliver(page.EventSink());
    EXPECT_EQ(upper.cancel[0], VARIANT_FALSE);
  }
  {  // A character without an exact counterpart in the code page is never mapped to a look-alike.
    Event event(&frame, L"app:Command=StartGame&id=\x2215\x2215&key=x");
    event.Deliver(page.EventSink());
    EXPECT_EQ(event.cancel[0], VARIANT_TRUE);
  }
  EXPECT_TRUE(received.empty());
  EXPECT_STREQ(theApp.m_LaunchInfo.loginId, "0");
  browser->Release();
}

TEST(NarrowExactly, RefusesBestFitLookAlikes) {
  std::string narrow;
  EXPECT_TRUE(NarrowExactly(L"app:id=kim%20", narrow));
  EXPECT_EQ(narrow, "app:id=kim%20");
  // DIVISION SLASH and e with acute have best-fit look-alikes ('/' and 'e') in code pages that lack them.
  EXPECT_FALSE(NarrowExactly(L"\x2215", narrow));
  EXPECT_FALSE(NarrowExactly(L"id=\x00E9", narrow));
}

TEST(FakeWebPage, OnlyTheTopLevelHttpsPageOfTheHostGivesCommands) {
  ResetLaunchInfo();
  Host host;
  FakeWebPage page;
  ASSERT_TRUE(page.Attach(host.Window(), kPageId));
  std::vector<std::string> received;
  page.AcceptCommands("portal.example", StoreIntoLaunchInfo(received));

  const struct {
    const char* address;
    bool topLevel;
    const char* shown;
    bool stopped, obeyed;
  } cases[] = {
      {"app:Command=StartGame&id=a&key=b", true, "https://portal.example/launcher/Index/quil.aspx", true, true},
      {"app:Command=StartGame&id=c&key=d", false, "https://portal.example/launcher/Index/quil.aspx", true, false},
      {"app:Command=StartGame&id=e&key=f", true, "http://portal.example/", true, false},
      {"app:Command=StartGame&id=g&key=h", true, "https://evil.example/", true, false},
      {"app:Command=StartGame&id=i&key=j", true, "https://portal.example@evil.example/", true, false},
      {"https://portal.example/next", true, "https://portal.example/", false, false},
  };
  for (const auto& c : cases) {
    const size_t before = received.size();
    EXPECT_EQ(page.PageNavigates(c.address, c.topLevel, c.shown), c.stopped) << c.address << " from " << c.shown;
    EXPECT_EQ(received.size() - before, c.obeyed ? 1u : 0u) << c.address << " from " << c.shown;
  }
  EXPECT_STREQ(theApp.m_LaunchInfo.loginId, "a");

  // The owner's own navigations are recorded; its "app:" ones are stopped and obeyed.
  page.Navigate("https://portal.example/launcher/Advance/quil.aspx");
  page.Navigate("app:Command=SelectedRegion&r=4&s=2");
  ASSERT_EQ(page.Navigations().size(), 2u);
  EXPECT_FALSE(page.Navigations()[0].stopped);
  EXPECT_TRUE(page.Navigations()[1].stopped);
  EXPECT_STREQ(theApp.m_LaunchInfo.regionText, "4_2");
  EXPECT_EQ(page.Address(), "app:Command=SelectedRegion&r=4&s=2");
  ResetLaunchInfo();
}

TEST(CExplorer2, NullViewShowsTheAddressAndTakesThePlaceholdersPlace) {
  Host host;
  const WebPageFactory previous = SetWebPageFactory([] { return std::make_unique<NullWebPage>(); });
  CExplorer2 control;
  ASSERT_TRUE(control.Create(host.Window(), kPageId));
  SetWebPageFactory(previous);
  EXPECT_EQ(::GetDlgItem(host.Window(), kPageId), control.Handle());
  EXPECT_NE(::GetWindowLongPtrA(control.Handle(), GWL_STYLE) & WS_BORDER, 0);
  control.RemoveBorder();
  EXPECT_EQ(::GetWindowLongPtrA(control.Handle(), GWL_STYLE) & WS_BORDER, 0);
  control.MoveWindow(5, 27, 300, 200);
  const RECT rect = ChildRect(host.Window(), control.Handle());
  EXPECT_EQ(rect.left, 5);
  EXPECT_EQ(rect.top, 27);
  EXPECT_EQ(rect.right, 305);
  control.Navigate("https://portal.example/launcher/Index/quil.aspx");
  EXPECT_EQ(control.Page()->Address(), "https://portal.example/launcher/Index/quil.aspx");
  // Dark text on white: some pixel in the first text line is not white (the page may draw it late).
  bool text = false;
  for (int waited = 0; !text && waited <= 5000; waited += 200) {
    ks::test::PumpMessages(200);
    for (int x = 4; x < 200 && !text; ++x)
      for (int y = 4; y < 16 && !text; ++y)
        text = !ks::test::ColoursNear(ks::test::WindowPixel(control.Handle(), x, y), RGB(255, 255, 255), 40);
  }
  EXPECT_TRUE(text);
}

TEST(CExplorer2, WithoutAPlaceholderThePageIsANewControlPlacedByItsWindow) {
  HWND window = ::CreateWindowExA(0, "STATIC", "host", WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 50, 50, 420, 300,
                                  nullptr, nullptr, nullptr, nullptr);
  ResetLaunchInfo();
  CExplorer2 control;  // the browser control
  std::vector<std::string> received;
  control.AcceptCommands("portal.example", StoreIntoLaunchInfo(received));  // before Create: kept for the page
  ASSERT_TRUE(control.Create(window, 1044));
  ASSERT_NE(dynamic_cast<BrowserPage*>(control.Page()), nullptr);
  EXPECT_EQ(::GetDlgItem(window, 1044), control.Handle());
  EXPECT_NE(::GetWindowLongPtrA(control.Handle(), GWL_STYLE) & WS_VISIBLE, 0);
  control.MoveWindow(429, 330, 190, 200);
  RECT rect = ChildRect(window, control.Handle());
  EXPECT_EQ(rect.right - rect.left, 190);
  control.Navigate("app:Command=StartGame&id=late&key=k");
  EXPECT_EQ(received.size(), 1u);
  EXPECT_STREQ(theApp.m_LaunchInfo.loginId, "late");
  ::DestroyWindow(window);
  // The page let go of the control with its window; navigating now does nothing.
  control.Navigate("app:Command=StartGame&id=after&key=k");
  EXPECT_EQ(received.size(), 1u);
  ResetLaunchInfo();
}

TEST(NullWebPage, ForgetsItsWindowWhenTheDialogGoes) {
  Host host;
  FakeWebPage page;
  ASSERT_TRUE(page.Attach(host.Window(), kPageId));
  page.Navigate("https://portal.example/a");
  ::DestroyWindow(host.Window());
  EXPECT_EQ(page.Handle(), nullptr);
  page.Navigate("https://portal.example/b");
  EXPECT_EQ(page.Navigations().size(), 1u);
}
