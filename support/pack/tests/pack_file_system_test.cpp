// The operations of SFileSystem and SFileHandle on well-formed packs.
#include "pack_test_util.h"

#include <cstring>

using namespace packtest;

namespace {

// Each test gets a fresh pack, created and then opened at test.cvf in the fixture's directory; the
// ASSERTs stop the test when either step returns anything but 1.
class PackFsTest : public PackTest {
 protected:
  void SetUp() override {
    PackTest::SetUp();
    m_pack = PathOf("test.cvf");
    ASSERT_EQ(m_fs.Create(m_pack.c_str()), 1);
    ASSERT_EQ(m_fs.Open(m_pack.c_str()), 1);
  }

  // Passes the string's bytes and its length cut to int, and returns AddFile's own 1 or 0.
  int Add(const char* path, const std::string& text) { return m_fs.AddFile(path, text.data(), int(text.size())); }

  // Entry names of the current directory's listing in listing order; the tests below expect "."
  // first, then ".." below the root, then entries in the order they were added.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& item : m_fs.Listing())
      names.push_back(item->entry.name);
    return names;
  }

  // Declared before m_fs, so the cipher switch is on before the file system is built and is
  // restored only after m_fs has been destroyed.
  ScopedEncrypt m_coding{1};
  std::string m_pack;
  SFileSystem m_fs;
};

using NameList = std::vector<std::string>;

}  // namespace

// At the root ".." fails and changes neither the path nor the listing, while an empty path and a
// null path both return 1 and leave the directory as it was.
TEST_F(PackFsTest, FreshPackListsRootDotAndRefusesTheRootsParent) {
  EXPECT_STREQ(m_fs.CurrentPath(), "/");
  EXPECT_EQ(Names(), NameList{"."});
  EXPECT_EQ(m_fs.ChangeDir(".."), 0);
  EXPECT_STREQ(m_fs.CurrentPath(), "/");
  EXPECT_EQ(Names(), NameList{"."});
  EXPECT_EQ(m_fs.ChangeDir(""), 1);
  EXPECT_EQ(m_fs.ChangeDir(nullptr), 1);
}

// The real header is "SFILESYSTEM" plus a NUL, 12 bytes. "wrong" and "no-nul" have that length but
// the wrong text, and each is followed by 276 zero bytes, the size of one entry, so the file size
// alone cannot be what makes Open refuse them.
TEST_F(PackFsTest, OpenRefusesFilesThatAreNotPacks) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {{"empty", ""},
               {"short", "SFILESYS"},
               {"wrong", std::string("SFILESYSTEX") + '\0' + std::string(276, '\0')},
               {"no-nul", std::string("SFILESYSTEMX") + std::string(276, '\0')}};
  for (const auto& c : cases) {
    WriteBytes(PathOf(c.name), Bytes(c.bytes));
    SFileSystem fs;
    EXPECT_EQ(fs.Open(PathOf(c.name).c_str()), 0) << c.name;
    EXPECT_FALSE(fs.IsOpen());
  }
  SFileSystem fs;
  EXPECT_EQ(fs.Open(PathOf("missing").c_str()), 0);
  // Create fails with 0 when the folder it would write into does not exist.
  EXPECT_EQ(fs.Create((m_dir / "no" / "such" / "folder.cvf").string().c_str()), 0);
  // Nothing works without an open pack.
  EXPECT_EQ(fs.ChangeDir("/"), 0);
  EXPECT_EQ(fs.MakeDir("a"), 0);
  EXPECT_EQ(fs.AddFile("a", "x", 1), 0);
  EXPECT_EQ(fs.OpenFile("a"), nullptr);
  EXPECT_EQ(fs.Delete("a"), 0);
  EXPECT_EQ(fs.Optimize(PathOf("o.sfs").c_str()), 0);
  EXPECT_EQ(fs.MergeInto(m_pack.c_str()), 0);
}

