// Hostile packs under the launcher's memory limits. Each case runs in a child process whose address
// space is limited (the shipped launcher is a 32-bit program): it must end with a failure result, not
// with an abort or a kill, within a bounded time. Host only (fork, setrlimit).
#include "pack_test_util.h"

#include <zlib.h>

#include <cstring>
#include <fstream>
#include <tuple>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// The address and thread sanitizers reserve more address space than the limits these tests set.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KS_PACK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KS_PACK_SANITIZED 1
#endif
#endif

using namespace packtest;

namespace {

// A pack written byte by byte, so that it can say whatever a hostile writer wants it to.
class RawPack {
 public:
  RawPack() : m_bytes(Bytes(std::string("SFILESYSTEM") + '\0')) {}

  // Appends one entry (a file's stored bytes behind it) and returns its offset.
  int32_t Add(int32_t type, const char* name, const std::vector<uint8_t>& stored = {}, int32_t unpacked = 0,
              int32_t first = 0, int32_t next = 0) {
    const int32_t at = int32_t(m_bytes.size());
    m_bytes.resize(m_bytes.size() + 276, 0);
    PutInt32At(m_bytes, size_t(at), type);
    std::memcpy(m_bytes.data() + at + 4, name, std::strlen(name));
    PutInt32At(m_bytes, size_t(at) + 260, int32_t(stored.size()));
    PutInt32At(m_bytes, size_t(at) + 264, unpacked);
    PutInt32At(m_bytes, size_t(at) + 268, first);
    PutInt32At(m_bytes, size_t(at) + 272, next);
    m_bytes.insert(m_bytes.end(), stored.begin(), stored.end());
    return at;
  }
  // A chain of entries linked in the order given; returns the offset of the first.
  void Link(const std::vector<int32_t>& chain) {
    for (size_t i = 0; i + 1 < chain.size(); ++i)
      SetNext(chain[i], chain[i + 1]);
  }
  void SetNext(int32_t at, int32_t next) { PutInt32At(m_bytes, size_t(at) + 272, next); }
  void SetFirst(int32_t at, int32_t first) { PutInt32At(m_bytes, size_t(at) + 268, first); }
  void SetStored(int32_t at, int32_t stored) { PutInt32At(m_bytes, size_t(at) + 260, stored); }
  void SetUnpacked(int32_t at, int32_t unpacked) { PutInt32At(m_bytes, size_t(at) + 264, unpacked); }
  int32_t Size() const { return int32_t(m_bytes.size()); }
  std::vector<uint8_t>& bytes() { return m_bytes; }

 private:
  std::vector<uint8_t> m_bytes;
};

// Stored bytes of content as the pack writes them (switch on).
std::vector<uint8_t> Stored(const std::vector<uint8_t>& content) {
  std::vector<uint8_t> out(PackCompressCapacity(content.size()));
  unsigned long length = (unsigned long)out.size();
  EXPECT_EQ(PackCompress(out.data(), &length, content.data(), (unsigned long)content.size()), Z_OK);
  out.resize(length);
  return out;
}

// A directory chain: "." (first = itself), ".." (first = parent), then the items; returns its start.
int32_t AddChain(RawPack& pack, int32_t parent, const std::vector<int32_t>& items) {
  const int32_t dot = pack.Add(kEntryDirectory, ".");
  pack.SetFirst(dot, dot);
  const int32_t dotdot = pack.Add(kEntryDirectory, "..", {}, 0, parent);
  std::vector<int32_t> chain = {dot, dotdot};
  chain.insert(chain.end(), items.begin(), items.end());
  pack.Link(chain);
  return dot;
}

// Levels of directories, each holding a file and two directories "a" and "b" that share the next
// level's chain: 2^levels paths through a pack of a few kilobytes.
RawPack SharedChains(int levels, const std::vector<uint8_t>& stored, int32_t unpacked) {
  RawPack pack;
  const int32_t root = pack.Add(kEntryDirectory, ".", {}, 0, 12);
  const int32_t top = pack.Add(kEntryDirectory, "top");
  pack.Link({root, top});
  int32_t parent = root;
  std::vector<int32_t> pointers = {top};  // directory entries that must point at the next chain
  for (int level = 0; level < levels; ++level) {
    const int32_t file = pack.Add(kEntryFile, "f", stored, unpacked);
    std::vector<int32_t> items = {file};
    std::vector<int32_t> next;
    if (level + 1 < levels) {
      next = {pack.Add(kEntryDirectory, "a"), pack.Add(kEntryDirectory, "b")};
      items.insert(items.end(), next.begin(), next.end());
    }
    const int32_t chain = AddChain(pack, parent, items);
    for (int32_t dir : pointers)
      pack.SetFirst(dir, chain);
    pointers = next;
    parent = chain;
  }
  return pack;
}

}  // namespace

