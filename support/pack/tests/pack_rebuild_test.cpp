// Optimize (rebuild without dead space) and MergeInto (patch packs).
#include "pack_test_util.h"

#include <algorithm>

using namespace packtest;

namespace {

// Each test starts with a newly created and opened pack tvl.cvf in its own temporary folder, with
// pack enciphering switched on.
class PackRebuildTest : public PackTest {
 protected:
  void SetUp() override {
    PackTest::SetUp();
    m_pack = PathOf("tvl.cvf");
    // Create only makes the file; Open is needed before any other call, and the assertions stop
    // the test if either fails.
    ASSERT_EQ(m_fs.Create(m_pack.c_str()), 1);
    ASSERT_EQ(m_fs.Open(m_pack.c_str()), 1);
  }

  static int Add(SFileSystem& fs, const char* path, const std::vector<uint8_t>& content) {
    return fs.AddFile(path, content.data(), int(content.size()));
  }

  // A small tree with a removed file and a removed directory.
  void FillSample() {
    ASSERT_EQ(Add(m_fs, "a.bin", SampleContent(3000, 1)), 1);
    ASSERT_EQ(Add(m_fs, "dropped.bin", SampleContent(2000, 2)), 1);
    ASSERT_EQ(m_fs.MakeDir("data"), 1);
    ASSERT_EQ(m_fs.ChangeDir("data"), 1);
    ASSERT_EQ(Add(m_fs, "b.txt", Bytes("line\r\n")), 1);
    ASSERT_EQ(m_fs.MakeDir("old"), 1);
    ASSERT_EQ(m_fs.ChangeDir("old"), 1);
    ASSERT_EQ(Add(m_fs, "c.bin", SampleContent(500, 3)), 1);
    ASSERT_EQ(m_fs.ChangeDir("/data"), 1);
    ASSERT_EQ(m_fs.MakeDir("kept"), 1);
    ASSERT_EQ(m_fs.ChangeDir("kept"), 1);
    ASSERT_EQ(Add(m_fs, "d.bin", SampleContent(900, 4)), 1);
    ASSERT_EQ(m_fs.ChangeDir("/data"), 1);
    // Deleting data/old (with c.bin) and dropped.bin leaves dead space and three live files:
    // a.bin, data/b.txt and data/kept/d.bin.
    ASSERT_EQ(m_fs.Delete("old"), 1);
    ASSERT_EQ(m_fs.ChangeDir("/"), 1);
    ASSERT_EQ(m_fs.Delete("dropped.bin"), 1);
  }

  // Declared before m_fs, so enciphering is on before m_fs exists and is restored only after m_fs
  // is destroyed.
  ScopedEncrypt m_coding{1};
  std::string m_pack;
  SFileSystem m_fs;
};

// Stored bytes of every live file, keyed by path, read without decoding.
std::vector<std::pair<std::string, std::vector<uint8_t>>> RawTree(SFileSystem& fs) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  // ReadTree supplies the live paths; reopening each with OpenRaw gives the stored bytes, so equal
  // results prove files were copied without recoding.
  for (const auto& [path, content] : ReadTree(fs)) {
    SFileHandle* raw = fs.OpenRaw(path.c_str());
    EXPECT_NE(raw, nullptr) << path;
    // A failed OpenRaw is recorded by the EXPECT above and skipped so the other files are still
    // collected.
    if (!raw) continue;
    out.emplace_back(path, std::vector<uint8_t>(raw->data.get(), raw->data.get() + raw->dataSize));
    fs.CloseFile(raw);
  }
  return out;
}

}  // namespace

