// Damaged and hostile packs: every one is refused with a failure result, quickly, and what is still
// sound stays readable.
#include "pack_test_util.h"

#include <climits>
#include <cstring>

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace packtest;

namespace {

// Layout of the sample: root "." at 12, "sub" at 288 with "." at 564 and ".." at 840, "f" (in sub)
// at 1116 followed by its stored bytes, "top" (in the root) behind those.
constexpr size_t kRootDot = 12, kSub = 288, kSubDot = 564, kSubDotDot = 840, kFile = 1116;
// Each entry takes 276 bytes (kSub - kRootDot): a type, a name field of 256 bytes from offset 4 to
// 259, then the stored size, the unpacked size, the first-entry offset and the next-entry offset,
// each an int32.
constexpr size_t kType = 0, kName = 4, kStored = 260, kUnpacked = 264, kFirst = 268, kNext = 272;

// Each test damages a copy of m_bytes, or rewrites m_pack from it, so no test sees another's
// damage.
class PackHostileTest : public PackTest {
 protected:
  void SetUp() override {
    PackTest::SetUp();
    m_pack = PathOf("hostile.cvf");
    SFileSystem fs;
    ASSERT_EQ(fs.Create(m_pack.c_str()), 1);
    ASSERT_EQ(fs.Open(m_pack.c_str()), 1);
    ASSERT_EQ(fs.MakeDir("sub"), 1);
    ASSERT_EQ(fs.ChangeDir("sub"), 1);
    ASSERT_EQ(fs.AddFile("f", m_content.data(), int(m_content.size())), 1);
    ASSERT_EQ(fs.ChangeDir("/"), 1);
    ASSERT_EQ(fs.AddFile("top", "top file\n", 9), 1);
    m_top = size_t(fs.Listing().back()->ownOffset);
    fs.Close();
    m_bytes = ReadBytes(m_pack);
    // Checks the layout the offset constants rely on: sub's "." points at itself and sub links to
    // "top". Without these, a changed writer would make every damage land on the wrong field.
    ASSERT_EQ(Int32At(m_bytes, kSubDot + kFirst), int32_t(kSubDot));
    ASSERT_EQ(Int32At(m_bytes, kSub + kNext), int32_t(m_top));
  }

  ScopedEncrypt m_coding{1};
  // 1500 bytes, so the unpacked-size cases 1499 and 1501 are each one off the real size.
  std::vector<uint8_t> m_content = SampleContent(1500, 9);
  std::string m_pack;
  std::vector<uint8_t> m_bytes;
  size_t m_top = 0;
};

// The first stage that must refuse the damage: Open itself, changing into "sub", or opening
// "sub/f".
enum class Expect { OpenFails, SubFails, FileFails };

struct Damage {
  const char* name;
  size_t offset;
  int32_t value;
  Expect expect;
};

}  // namespace