TEST_F(PackFsTest, NamesIgnoreCaseAndPathsTakeBothSeparators) {
  ASSERT_EQ(m_fs.MakeDir("Data"), 1);
  ASSERT_EQ(m_fs.ChangeDir("data"), 1);
  // The path keeps the spelling given to ChangeDir ("data"), not the stored spelling ("Data").
  EXPECT_STREQ(m_fs.CurrentPath(), "/data/") << "the path keeps the name as written";
  ASSERT_EQ(m_fs.MakeDir("TextData"), 1);
  ASSERT_EQ(m_fs.ChangeDir("/"), 1);
  ASSERT_EQ(m_fs.ChangeDir("\\DATA\\textdata\\"), 1) << "a leading backslash is relative, but we are in the root";
  EXPECT_STREQ(m_fs.CurrentPath(), "/DATA/textdata/");
  ASSERT_EQ(Add("UpdateError.csv", "1,fail\r\n"), 1);
  EXPECT_EQ(m_fs.FindEntry("updateerror.CSV"), 1);
  EXPECT_EQ(Add("UPDATEERROR.csv", "again"), 0) << "duplicate without regard to case";
  ASSERT_EQ(m_fs.ChangeDir(".."), 1);
  EXPECT_STREQ(m_fs.CurrentPath(), "/DATA/");
  // A leading "/" starts from the root, which has no textdata, so the whole change fails and the
  // path stays /DATA/ even though later components would be valid.
  ASSERT_EQ(m_fs.ChangeDir("//textdata//./"), 0) << "leading / means root, where textdata is not";
  EXPECT_STREQ(m_fs.CurrentPath(), "/DATA/");
  // Doubled separators and "." add nothing and ".." climbs one level, so textdata, then up, then
  // textdata again ends in /DATA/textdata/.
  ASSERT_EQ(m_fs.ChangeDir("textdata//.//..//textdata"), 1);
  EXPECT_STREQ(m_fs.CurrentPath(), "/DATA/textdata/");

  ASSERT_EQ(m_fs.ChangeDir("/"), 1);
  EXPECT_EQ(ReadPackFile(m_fs, "\\data\\textdata\\UpdateError.csv"), Bytes("1,fail\r\n"));
  EXPECT_STREQ(m_fs.CurrentPath(), "/") << "OpenFile returns to the directory it started in";
  EXPECT_EQ(Names(), (NameList{".", "Data"}));
  EXPECT_EQ(ReadPackFile(m_fs, "/Data/TEXTDATA/updateerror.csv"), Bytes("1,fail\r\n"));
}

// Every path below fails for a different reason: a missing last component, a missing entry in the
// root, a file instead of a directory, and paths that reach a file through "..", or through the
// root. A failure must leave both the path and the listing as before, even when leading components
// could have been entered.
TEST_F(PackFsTest, FailedChangeDirKeepsListingAndPath) {
  ASSERT_EQ(m_fs.MakeDir("a"), 1);
  ASSERT_EQ(m_fs.ChangeDir("a"), 1);
  ASSERT_EQ(m_fs.MakeDir("b"), 1);
  ASSERT_EQ(Add("file", "content"), 1);
  const NameList before = Names();
  for (const char* path : {"b/missing", "/missing", "file", "b/../file", "/a/file"}) {
    EXPECT_EQ(m_fs.ChangeDir(path), 0) << path;
    EXPECT_STREQ(m_fs.CurrentPath(), "/a/") << path;
    EXPECT_EQ(Names(), before) << path;
  }
  // OpenFile also goes back to the starting directory when the path cannot be found.
  EXPECT_EQ(m_fs.OpenFile("/missing/file"), nullptr);
  EXPECT_STREQ(m_fs.CurrentPath(), "/a/");
}

// Each level adds 10 characters to the path, the name plus "/". After 25 levels the path is 1 +
// 250 = 251 characters; a 26th level would need 261, which does not fit.
TEST_F(PackFsTest, CurrentPathNeverOverflows) {
  // 40 levels of 9-character names fill the 260-character path; the level that would not fit fails.
  int entered = 0;
  for (int level = 0; level < 40; ++level) {
    ASSERT_EQ(m_fs.MakeDir("dirname_x"), 1);
    if (!m_fs.ChangeDir("dirname_x")) break;
    ++entered;
    ASSERT_LT(std::strlen(m_fs.CurrentPath()), size_t(kPackMaxPath));
  }
  EXPECT_EQ(entered, 25);
  const std::string full = m_fs.CurrentPath();
  EXPECT_EQ(m_fs.ChangeDir("dirname_x"), 0);
  EXPECT_EQ(full, m_fs.CurrentPath());
  // Checks that a single name longer than the whole path buffer is refused rather than copied.
  EXPECT_EQ(m_fs.ChangeDir(std::string(300, 'a').c_str()), 0) << "a path of more than 259 characters";
}

