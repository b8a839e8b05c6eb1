// Job data of the renderer and material jobs, and reading and building material id lists.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "draw/draw_access.h"
#include "draw/draw_records.h"
#include "instances/instance_tables.h"
#include "maps/hash_map.h"

namespace ks::jobs {

// Per-renderer outputs go to the shared-instance row of the renderer's first instance: sort id
// (row -> key), material id list, mesh id (int32 column a), local bounds (24-byte column b),
// culling flags (16-bit column c), secondary key (int32 column d), mesh LOD record (12-byte column
// e), group value (int32 column f). Per-instance outputs go to the instance row: flip bit (bit
// column A), world bounds (24-byte column), -1 (int32 column), renderer LOD record (8-byte column).
struct RendererInstanceUpdateJobData {
  uint8_t mode;  // 1 = one instance per renderer, at the renderer's own index
  uint8_t reserved[7];
  const RendererDrawTables* renderers;
  ArrayView handles;  // i32: instance index -> handle
  InstanceTables* instances;
  SharedInstanceTables* shared;
  MapHandle secondary_map;  // i32 -> i32, identity hash
  InstanceByteColumns* byte_columns;
};
static_assert(sizeof(RendererInstanceUpdateJobData) == 72 && offsetof(RendererInstanceUpdateJobData, renderers) == 8 &&
              offsetof(RendererInstanceUpdateJobData, handles) == 16 &&
              offsetof(RendererInstanceUpdateJobData, instances) == 32 &&
              offsetof(RendererInstanceUpdateJobData, shared) == 40 &&
              offsetof(RendererInstanceUpdateJobData, secondary_map) == 48 &&
              offsetof(RendererInstanceUpdateJobData, byte_columns) == 64);

struct CollectAffectedRenderersJobData {
  HashMapData* material_set;  // Jenkins hash, used as a set
  ArrayView type_list;        // i32
  ArrayView renderer_types;   // i32 per renderer
  ArrayView renderer_ids;     // i32 per renderer
  ArrayView skip_list;        // i32, ascending
  ArrayView material_lists;   // MaterialIdList per renderer
  GrowableList* output_a;     // material-affected renderers
  GrowableList* output_b;     // type-affected renderers
};
static_assert(sizeof(CollectAffectedRenderersJobData) == 104 &&
              offsetof(CollectAffectedRenderersJobData, type_list) == 8 &&
              offsetof(CollectAffectedRenderersJobData, material_lists) == 72 &&
              offsetof(CollectAffectedRenderersJobData, output_a) == 88);

// An index chain: each step is an i32 column indexed by the previous step's value.
struct CollectInstancesByKeyJobData {
  ArrayView handles;      // i32 per item
  ArrayView chain[3];     // handle -> ... -> key
  ArrayView sorted_keys;  // i32, ascending
  GrowableList* output;   // i32 handles
};
static_assert(sizeof(CollectInstancesByKeyJobData) == 88 && offsetof(CollectInstancesByKeyJobData, sorted_keys) == 64);

struct MarkAndCollectJobData {
  ArrayView handles;     // i32 per item
  ArrayView membership;  // u64 bit set indexed by handle
  ArrayView selection;   // u64 per 64 items
  uint8_t invert;
  uint8_t reserved[7];
  ArrayView marked;    // u64 per 64 items, kept between runs
  ArrayView chain[4];  // handle -> ... -> value
  ArrayView out_values;
  ArrayView out_handles;
  int32_t* counter;
};
static_assert(sizeof(MarkAndCollectJobData) == 176 && offsetof(MarkAndCollectJobData, marked) == 56 &&
              offsetof(MarkAndCollectJobData, chain) == 72 && offsetof(MarkAndCollectJobData, out_values) == 136 &&
              offsetof(MarkAndCollectJobData, counter) == 168);

// Heap lists start at this capacity.
constexpr int32_t kMaterialHeapMinimum = 16;

}  // namespace ks::jobs

namespace ks::jobs::KS_VARIANT_NS {

// The ids of a list, at most as many as its storage holds.
inline int32_t MaterialIds(const MaterialIdList& list, const int32_t** ids) {
  int32_t count = list.id_count;
  if (count <= 0) return 0;
  if (list.is_inline) {
    *ids = list.inline_ids;
    return count < kMaterialIdsInline ? count : kMaterialIdsInline;
  }
  if (!list.heap) return 0;
  *ids = list.heap;
  return count < list.heap_capacity ? count : (list.heap_capacity > 0 ? list.heap_capacity : 0);
}

inline bool ListHasId(const int32_t* ids, int32_t count, int32_t id) {
  for (int32_t k = 0; k < count; ++k) {
    if (ids[k] == id) return true;
  }
  return false;
}

// Follows an index chain from start; false when a step leaves its column.
inline bool FollowChain(const ArrayView* steps, int32_t step_count, int32_t start, int32_t* out) {
  int32_t value = start;
  for (int32_t s = 0; s < step_count; ++s) {
    if (!ViewAt(steps[s], value, &value)) return false;
  }
  *out = value;
  return true;
}

}  // namespace ks::jobs::KS_VARIANT_NS
