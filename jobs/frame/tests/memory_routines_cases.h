// Cases shared by the two builds of the memory routine test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace ks::jobs::test {

using CopyFn = void (*)(void*, const void*, size_t);
using FillFn = void (*)(void*, uint8_t, size_t);

inline std::vector<size_t> MemorySizes() {
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 160; ++n)
    sizes.push_back(n);
  for (size_t n : {511, 512, 513, 1023, 1024, 2047, 2048, 2049, 4095, 4096, 4097, 65536 + 7})
    sizes.push_back(n);
  return sizes;
}

inline void CheckMemoryRoutines(CopyFn copy, CopyFn move, FillFn fill) {
  std::mt19937 rng(11);
  std::vector<uint8_t> pattern(70000 + 256);
  for (auto& b : pattern)
    b = uint8_t(rng());
  for (size_t n : MemorySizes()) {
    for (size_t offset : {0, 1, 7, 15, 33}) {
      // Copy between separate buffers, with guard bytes around the destination.
      std::vector<uint8_t> got(n + 128, 0xee), want(n + 128, 0xee);
      copy(got.data() + 64 + offset % 8, pattern.data() + offset, n);
      std::memcpy(want.data() + 64 + offset % 8, pattern.data() + offset, n);
      ASSERT_EQ(got, want) << "copy " << n << " offset " << offset;
      // Fill.
      fill(got.data() + 64 + offset % 8, uint8_t(n), n);
      std::memset(want.data() + 64 + offset % 8, int(uint8_t(n)), n);
      ASSERT_EQ(got, want) << "fill " << n << " offset " << offset;
      // Overlapping moves both ways, by a shift smaller and larger than a vector.
      for (size_t shift : {1, 3, 16, 31, 100}) {
        std::vector<uint8_t> a(pattern.begin(), pattern.begin() + long(n + 256)), b = a;
        move(a.data() + 128 + shift, a.data() + 128, n);
        std::memmove(b.data() + 128 + shift, b.data() + 128, n);
        ASSERT_EQ(a, b) << "move up " << n << " by " << shift;
        move(a.data() + 128 - shift, a.data() + 128, n);
        std::memmove(b.data() + 128 - shift, b.data() + 128, n);
        ASSERT_EQ(a, b) << "move down " << n << " by " << shift;
      }
    }
  }
}

}  // namespace ks::jobs::test