TEST_F(PackFsTest, MakeDirAddFileAndRenameRefuseNamesThatCannotBeEntries) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) {
    // "." is in every listing, so MakeDir finds it there and writes nothing; the root has no "..".
    EXPECT_EQ(m_fs.MakeDir(bad), std::string(bad) == "." ? 1 : 0) << bad;
    EXPECT_EQ(m_fs.Rename("x", bad), 0) << bad;
  }
  // Size before any write; the check below expects three new entries.
  const auto size = ReadBytes(m_pack).size();
  ASSERT_EQ(m_fs.MakeDir("sub"), 1);
  ASSERT_EQ(m_fs.ChangeDir("sub"), 1);
  EXPECT_EQ(m_fs.MakeDir(".."), 1) << "below the root the listing holds \"..\"";
  EXPECT_EQ(m_fs.MakeDir("."), 1);
  // MakeDir("sub") writes sub's entry in the root plus the "." and ".." of its own listing, 276
  // bytes each; the later MakeDir calls for ".." and "." find those entries and write nothing.
  EXPECT_EQ(ReadBytes(m_pack).size(), size + 3 * 276) << "only sub was written";
  EXPECT_EQ(Names(), (NameList{".", ".."}));
  ASSERT_EQ(m_fs.ChangeDir("/"), 1);
  ASSERT_EQ(m_fs.Delete("sub"), 1);
  // None of these leaves a usable file name: empty, the dot names, a last component of "..", a
  // bare "/" and a pair of backslashes.
  for (const char* bad : {"", ".", "..", "dir/..", "/", "\\\\"})
    EXPECT_EQ(Add(bad, "x"), 0) << bad;
  EXPECT_EQ(Names(), NameList{"."});
  EXPECT_EQ(Add("dir/ignored/name.txt", "x"), 1) << "directory components of AddFile are ignored";
  EXPECT_EQ(Names(), (NameList{".", "name.txt"}));
  // The name field runs from byte 4 to byte 260 of an entry, 256 bytes, so a 300-character name is
  // stored as its first 255 characters.
  const std::string longName(300, 'n');
  ASSERT_EQ(m_fs.MakeDir(longName.c_str()), 1);
  EXPECT_EQ(Names().back(), longName.substr(0, 255));
  EXPECT_EQ(m_fs.FindEntry(longName.c_str()), 1) << "names compare over their first 255 characters";
}

// An entry name blocks AddFile whether it is a file or a directory and whatever its case. MakeDir
// over an existing name returns 1 and writes nothing, which the unchanged pack size below shows.
TEST_F(PackFsTest, AddFileOverADirectoryFailsAndMakeDirOverAFileWritesNothing) {
  ASSERT_EQ(m_fs.MakeDir("name"), 1);
  EXPECT_EQ(Add("NAME", "x"), 0);
  ASSERT_EQ(Add("file", "x"), 1);
  const auto size = ReadBytes(m_pack).size();
  EXPECT_EQ(m_fs.MakeDir("FILE"), 1);
  EXPECT_EQ(m_fs.MakeDir("name"), 1);
  EXPECT_EQ(ReadBytes(m_pack).size(), size);
  // Empty content returns 1 but creates no entry, so FindEntry cannot see "empty" afterwards;
  // AddRaw with a zero third argument also returns 1 and leaves the pack size unchanged.
  EXPECT_EQ(Add("empty", ""), 1);
  EXPECT_EQ(m_fs.AddRaw("raw", "abc", 0, 10), 1);
  EXPECT_EQ(ReadBytes(m_pack).size(), size) << "empty contents add nothing";
  EXPECT_EQ(m_fs.FindEntry("empty"), 0);
}

