// Pack benchmarks, each beside its reference in one run:
//   Codec/*      PackUncompress (cipher on) against bare zlib uncompress of the same entries
//   ReadAll/*    every file of a large pack (KS_PACK_BENCH_MB, default 1024 MiB of content) against the
//                same files read from a folder
//   Lookup/*     name lookup in a 10,000-entry directory against the same lookup in a folder
//   Rebuild/*    Optimize of the large pack against copying the pack file
//   Small/*      AddFile of many small files (a device flush before each link) against the same appends
//                flushed only to the system, and against small files written and flushed in a folder
//   Tree/*       Optimize and MergeInto of flat packs of 2,000, 8,000 and 24,000 empty directories and
//                of 72,000 one-byte files, against copying the pack file (both flushed to the device)
//   Memory/*     peak resident size while adding and merging one 256 MiB file (KS_PACK_BENCH_BIG_MB),
//                against the file's size
// The data are written once into a temporary folder and removed at exit.
#include "pack/file_crypt.h"
#include "pack/pack_codec.h"
#include "pack/sfile_system.h"
#include "../tests/sample_content.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using packtest::SampleContent;

namespace {

// Any failure, including a short write or a failing close, ends the whole process.
void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  FILE* file = std::fopen(path.string().c_str(), "wb");
  if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.string().c_str());
    std::exit(1);
  }
}

// ---- data, built on first use ----

struct BenchData {
  // One folder per process id under the system temp folder, so runs in parallel do not share
  // files.
  fs::path dir;
  // Empty until EnsureBigPack has built the pack; it also serves as the built flag.
  std::string bigPack;
  fs::path bigFolder;
  std::vector<std::string> bigFiles;  // "/dNN/fNNNN" inside the pack and under the folder
  std::string lookupPack;
  fs::path lookupFolder;

