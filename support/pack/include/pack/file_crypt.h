// CFileCrypt: the 4-byte-block running-key cipher of pack entries.
//
// Every 4-byte block is enciphered on its own with a key that restarts at the initial key, so the
// same plain block always gives the same cipher block. Enciphering and deciphering share one key
// schedule (the enciphered byte is fed back), and bytes past the last whole block stay as they are.
#pragma once

#include <cstddef>
#include <cstdint>

class CFileCrypt {
 public:
  // Starts with the build's constants (KS_PACK_CRYPT_* in support/pack/CMakeLists.txt).
  CFileCrypt();
  virtual ~CFileCrypt() = default;

  void SetKeys(uint32_t multiplier, uint32_t addend, uint32_t initialKey);

  void EncryptBlock(const uint8_t in[4], uint8_t out[4]) const;
  void DecryptBlock(const uint8_t in[4], uint8_t out[4]) const;

  // In place over len / 4 whole blocks; the trailing len % 4 bytes are left untouched.
  void Encrypt(uint8_t* data, size_t len) const;
  void Decrypt(uint8_t* data, size_t len) const;

  uint32_t Multiplier() const { return m_multiplier; }
  uint32_t Addend() const { return m_addend; }
  uint32_t InitialKey() const { return m_initialKey; }

 private:
  void Prepare();

  uint32_t m_multiplier;
  uint32_t m_addend;
  uint32_t m_initialKey;
  // Deciphering knows every enciphered byte up front, so the key of byte i is a sum of independent
  // products: key_i = sum over j < i of c_j * multiplier^(i-j) + m_keyBase[i].
  uint32_t m_power[4];
  uint32_t m_keyBase[4];
};