TEST_F(PackFsTest, DeleteAndRenameResults) {
  ASSERT_EQ(Add("a.txt", "aaa"), 1);
  ASSERT_EQ(Add("b.txt", "bbb"), 1);
  ASSERT_EQ(m_fs.MakeDir("dir"), 1);
  ASSERT_EQ(Add("c.txt", "ccc"), 1);
  const auto size = ReadBytes(m_pack).size();

  // Deleting a name that is not there counts as success; "." and ".." are refused, and matching
  // ignores case.
  EXPECT_EQ(m_fs.Delete("missing"), 1);
  EXPECT_EQ(m_fs.Delete("."), 0);
  EXPECT_EQ(m_fs.Delete(".."), 0);
  EXPECT_EQ(m_fs.Delete("B.TXT"), 1);
  EXPECT_EQ(m_fs.FindEntry("b.txt"), 0);
  EXPECT_EQ(Names(), (NameList{".", "a.txt", "dir", "c.txt"}));
  EXPECT_EQ(m_fs.Delete("dir"), 1);
  EXPECT_EQ(m_fs.Delete("c.txt"), 1) << "the last entry of a chain";
  // Deletes unlink entries from the chain but never shrink the pack file.
  EXPECT_EQ(ReadBytes(m_pack).size(), size) << "removal leaves the bytes as dead space";

  EXPECT_EQ(m_fs.Rename("missing", "x"), 0);
  EXPECT_EQ(m_fs.Rename(".", "x"), 0);
  EXPECT_EQ(m_fs.Rename("a.txt", "."), 0);
  // Renames that differ only in case: a.txt exists and A.TXT matches it, so the rename fails. zz
  // does not exist, yet renaming it to ZZ returns 1 and changes nothing.
  EXPECT_EQ(m_fs.Rename("a.txt", "A.TXT"), 0) << "the new name is already in the listing";
  EXPECT_EQ(m_fs.Rename("zz", "ZZ"), 1) << "names equal without regard to case change nothing";
  ASSERT_EQ(Add("other", "o"), 1);
  EXPECT_EQ(m_fs.Rename("a.txt", "OTHER"), 0);
  EXPECT_EQ(m_fs.Rename("a.txt", "new.txt"), 1);
  EXPECT_EQ(m_fs.FindEntry("NEW.TXT"), 1);
  EXPECT_EQ(m_fs.FindEntry("a.txt"), 0);
  EXPECT_EQ(Add("a.txt", "the old name is free again"), 1);
  EXPECT_EQ(m_fs.Delete("a.txt"), 1);
  // Adding after a rename and a delete must still append a readable entry; the fresh open below
  // lists it.
  EXPECT_EQ(Add("after-rename", "z"), 1) << "the file position was put back";

  // The changes are on disk: a fresh open sees them.
  SFileSystem again;
  ASSERT_EQ(again.Open(m_pack.c_str()), 1);
  std::vector<std::string> names;
  for (const auto& item : again.Listing())
    names.push_back(item->entry.name);
  EXPECT_EQ(names, (NameList{".", "new.txt", "other", "after-rename"}));
  EXPECT_EQ(ReadPackFile(again, "new.txt"), Bytes("aaa"));
}

// There are kPackSlotCount handles in all, and each OpenFile takes one even for the same file, so
// the next call after they are all in use returns null.
TEST_F(PackFsTest, EightSlotsAndCloseFreesThem) {
  ASSERT_EQ(Add("f", "content"), 1);
  std::vector<SFileHandle*> open;
  for (int i = 0; i < kPackSlotCount; ++i) {
    open.push_back(m_fs.OpenFile("f"));
    ASSERT_NE(open.back(), nullptr);
  }
  EXPECT_EQ(m_fs.OpenFile("f"), nullptr);
  SFileHandle stranger;
  m_fs.CloseFile(&stranger);
  m_fs.CloseFile(nullptr);
  // Neither a handle from outside the slots nor null frees anything, so every slot is still in
  // use.
  EXPECT_EQ(m_fs.OpenFile("f"), nullptr) << "closing a handle that is not a slot frees nothing";
  m_fs.CloseFile(open[3]);
  EXPECT_EQ(open[3]->data, nullptr);
  // Closing slot 3 clears its data, and the next OpenFile hands back that same slot.
  EXPECT_EQ(m_fs.OpenFile("f"), open[3]);
  m_fs.Close();
  // Close frees every slot; after Open the full count can be taken again.
  ASSERT_EQ(m_fs.Open(m_pack.c_str()), 1);
  for (int i = 0; i < kPackSlotCount; ++i)
    EXPECT_NE(m_fs.OpenFile("f"), nullptr);
}

