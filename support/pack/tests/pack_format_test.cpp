// Byte layout of packs and the coding of stored bytes, checked against the bytes on disk and against
// an independent reader written in Python.
#include "pack_test_util.h"

#include "pack/file_crypt.h"

#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <sstream>

using namespace packtest;

namespace {

// Builds one 276-byte entry with zero padding: type at 0, name from 4, stored size at 260,
// unpacked size at 264, then the first and next links at 268 and 272. In the layouts below, first
// points a directory at the start of its own listing, next chains entries of one listing, and 0
// ends a chain.
std::vector<uint8_t> Entry(int32_t type, const char* name, int32_t stored, int32_t unpacked, int32_t first,
                           int32_t next) {
  std::vector<uint8_t> bytes(276, 0);
  PutInt32At(bytes, 0, type);
  std::memcpy(bytes.data() + 4, name, std::strlen(name));
  PutInt32At(bytes, 260, stored);
  PutInt32At(bytes, 264, unpacked);
  PutInt32At(bytes, 268, first);
  PutInt32At(bytes, 272, next);
  return bytes;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Twelve bytes with the NUL, so the root listing's "." starts at offset 12 and an empty pack is 12
// + 276 = 288 bytes.
const std::vector<uint8_t> kHeader = Bytes(std::string("SFILESYSTEM") + '\0');

// zlib's compress() at its default level, the reference the pack's stored bytes are compared
// against.
std::vector<uint8_t> ZlibCompress(const std::vector<uint8_t>& content) {
  uLongf length = compressBound(uLong(content.size()));
  std::vector<uint8_t> out(length);
  EXPECT_EQ(compress(out.data(), &length, content.data(), uLong(content.size())), Z_OK);
  out.resize(length);
  return out;
}

// PackUncompress into a buffer of the content's size; the stored bytes are changed in place.
std::vector<uint8_t> Unpack(std::vector<uint8_t>& stored, size_t size) {
  std::vector<uint8_t> out(size);
  unsigned long length = (unsigned long)out.size();
  EXPECT_EQ(PackUncompress(out.data(), &length, stored.data(), (unsigned long)stored.size()), Z_OK);
  EXPECT_EQ(length, size);
  return out;
}

using PackFormatTest = PackTest;

}  // namespace

TEST_F(PackFormatTest, EmptyPackAndFirstDirectoryHaveTheExactLayout) {
  const std::string pack = PathOf("layout.cvf");
  SFileSystem fs;
  ASSERT_EQ(fs.Create(pack.c_str()), 1);
  // The root's "." at 12 has first = 12, pointing at itself as the start of the root listing, and
  // next = 0, since it is the only entry.
  const auto empty = Concat({kHeader, Entry(0, ".", 0, 0, 12, 0)});
  ASSERT_EQ(empty.size(), 288u);
  EXPECT_EQ(ReadBytes(pack), empty);

  ASSERT_EQ(fs.Open(pack.c_str()), 1);
  ASSERT_EQ(fs.MakeDir("a"), 1);
  fs.Close();
  // After MakeDir("a") the root "." links next to "a" at 288. a's own listing is appended at 288 +
  // 276 = 564, where its "." links to ".." at 840, and ".." has first = 12, the root listing.
  const auto expected = Concat({kHeader, Entry(0, ".", 0, 0, 12, 288), Entry(0, "a", 0, 0, 564, 0),
                                Entry(0, ".", 0, 0, 564, 840), Entry(0, "..", 0, 0, 12, 0)});
  ASSERT_EQ(expected.size(), 288u + 3 * 276u);
  EXPECT_EQ(ReadBytes(pack), expected);
}

TEST_F(PackFormatTest, StoredBytesAreZlibOutputWithTheSwitchOff) {
  ScopedEncrypt off(0);
  const std::string pack = PathOf("plain.cvf");
  const auto content = SampleContent(5000, 1);
  SFileSystem fs;
  ASSERT_EQ(fs.Create(pack.c_str()), 1);
  ASSERT_EQ(fs.Open(pack.c_str()), 1);
  ASSERT_EQ(fs.AddFile("dir/file.txt", content.data(), int(content.size())), 1);
  fs.Close();

  const auto stream = ZlibCompress(content);
  // The file entry at 288 has type 1, its name without "dir/", the zlib stream length as its
  // stored size, and zero links; the stream follows right after it.
  const auto expected = Concat({kHeader, Entry(0, ".", 0, 0, 12, 288),
                                Entry(1, "file.txt", int32_t(stream.size()), int32_t(content.size()), 0, 0), stream});
  EXPECT_EQ(ReadBytes(pack), expected);

  // Without the switch PackUncompress leaves the caller's stored bytes as they were.
  auto stored = stream;
  EXPECT_EQ(Unpack(stored, content.size()), content);
  EXPECT_EQ(stored, stream);
}

TEST_F(PackFormatTest, StoredBytesAreEncipheredInWholeBlocksWithTheSwitchOn) {
  ScopedEncrypt on(1);
  // Content whose zlib stream has a tail of 1 to 3 bytes behind its last whole block.
  std::vector<uint8_t> content, stream;
  // Grows the content one byte at a time from 3000 until the zlib stream's length is not a
  // multiple of 4, so there is a tail of 1 to 3 bytes.
  for (size_t size = 3000; stream.size() % 4 == 0; ++size) {
    content = SampleContent(size, 2);
    stream = ZlibCompress(content);
  }

  std::vector<uint8_t> stored(PackCompressCapacity(content.size()));
  unsigned long length = (unsigned long)stored.size();
  ASSERT_EQ(PackCompress(stored.data(), &length, content.data(), (unsigned long)content.size()), Z_OK);
  stored.resize(length);
  // Enciphering keeps the length, so the stored size equals the zlib stream's size.
  ASSERT_EQ(stored.size(), stream.size());
  const size_t whole = stream.size() / 4 * 4;
  EXPECT_TRUE(std::equal(stored.begin() + whole, stored.end(), stream.begin() + whole)) << "tail stays plain";
  EXPECT_FALSE(std::equal(stored.begin(), stored.begin() + whole, stream.begin()));

  CFileCrypt crypt;
  auto deciphered = stored;
  crypt.Decrypt(deciphered.data(), deciphered.size());
  EXPECT_EQ(deciphered, stream);

  // PackUncompress deciphers the caller's buffer in place, then inflates.
  EXPECT_EQ(Unpack(stored, content.size()), content);
  EXPECT_EQ(stored, stream);
}

TEST(PackCipher, BlocksAreIndependentAndOnlyWholeBlocksChange) {
  CFileCrypt crypt;
  const std::array<uint8_t, 4> plain = {0x78, 0x9C, 0x01, 0xFF};
  std::array<uint8_t, 4> once{};
  crypt.EncryptBlock(plain.data(), once.data());
  EXPECT_NE(once, plain);
  std::array<uint8_t, 4> back{};
  crypt.DecryptBlock(once.data(), back.data());
  EXPECT_EQ(back, plain);

  // The key restarts for every block: the same plain block gives the same bytes at any position.
  std::vector<uint8_t> data;
  for (int i = 0; i < 5; ++i)
    data.insert(data.end(), plain.begin(), plain.end());
  data.push_back(0x11);
  data.push_back(0x22);
  data.push_back(0x33);
  crypt.Encrypt(data.data(), data.size());
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(std::equal(once.begin(), once.end(), data.begin() + 4 * i)) << "block " << i;
  EXPECT_EQ(data[20], 0x11);
  EXPECT_EQ(data[22], 0x33);

  // A stored size of 7: the first 4 bytes are enciphered, bytes 4 to 6 stay.
  std::vector<uint8_t> seven = {1, 2, 3, 4, 5, 6, 7};
  crypt.Encrypt(seven.data(), seven.size());
  EXPECT_NE(std::vector<uint8_t>(seven.begin(), seven.begin() + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(std::vector<uint8_t>(seven.begin() + 4, seven.end()), (std::vector<uint8_t>{5, 6, 7}));

  // Changing all three keys must change the enciphered block.
  CFileCrypt other;
  other.SetKeys(crypt.Multiplier() + 2, crypt.Addend(), crypt.InitialKey() ^ 0x100);
  std::array<uint8_t, 4> otherOnce{};
  other.EncryptBlock(plain.data(), otherOnce.data());
  EXPECT_NE(otherOnce, once);
}

TEST(PackCipher, BothDirectionsFollowTheRunningKey) {
  // The key schedule step by step: the key restarts per block and takes in each enciphered byte.
  const auto reference = [](uint32_t multiplier, uint32_t addend, uint32_t key, const uint8_t plain[4],
                            uint8_t out[4]) {
    // Per block the key starts from the initial key. Each output byte is the plain byte XOR bits 8
    // to 15 of the key, and then the key becomes (output byte + key) * multiplier + addend,
    // wrapping at 32 bits.
    for (int i = 0; i < 4; ++i) {
      out[i] = uint8_t(plain[i] ^ ((key >> 8) & 0xFF));
      key = (out[i] + key) * multiplier + addend;
    }
  };
  CFileCrypt crypt;
  const uint32_t keySets[][3] = {{crypt.Multiplier(), crypt.Addend(), crypt.InitialKey()},
                                 {0x41C64E6D, 12345, 0xDEADBEEF},
                                 {1, 0, 0},
                                 {0xFFFFFFFF, 0xFFFFFFFF, 0x0000FF00}};
  // A fixed linear congruential sequence gives repeatable plain blocks, 20000 per key set.
  uint32_t state = 7;
  for (const auto& keys : keySets) {
    crypt.SetKeys(keys[0], keys[1], keys[2]);
    for (int n = 0; n < 20000; ++n) {
      state = state * 1103515245u + 12345u;
      const uint8_t plain[4] = {uint8_t(state >> 24), uint8_t(state >> 16), uint8_t(n), uint8_t(state >> 8)};
      uint8_t expected[4], enciphered[4], deciphered[4];
      reference(keys[0], keys[1], keys[2], plain, expected);
      crypt.EncryptBlock(plain, enciphered);
      crypt.DecryptBlock(enciphered, deciphered);
      ASSERT_EQ(std::memcmp(enciphered, expected, 4), 0) << n;
      ASSERT_EQ(std::memcmp(deciphered, plain, 4), 0) << n;
    }
    // Whole buffers of every length around the widths the deciphering works in.
    for (size_t length = 0; length <= 70; ++length) {
      std::vector<uint8_t> plain(length), expected(length);
      for (auto& b : plain)
        b = uint8_t((state = state * 1103515245u + 12345u) >> 23);
      expected = plain;
      // Only whole 4-byte blocks go through the reference; the 0 to 3 trailing bytes of `expected`
      // stay equal to the plain bytes.
      for (size_t at = 0; at + 4 <= length; at += 4)
        reference(keys[0], keys[1], keys[2], plain.data() + at, expected.data() + at);
      auto buffer = plain;
      crypt.Encrypt(buffer.data(), buffer.size());
      ASSERT_EQ(buffer, expected) << length;
      crypt.Decrypt(buffer.data(), buffer.size());
      ASSERT_EQ(buffer, plain) << length;
    }
  }
}

// The listing is never enciphered, so Open succeeds whatever the switch. OpenFile reads the switch
// when it runs: with it off the stored bytes cannot be read as content and the call returns null,
// and with it on the content comes back.
TEST_F(PackFormatTest, ReaderWithTheOtherSwitchSettingRefusesTheFile) {
  const std::string pack = PathOf("switch.cvf");
  const auto content = SampleContent(2000, 3);
  {
    ScopedEncrypt on(1);
    SFileSystem fs;
    ASSERT_EQ(fs.Create(pack.c_str()), 1);
    ASSERT_EQ(fs.Open(pack.c_str()), 1);
    ASSERT_EQ(fs.AddFile("t.txt", content.data(), int(content.size())), 1);
  }
  SFileSystem fs;
  ASSERT_EQ(fs.Open(pack.c_str()), 1);
  {
    ScopedEncrypt off(0);
    EXPECT_EQ(fs.OpenFile("t.txt"), nullptr);
  }
  ScopedEncrypt on(1);
  EXPECT_EQ(ReadPackFile(fs, "t.txt"), content);
}

#ifndef _WIN32
namespace {

// Runs the Python reader on the pack with the switch and the three cipher keys, with stderr merged
// into the output. A nonzero exit status is appended, so a failing reader shows up in the
// comparison with its status.
std::string RunReader(const std::string& pack, int encrypted) {
  CFileCrypt crypt;
  std::ostringstream command;
  command << "python3 '" << KS_PACK_READER_PY << "' '" << pack << "' " << encrypted << ' ' << crypt.Multiplier() << ' '
          << crypt.Addend() << ' ' << crypt.InitialKey() << " 2>&1";
  std::string output;
  FILE* pipe = popen(command.str().c_str(), "r");
  if (!pipe) return "cannot start python3";
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    output.append(buffer, got);
  const int status = pclose(pipe);
  if (status != 0) output += "\n(exit status " + std::to_string(status) + ")";
  return output;
}

// Lower-case hex, two digits per byte, high nibble first, as in the reader's lines.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

class PackReaderTest : public PackTest, public ::testing::WithParamInterface<int> {};

}  // namespace

// The expected output has one line per live entry in listing order: "F path stored unpacked hex"
// for files and "D path/" for directories. Deleted gone.txt must be absent, and b.txt appears only
// as renamed.txt. Stored sizes are zlib stream sizes in both runs because enciphering keeps the
// length.
TEST_P(PackReaderTest, IndependentReaderSeesTheLiveTree) {
  ScopedEncrypt coding(GetParam());
  const std::string pack = PathOf("tree.cvf");
  const auto a = SampleContent(10000, 4), b = Bytes("short\n"), c = SampleContent(777, 5);
  SFileSystem fs;
  ASSERT_EQ(fs.Create(pack.c_str()), 1);
  ASSERT_EQ(fs.Open(pack.c_str()), 1);
  ASSERT_EQ(fs.AddFile("a.bin", a.data(), int(a.size())), 1);
  ASSERT_EQ(fs.MakeDir("data"), 1);
  ASSERT_EQ(fs.ChangeDir("data"), 1);
  ASSERT_EQ(fs.AddFile("gone.txt", c.data(), int(c.size())), 1);
  ASSERT_EQ(fs.AddFile("b.txt", b.data(), int(b.size())), 1);
  ASSERT_EQ(fs.MakeDir("deeper"), 1);
  ASSERT_EQ(fs.ChangeDir("deeper"), 1);
  ASSERT_EQ(fs.AddFile("c.bin", c.data(), int(c.size())), 1);
  ASSERT_EQ(fs.ChangeDir("/data"), 1);
  ASSERT_EQ(fs.Delete("gone.txt"), 1);
  ASSERT_EQ(fs.Rename("b.txt", "renamed.txt"), 1);
  fs.Close();

  const auto stored = [](const std::vector<uint8_t>& content) { return std::to_string(ZlibCompress(content).size()); };
  const std::string expected = "F /a.bin " + stored(a) + " 10000 " + Hex(a) + "\n" + "D /data/\n" +
                               "F /data/renamed.txt " + stored(b) + " 6 " + Hex(b) + "\n" + "D /data/deeper/\n" +
                               "F /data/deeper/c.bin " + stored(c) + " 777 " + Hex(c) + "\n";
  EXPECT_EQ(RunReader(pack, GetParam()), expected);
}

INSTANTIATE_TEST_SUITE_P(Switch, PackReaderTest, ::testing::Values(0, 1));
#endif

// AddFile and AddDiskFile code their content piece by piece as it is written; the stored bytes are
// those PackCompress gives for the whole content at once, for every length of tail behind the last
// whole cipher block and across the coder's buffer and read-chunk sizes.
TEST_F(PackFormatTest, ContentCodedPieceByPieceIsCodedAsInOnePiece) {
  // 3 MiB + 7 bytes from the top bytes of a linear congruential sequence: content that compresses
  // poorly, so its stored bytes stay close to its own size.
  std::vector<uint8_t> noise(3 * 1024 * 1024 + 7);
  uint32_t state = 12345;
  for (uint8_t& byte : noise) {
    state = state * 1664525u + 1013904223u;
    byte = uint8_t(state >> 24);
  }
  // "a" and lengths 3001 to 3003 vary the tail behind the last whole cipher block. 300 KiB of
  // noise gives more stored bytes than the coder's 256 KiB output buffer.
  const std::vector<std::vector<uint8_t>> contents = {
      Bytes("a"),
      SampleContent(3001, 3),
      SampleContent(3002, 3),
      SampleContent(3003, 3),
      std::vector<uint8_t>(noise.begin(), noise.begin() + 300 * 1024),  // more stored bytes than one coder buffer
      noise};                                                           // more than one read chunk from disk
  for (int encrypt : {0, 1}) {
    ScopedEncrypt coding(encrypt);
    const std::string pack = PathOf("pieces.cvf"), disk = PathOf("content.bin");
    SFileSystem fs;
    ASSERT_EQ(fs.Create(pack.c_str()), 1);
    ASSERT_EQ(fs.Open(pack.c_str()), 1);
    for (size_t i = 0; i < contents.size(); ++i) {
      const auto& content = contents[i];
      std::vector<uint8_t> expected(PackCompressCapacity(content.size()));
      unsigned long length = (unsigned long)expected.size();
      ASSERT_EQ(PackCompress(expected.data(), &length, content.data(), (unsigned long)content.size()), Z_OK);
      expected.resize(length);
      // AddDiskFile names the entry content.bin, so it is renamed to disk<i> right away, which
      // keeps the next add of the same disk file from clashing with it.
      const std::string memoryName = "memory" + std::to_string(i), diskName = "disk" + std::to_string(i);
      ASSERT_EQ(fs.AddFile(memoryName.c_str(), content.data(), int(content.size())), 1);
      WriteBytes(disk, content);
      ASSERT_EQ(fs.AddDiskFile(disk.c_str()), 1);
      ASSERT_EQ(fs.Rename("content.bin", diskName.c_str()), 1);
      for (const std::string& name : {memoryName, diskName}) {
        // The raw stored bytes of both entries must equal PackCompress over the whole content.
        SFileHandle* raw = fs.OpenRaw(name.c_str());
        ASSERT_NE(raw, nullptr) << name;
        EXPECT_EQ(raw->entry.unpackedSize, int32_t(content.size())) << name;
        EXPECT_TRUE(std::vector<uint8_t>(raw->data.get(), raw->data.get() + raw->dataSize) == expected)
            << name << " with the switch " << encrypt;
        // Frees the slot: the loop opens 12 raw handles in all, more than the slots there are.
        fs.CloseFile(raw);
        EXPECT_TRUE(ReadPackFile(fs, name.c_str()) == content) << name;
      }
    }
  }
}
