// The portable part of the pack maintenance: lines of "UpdateError.csv", texts used as formats, cuts that
// keep double-byte characters whole, and the rebuild that keeps the old pack whenever it fails (on the
// host also with the disk filling up part-way).
#include "ErrorTexts.h"
#include "PackRebuild.h"

#include "pack/pack_codec.h"
#include "pack/sfile_system.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "file_size_limit.h"

namespace {

namespace fs = std::filesystem;

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file of the pack's tree by its path, with its content.
void ReadTree(SFileSystem& pack, const std::string& prefix, std::map<std::string, std::string>& tree) {
  std::vector<std::pair<std::string, int32_t>> items;
  for (const auto& item : pack.Listing())
    items.emplace_back(item->entry.name, item->entry.type);
  for (const auto& [name, type] : items) {
    if (name == "." || name == "..") continue;
    if (type == kEntryDirectory) {
      ASSERT_EQ(pack.ChangeDir(name.c_str()), 1);
      ReadTree(pack, prefix + name + "/", tree);
      ASSERT_EQ(pack.ChangeDir(".."), 1);
    } else {
      SFileHandle* file = pack.OpenFile(name.c_str());
      ASSERT_NE(file, nullptr) << name;
      tree[prefix + name] = std::string(reinterpret_cast<const char*>(file->data.get()), size_t(file->dataSize));
      pack.CloseFile(file);
    }
  }
}

std::map<std::string, std::string> TreeOf(const std::string& path) {
  SFileSystem pack;
  std::map<std::string, std::string> tree;
  EXPECT_EQ(pack.Open(path.c_str()), 1);
  ReadTree(pack, "/", tree);
  return tree;
}

std::string Noise(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = char(seed >> 24);
  }
  return out;
}

class Maintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    g_bEncryptPack = 1;
    folder = fs::temp_directory_path() /
             ("ks_maintenance_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    pack = (folder / "tvl.cvf").string();
    rebuilt = (folder / "Optimized.sfs").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  // A pack with a deleted file and a replaced one: dead space that a rebuild drops.
  void MakePackWithDeadSpace(size_t bigSize) {
    SFileSystem fs;
    ASSERT_EQ(fs.Create(pack.c_str()), 1);
    ASSERT_EQ(fs.Open(pack.c_str()), 1);
    ASSERT_EQ(fs.AddFile("keep.txt", "kept\r\n", 6), 1);
    const std::string dead = Noise(bigSize, 3);
    ASSERT_EQ(fs.AddFile("gone.bin", dead.data(), int(dead.size())), 1);
    ASSERT_EQ(fs.MakeDir("data"), 1);
    ASSERT_EQ(fs.ChangeDir("data"), 1);
    const std::string big = Noise(bigSize, 7);
    ASSERT_EQ(fs.AddFile("big.bin", big.data(), int(big.size())), 1);
    ASSERT_EQ(fs.ChangeDir("/"), 1);
    ASSERT_EQ(fs.Delete("gone.bin"), 1);
  }

  fs::path folder;
  std::string pack, rebuilt;
};