TEST_F(PackRebuildTest, RebuildDropsDeadEntriesKeepsTheRestAndIsIdempotent) {
  FillSample();
  ASSERT_EQ(m_fs.ChangeDir("data/kept"), 1);
  const auto before = ReadTree(m_fs);
  const auto beforeRaw = RawTree(m_fs);
  // ReadTree ends at the root, so data/kept is entered again to check that Optimize keeps a
  // non-root current directory.
  ASSERT_EQ(m_fs.ChangeDir("data/kept"), 1);
  ASSERT_EQ(before.size(), 3u);

  const std::string rebuilt = PathOf("Optimized.sfs");
  ASSERT_EQ(m_fs.Optimize(rebuilt.c_str()), 1);
  EXPECT_STREQ(m_fs.CurrentPath(), "/data/kept/") << "the source keeps its current directory";
  EXPECT_EQ(m_fs.Listing().size(), 3u);
  // The source still holds the bytes of the deleted dropped.bin and data/old, so the rebuild must
  // be smaller.
  EXPECT_LT(ReadBytes(rebuilt).size(), ReadBytes(m_pack).size());

  SFileSystem copy;
  ASSERT_EQ(copy.Open(rebuilt.c_str()), 1);
  EXPECT_EQ(ReadTree(copy), before);
  EXPECT_EQ(RawTree(copy), beforeRaw) << "stored bytes are copied unchanged";
  // Nothing dead is left: the size is exactly the live entries.
  size_t live = 288 + 2 * 3 * 276;  // header, root ".", two directories with "." and ".."
  for (const auto& [path, bytes] : beforeRaw)
    live += 276 + bytes.size();
  EXPECT_EQ(ReadBytes(rebuilt).size(), live);

  const std::string twice = PathOf("twice.sfs");
  ASSERT_EQ(copy.Optimize(twice.c_str()), 1);
  // Rebuilding the copy must give identical bytes, so the layout depends only on the live content.
  EXPECT_EQ(ReadBytes(twice), ReadBytes(rebuilt)) << "rebuilding a rebuilt pack changes nothing";
}

TEST_F(PackRebuildTest, RebuildOfAnEmptyPackIsAnEmptyPack) {
  const std::string rebuilt = PathOf("Optimized.sfs");
  ASSERT_EQ(m_fs.Optimize(rebuilt.c_str()), 1);
  EXPECT_EQ(ReadBytes(rebuilt), ReadBytes(m_pack));
  EXPECT_EQ(ReadBytes(rebuilt).size(), 288u);
}

TEST_F(PackRebuildTest, RebuildAndMergeRefuseTheOpenPackItself) {
  FillSample();
  const auto bytes = ReadBytes(m_pack);
  // Both calls must refuse writing over the pack they read from and return 0.
  EXPECT_EQ(m_fs.Optimize(m_pack.c_str()), 0);
  EXPECT_EQ(m_fs.MergeInto(m_pack.c_str()), 0);
  // The same file under another spelling of its path.
  const std::string other = (m_dir / "." / "tvl.cvf").string();
  EXPECT_EQ(m_fs.Optimize(other.c_str()), 0);
  EXPECT_EQ(ReadBytes(m_pack), bytes);
  EXPECT_EQ(ReadTree(m_fs).size(), 3u);
}

TEST_F(PackRebuildTest, RebuildWorksWhileAllSlotsAreOpen) {
  FillSample();
  for (int i = 0; i < kPackSlotCount; ++i)
    ASSERT_NE(m_fs.OpenFile("a.bin"), nullptr);
  EXPECT_EQ(m_fs.Optimize(PathOf("o.sfs").c_str()), 1);
}

