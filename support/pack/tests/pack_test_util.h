// Shared helpers of the pack tests: a private temporary folder per test, whole-file I/O, and a
// guard for the global enciphering switch.
#pragma once

#include "pack/pack_codec.h"
#include "pack/sfile_system.h"
#include "sample_content.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace packtest {

std::vector<uint8_t> ReadBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> Bytes(const std::string& text);
int32_t Int32At(const std::vector<uint8_t>& bytes, size_t offset);
void PutInt32At(std::vector<uint8_t>& bytes, size_t offset, int32_t value);

// Reads a file of the open pack through OpenFile and closes the slot again; empty on failure.
std::vector<uint8_t> ReadPackFile(SFileSystem& fs, const char* path, bool* ok = nullptr);
// Every file reachable from the root, as "path" -> content, in chain order (recursion via the listing).
std::vector<std::pair<std::string, std::vector<uint8_t>>> ReadTree(SFileSystem& fs);

class ScopedEncrypt {
 public:
  explicit ScopedEncrypt(int on) : m_saved(g_bEncryptPack) { g_bEncryptPack = on; }
  ~ScopedEncrypt() { g_bEncryptPack = m_saved; }

 private:
  int m_saved;
};

// Every test gets a fresh folder under the system's temporary folder, removed afterwards.
class PackTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string PathOf(const std::string& name) const { return (m_dir / name).string(); }

  std::filesystem::path m_dir;
};

}  // namespace packtest
