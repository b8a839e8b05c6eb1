/*
 * Writes the bytes to path plus ".tmp", flushes them to disk, then renames that file onto the path
 * with write-through; any failure deletes the temporary file and returns false.
 */
#include "WholeFile.h"

#include <windows.h>

namespace launcher {

std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Each "\n" gains a "\r" before it: "a\nb" becomes "a\r\nb".
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bool WriteWholeFile(const std::string& path, const std::string& bytes, bool replace) {
  const std::string temporary = path + ".tmp";
  HANDLE file =
      ::CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                  written == bytes.size() && ::FlushFileBuffers(file);
  ::CloseHandle(file);
  // Without replace, the rename fails if the path already exists, so the call returns false.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (ok && ::MoveFileExA(temporary.c_str(), path.c_str(), flags)) return true;
  ::DeleteFileA(temporary.c_str());
  return false;
}

}  // namespace launcher
