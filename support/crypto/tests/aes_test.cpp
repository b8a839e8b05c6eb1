/*
 * Checks the AES block functions, CBC and CFB-128 against published vectors. Also checks that bad
 * key sizes, lengths, offsets and keyless contexts are refused. Key expansion must precede any
 * transform. CBC and CFB both return their chaining state through the iv array, and CFB also
 * returns its position within the block through offset.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "TestUtil.h"
#include "crypto/Aes.h"

namespace {

struct BlockVector {
  int keyBits;
  const char* key;
  const char* cipher;
};

// FIPS-197 appendix C: plaintext 00112233..ff under the keys 000102.. of each size.
const BlockVector kFips197[] = {
    {128, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {192, "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
};
const char kFips197Plain[] = "00112233445566778899aabbccddeeff";

TEST(Aes, Fips197AppendixC) {
  for (const BlockVector& v : kFips197) {
    SCOPED_TRACE(v.keyBits);
    const auto key = FromHex(v.key), plain = FromHex(kFips197Plain);
    AesContext enc, dec;
    ASSERT_EQ(AesExpandEncryptKey(&enc, key.data(), v.keyBits), kAesOk);
    ASSERT_EQ(AesExpandDecryptKey(&dec, key.data(), v.keyBits), kAesOk);
    // 128, 192 and 256-bit keys give 10, 12 and 14 rounds.
    EXPECT_EQ(enc.rounds, v.keyBits / 32 + 6);
    uint8_t out[16], back[16];
    ASSERT_EQ(AesTransformBlock(&enc, kAesEncrypt, plain.data(), out), kAesOk);
    EXPECT_EQ(ToHex(out, 16), v.cipher);
    ASSERT_EQ(AesTransformBlock(&dec, kAesDecrypt, out, back), kAesOk);
    EXPECT_EQ(ToHex(back, 16), kFips197Plain);
    // Any non-zero mode decrypts; in place works.
    ASSERT_EQ(AesTransformBlock(&dec, 7, out, out), kAesOk);
    EXPECT_EQ(ToHex(out, 16), kFips197Plain);
  }
}

// SP 800-38A F.2 and F.3.13-F.3.18: the same four plaintext blocks, key and IV for each size.
const char kSpPlain[] =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const char kSpIv[] = "000102030405060708090a0b0c0d0e0f";

struct ModeVector {
  int keyBits;
  const char* key;
  const char* cbc;
  const char* cfb;
};

const ModeVector kSp80038a[] = {
    {128, "2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7",
     "3b3fd92eb72dad20333449f8e83cfb4a c8a64537a0b3a93fcde3cdad9f1ce58b"
     "26751f67a3cbb140b1808cf187a4f4df c04b05357c5d1c0eeac4c66f9ff7f2e6"},
    {192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e0 08b0e27988598881d920a9e64f5615cd",
     "cdc80d6fddf18cab34c25909c99a4174 67ce7f7f81173621961a2b70171d3d7a"
     "2e1e8a1dd59b88b1c8e60fed1efac4c9 c05f9f9ca9834fa042ae8fba584b09ff"},
    {256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b",
     "dc7e84bfda79164b7ecd8486985d3860 39ffed143b28b1c832113c6331e5407b"
     "df10132415e54b92a13ed0a8267ae2f9 75a385741ab9cef82031623d55b1e471"},
};

TEST(Aes, CbcSp80038a) {
  for (const ModeVector& v : kSp80038a) {
    SCOPED_TRACE(v.keyBits);
    // FromHex skips the blanks inside the vector strings, so each string yields 64 bytes.
    const auto key = FromHex(v.key), plain = FromHex(kSpPlain), cipher = FromHex(v.cbc);
    AesContext enc, dec;
    ASSERT_EQ(AesExpandEncryptKey(&enc, key.data(), v.keyBits), kAesOk);
    ASSERT_EQ(AesExpandDecryptKey(&dec, key.data(), v.keyBits), kAesOk);

    // Two calls of two blocks each: the IV carries the chain from one call to the next.
    std::vector<uint8_t> out(64);
    auto iv = FromHex(kSpIv);
    ASSERT_EQ(AesCbc(&enc, kAesEncrypt, 32, iv.data(), plain.data(), out.data()), kAesOk);
    // The same iv array is passed again: after the first call it holds the second ciphertext
    // block, and the second call continues the chain from it.
    ASSERT_EQ(AesCbc(&enc, kAesEncrypt, 32, iv.data(), plain.data() + 32, out.data() + 32), kAesOk);
    EXPECT_EQ(ToHex(out), ToHex(cipher));
    // substr(96) is the last 32 hex digits, which is the fourth 16-byte ciphertext block.
    EXPECT_EQ(ToHex(iv), ToHex(cipher).substr(96)) << "IV holds the last ciphertext block";

    // Decryption in place.
    iv = FromHex(kSpIv);
    ASSERT_EQ(AesCbc(&dec, kAesDecrypt, 64, iv.data(), out.data(), out.data()), kAesOk);
    EXPECT_EQ(ToHex(out), ToHex(plain));
    // Decryption also leaves the last ciphertext block in the IV, so a later call can continue the
    // chain.
    EXPECT_EQ(ToHex(iv), ToHex(cipher).substr(96));
  }
}

TEST(Aes, Cfb128Sp80038aInPieces) {
  // 64 does it all at once, 1 goes byte by byte, and 7 and 40 cross block boundaries at uneven
  // points.
  const size_t pieceSizes[] = {64, 1, 7, 40};
  for (const ModeVector& v : kSp80038a) {
    for (size_t piece : pieceSizes) {
      SCOPED_TRACE(testing::Message() << v.keyBits << " bits, pieces of " << piece);
      const auto key = FromHex(v.key), plain = FromHex(kSpPlain), cipher = FromHex(v.cfb);
      AesContext ctx;
      // CFB uses only the forward cipher, so the encryption key schedule also serves for
      // decryption below.
      ASSERT_EQ(AesExpandEncryptKey(&ctx, key.data(), v.keyBits), kAesOk);
      for (int mode : {kAesEncrypt, kAesDecrypt}) {
        const auto& in = mode == kAesEncrypt ? plain : cipher;
        const auto& expected = mode == kAesEncrypt ? cipher : plain;
        std::vector<uint8_t> out(64);
        auto iv = FromHex(kSpIv);
        int offset = 0;
        for (size_t pos = 0; pos < 64; pos += piece) {
          // The last piece is shorter: with pieces of 7, nine pieces cover 63 bytes and the tenth
          // has n = 1.
          const int n = int(std::min(piece, 64 - pos));
          ASSERT_EQ(AesCfb128(&ctx, mode, n, &offset, iv.data(), in.data() + pos, out.data() + pos), kAesOk);
          // offset is the position inside the current block. Bytes 35 to 41 (pos 35, n 7) end at
          // 42 % 16 = 10.
          EXPECT_EQ(offset, int((pos + n) % 16));
        }
        EXPECT_EQ(ToHex(out), ToHex(expected));
        // After whole blocks the feedback register holds the last ciphertext block in both directions.
        EXPECT_EQ(ToHex(iv), ToHex(cipher).substr(96));
      }
    }
  }
}

TEST(Aes, CfbPartialBlockLeavesKeystreamInIv) {
  const auto key = FromHex(kSp80038a[0].key), plain = FromHex(kSpPlain), cipher = FromHex(kSp80038a[0].cfb);
  AesContext ctx;
  ASSERT_EQ(AesExpandEncryptKey(&ctx, key.data(), 128), kAesOk);
  auto iv = FromHex(kSpIv);
  int offset = 0;
  uint8_t out[5];
  ASSERT_EQ(AesCfb128(&ctx, kAesEncrypt, 5, &offset, iv.data(), plain.data(), out), kAesOk);
  // offset is 5 after 5 bytes taken from a fresh block.
  EXPECT_EQ(offset, 5);
  // First five bytes replaced by ciphertext, the rest still the encrypted IV (keystream).
  EXPECT_EQ(ToHex(iv).substr(0, 10), ToHex(cipher).substr(0, 10));
  uint8_t keystream[16];
  ASSERT_EQ(AesTransformBlock(&ctx, kAesEncrypt, FromHex(kSpIv).data(), keystream), kAesOk);
  // From hex digit 10 on, that is from byte 5 on, the IV still holds the keystream block that has
  // not been used yet.
  EXPECT_EQ(ToHex(iv).substr(10), ToHex(keystream, 16).substr(10));
}

TEST(Aes, RefusesBadKeysLengthsAndOffsets) {
  const auto key = FromHex(kFips197[2].key);
  AesContext ctx;
  ASSERT_EQ(AesExpandEncryptKey(&ctx, key.data(), 128), kAesOk);
  // A snapshot, so the check below shows that refused expansions change nothing.
  const AesContext before = ctx;
  // Near misses (127, 129), oversized, zero and negative sizes must all be refused.
  for (int bits : {0, 64, 127, 129, 512, -128}) {
    EXPECT_EQ(AesExpandEncryptKey(&ctx, key.data(), bits), kAesBadKeySize) << bits;
    EXPECT_EQ(AesExpandDecryptKey(&ctx, key.data(), bits), kAesBadKeySize) << bits;
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0) << "context left as it was";
  }

  // A context that never got a key is refused by every operation and writes nothing.
  AesContext empty;
  // out is filled with 0xAB so that any write by a refused call would show.
  uint8_t block[16] = {}, out[16], iv[16] = {};
  std::memset(out, 0xAB, sizeof out);
  int offset = 0;
  EXPECT_EQ(AesTransformBlock(&empty, kAesEncrypt, block, out), kAesNoKey);
  EXPECT_EQ(AesCbc(&empty, kAesEncrypt, 16, iv, block, out), kAesNoKey);
  EXPECT_EQ(AesCfb128(&empty, kAesEncrypt, 16, &offset, iv, block, out), kAesNoKey);
  AesContext failed;
  (void)AesExpandEncryptKey(&failed, key.data(), 64);
  EXPECT_EQ(AesTransformBlock(&failed, kAesEncrypt, block, out), kAesNoKey);
  for (uint8_t b : out)
    EXPECT_EQ(b, 0xAB);

  // CBC takes only whole 16-byte blocks; negative lengths are refused and 0 is accepted.
  for (int length : {1, 15, 17, 33, -16}) {
    EXPECT_EQ(AesCbc(&ctx, kAesEncrypt, length, iv, block, out), kAesBadLength) << length;
  }
  EXPECT_EQ(AesCbc(&ctx, kAesEncrypt, 0, iv, block, out), kAesOk);
  // A CFB offset must lie in 0..15.
  for (int bad : {-1, 16, 100}) {
    offset = bad;
    EXPECT_EQ(AesCfb128(&ctx, kAesEncrypt, 1, &offset, iv, block, out), kAesBadOffset) << bad;
  }
  EXPECT_EQ(AesCfb128(&ctx, kAesEncrypt, 1, nullptr, iv, block, out), kAesBadOffset);
}

TEST(Aes, CfbRoundTripAnyLengthAndSplit) {
  // 301 bytes is 18 whole blocks plus 13, with a byte pattern that is not constant.
  std::vector<uint8_t> plain(301);
  for (size_t i = 0; i < plain.size(); ++i)
    plain[i] = uint8_t(i * 37 + 11);
  const auto key = FromHex(kFips197[1].key);
  AesContext ctx;
  ASSERT_EQ(AesExpandEncryptKey(&ctx, key.data(), 192), kAesOk);
  for (size_t length : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(301)}) {
    // A split of 0 makes the first call empty; a split of length makes the second one empty.
    for (size_t split : {size_t(0), length / 3, length}) {
      std::vector<uint8_t> cipher(length), back(length);
      auto iv = FromHex(kSpIv);
      int offset = 0;
      ASSERT_EQ(AesCfb128(&ctx, kAesEncrypt, int(split), &offset, iv.data(), plain.data(), cipher.data()), kAesOk);
      ASSERT_EQ(AesCfb128(&ctx, kAesEncrypt, int(length - split), &offset, iv.data(), plain.data() + split,
                          cipher.data() + split),
                kAesOk);
      iv = FromHex(kSpIv);
      offset = 0;
      // Decrypts in one call to show that splitting the encryption did not change the keystream.
      ASSERT_EQ(AesCfb128(&ctx, kAesDecrypt, int(length), &offset, iv.data(), cipher.data(), back.data()), kAesOk);
      EXPECT_TRUE(std::equal(back.begin(), back.end(), plain.begin())) << length << "/" << split;
    }
  }
}

}  // namespace