TEST_F(PackRebuildTest, MergeReplacesClashingFilesWithExactlyOneEntry) {
  FillSample();
  // The patch: a new version of data/b.txt, a new file in data/kept, a new top directory.
  const std::string patchPath = PathOf("patch.cvf");
  {
    SFileSystem patch;
    ASSERT_EQ(patch.Create(patchPath.c_str()), 1);
    ASSERT_EQ(patch.Open(patchPath.c_str()), 1);
    // Upper-case DATA and B.TXT match data and b.txt in the target, because keys ignore case (see
    // PathKey below).
    ASSERT_EQ(patch.MakeDir("DATA"), 1);
    ASSERT_EQ(patch.ChangeDir("DATA"), 1);
    ASSERT_EQ(Add(patch, "B.TXT", Bytes("patched\r\n")), 1);
    ASSERT_EQ(patch.MakeDir("kept"), 1);
    ASSERT_EQ(patch.ChangeDir("kept"), 1);
    ASSERT_EQ(Add(patch, "e.bin", Bytes("new")), 1);
    ASSERT_EQ(patch.ChangeDir("/"), 1);
    ASSERT_EQ(patch.MakeDir("fresh"), 1);
    ASSERT_EQ(patch.ChangeDir("fresh"), 1);
    ASSERT_EQ(Add(patch, "f.txt", Bytes("f")), 1);
    ASSERT_EQ(patch.ChangeDir("/"), 1);
    ASSERT_EQ(Add(patch, "a.bin", Bytes("tiny")), 1);
    ASSERT_EQ(patch.ChangeDir("fresh"), 1);
  }
  m_fs.Close();

  SFileSystem patch;
  ASSERT_EQ(patch.Open(patchPath.c_str()), 1);
  // The merge starts inside DATA to show that it ends in the patch's root.
  ASSERT_EQ(patch.ChangeDir("DATA"), 1);
  const auto sizeBefore = ReadBytes(m_pack).size();
  ASSERT_EQ(patch.MergeInto(m_pack.c_str()), 1);
  EXPECT_STREQ(patch.CurrentPath(), "/") << "a merge ends in the patch's root";
  EXPECT_GT(ReadBytes(m_pack).size(), sizeBefore) << "old bytes stay as dead space";

  SFileSystem merged;
  ASSERT_EQ(merged.Open(m_pack.c_str()), 1);
  const decltype(ReadTree(merged)) expected = {
      {"/a.bin", Bytes("tiny")},
      {"/data/B.TXT", Bytes("patched\r\n")},
      {"/data/kept/d.bin", SampleContent(900, 4)},
      {"/data/kept/e.bin", Bytes("new")},
      {"/fresh/f.txt", Bytes("f")},
  };
  // b.txt is replaced where it stood and renamed to B.TXT; e.bin follows d.bin in kept and fresh
  // is added after data.
  EXPECT_EQ(ReadTree(merged), expected) << "a replaced file keeps its place and takes the patch's name";
  ASSERT_EQ(merged.ChangeDir("/data"), 1);
  int named = 0;
  for (const auto& item : merged.Listing())
    named += item->entry.name == std::string("B.TXT") || item->entry.name == std::string("b.txt");
  EXPECT_EQ(named, 1);

  merged.Close();

  // Merging the same patch again (a kept patch folder is merged at every start) changes nothing, not
  // even the pack's size.
  const auto mergedBytes = ReadBytes(m_pack);
  ASSERT_EQ(patch.MergeInto(m_pack.c_str()), 1);
  // Identical contents are left out, so a repeated merge does not even grow the file.
  EXPECT_EQ(ReadBytes(m_pack), mergedBytes);
  SFileSystem again;
  ASSERT_EQ(again.Open(m_pack.c_str()), 1);
  EXPECT_EQ(ReadTree(again), expected);
  again.Close();

  // Stored bytes of the same sizes that differ are a new version all the same.
  const std::string otherPath = PathOf("other.cvf");
  SFileSystem other;
  ASSERT_EQ(other.Create(otherPath.c_str()), 1);
  ASSERT_EQ(other.Open(otherPath.c_str()), 1);
  ASSERT_EQ(Add(other, "a.bin", Bytes("tinY")), 1);
  // Back at the patch's root, its last entry is a.bin holding tiny, so the next check compares the
  // stored sizes of tiny and tinY.
  ASSERT_EQ(patch.ChangeDir("/"), 1);
  EXPECT_EQ(other.Listing().back()->entry.storedSize, patch.Listing().back()->entry.storedSize);
  ASSERT_EQ(other.MergeInto(m_pack.c_str()), 1);
  ASSERT_EQ(again.Open(m_pack.c_str()), 1);
  // Equal stored sizes did not hide the change: the merged a.bin now holds tinY.
  EXPECT_EQ(ReadTree(again).front(), (std::pair{std::string("/a.bin"), Bytes("tinY")}));
}