TEST_F(PackHostileTest, DamagedFieldsAreRefused) {
  // INT32_MAX - 100 plus one 276-byte entry no longer fits in an int32.
  const int32_t nearTwoGiB = INT32_MAX - 100;
  const Damage cases[] = {
      {"root next points at itself", kRootDot + kNext, int32_t(kRootDot), Expect::OpenFails},
      {"root next loops back through sub", kSub + kNext, int32_t(kRootDot), Expect::OpenFails},
      {"root next near 2 GiB", kRootDot + kNext, nearTwoGiB, Expect::OpenFails},
      {"root next negative", kRootDot + kNext, -276, Expect::OpenFails},
      {"root next into the header", kRootDot + kNext, 4, Expect::OpenFails},
      {"root next just past the last whole entry", kRootDot + kNext, 0, Expect::OpenFails},  // value set below
      {"sub first entry into the header", kSub + kFirst, 3, Expect::SubFails},
      {"sub first entry near 2 GiB", kSub + kFirst, nearTwoGiB, Expect::SubFails},
      {"sub first entry 0", kSub + kFirst, 0, Expect::SubFails},
      {"sub chain loops", kSubDotDot + kNext, int32_t(kSubDot), Expect::SubFails},
      {"file stored size negative", kFile + kStored, -1, Expect::FileFails},
      {"file stored size beyond the end", kFile + kStored, 1 << 20, Expect::FileFails},
      {"file stored size near 2 GiB", kFile + kStored, nearTwoGiB, Expect::FileFails},
      {"file unpacked size negative", kFile + kUnpacked, -5, Expect::FileFails},
      {"file unpacked size larger than the content", kFile + kUnpacked, 1501, Expect::FileFails},
      {"file unpacked size smaller than the content", kFile + kUnpacked, 1499, Expect::FileFails},
      {"file unpacked size near 2 GiB", kFile + kUnpacked, nearTwoGiB, Expect::FileFails},
      {"file of unknown type", kFile + kType, 7, Expect::FileFails},
      {"sub of unknown type", kSub + kType, -1, Expect::SubFails},
  };
  for (Damage damage : cases) {
    // This value depends on the pack's size. With N bytes, an entry at N - 275 would end one byte
    // past the end of the file.
    if (std::strcmp(damage.name, "root next just past the last whole entry") == 0)
      damage.value = int32_t(m_bytes.size()) - 275;
    // A fresh copy for each case, so each pack carries only one damage.
    auto bytes = m_bytes;
    PutInt32At(bytes, damage.offset, damage.value);
    const std::string path = PathOf("damaged.cvf");
    WriteBytes(path, bytes);

    SFileSystem fs;
    const int opened = fs.Open(path.c_str());
    EXPECT_EQ(opened, damage.expect == Expect::OpenFails ? 0 : 1) << damage.name;
    // The remaining checks need an open pack, so a case that must fail at Open ends here.
    if (!opened) continue;
    if (damage.expect == Expect::SubFails) {
      EXPECT_EQ(fs.ChangeDir("sub"), 0) << damage.name;
      EXPECT_STREQ(fs.CurrentPath(), "/") << damage.name;
      EXPECT_EQ(fs.OpenFile("sub/f"), nullptr) << damage.name;
    } else {
      EXPECT_EQ(fs.OpenFile("sub/f"), nullptr) << damage.name;
    }
    // Whatever was damaged, the root file "top" is reached by a sound chain and must still read.
    EXPECT_EQ(ReadPackFile(fs, "top"), Bytes("top file\n")) << damage.name << ": the sound file still reads";
    // A rebuild copies stored bytes without decoding them, so a wrong unpacked size is copied as it is.
    const bool copiedAsItIs = damage.offset == kFile + kUnpacked && damage.value >= 0;
    EXPECT_EQ(fs.Optimize(PathOf("o.sfs").c_str()), copiedAsItIs ? 1 : 0) << damage.name;
    EXPECT_STREQ(fs.CurrentPath(), "/") << damage.name;
    // Neither the reads nor the rebuild may write to the damaged pack, even when they fail.
    EXPECT_EQ(ReadBytes(path), bytes) << damage.name << ": reading changed the file";
  }
}

TEST_F(PackHostileTest, FileWithNoStoredBytes) {
  auto bytes = m_bytes;
  PutInt32At(bytes, kFile + kStored, 0);
  WriteBytes(m_pack, bytes);
  SFileSystem fs;
  ASSERT_EQ(fs.Open(m_pack.c_str()), 1);
  // OpenFile refuses a non-zero unpacked size with zero stored bytes. OpenRaw still returns a
  // handle, whose Read gives nothing.
  EXPECT_EQ(fs.OpenFile("sub/f"), nullptr) << "1500 bytes cannot come out of nothing";
  SFileHandle* raw = fs.OpenRaw("sub/f");
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->dataSize, 0);
  char buffer[4];
  EXPECT_EQ(raw->Read(buffer, 4), 0);
}

