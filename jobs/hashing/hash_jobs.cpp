// Hash64Job and Hash128Job: the long-input path of the XXH3 hash with a caller-supplied 192-byte
// secret, optionally copying the input to a second buffer in the same pass (each 64-byte stripe is
// loaded once, hashed and stored).
#include "hashing/hash_jobs.h"

#include <immintrin.h>

#include "frame/variant.h"

namespace ks::jobs::KS_VARIANT_NS {
namespace {

// XXH3's prime constants: they seed the eight accumulators in load_initial, kPrime32_1 is the
// scramble multiplier, and kPrime64_1 and kPrime64_2 multiply the length in the merges.
constexpr uint64_t kPrime32_1 = 0x9E3779B1u;
constexpr uint64_t kPrime32_2 = 0x85EBCA77u;
constexpr uint64_t kPrime32_3 = 0xC2B2AE3Du;
constexpr uint64_t kPrime64_1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kPrime64_2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kPrime64_3 = 0x165667B19E3779F9ull;
constexpr uint64_t kPrime64_4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t kPrime64_5 = 0x27D4EB2F165667C5ull;

// A stripe is 64 input bytes, folded into the eight 64-bit accumulators at once.
constexpr size_t kStripe = 64;
// Each stripe in a block takes its key 8 bytes further into the secret, so the 16 stripes use
// offsets 0 to 120 and the last one reads up to byte 184 of 192.
constexpr size_t kStripesPerBlock = (kLongHashSecretSize - kStripe) / 8;  // 16
constexpr size_t kBlock = kStripe * kStripesPerBlock;                     // 1024
constexpr size_t kScrambleOffset = kLongHashSecretSize - kStripe;         // 128
constexpr size_t kLastStripeOffset = kLongHashSecretSize - kStripe - 7;   // 121

// Unaligned 8-byte load through a builtin copy instead of a misaligned pointer cast.
inline uint64_t read64(const uint8_t* p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return v;
}

// Full 64x64 to 128-bit product, folded into 64 bits by XORing its two halves.
inline uint64_t mul128_fold64(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

inline uint64_t avalanche(uint64_t h) {
  h ^= h >> 37;
  h *= 0x165667919E3779F9ull;
  return h ^ (h >> 32);
}

#if defined(__AVX2__)

// The eight 64-bit lanes as two 256-bit vectors, in the same byte order as a uint64_t[8], so they
// copy out directly.
struct Accumulators {
  __m256i v[2];
};

template <bool Copy>
inline void accumulate_stripe(Accumulators& acc, const uint8_t* in, uint8_t* out, const uint8_t* secret) {
  // Per 32-byte half: XOR with the key, multiply each lane's low 32 bits by its high 32 bits, add
  // that product to the lane, and add the raw data to the neighbouring lane.
  for (int i = 0; i < 2; ++i) {
    const __m256i data = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in) + i);
    if constexpr (Copy) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out) + i, data);
    const __m256i key = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(secret) + i);
    const __m256i data_key = _mm256_xor_si256(data, key);
    const __m256i data_key_hi = _mm256_shuffle_epi32(data_key, _MM_SHUFFLE(0, 3, 0, 1));
    const __m256i product = _mm256_mul_epu32(data_key, data_key_hi);
    // Swaps the two 64-bit halves of each 128-bit pair, so lane 0 receives lane 1's data and lane
    // 1 receives lane 0's.
    const __m256i swapped = _mm256_shuffle_epi32(data, _MM_SHUFFLE(1, 0, 3, 2));
    acc.v[i] = _mm256_add_epi64(_mm256_add_epi64(acc.v[i], swapped), product);
  }
}

// After each full block, every lane is XORed with itself shifted right by 47, XORed with the key,
// then multiplied by kPrime32_1 modulo 2^64.
inline void scramble(Accumulators& acc, const uint8_t* secret) {
  const __m256i prime = _mm256_set1_epi32(static_cast<int>(kPrime32_1));
  for (int i = 0; i < 2; ++i) {
    __m256i a = acc.v[i];
    a = _mm256_xor_si256(a, _mm256_srli_epi64(a, 47));
    a = _mm256_xor_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(secret) + i));
    const __m256i hi = _mm256_shuffle_epi32(a, _MM_SHUFFLE(0, 3, 0, 1));
    // There is no 64-bit lane multiply, so lane x prime is built as low32 x prime plus (high32 x
    // prime) shifted left by 32.
    acc.v[i] = _mm256_add_epi64(_mm256_mul_epu32(a, prime), _mm256_slli_epi64(_mm256_mul_epu32(hi, prime), 32));
  }
}

#else

struct Accumulators {
  __m128i v[4];
};

template <bool Copy>
inline void accumulate_stripe(Accumulators& acc, const uint8_t* in, uint8_t* out, const uint8_t* secret) {
  for (int i = 0; i < 4; ++i) {
    const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in) + i);
    if constexpr (Copy) _mm_storeu_si128(reinterpret_cast<__m128i*>(out) + i, data);
    const __m128i key = _mm_loadu_si128(reinterpret_cast<const __m128i*>(secret) + i);
    const __m128i data_key = _mm_xor_si128(data, key);
    const __m128i data_key_hi = _mm_shuffle_epi32(data_key, _MM_SHUFFLE(0, 3, 0, 1));
    const __m128i product = _mm_mul_epu32(data_key, data_key_hi);
    const __m128i swapped = _mm_shuffle_epi32(data, _MM_SHUFFLE(1, 0, 3, 2));
    acc.v[i] = _mm_add_epi64(_mm_add_epi64(acc.v[i], swapped), product);
  }
}