TEST_F(PackRebuildTest, MergeReplacesADirectoryByAFileButNotAFileByADirectory) {
  ASSERT_EQ(m_fs.MakeDir("thing"), 1);
  ASSERT_EQ(Add(m_fs, "plain", Bytes("p")), 1);
  m_fs.Close();
  const std::string patchPath = PathOf("patch.cvf");
  SFileSystem patch;
  ASSERT_EQ(patch.Create(patchPath.c_str()), 1);
  ASSERT_EQ(patch.Open(patchPath.c_str()), 1);
  ASSERT_EQ(Add(patch, "thing", Bytes("now a file")), 1);
  ASSERT_EQ(patch.MergeInto(m_pack.c_str()), 1);
  SFileSystem target;
  ASSERT_EQ(target.Open(m_pack.c_str()), 1);
  // The directory thing became a file in its old place, still before plain.
  EXPECT_EQ(ReadTree(target), (decltype(ReadTree(target)){{"/thing", Bytes("now a file")}, {"/plain", Bytes("p")}}));
  target.Close();

  ASSERT_EQ(patch.MakeDir("plain"), 1);
  ASSERT_EQ(patch.ChangeDir("plain"), 1);
  ASSERT_EQ(Add(patch, "inner", Bytes("i")), 1);
  // The target's plain is a file, so merging a directory named plain is refused.
  EXPECT_EQ(patch.MergeInto(m_pack.c_str()), 0) << "a directory whose name is a file in the target";
  EXPECT_STREQ(patch.CurrentPath(), "/");
  EXPECT_EQ(patch.FindEntry("plain"), 1) << "the patch's listing survives the failed merge";
  // The patch's root lists three entries, its ".", thing and plain, after the failed merge.
  EXPECT_EQ(patch.Listing().size(), 3u);
  ASSERT_EQ(target.Open(m_pack.c_str()), 1);
  EXPECT_EQ(ReadTree(target), (decltype(ReadTree(target)){{"/thing", Bytes("now a file")}, {"/plain", Bytes("p")}}));
}

