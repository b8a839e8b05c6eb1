#include "AgreementText.h"

#include <cstring>

namespace ks::agreement {

std::string CutAtLineEnd(const char* line) { return std::string(line, std::strcspn(line, "\t\r\n")); }

LineKind ClassifyLine(const char* line, std::string& paragraph) {
  if (line[0] == ';' || std::strcmp(line, "\n") == 0) return LineKind::Skip;
  paragraph = CutAtLineEnd(line);
  return paragraph.empty() ? LineKind::End : LineKind::Paragraph;
}

namespace {
bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Units of the character that starts at `at`: two for a surrogate pair, else one.
size_t CharUnits(const std::u16string& text, size_t at) {
  return at + 1 < text.size() && IsHighSurrogate(text[at]) && IsLowSurrogate(text[at + 1]) ? 2 : 1;
}
}  // namespace

void WrapParagraph(const std::u16string& paragraph, const MeasureText& measure, std::vector<std::u16string>& rows) {
  if (rows.size() >= kMaxRows) return;
  if (measure(paragraph.data(), paragraph.size()) <= kWrapWidth) {
    rows.push_back(paragraph);
    return;
  }
  // Greedy: a row takes characters until its width passes the limit; the character that passed it is its last.
  size_t start = 0;
  size_t end = 0;
  while (end < paragraph.size()) {
    end += CharUnits(paragraph, end);
    if (measure(paragraph.data() + start, end - start) > kWrapWidth) {
      rows.push_back(paragraph.substr(start, end - start));
      if (rows.size() >= kMaxRows) return;
      start = end;
    }
  }
  if (start < paragraph.size()) rows.push_back(paragraph.substr(start));
}

}  // namespace ks::agreement