  BenchData() {
    dir = fs::temp_directory_path() / ("ks_pack_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  // Runs at exit, since Data() keeps the only instance in a function-local static. It removes
  // every file the benchmarks wrote and ignores errors.
  ~BenchData() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// Built on first call, so the folder exists only once a benchmark needs data.
BenchData& Data() {
  static BenchData data;
  return data;
}

void EnsureBigPack() {
  BenchData& d = Data();
  if (!d.bigPack.empty()) return;
  const char* env = std::getenv("KS_PACK_BENCH_MB");
  // Pack size in MiB from the environment, one file per MiB. A value atoi cannot read gives 0
  // files.
  const int megabytes = env ? std::atoi(env) : 1024;
  d.bigPack = (d.dir / "big.cvf").string();
  d.bigFolder = d.dir / "big";
  SFileSystem pack;
  if (!pack.Create(d.bigPack.c_str()) || !pack.Open(d.bigPack.c_str())) std::exit(1);
  // Set after Create and Open and before the first AddFile, so the files are stored enciphered.
  g_bEncryptPack = 1;           // as the launcher writes them
  const int files = megabytes;  // 1 MiB each, 64 per directory
  for (int i = 0; i < files; ++i) {
    // File i lives in directory i / 64, so i = 130 gives /d2/f130, and a new directory starts at
    // every 64th file.
    const std::string sub = "d" + std::to_string(i / 64);
    const std::string name = "f" + std::to_string(i);
    if (i % 64 == 0) {
      // Returns to the root before making the next directory, so all directories sit at the top
      // level instead of nesting.
      pack.ChangeDir("/");
      pack.MakeDir(sub.c_str());
      pack.ChangeDir(sub.c_str());
      fs::create_directories(d.bigFolder / sub);
    }
    const auto content = SampleContent(1 << 20, uint32_t(i));
    if (!pack.AddFile(name.c_str(), content.data(), int(content.size()))) std::exit(1);
    // The same bytes go into the folder, so both ReadAll sides read identical content.
    WriteFile(d.bigFolder / sub / name, content);
    d.bigFiles.push_back("/" + sub + "/" + name);
  }
}

void EnsureLookupPack() {
  BenchData& d = Data();
  if (!d.lookupPack.empty()) return;
  d.lookupPack = (d.dir / "lookup.cvf").string();
  d.lookupFolder = d.dir / "lookup";
  fs::create_directories(d.lookupFolder);
  SFileSystem pack;
  // All 10,000 entries go into the one directory "many", created and entered first; any failure
  // ends the process.
  if (!pack.Create(d.lookupPack.c_str()) || !pack.Open(d.lookupPack.c_str()) || !pack.MakeDir("many") ||
      !pack.ChangeDir("many"))
    std::exit(1);
  g_bEncryptPack = 1;
  const std::vector<uint8_t> tiny = {'x', '\n'};
  for (int i = 0; i < 10000; ++i) {
    const std::string name = "Entry_" + std::to_string(i) + ".dat";
    if (!pack.AddFile(name.c_str(), tiny.data(), int(tiny.size()))) std::exit(1);
    WriteFile(d.lookupFolder / name, tiny);
  }
}

// ---- Codec ----

struct CodecEntries {
  // Each of the 64 contents is compressed twice, with the cipher off and on, so both decoders work
  // on the same data.
  std::vector<std::vector<uint8_t>> plainStreams, cipherStreams;
  size_t unpacked = 64 * 1024;
  CodecEntries() {
    for (int i = 0; i < 64; ++i) {
      const auto content = SampleContent(unpacked, uint32_t(1000 + i));
      for (int encrypt : {0, 1}) {
        // PackCompress reads g_bEncryptPack, so the global picks the plain or the enciphered
        // stream; it is reset to 0 after the loop.
        g_bEncryptPack = encrypt;
        // PackCompressCapacity sizes the buffer for compression; the vector is then cut to the
        // stored length.
        std::vector<uint8_t> stored(PackCompressCapacity(content.size()));
        unsigned long length = (unsigned long)stored.size();
        PackCompress(stored.data(), &length, content.data(), (unsigned long)content.size());
        stored.resize(length);
        (encrypt ? cipherStreams : plainStreams).push_back(std::move(stored));
      }
    }
    g_bEncryptPack = 0;
  }
};

const CodecEntries& Entries() {
  static CodecEntries entries;
  return entries;
}

// Both sides copy the stored bytes first: PackUncompress deciphers its input in place.
void Codec_ZlibUncompress(benchmark::State& state) {
  const auto& e = Entries();
  // scratch receives each stored stream before decoding; out is one unpacked entry long.
  std::vector<uint8_t> scratch(e.unpacked * 2), out(e.unpacked);
  for (auto _ : state) {
    for (const auto& stream : e.plainStreams) {
      std::memcpy(scratch.data(), stream.data(), stream.size());
      uLongf length = uLongf(out.size());
      if (uncompress(out.data(), &length, scratch.data(), uLong(stream.size())) != Z_OK)
        state.SkipWithError("uncompress failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts unpacked bytes: 64 entries × 65,536 bytes = 4 MiB per iteration.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(e.unpacked * e.plainStreams.size()));
}

void Codec_PackUncompress(benchmark::State& state) {
  const auto& e = Entries();
  std::vector<uint8_t> scratch(e.unpacked * 2), out(e.unpacked);
  // With the cipher flag on, PackUncompress deciphers before inflating; the flag is cleared again
  // after timing.
  g_bEncryptPack = 1;
  for (auto _ : state) {
    for (const auto& stream : e.cipherStreams) {
      std::memcpy(scratch.data(), stream.data(), stream.size());
      unsigned long length = (unsigned long)out.size();
      if (PackUncompress(out.data(), &length, scratch.data(), (unsigned long)stream.size()) != Z_OK)
        state.SkipWithError("PackUncompress failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  g_bEncryptPack = 0;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(e.unpacked * e.cipherStreams.size()));
}

// The cipher's share on its own: deciphering the same stored bytes without inflating them.
void Codec_DecipherOnly(benchmark::State& state) {
  const auto& e = Entries();
  // static, so the decipher object is built once across runs of this benchmark.
  static CFileCrypt crypt;
  std::vector<uint8_t> scratch(e.unpacked * 2);
  size_t stored = 0;
  for (const auto& stream : e.cipherStreams)
    stored += stream.size();
  for (auto _ : state) {
    for (const auto& stream : e.cipherStreams) {
      std::memcpy(scratch.data(), stream.data(), stream.size());
      crypt.Decrypt(scratch.data(), stream.size());
    }
    benchmark::DoNotOptimize(scratch.data());
  }
  // Stored bytes per unpacked byte across the 64 entries; 1 MiB stored for 4 MiB unpacked gives
  // 0.25.
  state.counters["stored_per_unpacked"] = double(stored) / double(e.unpacked * e.cipherStreams.size());
  // Throughput counts unpacked bytes, as the two codec benchmarks do, so the three rates compare
  // directly.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(e.unpacked * e.cipherStreams.size()));
}

// ---- ReadAll ----

void ReadAll_Folder(benchmark::State& state) {
  EnsureBigPack();
  const BenchData& d = Data();
  std::vector<uint8_t> buffer(1 << 20);
  // bytes adds up over all iterations, the total SetBytesProcessed expects.
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& file : d.bigFiles) {
      // bigFiles entries begin with "/", so appending one to the folder path names the file.
      FILE* f = std::fopen((d.bigFolder.string() + file).c_str(), "rb");
      size_t got;
      while (f && (got = std::fread(buffer.data(), 1, buffer.size(), f)) > 0)
        bytes += int64_t(got);
      if (f) std::fclose(f);
    }
  }
  state.SetBytesProcessed(bytes);
}

void ReadAll_Pack(benchmark::State& state) {
  EnsureBigPack();
  const BenchData& d = Data();
  g_bEncryptPack = 1;
  int64_t bytes = 0;
  for (auto _ : state) {
    // The pack is opened anew each iteration, so opening it counts in the time.
    SFileSystem pack;
    if (!pack.Open(d.bigPack.c_str())) state.SkipWithError("open failed");
    for (const auto& file : d.bigFiles) {
      SFileHandle* slot = pack.OpenFile(file.c_str());
      if (!slot) {
        state.SkipWithError("OpenFile failed");
        break;
      }
      // The bytes counted are each opened handle's dataSize; the pack side makes no read call
      // beyond OpenFile.
      bytes += slot->dataSize;
      pack.CloseFile(slot);
    }
  }
  g_bEncryptPack = 0;
  state.SetBytesProcessed(bytes);
}

// ---- Lookup ----

void Lookup_FolderStat(benchmark::State& state) {
  EnsureLookupPack();
  // The upper-case name matches no file on a case-sensitive system; the mixed-case name exists.
  const std::string present = (Data().lookupFolder / "ENTRY_9999.DAT").string();
  const std::string lower = (Data().lookupFolder / "Entry_9999.dat").string();
  struct stat info;
  for (auto _ : state) {
    benchmark::DoNotOptimize(stat(lower.c_str(), &info));
    benchmark::DoNotOptimize(stat(present.c_str(), &info));  // case-sensitive: a miss
  }
}

void Lookup_PackFindEntry(benchmark::State& state) {
  EnsureLookupPack();
  SFileSystem pack;
  pack.Open(Data().lookupPack.c_str());
  pack.ChangeDir("many");
  for (auto _ : state) {
    benchmark::DoNotOptimize(pack.FindEntry("Entry_9999.dat"));  // the last entry of the chain
    // The upper-case spelling is looked up too, mirroring the folder side's pair of calls.
    benchmark::DoNotOptimize(pack.FindEntry("ENTRY_9999.DAT"));
  }
}

void Lookup_FolderList(benchmark::State& state) {
  EnsureLookupPack();
  for (auto _ : state) {
    size_t count = 0;
    // Counts every entry with a non-empty path, so the listing has a result to keep.
    for (const auto& entry : fs::directory_iterator(Data().lookupFolder))
      count += entry.path().native().size() > 0;
    benchmark::DoNotOptimize(count);
  }
}

void Lookup_PackChangeDir(benchmark::State& state) {
  EnsureLookupPack();
  SFileSystem pack;
  pack.Open(Data().lookupPack.c_str());
  for (auto _ : state)
    benchmark::DoNotOptimize(pack.ChangeDir("/many"));  // reads and checks the 10,002-entry chain
}

// ---- Rebuild ----

void Rebuild_CopyFile(benchmark::State& state) {
  EnsureBigPack();
  // Each iteration overwrites the same copy without flushing it to the device.
  const std::string copy = (Data().dir / "copy.cvf").string();
  std::vector<uint8_t> buffer(1 << 20);
  for (auto _ : state) {
    FILE* in = std::fopen(Data().bigPack.c_str(), "rb");
    FILE* out = std::fopen(copy.c_str(), "wb");
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0)
      std::fwrite(buffer.data(), 1, got, out);
    std::fclose(in);
    std::fclose(out);
  }
  // Bytes per iteration are the pack file's size, in both Rebuild benchmarks.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(Data().bigPack)));
}

void Rebuild_Optimize(benchmark::State& state) {
  EnsureBigPack();
  const std::string rebuilt = (Data().dir / "Optimized.sfs").string();
  SFileSystem pack;
  // The pack is opened once, outside the timed loop; each iteration writes a full rebuilt file.
  pack.Open(Data().bigPack.c_str());
  for (auto _ : state)
    if (!pack.Optimize(rebuilt.c_str())) state.SkipWithError("Optimize failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(Data().bigPack)));
}

// ---- Small ----

constexpr int kSmallFiles = 200;
const std::vector<uint8_t>& SmallContent() {
  // 300 bytes from seed 42, built once and shared by every Small benchmark.
  static const std::vector<uint8_t> content = SampleContent(300, 42);
  return content;
}

void Small_PackAddFile(benchmark::State& state) {
  const std::string path = (Data().dir / "small.cvf").string();
  g_bEncryptPack = 1;
  for (auto _ : state) {
    SFileSystem pack;
    // A new pack each iteration, so every iteration adds 200 files to an empty pack.
    if (!pack.Create(path.c_str()) || !pack.Open(path.c_str())) state.SkipWithError("create failed");
    for (int i = 0; i < kSmallFiles; ++i)
      if (!pack.AddFile(("f" + std::to_string(i)).c_str(), SmallContent().data(), int(SmallContent().size())))
        state.SkipWithError("AddFile failed");
  }
  g_bEncryptPack = 0;
  // kIsIterationInvariantRate multiplies 200 by the iteration count and divides by the time,
  // giving files per second.
  state.counters["files_per_s"] =
      benchmark::Counter(double(kSmallFiles), benchmark::Counter::kIsIterationInvariantRate);
}

// The same bytes appended and linked as AddFile does, flushed to the system only: what adding cost
// before the device flush.
void Small_AppendWithoutDeviceFlush(benchmark::State& state) {
  const std::string path = (Data().dir / "small_plain.cvf").string();
  g_bEncryptPack = 1;
  // Sized once, for compressing the 300-byte content.
  std::vector<uint8_t> stored(PackCompressCapacity(SmallContent().size()));
  // A zeroed 276-byte entry record written before each file's stored bytes; its link field sits at
  // offset 272.
  std::vector<uint8_t> entry(276, 0);
  for (auto _ : state) {
    SFileSystem fresh;
    fresh.Create(path.c_str());
    FILE* file = std::fopen(path.c_str(), "r+b");
    // last starts at 12, so the first link is written at byte 284 of the fresh pack. Each later
    // link goes into the entry appended just before.
    long last = 12;
    for (int i = 0; i < kSmallFiles; ++i) {
      unsigned long length = (unsigned long)stored.size();
      // Compressed every time, so the work includes the compression AddFile performs, not only the
      // writes.
      PackCompress(stored.data(), &length, SmallContent().data(), (unsigned long)SmallContent().size());
      std::fseek(file, 0, SEEK_END);
      const long at = std::ftell(file);
      std::fwrite(entry.data(), 1, entry.size(), file);
      std::fwrite(stored.data(), 1, length, file);
      // The first flush hands the entry and data to the system before the link points at them.
      // Neither flush reaches the device.
      std::fflush(file);
      std::fseek(file, last + 272, SEEK_SET);
      // The new entry's file offset becomes the 32-bit link.
      const int32_t link = int32_t(at);
      std::fwrite(&link, 1, 4, file);
      std::fflush(file);
      last = at;
    }
    std::fclose(file);
  }
  g_bEncryptPack = 0;
  state.counters["files_per_s"] =
      benchmark::Counter(double(kSmallFiles), benchmark::Counter::kIsIterationInvariantRate);
}

// Each small file written into a folder and flushed to the device: the least a durable store pays.
void Small_FolderFilesWithDeviceFlush(benchmark::State& state) {
  const fs::path folder = Data().dir / "small_folder";
  fs::create_directories(folder);
  for (auto _ : state) {
    for (int i = 0; i < kSmallFiles; ++i) {
      FILE* file = std::fopen((folder / ("f" + std::to_string(i))).string().c_str(), "wb");
      std::fwrite(SmallContent().data(), 1, SmallContent().size(), file);
      std::fflush(file);
      // fsync waits until the file's bytes are on the device.
      fsync(fileno(file));
      std::fclose(file);
    }
  }
  state.counters["files_per_s"] =
      benchmark::Counter(double(kSmallFiles), benchmark::Counter::kIsIterationInvariantRate);
}

// ---- Tree ----

// A flat pack of `dirs` empty directories or of `files` one-byte files, built once in memory-backed
// storage (where its per-entry device flushes cost nothing) and then copied beside the other data.
const std::string& TreePack(int dirs, int files) {
  // Packs already built, keyed by (dirs, files). std::map keeps each string in place, so the
  // returned reference stays valid.
  static std::map<std::pair<int, int>, std::string> built;
  std::string& path = built[{dirs, files}];
  if (!path.empty()) return path;
  const std::string name = "tree_" + std::to_string(dirs) + "_" + std::to_string(files) + ".cvf";
  // Uses /dev/shm where present, named with the process id so runs do not collide; otherwise a
  // scratch file beside the other data.
  const fs::path scratch = fs::exists("/dev/shm") ? fs::path("/dev/shm") / (std::to_string(getpid()) + name)
                                                  : Data().dir / ("scratch_" + name);
  g_bEncryptPack = 1;
  {
    // The pack object is destroyed at the end of this scope, before its file is copied.
    SFileSystem pack;
    if (!pack.Create(scratch.string().c_str()) || !pack.Open(scratch.string().c_str())) std::exit(1);
    for (int i = 0; i < dirs; ++i)
      if (!pack.MakeDir(("dir" + std::to_string(i)).c_str())) std::exit(1);
    for (int i = 0; i < files; ++i)
      if (!pack.AddFile(("file" + std::to_string(i) + ".txt").c_str(), "x", 1)) std::exit(1);
  }
  g_bEncryptPack = 0;
  path = (Data().dir / name).string();
  // The copy on real storage is what the benchmarks open; the scratch file is then removed.
  fs::copy_file(scratch, path, fs::copy_options::overwrite_existing);
  fs::remove(scratch);
  return path;
}

void CopyAndFlush(const std::string& from, const std::string& to) {
  // static, so the 1 MiB buffer is allocated once across copies.
  static std::vector<uint8_t> buffer(1 << 20);
  FILE* in = std::fopen(from.c_str(), "rb");
  FILE* out = std::fopen(to.c_str(), "wb");
  size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0)
    std::fwrite(buffer.data(), 1, got, out);
  std::fflush(out);
  // Flushed to the device, so the copy is compared with rebuilt packs on equal terms.
  fsync(fileno(out));
  std::fclose(in);
  std::fclose(out);
}

void TreeCounters(benchmark::State& state, const std::string& pack) {
  // entries is dirs plus files, e.g. 72,000 for {0, 72000}; pack_MB is in decimal megabytes.
  state.counters["entries"] = double(state.range(0) + state.range(1));
  state.counters["pack_MB"] = double(fs::file_size(pack)) / 1e6;
}

void Tree_CopyFile(benchmark::State& state) {
  const std::string& pack = TreePack(int(state.range(0)), int(state.range(1)));
  const std::string copy = (Data().dir / "tree_copy.cvf").string();
  for (auto _ : state)
    CopyAndFlush(pack, copy);
  TreeCounters(state, pack);
}

void Tree_Optimize(benchmark::State& state) {
  const std::string& pack = TreePack(int(state.range(0)), int(state.range(1)));
  const std::string rebuilt = (Data().dir / "tree_optimized.sfs").string();
  SFileSystem source;
  if (!source.Open(pack.c_str())) state.SkipWithError("open failed");
  for (auto _ : state)
    if (!source.Optimize(rebuilt.c_str())) state.SkipWithError("Optimize failed");
  TreeCounters(state, pack);
}

// Into an empty pack: every entry is new.
void Tree_MergeInto(benchmark::State& state) {
  const std::string& pack = TreePack(int(state.range(0)), int(state.range(1)));
  const std::string target = (Data().dir / "tree_target.cvf").string();
  SFileSystem source, empty;
  if (!source.Open(pack.c_str())) state.SkipWithError("open failed");
  for (auto _ : state) {
    // Recreating the empty target is left out of the time, so each timed merge starts from a fresh
    // pack.
    state.PauseTiming();
    empty.Create(target.c_str());
    state.ResumeTiming();
    if (!source.MergeInto(target.c_str())) state.SkipWithError("MergeInto failed");
  }
  TreeCounters(state, pack);
}

// The same pack merged into a pack that already holds it: nothing is appended.
void Tree_MergeAgain(benchmark::State& state) {
  const std::string& pack = TreePack(int(state.range(0)), int(state.range(1)));
  const std::string target = (Data().dir / "tree_again.cvf").string();
  // The target starts as a flushed copy of the source, so every entry already exists.
  CopyAndFlush(pack, target);
  const auto size = fs::file_size(target);
  SFileSystem source;
  if (!source.Open(pack.c_str())) state.SkipWithError("open failed");
  for (auto _ : state)
    if (!source.MergeInto(target.c_str())) state.SkipWithError("MergeInto failed");
  // Checked once after the loop: any growth means something was appended.
  if (fs::file_size(target) != size) state.SkipWithError("the pack grew");
  TreeCounters(state, pack);
}

void TreeSizes(benchmark::internal::Benchmark* b) {
  // Three flat directory counts and one file count, each pack built once by TreePack.
  b->Args({2000, 0})->Args({8000, 0})->Args({24000, 0})->Args({0, 72000});
  // One iteration each. Real time counts the waits for device flushes, which processor time leaves
  // out.
  b->ArgNames({"dirs", "files"})->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}

// ---- Memory ----

// Resident size now and its peak since the last reset, in bytes (Linux).
int64_t StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field))) * 1024;
  // -1 when the field is not found, as on a system without /proc.
  return -1;
}

// Writing 5 to clear_refs resets the process's peak resident size (VmHWM) to its current size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct BigFile {
  std::string disk, patch;
  int64_t size = 0;
  BigFile() {
    const char* env = std::getenv("KS_PACK_BENCH_BIG_MB");
    // The default of 256 MiB is 268,435,456 bytes.
    size = int64_t(env ? std::atoi(env) : 256) << 20;
    disk = (Data().dir / "big_file.bin").string();
    {
      // Kept in its own scope, so the content buffer is freed before the pack is built and before
      // any measurement.
      const auto content = SampleContent(size_t(size), 99);
      WriteFile(disk, content);
    }
    patch = (Data().dir / "big_patch.cvf").string();
    g_bEncryptPack = 1;
    SFileSystem pack;
    // The patch pack holds the file in a "data" directory, as the source for the MergeInto and
    // Optimize measurements.
    if (!pack.Create(patch.c_str()) || !pack.Open(patch.c_str()) || !pack.MakeDir("data") || !pack.ChangeDir("data") ||
        !pack.AddDiskFile(disk.c_str()))
      std::exit(1);
    g_bEncryptPack = 0;
  }
};

const BigFile& Big() {
  static BigFile big;
  return big;
}

// Runs op once per iteration and reports the peak resident size it added, against the file's size.
template <typename Op>
void MeasurePeak(benchmark::State& state, Op op) {
  // Big() is called before the loop, so building the file and the patch stays out of every
  // measurement.
  const BigFile& big = Big();
  g_bEncryptPack = 1;
  int64_t worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ResetPeak();
    // Taken right after the reset, so the peak read below starts from this size.
    const int64_t before = StatusKiB("VmRSS:");
    state.ResumeTiming();
    if (!op(big)) state.SkipWithError("operation failed");
    // Keeps the worst peak minus starting size over the iterations; a 300 MiB start and a 340 MiB
    // peak give 40 MiB.
    worst = std::max(worst, StatusKiB("VmHWM:") - before);
  }
  g_bEncryptPack = 0;
  state.counters["file_MiB"] = double(big.size) / (1 << 20);
  state.counters["peak_added_MiB"] = double(worst) / (1 << 20);
  // 40 MiB added for a 256 MiB file gives about 0.16.
  state.counters["peak_per_file_size"] = double(worst) / double(big.size);
}

