// What the skinning jobs share: id lookups in the engine's id maps (transform id -> table index,
// HashMapData records with the identity hash and 32-bit values), view checks and a skin's output size.
#pragma once

#include <stdint.h>

#include "frame/contract.h"
#include "maps/hash_map.h"
#include "skinning/skin_records.h"

namespace ks::jobs::KS_VARIANT_NS::skinning {

using namespace ::ks::jobs::skinning;  // the records

// The value stored for id; 0 when the map is missing or has never held a key or the id is not in
// it (an absent bone reads transform 0). The engine builds these maps, so the walk takes at most
// capacity steps: a chain that loops ends as absent instead of spinning.
inline int32_t LookupId(const HashMapData* map, int32_t id) {
  if (!map || map->allocated_index <= 0 || map->bucket_count <= 0 || !map->buckets || !map->values) return 0;
  const auto* keys = static_cast<const int32_t*>(map->keys);
  int32_t slot = map->buckets[uint32_t(id) & uint32_t(map->bucket_count - 1)];
  for (int32_t steps = 0; slot >= 0 && slot < map->capacity && steps < map->capacity; ++steps) {
    if (keys[slot] == id) return static_cast<const int32_t*>(map->values)[slot];
    slot = map->next[slot];
  }
  return 0;
}

// A table index found for an id: present, not negative and inside a table of `size` entries.
inline bool IsTableIndex(int32_t index, int64_t size) { return index >= 0 && index < size; }

template <typename T>
inline T* Elements(const ArrayView& view) {
  return static_cast<T*>(view.elements);
}

// True when index is an element of the view.
inline bool InView(const ArrayView& view, int64_t index) { return view.elements && index >= 0 && index < view.length; }

// Bytes of a skin's output vertices (vertex count x output stride), or -1 when either is negative.
inline int64_t SkinOutputBytes(const SkinRecord& skin) {
  if (skin.vertex_count < 0 || skin.output_stride < 0) return -1;
  return int64_t(skin.vertex_count) * skin.output_stride;
}

}  // namespace ks::jobs::KS_VARIANT_NS::skinning
