// Key hashes shared by the chained maps: the identity hash, the 32-bit integer hash and the
// undirected edge key. A map instance uses exactly one of them, fixed by its key type.
#pragma once

#include <stdint.h>

#include "frame/contract.h"

namespace ks::jobs::KS_VARIANT_NS {

// Six-step integer hash; all arithmetic is unsigned 32-bit and wraps.
constexpr uint32_t JenkinsHash32(uint32_t h) {
  h = h + 0x7ed55d16u + (h << 12);
  h = h ^ 0xc761c23cu ^ (h >> 19);
  h = h + 0x165667b1u + (h << 5);
  h = (h + 0xd3a2646cu) ^ (h << 9);
  h = h + 0xfd7046c5u + (h << 3);
  h = h ^ 0xb55a4f09u ^ (h >> 16);
  return h;
}

// An undirected edge between two vertex indices: min in the high word, max in the low word, so
// (a, b) and (b, a) give the same key.
constexpr uint64_t EdgeKey(int32_t a, int32_t b) {
  const uint32_t low = uint32_t(a < b ? b : a);
  const uint32_t high = uint32_t(a < b ? a : b);
  return (uint64_t(high) << 32) | low;
}

// Key traits: each map call site names its key type, its hash, its key equality and its value size
// through one of these (or its own struct of the same shape). Hash() gives the bucket before
// masking; Equal() compares two keys by their fields, so padding inside a wide key takes no part.
template <typename KeyType, uint32_t ValueBytes>
struct IdentityKeys {
  using Key = KeyType;
  static constexpr uint32_t kValueSize = ValueBytes;
  static constexpr uint32_t Hash(Key key) { return uint32_t(key); }
  static bool Equal(const Key& a, const Key& b) { return a == b; }
};

template <uint32_t ValueBytes>
struct JenkinsKeys {
  using Key = int32_t;
  static constexpr uint32_t kValueSize = ValueBytes;
  static constexpr uint32_t Hash(Key key) { return JenkinsHash32(uint32_t(key)); }
  static bool Equal(const Key& a, const Key& b) { return a == b; }
};

template <uint32_t ValueBytes>
struct EdgeKeys {
  using Key = uint64_t;
  static constexpr uint32_t kValueSize = ValueBytes;
  static constexpr uint32_t Hash(Key key) { return uint32_t(key >> 32) ^ uint32_t(key); }
  static bool Equal(const Key& a, const Key& b) { return a == b; }
};

}  // namespace ks::jobs::KS_VARIANT_NS
