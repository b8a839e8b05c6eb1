#pragma once
// The application frame: one App object, built before WinMain, whose InitInstance runs the program.
// When InitInstance returns false the program ends with ExitInstance's code, as dialog programs do.
#include <windows.h>

namespace ks {

class App {
 public:
  App();
  virtual ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  virtual bool InitInstance() = 0;
  virtual int ExitInstance() { return 0; }

  // The program's main window while it runs; a message loop ends when it is destroyed.
  HWND m_hMainWnd = nullptr;

  static App* Current() { return s_current; }
  static HINSTANCE ResourceInstance();

 private:
  static App* s_current;
};

// Called by the program's WinMain: InitInstance, then (when it returned true) a message loop, then ExitInstance.
int RunApp(HINSTANCE instance, App& app);

}  // namespace ks