void Memory_AddDiskFile(benchmark::State& state) {
  const std::string path = (Data().dir / "add_target.cvf").string();
  MeasurePeak(state, [&](const BigFile& big) {
    SFileSystem pack;
    // A fresh target pack each iteration; the chain stops at the first step that fails.
    return pack.Create(path.c_str()) && pack.Open(path.c_str()) && pack.AddDiskFile(big.disk.c_str());
  });
}

// Reference: the whole file read into memory and coded into one buffer, as a one-piece coder must.
void Memory_WholeFileCodedInMemory(benchmark::State& state) {
  MeasurePeak(state, [&](const BigFile& big) {
    // The whole file and its compressed copy are held in memory at the same time.
    std::vector<uint8_t> content(size_t(big.size));
    FILE* file = std::fopen(big.disk.c_str(), "rb");
    const bool read = file && std::fread(content.data(), 1, content.size(), file) == content.size();
    if (file) std::fclose(file);
    std::vector<uint8_t> stored(PackCompressCapacity(content.size()));
    unsigned long length = (unsigned long)stored.size();
    return read && PackCompress(stored.data(), &length, content.data(), (unsigned long)content.size()) == Z_OK;
  });
}

void Memory_MergeInto(benchmark::State& state) {
  const std::string path = (Data().dir / "merge_target.cvf").string();
  MeasurePeak(state, [&](const BigFile& big) {
    SFileSystem target, patch;
    // The target is created empty, then the patch pack holding the big file is merged into it.
    return target.Create(path.c_str()) && patch.Open(big.patch.c_str()) && patch.MergeInto(path.c_str());
  });
}