TEST_F(PackHostileTest, NameWithoutTerminatorIsRefused) {
  auto bytes = m_bytes;
  // 256 filler bytes fill the whole name field with no terminator. On "sub", which is in the root
  // chain, Open fails; on "f" only the listing of "sub" fails.
  std::memset(bytes.data() + kSub + kName, 'A', 256);
  WriteBytes(m_pack, bytes);
  SFileSystem fs;
  EXPECT_EQ(fs.Open(m_pack.c_str()), 0);

  bytes = m_bytes;
  std::memset(bytes.data() + kFile + kName, 'B', 256);
  WriteBytes(m_pack, bytes);
  // The same SFileSystem is reused after its failed Open.
  ASSERT_EQ(fs.Open(m_pack.c_str()), 1);
  EXPECT_EQ(fs.ChangeDir("sub"), 0);
}

TEST_F(PackHostileTest, DirectoryPointingAtItsParentStopsTheRebuild) {
  auto bytes = m_bytes;
  // Sub's chain is now the root chain, so Optimize and MergeInto must fail and ListFilePaths must
  // add nothing.
  PutInt32At(bytes, kSub + kFirst, int32_t(kRootDot));  // sub's chain is the root chain: an endless tree
  WriteBytes(m_pack, bytes);
  SFileSystem fs;
  ASSERT_EQ(fs.Open(m_pack.c_str()), 1);
  EXPECT_EQ(fs.Optimize(PathOf("o.sfs").c_str()), 0);
  SFileSystem target;
  ASSERT_EQ(target.Create(PathOf("t.cvf").c_str()), 1);
  EXPECT_EQ(fs.MergeInto(PathOf("t.cvf").c_str()), 0);
  std::vector<std::string> paths{"kept"};
  EXPECT_EQ(fs.ListFilePaths(paths), 0);
  EXPECT_EQ(paths, std::vector<std::string>{"kept"}) << "nothing is added from a pack that is not a tree";
}

TEST_F(PackHostileTest, TruncatedPackKeepsWhatIsWhole) {
  auto bytes = m_bytes;
  bytes.resize(m_top + 100);  // the last entry is cut in half
  WriteBytes(m_pack, bytes);
  SFileSystem fs;
  EXPECT_EQ(fs.Open(m_pack.c_str()), 0) << "the root chain reaches a cut entry";

  bytes = m_bytes;
  PutInt32At(bytes, kSub + kNext, 0);  // unlink "top", then cut into f's stored bytes
  // kFile + 276 is where f's stored bytes begin, so 10 of its 1500 bytes remain. "top" is unlinked
  // first, because the root chain would otherwise point past the cut.
  bytes.resize(kFile + 276 + 10);
  WriteBytes(m_pack, bytes);
  ASSERT_EQ(fs.Open(m_pack.c_str()), 1);
  ASSERT_EQ(fs.ChangeDir("sub"), 1);
  EXPECT_EQ(fs.OpenFile("f"), nullptr);
  EXPECT_EQ(fs.OpenRaw("f"), nullptr);
}

TEST_F(PackHostileTest, AppendsThatWouldPassTwoGiBAreRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "sparse files: host only";
#else
  SFileSystem fs;
  ASSERT_EQ(fs.Open(m_pack.c_str()), 1);
  // Grows the file sparsely to 300 bytes below INT32_MAX. The test expects neither the file append
  // nor the directory to fit in that room.
  ASSERT_EQ(truncate(m_pack.c_str(), off_t(INT32_MAX) - 300), 0);
  EXPECT_EQ(fs.AddFile("more", m_content.data(), int(m_content.size())), 0);
  EXPECT_EQ(fs.MakeDir("more"), 0);
  EXPECT_EQ(ReadPackFile(fs, "top"), Bytes("top file\n"));
  fs.Close();
  // Cutting back to the first size and finding the same bytes shows that no link inside the old
  // pack was changed.
  ASSERT_EQ(truncate(m_pack.c_str(), off_t(m_bytes.size())), 0);
  EXPECT_EQ(ReadBytes(m_pack), m_bytes) << "nothing was linked";
#endif
}
