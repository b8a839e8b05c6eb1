// Running-key cipher over 4-byte blocks, and its message form that keeps a clear header.
#pragma once
#include <cstdint>

class CSimpleCrypt {
 public:
  CSimpleCrypt();  // the key schedule constants of the build settings
  virtual ~CSimpleCrypt() = default;

  void EncryptBlock(const uint8_t in[4], uint8_t out[4]) const;
  void DecryptBlock(const uint8_t in[4], uint8_t out[4]) const;

  // Whole blocks in place, front to back; the last length % 4 bytes stay as they are. A length
  // below 4 changes nothing.
  void Encrypt(uint8_t* data, int length) const;
  void Decrypt(uint8_t* data, int length) const;

  void SetKeys(uint32_t multiplier, uint32_t subtrahend, uint32_t initialKey);

 private:
  uint32_t m_multiplier;
  uint32_t m_subtrahend;
  uint32_t m_initialKey;
};

class CMsgCrypt : public CSimpleCrypt {
 public:
  CMsgCrypt() = default;

  // Everything after the header; a message no longer than the header is left alone.
  void EncryptMessage(uint8_t* data, int length) const;
  void DecryptMessage(uint8_t* data, int length) const;

  // Refuses a negative length (returns false and keeps the current one).
  bool SetHeaderLength(int length);
  int HeaderLength() const { return m_headerLength; }

 private:
  int32_t m_headerLength = 4;
};

extern CMsgCrypt g_MsgCrypt;