// OpenFile fills the slot with the unpacked content and a copy of the entry in its stored
// spelling; OpenRaw fills it with the stored bytes exactly as they lie in the pack.
TEST_F(PackFsTest, OpenFileAndOpenRawFillTheSlot) {
  const auto content = SampleContent(4000, 7);
  ASSERT_EQ(m_fs.AddFile("big.bin", content.data(), int(content.size())), 1);
  const int32_t stored = m_fs.Listing().back()->entry.storedSize;
  ASSERT_EQ(m_fs.MakeDir("sub"), 1);
  EXPECT_EQ(m_fs.OpenFile("sub"), nullptr) << "a directory is not a file";

  SFileHandle* file = m_fs.OpenFile("BIG.bin");
  ASSERT_NE(file, nullptr);
  EXPECT_STREQ(file->entry.name, "big.bin");
  EXPECT_EQ(file->entry.type, kEntryFile);
  EXPECT_EQ(file->entry.storedSize, stored);
  EXPECT_EQ(file->entry.unpackedSize, 4000);
  EXPECT_EQ(file->dataSize, 4000);
  EXPECT_EQ(std::vector<uint8_t>(file->data.get(), file->data.get() + 4000), content);

  SFileHandle* raw = m_fs.OpenRaw("big.bin");
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->dataSize, stored);
  EXPECT_EQ(raw->entry.storedSize, stored);
  EXPECT_EQ(raw->entry.unpackedSize, 4000);
  const auto bytes = ReadBytes(m_pack);
  // Listing()[0] is "." and [1] is big.bin; its stored bytes follow directly after its own
  // 276-byte entry at ownOffset.
  const size_t at = size_t(m_fs.Listing()[1]->ownOffset) + 276;
  EXPECT_EQ(std::vector<uint8_t>(raw->data.get(), raw->data.get() + stored),
            std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + stored));
}

TEST_F(PackFsTest, OpenFileKeepDirStaysWhereItWent) {
  ASSERT_EQ(m_fs.MakeDir("a"), 1);
  ASSERT_EQ(m_fs.ChangeDir("a"), 1);
  ASSERT_EQ(Add("one", "1"), 1);
  ASSERT_EQ(m_fs.ChangeDir("/"), 1);
  ASSERT_EQ(Add("top", "t"), 1);
  // OpenFileKeepDir leaves the current directory where the path's directory part led, unlike
  // OpenFile.
  SFileHandle* slot = m_fs.OpenFileKeepDir("/a/one");
  ASSERT_NE(slot, nullptr);
  EXPECT_STREQ(m_fs.CurrentPath(), "/a/");
  m_fs.CloseFile(slot);
  ASSERT_EQ(m_fs.ChangeDir("/"), 1);
  EXPECT_EQ(m_fs.OpenFileKeepDir("/a/one"), nullptr) << "same directory part: no change, so it looks in the root";
  slot = m_fs.OpenFileKeepDir("top");
  ASSERT_NE(slot, nullptr) << "an empty directory part changes to the root";
  EXPECT_EQ(m_fs.OpenFileKeepDir("/missing/x"), nullptr);

  // The remembered directory is the open pack's: after Close and Open the pack is in its root again,
  // and the same path must change directory once more.
  ASSERT_NE(m_fs.OpenFileKeepDir("/a/one"), nullptr);
  m_fs.Close();
  ASSERT_EQ(m_fs.Open(m_pack.c_str()), 1);
  SFileHandle* again = m_fs.OpenFileKeepDir("/a/one");
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(m_fs.CurrentPath(), "/a/");
  SFileSystem other;
  ASSERT_EQ(other.Open(m_pack.c_str()), 1);
  ASSERT_NE(other.OpenFileKeepDir("/a/one"), nullptr);
  // Open on an already open SFileSystem closes the pack first, which also forgets the remembered
  // directory, so the same path changes directory again and finds the file.
  ASSERT_EQ(other.Open(m_pack.c_str()), 1) << "Open closes the pack first";
  EXPECT_NE(other.OpenFileKeepDir("/a/one"), nullptr);
}