TEST(ErrorLines, FieldsCommentsAndIds) {
  struct Case {
    const char* line;
    bool stored;
    int id;
    const char* text;
  };
  const Case cases[] = {
      {"15\tmerging %d files\r\n", true, 15, "merging %d files"},  // blanks belong to the text
      {"16\t\t\tbusy\textra\r\n", true, 16, "busy"},
      {"\t\r7\ttext\n", true, 7, "text"},
      {"8\r\n", true, 8, ""},
      {"; 3\tcomment\r\n", false, 0, ""},
      {"\r\n", false, 0, ""},
      {"\t\t\r\n", false, 0, ""},
      {"abc\ttext\r\n", false, 0, ""},
      {"4x\ttext\r\n", false, 0, ""},
      {"-5\ttext\r\n", true, -1, "text"},
      {"99999999999999999999\ttext\n", true, 1000, "text"},
      {"007\tseven\n", true, 7, "seven"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    int id = 0;
    std::string text;
    EXPECT_EQ(launcher::SplitErrorLine(c.line, id, text), c.stored);
    if (c.stored) {
      EXPECT_EQ(id, c.id);
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST(ErrorLines, FormatsTakeOnlyTheirOneDirective) {
  using launcher::FormatErrorText;
  EXPECT_EQ(FormatErrorText("%d files", "%d", "12"), "12 files");
  EXPECT_EQ(FormatErrorText("%s%s %n %x %5d", "%s", "tvl.cvf"), "tvl.cvf%s %n %x %5d");
  EXPECT_EQ(FormatErrorText("100%% %d", "%d", "3"), "100% 3");
  EXPECT_EQ(FormatErrorText("%s at %d", "%d", "9"), "%s at 9");
  EXPECT_EQ(FormatErrorText("done %s %d %%"), "done %s %d %");
  EXPECT_EQ(FormatErrorText("trailing %", "%s", "x"), "trailing %");
  EXPECT_EQ(FormatErrorText(nullptr, "%s", "x"), "");
}

TEST(ErrorLines, CutsKeepDoubleByteCharactersWhole) {
  const auto lead = [](unsigned char b) { return b >= 0x81 && b <= 0xFE; };
  const std::string korean = "\xC7\xD1\xB1\xDB";  // two double-byte characters
  EXPECT_EQ(launcher::CharBoundaryPrefix(korean, 3, lead), 2u);
  EXPECT_EQ(launcher::CharBoundaryPrefix("a" + korean, 4, lead), 3u);
  EXPECT_EQ(launcher::CharBoundaryPrefix("a" + korean, 5, lead), 5u);
  EXPECT_EQ(launcher::CharBoundaryPrefix(std::string(300, 'x'), 255, lead), 255u);
  // A trail byte that looks like a lead byte is not taken for one.
  EXPECT_EQ(launcher::CharBoundaryPrefix(std::string(253, 'x') + "\xB0\xA1\xB0\xA1", 255, lead), 255u);
  EXPECT_EQ(launcher::CharBoundaryPrefix(std::string(254, 'x') + "\xB0\xA1", 255, lead), 254u);
}

TEST_F(Maintenance, ErrorTextsFromThePack) {
  std::string csv = "id\ttext\r\n; comment\r\n\r\n\n0\tzero\r\n";  // also an empty line of "\n" alone
  csv += "x\tnot a number\r\n";
  csv += "12\t" + std::string(400, 'k') + "\r\n";
  // A line too long for the pack's reader, whose tail at byte 1024 looks like a line: skipped whole.
  csv += "13\t" + std::string(1021, 'x') + "14\tfrom the tail of a long line\n";
  csv += "\n\n15\tafter empty lines\n";
  csv += "60\tout of range\r\n";  // not stored, and ends the reading
  csv += "1\tnever read\r\n";
  SFileSystem fs;
  ASSERT_EQ(fs.Create(pack.c_str()), 1);
  ASSERT_EQ(fs.Open(pack.c_str()), 1);
  ASSERT_EQ(fs.MakeDir("data"), 1);
  ASSERT_EQ(fs.ChangeDir("data"), 1);
  ASSERT_EQ(fs.MakeDir("textdata"), 1);
  ASSERT_EQ(fs.ChangeDir("textdata"), 1);
  ASSERT_EQ(fs.AddFile("UpdateError.csv", csv.data(), int(csv.size())), 1);
  fs.Close();

  launcher::ErrorTextTable table = {};
  std::strcpy(table[1], "before");
  SFileSystem reader;
  const auto same = [](const std::string& text) { return text; };
  const auto single = [](unsigned char) { return false; };
  ASSERT_TRUE(launcher::LoadErrorTexts(reader, pack, table, same, single));
  EXPECT_FALSE(reader.IsOpen());
  EXPECT_STREQ(table[0], "zero");
  EXPECT_STREQ(table[1], "before");
  EXPECT_EQ(std::string(table[12]), std::string(255, 'k'));
  EXPECT_STREQ(table[13], "");
  EXPECT_STREQ(table[14], "");
  EXPECT_STREQ(table[15], "after empty lines");

  EXPECT_FALSE(launcher::LoadErrorTexts(reader, (folder / "missing.cvf").string(), table, same, single));
  EXPECT_FALSE(reader.IsOpen());
}

TEST_F(Maintenance, RebuildDropsDeadSpaceAndKeepsEveryFile) {
  MakePackWithDeadSpace(20000);
  const auto before = TreeOf(pack);
  const auto sizeBefore = fs::file_size(pack);
  SFileSystem fs;
  ASSERT_EQ(launcher::RebuildPack(fs, pack, rebuilt), launcher::RebuildResult::Rebuilt);
  EXPECT_FALSE(fs.IsOpen());
  EXPECT_LT(fs::file_size(pack), sizeBefore);
  EXPECT_FALSE(fs::exists(rebuilt));
  EXPECT_EQ(TreeOf(pack), before);
  EXPECT_EQ(launcher::RebuildPack(fs, (folder / "none.cvf").string(), rebuilt),
            launcher::RebuildResult::PackDoesNotOpen);
}

TEST_F(Maintenance, FailedRebuildKeepsThePackAndRemovesTheNewOne) {
  MakePackWithDeadSpace(2000);
  const std::string bytes = Bytes(pack);
  // The new pack's place is taken by a folder that cannot be removed: the rebuild cannot write it.
  fs::create_directories(rebuilt);
  std::ofstream(rebuilt + "/held", std::ios::binary) << "x";
  SFileSystem fs;
  EXPECT_EQ(launcher::RebuildPack(fs, pack, rebuilt), launcher::RebuildResult::Failed);
  EXPECT_EQ(Bytes(pack), bytes);
}

// A rebuild stopped at any point (the window exits) leaves the pack as it was and no new pack behind.
TEST_F(Maintenance, AStoppedRebuildKeepsThePackAndRemovesTheNewOne) {
  MakePackWithDeadSpace(200000);
  const std::string bytes = Bytes(pack);
  // How often a rebuild that runs to its end asks, on a copy.
  const std::string copy = (folder / "copy.cvf").string();
  fs::copy_file(pack, copy);
  int questions = 0;
  SFileSystem counting;
  ASSERT_EQ(launcher::RebuildPack(counting, copy, rebuilt, [&] { return ++questions < 0; }),
            launcher::RebuildResult::Rebuilt);
  ASSERT_GT(questions, 4);
  for (int answersBeforeStop = 0; answersBeforeStop < questions; ++answersBeforeStop) {
    int asked = 0;
    SFileSystem fs;
    EXPECT_EQ(launcher::RebuildPack(fs, pack, rebuilt, [&] { return asked++ >= answersBeforeStop; }),
              launcher::RebuildResult::Failed)
        << answersBeforeStop;
    EXPECT_FALSE(fs.IsOpen());
    EXPECT_EQ(Bytes(pack), bytes) << answersBeforeStop;
    EXPECT_FALSE(fs::exists(rebuilt)) << answersBeforeStop;
  }
}

#ifndef _WIN32
using packtest::FileSizeLimit;

TEST_F(Maintenance, DiskFullInTheMiddleOfTheRebuildKeepsThePack) {
  MakePackWithDeadSpace(200000);
  const std::string bytes = Bytes(pack);
  ASSERT_GT(bytes.size(), 300000u);
  launcher::RebuildResult result;
  {
    // The new pack (about 200 KB of live content) fills the "disk" half-way through its big file.
    FileSizeLimit limit(100000);
    ASSERT_TRUE(limit.ok());
    SFileSystem fs;
    result = launcher::RebuildPack(fs, pack, rebuilt);
  }
  EXPECT_EQ(result, launcher::RebuildResult::Failed);
  EXPECT_EQ(Bytes(pack), bytes);
  EXPECT_FALSE(fs::exists(rebuilt));
}
#endif

}  // namespace