// A merge that the target refuses part-way (here a directory where the target has a file, after new
// files that come first) leaves the pack byte for byte as it was, at every attempt.
TEST_F(PackRebuildTest, RefusedMergeLeavesThePackAsItWas) {
  FillSample();
  ASSERT_EQ(m_fs.ChangeDir("/data"), 1);
  ASSERT_EQ(Add(m_fs, "c", Bytes("a file")), 1);
  m_fs.Close();
  const std::string patchPath = PathOf("patch.cvf");
  SFileSystem patch;
  ASSERT_EQ(patch.Create(patchPath.c_str()), 1);
  ASSERT_EQ(patch.Open(patchPath.c_str()), 1);
  // first.bin comes before data in the patch, so a partial merge would already have written it
  // before meeting data/c.
  ASSERT_EQ(Add(patch, "first.bin", SampleContent(400, 7)), 1);
  ASSERT_EQ(patch.MakeDir("data"), 1);
  ASSERT_EQ(patch.ChangeDir("data"), 1);
  ASSERT_EQ(Add(patch, "b.txt", Bytes("patched\r\n")), 1);
  ASSERT_EQ(patch.MakeDir("c"), 1);  // "data\c" a folder now
  ASSERT_EQ(patch.ChangeDir("c"), 1);
  ASSERT_EQ(Add(patch, "inner", Bytes("i")), 1);
  const auto before = ReadBytes(m_pack);
  for (int start = 0; start < 3; ++start) {
    // Each refused attempt must leave the target byte for byte unchanged, not only the first.
    EXPECT_EQ(patch.MergeInto(m_pack.c_str()), 0);
    EXPECT_EQ(ReadBytes(m_pack), before) << "attempt " << start;
  }
  // A file of the patch named like a directory's own entries cannot be written either.
  const std::string dotPath = PathOf("dot.cvf");
  SFileSystem dot;
  ASSERT_EQ(dot.Create(dotPath.c_str()), 1);
  ASSERT_EQ(dot.Open(dotPath.c_str()), 1);
  ASSERT_EQ(Add(dot, "new.bin", Bytes("new")), 1);
  ASSERT_EQ(Add(dot, "x", Bytes("x")), 1);
  ASSERT_EQ(dot.Rename("x", "y"), 1);
  dot.Close();
  auto bytes = ReadBytes(dotPath);
  // std::end("y") includes the terminating zero, so this finds the first y followed by a zero
  // byte, and the assertion checks it was found.
  const size_t at = std::search(bytes.begin(), bytes.end(), std::begin("y"), std::end("y")) - bytes.begin();
  ASSERT_LT(at, bytes.size());
  // Overwriting it gives a file whose name is "." in the patch.
  bytes[at] = '.';
  WriteBytes(dotPath, bytes);
  ASSERT_EQ(dot.Open(dotPath.c_str()), 1);
  EXPECT_EQ(dot.MergeInto(m_pack.c_str()), 0);
  EXPECT_EQ(ReadBytes(m_pack), before);
}

// Several patches merged in one run, the later ones changing names of the earlier: each leaves out what a
// later one writes, so the run done again adds nothing, and the result is that of merging them in order.
TEST_F(PackRebuildTest, RunOfMergesDoneAgainAddsNothing) {
  FillSample();
  m_fs.Close();
  struct Patch {
    std::string path;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  } patches[] = {
      {PathOf("31.cvf"), {{"/a.bin", Bytes("a of 31")}, {"/data/b.txt", Bytes("b of 31")}, {"/data/x/y", Bytes("y")}}},
      {PathOf("32.cvf"), {{"/a.bin", Bytes("a of 32")}, {"/data/x", Bytes("x a file now")}}},
  };
  std::vector<std::string> laterKeys;
  for (Patch& p : patches) {
    SFileSystem fs;
    ASSERT_EQ(fs.Create(p.path.c_str()), 1);
    ASSERT_EQ(fs.Open(p.path.c_str()), 1);
    for (const auto& [path, content] : p.files) {
      const std::string dir = SFileSystem::GetDirPart(path.c_str());
      ASSERT_EQ(fs.ChangeDir("/"), 1);
      // A part is created and entered when the file's directory is longer than it and continues it
      // after the leading slash: /data/x/y creates data then data/x, /data/b.txt only data, /a.bin
      // none.
      for (const std::string& part : {std::string("data"), std::string("data/x")}) {
        if (dir.size() > part.size() && dir.compare(1, part.size(), part) == 0) {
          ASSERT_EQ(fs.MakeDir(SFileSystem::GetFileName(part.c_str()).c_str()), 1);
          ASSERT_EQ(fs.ChangeDir(SFileSystem::GetFileName(part.c_str()).c_str()), 1);
        }
      }
      ASSERT_EQ(Add(fs, SFileSystem::GetFileName(path.c_str()).c_str(), content), 1);
    }
  }
  {
    SFileSystem later;
    ASSERT_EQ(later.Open(patches[1].path.c_str()), 1);
    // The later patch's keys, in PathKey form, are what the earlier merge is told to leave out.
    ASSERT_EQ(later.ListFilePaths(laterKeys), 1);
  }
  EXPECT_EQ(laterKeys, (std::vector<std::string>{"/a.bin", "/data/x"}));
  const auto run = [&] {
    SFileSystem first, second;
    // Returns true for any key that patch 32 also writes, so merging patch 31 skips those entries.
    const SFileSystem::MergeSkip replaced = [&](const std::string& key) {
      return std::find(laterKeys.begin(), laterKeys.end(), key) != laterKeys.end();
    };
    // && stops at the first failed Open or merge, and run returns false.
    return first.Open(patches[0].path.c_str()) && first.MergeInto(m_pack.c_str(), replaced) &&
           second.Open(patches[1].path.c_str()) && second.MergeInto(m_pack.c_str());
  };
  ASSERT_TRUE(run());
  const auto merged = ReadBytes(m_pack);
  for (int start = 0; start < 3; ++start) {
    ASSERT_TRUE(run());
    EXPECT_EQ(ReadBytes(m_pack), merged) << "start " << start;
  }
  SFileSystem result;
  ASSERT_EQ(result.Open(m_pack.c_str()), 1);
  // a.bin comes from 32, b.txt from 31, and data/x is 32's file, which replaced 31's directory and
  // its y.
  EXPECT_EQ(ReadTree(result), (decltype(ReadTree(result)){{"/a.bin", Bytes("a of 32")},
                                                          {"/data/b.txt", Bytes("b of 31")},
                                                          {"/data/kept/d.bin", SampleContent(900, 4)},
                                                          {"/data/x", Bytes("x a file now")}}));
  // PathKey folds case, turns backslashes into slashes, joins doubled slashes and drops a trailing
  // one.
  EXPECT_EQ(SFileSystem::PathKey("\\Data\\X\\"), "/data/x");
  EXPECT_EQ(SFileSystem::PathKey("/data//Sub/B.TXT"), "/data/sub/b.txt");
}

