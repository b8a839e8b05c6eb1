// The WebBrowser control hosted through atl.dll: the "AtlAxWin" window class creates the control named by its
// window text, AtlAxGetControl hands out the control, and a small sink receives its events.
#include <windows.h>
#include <commctrl.h>
#include <exdisp.h>
#include <exdispid.h>
#include <ocidl.h>
#include <ole2.h>

#include "WebPage.h"

namespace {

constexpr wchar_t kHostClass[] = L"AtlAxWin";
constexpr wchar_t kBrowserClassId[] = L"{8856F961-340A-11D0-A96B-00C04FD705A2}";
constexpr DISPID kBeforeNavigate2 = 250;
constexpr DISPID kNavigateError = 271;
constexpr UINT_PTR kSubclassId = 0x4B53;  // "KS"

using AtlAxWinInitProc = BOOL(WINAPI*)();
using AtlAxGetControlProc = HRESULT(WINAPI*)(HWND, IUnknown**);

// atl.dll stays loaded for the rest of the process once a page has used it. Its window class is registered
// once: a second AtlAxWinInit reports failure because the class exists.
AtlAxGetControlProc LoadAtl() {
  // The lambda runs once, on the first call, and its result is cached in the function-local
  // static. Later calls neither load atl.dll again nor repeat AtlAxWinInit. A failure at any step
  // is cached as a null pointer too, so every later Attach fails at the same check.
  static const AtlAxGetControlProc getControl = []() -> AtlAxGetControlProc {
    HMODULE atl = ::LoadLibraryW(L"atl.dll");
    if (atl == nullptr) return nullptr;
    // GetProcAddress yields a FARPROC; passing it through void* converts it to the exact signature
    // each export is called with.
    const auto winInit =
        reinterpret_cast<AtlAxWinInitProc>(reinterpret_cast<void*>(::GetProcAddress(atl, "AtlAxWinInit")));
    if (winInit == nullptr || !winInit()) return nullptr;
    return reinterpret_cast<AtlAxGetControlProc>(reinterpret_cast<void*>(::GetProcAddress(atl, "AtlAxGetControl")));
  }();
  return getControl;
}

// Compares COM identities rather than raw pointers: two interface pointers of one object can
// differ, but QueryInterface for IUnknown gives one pointer per object. A null argument, or a
// failing query, reads as different objects. Every reference taken here is released before
// returning.
bool SameObject(IUnknown* a, IUnknown* b) {
  if (a == nullptr || b == nullptr) return false;
  IUnknown* identityA = nullptr;
  IUnknown* identityB = nullptr;
  bool same = false;
  if (SUCCEEDED(a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identityA))) &&
      SUCCEEDED(b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identityB))))
    same = identityA == identityB;
  if (identityA != nullptr) identityA->Release();
  if (identityB != nullptr) identityB->Release();
  return same;
}

// The text of a BSTR, embedded NULs and all.
std::wstring BstrText(BSTR text) { return text != nullptr ? std::wstring(text, ::SysStringLen(text)) : std::wstring(); }

// The address argument: a BSTR, possibly by reference, possibly inside a VARIANT by reference.
bool AddressArgument(const VARIANT& argument, std::wstring& address) {
  // Unwraps at most one level of VT_BYREF|VT_VARIANT, then accepts a direct or by-reference BSTR.
  // For example, a by-reference VARIANT holding VT_BSTR yields that string. Any other type, or a
  // null by-reference pointer, returns false and leaves address untouched.
  const VARIANT* value = &argument;
  if (value->vt == (VT_BYREF | VT_VARIANT)) {
    if (value->pvarVal == nullptr) return false;
    value = value->pvarVal;
  }
  if (value->vt == VT_BSTR) {
    address = BstrText(value->bstrVal);
    return true;
  }
  if (value->vt == (VT_BYREF | VT_BSTR) && value->pbstrVal != nullptr) {
    address = BstrText(*value->pbstrVal);
    return true;
  }
  return false;
}

}  // namespace

// A cookie of 0 means no advise is in place, which Attach treats as a failed connection.
struct BrowserPage::Com {
  IWebBrowser2* browser = nullptr;
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;
  Sink* sink = nullptr;
};

