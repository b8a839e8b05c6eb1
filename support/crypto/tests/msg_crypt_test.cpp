/*
 * Tests the 4-byte block cipher CSimpleCrypt and the message wrapper CMsgCrypt against fixed
 * answers. The block tests set the three constants with SetKeys, encrypt one block and decrypt it
 * back. The length tests show that only whole 4-byte blocks change, and that each block starts
 * over from the same key, so equal blocks give equal output. The message tests show that the first
 * HeaderLength bytes and any trailing partial block stay in clear, and that the shared g_MsgCrypt
 * round-trips every length from 0 to 40.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "TestUtil.h"
#include "crypto/CryptoSettings.h"
#include "crypto/MsgCrypt.h"

namespace {

// One known answer: the three constants given to SetKeys, and one 4-byte block as 8 hex digits
// before and after encryption.
struct BlockCase {
  uint32_t multiplier, subtrahend, initialKey;
  const char* plain;
  const char* cipher;
};

// Worked by hand for the first row: key 0x100 gives 0x10; (0x10 + 0x200) * 3 - 1 = 0x62F gives 0x62, ...
const BlockCase kBlocks[] = {
    {3, 1, 0x100, "00000000", "1062636a"},
    {0x0019660D, 0x3C6EF35F, 0x2F6B93A1, "41424344", "7bb1bb71"},
    {0xDEADBEEF, 0xFFFFFFFF, 0xFFFFFFFF, "ff00807f", "002251db"},
};

TEST(SimpleCrypt, BlockResultsForFixedConstants) {
  for (const auto& c : kBlocks) {
    CSimpleCrypt crypt;
    crypt.SetKeys(c.multiplier, c.subtrahend, c.initialKey);
    const auto plain = FromHex(c.plain);
    uint8_t out[4], back[4];
    crypt.EncryptBlock(plain.data(), out);
    EXPECT_EQ(ToHex(out, 4), c.cipher);
    crypt.DecryptBlock(out, back);
    EXPECT_EQ(ToHex(back, 4), c.plain);
  }
}

// A freshly built CSimpleCrypt must encrypt exactly like one given the settings constants, checked
// over 64 bytes of the pattern i * 7.
TEST(SimpleCrypt, DefaultConstantsComeFromTheSettings) {
  CSimpleCrypt byDefault, explicitKeys;
  explicitKeys.SetKeys(kMsgCryptMultiplier, kMsgCryptSubtrahend, kMsgCryptInitialKey);
  std::vector<uint8_t> a(64), b(64);
  for (size_t i = 0; i < a.size(); ++i)
    a[i] = b[i] = uint8_t(i * 7);
  byDefault.Encrypt(a.data(), int(a.size()));
  explicitKeys.Encrypt(b.data(), int(b.size()));
  EXPECT_EQ(a, b);
}

TEST(SimpleCrypt, WholeBlocksOnlyAndEveryBlockRestartsTheKey) {
  CSimpleCrypt crypt;
  crypt.SetKeys(3, 1, 0x100);
  for (int length : {-4, 0, 1, 3, 4, 7, 8, 13}) {
    std::vector<uint8_t> data(16, 0);
    crypt.Encrypt(data.data(), length);
    // Negative and zero lengths change nothing. A length of 13 gives 13 / 4 = 3 blocks, so bytes
    // 12 to 15 stay 0.
    const int blocks = length > 0 ? length / 4 : 0;
    for (int i = 0; i < 16; ++i) {
      // Every whole block of zeros gives the first row's cipher, because each block starts over
      // from the initial key.
      const uint8_t expected = i < 4 * blocks ? FromHex("1062636a")[i % 4] : 0;
      EXPECT_EQ(data[i], expected) << "length " << length << " byte " << i;
    }
  }
}

TEST(MsgCrypt, HeaderStaysInClear) {
  CMsgCrypt crypt;
  crypt.SetKeys(3, 1, 0x100);
  EXPECT_EQ(crypt.HeaderLength(), 4);

  // The 11 bytes are a 4-byte header, one whole block and 3 trailing bytes, and only the middle 4
  // bytes change.
  std::vector<uint8_t> message(11, 0);
  crypt.EncryptMessage(message.data(), 11);
  EXPECT_EQ(ToHex(message),
            "00000000"
            "1062636a"
            "000000");

  crypt.DecryptMessage(message.data(), 11);
  EXPECT_EQ(ToHex(message), std::string(22, '0'));

  // A message of the header alone, or shorter, or of a negative length is left alone.
  for (int length : {4, 3, 0, -1}) {
    std::vector<uint8_t> data(8, 0);
    crypt.EncryptMessage(data.data(), length);
    EXPECT_EQ(ToHex(data), std::string(16, '0')) << length;
  }

  // With no header, a 4-byte message is one whole block and is encrypted whole.
  ASSERT_TRUE(crypt.SetHeaderLength(0));
  std::vector<uint8_t> whole(4, 0);
  crypt.EncryptMessage(whole.data(), 4);
  EXPECT_EQ(ToHex(whole), "1062636a");

  // A header longer than the message leaves all 8 bytes in clear.
  ASSERT_TRUE(crypt.SetHeaderLength(12));
  std::vector<uint8_t> shortMessage(8, 0);
  crypt.EncryptMessage(shortMessage.data(), 8);
  EXPECT_EQ(ToHex(shortMessage), std::string(16, '0'));

  // A negative header length is refused, and the earlier 12 is kept.
  EXPECT_FALSE(crypt.SetHeaderLength(-4));
  EXPECT_EQ(crypt.HeaderLength(), 12);
}

TEST(MsgCrypt, RoundTripsMessagesOfEveryLength) {
  for (int length = 0; length <= 40; ++length) {
    std::vector<uint8_t> original(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
      original[size_t(i)] = uint8_t(i * 131 + 17);
    std::vector<uint8_t> data = original;
    g_MsgCrypt.EncryptMessage(data.data(), length);
    // Only from 8 bytes on does a whole block follow the 4-byte header, so only then must the data
    // change.
    if (length >= 8) {
      EXPECT_NE(data, original) << length;
    }
    // The header bytes, min(length, 4) of them, come through encryption unchanged.
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + std::min(length, 4), original.begin()));
    g_MsgCrypt.DecryptMessage(data.data(), length);
    EXPECT_EQ(data, original) << length;
  }
}

}  // namespace
