#pragma once
// The agreement text: its source lines (three header lines, then paragraphs) and the wrapping of paragraphs into
// rows no wider than the text area. Measuring is left to the caller (the dialog measures with its own font).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ks::agreement {

constexpr int32_t kWrapWidth = 537;  // a row may be this wide; one pixel more starts a new row
constexpr size_t kMaxRows = 1024;
constexpr size_t kMaxParagraphChars = 1024;  // UTF-16 units of one paragraph

enum class LineKind { Paragraph, Skip, End };

// The text before the first tab, CR or LF.
std::string CutAtLineEnd(const char* line);
// A text line after the headers: a comment (";...") and a lone "\n" are skipped, an empty paragraph ends the text.
LineKind ClassifyLine(const char* line, std::string& paragraph);

// Width in pixels of the first `length` units of `text`.
using MeasureText = std::function<int32_t(const char16_t* text, size_t length)>;

// Appends the rows of one paragraph to `rows`, stopping at kMaxRows in all. A surrogate pair is never split.
void WrapParagraph(const std::u16string& paragraph, const MeasureText& measure, std::vector<std::u16string>& rows);

}  // namespace ks::agreement
