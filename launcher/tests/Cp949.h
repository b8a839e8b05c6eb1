#pragma once
// The launcher's Korean texts as it stores them.
#include <windows.h>

#include <string>

namespace launcher_test {

// UTF-8 text of a test source as code page 949 bytes.
inline std::string Cp949(const char* utf8) {
  wchar_t wide[512];
  const int wideLength = ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, 512);
  char narrow[1024];
  const int length = ::WideCharToMultiByte(949, 0, wide, wideLength, narrow, sizeof(narrow), nullptr, nullptr);
  return length > 0 ? std::string(narrow, static_cast<size_t>(length) - 1) : std::string();
}

}  // namespace launcher_test
