#pragma once
// The error-text table of the update dialogs: texts by id from "UpdateError.csv" inside the main pack, and
// the guarded use of a text as a format. Portable: the code-page conversion comes from the caller.
#include <cstddef>
#include <functional>
#include <string>

class SFileSystem;

namespace launcher {

constexpr int kErrorTextCount = 50;
constexpr int kErrorTextSize = 256;
constexpr const char* kErrorTextFile = "\\data\\textdata\\UpdateError.csv";

using ErrorTextTable = char[kErrorTextCount][kErrorTextSize];
// UTF-8 text to the launcher's narrow code page; an empty result for text it cannot convert.
using TextConverter = std::function<std::string(const std::string& utf8)>;
// True for a byte that starts a double-byte character of the narrow code page.
using LeadBytePredicate = std::function<bool(unsigned char)>;

// One line of the file as the pack hands it out (line end included). False when the line stores nothing:
// a comment, only separators, or a first field that is not a decimal number. `id` is clamped to -1..1000
// so that a long number cannot overflow.
bool SplitErrorLine(const char* line, int& id, std::string& text);

// The longest prefix of `text` of at most `limit` bytes that does not split a double-byte character.
size_t CharBoundaryPrefix(const std::string& text, size_t limit, const LeadBytePredicate& isLeadByte);

// Reads the texts from the pack at `packPath` into `table`: the header line is skipped, empty lines and lines
// longer than 1023 bytes are passed over, ids 0 to 49 are stored, reading ends after an id of 49 or more. False only
// when the pack does not open; the pack is closed again in every case.
bool LoadErrorTexts(SFileSystem& pack, const std::string& packPath, ErrorTextTable& table, const TextConverter& convert,
                    const LeadBytePredicate& isLeadByte);

// `entry` used as a format that takes one value: the first `directive` ("%s" or "%d", or null for none)
// becomes `value`, "%%" becomes "%", and every other "%" stands as written. A table loaded from a file
// never decides how many arguments are read.
std::string FormatErrorText(const char* entry, const char* directive, const std::string& value);
inline std::string FormatErrorText(const char* entry) { return FormatErrorText(entry, nullptr, std::string()); }

}  // namespace launcher
