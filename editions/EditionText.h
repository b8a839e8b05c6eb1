#pragma once
// Texts of the edition windows, kept apart from the windows so they can be tested anywhere: cutting page
// command texts, filling status formats that come with the data file, the game command lines and the names
// the patch server lists.
#include <cstdint>
#include <string>
#include <string_view>

namespace ks::edition {

// Returns the text before the first `separator` and leaves in `text` what follows it; without a separator,
// returns the whole text and leaves `text` unchanged.
std::string NextToken(std::string& text, char separator);

// A status format of the error-text table filled with at most one argument. The table comes with a data file,
// so the format is never handed to printf: "%%" gives "%", the first "%s" (or "%d", "%i", "%ld", "%u") takes
// the argument when its kind matches, and every other '%' stays as written.
std::string FillStatus(std::string_view format);
std::string FillStatus(std::string_view format, std::string_view text);
std::string FillStatus(std::string_view format, long long number);

// The percent a progress value stands for: 100 above 1.0, 0 below 0 or for a value that is not a number.
int PercentOf(float value);
// One step of the progress bar's animation: 0.02 towards the target, landing on it exactly.
float StepTowards(float shown, float target);

// The name a listed file is stored under: the characters from just after its last '\' up to and including
// its last '!' are dropped ("data\x!a.cvf" -> "data\a.cvf"); a name without such a '!' stays unchanged.
std::string LocalPatchName(const std::string& listedName);
// The file part of the progress line: the name after its last '\', cut to 7 characters followed by "...".
std::string ShortPatchName(const std::string& listedName);
// Whether a listed name ends in "cvf" (the packs merged into "tvl.cvf").
bool IsPackName(const std::string& listedName);
// The address of a listed file: `prefix` and the name, '\' kept; bytes outside letters, digits and
// "-._~!/\" are written as %XX so that no name can add a query, a fragment or a blank to the request.
std::string PatchAddress(const std::string& prefix, const std::string& listedName);

// ---- game command lines ----

// Values from a page, the patch server or the publisher's launcher that go into a command line as one argument,
// unchanged: at most `maxChars` characters and nothing quoting cannot carry (a quote, a control character, NUL).
// Blanks, "%", "&", "+/=" and the like stay as they are (a value with a blank, and an empty one, is quoted).
bool IsSafeArgument(std::string_view value, size_t maxChars);
// A value that goes into an address: letters, digits and "-_.@" only, at most `maxChars` characters.
bool IsPlainToken(std::string_view value, size_t maxChars);
constexpr size_t kMaxLoginValueChars = 31;
constexpr size_t kMaxLoginTextChars = 25;
constexpr size_t kMaxPublisherTextChars = 127;
// The region index picks error text 35 + index of a 50-entry table: 0 to 14 only.
bool IsRegionIndex(int32_t index);

struct GameLogin {
  std::string firstLogin, secondLogin;  // from the page
  std::string loginText;                // from the patch server
  int32_t updateServerPort = 0;
  int32_t serverVersion = 0;
  int32_t regionIndex = 0;
  std::string publisherText;  // from the publisher's launcher
  int32_t publisherNumber = 0;
};

// "1 accessclientlogin <login text> <port> <server version> 0 crypt 0 acl1 0"; only a value with a blank, or an
// empty one, is quoted (its trailing backslashes doubled, so they stay in it). False when the login text is not a
// safe argument.
bool BaseGameParameters(const GameLogin& login, std::string& parameters);
// "<first> <second> <login text> <port> <server version> 0 crypt <region> <publisher text> <publisher number>",
// values quoted as above. False when a text value is not a safe argument.
bool PublisherGameParameters(const GameLogin& login, std::string& parameters);

}  // namespace ks::edition
