/*
 * Helpers for the pack tests: whole-file reads and writes of host files, little-endian 32-bit
 * access into byte buffers, reading files of an open pack through its handle slots, and a fresh
 * temporary folder per test. ReadTree walks the pack by changing the pack's own current directory
 * and leaves it at the root, so a caller that needs another directory must enter it again
 * afterwards.
 */
#include "pack_test_util.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

namespace packtest {

std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened leaves the stream failed, so both iterators are equal and the
  // result is empty.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

int32_t Int32At(const std::vector<uint8_t>& bytes, size_t offset) {
  // Little-endian: bytes 01 02 03 04 at offset give 0x04030201; at() throws std::out_of_range if
  // offset + 3 is past the end.
  return int32_t(uint32_t(bytes.at(offset)) | uint32_t(bytes.at(offset + 1)) << 8 |
                 uint32_t(bytes.at(offset + 2)) << 16 | uint32_t(bytes.at(offset + 3)) << 24);
}

void PutInt32At(std::vector<uint8_t>& bytes, size_t offset, int32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes.at(offset + size_t(i)) = uint8_t(uint32_t(value) >> (8 * i));
}

std::vector<uint8_t> ReadPackFile(SFileSystem& fs, const char* path, bool* ok) {
  SFileHandle* slot = fs.OpenFile(path);
  if (ok) *ok = slot != nullptr;
  if (!slot) return {};
  std::vector<uint8_t> content(size_t(slot->dataSize));
  // A zero-size file skips Read, since data() of an empty vector may be null.
  if (!content.empty()) slot->Read(content.data(), int(content.size()));
  fs.CloseFile(slot);
  return content;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> ReadTree(SFileSystem& fs) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    if (!fs.ChangeDir(dir.c_str())) {
      ADD_FAILURE() << "cannot enter " << dir;
      return;
    }
    // The listing is copied first so the loop does not walk fs.Listing() while the recursive
    // ChangeDir runs.
    std::vector<std::pair<int32_t, std::string>> items;
    for (const auto& item : fs.Listing())
      items.emplace_back(item->entry.type, item->entry.name);
    for (const auto& [type, name] : items) {
      if (name == "." || name == "..") continue;
      if (type == kEntryDirectory) {
        walk(dir + name + "/");
      } else {
        bool ok = false;
        auto content = ReadPackFile(fs, (dir + name).c_str(), &ok);
        EXPECT_TRUE(ok) << dir + name;
        files.emplace_back(dir + name, std::move(content));
      }
    }
  };
  walk("/");
  fs.ChangeDir("/");
  return files;
}

void PackTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Test name plus a random number keeps folders apart; '/' from parameterized test names is
  // replaced so the name stays one folder.
  std::string name = std::string("ks_pack_") + info->test_suite_name() + "_" + info->name();
  for (char& c : name)
    if (c == '/') c = '_';
  m_dir = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(std::random_device{}()));
  std::filesystem::remove_all(m_dir);
  std::filesystem::create_directories(m_dir);
}

void PackTest::TearDown() {
  std::error_code ignored;
  std::filesystem::remove_all(m_dir, ignored);
}

}  // namespace packtest
