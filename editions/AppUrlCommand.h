#pragma once
// Commands that a publisher's page gives the launcher by navigating to an "app:" address, for example
//   app:Command=StartGame&id=kim&key=a1b2
// The page control stops such a navigation (WebPage.h) and hands the text after "app:" to its window, which
// parses it here and stores the values in the launch data. Keys are taken by position, their names are not
// compared; values are kept as they stand (a percent sign stays a percent sign). Portable: no Windows headers.
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace ks::pages {

// Cuts the part before the first `separator` out of `text` and returns it; `text` keeps what follows that
// separator. Without a separator the whole text is returned and `text` stays as it was.
std::string NextToken(std::string& text, char separator);

// "app:" exactly: the comparison is case-sensitive, so "APP:..." is an ordinary address.
constexpr std::string_view kAppPrefix = "app:";
bool IsAppAddress(std::string_view address);

// Which commands a window's page may give.
enum class AppCommandSet {
  Portal,        // the portal page: "Command=SelectedRegion" and "Command=StartGame"
  LauncherSite,  // the launcher site's login page: "command=StartGame" (lower-case c)
};

enum class AppCommandKind {
  Ignored,         // not a command of this window: cancelled, nothing else happens
  Refused,         // a command of this window whose values do not fit: cancelled, nothing stored
  SelectedRegion,  // first = region, second = server
  StartGame,       // first and second = the two login values
};

// Room in the launch data, terminator included.
constexpr size_t kLoginValueSize = 32;
constexpr size_t kRegionTextSize = 256;

struct AppUrlCommand {
  AppCommandKind kind = AppCommandKind::Ignored;
  std::string first;
  std::string second;

  // "region_server", the region text that SelectedRegion stores.
  std::string RegionText() const { return first + "_" + second; }
};

// Parses `commandText`, the address without its "app:" prefix. A value that would not fit its field whole, or
// that holds a control character, makes the command Refused: a value is never cut.
AppUrlCommand ParseAppUrlCommand(std::string_view commandText, AppCommandSet set);

// Copies `value` with its terminator into `field` and clears the rest; false (field untouched) when it does not fit.
template <size_t N>
bool CopyLaunchText(char (&field)[N], const std::string& value) {
  if (value.size() >= N) return false;
  std::memset(field, 0, N);
  std::memcpy(field, value.data(), value.size());
  return true;
}

// Writes what `command` carries into the launch data (the application's SLaunchInfo): the two login values for
// StartGame, the region text for SelectedRegion. False, with nothing written, for anything else.
template <typename LaunchInfo>
bool StoreAppUrlCommand(const AppUrlCommand& command, LaunchInfo& info) {
  static_assert(sizeof(info.loginId) == kLoginValueSize && sizeof(info.loginKey) == kLoginValueSize);
  static_assert(sizeof(info.regionText) == kRegionTextSize);
  switch (command.kind) {
    case AppCommandKind::StartGame:
      if (command.first.size() >= kLoginValueSize || command.second.size() >= kLoginValueSize) return false;
      CopyLaunchText(info.loginId, command.first);
      CopyLaunchText(info.loginKey, command.second);
      return true;
    case AppCommandKind::SelectedRegion:
      return CopyLaunchText(info.regionText, command.RegionText());
    default:
      return false;
  }
}

// ---- Which pages may give commands ----

// The authority (host, with ":port" when one is written) of an "http://" or "https://" address, in lower case;
// empty for any other address or one whose authority holds user information.
std::string AddressAuthority(std::string_view address);
// True when `pageAddress` is an https address on `host` ("name" or "name:port"; without a port only the
// default port 443 matches). Names compare without regard to case.
bool IsCommandPage(std::string_view pageAddress, std::string_view host);
// True when `pageAddress` is the page `configuredPage`: the same scheme (http or https), host and port (a port
// written as the scheme's default counts as none) and exactly the same path; query and fragment aside.
bool IsSamePage(std::string_view pageAddress, std::string_view configuredPage);

// The top-level pages whose "app:" navigations are commands: any https page on `httpsHost`, and the one page
// `page` with whatever scheme it was configured with. Empty members accept nothing.
struct CommandPages {
  std::string httpsHost;
  std::string page;
  bool Accepts(std::string_view pageAddress) const {
    return IsCommandPage(pageAddress, httpsHost) || (!page.empty() && IsSamePage(pageAddress, page));
  }
  bool Empty() const { return httpsHost.empty() && page.empty(); }
};

}  // namespace ks::pages
