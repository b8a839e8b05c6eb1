/*
 * Formats printf-style through a 1024-byte stack buffer; an encoding error from vsnprintf yields
 * an empty string.
 */
#include "config/LauncherConfig.h"

#include <cstdarg>
#include <cstdio>

std::string FormatStdString(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (written < 0) return {};
  return std::string(buffer);  // vsnprintf cut the output at 1023 characters
}
