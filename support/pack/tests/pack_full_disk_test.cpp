// A full disk, simulated with the process file-size limit: writes fail part-way, the operations report
// failure, and the pack still opens and reads everything it held before.
#include "file_size_limit.h"
#include "pack_test_util.h"

using namespace packtest;

#ifndef _WIN32
namespace {

class PackFullDiskTest : public PackTest {
 protected:
  void SetUp() override {
    PackTest::SetUp();
    m_pack = PathOf("tvl.cvf");
    SFileSystem fs;
    ASSERT_EQ(fs.Create(m_pack.c_str()), 1);
    ASSERT_EQ(fs.Open(m_pack.c_str()), 1);
    ASSERT_EQ(fs.AddFile("a.txt", "alpha\r\n", 7), 1);
    ASSERT_EQ(fs.MakeDir("data"), 1);
    ASSERT_EQ(fs.ChangeDir("data"), 1);
    const auto content = SampleContent(3000, 11);
    ASSERT_EQ(fs.AddFile("b.bin", content.data(), int(content.size())), 1);
    m_before = ReadTree(fs);
    fs.Close();
    m_size = ReadBytes(m_pack).size();
  }

  void ExpectPackAsBefore() {
    SFileSystem fs;
    ASSERT_EQ(fs.Open(m_pack.c_str()), 1);
    EXPECT_EQ(ReadTree(fs), m_before);
  }

  ScopedEncrypt m_coding{1};
  std::string m_pack;
  size_t m_size = 0;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> m_before;
};

}  // namespace

TEST_F(PackFullDiskTest, FailedAppendsReportFailureAndLeaveThePackReadable) {
  const auto big = SampleContent(200000, 12);
  // Room for: nothing; part of an entry; one entry but not its bytes.
  for (size_t room : {size_t(0), size_t(100), size_t(600)}) {
    SFileSystem fs;
    ASSERT_EQ(fs.Open(m_pack.c_str()), 1);
    ASSERT_EQ(fs.ChangeDir("data"), 1);
    const size_t size = ReadBytes(m_pack).size();
    {
      FileSizeLimit limit(size + room);
      ASSERT_TRUE(limit.ok());
      EXPECT_EQ(fs.AddFile("c.bin", big.data(), int(big.size())), 0) << room;
      EXPECT_EQ(fs.AddRaw("raw.bin", big.data(), int(big.size()), 1), 0) << room;
      EXPECT_EQ(fs.MakeDir("newdir"), 0) << room;
      EXPECT_EQ(fs.FindEntry("c.bin"), 0) << room;
      EXPECT_EQ(fs.FindEntry("newdir"), 0) << room;
      // In-place changes need no room.
      EXPECT_EQ(fs.Rename("b.bin", "B2.bin"), 1);
      EXPECT_EQ(fs.Rename("B2.bin", "b.bin"), 1);
    }
    fs.Close();
    ExpectPackAsBefore();
  }
  // Once there is room again, the same pack takes new entries.
  SFileSystem fs;
  ASSERT_EQ(fs.Open(m_pack.c_str()), 1);
  ASSERT_EQ(fs.AddFile("c.bin", big.data(), int(big.size())), 1);
  EXPECT_EQ(ReadPackFile(fs, "c.bin"), big);
}

TEST_F(PackFullDiskTest, RebuildAndMergeReportFailure) {
  SFileSystem fs;
  ASSERT_EQ(fs.Open(m_pack.c_str()), 1);
  ASSERT_EQ(fs.ChangeDir("data"), 1);
  const std::string rebuilt = PathOf("Optimized.sfs");
  const std::string target = PathOf("target.cvf");
  {
    SFileSystem empty;
    ASSERT_EQ(empty.Create(target.c_str()), 1);
  }
  for (size_t limit : {size_t(100), size_t(288), size_t(700), m_size - 200}) {
    FileSizeLimit guard(limit);
    ASSERT_TRUE(guard.ok());
    EXPECT_EQ(fs.Optimize(rebuilt.c_str()), 0) << limit;
    EXPECT_STREQ(fs.CurrentPath(), "/data/");
    ASSERT_EQ(fs.ChangeDir("/data"), 1);
  }
  const auto targetSize = std::filesystem::file_size(target);
  {
    FileSizeLimit guard(700);
    EXPECT_EQ(fs.MergeInto(target.c_str()), 0);
  }
  EXPECT_EQ(std::filesystem::file_size(target), targetSize) << "a failed merge is cut back";
  // The target of the failed merge still opens and lists what it reached.
  SFileSystem merged;
  ASSERT_EQ(merged.Open(target.c_str()), 1);
  ReadTree(merged);
  ExpectPackAsBefore();
  ASSERT_EQ(fs.Optimize(rebuilt.c_str()), 1);
}
#endif
