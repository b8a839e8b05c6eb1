// A process killed at every write: each operation runs in a child traced with ptrace, which is killed
// at the start of its first, second, ... write system call. Whatever the moment, the pack must open and
// read everything it held before or everything after; and the device flushes come one per link, never
// one per write (a merge: two in all). The same tracing counts the bytes an operation reads, which
// shows how its work grows with the pack. Linux x86-64 host only.
#include "pack_test_util.h"

#include <functional>
#include <map>
#include <optional>

#if defined(__linux__) && defined(__x86_64__) && !defined(KS_PACK_NO_PTRACE)
#define KS_PACK_KILL_TESTS 1
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace packtest;

#ifdef KS_PACK_KILL_TESTS
namespace {

constexpr int kNoTrace = 101;  // exit code of a child that could not be traced

struct Trace {
  int writes = 0;  // write system calls started
  int syncs = 0;   // device flushes started
  int64_t bytesRead = 0;
  int exitCode = -1;
  bool killed = false;
};

bool IsWrite(long call) {
  return call == SYS_write || call == SYS_pwrite64 || call == SYS_writev || call == SYS_pwritev;
}

bool IsSync(long call) { return call == SYS_fsync || call == SYS_fdatasync || call == SYS_sync_file_range; }

bool IsRead(long call) { return call == SYS_read || call == SYS_pread64 || call == SYS_readv || call == SYS_preadv; }

// Runs op (its result becomes the exit code: 0 = success) in a traced child, killed at the start of
// write number killAt (0 based; -1 = never).
Trace RunTraced(const std::function<int()>& op, int killAt) {
  Trace trace;
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(kNoTrace);
    raise(SIGSTOP);
    _exit(op());  // no exit handlers, no stdio flushing: the child ends as a killed one would
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return trace;
  if (WIFEXITED(status)) trace.exitCode = WEXITSTATUS(status);
  if (!WIFSTOPPED(status)) return trace;
  ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  bool entering = true;
  long call = -1;
  int signal = 0;
  for (;;) {
    ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(intptr_t(signal)));
    signal = 0;
    if (waitpid(child, &status, 0) != child) break;
    if (WIFEXITED(status)) {
      trace.exitCode = WEXITSTATUS(status);
      break;
    }
    if (WIFSIGNALED(status)) break;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      signal = WSTOPSIG(status);  // an ordinary signal: pass it on
      continue;
    }
    user_regs_struct regs{};
    ptrace(PTRACE_GETREGS, child, nullptr, &regs);
    if (entering) {
      call = long(regs.orig_rax);
      if (IsSync(call)) ++trace.syncs;
      if (IsWrite(call) && trace.writes++ == killAt) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        trace.killed = true;
        break;
      }
    } else if (IsRead(call) && long(regs.rax) > 0) {
      trace.bytesRead += long(regs.rax);
    }
    entering = !entering;
  }
  return trace;
}

// Everything a pack holds: "path/" for a directory, "path" with its content for a file. Nothing when
// the pack does not open or an entry does not read.
using Snapshot = std::map<std::string, std::vector<uint8_t>>;

bool Walk(SFileSystem& fs, const std::string& dir, Snapshot& out) {
  std::vector<std::pair<int32_t, std::string>> items;
  for (const auto& item : fs.Listing())
    items.emplace_back(item->entry.type, item->entry.name);
  for (const auto& [type, name] : items) {
    if (name == "." || name == "..") continue;
    if (type == kEntryDirectory) {
      out[dir + name + "/"];
      if (!fs.ChangeDir((dir + name).c_str()) || !Walk(fs, dir + name + "/", out)) return false;
    } else {
      bool ok = false;
      out[dir + name] = ReadPackFile(fs, (dir + name).c_str(), &ok);
      if (!ok) return false;
    }
  }
  return true;
}

std::optional<Snapshot> Take(const std::string& path) {
  SFileSystem fs;
  Snapshot snapshot;
  if (!fs.Open(path.c_str()) || !Walk(fs, "/", snapshot)) return std::nullopt;
  return snapshot;
}

std::string Describe(const std::optional<Snapshot>& snapshot) {
  if (!snapshot) return "(does not open or read)";
  std::string text;
  for (const auto& [path, content] : *snapshot)
    text += path + " (" + std::to_string(content.size()) + ") ";
  return text;
}

