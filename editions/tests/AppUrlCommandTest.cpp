// The "app:" commands of the publisher pages: the parser table of both windows, what lands in the launch data,
// and which pages may give commands.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "AppUrlCommand.h"

using namespace ks::pages;

namespace {

// Laid out as the application's launch data.
struct LaunchData {
  // A 32-byte field holds 31 characters and a terminator. The parser table relies on this: 31
  // characters are accepted and 32 are refused.
  char loginId[32];
  char loginKey[32];
  int32_t regionIndex;
  char publisherText[128];
  int32_t publisherNumber;
  // At 256 bytes, the joined "region_server" text may be 255 characters long.
  char regionText[256];

  // Text fields start as "0" and numbers as 0, so a test can see which fields a store left alone.
  LaunchData() : loginId("0"), loginKey("0"), regionIndex(0), publisherText("0"), publisherNumber(0), regionText("0") {}
};

}  // namespace

// NextToken returns the text before the first separator and leaves the text after it. Without a
// separator it returns the whole text and leaves it unchanged, so repeated cuts keep returning the
// last value.
TEST(NextToken, CutsBeforeTheSeparatorOrTakesAll) {
  std::string text = "id=kim&key=a1";
  EXPECT_EQ(NextToken(text, '&'), "id=kim");
  EXPECT_EQ(text, "key=a1");
  // After the first cut, "key=a1" splits at '=' into "key" and "a1".
  EXPECT_EQ(NextToken(text, '='), "key");
  EXPECT_EQ(text, "a1");
  EXPECT_EQ(NextToken(text, '&'), "a1");
  EXPECT_EQ(text, "a1");  // no separator: the text stays
  // A leading separator gives an empty token and drops only the separator: "&x" yields "" and
  // leaves "x".
  text = "&x";
  EXPECT_EQ(NextToken(text, '&'), "");
  EXPECT_EQ(text, "x");
}

// Each case parses its text for one command set and checks the kind and both values; Ignored and
// Refused cases carry no values. For SelectedRegion the second value runs to the end of the text,
// so "s=7&more=1" gives "7&more=1". StartGame stops at the next '&'.
TEST(AppUrlCommand, ParserTable) {
  using K = AppCommandKind;
  // One character more than a 32-byte field can hold with its terminator.
  const std::string tooLong(32, 'a');
  const std::string longest(31, 'a');
  const struct {
    std::string text;
    AppCommandSet set;
    K kind;
    std::string first, second;
  } cases[] = {
      // The portal page's two commands.
      {"Command=SelectedRegion&region=3&server=7", AppCommandSet::Portal, K::SelectedRegion, "3", "7"},
      {"Command=SelectedRegion&r=3&s=7&more=1", AppCommandSet::Portal, K::SelectedRegion, "3", "7&more=1"},
      {"Command=StartGame&id=kim&key=a1b2", AppCommandSet::Portal, K::StartGame, "kim", "a1b2"},
      {"Command=StartGame&id=kim&key=a1b2&rest=x", AppCommandSet::Portal, K::StartGame, "kim", "a1b2"},
      // Keys are taken by position, not by name; values may be empty.
      {"Command=StartGame&x=kim&y=", AppCommandSet::Portal, K::StartGame, "kim", ""},
      // Percent signs are text, nothing is decoded.
      {"Command=StartGame&id=%41%25d&key=100%", AppCommandSet::Portal, K::StartGame, "%41%25d", "100%"},
      // A bare command: with no pairs left, each cut takes the whole remaining text.
      {"Command=StartGame", AppCommandSet::Portal, K::StartGame, "StartGame", "StartGame"},
      {"Command=SelectedRegion", AppCommandSet::Portal, K::SelectedRegion, "SelectedRegion", "SelectedRegion"},
      // Case rules: the portal says "Command", the launcher site's login page "command".
      {"command=StartGame&id=kim&key=k", AppCommandSet::Portal, K::Ignored, "", ""},
      {"command=StartGame&id=kim&key=k", AppCommandSet::LauncherSite, K::StartGame, "kim", "k"},
      {"Command=StartGame&id=kim&key=k", AppCommandSet::LauncherSite, K::Ignored, "", ""},
      {"command=SelectedRegion&r=3&s=7", AppCommandSet::LauncherSite, K::Ignored, "", ""},
      {"Command=SelectedRegion&r=3&s=7", AppCommandSet::LauncherSite, K::Ignored, "", ""},
      {"Command=startgame&id=kim&key=k", AppCommandSet::Portal, K::Ignored, "", ""},
      {"Command=StartGame2&id=kim&key=k", AppCommandSet::Portal, K::Ignored, "", ""},
      {"", AppCommandSet::Portal, K::Ignored, "", ""},
      // Values fill their fields to the last character; one more is refused, never cut.
      {"Command=StartGame&id=" + longest + "&key=" + longest, AppCommandSet::Portal, K::StartGame, longest, longest},
      {"Command=StartGame&id=" + tooLong + "&key=k", AppCommandSet::Portal, K::Refused, "", ""},
      {"command=StartGame&id=k&key=" + tooLong, AppCommandSet::LauncherSite, K::Refused, "", ""},
      // Control characters would reach the game's command line: refused.
      {"Command=StartGame&id=k\tm&key=k", AppCommandSet::Portal, K::Refused, "", ""},
      {"Command=SelectedRegion&r=3&s=7\n", AppCommandSet::Portal, K::Refused, "", ""},
      {std::string("Command=StartGame&id=ki\0m&key=k", 31), AppCommandSet::Portal, K::Refused, "", ""},
  };
  for (const auto& c : cases) {
    const AppUrlCommand command = ParseAppUrlCommand(c.text, c.set);
    // Each expectation streams the input text, so a failing case names itself.
    EXPECT_EQ(command.kind, c.kind) << c.text;
    EXPECT_EQ(command.first, c.first) << c.text;
    EXPECT_EQ(command.second, c.second) << c.text;
  }
}

