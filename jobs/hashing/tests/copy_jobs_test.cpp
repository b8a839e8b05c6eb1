// ChunkedCopyJob in both variants: byte-exact chunks, nothing written past the last chunk.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "hashing/hash_jobs.h"

namespace {

using ChunkedCopyFn = void (*)(void*, const void*, int32_t, int32_t);

// The baseline variant is always tested; the AVX2 one only on a CPU that has it.
std::vector<std::pair<const char*, ChunkedCopyFn>> ChunkedCopies() {
  std::vector<std::pair<const char*, ChunkedCopyFn>> fns = {{"x64_sse2", ks::jobs::x64_sse2::ChunkedCopyJob}};
  if (__builtin_cpu_supports("avx2")) fns.push_back({"avx2", ks::jobs::avx2::ChunkedCopyJob});
  return fns;
}

TEST(ChunkedCopyJob, CopiesEveryChunkAndNothingBeyond) {
  std::mt19937 rng(3);
  // Sizes on both sides of 16, 32 and 128 bytes, large copies, and zero or negative sizes and
  // counts, which must write nothing.
  const std::pair<int32_t, int32_t> cases[] = {{1, 1},   {3, 5},    {15, 3},           {16, 4},  {17, 2},
                                               {31, 7},  {32, 1},   {33, 9},           {127, 3}, {128, 8},
                                               {129, 1}, {4096, 3}, {65536, 2},        {100, 0}, {0, 100},
                                               {-4, 3},  {5, -1},   {(1 << 20) + 3, 9}};  // past the streaming size
  for (const auto& [name, copy] : ChunkedCopies()) {
    for (const auto& [size, count] : cases) {
      SCOPED_TRACE(testing::Message() << name << " size " << size << " count " << count);
      // A non-positive size or count means zero bytes, so the canary check then covers the whole
      // destination.
      const size_t bytes = size > 0 && count > 0 ? size_t(size) * size_t(count) : 0;
      // 64 spare bytes on each buffer hold the canary and absorb the one-byte skew.
      std::vector<uint8_t> source(bytes + 64);
      for (auto& b : source)
        b = uint8_t(rng());
      for (size_t skew : {0, 1}) {  // an aligned and an unaligned destination
        std::vector<uint8_t> destination(bytes + 64, 0x5a);
        copy(destination.data() + skew, source.data(), size, count);
        EXPECT_TRUE(std::equal(source.begin(), source.begin() + bytes, destination.begin() + skew));
        if (skew) {
          ASSERT_EQ(destination[0], 0x5a) << "canary before the first chunk";
        }
        // Every byte after the copied range, skew included, must still hold the fill value.
        for (size_t i = bytes + skew; i < destination.size(); ++i)
          ASSERT_EQ(destination[i], 0x5a) << "canary at " << i;
      }
    }
  }
}

}  // namespace