#if !defined(_WIN32)
namespace {

enum Result : int { kOpened = 1, kAllRead = 2, kOptimized = 4, kMerged = 8 };

// Reads every file below the current directory; false when one does not open.
bool ReadEverything(SFileSystem& fs, int depth) {
  std::vector<std::pair<int32_t, std::string>> items;
  for (const auto& item : fs.Listing())
    items.emplace_back(item->entry.type, item->entry.name);
  bool all = true;
  for (const auto& [type, name] : items) {
    if (type == kEntryFile) {
      SFileHandle* slot = fs.OpenFile(name.c_str());
      all = all && slot;
      if (slot) fs.CloseFile(slot);
    } else if (name != "." && name != ".." && depth < 8) {
      if (!fs.ChangeDir(name.c_str())) return false;
      all = ReadEverything(fs, depth + 1) && all;
      if (!fs.ChangeDir("..")) return false;
    }
  }
  return all;
}

// The address space this process has mapped now.
rlim_t AddressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return rlim_t(std::stoull(line.substr(7))) * 1024;
  return 0;
}

// Runs the pack through open, reading, rebuild and merge in a child limited to `addressSpace` bytes of
// address space (or, with `extra`, to what it has mapped plus extra) and to `seconds` of time. Returns
// the Result bits, or -1 when the child did not end normally (an abort, a kill, the alarm).
int RunLimited(const std::string& pack, const std::string& rebuilt, const std::string& target, rlim_t addressSpace,
               unsigned seconds, rlim_t extra = 0) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (extra > 0) addressSpace = AddressSpaceInUse() + extra;
    const rlimit limit = {addressSpace, addressSpace};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(100);
    alarm(seconds);
    g_bEncryptPack = 1;
    int result = 0;
    SFileSystem fs;
    if (fs.Open(pack.c_str())) {
      result |= kOpened;
      if (ReadEverything(fs, 0)) result |= kAllRead;
      if (fs.ChangeDir("/") && fs.Optimize(rebuilt.c_str())) result |= kOptimized;
      if (fs.MergeInto(target.c_str())) result |= kMerged;
    }
    _exit(result);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PackLimitsTest : public PackTest {
 protected:
  void SetUp() override {
    PackTest::SetUp();
#ifdef KS_PACK_SANITIZED
    GTEST_SKIP() << "the sanitizer reserves more address space than the limit";
#endif
    m_target = PathOf("tvl.cvf");
    SFileSystem fs;
    ASSERT_EQ(fs.Create(m_target.c_str()), 1);
    ASSERT_EQ(fs.Open(m_target.c_str()), 1);
    ASSERT_EQ(fs.MakeDir("top"), 1);
    ASSERT_EQ(fs.AddFile("kept.txt", "kept\r\n", 6), 1);
    fs.Close();
    m_targetBytes = ReadBytes(m_target);
  }

  ScopedEncrypt m_coding{1};
  std::string m_target;
  std::vector<uint8_t> m_targetBytes;
};

struct HostileCase {
  const char* name;
  RawPack pack;
  int expected;  // Result bits
  rlim_t addressSpace = rlim_t(512) << 20;
  rlim_t extra = 0;  // when set: the limit is what the child has mapped plus this
};

}  // namespace