TEST(AppUrlCommand, RegionTextFitsWithItsTerminatorOrIsRefused) {
  // "region_server" holds at most 255 characters.
  const std::string region(100, 'r');
  const std::string fits(154, 's');  // 100 + 1 + 154 = 255
  // The parser refuses a command whose joined region text would not fit, so the store only ever
  // sees a command that fits.
  AppUrlCommand command =
      ParseAppUrlCommand("Command=SelectedRegion&r=" + region + "&s=" + fits, AppCommandSet::Portal);
  // The store below is only checked on a command that parsed.
  ASSERT_EQ(command.kind, AppCommandKind::SelectedRegion);
  LaunchData data;
  ASSERT_TRUE(StoreAppUrlCommand(command, data));
  // The store joins the two values with '_'.
  EXPECT_EQ(std::string(data.regionText), region + "_" + fits);

  // One more server character makes 256 characters with no room for the terminator. The parse is
  // Refused, and the store of a refused command returns false.
  command = ParseAppUrlCommand("Command=SelectedRegion&r=" + region + "&s=" + fits + "s", AppCommandSet::Portal);
  EXPECT_EQ(command.kind, AppCommandKind::Refused);
  EXPECT_FALSE(StoreAppUrlCommand(command, data));
  EXPECT_EQ(std::string(data.regionText), region + "_" + fits);  // untouched
}

TEST(AppUrlCommand, StoreWritesOnlyTheFieldsOfTheCommand) {
  LaunchData data;
  // A short value with leftover bytes behind its terminator. The later SelectedRegion store must
  // clear those bytes, not only write over the start of the field.
  std::memcpy(data.regionText, "old_region\0junk", 15);
  // "%s%n" is stored as plain text. A StartGame store writes only loginId and loginKey, so
  // regionText and publisherText keep their old values.
  ASSERT_TRUE(StoreAppUrlCommand(ParseAppUrlCommand("Command=StartGame&id=kim&key=%s%n", AppCommandSet::Portal), data));
  EXPECT_STREQ(data.loginId, "kim");
  EXPECT_STREQ(data.loginKey, "%s%n");
  EXPECT_STREQ(data.regionText, "old_region");
  EXPECT_STREQ(data.publisherText, "0");

  // A SelectedRegion store writes only regionText; the login fields from the StartGame store stay.
  ASSERT_TRUE(
      StoreAppUrlCommand(ParseAppUrlCommand("Command=SelectedRegion&region=3&server=7", AppCommandSet::Portal), data));
  EXPECT_STREQ(data.regionText, "3_7");
  // The rest of the field is cleared: nothing of an older, longer value stays behind the terminator.
  for (size_t i = 3; i < sizeof(data.regionText); ++i)
    ASSERT_EQ(data.regionText[i], '\0') << i;
  EXPECT_STREQ(data.loginId, "kim");
  // regionIndex is not set from the region value; the numbers go into regionText only.
  EXPECT_EQ(data.regionIndex, 0);

  // A command of neither kind stores nothing and returns false, and earlier values remain.
  EXPECT_FALSE(StoreAppUrlCommand(ParseAppUrlCommand("Command=Other", AppCommandSet::Portal), data));
  EXPECT_STREQ(data.loginId, "kim");
}