// Receives DWebBrowserEvents2. It may outlive its page (the control holds a reference); the page clears
// `m_owner` when it lets go.
class BrowserPage::Sink : public IDispatch {
 public:
  explicit Sink(BrowserPage* owner) : m_owner(owner) {}
  void Detach() { m_owner = nullptr; }

  // Answers for IUnknown, IDispatch and the event interface, so the connection point's query for
  // its outgoing interface succeeds. Each hit adds a reference that the caller must release.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID_DWebBrowserEvents2) {
      *object = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&m_references)); }
  // Deletes the sink when the last reference goes, whichever of the page and the control lets go
  // last.
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = ::InterlockedDecrement(&m_references);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  // No type information is offered and GetIDsOfNames is not implemented, so Invoke dispatches on
  // the raw DISPID alone.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (count != nullptr) *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  // Events arriving after Detach are acknowledged and ignored. BeforeNavigate2 may cancel through
  // its arguments, while NavigateError is only counted.
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    if (m_owner == nullptr) return S_OK;
    if (id == kBeforeNavigate2)
      m_owner->OnBeforeNavigate2(params);
    else if (id == kNavigateError)
      ++m_owner->m_navigationErrors;
    return S_OK;
  }

 private:
  virtual ~Sink() = default;
  // Starts at 1; that reference is the page's, dropped in BrowserPage::Release.
  LONG m_references = 1;
  BrowserPage* m_owner;
};

BrowserPage::BrowserPage() : m_com(std::make_unique<Com>()) {}

// Destroying the window sends WM_DESTROY through HostProc, which already releases the COM objects.
// The second Release then finds everything reset. OLE is uninitialised only if this page
// initialised it.
BrowserPage::~BrowserPage() {
  if (m_hWnd != nullptr && ::IsWindow(m_hWnd)) ::DestroyWindow(m_hWnd);
  Release();
  if (m_oleInitialised) ::OleUninitialize();
}

IDispatch* BrowserPage::EventSink() const { return m_com->sink; }

// Fails if already attached. The steps run in this order: placeholder geometry, OLE, the host
// window whose text names the control to create, IWebBrowser2, the event connection, and the
// placeholder swap. Any failure after the host window exists destroys it again.
bool BrowserPage::Attach(HWND dialog, int id) {
  if (m_hWnd != nullptr) return false;
  RECT rect{};
  DWORD style = 0;
  if (!PlaceholderFrame(dialog, id, rect, style)) return false;
  if (!m_oleInitialised) {
    if (FAILED(::OleInitialize(nullptr))) return false;
    m_oleInitialised = true;
  }
  const AtlAxGetControlProc getControl = LoadAtl();
  if (getControl == nullptr) return false;
  HWND host = ::CreateWindowExW(0, kHostClass, kBrowserClassId, WS_CHILD | WS_CLIPSIBLINGS | style, rect.left, rect.top,
                                rect.right - rect.left, rect.bottom - rect.top, dialog, nullptr,
                                ::GetModuleHandleW(nullptr), nullptr);
  if (host == nullptr) return false;
  IUnknown* control = nullptr;
  if (FAILED(getControl(host, &control)) || control == nullptr) {
    ::DestroyWindow(host);
    return false;
  }
  const HRESULT found = control->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&m_com->browser));
  // The reference from AtlAxGetControl is dropped at once; the page keeps only its IWebBrowser2
  // reference.
  control->Release();
  if (FAILED(found) || m_com->browser == nullptr) {
    m_com->browser = nullptr;
    ::DestroyWindow(host);
    return false;
  }
  IConnectionPointContainer* container = nullptr;
  if (SUCCEEDED(m_com->browser->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)))) {
    if (SUCCEEDED(container->FindConnectionPoint(DIID_DWebBrowserEvents2, &m_com->point))) {
      m_com->sink = new Sink(this);
      // A failed Advise leaves the cookie at 0, which the check below treats like a missing
      // connection point.
      if (FAILED(m_com->point->Advise(m_com->sink, &m_com->cookie))) m_com->cookie = 0;
    }
    container->Release();
  }
  // Release drops whatever browser, point and sink were made. m_hWnd is still null here, so no
  // subclass removal is attempted.
  if (m_com->cookie == 0 || !ReplacePlaceholder(dialog, id, host)) {
    Release();
    ::DestroyWindow(host);
    return false;
  }
  // The subclass carries this page as its data, so HostProc can release the COM objects when the
  // parent destroys the host window.
  m_hWnd = host;
  ::SetWindowSubclass(host, &HostProc, kSubclassId, reinterpret_cast<DWORD_PTR>(this));
  return true;
}

