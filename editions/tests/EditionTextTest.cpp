// Command texts, status formats, game command lines, listed names and the order of the patch server's replies.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include <limits>
#include <string>
#include <vector>

#include "EditionText.h"
#include "PatchListRoad.h"

namespace {

using namespace ks::edition;

// NextToken removes the text up to the first separator, returns it and drops the separator. When
// no separator is found it returns the whole text and leaves the text unchanged ("2" stays "2"),
// so a caller cannot wait for the text to become empty.
TEST(NextToken, CutsPairsAndKeepsATextWithoutSeparator) {
  std::string text = "a=1&b=2";
  EXPECT_EQ(NextToken(text, '&'), "a=1");
  EXPECT_EQ(text, "b=2");
  EXPECT_EQ(NextToken(text, '='), "b");
  EXPECT_EQ(text, "2");
  EXPECT_EQ(NextToken(text, '&'), "2");
  EXPECT_EQ(text, "2");
  std::string empty;
  EXPECT_EQ(NextToken(empty, '&'), "");
}

// The format is filled without printf. Only a conversion that matches the argument's type is
// replaced, and only the first one: %s for a text, %d or %ld for a number. Every other conversion
// is kept as written.
TEST(FillStatus, TheFormatFromTheDataFileNeverReachesPrintf) {
  struct Case {
    const char* format;
    bool number;
    const char* expected;
  };
  const Case cases[] = {
      {"Downloading %s", false, "Downloading tvl.cvf"},
      {"%s %s %n %x", false, "tvl.cvf %s %n %x"},  // one argument, the rest stays as text
      {"%d files", false, "%d files"},             // a number format with a text: left as written
      {"100%% done %", false, "100% done %"},
      {"%d files", true, "42 files"},
      {"%ld min, %d", true, "42 min, %d"},
      {"%s files", true, "%s files"},
  };
  for (const Case& c : cases) {
    // The 42LL literal selects the number overload and std::string selects the text overload.
    const std::string out = c.number ? FillStatus(c.format, 42LL) : FillStatus(c.format, std::string("tvl.cvf"));
    EXPECT_EQ(out, c.expected) << c.format;
  }
  // With no argument, only "%%" collapses to "%". A lone "%" at the end of a format also stays, as
  // the fourth case shows.
  EXPECT_EQ(FillStatus("50%% %s%d"), "50% %s%d");
}

TEST(Progress, PercentAndAnimationStep) {
  // PercentOf clamps to 0..100 and maps NaN to 0.
  EXPECT_EQ(PercentOf(0.25f), 25);
  EXPECT_EQ(PercentOf(1.0f), 100);
  EXPECT_EQ(PercentOf(7.5f), 100);
  EXPECT_EQ(PercentOf(-1.0f), 0);
  EXPECT_EQ(PercentOf(std::numeric_limits<float>::quiet_NaN()), 0);
  // StepTowards moves by 0.02 per call, so 0.5 becomes 0.48. It lands exactly on the target when
  // that is closer than one step: 0.99 goes to 1.0 and 0.01 goes to 0.0.
  EXPECT_EQ(StepTowards(0.99f, 1.0f), 1.0f);
  EXPECT_EQ(StepTowards(0.5f, 0.5f), 0.5f);
  EXPECT_FLOAT_EQ(StepTowards(0.5f, 0.0f), 0.48f);
  EXPECT_EQ(StepTowards(0.01f, 0.0f), 0.0f);
}

TEST(ListedNames, LocalNameShortNamePackAndAddress) {
  // The part before the last '!' is dropped only within the last path part, so the folder is kept.
  // In "a!b\\c.dll" the '!' belongs to the folder, and the name is left whole.
  EXPECT_EQ(LocalPatchName("data\\x1!tvl2.cvf"), "data\\tvl2.cvf");
  EXPECT_EQ(LocalPatchName("a!b!c.dll"), "c.dll");
  EXPECT_EQ(LocalPatchName("a!b\\c.dll"), "a!b\\c.dll");  // the '!' is not in the last part
  EXPECT_EQ(LocalPatchName("plain.dll"), "plain.dll");
  // The folder is dropped. "abcdefgh.cvf" (12 characters) is cut to its first 7 characters plus
  // "...".
  EXPECT_EQ(ShortPatchName("data\\abcdefgh.cvf"), "abcdefg...");
  EXPECT_EQ(ShortPatchName("a.cvf"), "a.cvf");
  EXPECT_TRUE(IsPackName("x!tvl2.cvf"));
  EXPECT_FALSE(IsPackName("cv"));
  // The ".cvf" ending is compared case-sensitively.
  EXPECT_FALSE(IsPackName("a.CVF"));
  // Blanks, '?', '#' and '%' are percent-encoded. Backslashes and '!' pass as they are.
  EXPECT_EQ(PatchAddress("/p/", "data\\x!a b.cvf"), "/p/data\\x!a%20b.cvf");
  EXPECT_EQ(PatchAddress("/p/", "a?b#c%d"), "/p/a%3Fb%23c%25d");
}

#ifdef _WIN32
// The arguments of a program started with `parameters`, split by the system's rules.
std::vector<std::string> SplitAsTheGameDoes(const std::string& parameters) {
  // CommandLineToArgvW treats the first token as the program name, so a dummy one is put in front
  // and the loop starts at 1.
  const std::string line = "game.exe " + parameters;
  // Widening byte by byte is only correct for ASCII.
  const std::wstring wide(line.begin(), line.end());  // the values here are ASCII
  int count = 0;
  LPWSTR* arguments = ::CommandLineToArgvW(wide.c_str(), &count);
  std::vector<std::string> split;
  // If the call fails, arguments is null and the split stays empty.
  for (int i = 1; arguments != nullptr && i < count; ++i) {
    const std::wstring argument = arguments[i];
    split.emplace_back(argument.begin(), argument.end());
  }
  ::LocalFree(arguments);
  return split;
}
#endif

TEST(GameCommandLine, PlainValuesAsTheyStandQuotedOnlyWithABlankAndNoValueAddsOne) {
  GameLogin login;
  login.firstLogin = "player1";
  login.secondLogin = "key.2";
  login.loginText = "code";
  login.updateServerPort = 3105;
  login.serverVersion = 12;
  login.regionIndex = 3;
  login.publisherText = "pub";
  login.publisherNumber = 9;
  std::string line;
  ASSERT_TRUE(BaseGameParameters(login, line));
  // The base line uses only loginText, the port and the version, around fixed words. The publisher
  // line also uses both logins, the region, publisherText and publisherNumber.
  EXPECT_EQ(line, "1 accessclientlogin code 3105 12 0 crypt 0 acl1 0");
  ASSERT_TRUE(PublisherGameParameters(login, line));
  EXPECT_EQ(line, "player1 key.2 code 3105 12 0 crypt 3 pub 9");

  // Stored unchanged and carried as one argument: signs and base64 keys as they stand, a value with a blank quoted;
  // inside quotes trailing backslashes are doubled so that they do not escape the closing quote, outside quotes a
  // backslash stands for itself.
  const std::pair<std::string, std::string> carried[] = {
      {"a b", R"("a b")"},     {"50%", "50%"},
      {"%PATH%", "%PATH%"},    {"a&b|c", "a&b|c"},
      {"q+/9==", "q+/9=="},    {"a\\b\\", "a\\b\\"},
      {"a b\\", R"("a b\\")"}, {std::string(25, 'x'), std::string(25, 'x')}};
  for (const auto& [value, quoted] : carried) {
    GameLogin good = login;
    good.firstLogin = good.secondLogin = good.loginText = value;
    ASSERT_TRUE(PublisherGameParameters(good, line)) << value;
    // The first three arguments are compared. For "a b" the quoted form is 5 characters, so the
    // prefix is 3·5+2 = 17 characters.
    EXPECT_EQ(line.substr(0, 3 * quoted.size() + 2), quoted + " " + quoted + " " + quoted) << value;
#ifdef _WIN32
    // The game's start-up code splits the line back into the values.
    const std::vector<std::string> expected = {value, value, value, "3105", "12", "0", "crypt", "3", "pub", "9"};
    // The values must come back unchanged after the system splits the line.
    EXPECT_EQ(SplitAsTheGameDoes(line), expected) << line;
#endif
    ASSERT_TRUE(BaseGameParameters(good, line)) << value;
#ifdef _WIN32
    const std::vector<std::string> base = {"1", "accessclientlogin", value, "3105", "12", "0", "crypt", "0", "acl1",
                                           "0"};
    EXPECT_EQ(SplitAsTheGameDoes(line), base) << line;
#endif
  }
  // These are a quote, a line break, a tab, an embedded NUL, DEL and a 32-character value. A
  // 25-character value passes, so the length limit lies between 25 and 32. Each of these makes
  // both builders return false.
  const std::string hostile[] = {"a\"b", "x\ny", "tab\t", std::string("nul\0x", 5), "del\x7f", std::string(32, 'a')};
  for (const std::string& value : hostile) {
    GameLogin bad = login;
    bad.firstLogin = value;
    EXPECT_FALSE(PublisherGameParameters(bad, line)) << value;
    bad = login;
    bad.loginText = value;
    EXPECT_FALSE(BaseGameParameters(bad, line)) << value;
  }
  // Region 3 is accepted, while 15 and -1 are refused.
  GameLogin region = login;
  region.regionIndex = 15;
  EXPECT_FALSE(PublisherGameParameters(region, line));
  region.regionIndex = -1;
  EXPECT_FALSE(PublisherGameParameters(region, line));
  GameLogin empty = login;
  empty.loginText.clear();
  ASSERT_TRUE(BaseGameParameters(empty, line));
  // The empty value is written as "" so that it keeps its place and the port stays the fourth
  // argument.
  EXPECT_EQ(line.substr(0, 24), R"(1 accessclientlogin "" 3)") << "an empty value stays an argument";
#ifdef _WIN32
  EXPECT_EQ(SplitAsTheGameDoes(line).at(2), "");
#endif
}

// Builds count entries named f<first+i>, all of the same size (10 bytes by default).
std::vector<ListedFile> Entries(int first, int count, int32_t size = 10) {
  std::vector<ListedFile> entries;
  for (int i = 0; i < count; ++i)
    entries.push_back({"f" + std::to_string(first + i), size});
  return entries;
}

TEST(PatchListRoad, SevenFilesCompleteAfterTheSecondList) {
  PatchListRoad road;
  EXPECT_EQ(road.OnList(Entries(0, 5).data(), 5), PatchListRoad::Step::Ignored);  // before its information
  // This reply carries version 12 and announces 7 files.
  EXPECT_EQ(road.OnInfo(12, 7), PatchListRoad::Step::ListExpected);
  EXPECT_EQ(road.OnInfo(99, 1), PatchListRoad::Step::Ignored);  // a second information
  EXPECT_EQ(road.ServerVersion(), 12);
  EXPECT_EQ(road.OnList(Entries(0, 5).data(), 5), PatchListRoad::Step::MoreEntries);
  // Only 7 of the 10 listed entries are kept, which makes f6 the last. TotalBytes is 7·10 = 70.
  EXPECT_EQ(road.OnList(Entries(5, 5).data(), 5), PatchListRoad::Step::ListComplete);
  EXPECT_EQ(road.FilesDone(), 7);
  EXPECT_EQ(road.TotalBytes(), 70);
  EXPECT_EQ(road.Files().back().name, "f6");
  // Once the list is complete, further lists are ignored until Reset.
  EXPECT_EQ(road.OnList(Entries(10, 5).data(), 5), PatchListRoad::Step::Ignored);
  road.Reset();
  EXPECT_EQ(road.FilesDone(), 0);
  EXPECT_EQ(road.TotalBytes(), 0);
  EXPECT_EQ(road.CurrentState(), PatchListRoad::State::WaitingForInfo);
}

TEST(PatchListRoad, CountsAndSizesFromTheServerAreBounded) {
  struct Case {
    int32_t version, count;
    PatchListRoad::Step step;
  };
  const Case cases[] = {
      {0, 5, PatchListRoad::Step::Refused},          {3, 0, PatchListRoad::Step::NothingToDo},
      {3, -1, PatchListRoad::Step::Invalid},         {3, PatchListRoad::kMaxFiles + 1, PatchListRoad::Step::Invalid},
      {3, 0x7FFFFFFF, PatchListRoad::Step::Invalid}, {3, PatchListRoad::kMaxFiles, PatchListRoad::Step::ListExpected}};
  // A version of 0 is refused and a count of 0 means nothing to do. Counts below 0 or above
  // kMaxFiles are invalid, while kMaxFiles itself is accepted. In every case no file is counted.
  for (const Case& c : cases) {
    PatchListRoad road;
    EXPECT_EQ(road.OnInfo(c.version, c.count), c.step) << c.count;
    EXPECT_EQ(road.FilesDone(), 0);
  }
  PatchListRoad road;
  road.OnInfo(3, 2);
  // A negative size makes the list invalid. After that, a correct list is ignored.
  EXPECT_EQ(road.OnList(Entries(0, 2, -5).data(), 2), PatchListRoad::Step::Invalid);
  EXPECT_EQ(road.OnList(Entries(0, 2).data(), 2), PatchListRoad::Step::Ignored);
}

}  // namespace
