/*
 * Turns program data into texts for the edition windows without touching any window. It cuts
 * tokens from command texts, fills status formats without printf, and converts progress values to
 * percents and animation steps. It also derives local names, short names and escaped addresses
 * from the names the patch server lists. Finally it checks login values and builds the two game
 * command lines, quoting each value the way the program's start-up code splits arguments.
 */
#include "EditionText.h"

#include <cmath>

namespace ks::edition {

std::string NextToken(std::string& text, char separator) {
  const size_t cut = text.find(separator);
  // `text` is left as it is in this case, so a caller looping on it must stop on its own.
  if (cut == std::string::npos) return text;
  std::string token = text.substr(0, cut);
  text.erase(0, cut + 1);
  return token;
}

namespace {

enum class ArgumentKind { None, Text, Number };

// Fills the first conversion that matches `kind`; see FillStatus.
std::string Fill(std::string_view format, ArgumentKind kind, std::string_view text, long long number) {
  std::string out;
  // With no argument, `used` starts true and only "%%" is converted.
  bool used = kind == ArgumentKind::None;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A '%' that is the last character is copied unchanged.
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    const std::string_view rest = format.substr(i + 1);
    if (rest[0] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // A text argument is matched only by "%s"; "%d" then stays as written.
    if (!used && kind == ArgumentKind::Text && rest[0] == 's') {
      out += text;
      used = true;
      ++i;
      continue;
    }
    if (!used && kind == ArgumentKind::Number) {
      size_t length = 0;
      if (rest[0] == 'd' || rest[0] == 'i' || rest[0] == 'u')
        length = 1;
      else if (rest.size() >= 2 && rest[0] == 'l' && (rest[1] == 'd' || rest[1] == 'i' || rest[1] == 'u'))
        length = 2;
      if (length != 0) {
        // Example: FillStatus("%d%% done", 42) gives "42", then "%%" gives "%", which yields "42%
        // done".
        out += std::to_string(number);
        used = true;
        // Skips the conversion letters; the loop's own increment then moves past the last one.
        i += length;
        continue;
      }
    }
    // An unmatched conversion or a second one keeps its '%', and the next character is copied on
    // the following pass.
    out += c;
  }
  return out;
}

// Only ASCII letters, digits and "-_.@" count; a byte above 0x7F does not.
bool IsPlainCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '@';
}

// One argument as the program's start-up code splits its command line. A value with no blank goes as it stands
// (outside quotes a backslash means something only before a quote, and a value never holds one). A value with a
// blank, and an empty one, is quoted: inside quotes only a quote and the backslashes just before one mean
// something, so the backslashes before the closing quote are doubled.
std::string Argument(std::string_view value) {
  if (!value.empty() && value.find_first_of(" \t") == std::string_view::npos) return std::string(value);
  size_t trailing = 0;
  // Counts the backslashes at the end of the value, so they can be doubled before the closing
  // quote.
  while (trailing < value.size() && value[value.size() - 1 - trailing] == '\\')
    ++trailing;
  // Example: `a b\` gives `"a b\\"`, and an empty value gives `""`.
  return "\"" + std::string(value) + std::string(trailing, '\\') + "\"";
}
// A number never needs quoting: to_string gives digits and at most a minus sign.
std::string Argument(long long value) { return std::to_string(value); }

}  // namespace

std::string FillStatus(std::string_view format) { return Fill(format, ArgumentKind::None, {}, 0); }
std::string FillStatus(std::string_view format, std::string_view text) {
  return Fill(format, ArgumentKind::Text, text, 0);
}
std::string FillStatus(std::string_view format, long long number) {
  return Fill(format, ArgumentKind::Number, {}, number);
}

int PercentOf(float value) {
  // A value that is not a number fails the comparison and returns 0, like 0 and negatives.
  if (!(value > 0.0f)) return 0;  // also a value that is not a number
  const float percent = value * 100.0f;
  // Truncates: 0.456 gives 45.6, which becomes 45.
  return percent > 100.0f ? 100 : static_cast<int>(percent);
}

