// Shared by the sorting tests: key patterns and guarded key arrays.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <vector>

#include "allocators/tests/variant_engine_fixture.h"

namespace sorting_test {

using jobs_test::LinkedLibrary;

using jobs_test::VariantEngine;

// Seven input shapes: two drawn from the seed and five fixed shapes that stress pivot choice,
// equal keys and the signed range.
enum class Pattern { Random, AllEqual, Sorted, Reversed, OrganPipe, MedianOfThreeKiller, Extremes };

// Only Random and Extremes read the seed; the other patterns depend on n alone.
inline std::vector<int32_t> MakeKeys(Pattern pattern, size_t n, uint32_t seed) {
  std::vector<int32_t> keys(n);
  std::mt19937 rng(seed);
  switch (pattern) {
    case Pattern::Random:
      for (auto& k : keys)
        k = int32_t(rng());
      break;
    case Pattern::AllEqual:
      std::fill(keys.begin(), keys.end(), 42);
      break;
    case Pattern::Sorted:
      for (size_t i = 0; i < n; ++i)
        keys[i] = int32_t(i) - int32_t(n / 2);
      break;
    case Pattern::Reversed:
      for (size_t i = 0; i < n; ++i)
        keys[i] = int32_t(n - i);
      break;
    case Pattern::OrganPipe:
      for (size_t i = 0; i < n; ++i)
        keys[i] = int32_t(i < n / 2 ? i : n - i);
      break;
    case Pattern::MedianOfThreeKiller: {
      // Musser's sequence that drives median-of-three quicksort to quadratic time.
      const size_t k = n / 2;
      for (size_t i = 1; i <= k; ++i) {
        if (i % 2 == 1) {
          keys[i - 1] = int32_t(i);
          keys[i] = int32_t(k + i);
        }
        keys[k + i - 1] = int32_t(2 * i);
      }
      // For odd n, the last slot is not touched by the loop, so it is given n.
      if (n % 2) keys[n - 1] = int32_t(n);
      break;
    }
    case Pattern::Extremes:
      for (auto& k : keys) {
        // Each key takes one of four cases by r: INT_MIN, INT_MAX, 0 or a second random draw. This
        // leaves many duplicates at both ends of the range.
        const uint32_t r = rng() % 4;
        k = r == 0 ? INT_MIN : r == 1 ? INT_MAX : r == 2 ? 0 : int32_t(rng());
      }
      break;
  }
  return keys;
}

// Every pattern, for tests that loop over all of them.
inline const Pattern kAllPatterns[] = {Pattern::Random,   Pattern::AllEqual,  Pattern::Sorted,
                                       Pattern::Reversed, Pattern::OrganPipe, Pattern::MedianOfThreeKiller,
                                       Pattern::Extremes};

// Keys with a guard of canaries on both sides, to show that nothing outside them is written.
struct GuardedKeys {
  // 16 canary words guard each side of the keys.
  static constexpr size_t kGuard = 16;
  static constexpr int32_t kCanary = 0x5eed5eed;
  std::vector<int32_t> storage;
  // The layout is 16 canaries, then the keys, then 16 canaries. Empty keys still get 32 canaries,
  // and data() points between them.
  explicit GuardedKeys(const std::vector<int32_t>& keys) : storage(keys.size() + 2 * kGuard, kCanary) {
    std::copy(keys.begin(), keys.end(), storage.begin() + kGuard);
  }
  int32_t* data() { return storage.data() + kGuard; }
  // A copy of the middle part only, without the canaries.
  std::vector<int32_t> keys() const { return {storage.begin() + kGuard, storage.end() - kGuard}; }
  bool GuardsIntact() const {
    return std::all_of(storage.begin(), storage.begin() + kGuard, [](int32_t v) { return v == kCanary; }) &&
           std::all_of(storage.end() - kGuard, storage.end(), [](int32_t v) { return v == kCanary; });
  }
};

}  // namespace sorting_test