TEST_F(PackRebuildTest, MergingWithSomethingThatIsNotAPackChangesNothing) {
  FillSample();
  const auto bytes = ReadBytes(m_pack);
  // The target is not a pack.
  const std::string text = PathOf("readme.txt");
  WriteBytes(text, Bytes("just some text, no pack here"));
  // A target that is not a pack is refused and left with its text unchanged.
  EXPECT_EQ(m_fs.MergeInto(text.c_str()), 0);
  EXPECT_EQ(ReadBytes(text), Bytes("just some text, no pack here"));
  EXPECT_EQ(m_fs.MergeInto(PathOf("missing.cvf").c_str()), 0);
  // A missing target is refused and not created.
  EXPECT_FALSE(std::filesystem::exists(PathOf("missing.cvf")));
  m_fs.Close();
  // The patch is not a pack: it cannot be opened, so there is nothing to merge from.
  SFileSystem patch;
  EXPECT_EQ(patch.Open(text.c_str()), 0);
  // patch never opened, so there is nothing to merge and the call returns 0.
  EXPECT_EQ(patch.MergeInto(m_pack.c_str()), 0);
  EXPECT_EQ(ReadBytes(m_pack), bytes);
}

TEST_F(PackRebuildTest, RecursionHasADepthLimit) {
  // MakeDir accepts kPackMaxDirDepth + 2 nested levels, one more than the depth Optimize is made
  // to refuse here.
  for (int level = 0; level < kPackMaxDirDepth + 2; ++level) {
    ASSERT_EQ(m_fs.MakeDir("d"), 1);
    ASSERT_EQ(m_fs.ChangeDir("d"), 1);
  }
  ASSERT_EQ(Add(m_fs, "deep", Bytes("x")), 1);
  ASSERT_EQ(m_fs.ChangeDir("/"), 1);
  EXPECT_EQ(m_fs.Optimize(PathOf("o.sfs").c_str()), 0);
  // The refused rebuild still leaves the source at its root.
  EXPECT_STREQ(m_fs.CurrentPath(), "/");
}
