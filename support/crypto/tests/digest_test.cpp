/*
 * Checks MD5 and SHA-256 against published vectors, both fed at once and fed byte by byte. Also
 * checks that empty and negative feeds are ignored and that the 64-bit bit count carries from its
 * low word into its high word.
 */
#include <gtest/gtest.h>

#include <string>

#include "TestUtil.h"
#include "crypto/Digest.h"

namespace {

// A million bytes, so the hashes run through many blocks.
const std::string kMillionA(1000000, 'a');

struct DigestVector {
  std::string message;
  const char* digest;
};

// RFC 1321 appendix A.5, plus one million "a".
const DigestVector kMd5Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {kMillionA, "7707d6ae4e027c70eea2a935c2296f21"},
};

// FIPS 180-4 examples (and the usual additional messages).
const DigestVector kSha256Suite[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(Md5, TestSuiteAtOnceAndByteByByte) {
  for (const auto& v : kMd5Suite) {
    SCOPED_TRACE(v.message.substr(0, 20));
    EXPECT_EQ(Md5HexOfString(v.message), v.digest);
    EXPECT_EQ(ToHex(Md5OfString(v.message)), v.digest);

    Md5Context ctx;
    Md5Start(&ctx);
    for (char c : v.message)
      Md5Feed(&ctx, reinterpret_cast<const uint8_t*>(&c), 1);
    uint8_t digest[16];
    Md5End(&ctx, digest);
    EXPECT_EQ(ToHex(digest, 16), v.digest);
  }
}

TEST(Md5, IgnoresEmptyAndNegativeLengthsAndPrintsLowerCase) {
  Md5Context ctx;
  Md5Start(&ctx);
  Md5Feed(&ctx, Bytes("ab"), 2);
  Md5Feed(&ctx, Bytes("zz"), 0);
  // The test expects a negative length to be ignored like zero, leaving the digest of "abc".
  Md5Feed(&ctx, Bytes("zz"), -5);
  Md5Feed(&ctx, Bytes("c"), 1);
  uint8_t digest[16];
  Md5End(&ctx, digest);
  EXPECT_EQ(ToHex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");

  const std::string hex = Md5HexOfString("message digest");
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Bytes at or above 0x80 print as two digits, never sign-extended.
  EXPECT_EQ(Md5OfString("message digest")[0], '\xf9');
  EXPECT_EQ(hex.substr(0, 2), "f9");
}

// The bit count carries into its high word (a message beyond 512 MiB) instead of wrapping.
TEST(Md5, BitCountCarriesIntoHighWord) {
  Md5Context ctx;
  Md5Start(&ctx);
  // 0xFFFFFFC0 bits is a whole number of 64-byte blocks, so no bytes are taken as already
  // buffered.
  ctx.bitCount[0] = 0xFFFFFFC0u;  // 64 bytes short of a 32-bit bit count, on a block boundary
  Md5Feed(&ctx, Bytes(kMillionA), 72);
  EXPECT_EQ(ctx.bitCount[1], 1u);
  // 72 bytes is 576 bits, 0x240, and 0xFFFFFFC0 + 0x240 overflows the low word by 0x200.
  EXPECT_EQ(ctx.bitCount[0], 0x200u);  // 0xFFFFFFC0 + 72 * 8 = 0x1_0000_0200
}

TEST(Sha256, TestSuiteAtOnceAndByteByByte) {
  for (const auto& v : kSha256Suite) {
    SCOPED_TRACE(v.message.substr(0, 20));
    uint8_t digest[32];
    Sha256Of(Bytes(v.message), int(v.message.size()), digest);
    EXPECT_EQ(ToHex(digest, 32), v.digest);

    Sha256Context ctx;
    Sha256Start(&ctx);
    for (char c : v.message)
      Sha256Feed(&ctx, reinterpret_cast<const uint8_t*>(&c), 1);
    Sha256End(&ctx, digest);
    EXPECT_EQ(ToHex(digest, 32), v.digest);
  }
}

TEST(Sha256, UnevenPiecesAndBitCountCarry) {
  const std::string& message = kSha256Suite[3].message;
  Sha256Context ctx;
  Sha256Start(&ctx);
  size_t pos = 0;
  // The message is 112 bytes: 3 and 61 reach the first block boundary, 1 starts the next block,
  // and 64 is clamped to the 47 bytes left.
  for (unsigned piece : {0u, 3u, 61u, 1u, 64u, 2u}) {
    const unsigned n = unsigned(std::min<size_t>(piece, message.size() - pos));
    Sha256Feed(&ctx, Bytes(message) + pos, n);
    pos += n;
  }
  // Nothing is left by now, so this feeds zero bytes, which Sha256Feed ignores.
  Sha256Feed(&ctx, Bytes(message) + pos, unsigned(message.size() - pos));
  uint8_t digest[32];
  Sha256End(&ctx, digest);
  EXPECT_EQ(ToHex(digest, 32), kSha256Suite[3].digest);

  Sha256Of(Bytes(message), -1, digest);
  EXPECT_EQ(ToHex(digest, 32), kSha256Suite[0].digest) << "a negative length digests nothing";

  Sha256Start(&ctx);
  // The same carry case as MD5, using SHA-256's named halves.
  ctx.bitCountLow = 0xFFFFFFC0u;
  Sha256Feed(&ctx, Bytes(kMillionA), 72);
  EXPECT_EQ(ctx.bitCountHigh, 1u);
  EXPECT_EQ(ctx.bitCountLow, 0x200u);
}

}  // namespace
