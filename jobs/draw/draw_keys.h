// Hashes, equality and map traits of the draw keys. Both hashes fold the fields in a fixed order
// with h = h * 23 + field, starting from 13, in wrapping 32-bit arithmetic; the DrawKey hash folds
// the range key's hash in before the component flags.
#pragma once

#include <stdint.h>

#include "draw/draw_records.h"
#include "maps/concurrent_map.h"

namespace ks::jobs::KS_VARIANT_NS {

constexpr uint32_t HashStep(uint32_t h, uint32_t field) { return h * 23u + field; }

inline uint32_t RangeKeyHash(const RangeKey& key) {
  uint32_t h = 13;
  h = HashStep(h, key.group);
  h = HashStep(h, key.mask);
  h = HashStep(h, uint32_t(key.mode_a));
  h = HashStep(h, uint32_t(key.mode_b));
  h = HashStep(h, key.flag_bit != 0);
  h = HashStep(h, uint32_t(key.priority));
  h = HashStep(h, key.indirect_allowed != 0);
  return h;
}

inline uint32_t DrawKeyHash(const DrawKey& key) {
  uint32_t h = 13;
  h = HashStep(h, uint32_t(key.mesh_key));
  h = HashStep(h, uint32_t(key.sub_mesh));
  h = HashStep(h, uint32_t(key.lod_level));
  h = HashStep(h, uint32_t(key.material_key));
  h = HashStep(h, uint32_t(key.command_flags));
  h = HashStep(h, uint32_t(key.sort_value));
  h = HashStep(h, RangeKeyHash(key.range));
  h = HashStep(h, key.component_flags);
  h = HashStep(h, uint32_t(key.lightmap));
  return h;
}

// Field by field: padding bytes take no part (keys the engine hands over may carry anything there).
inline bool RangeKeysEqual(const RangeKey& a, const RangeKey& b) {
  return a.group == b.group && a.mask == b.mask && a.mode_a == b.mode_a && a.mode_b == b.mode_b &&
         a.flag_bit == b.flag_bit && a.priority == b.priority && a.indirect_allowed == b.indirect_allowed;
}

inline bool DrawKeysEqual(const DrawKey& a, const DrawKey& b) {
  return a.mesh_key == b.mesh_key && a.sub_mesh == b.sub_mesh && a.lod_level == b.lod_level &&
         a.material_key == b.material_key && a.command_flags == b.command_flags && a.sort_value == b.sort_value &&
         a.component_flags == b.component_flags && RangeKeysEqual(a.range, b.range) && a.lightmap == b.lightmap;
}

// The same key with its padding zeroed, so that a byte-wise comparison agrees with the field-wise one.
inline RangeKey CleanRangeKey(const RangeKey& key) {
  RangeKey clean = {};
  clean.group = key.group;
  clean.mask = key.mask;
  clean.mode_a = key.mode_a;
  clean.mode_b = key.mode_b;
  clean.flag_bit = key.flag_bit;
  clean.priority = key.priority;
  clean.indirect_allowed = key.indirect_allowed;
  return clean;
}

inline DrawKey CleanDrawKey(const DrawKey& key) {
  DrawKey clean = key;
  clean.range = CleanRangeKey(key.range);
  return clean;
}

inline RangeKey CleanKey(const RangeKey& key) { return CleanRangeKey(key); }
inline DrawKey CleanKey(const DrawKey& key) { return CleanDrawKey(key); }

// Map traits: batch map (DrawKey -> batch index) and range map (RangeKey -> range index).
struct DrawKeys {
  using Key = DrawKey;
  static constexpr uint32_t kValueSize = 4;
  static uint32_t Hash(const Key& key) { return DrawKeyHash(key); }
  static bool Equal(const Key& a, const Key& b) { return DrawKeysEqual(a, b); }
};

struct RangeKeys {
  using Key = RangeKey;
  static constexpr uint32_t kValueSize = 4;
  static uint32_t Hash(const Key& key) { return RangeKeyHash(key); }
  static bool Equal(const Key& a, const Key& b) { return RangeKeysEqual(a, b); }
};

}  // namespace ks::jobs::KS_VARIANT_NS
