/*
 * Applies a small byte-wise stream cipher to messages, one 4-byte block at a time. Each block
 * restarts the key at m_initialKey, and each byte's key then depends on the enciphered bytes
 * before it within that block. A tail of fewer than 4 bytes is left as it is. CMsgCrypt leaves its
 * first m_headerLength bytes untouched and passes the rest to Encrypt or Decrypt. The keys start
 * from the settings constants until SetKeys replaces them.
 */
#include "crypto/MsgCrypt.h"

#include <cstring>

#include "crypto/CryptoSettings.h"

CMsgCrypt g_MsgCrypt;

namespace {

// Runs `step` over every whole 4-byte block in place: the block is copied aside, transformed into a second
// buffer and copied back.
template <typename Step>
void ForEachBlock(uint8_t* data, int length, Step step) {
  // A length of 10 gives 2 blocks and leaves the last 2 bytes unchanged; zero or negative lengths
  // give no blocks.
  const int blocks = length > 0 ? length / 4 : 0;
  for (int b = 0; b < blocks; ++b) {
    uint8_t block[4], result[4];
    std::memcpy(block, data + 4 * size_t(b), 4);
    step(block, result);
    std::memcpy(data + 4 * size_t(b), result, 4);
  }
}

}  // namespace

CSimpleCrypt::CSimpleCrypt()
    : m_multiplier(kMsgCryptMultiplier), m_subtrahend(kMsgCryptSubtrahend), m_initialKey(kMsgCryptInitialKey) {}

// Both directions run the same key schedule, fed with the enciphered byte of each position.
void CSimpleCrypt::EncryptBlock(const uint8_t in[4], uint8_t out[4]) const {
  uint32_t key = m_initialKey;
  for (int i = 0; i < 4; ++i) {
    out[i] = uint8_t(in[i] ^ ((key >> 4) & 0xFF));
    // The key advances from the ciphertext byte out[i]. This is why decryption can rebuild the
    // same key sequence from its input. The arithmetic wraps modulo 2^32.
    key = (out[i] + 2 * key) * m_multiplier - m_subtrahend;
  }
}

void CSimpleCrypt::DecryptBlock(const uint8_t in[4], uint8_t out[4]) const {
  uint32_t key = m_initialKey;
  for (int i = 0; i < 4; ++i) {
    const uint8_t c = in[i];
    out[i] = uint8_t(c ^ ((key >> 4) & 0xFF));
    // Feeds c, the enciphered input byte, and not the recovered out[i], so the key matches the one
    // encryption produced at this position.
    key = (c + 2 * key) * m_multiplier - m_subtrahend;
  }
}

void CSimpleCrypt::Encrypt(uint8_t* data, int length) const {
  ForEachBlock(data, length, [this](const uint8_t* in, uint8_t* out) { EncryptBlock(in, out); });
}

void CSimpleCrypt::Decrypt(uint8_t* data, int length) const {
  ForEachBlock(data, length, [this](const uint8_t* in, uint8_t* out) { DecryptBlock(in, out); });
}

void CSimpleCrypt::SetKeys(uint32_t multiplier, uint32_t subtrahend, uint32_t initialKey) {
  m_multiplier = multiplier;
  m_subtrahend = subtrahend;
  m_initialKey = initialKey;
}

void CMsgCrypt::EncryptMessage(uint8_t* data, int length) const {
  // With a header of 4 and a length of 13, 9 bytes are passed on: 2 blocks are ciphered and the
  // last byte stays plain. A length equal to the header does nothing.
  if (length <= m_headerLength) return;
  Encrypt(data + m_headerLength, length - m_headerLength);
}

void CMsgCrypt::DecryptMessage(uint8_t* data, int length) const {
  if (length <= m_headerLength) return;
  Decrypt(data + m_headerLength, length - m_headerLength);
}

bool CMsgCrypt::SetHeaderLength(int length) {
  // A negative length is refused and the previous header length is kept.
  if (length < 0) return false;
  m_headerLength = length;
  return true;
}
