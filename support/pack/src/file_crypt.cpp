#include "pack/file_crypt.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The three constants are a build setting (KS_PACK_CRYPT_MULTIPLIER, KS_PACK_CRYPT_ADDEND and
// KS_PACK_CRYPT_INITIAL_KEY in support/pack/CMakeLists.txt). Packs only interoperate with the same values.
#if !defined(KS_PACK_CRYPT_MULTIPLIER) || !defined(KS_PACK_CRYPT_ADDEND) || !defined(KS_PACK_CRYPT_INITIAL_KEY)
#error "the pack cipher constants are set by the build (support/pack/CMakeLists.txt)"
#endif

CFileCrypt::CFileCrypt()
    : m_multiplier(KS_PACK_CRYPT_MULTIPLIER), m_addend(KS_PACK_CRYPT_ADDEND), m_initialKey(KS_PACK_CRYPT_INITIAL_KEY) {
  Prepare();
}

void CFileCrypt::SetKeys(uint32_t multiplier, uint32_t addend, uint32_t initialKey) {
  m_multiplier = multiplier;
  m_addend = addend;
  m_initialKey = initialKey;
  Prepare();
}

// key_0 = initial key; key_(i+1) = (c_i + key_i) * multiplier + addend, so with the bytes known,
// key_i = sum_j c_j * multiplier^(i-j) + base_i, where base_(i+1) = base_i * multiplier + addend.
void CFileCrypt::Prepare() {
  m_power[0] = 1;
  m_keyBase[0] = m_initialKey;
  for (int i = 1; i < 4; ++i) {
    m_power[i] = m_power[i - 1] * m_multiplier;
    m_keyBase[i] = m_keyBase[i - 1] * m_multiplier + m_addend;
  }
}

void CFileCrypt::EncryptBlock(const uint8_t in[4], uint8_t out[4]) const {
  uint32_t key = m_initialKey;
  for (int i = 0; i < 4; ++i) {
    out[i] = uint8_t(in[i] ^ (key >> 8));
    key = (out[i] + key) * m_multiplier + m_addend;
  }
}

void CFileCrypt::DecryptBlock(const uint8_t in[4], uint8_t out[4]) const {
  const uint32_t c0 = in[0], c1 = in[1], c2 = in[2], c3 = in[3];
  const uint32_t key1 = c0 * m_power[1] + m_keyBase[1];
  const uint32_t key2 = c1 * m_power[1] + c0 * m_power[2] + m_keyBase[2];
  const uint32_t key3 = c2 * m_power[1] + c1 * m_power[2] + c0 * m_power[3] + m_keyBase[3];
  out[0] = uint8_t(c0 ^ (m_keyBase[0] >> 8));
  out[1] = uint8_t(c1 ^ (key1 >> 8));
  out[2] = uint8_t(c2 ^ (key2 >> 8));
  out[3] = uint8_t(c3 ^ (key3 >> 8));
}

void CFileCrypt::Encrypt(uint8_t* data, size_t len) const {
  for (size_t at = 0; at + 4 <= len; at += 4) {
    uint8_t block[4];
    std::memcpy(block, data + at, 4);
    EncryptBlock(block, data + at);
  }
}

#if defined(__SSE2__)
// Deciphers 16 bytes (four blocks) at once. Only key bits 8 to 15 are used, so the key sums are
// computed modulo 2^16, in eight 16-bit lanes: lane i of a block adds c_(i-k) * multiplier^k for
// k = 1..i; shifting the lanes brings c_(i-k) to lane i, and a zero factor drops what would
// come from the block before.
static inline __m128i DecipherLanes(__m128i bytes, const __m128i factor[3], __m128i base) {
  __m128i key = _mm_add_epi16(base, _mm_mullo_epi16(_mm_slli_si128(bytes, 2), factor[0]));
  key = _mm_add_epi16(key, _mm_mullo_epi16(_mm_slli_si128(bytes, 4), factor[1]));
  key = _mm_add_epi16(key, _mm_mullo_epi16(_mm_slli_si128(bytes, 6), factor[2]));
  return _mm_srli_epi16(key, 8);
}
#endif

void CFileCrypt::Decrypt(uint8_t* data, size_t len) const {
  size_t at = 0;
#if defined(__SSE2__)
  const auto lanes = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return _mm_setr_epi16(short(a), short(b), short(c), short(d), short(a), short(b), short(c), short(d));
  };
  const __m128i factor[3] = {lanes(0, m_power[1], m_power[1], m_power[1]), lanes(0, 0, m_power[2], m_power[2]),
                             lanes(0, 0, 0, m_power[3])};
  const __m128i base = lanes(m_keyBase[0], m_keyBase[1], m_keyBase[2], m_keyBase[3]);
  const __m128i zero = _mm_setzero_si128();
  for (; at + 16 <= len; at += 16) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const __m128i low = DecipherLanes(_mm_unpacklo_epi8(in, zero), factor, base);
    const __m128i high = DecipherLanes(_mm_unpackhi_epi8(in, zero), factor, base);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(data + at), _mm_xor_si128(in, _mm_packus_epi16(low, high)));
  }
#endif
  for (; at + 4 <= len; at += 4) {
    uint8_t block[4];
    std::memcpy(block, data + at, 4);
    DecryptBlock(block, data + at);
  }
}
