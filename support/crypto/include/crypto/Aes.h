// AES block cipher (FIPS-197) with the CBC and CFB-128 modes (SP 800-38A).
// Every function that takes a mode encrypts for kAesEncrypt (0) and decrypts for any other value.
#pragma once
#include <cstdint>

inline constexpr int kAesEncrypt = 0;
inline constexpr int kAesDecrypt = 1;

enum AesResult : int {
  kAesOk = 0,
  kAesBadKeySize = -1,  // key is not 128, 192 or 256 bits; the context is left as it was
  kAesNoKey = -2,       // the context was never given a valid key
  kAesBadLength = -3,   // CBC length is negative or not a multiple of 16
  kAesBadOffset = -4,   // CFB offset outside 0..15
};

// Round keys for one direction. A default-constructed context holds no key (rounds 0) and is refused.
struct AesContext {
  int32_t rounds = 0;  // 10, 12 or 14
  uint32_t roundKeys[68] = {};
};

[[nodiscard]] AesResult AesExpandEncryptKey(AesContext* ctx, const uint8_t* key, int keyBits);
// Schedule of the equivalent inverse cipher, for AesTransformBlock/AesCbc with a decrypting mode.
[[nodiscard]] AesResult AesExpandDecryptKey(AesContext* ctx, const uint8_t* key, int keyBits);

[[nodiscard]] AesResult AesTransformBlock(const AesContext* ctx, int mode, const uint8_t in[16], uint8_t out[16]);

// CBC over whole blocks; iv is updated to the last chaining value, so calls can be chained.
// in and out may be the same buffer.
[[nodiscard]] AesResult AesCbc(const AesContext* ctx, int mode, int length, uint8_t iv[16], const uint8_t* in,
                               uint8_t* out);

// CFB with 128-bit feedback, byte-wise and resumable through *ivOffset. Both directions need the
// encryption schedule.
[[nodiscard]] AesResult AesCfb128(const AesContext* ctx, int mode, int length, int* ivOffset, uint8_t iv[16],
                                  const uint8_t* in, uint8_t* out);
