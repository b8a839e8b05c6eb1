/*
 * Turns the text of "app:" navigations into commands and decides which page addresses may give
 * them. NextToken peels tokens off the front of a working copy. ParseAppUrlCommand reads the
 * command name, takes two values by position, and refuses values too long for their launch field
 * or holding control characters. AddressAuthority extracts a lower-cased host[:port] from http and
 * https addresses. SplitPage builds on it to compare whole pages for IsSamePage, while
 * IsCommandPage compares the authority alone.
 */
#include "AppUrlCommand.h"

namespace ks::pages {

namespace {

// Only ASCII letters change; bytes of 0x80 and above pass through, so multibyte text is left as it
// is.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (LowerAscii(text[i]) != LowerAscii(prefix[i])) return false;
  return true;
}

// Bytes below 0x20 and DEL count as control characters; bytes of 0x80 and above do not.
bool HasControlCharacter(const std::string& value) {
  for (const char c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

// key=first&key=second...: the keys are skipped by position.
void TakeTwoValues(std::string& text, std::string& first, std::string& second, char secondEnd) {
  // Given "id=kim&key=a1b2" with secondEnd '&': first becomes "kim", and since no '&' follows,
  // second becomes "a1b2".
  NextToken(text, '=');
  first = NextToken(text, '&');
  NextToken(text, '=');
  // With '\0', second takes all the remaining text, ampersands included.
  second = secondEnd == '\0' ? text : NextToken(text, secondEnd);
}

}  // namespace

std::string NextToken(std::string& text, char separator) {
  const size_t at = text.find(separator);
  if (at == std::string::npos) return text;
  std::string token = text.substr(0, at);
  text.erase(0, at + 1);
  return token;
}

// An address shorter than four bytes yields a shorter substring and so never matches.
bool IsAppAddress(std::string_view address) { return address.substr(0, kAppPrefix.size()) == kAppPrefix; }

AppUrlCommand ParseAppUrlCommand(std::string_view commandText, AppCommandSet set) {
  std::string text(commandText);
  // The command name is compared exactly, so "Command=startgame" falls through to Ignored.
  const std::string pair = NextToken(text, '&');
  AppUrlCommand command;
  if (set == AppCommandSet::Portal && pair == "Command=SelectedRegion") {
    // The server is all that remains after its key.
    TakeTwoValues(text, command.first, command.second, '\0');
    command.kind = AppCommandKind::SelectedRegion;
    // RegionText adds "_", so region and server may hold at most 254 bytes together to fit the
    // 256-byte field.
    if (command.RegionText().size() >= kRegionTextSize) command.kind = AppCommandKind::Refused;
  } else if ((set == AppCommandSet::Portal && pair == "Command=StartGame") ||
             (set == AppCommandSet::LauncherSite && pair == "command=StartGame")) {
    TakeTwoValues(text, command.first, command.second, '&');
    command.kind = AppCommandKind::StartGame;
    // Each login value may hold at most 31 bytes, leaving room for the terminator in a 32-byte
    // field.
    if (command.first.size() >= kLoginValueSize || command.second.size() >= kLoginValueSize)
      command.kind = AppCommandKind::Refused;
  } else {
    // An unknown command returns Ignored with both values empty.
    return command;
  }
  // This check runs for both recognised commands, after the length checks.
  if (HasControlCharacter(command.first) || HasControlCharacter(command.second)) command.kind = AppCommandKind::Refused;
  if (command.kind == AppCommandKind::Refused) {
    command.first.clear();
    command.second.clear();
  }
  return command;
}

std::string AddressAuthority(std::string_view address) {
  size_t start = 0;
  // The start offset is the length of the matched prefix.
  if (StartsWithNoCase(address, "https://"))
    start = 8;
  else if (StartsWithNoCase(address, "http://"))
    start = 7;
  else
    return {};
  // Browsers end the authority at a backslash as well as at a slash.
  const size_t end = address.find_first_of("/\\?#", start);
  // When no delimiter is found, passing npos as the count takes the rest of the address.
  const std::string_view authority = address.substr(start, end == std::string_view::npos ? end : end - start);
  // An authority such as "user@name" returns empty, so it never equals a configured host.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
  std::string lower(authority);
  for (char& c : lower)
    c = LowerAscii(c);
  return lower;
}

namespace {

// Scheme, authority without the scheme's default port, and path ("/" when none is written).
struct PageParts {
  std::string scheme;
  std::string authority;
  std::string path;
};

bool SplitPage(std::string_view address, PageParts& parts) {
  parts.authority = AddressAuthority(address);
  if (parts.authority.empty()) return false;
  const bool secure = StartsWithNoCase(address, "https://");
  parts.scheme = secure ? "https" : "http";
  const std::string defaultPort = secure ? ":443" : ":80";
  if (parts.authority.size() > defaultPort.size() &&
      parts.authority.compare(parts.authority.size() - defaultPort.size(), defaultPort.size(), defaultPort) == 0)
    parts.authority.resize(parts.authority.size() - defaultPort.size());
  const size_t start = address.find_first_of("/\\?#", parts.scheme.size() + 3);
  if (start == std::string_view::npos) {
    parts.path = "/";
    return true;
  }
  const size_t end = address.find_first_of("?#", start);
  parts.path = std::string(address.substr(start, end == std::string_view::npos ? end : end - start));
  if (parts.path.empty()) parts.path = "/";
  return true;
}

}  // namespace

// An address that fails to parse on either side never matches.
bool IsSamePage(std::string_view pageAddress, std::string_view configuredPage) {
  PageParts page, configured;
  if (!SplitPage(pageAddress, page) || !SplitPage(configuredPage, configured)) return false;
  return page.scheme == configured.scheme && page.authority == configured.authority && page.path == configured.path;
}

bool IsCommandPage(std::string_view pageAddress, std::string_view host) {
  if (host.empty() || !StartsWithNoCase(pageAddress, "https://")) return false;
  const std::string authority = AddressAuthority(pageAddress);
  std::string wanted(host);
  for (char& c : wanted)
    c = LowerAscii(c);
  if (authority == wanted) return true;
  // Host "site" accepts "site" and "site:443"; "site:8443" only matches exactly.
  return wanted.find(':') == std::string::npos && authority == wanted + ":443";
}

}  // namespace ks::pages
