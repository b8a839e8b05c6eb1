// Stands in for the game program: appends its command line, as Windows passed it, to "command_line.txt" beside
// itself, one line per start.
#include <windows.h>

#include <cstdio>
#include <string>

int main() {
  char path[MAX_PATH] = {};
  const DWORD n = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, n);
  folder = folder.substr(0, folder.find_last_of('\\') + 1);
  FILE* f = std::fopen((folder + "command_line.txt").c_str(), "ab");
  if (f == nullptr) return 1;
  std::fprintf(f, "%s\n", ::GetCommandLineA());
  std::fclose(f);
  return 0;
}
