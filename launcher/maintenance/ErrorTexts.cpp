/*
 * Parses pack-file lines of an id field and a text field separated by tabs or line ends, and
 * stores up to 255 converted bytes per id, cut on a character boundary. FormatErrorText then puts
 * at most one value into a stored text.
 */
#include "ErrorTexts.h"

#include "PackLines.h"

#include "pack/sfile_system.h"

#include <cstring>

namespace launcher {

namespace {

bool IsSeparator(char c) { return c == '\t' || c == '\r' || c == '\n'; }

// Decimal with an optional minus sign, clamped to -1..1000; false for anything else.
bool ParseId(const char* begin, const char* end, int& id) {
  const bool negative = begin < end && *begin == '-';
  if (negative) ++begin;
  if (begin == end) return false;
  long value = 0;
  for (const char* at = begin; at < end; ++at) {
    if (*at < '0' || *at > '9') return false;
    // Digits stop accumulating once the value exceeds 1000: "1234567" stops at 1234 and is clamped
    // to 1000; "-0" gives 0 and other negatives give -1.
    if (value <= 1000) value = value * 10 + (*at - '0');
  }
  id = negative ? (value == 0 ? 0 : -1) : (value > 1000 ? 1000 : static_cast<int>(value));
  return true;
}

}  // namespace

bool SplitErrorLine(const char* line, int& id, std::string& text) {
  if (line == nullptr || line[0] == ';') return false;
  const char* at = line;
  while (*at != '\0' && IsSeparator(*at))
    ++at;
  if (*at == '\0') return false;  // the line end alone, or no field at all
  const char* idEnd = at;
  while (*idEnd != '\0' && !IsSeparator(*idEnd))
    ++idEnd;
  if (!ParseId(at, idEnd, id)) return false;
  at = idEnd;
  while (*at != '\0' && IsSeparator(*at))
    ++at;
  const char* textEnd = at;
  while (*textEnd != '\0' && !IsSeparator(*textEnd))
    ++textEnd;
  // Only the second field is kept; a line with an id alone stores an empty text.
  text.assign(at, textEnd);
  return true;
}

size_t CharBoundaryPrefix(const std::string& text, size_t limit, const LeadBytePredicate& isLeadByte) {
  if (text.size() <= limit) return text.size();
  size_t at = 0;
  while (at < text.size()) {
    const size_t width = isLeadByte(static_cast<unsigned char>(text[at])) && at + 1 < text.size() ? 2 : 1;
    // Example: with limit 3 and a lead byte at index 2, the loop stops at 2 rather than split the
    // pair; a lead byte in the last position counts as one byte.
    if (at + width > limit) break;
    at += width;
  }
  return at;
}

bool LoadErrorTexts(SFileSystem& pack, const std::string& packPath, ErrorTextTable& table, const TextConverter& convert,
                    const LeadBytePredicate& isLeadByte) {
  if (pack.Open(packPath.c_str()) != 1) {
    pack.Close();
    return false;
  }
  SFileHandle* file = pack.OpenFile(kErrorTextFile);
  if (file != nullptr) {
    PackLines lines(*file);
    const char* line = lines.Take();  // the header
    while (line != nullptr && (line = lines.Next()) != nullptr) {
      int id = 0;
      std::string utf8;
      if (!SplitErrorLine(line, id, utf8)) continue;
      if (id >= 0 && id < kErrorTextCount) {
        const std::string narrow = utf8.empty() ? std::string() : convert(utf8);
        const size_t kept = CharBoundaryPrefix(narrow, kErrorTextSize - 1, isLeadByte);
        std::memcpy(table[id], narrow.data(), kept);
        table[id][kept] = '\0';
      }
      // Any id of 49 or more ends reading, even one above the table that was not stored; a -1 id
      // is skipped and reading goes on.
      if (id >= kErrorTextCount - 1) break;
    }
  }
  if (file != nullptr) pack.CloseFile(file);
  pack.Close();
  return true;
}

std::string FormatErrorText(const char* entry, const char* directive, const std::string& value) {
  std::string out;
  if (entry == nullptr) return out;
  // With no directive the value is never inserted; otherwise only the first match takes it: "Error
  // %d: %d%%" with "%d" and "5" gives "Error 5: %d%".
  bool used = directive == nullptr;
  for (const char* at = entry; *at != '\0'; ++at) {
    if (at[0] == '%' && at[1] == '%') {
      out += '%';
      ++at;
    } else if (!used && at[0] == '%' && at[1] == directive[1]) {
      out += value;
      used = true;
      ++at;
    } else {
      out += *at;
    }
  }
  return out;
}

}  // namespace launcher