void Memory_Optimize(benchmark::State& state) {
  const std::string path = (Data().dir / "big_optimized.sfs").string();
  MeasurePeak(state, [&](const BigFile& big) {
    SFileSystem patch;
    return patch.Open(big.patch.c_str()) && patch.Optimize(path.c_str());
  });
}

}  // namespace

// Registered in this order; the large data are built lazily by the first benchmark that needs
// them.
BENCHMARK(Codec_ZlibUncompress)->Unit(benchmark::kMicrosecond);
BENCHMARK(Codec_PackUncompress)->Unit(benchmark::kMicrosecond);
BENCHMARK(Codec_DecipherOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(Lookup_FolderStat);
BENCHMARK(Lookup_PackFindEntry);
BENCHMARK(Lookup_FolderList)->Unit(benchmark::kMicrosecond);
BENCHMARK(Lookup_PackChangeDir)->Unit(benchmark::kMicrosecond);
// Two fixed iterations, since each one reads the whole large pack or folder.
BENCHMARK(ReadAll_Folder)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(ReadAll_Pack)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(Rebuild_CopyFile)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(Rebuild_Optimize)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(Small_PackAddFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(Small_AppendWithoutDeviceFlush)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(Small_FolderFilesWithDeviceFlush)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(Tree_CopyFile)->Apply(TreeSizes);
BENCHMARK(Tree_Optimize)->Apply(TreeSizes);
BENCHMARK(Tree_MergeInto)->Apply(TreeSizes);
BENCHMARK(Tree_MergeAgain)->Apply(TreeSizes);
BENCHMARK(Memory_AddDiskFile)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Memory_WholeFileCodedInMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Memory_MergeInto)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Memory_Optimize)->Unit(benchmark::kMillisecond)->Iterations(1);

// The temporary folder is removed when Data()'s static is destroyed after main returns.
BENCHMARK_MAIN();