// With the window's 50 ms timer, going from 0 to 1 takes about 50 steps, or about 2.5 seconds.
float StepTowards(float shown, float target) {
  if (shown == target) return shown;
  if (shown < target) {
    shown += 0.02f;
    // Overshooting snaps to the target: 0.99 towards 1.0 gives 1.01, which is returned as 1.0.
    return shown >= target ? target : shown;
  }
  shown -= 0.02f;
  return shown <= target ? target : shown;
}

std::string LocalPatchName(const std::string& listedName) {
  const size_t bang = listedName.rfind('!');
  if (bang == std::string::npos) return listedName;
  const size_t slash = listedName.rfind('\\');
  const size_t first = slash == std::string::npos ? 0 : slash + 1;
  // A '!' in the folder part is ignored: "a!b\c" has its '!' before the file name and stays
  // unchanged.
  if (bang < first) return listedName;
  return listedName.substr(0, first) + listedName.substr(bang + 1);
}

std::string ShortPatchName(const std::string& listedName) {
  const size_t slash = listedName.rfind('\\');
  std::string name = slash == std::string::npos ? listedName : listedName.substr(slash + 1);
  // Example: "data\longname.cvf" becomes "longname.cvf", then "longnam...".
  if (name.size() > 7) name = name.substr(0, 7) + "...";
  return name;
}

bool IsPackName(const std::string& listedName) {
  // The comparison is case-sensitive, so "x.CVF" is not a pack.
  return listedName.size() >= 3 && listedName.compare(listedName.size() - 3, 3, "cvf") == 0;
}

std::string PatchAddress(const std::string& prefix, const std::string& listedName) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string address = prefix;
  // Each byte is read as unsigned char, so c >> 4 indexes 0..15 even for bytes above 0x7F.
  for (unsigned char c : listedName) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~!/\\").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      address += static_cast<char>(c);
    } else {
      // Example: a blank becomes "%20" and the byte 0xE9 becomes "%E9".
      address += '%';
      address += kHex[c >> 4];
      address += kHex[c & 15];
    }
  }
  return address;
}

bool IsSafeArgument(std::string_view value, size_t maxChars) {
  if (value.size() > maxChars) return false;
  for (char c : value)
    if (c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

bool IsPlainToken(std::string_view value, size_t maxChars) {
  if (value.size() > maxChars) return false;
  for (char c : value)
    if (!IsPlainCharacter(c)) return false;
  return true;
}

bool IsRegionIndex(int32_t index) { return index >= 0 && index <= 14; }

bool BaseGameParameters(const GameLogin& login, std::string& parameters) {
  // Only the login text is checked; the two numbers are written as digits by Argument.
  if (!IsSafeArgument(login.loginText, kMaxLoginTextChars)) return false;
  parameters = "1 accessclientlogin " + Argument(login.loginText) + " " + Argument(login.updateServerPort) + " " +
               Argument(login.serverVersion) + " 0 crypt 0 acl1 0";
  return true;
}

bool PublisherGameParameters(const GameLogin& login, std::string& parameters) {
  // Every text value and the region index are checked before anything is written, so on false
  // `parameters` is untouched.
  if (!IsSafeArgument(login.firstLogin, kMaxLoginValueChars) ||
      !IsSafeArgument(login.secondLogin, kMaxLoginValueChars) || !IsSafeArgument(login.loginText, kMaxLoginTextChars) ||
      !IsSafeArgument(login.publisherText, kMaxPublisherTextChars) || !IsRegionIndex(login.regionIndex))
    return false;
  parameters = Argument(login.firstLogin) + " " + Argument(login.secondLogin) + " " + Argument(login.loginText) + " " +
               Argument(login.updateServerPort) + " " + Argument(login.serverVersion) + " 0 crypt " +
               Argument(login.regionIndex) + " " + Argument(login.publisherText) + " " +
               Argument(login.publisherNumber);
  return true;
}

}  // namespace ks::edition