void BrowserPage::Release() {
  // Order matters here. The subclass goes first, Unadvise precedes releasing the point, and Detach
  // precedes releasing the sink, so a sink the control still holds cannot call back into this
  // page.
  if (m_hWnd != nullptr) ::RemoveWindowSubclass(m_hWnd, &HostProc, kSubclassId);
  if (m_com->point != nullptr) {
    if (m_com->cookie != 0) m_com->point->Unadvise(m_com->cookie);
    m_com->point->Release();
  }
  if (m_com->sink != nullptr) {
    m_com->sink->Detach();
    m_com->sink->Release();
  }
  if (m_com->browser != nullptr) m_com->browser->Release();
  *m_com = Com{};
  m_hWnd = nullptr;
}

LRESULT CALLBACK BrowserPage::HostProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR data) {
  if (msg == WM_DESTROY) reinterpret_cast<BrowserPage*>(data)->Release();
  return ::DefSubclassProc(hwnd, msg, wParam, lParam);
}

// Does nothing before Attach. The address goes as a length-counted BSTR. Flags, target frame, post
// data and headers are all VT_EMPTY, and Navigate's HRESULT is not checked.
void BrowserPage::DoNavigate(const std::string& address) {
  if (m_com->browser == nullptr) return;
  const std::wstring wide = WidenAnsi(address);
  BSTR url = ::SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  if (url == nullptr) return;
  VARIANT empty;
  ::VariantInit(&empty);
  m_com->browser->Navigate(url, &empty, &empty, &empty, &empty);
  ::SysFreeString(url);
}

// BeforeNavigate2(browser, address, flags, target frame, post data, headers, cancel): the arguments arrive in
// reverse order, so rgvarg[0] is the cancel flag and rgvarg[6] the browser or frame that navigates.
void BrowserPage::OnBeforeNavigate2(DISPPARAMS* params) {
  // Counted before any argument check, so malformed events count too.
  ++m_announced;
  // Any other argument count, or a cancel flag that is not a by-reference VARIANT_BOOL, leaves the
  // navigation alone.
  if (params == nullptr || params->cArgs != 7 || params->rgvarg == nullptr) return;
  const VARIANT& cancel = params->rgvarg[0];
  if (cancel.vt != (VT_BYREF | VT_BOOL) || cancel.pboolVal == nullptr) return;
  std::wstring address;
  if (!AddressArgument(params->rgvarg[5], address)) return;
  const VARIANT& navigator = params->rgvarg[6];
  IUnknown* source = nullptr;
  if (navigator.vt == VT_DISPATCH)
    source = navigator.pdispVal;
  else if (navigator.vt == (VT_BYREF | VT_DISPATCH) && navigator.ppdispVal != nullptr)
    source = *navigator.ppdispVal;
  // Any other source, including a null one, counts as not top level and passes an empty page.
  const bool topLevel = m_com->browser != nullptr && SameObject(source, m_com->browser);
  std::wstring page;
  if (topLevel) {
    BSTR location = nullptr;
    // SysFreeString accepts the null left by a failed get_LocationURL.
    if (SUCCEEDED(m_com->browser->get_LocationURL(&location))) page = BstrText(location);
    ::SysFreeString(location);
  }
  // VARIANT_TRUE is all bits set; a 32-bit TRUE would not read as "cancel" to every control.
  if (BeforeNavigate(address, topLevel, page)) *cancel.pboolVal = VARIANT_TRUE;
}