// The entry takes the disk file's name without its folders. An empty disk file returns 1 but adds
// no entry, as AddFile does with empty content, and a missing disk file returns 0.
TEST_F(PackFsTest, AddDiskFileTakesTheDiskName) {
  WriteBytes(PathOf("disk.txt"), Bytes("from disk"));
  WriteBytes(PathOf("empty.txt"), {});
  EXPECT_EQ(m_fs.AddDiskFile(PathOf("disk.txt").c_str()), 1);
  EXPECT_EQ(m_fs.AddDiskFile(PathOf("empty.txt").c_str()), 1);
  EXPECT_EQ(m_fs.AddDiskFile(PathOf("missing.txt").c_str()), 0);
  EXPECT_EQ(Names(), (NameList{".", "disk.txt"}));
  EXPECT_EQ(ReadPackFile(m_fs, "disk.txt"), Bytes("from disk"));
}

// Seek origins are 0 for the start, 1 for the current position and 2 for the end; Seek returns 0
// or -1, and Read returns the number of bytes copied.
TEST(PackHandle, ReadAndSeekAtTheEnds) {
  SFileHandle handle;
  char buffer[16];
  EXPECT_EQ(handle.Read(buffer, 4), 0) << "no data";
  EXPECT_EQ(handle.Seek(0, 0), -1);
  handle.SetContent("0123456789", 10);
  EXPECT_EQ(handle.Read(buffer, -1), 0);
  EXPECT_EQ(handle.Read(nullptr, 4), 0);
  EXPECT_EQ(handle.Read(buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  // From position 4, -2 relative to the current position gives 2; 0 from the end gives 10, where
  // Read returns 0; -3 from the end gives 7, so a 16-byte Read returns the 3 bytes "789" and
  // leaves the position at 10.
  EXPECT_EQ(handle.Seek(-2, 1), 0);
  EXPECT_EQ(handle.readPos, 2);
  EXPECT_EQ(handle.Seek(0, 2), 0);
  EXPECT_EQ(handle.Read(buffer, 4), 0);
  EXPECT_EQ(handle.Seek(-3, 2), 0);
  EXPECT_EQ(handle.Read(buffer, 16), 3);
  EXPECT_EQ(std::string(buffer, 3), "789");
  const struct {
    int offset, origin;
  } refused[] = {{11, 0}, {-1, 0}, {1, 2}, {-11, 2}, {0, 3}, {0, -1}, {2147483647, 2}, {-2147483647 - 1, 1}};
  // Refused: past the end, before the start, unknown origins, and offsets that overflow int or go
  // below zero when added to the position (10 + 2147483647 from the end). Each refusal leaves
  // readPos at 10.
  for (const auto& r : refused) {
    EXPECT_EQ(handle.Seek(r.offset, r.origin), -1) << r.offset << " from " << r.origin;
    EXPECT_EQ(handle.readPos, 10);
  }
  // Position 10 equals the size and is allowed.
  EXPECT_EQ(handle.Seek(10, 0), 0);
  EXPECT_EQ(handle.Seek(0, 0), 0);
  EXPECT_EQ(handle.Read(buffer, 16), 10);
}

// ReadLine returns dest for each line, newline included, and null otherwise. An empty line, an
// unterminated last line and an over-long line all return null while still moving readPos. A
// maxLen of zero or less, or one beyond the internal buffer, consumes nothing.
TEST(PackHandle, ReadLineTable) {
  const struct {
    const char* name;
    std::string content;
    int maxLen;
    std::vector<std::string> lines;  // returned lines in order; reading stops at the first null
    int endPos;                      // read position after the null
  } cases[] = {
      {"crlf lines", "a,b\r\nc\r\n", 1024, {"a,b\r\n", "c\r\n"}, 8},
      {"unterminated last line", "one\ntwo", 1024, {"one\n"}, 7},
      {"lone newline first", "\nabc\n", 1024, {}, 1},
      {"line then empty line", "abc\n\nxyz\n", 1024, {"abc\n"}, 5},
      {"blank crlf line is a line", "\r\nx\n", 1024, {"\r\n", "x\n"}, 4},
      {"line of maxLen - 1 bytes and its newline", "abcd\n", 5, {"abcd\n"}, 5},
      {"over-long line", "abcde\nfg\n", 5, {}, 5},
      {"empty", "", 1024, {}, 0},
      {"bad maxLen zero", "abc\n", 0, {}, 0},
      {"bad maxLen negative", "abc\n", -5, {}, 0},
      {"maxLen beyond the internal buffer", "abc\n", 2048, {}, 0},
  };
  for (const auto& c : cases) {
    SFileHandle handle;
    handle.SetContent(c.content.data(), int(c.content.size()));
    // dest has maxLen + 2 bytes of '#'; if the last one is still '#', ReadLine wrote no more than
    // maxLen + 1 bytes, the line and its NUL.
    std::vector<char> dest(size_t(std::max(c.maxLen, 0)) + 2, '#');
    std::vector<std::string> got;
    while (char* line = handle.ReadLine(dest.data(), c.maxLen)) {
      EXPECT_EQ(line, dest.data());
      got.emplace_back(line);
    }
    EXPECT_EQ(got, c.lines) << c.name;
    EXPECT_EQ(handle.readPos, c.endPos) << c.name;
    EXPECT_EQ(dest.back(), '#') << c.name << ": at most maxLen + 1 bytes written";
  }
  // After an over-long line, reading resumes inside it.
  SFileHandle handle;
  handle.SetContent("abcdefg\nxy\n", 11);
  char dest[8];
  // With maxLen 4, "abcdefg\n" is over-long: the call consumes "abcd" and returns null, so the
  // next call returns "efg\n".
  EXPECT_EQ(handle.ReadLine(dest, 4), nullptr);
  ASSERT_NE(handle.ReadLine(dest, 4), nullptr);
  EXPECT_STREQ(dest, "efg\n");
  SFileHandle empty;
  EXPECT_EQ(empty.ReadLine(dest, 4), nullptr);
}

// Of 1000 files, those with i % 3 == 0 (334 of them) are deleted and those with i % 3 == 1 are
// renamed. Only file_i with i % 3 == 2 keeps its name, and each lookup is checked both live and
// after a fresh open, in mixed case.
TEST_F(PackFsTest, LookupsInALargeDirectoryFollowEveryChange) {
  ASSERT_EQ(m_fs.MakeDir("many"), 1);
  ASSERT_EQ(m_fs.ChangeDir("many"), 1);
  const int count = 1000;
  for (int i = 0; i < count; ++i)
    ASSERT_EQ(Add(("File_" + std::to_string(i)).c_str(), "x\n"), 1);
  for (int i = 0; i < count; i += 3)
    ASSERT_EQ(m_fs.Delete(("FILE_" + std::to_string(i)).c_str()), 1);
  for (int i = 1; i < count; i += 3)
    ASSERT_EQ(m_fs.Rename(("file_" + std::to_string(i)).c_str(), ("Moved_" + std::to_string(i)).c_str()), 1);
  const auto check = [&](SFileSystem& fs) {
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(i);
      EXPECT_EQ(fs.FindEntry(("file_" + n).c_str()), i % 3 == 2 ? 1 : 0) << i;
      EXPECT_EQ(fs.FindEntry(("MOVED_" + n).c_str()), i % 3 == 1 ? 1 : 0) << i;
    }
  };
  check(m_fs);
  ASSERT_EQ(m_fs.ChangeDir("/"), 1);
  // 997 % 3 == 1, so this file was renamed, and its content must still be found under the new
  // name.
  EXPECT_EQ(ReadPackFile(m_fs, "many/moved_997"), Bytes("x\n"));
  SFileSystem again;
  ASSERT_EQ(again.Open(m_pack.c_str()), 1);
  ASSERT_EQ(again.ChangeDir("MANY"), 1);
  check(again);
  // "." and ".." plus 1000 - 334 = 666 entries, 668 in all; (count + 2) / 3 is 334.
  EXPECT_EQ(again.Listing().size(), size_t(2 + count - (count + 2) / 3));
}
