// Hash64Job and Hash128Job against the XXH3 long-input path of the xxhash library, in both variants.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "hashing/hash_jobs.h"
#include "xxhash.h"

namespace {

// One variant's two hash entry points; available is false for AVX2 on a CPU without it.
struct Variant {
  const char* name;
  uint64_t (*hash64)(const void*, void*, uint64_t, const void*);
  uint64_t* (*hash128)(const void*, void*, uint64_t, const void*, uint64_t*);
  bool available;
};

std::vector<Variant> Variants() {
  return {{"x64_sse2", ks::jobs::x64_sse2::Hash64Job, ks::jobs::x64_sse2::Hash128Job, true},
          {"avx2", ks::jobs::avx2::Hash64Job, ks::jobs::avx2::Hash128Job, __builtin_cpu_supports("avx2") != 0}};
}

std::vector<uint8_t> RandomBytes(std::mt19937_64& rng, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes)
    b = uint8_t(rng());
  return bytes;
}

// The library's long-input path with a caller's secret, also for lengths where its public entry
// would take the short-input algorithms.
uint64_t Reference64(const std::vector<uint8_t>& input, const std::vector<uint8_t>& secret) {
  return XXH3_hashLong_64b_withSecret(input.data(), input.size(), 0, secret.data(), secret.size());
}
XXH128_hash_t Reference128(const std::vector<uint8_t>& input, const std::vector<uint8_t>& secret) {
  return XXH3_hashLong_128b_withSecret(input.data(), input.size(), 0, secret.data(), secret.size());
}

TEST(HashJobs, EqualXxh3LongPathForRandomLengthsAndSecrets) {
  std::mt19937_64 rng(20261214);
  // The fixed lengths sit on the stripe (64), block (1024) and two-block (2048) edges. They also
  // include 240, the last length the library's public entry hashes with its short algorithms, and
  // 241, the first it hashes with the long path.
  std::vector<size_t> lengths = {64, 65, 127, 128, 240, 241, 1023, 1024, 1025, 1088, 2047, 2048, 2049, 16384, 100003};
  // Plus 200 lengths from 64 to 9063.
  for (int i = 0; i < 200; ++i)
    lengths.push_back(64 + rng() % 9000);
  for (const Variant& v : Variants()) {
    if (!v.available) continue;
    for (size_t length : lengths) {
      SCOPED_TRACE(testing::Message() << v.name << " length " << length);
      const auto input = RandomBytes(rng, length);
      const auto secret = RandomBytes(rng, ks::jobs::kLongHashSecretSize);
      // A null destination hashes without copying.
      const uint64_t h64 = v.hash64(input.data(), nullptr, length, secret.data());
      uint64_t h128[2] = {};
      // Hash128Job must return the output pointer it was given.
      EXPECT_EQ(v.hash128(input.data(), nullptr, length, secret.data(), h128), h128);
      EXPECT_EQ(h64, Reference64(input, secret));
      const XXH128_hash_t r128 = Reference128(input, secret);
      EXPECT_EQ(h128[0], r128.low64);
      EXPECT_EQ(h128[1], r128.high64);
      // The 128-bit low half equals the 64-bit hash, since both merge the same accumulators with
      // the same key and start.
      EXPECT_EQ(h128[0], h64);
      // Above 240 bytes the public entry uses the long path, so it must agree too.
      if (length > 240) {
        EXPECT_EQ(h64, XXH3_64bits_withSecret(input.data(), length, secret.data(), secret.size()));
      }
    }
  }
}

TEST(HashJobs, CopyingFormCopiesExactlyAndKeepsTheCanary) {
  std::mt19937_64 rng(7);
  for (const Variant& v : Variants()) {
    if (!v.available) continue;
    // Lengths 0 to 63 go through the short path. The rest cross the stripe and block edges, up to
    // 64 blocks plus one byte.
    for (size_t length : {0, 1, 7, 63, 64, 65, 100, 1024, 1025, 5000, 65537}) {
      SCOPED_TRACE(testing::Message() << v.name << " length " << length);
      const auto input = RandomBytes(rng, length);
      const auto secret = RandomBytes(rng, ks::jobs::kLongHashSecretSize);
      // The 64 bytes past the input are filled with 0xa5 and must stay untouched.
      std::vector<uint8_t> destination(length + 64, 0xa5);
      const uint64_t plain = v.hash64(input.data(), nullptr, length, secret.data());
      // Passing a destination must not change the hash.
      EXPECT_EQ(v.hash64(input.data(), destination.data(), length, secret.data()), plain);
      EXPECT_TRUE(std::equal(input.begin(), input.end(), destination.begin()));
      for (size_t i = length; i < destination.size(); ++i)
        ASSERT_EQ(destination[i], 0xa5) << "canary at " << i;

      std::fill(destination.begin(), destination.end(), 0xa5);
      uint64_t h128[2];
      v.hash128(input.data(), destination.data(), length, secret.data(), h128);
      // The copying 128-bit form's low half must still equal the plain 64-bit hash.
      EXPECT_EQ(h128[0], plain);
      EXPECT_TRUE(std::equal(input.begin(), input.end(), destination.begin()));
      for (size_t i = length; i < destination.size(); ++i)
        ASSERT_EQ(destination[i], 0xa5) << "canary at " << i;
    }
  }
}