inline void scramble(Accumulators& acc, const uint8_t* secret) {
  const __m128i prime = _mm_set1_epi32(static_cast<int>(kPrime32_1));
  for (int i = 0; i < 4; ++i) {
    __m128i a = acc.v[i];
    a = _mm_xor_si128(a, _mm_srli_epi64(a, 47));
    a = _mm_xor_si128(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(secret) + i));
    const __m128i hi = _mm_shuffle_epi32(a, _MM_SHUFFLE(0, 3, 0, 1));
    acc.v[i] = _mm_add_epi64(_mm_mul_epu32(a, prime), _mm_slli_epi64(_mm_mul_epu32(hi, prime), 32));
  }
}

#endif

inline void load_initial(Accumulators& acc) {
  // This is the XXH3 initial accumulator order; the copy lays it into the vectors in that order
  // for either layout.
  alignas(32) const uint64_t init[8] = {kPrime32_3, kPrime64_1, kPrime64_2, kPrime64_3,
                                        kPrime64_4, kPrime32_2, kPrime64_5, kPrime32_1};
  __builtin_memcpy(&acc, init, sizeof init);
}

// Pairs lanes 2i and 2i+1, keys them with the 16 secret bytes at 16i, and adds the four folded
// products onto start.
inline uint64_t merge(const uint64_t acc[8], const uint8_t* secret, uint64_t start) {
  uint64_t result = start;
  for (int i = 0; i < 4; ++i)
    result += mul128_fold64(acc[2 * i] ^ read64(secret + 16 * i), acc[2 * i + 1] ^ read64(secret + 16 * i + 8));
  return avalanche(result);
}

// Runs the stripes over [0, length) of input; the last stripe is the final 64 bytes.
// Requires length >= 64.
template <bool Copy>
void accumulate_long(uint64_t out_acc[8], const uint8_t* input, uint8_t* dest, uint64_t length, const uint8_t* secret) {
  Accumulators acc;
  load_initial(acc);
  // Full blocks before the tail. Length 1024 gives 0 and 1025 gives 1, so at least one byte is
  // always left after them.
  const uint64_t block_count = (length - 1) / kBlock;
  for (uint64_t b = 0; b < block_count; ++b) {
    const uint64_t base = b * kBlock;
    for (size_t s = 0; s < kStripesPerBlock; ++s)
      accumulate_stripe<Copy>(acc, input + base + s * kStripe, dest + (Copy ? base + s * kStripe : 0), secret + s * 8);
    scramble(acc, secret + kScrambleOffset);
  }
  const uint64_t base = block_count * kBlock;
  // Whole stripes after the blocks, stopping short of the input's end. Length 100 gives 1 stripe
  // at 0, then the last stripe at 36 hashes bytes 36 to 63 again.
  const uint64_t stripes = ((length - 1) - base) / kStripe;
  for (uint64_t s = 0; s < stripes; ++s)
    accumulate_stripe<Copy>(acc, input + base + s * kStripe, dest + (Copy ? base + s * kStripe : 0), secret + s * 8);
  // The last stripe is always accumulated with its own secret offset and no scramble. It overlaps
  // earlier stripes when the length is not a multiple of 64.
  const uint64_t last = length - kStripe;
  accumulate_stripe<Copy>(acc, input + last, dest + (Copy ? last : 0), secret + kLastStripeOffset);
  __builtin_memcpy(out_acc, &acc, sizeof acc);
}

// Inputs shorter than one stripe: the stripe is the 64 bytes that end where the input ends, the bytes
// before the input reading as zero; only the caller's bytes are read and copied.
void accumulate_short(uint64_t out_acc[8], const uint8_t* input, uint8_t* dest, uint64_t length,
                      const uint8_t* secret) {
  alignas(64) uint8_t stripe[kStripe] = {};
  if (length > 0) {
    __builtin_memcpy(stripe + kStripe - length, input, length);
    if (dest) __builtin_memcpy(dest, input, length);
  }
  Accumulators acc;
  load_initial(acc);
  accumulate_stripe<false>(acc, stripe, nullptr, secret + kLastStripeOffset);
  __builtin_memcpy(out_acc, &acc, sizeof acc);
}

void accumulate(uint64_t acc[8], const uint8_t* input, uint8_t* dest, uint64_t length, const uint8_t* secret) {
  // The copy flag is a template argument, so the non-copying loop carries no store. Short inputs
  // take the zero-padded stripe whether or not dest is set.
  if (length < kStripe)
    accumulate_short(acc, input, dest, length, secret);
  else if (dest)
    accumulate_long<true>(acc, input, dest, length, secret);
  else
    accumulate_long<false>(acc, input, nullptr, length, secret);
}

}  // namespace

uint64_t Hash64Job(const void* input, void* destination, uint64_t length, const void* secret) {
  const auto* key = static_cast<const uint8_t*>(secret);
  alignas(32) uint64_t acc[8];
  accumulate(acc, static_cast<const uint8_t*>(input), static_cast<uint8_t*>(destination), length, key);
  // The 64-bit hash is the merge keyed from secret byte 11 and started at length x kPrime64_1.
  return merge(acc, key + 11, length * kPrime64_1);
}

uint64_t* Hash128Job(const void* input, void* destination, uint64_t length, const void* secret, uint64_t* output) {
  const auto* key = static_cast<const uint8_t*>(secret);
  alignas(32) uint64_t acc[8];
  accumulate(acc, static_cast<const uint8_t*>(input), static_cast<uint8_t*>(destination), length, key);
  output[0] = merge(acc, key + 11, length * kPrime64_1);
  // The high half keys from byte 117 (192 - 64 - 11) and starts from the complement of length x
  // kPrime64_2, over the same accumulators.
  output[1] = merge(acc, key + kLongHashSecretSize - kStripe - 11, ~(length * kPrime64_2));
  return output;
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(Hash64Job)
KS_JOB_ENTRY(Hash128Job)
