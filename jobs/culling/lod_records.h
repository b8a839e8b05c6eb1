// LOD groups, transform changes and light-probe sampling: the per-group records culling reads and
// the job data of the per-frame jobs that keep them and the instance bounds current.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "draw/draw_records.h"
#include "frame/contract.h"
#include "maps/concurrent_map.h"

namespace ks::jobs {

constexpr int32_t kMaxLodLevels = 8;

// One per LOD-group slot.
struct LodGroupRecord {
  uint8_t in_use;  // 1 once written
  uint8_t unwritten[3];
  int32_t level_count;              // at most 8
  int32_t fade_count;               // the group's share of the shared fade total (0 when fading is off)
  float thresholds[kMaxLodLevels];  // relative size at which each level ends
  float widths[kMaxLodLevels];      // fade transition widths, 0 where a level has none
};
static_assert(sizeof(LodGroupRecord) == 76);
static_assert(offsetof(LodGroupRecord, level_count) == 4 && offsetof(LodGroupRecord, fade_count) == 8 &&
              offsetof(LodGroupRecord, thresholds) == 12 && offsetof(LodGroupRecord, widths) == 44);

// One per LOD-group slot; what culling reads.
struct LodGroupState {
  float reference[3];  // world space
  int32_t level_count;
  float squared_distances[kMaxLodLevels];  // (world size / threshold)^2
  float fade_distances[kMaxLodLevels];     // distance band over which a level fades, 0 = none
  float world_size;                        // also where level 0 starts to end
  uint8_t animated[kMaxLodLevels];
  uint8_t forced_mask;  // non-zero: only the levels in this mask show
  uint8_t unwritten[3];
};
static_assert(sizeof(LodGroupState) == 96);
static_assert(offsetof(LodGroupState, level_count) == 12 && offsetof(LodGroupState, squared_distances) == 16 &&
              offsetof(LodGroupState, fade_distances) == 48 && offsetof(LodGroupState, world_size) == 80 &&
              offsetof(LodGroupState, animated) == 84 && offsetof(LodGroupState, forced_mask) == 92);

// The upper three rows of a column-major 4 x 4 matrix, column by column.
struct PackedMatrix {
  float m[12];
};
static_assert(sizeof(PackedMatrix) == 48);

// From an instance handle to its instance row and its renderer's shared-instance row (the engine's
// instance tables). Every step is bounds-checked by the readers.
struct InstanceChain {
  ArrayView handle_to_row;       // i32 per handle, -1 = no row
  ArrayView row_to_shared_slot;  // i32 per instance row
  ArrayView slot_to_shared_row;  // i32 per shared slot, -1 = no row
};
static_assert(sizeof(InstanceChain) == 48);

// TransformChangeBoundsJob, parallel over changed transform items (ranges of at most 64).
//   outputs: one slot per emitted item, taken with one atomic add per range on output_counter; an
//   emitted item writes its instance index, one packed matrix (two with all_items) and, with
//   spheres, one sphere. Slots at or beyond output_capacity are not written.
struct TransformChangeBoundsData {
  uint8_t all_items;  // emit every item, and with it the second matrix
  uint8_t spheres;    // also emit a bounding sphere per item
  uint8_t unused[6];
  ArrayView item_instances;               // i32 per item: instance handle, -1 = none
  const InstanceMatrix* matrices;         // per item: the new local-to-world matrix
  const InstanceMatrix* second_matrices;  // per item: copied with all_items
  int32_t* output_counter;
  int32_t output_capacity;  // slots available in each output array
  int32_t unused2;
  InstanceChain chain;
  ArrayView culling_flags;  // CullingFlags per shared row
  ArrayView local_bounds;   // Bounds per shared row
  ArrayView world_bounds;   // Bounds per instance row (written)
  ArrayView changed_bits;   // u64 words by instance row
  ArrayView flip_bits;      // u64 words by instance row
  int32_t* out_instances;
  PackedMatrix* out_matrices;  // one per slot, two per slot with all_items
  float (*out_spheres)[4];
};
static_assert(sizeof(TransformChangeBoundsData) == 208);
static_assert(offsetof(TransformChangeBoundsData, item_instances) == 8 &&
              offsetof(TransformChangeBoundsData, output_counter) == 40 &&
              offsetof(TransformChangeBoundsData, chain) == 56 &&
              offsetof(TransformChangeBoundsData, culling_flags) == 104 &&
              offsetof(TransformChangeBoundsData, out_instances) == 184 &&
              offsetof(TransformChangeBoundsData, out_spheres) == 200);

// LightProbeSampleJob, parallel over groups of eight instances.
struct LightProbeSampleData {
  int32_t instance_count;
  uint32_t unread0;
  uint64_t query;
  uint64_t unread1;
  ArrayView positions;  // 3 floats per instance
  ArrayView indices;    // i32 per instance
  ArrayView light;      // 108-byte records
  ArrayView occlusion;  // 16-byte records
};
static_assert(sizeof(LightProbeSampleData) == 88);
static_assert(offsetof(LightProbeSampleData, query) == 8 && offsetof(LightProbeSampleData, positions) == 24 &&
              offsetof(LightProbeSampleData, indices) == 40 && offsetof(LightProbeSampleData, light) == 56 &&
              offsetof(LightProbeSampleData, occlusion) == 72);

constexpr int32_t kLightProbeRecordSize = 108;
constexpr int32_t kOcclusionProbeRecordSize = 16;
constexpr int32_t kLightProbeGroup = 8;

// Fade modes of a LOD group input.
enum LodFadeMode : int32_t { kLodFadeNone = 0, kLodFadeCrossFade = 1, kLodFadeAnimated = 2 };

// One input group of LodGroupDataJob.
struct LodGroupInput {
  int32_t slot;
  int32_t first_level;  // into the level inputs
  int32_t level_count;
  int32_t fade_mode;
  float reference[3];
  float world_size;
  int16_t fade_count;
  uint8_t last_level_switch;  // bit 0: the last level may be a billboard that does not animate
  uint8_t forced_mask;
};
static_assert(sizeof(LodGroupInput) == 36);
static_assert(offsetof(LodGroupInput, reference) == 16 && offsetof(LodGroupInput, world_size) == 28 &&
              offsetof(LodGroupInput, fade_count) == 32 && offsetof(LodGroupInput, last_level_switch) == 34 &&
              offsetof(LodGroupInput, forced_mask) == 35);

struct LodLevelInput {
  int16_t kind;
  int16_t unused;
  float threshold;
  float width;
};
static_assert(sizeof(LodLevelInput) == 12);

// LodGroupDataJob, parallel over the input groups.
struct LodGroupDataJobData {
  ArrayView groups;  // LodGroupInput
  ArrayView levels;  // LodLevelInput
  uint8_t global_fade;
  uint8_t unused[7];
  GrowableList* records;    // LodGroupRecord by slot
  GrowableList* states;     // LodGroupState by slot
  int32_t* fade_total;      // shared, added to atomically
  int32_t* clamped_groups;  // optional: counts groups whose levels beyond 8 were dropped
};
static_assert(sizeof(LodGroupDataJobData) == 72 && offsetof(LodGroupDataJobData, records) == 40 &&
              offsetof(LodGroupDataJobData, clamped_groups) == 64);

// LodGroupUpdateJob, parallel over changed group ids.
struct LodGroupUpdateJobData {
  ConcurrentHashMapData* id_map;  // group id -> slot (identity hash)
  ArrayView ids;                  // i32
  const float (*references)[3];   // per id
  const float* world_sizes;       // per id
  uint8_t fade;
  uint8_t unused[7];
  GrowableList* records;
  GrowableList* states;
};
static_assert(sizeof(LodGroupUpdateJobData) == 64 && offsetof(LodGroupUpdateJobData, fade) == 40 &&
              offsetof(LodGroupUpdateJobData, states) == 56);

}  // namespace ks::jobs

namespace ks::jobs::KS_VARIANT_NS {
// Group id -> slot maps: identity hash, 4-byte values.
using LodGroupIdKeys = IdentityKeys<int32_t, 4>;
}  // namespace ks::jobs::KS_VARIANT_NS