TEST_F(PackLimitsTest, HostilePacksFailWithinTheLimits) {
  const auto content = SampleContent(3000, 5);
  const auto stored = Stored(content);
  std::vector<HostileCase> cases;

  // 2^40 paths; a walk that copied each path would write terabytes.
  cases.push_back({"shared chains, 40 levels", SharedChains(40, stored, int32_t(content.size())), kOpened | kAllRead});

  {
    // Two directories whose chains join: the second chain's tail is the first chain's file.
    RawPack pack;
    const int32_t root = pack.Add(kEntryDirectory, ".", {}, 0, 12);
    const int32_t one = pack.Add(kEntryDirectory, "one");
    const int32_t two = pack.Add(kEntryDirectory, "two");
    pack.Link({root, one, two});
    const int32_t file = pack.Add(kEntryFile, "f", stored, int32_t(content.size()));
    const int32_t chainOne = AddChain(pack, root, {file});
    const int32_t other = pack.Add(kEntryFile, "g", stored, int32_t(content.size()));
    const int32_t chainTwo = AddChain(pack, root, {other, file});
    pack.SetFirst(one, chainOne);
    pack.SetFirst(two, chainTwo);
    cases.push_back({"one file in two chains", pack, kOpened | kAllRead});
  }
  {
    // A directory whose chain lies inside the stored bytes of a file of another directory.
    RawPack pack;
    const int32_t root = pack.Add(kEntryDirectory, ".", {}, 0, 12);
    const int32_t one = pack.Add(kEntryDirectory, "one");
    const int32_t two = pack.Add(kEntryDirectory, "two");
    pack.Link({root, one, two});
    const int32_t bigChain = AddChain(pack, root, {});
    const int32_t big = pack.Add(kEntryFile, "big", std::vector<uint8_t>(2000, 0), 2000);
    pack.SetNext(bigChain + 276, big);
    const int32_t small = pack.Add(kEntryFile, "small", stored, int32_t(content.size()));
    const int32_t inner = AddChain(pack, root, {small});
    pack.SetFirst(one, bigChain);
    pack.SetFirst(two, inner);
    pack.SetStored(big, pack.Size() - big - 276);  // big's stored bytes now cover two's whole chain
    cases.push_back({"a chain inside another file's stored bytes", pack, kOpened});
  }
  {
    // The root chain's second entry begins inside the first.
    RawPack pack;
    const int32_t root = pack.Add(kEntryDirectory, ".", {}, 0, 12);
    pack.Add(kEntryDirectory, "pad");
    pack.SetNext(root, 100);
    cases.push_back({"overlapping entries", pack, 0});
  }
  {
    // 20 MiB whose root chain steps 4 bytes at a time: every 4-byte step reads as an entry.
    RawPack pack;
    auto& bytes = pack.bytes();
    bytes.resize(20 << 20, 0);
    for (size_t at = 12; at + 4 <= bytes.size(); at += 4)
      PutInt32At(bytes, at, int32_t(at) - 268);
    PutInt32At(bytes, bytes.size() - 4, 0);
    cases.push_back({"chain stepping 4 bytes at a time", pack, 0});
  }
  // Unpacked sizes beyond what memory allows or the stored bytes can produce: the file fails, the
  // rebuild copies it unchanged.
  const std::vector<uint8_t> garbage = SampleContent(1100 * 1024, 77);
  for (const auto& [name, storedBytes, claim] :
       {std::tuple<const char*, std::vector<uint8_t>, int32_t>{"claim of 1 GiB from 1.1 MiB", garbage, 1 << 30},
        {"claim of 400 MiB from 1.1 MiB", garbage, 400 << 20},
        {"claim of 1 GiB from 10 bytes", std::vector<uint8_t>(10, 1), 1 << 30},
        {"claim of 2 GiB - 1 from 1.1 MiB", garbage, INT32_MAX}}) {
    RawPack pack;
    const int32_t root = pack.Add(kEntryDirectory, ".", {}, 0, 12);
    const int32_t file = pack.Add(kEntryFile, "claims", storedBytes, claim);
    pack.Link({root, file});
    cases.push_back({name, pack, kOpened | kOptimized | kMerged});
  }
  {
    // A sound directory of 100,000 files: more listing than 16 MiB of address space can hold.
    RawPack pack;
    const int32_t root = pack.Add(kEntryDirectory, ".", {}, 0, 12);
    std::vector<int32_t> chain = {root};
    for (int i = 0; i < 100000; ++i)
      chain.push_back(pack.Add(kEntryDirectory, ("d" + std::to_string(i)).c_str()));
    pack.Link(chain);
    HostileCase big{"100,000 entries in 16 MiB more address space", pack, 0};
    big.extra = rlim_t(16) << 20;
    cases.push_back(std::move(big));
  }

  for (auto& c : cases) {
    const std::string pack = PathOf("hostile.cvf"), rebuilt = PathOf("Optimized.sfs");
    WriteBytes(pack, c.pack.bytes());
    std::filesystem::remove(rebuilt);
    WriteBytes(m_target, m_targetBytes);
    const int result = RunLimited(pack, rebuilt, m_target, c.addressSpace, 20, c.extra);
    EXPECT_EQ(result, c.expected) << c.name;
    if (!(c.expected & kMerged)) {
      EXPECT_EQ(ReadBytes(m_target), m_targetBytes) << c.name << ": target changed";
    }
    if (!(c.expected & kOptimized)) {
      EXPECT_FALSE(std::filesystem::exists(rebuilt)) << c.name << ": refused before anything was written";
    } else {
      EXPECT_LE(std::filesystem::file_size(rebuilt), c.pack.bytes().size()) << c.name;
    }
  }
}

