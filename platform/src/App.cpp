/*
 * Keeps the module instance for resource loading, registers the common control classes, then runs
 * InitInstance, a message loop when it succeeds, and ExitInstance for the exit code.
 */
#include "platform/App.h"

#include <commctrl.h>

namespace ks {

App* App::s_current = nullptr;

namespace {
HINSTANCE g_instance = nullptr;
}

App::App() { s_current = this; }

App::~App() {
  if (s_current == this) s_current = nullptr;
}

HINSTANCE App::ResourceInstance() { return g_instance != nullptr ? g_instance : ::GetModuleHandleA(nullptr); }

int RunApp(HINSTANCE instance, App& app) {
  g_instance = instance;
  INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_WIN95_CLASSES | ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&controls);

  if (app.InitInstance()) {
    MSG msg;
    // GetMessage returns 0 on WM_QUIT and -1 on error; either one ends the loop.
    while (::GetMessageA(&msg, nullptr, 0, 0) > 0) {
      if (app.m_hMainWnd == nullptr || !::IsDialogMessageA(app.m_hMainWnd, &msg)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageA(&msg);
      }
    }
  }
  return app.ExitInstance();
}

}  // namespace ks
