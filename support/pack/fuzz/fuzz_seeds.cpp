// Writes the seed corpus of the pack fuzz targets: a few small packs (enciphered, as the system writes
// them) and a few texts for ReadLine.
#include "pack/pack_codec.h"
#include "pack/sfile_system.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

// Returns true only when every byte was written and the file closed without error.
static bool WriteText(const fs::path& path, const std::string& bytes) {
  FILE* file = std::fopen(path.string().c_str(), "wb");
  if (!file) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && ok;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pack_fuzz_seeds CORPUS_DIR\n");
    return 2;
  }
  const fs::path root = argv[1];
  for (const char* dir : {"open", "open-run", "readline", "readline-run"})
    fs::create_directories(root / dir);
  // Must be set before any pack is written: a pack does not record it, and the open target sets it
  // to 1 as well.
  g_bEncryptPack = 1;

  // Each step is folded in with &=, so one failed seed does not stop the others from being
  // written.
  bool ok = true;
  // Mixes "\r\n", "\n", an empty line and a last line without its end, so ReadLine meets each
  // case.
  const std::string text = "id,text\r\n1,update failed\r\n2,server check\n\n3,last line without end";
  {
    SFileSystem pack;
    const std::string path = (root / "open" / "empty.cvf").string();
    ok &= pack.Create(path.c_str()) == 1;
  }
  {
    SFileSystem pack;
    const std::string path = (root / "open" / "tree.cvf").string();
    ok &= pack.Create(path.c_str()) && pack.Open(path.c_str());
    ok &= pack.AddFile("readme.txt", text.data(), int(text.size())) == 1;
    ok &= pack.MakeDir("data") && pack.ChangeDir("data") && pack.MakeDir("textdata") && pack.ChangeDir("textdata");
    ok &= pack.AddFile("UpdateError.csv", text.data(), int(text.size())) == 1;
    // Added and then deleted, leaving an unlinked entry as dead space.
    ok &= pack.AddFile("gone.csv", "x\n", 2) && pack.Delete("gone.csv");
    ok &= pack.ChangeDir("/") && pack.AddFile("b.bin", "\x00\x01\x02\x03\x04\x05\x06", 7) == 1;
    ok &= pack.Rename("b.bin", "c.bin") == 1;
  }
  {
    // Two directories sharing one chain: what a tree walk must refuse.
    SFileSystem pack;
    const std::string path = (root / "open" / "shared.cvf").string();
    ok &= pack.Create(path.c_str()) && pack.Open(path.c_str()) && pack.MakeDir("a") && pack.MakeDir("b");
    ok &= pack.ChangeDir("a") && pack.AddFile("f.txt", text.data(), int(text.size())) == 1;
    pack.Close();
    FILE* file = std::fopen(path.c_str(), "r+b");
    const uint8_t chainOfA[4] = {564 & 0xFF, 564 >> 8, 0, 0};  // "a" at 288, its "." at 564; "b" at 1116
    // 268 is the offset of firstEntry inside an entry (4 type + 256 name + 4 + 4 sizes), so this
    // points b's first entry at a's chain.
    ok &= file && std::fseek(file, 1116 + 268, SEEK_SET) == 0 && std::fwrite(chainOfA, 1, 4, file) == 4;
    if (file) ok &= std::fclose(file) == 0;
  }
  // The first two bytes are maxLen little-endian: 0x0400 = 1024 gives 1024 % 2200 - 50 = 974 in
  // the readline target.
  ok &= WriteText(root / "readline" / "lines", std::string("\x00\x04", 2) + text);
  // 0x0008 gives 8 % 2200 - 50 = -42, so this seed starts from a negative maxLen.
  ok &= WriteText(root / "readline" / "short", std::string("\x08\x00", 2) + "abcdefghijkl\nxy\r\n\n");
  if (!ok) std::fprintf(stderr, "pack_fuzz_seeds: could not write the corpus in %s\n", argv[1]);
  return ok ? 0 : 1;
}
