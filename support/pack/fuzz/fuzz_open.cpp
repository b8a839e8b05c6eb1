// Opening, listing, reading, changing, rebuilding and merging arbitrary bytes as a pack (as the source of
// a merge into a sound scratch pack, and as the target of a sound patch): every damaged pack must be
// refused or handled without a crash, a hang, a sanitizer report or memory beyond libFuzzer's limits.
#include "pack/pack_codec.h"
#include "pack/sfile_system.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Scratch files live in memory where the system offers it: the pack flushes to the device before each
// link, which on a disk would slow every run to a few hundred a second.
std::string TempPath(const char* what) {
  const char* folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(folder) + "/ks_pack_fuzz_" + std::to_string(getpid()) + "_" + what;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    uint8_t buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
      bytes.insert(bytes.end(), buffer, buffer + got);
    std::fclose(file);
  }
  return bytes;
}

// A small sound pack with a directory and files whose names a fuzzed pack may well hold, built once.
std::vector<uint8_t> SoundPack(const std::string& path) {
  SFileSystem fs;
  if (fs.Create(path.c_str()) && fs.Open(path.c_str())) {
    fs.AddFile("readme.txt", "sound\r\n", 7);
    fs.MakeDir("data");
    fs.ChangeDir("data");
    fs.AddFile("UpdateError.csv", "1,failed\r\n", 10);
    fs.AddFile("b.bin", "\x01\x02\x03\x04\x05", 5);
  }
  fs.Close();
  return ReadFile(path);
}

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool ok = std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && ok;
}

void ReadAll(SFileHandle* slot) {
  char line[1025];
  int lines = 0;
  while (slot->readPos < slot->dataSize && lines++ < 4096) {
    const int before = slot->readPos;
    slot->ReadLine(line, 1024);
    if (slot->readPos == before) std::abort();
  }
  slot->Seek(0, 0);
  char buffer[256];
  while (slot->Read(buffer, int(sizeof buffer)) > 0) {
  }
}

// Walks the tree below the current directory, a few levels deep, opening every file.
void Walk(SFileSystem& fs, int depth) {
  std::vector<std::pair<int32_t, std::string>> items;
  for (const auto& item : fs.Listing())
    items.emplace_back(item->entry.type, item->entry.name);
  for (const auto& [type, name] : items) {
    if (type == kEntryFile) {
      if (SFileHandle* slot = fs.OpenFile(name.c_str())) {
        ReadAll(slot);
        fs.CloseFile(slot);
      }
      if (SFileHandle* raw = fs.OpenRaw(name.c_str())) fs.CloseFile(raw);
    } else if (depth < 4 && name != "." && name != ".." && fs.ChangeDir(name.c_str())) {
      Walk(fs, depth + 1);
      fs.ChangeDir("..");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_bEncryptPack = 1;
  static const std::string pack = TempPath("in.cvf"), rebuilt = TempPath("out.sfs"), target = TempPath("target.cvf"),
                           patch = TempPath("patch.cvf");
  static const struct RemoveAtExit {
    ~RemoveAtExit() {
      for (const std::string* path : {&pack, &rebuilt, &target, &patch})
        std::remove(path->c_str());
    }
  } removeAtExit;
  static const std::vector<uint8_t> sound = SoundPack(patch);
  if (!WriteFile(pack, data, size)) return 0;
  {
    // The fuzzed pack as the target of a sound patch.
    SFileSystem source;
    if (source.Open(patch.c_str())) source.MergeInto(pack.c_str());
    if (!WriteFile(pack, data, size)) return 0;
  }
  SFileSystem fs;
  if (!fs.Open(pack.c_str())) return 0;
  Walk(fs, 0);
  fs.ChangeDir("/");
  fs.OpenFile("\\data\\textdata\\UpdateError.csv");
  fs.Optimize(rebuilt.c_str());
  if (WriteFile(target, sound.data(), sound.size())) fs.MergeInto(target.c_str());
  // Writes on a damaged pack: they must fail or leave it consistent for the next reader.
  fs.ChangeDir("/");
  fs.AddRaw("fuzz.txt", "stored bytes", 12, 40);  // the append path without the cost of a deflate state
  fs.MakeDir("fuzzdir");
  fs.Rename("fuzz.txt", "fuzz2.txt");
  fs.Delete("fuzzdir");
  fs.Close();
  SFileSystem again;
  if (again.Open(pack.c_str())) Walk(again, 0);
  return 0;
}
