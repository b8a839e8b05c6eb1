#pragma once
// Small settings files written whole or not at all.
#include <string>

namespace launcher {

// Line ends as a text-mode stream writes them: every "\n" becomes "\r\n".
std::string WithCrLf(const std::string& text);

// Puts `bytes` at `path` whole or not at all: a temporary file beside it, flushed to the disk, then renamed
// over it (or, without `replace`, only when no file has appeared there meanwhile).
bool WriteWholeFile(const std::string& path, const std::string& bytes, bool replace);

}  // namespace launcher