class PackKillTest : public PackTest {
 protected:
  void SetUp() override {
    PackTest::SetUp();
    if (RunTraced([] { return 0; }, -1).exitCode == kNoTrace) GTEST_SKIP() << "ptrace is not permitted here";
    m_pack = PathOf("tvl.cvf");
    m_patch = PathOf("patch.cvf");
    SFileSystem fs;
    ASSERT_EQ(fs.Create(m_pack.c_str()), 1);
    ASSERT_EQ(fs.Open(m_pack.c_str()), 1);
    ASSERT_EQ(fs.AddFile("a.txt", "alpha\r\n", 7), 1);
    ASSERT_EQ(fs.MakeDir("data"), 1);
    ASSERT_EQ(fs.ChangeDir("data"), 1);
    const auto b = SampleContent(3000, 1);
    ASSERT_EQ(fs.AddFile("b.bin", b.data(), int(b.size())), 1);
    ASSERT_EQ(fs.AddFile("gone.txt", "dead\n", 5), 1);
    ASSERT_EQ(fs.Delete("gone.txt"), 1);
    ASSERT_EQ(fs.MakeDir("sub"), 1);
    ASSERT_EQ(fs.ChangeDir("sub"), 1);
    ASSERT_EQ(fs.AddFile("c.txt", "charlie\n", 8), 1);
    fs.Close();

    SFileSystem patch;
    ASSERT_EQ(patch.Create(m_patch.c_str()), 1);
    ASSERT_EQ(patch.Open(m_patch.c_str()), 1);
    ASSERT_EQ(patch.MakeDir("data"), 1);
    ASSERT_EQ(patch.ChangeDir("data"), 1);
    const auto newB = SampleContent(300 * 1024, 2);  // larger than a stdio buffer: several writes
    ASSERT_EQ(patch.AddFile("b.bin", newB.data(), int(newB.size())), 1);
    ASSERT_EQ(patch.AddFile("new.txt", "new\n", 4), 1);
    ASSERT_EQ(patch.ChangeDir("/"), 1);
    ASSERT_EQ(patch.MakeDir("fresh"), 1);
    ASSERT_EQ(patch.ChangeDir("fresh"), 1);
    ASSERT_EQ(patch.AddFile("f.txt", "f\n", 2), 1);
    patch.Close();

    m_packBytes = ReadBytes(m_pack);
    m_before = Take(m_pack);
    ASSERT_TRUE(m_before.has_value());
  }

  // Runs op once to the end, then once killed at each of its writes. After each run `check` sees the
  // state; the pack is put back in between. Returns the full run's trace.
  Trace KillAtEveryWrite(const char* what, const std::function<int()>& op,
                         const std::function<void(const char*, int)>& check) {
    const Trace full = RunTraced(op, -1);
    EXPECT_EQ(full.exitCode, 0) << what;
    EXPECT_GT(full.writes, 0) << what;
    check(what, -1);
    for (int at = 0; at < full.writes; ++at) {
      WriteBytes(m_pack, m_packBytes);
      std::filesystem::remove(PathOf("Optimized.sfs"));
      const Trace cut = RunTraced(op, at);
      EXPECT_TRUE(cut.killed) << what << " at write " << at;
      check(what, at);
    }
    WriteBytes(m_pack, m_packBytes);
    return full;
  }

  // For operations on one entry: the whole pack as before, or as after the full run.
  void ExpectBeforeOrAfter(const char* what, const std::function<int()>& op) {
    std::optional<Snapshot> after;
    KillAtEveryWrite(what, op, [&](const char* name, int at) {
      const auto now = Take(m_pack);
      if (at < 0) {
        after = now;
        ASSERT_TRUE(after.has_value()) << name;
        EXPECT_NE(*after, *m_before) << name << ": the operation changed nothing";
        return;
      }
      EXPECT_TRUE(now == m_before || now == after) << name << " killed at write " << at << ": " << Describe(now);
    });
  }

  ScopedEncrypt m_coding{1};
  std::string m_pack, m_patch;
  std::vector<uint8_t> m_packBytes;
  std::optional<Snapshot> m_before;
};

// Opens the pack in the child and runs one change in directory dir; 0 when it succeeded.
std::function<int()> InPack(const std::string& pack, const char* dir, std::function<int(SFileSystem&)> change) {
  return [=] {
    g_bEncryptPack = 1;
    SFileSystem fs;
    if (!fs.Open(pack.c_str()) || !fs.ChangeDir(dir)) return 2;
    return change(fs) ? 0 : 1;
  };
}

}  // namespace

