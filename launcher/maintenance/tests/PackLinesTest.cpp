// The line reader of the pack's text files: the longest line whole (its terminator fits the buffer), longer
// lines and empty lines passed over, and the lines exactly as the pack hands them out.
#include "PackLines.h"

#include "pack/sfile_system.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> AllLines(const std::string& content) {
  SFileHandle file;
  EXPECT_TRUE(file.SetContent(content.data(), static_cast<int>(content.size())));
  launcher::PackLines lines(file);
  std::vector<std::string> all;
  while (const char* line = lines.Next())
    all.emplace_back(line);
  return all;
}

TEST(PackLines, TheLongestLineWholeLongerOnesAndEmptyOnesPassedOver) {
  const std::string longest(launcher::PackLines::kLineLimit - 1, 'a');  // with its "\n": the limit
  const std::string tooLong(launcher::PackLines::kLineLimit, 'b');
  const std::string content = "h1\nh2\nh3\n" + longest + "\n\n" + tooLong + "\nnext\r\n" + tooLong + "tail";
  const std::vector<std::string> expected = {"h1\n", "h2\n", "h3\n", longest + "\n", "next\r\n"};
  EXPECT_EQ(AllLines(content), expected);
}

TEST(PackLines, TakeHandsOutWhatThePackDoes) {
  const std::string content = "\nfirst\n" + std::string(launcher::PackLines::kLineLimit, 'c') + "\n";
  SFileHandle file;
  ASSERT_TRUE(file.SetContent(content.data(), static_cast<int>(content.size())));
  launcher::PackLines lines(file);
  EXPECT_EQ(lines.Take(), nullptr);  // "\n" alone
  const char* first = lines.Take();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "first\n");
  EXPECT_EQ(lines.Take(), nullptr);  // too long
  EXPECT_EQ(lines.Next(), nullptr);  // its tail is not a line of its own
}

}  // namespace
