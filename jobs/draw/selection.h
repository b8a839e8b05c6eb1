// Job data of the mask and selection jobs: word jobs over 64-item words of a bit set, selectors
// that keep instance records whose key is in a sorted list, and collectors of ids a set lacks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "draw/draw_records.h"
#include "maps/concurrent_map.h"

namespace ks::jobs {

struct PackFlagBytesJobData {
  ArrayView flag_bytes;  // u8 per item
  ArrayView words;       // u64 target bit set
};
static_assert(sizeof(PackFlagBytesJobData) == 32 && offsetof(PackFlagBytesJobData, words) == 16);

struct BitGatherJobData {
  ArrayView source_words;  // u64
  ArrayView indices;       // i32 per item: the source bit
  ArrayView output_words;  // u64, one bit per item
};
static_assert(sizeof(BitGatherJobData) == 48 && offsetof(BitGatherJobData, output_words) == 32);

// An index chain step: an i32 column indexed by the previous step's value.
struct CompactFlaggedJobData {
  ArrayView items;               // i32 handle per item, -1 = none
  ArrayView handle_to_row;       // i32: instance row of a handle
  ArrayView row_to_shared_slot;  // i32 per instance row
  ArrayView shared_slot_to_row;  // i32: shared-instance row of a slot
  ArrayView culling_flags;       // CullingFlags per shared-instance row
  ArrayView world_bounds;        // Bounds per instance row
  ArrayView row_values;          // i32 per instance row
  int32_t* counter;              // shared output counter
  uint64_t reserved;
  ArrayView out_indices;    // i32
  ArrayView out_values;     // i32
  ArrayView out_positions;  // 3 floats per entry; the length counts entries
};
static_assert(sizeof(CompactFlaggedJobData) == 176 && offsetof(CompactFlaggedJobData, counter) == 112 &&
              offsetof(CompactFlaggedJobData, out_indices) == 128 &&
              offsetof(CompactFlaggedJobData, out_positions) == 160);

struct BitSetDiffJobData {
  int32_t base;  // first output position
  int32_t reserved;
  const int32_t* count;  // item count
  ArrayView values;      // i32 per item
  ArrayView current;     // u64 words, cleared by the job
  ArrayView previous;    // u64 words, replaced by the current ones
  int32_t* counter;      // shared output counter
  uint64_t reserved2;
  ArrayView output;  // i32
};
static_assert(sizeof(BitSetDiffJobData) == 96 && offsetof(BitSetDiffJobData, values) == 16 &&
              offsetof(BitSetDiffJobData, counter) == 64 && offsetof(BitSetDiffJobData, output) == 80);

struct SelectBySortedKeyJobData {
  ArrayView sorted_keys;  // ascending; u32 material keys or i32 instance handles
  GrowableList* records;  // DrawInstanceRecord
  GrowableList* output;   // i32 record indices
};
static_assert(sizeof(SelectBySortedKeyJobData) == 32 && offsetof(SelectBySortedKeyJobData, output) == 24);

struct CollectMissingIdsJobData {
  ArrayView ids;         // i32
  HashSetData* set;      // Jenkins hash
  GrowableList* output;  // i32
};
static_assert(sizeof(CollectMissingIdsJobData) == 32);

struct CollectMissingPairsJobData {
  ArrayView ids;     // i32
  ArrayView values;  // i32, paired with the ids
  HashSetData* set;
  GrowableList* output_ids;
  GrowableList* output_values;
};
static_assert(sizeof(CollectMissingPairsJobData) == 56 && offsetof(CollectMissingPairsJobData, set) == 32);

// Items a selector or collector buffers before publishing them with one atomic add.
constexpr int32_t kSelectionBuffer = 128;

}  // namespace ks::jobs