TEST_F(PackKillTest, SingleEntryChangesAreAllOrNothing) {
  const auto big = SampleContent(300 * 1024, 3);
  ExpectBeforeOrAfter("AddFile", InPack(m_pack, "/data/sub", [&](SFileSystem& fs) {
                        return fs.AddFile("big.bin", big.data(), int(big.size()));
                      }));
  const std::string disk = PathOf("disk.bin");
  WriteBytes(disk, big);
  ExpectBeforeOrAfter("AddDiskFile",
                      InPack(m_pack, "/", [&](SFileSystem& fs) { return fs.AddDiskFile(disk.c_str()); }));
  ExpectBeforeOrAfter("Delete", InPack(m_pack, "/data", [](SFileSystem& fs) { return fs.Delete("b.bin"); }));
  ExpectBeforeOrAfter("Delete directory", InPack(m_pack, "/", [](SFileSystem& fs) { return fs.Delete("data"); }));
  ExpectBeforeOrAfter("Rename",
                      InPack(m_pack, "/data", [](SFileSystem& fs) { return fs.Rename("b.bin", "renamed.bin"); }));
  ExpectBeforeOrAfter("MakeDir", InPack(m_pack, "/data/sub", [](SFileSystem& fs) { return fs.MakeDir("newdir"); }));
}

TEST_F(PackKillTest, RebuildLeavesTheSourceAndNeverAWrongNewPack) {
  const std::string rebuilt = PathOf("Optimized.sfs");
  const auto op = InPack(m_pack, "/", [&](SFileSystem& fs) { return fs.Optimize(rebuilt.c_str()); });
  const Trace full = KillAtEveryWrite("Optimize", op, [&](const char* name, int at) {
    EXPECT_EQ(Take(m_pack), m_before) << name << " killed at write " << at << ": the source changed";
    if (at < 0) {
      EXPECT_EQ(Take(rebuilt), m_before);
      return;
    }
    // The rebuild never reported success; what it left, if it opens, holds nothing that is not so.
    if (const auto partial = Take(rebuilt)) {
      for (const auto& [path, content] : *partial)
        EXPECT_EQ(m_before->at(path), content) << name << " killed at write " << at << ": " << path;
    }
  });
  // Nothing reaches the new pack before Optimize ends: one flush when it is created, one at its end.
  EXPECT_EQ(full.syncs, 2) << "the new pack is flushed once, not per link or per write";
}

TEST_F(PackKillTest, MergeLeavesEveryNameWithItsOldOrItsNewContent) {
  const auto op = [&] {
    g_bEncryptPack = 1;
    SFileSystem fs;
    return fs.Open(m_patch.c_str()) && fs.MergeInto(m_pack.c_str()) ? 0 : 1;
  };
  std::optional<Snapshot> after;
  KillAtEveryWrite("MergeInto", op, [&](const char* name, int at) {
    const auto now = Take(m_pack);
    ASSERT_TRUE(now.has_value()) << name << " killed at write " << at;
    if (at < 0) {
      after = now;
      return;
    }
    ASSERT_TRUE(after.has_value());
    for (const auto& [path, content] : *m_before)
      EXPECT_TRUE(now->count(path)) << name << " killed at write " << at << ": lost " << path;
    for (const auto& [path, content] : *now) {
      const bool old = m_before->count(path) && m_before->at(path) == content;
      const bool fresh = after->count(path) && after->at(path) == content;
      EXPECT_TRUE(old || fresh) << name << " killed at write " << at << ": " << path;
    }
  });
}

TEST_F(PackKillTest, OneDeviceFlushPerLink) {
  const Trace adds = RunTraced(InPack(m_pack, "/data",
                                      [](SFileSystem& fs) {
                                        for (int i = 0; i < 20; ++i)
                                          if (!fs.AddFile(("small" + std::to_string(i)).c_str(), "tiny\n", 5)) return 0;
                                        return 1;
                                      }),
                               -1);
  EXPECT_EQ(adds.exitCode, 0);
  EXPECT_EQ(adds.syncs, 20);
  EXPECT_LE(adds.writes, 20 * 4) << "entry and stored bytes, sizes, link";
  for (const auto& [what, change] : std::vector<std::pair<const char*, std::function<int(SFileSystem&)>>>{
           {"Delete", [](SFileSystem& fs) { return fs.Delete("b.bin"); }},
           {"Rename", [](SFileSystem& fs) { return fs.Rename("b.bin", "x.bin"); }}}) {
    WriteBytes(m_pack, m_packBytes);
    const Trace trace = RunTraced(InPack(m_pack, "/data", change), -1);
    EXPECT_EQ(trace.exitCode, 0) << what;
    EXPECT_EQ(trace.writes, 1) << what << ": one write in place";
    EXPECT_EQ(trace.syncs, 0) << what << ": nothing appended, nothing to flush ahead of a link";
  }
}

