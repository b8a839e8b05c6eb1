// Opening, listing, reading, changing and rebuilding arbitrary bytes as a pack: every damaged pack must
// be refused or handled without a crash, a hang or a sanitizer report.
#include "pack/pack_codec.h"
#include "pack/sfile_system.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string TempPath(const char* what) { return "/tmp/ks_pack_fuzz_" + std::to_string(getpid()) + "_" + what; }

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
  static const std::string pack = TempPath("in.cvf"), rebuilt = TempPath("out.sfs"), target = TempPath("target.cvf");
  static const struct RemoveAtExit {
    ~RemoveAtExit() {
      for (const std::string* path : {&pack, &rebuilt, &target})
        std::remove(path->c_str());
    }
  } removeAtExit;
  if (!WriteFile(pack, data, size)) return 0;
  SFileSystem fs;
  if (!fs.Open(pack.c_str())) return 0;
  Walk(fs, 0);
  fs.ChangeDir("/");
  fs.OpenFile("\\data\\textdata\\UpdateError.csv");
  fs.Optimize(rebuilt.c_str());
  SFileSystem empty;
  if (empty.Create(target.c_str())) fs.MergeInto(target.c_str());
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