// Only the exact lowercase "app:" at the very start counts; an empty command after it still does.
TEST(AppUrlCommand, PrefixIsCaseSensitive) {
  EXPECT_TRUE(IsAppAddress("app:Command=StartGame"));
  EXPECT_TRUE(IsAppAddress("app:"));
  EXPECT_FALSE(IsAppAddress("APP:Command=StartGame"));
  EXPECT_FALSE(IsAppAddress("App:x"));
  EXPECT_FALSE(IsAppAddress("ap"));
  EXPECT_FALSE(IsAppAddress(" app:x"));
}

// As the cases show, the page must be https, and its authority is lowercased with the default port
// 443 dropped. That authority must equal the configured host exactly. A user part before '@', or a
// '\' or '#' ahead of it, does not move the host. An empty host accepts nothing.
TEST(CommandPage, OnlyHttpsPagesOnTheConfiguredHost) {
  const struct {
    const char* page;
    const char* host;
    bool accepted;
  } cases[] = {
      {"https://portal.example/launcher/Index/quil.aspx", "portal.example", true},
      {"HTTPS://Portal.Example/x", "portal.example", true},
      {"https://portal.example", "portal.example", true},
      {"https://portal.example:443/x", "portal.example", true},
      {"https://portal.example?x", "portal.example", true},
      {"https://127.0.0.1:8443/login/", "127.0.0.1:8443", true},
      {"https://127.0.0.1/login/", "127.0.0.1:8443", false},
      {"https://portal.example:8443/x", "portal.example", false},
      {"http://portal.example/x", "portal.example", false},
      {"https://portal.example.evil.example/x", "portal.example", false},
      {"https://evil.example/portal.example", "portal.example", false},
      {"https://portal.example@evil.example/", "portal.example", false},
      {"https://evil.example\\@portal.example/", "portal.example", false},
      {"https://evil.example#@portal.example/", "portal.example", false},
      {"file:///C:/portal.example", "portal.example", false},
      {"about:blank", "portal.example", false},
      {"", "portal.example", false},
      {"https://portal.example/", "", false},
      {"https:///x", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsCommandPage(c.page, c.host), c.accepted) << c.page << " on " << c.host;
  // AddressAuthority lowercases and keeps a port other than the default. It answers for http and
  // https and gives an empty text for other schemes such as ftp.
  EXPECT_EQ(AddressAuthority("https://Portal.Example:8443/x"), "portal.example:8443");
  EXPECT_EQ(AddressAuthority("http://site.example"), "site.example");
  EXPECT_EQ(AddressAuthority("ftp://site.example/"), "");
}

TEST(CommandPages, TheConfiguredPageWithItsOwnScheme) {
  // The configured page is http, so an https address of the same page is refused. The path is
  // compared with its case and trailing slash, while the query, fragment, default port 80 and case
  // of scheme and host are ignored.
  const std::string login = "http://launcher.example/login/";
  const struct {
    const char* page;
    bool accepted;
  } cases[] = {
      {"http://launcher.example/login/", true},
      {"HTTP://Launcher.Example:80/login/?session=1#top", true},
      {"http://launcher.example/login", false},
      {"http://launcher.example/login/other.html", false},
      {"http://launcher.example/Login/", false},
      {"http://launcher.example/news/", false},
      {"https://launcher.example/login/", false},
      {"http://launcher.example:8080/login/", false},
      {"http://evil.example/login/", false},
      {"http://launcher.example@evil.example/login/", false},
      {"http://evil.example\\@launcher.example/login/", false},
      {"http://launcher.example.evil.example/login/", false},
      {"file:///login/", false},
      {"", false},
  };
  // The host comes first (empty here, so no https host is accepted), then the one accepted page.
  const CommandPages pages{"", login};
  for (const auto& c : cases)
    EXPECT_EQ(pages.Accepts(c.page), c.accepted) << c.page;
  // A missing path counts as "/" and the default port 443 as absent.
  EXPECT_TRUE(IsSamePage("https://site.example", "https://site.example:443/"));
  // An empty CommandPages accepts no address, not even an empty one.
  EXPECT_FALSE(CommandPages{}.Accepts("http://launcher.example/login/"));
  EXPECT_FALSE(CommandPages{}.Accepts(""));
  // A host alone still asks for https.
  EXPECT_FALSE((CommandPages{"launcher.example", ""}.Accepts(login)));
}