// A merge flushes to the device twice (once ahead of its links, once at its end) however many entries it
// copies, and merged again it appends nothing and flushes once.
TEST_F(PackKillTest, MergeFlushesTwiceHoweverManyEntries) {
  for (const int files : {3, 60}) {
    const std::string patch = PathOf("many" + std::to_string(files) + ".cvf");
    {
      SFileSystem fs;
      ASSERT_EQ(fs.Create(patch.c_str()), 1);
      ASSERT_EQ(fs.Open(patch.c_str()), 1);
      ASSERT_EQ(fs.AddFile("a.txt", "replaced\n", 9), 1);
      for (int i = 0; i < files; ++i) {
        const std::string dir = "d" + std::to_string(i % 7);
        ASSERT_EQ(fs.MakeDir(dir.c_str()), 1);
        ASSERT_EQ(fs.ChangeDir(dir.c_str()), 1);
        ASSERT_EQ(fs.AddFile(("f" + std::to_string(i)).c_str(), "tiny\n", 5), 1);
        ASSERT_EQ(fs.ChangeDir("/"), 1);
      }
    }
    const auto merge = [&] {
      g_bEncryptPack = 1;
      SFileSystem fs;
      return fs.Open(patch.c_str()) && fs.MergeInto(m_pack.c_str()) ? 0 : 1;
    };
    WriteBytes(m_pack, m_packBytes);
    const Trace first = RunTraced(merge, -1);
    EXPECT_EQ(first.exitCode, 0) << files;
    EXPECT_EQ(first.syncs, 2) << files << " files: one flush ahead of the links, one at the end";
    const auto size = std::filesystem::file_size(m_pack);
    const Trace again = RunTraced(merge, -1);
    EXPECT_EQ(again.exitCode, 0) << files;
    EXPECT_EQ(again.syncs, 1) << files << " files merged again: nothing to flush ahead of a link";
    EXPECT_EQ(again.writes, 0) << files;
    EXPECT_EQ(std::filesystem::file_size(m_pack), size) << files;
  }
  WriteBytes(m_pack, m_packBytes);
}

// Rebuild and merge read in proportion to the pack: four times the directories, at most about four
// times the bytes read (reading a parent's listing again for every child made it sixteen).
TEST_F(PackKillTest, RebuildAndMergeReadInProportionToThePack) {
  const auto flat = [&](int dirs) {
    const std::string path = PathOf("flat" + std::to_string(dirs) + ".cvf");
    SFileSystem fs;
    EXPECT_EQ(fs.Create(path.c_str()), 1);
    EXPECT_EQ(fs.Open(path.c_str()), 1);
    for (int i = 0; i < dirs; ++i)
      EXPECT_EQ(fs.MakeDir(("directory" + std::to_string(i)).c_str()), 1);
    return path;
  };
  const std::string target = PathOf("target.cvf");
  const std::string rebuilt = PathOf("Optimized.sfs");
  std::map<int, int64_t> merged, optimized;
  for (const int dirs : {40, 160}) {
    const std::string source = flat(dirs);
    const Trace merge = RunTraced(
        [&] {
          SFileSystem fs, empty;
          return empty.Create(target.c_str()) && fs.Open(source.c_str()) && fs.MergeInto(target.c_str()) ? 0 : 1;
        },
        -1);
    const Trace optimize = RunTraced(
        [&] {
          SFileSystem fs;
          return fs.Open(source.c_str()) && fs.Optimize(rebuilt.c_str()) ? 0 : 1;
        },
        -1);
    ASSERT_EQ(merge.exitCode, 0);
    ASSERT_EQ(optimize.exitCode, 0);
    merged[dirs] = merge.bytesRead;
    optimized[dirs] = optimize.bytesRead;
  }
  EXPECT_LT(merged[160], 6 * merged[40]) << merged[40] << " -> " << merged[160];
  EXPECT_LT(optimized[160], 6 * optimized[40]) << optimized[40] << " -> " << optimized[160];
}
#endif  // KS_PACK_KILL_TESTS
