// The launcher program: the frame runs theApp, whose InitInstance shows the update dialog.
#include "LauncherApp.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  launcher::LoadLibrariesFromSystemFolderOnly();
  return ks::RunApp(instance, theApp);
}