// Inputs under 64 bytes hash as the one stripe that ends at the input's end, zero before the input.
// Exact-size heap buffers let the address sanitizer catch any read or write outside them.
TEST(HashJobs, ShortInputsStayInsideTheBuffersAndAgreeAcrossVariants) {
  std::mt19937_64 rng(11);
  const auto secret = RandomBytes(rng, ks::jobs::kLongHashSecretSize);
  const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  std::vector<uint64_t> seen;
  for (size_t length = 0; length < 64; ++length) {
    SCOPED_TRACE(testing::Message() << "length " << length);
    // The heap buffers are exactly length bytes long, or one byte when length is 0, which is then
    // neither read nor written.
    auto input = std::make_unique<uint8_t[]>(length ? length : 1);
    auto destination = std::make_unique<uint8_t[]>(length ? length : 1);
    for (size_t i = 0; i < length; ++i)
      input[i] = uint8_t(rng() | 1);
    const uint64_t h = ks::jobs::x64_sse2::Hash64Job(input.get(), destination.get(), length, secret.data());
    for (size_t i = 0; i < length; ++i)
      ASSERT_EQ(destination[i], input[i]);
    uint64_t h128[2];
    ks::jobs::x64_sse2::Hash128Job(input.get(), nullptr, length, secret.data(), h128);
    EXPECT_EQ(h128[0], h);
    if (avx2) {
      uint64_t a128[2];
      EXPECT_EQ(ks::jobs::avx2::Hash64Job(input.get(), nullptr, length, secret.data()), h);
      // The AVX2 128-bit call copies while the AVX2 64-bit call does not, so the copying and plain
      // forms are crossed between variants.
      ks::jobs::avx2::Hash128Job(input.get(), destination.get(), length, secret.data(), a128);
      EXPECT_EQ(a128[0], h128[0]);
      EXPECT_EQ(a128[1], h128[1]);
    }
    seen.push_back(h);
  }
  // The length takes part in the result: a leading zero byte is not the same input.
  std::vector<uint8_t> one = {0, 9, 8, 7};
  // Both give a stripe of zeros ending 0, 9, 8, 7, so only the length in the merge start tells
  // them apart.
  const uint64_t with_zero = ks::jobs::x64_sse2::Hash64Job(one.data(), nullptr, 4, secret.data());
  const uint64_t without_zero = ks::jobs::x64_sse2::Hash64Job(one.data() + 1, nullptr, 3, secret.data());
  EXPECT_NE(with_zero, without_zero);
  std::sort(seen.begin(), seen.end());
  // All 64 short-input hashes must be distinct.
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

// Short inputs, pinned to the xxhash library's own primitives: the one stripe is the 64 bytes that
// end where the input ends (zeros before it), accumulated with the last-stripe secret, merged with
// the input's length as for a long input.
TEST(HashJobs, ShortInputsEqualTheReferenceStripe) {
  std::mt19937_64 rng(5);
  const auto secret = RandomBytes(rng, ks::jobs::kLongHashSecretSize);
  const size_t secret_size = secret.size();
  for (size_t length = 0; length < 64; ++length) {
    const auto input = RandomBytes(rng, length);
    // The reference stripe is built the same way: length 5 puts the input at bytes 59 to 63.
    alignas(64) uint8_t stripe[64] = {};
    if (length) std::memcpy(stripe + 64 - length, input.data(), length);
    alignas(64) xxh_u64 acc[8] = XXH3_INIT_ACC;
    // With a 192-byte secret this offset is 192 - 64 - 7 = 121, the jobs' last-stripe offset.
    XXH3_accumulate_512_scalar(acc, stripe, secret.data() + secret_size - XXH_STRIPE_LEN - XXH_SECRET_LASTACC_START);
    // The low half starts from length x PRIME64_1, so for length 0 the all-zero stripe is merged
    // from a zero start.
    const uint64_t low =
        XXH3_mergeAccs(acc, secret.data() + XXH_SECRET_MERGEACCS_START, xxh_u64(length) * XXH_PRIME64_1);
    // 192 - 64 - 11 = 117, the key offset Hash128Job uses for the high half.
    const uint64_t high = XXH3_mergeAccs(acc, secret.data() + secret_size - sizeof(acc) - XXH_SECRET_MERGEACCS_START,
                                         ~(xxh_u64(length) * XXH_PRIME64_2));
    for (const Variant& v : Variants()) {
      SCOPED_TRACE(testing::Message() << v.name << " length " << length);
      EXPECT_EQ(v.hash64(input.data(), nullptr, length, secret.data()), low);
      uint64_t h128[2];
      v.hash128(input.data(), nullptr, length, secret.data(), h128);
      EXPECT_EQ(h128[0], low);
      EXPECT_EQ(h128[1], high);
    }
  }
}

}  // namespace
