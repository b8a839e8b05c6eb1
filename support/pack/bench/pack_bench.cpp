// Pack benchmarks, each beside its reference in one run:
//   Codec/*      PackUncompress (cipher on) against bare zlib uncompress of the same entries
//   ReadAll/*    every file of a large pack (KS_PACK_BENCH_MB, default 1024 MiB of content) against the
//                same files read from a folder
//   Lookup/*     name lookup in a 10,000-entry directory against the same lookup in a folder
//   Rebuild/*    Optimize of the large pack against copying the pack file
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
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using packtest::SampleContent;

namespace {

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  FILE* file = std::fopen(path.string().c_str(), "wb");
  if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.string().c_str());
    std::exit(1);
  }
}

// ---- data, built on first use ----

struct BenchData {
  fs::path dir;
  std::string bigPack;
  fs::path bigFolder;
  std::vector<std::string> bigFiles;  // "/dNN/fNNNN" inside the pack and under the folder
  std::string lookupPack;
  fs::path lookupFolder;

  BenchData() {
    dir = fs::temp_directory_path() / ("ks_pack_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  ~BenchData() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

BenchData& Data() {
  static BenchData data;
  return data;
}

void EnsureBigPack() {
  BenchData& d = Data();
  if (!d.bigPack.empty()) return;
  const char* env = std::getenv("KS_PACK_BENCH_MB");
  const int megabytes = env ? std::atoi(env) : 1024;
  d.bigPack = (d.dir / "big.cvf").string();
  d.bigFolder = d.dir / "big";
  SFileSystem pack;
  if (!pack.Create(d.bigPack.c_str()) || !pack.Open(d.bigPack.c_str())) std::exit(1);
  g_bEncryptPack = 1;           // as the launcher writes them
  const int files = megabytes;  // 1 MiB each, 64 per directory
  for (int i = 0; i < files; ++i) {
    const std::string sub = "d" + std::to_string(i / 64);
    const std::string name = "f" + std::to_string(i);
    if (i % 64 == 0) {
      pack.ChangeDir("/");
      pack.MakeDir(sub.c_str());
      pack.ChangeDir(sub.c_str());
      fs::create_directories(d.bigFolder / sub);
    }
    const auto content = SampleContent(1 << 20, uint32_t(i));
    if (!pack.AddFile(name.c_str(), content.data(), int(content.size()))) std::exit(1);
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
  std::vector<std::vector<uint8_t>> plainStreams, cipherStreams;
  size_t unpacked = 64 * 1024;
  CodecEntries() {
    for (int i = 0; i < 64; ++i) {
      const auto content = SampleContent(unpacked, uint32_t(1000 + i));
      for (int encrypt : {0, 1}) {
        g_bEncryptPack = encrypt;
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
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(e.unpacked * e.plainStreams.size()));
}

void Codec_PackUncompress(benchmark::State& state) {
  const auto& e = Entries();
  std::vector<uint8_t> scratch(e.unpacked * 2), out(e.unpacked);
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
  state.counters["stored_per_unpacked"] = double(stored) / double(e.unpacked * e.cipherStreams.size());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(e.unpacked * e.cipherStreams.size()));
}

// ---- ReadAll ----

void ReadAll_Folder(benchmark::State& state) {
  EnsureBigPack();
  const BenchData& d = Data();
  std::vector<uint8_t> buffer(1 << 20);
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& file : d.bigFiles) {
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
    SFileSystem pack;
    if (!pack.Open(d.bigPack.c_str())) state.SkipWithError("open failed");
    for (const auto& file : d.bigFiles) {
      SFileHandle* slot = pack.OpenFile(file.c_str());
      if (!slot) {
        state.SkipWithError("OpenFile failed");
        break;
      }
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
    benchmark::DoNotOptimize(pack.FindEntry("ENTRY_9999.DAT"));
  }
}

void Lookup_FolderList(benchmark::State& state) {
  EnsureLookupPack();
  for (auto _ : state) {
    size_t count = 0;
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
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(Data().bigPack)));
}

void Rebuild_Optimize(benchmark::State& state) {
  EnsureBigPack();
  const std::string rebuilt = (Data().dir / "Optimized.sfs").string();
  SFileSystem pack;
  pack.Open(Data().bigPack.c_str());
  for (auto _ : state)
    if (!pack.Optimize(rebuilt.c_str())) state.SkipWithError("Optimize failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(Data().bigPack)));
}

}  // namespace

BENCHMARK(Codec_ZlibUncompress)->Unit(benchmark::kMicrosecond);
BENCHMARK(Codec_PackUncompress)->Unit(benchmark::kMicrosecond);
BENCHMARK(Codec_DecipherOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(Lookup_FolderStat);
BENCHMARK(Lookup_PackFindEntry);
BENCHMARK(Lookup_FolderList)->Unit(benchmark::kMicrosecond);
BENCHMARK(Lookup_PackChangeDir)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadAll_Folder)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(ReadAll_Pack)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(Rebuild_CopyFile)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(Rebuild_Optimize)->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