TEST_F(PackLimitsTest, SoundTreesStillCopyAndWritesStayWithinTheLiveBytes) {
  // The same shape as the shared chains, as a tree: each directory its own chain.
  const auto content = SampleContent(3000, 6);
  const std::string pack = PathOf("tree.cvf"), rebuilt = PathOf("Optimized.sfs");
  {
    SFileSystem fs;
    ASSERT_EQ(fs.Create(pack.c_str()), 1);
    ASSERT_EQ(fs.Open(pack.c_str()), 1);
    ASSERT_EQ(fs.MakeDir("top"), 1);
    ASSERT_EQ(fs.ChangeDir("top"), 1);
    for (int level = 0; level < 6; ++level) {
      ASSERT_EQ(fs.AddFile("f", content.data(), int(content.size())), 1);
      ASSERT_EQ(fs.MakeDir("a"), 1);
      ASSERT_EQ(fs.MakeDir("b"), 1);
      ASSERT_EQ(fs.ChangeDir("a"), 1);
    }
  }
  EXPECT_EQ(RunLimited(pack, rebuilt, m_target, rlim_t(512) << 20, 20), kOpened | kAllRead | kOptimized | kMerged);
  EXPECT_EQ(std::filesystem::file_size(rebuilt), std::filesystem::file_size(pack));
  EXPECT_LE(ReadBytes(m_target).size(), m_targetBytes.size() + std::filesystem::file_size(pack));
}

#endif  // !_WIN32

// The same hostile shapes in process, where the platform has no fork: refused, target untouched.
TEST_F(PackTest, SharedChainsAreRefusedBeforeAnythingIsWritten) {
  ScopedEncrypt coding(1);
  const auto content = SampleContent(3000, 5);
  RawPack hostile = SharedChains(40, Stored(content), int32_t(content.size()));
  const std::string pack = PathOf("hostile.cvf"), target = PathOf("tvl.cvf"), rebuilt = PathOf("Optimized.sfs");
  WriteBytes(pack, hostile.bytes());
  SFileSystem empty;
  ASSERT_EQ(empty.Create(target.c_str()), 1);
  const auto before = ReadBytes(target);
  SFileSystem fs;
  ASSERT_EQ(fs.Open(pack.c_str()), 1);
  ASSERT_EQ(fs.ChangeDir("top/a/b/a/b"), 1);
  EXPECT_EQ(ReadPackFile(fs, "f"), content) << "every path still reads";
  EXPECT_EQ(fs.Optimize(rebuilt.c_str()), 0);
  EXPECT_STREQ(fs.CurrentPath(), "/top/a/b/a/b/");
  EXPECT_FALSE(std::filesystem::exists(rebuilt));
  EXPECT_EQ(fs.MergeInto(target.c_str()), 0);
  EXPECT_EQ(ReadBytes(target), before);
  ASSERT_EQ(fs.ChangeDir("/"), 1);
  SFileSystem other;
  ASSERT_EQ(other.Open(target.c_str()), 1);
  EXPECT_EQ(fs.OptimizeDir(other, "top"), 0);
  EXPECT_EQ(fs.MergeDir(other, "top"), 0);
  other.Close();
  EXPECT_EQ(ReadBytes(target), before);
}
