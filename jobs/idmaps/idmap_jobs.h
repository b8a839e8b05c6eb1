// Job data of the id-map jobs: id lookups, map fills, index remaps, record gathers and the
// counts-to-offsets prefix sum. Arrays arrive as ArrayView (element pointer and length); lists as
// pointers to a GrowableList.
#pragma once

#include <stdint.h>

#include "frame/contract.h"
#include "instances/instance_tables.h"
#include "maps/concurrent_map.h"
#include "maps/hash_map.h"

namespace ks::jobs {

struct IdToIndexJobData {
  ConcurrentHashMapData* map;  // identity hash, int32 values
  ArrayView ids;
  ArrayView indices;  // output, one per id; -1 for a missing id
  int32_t* missing;   // optional: misses are added here
};
static_assert(sizeof(IdToIndexJobData) == 48 && offsetof(IdToIndexJobData, indices) == 24 &&
              offsetof(IdToIndexJobData, missing) == 40);

struct IdToValueJobData {
  InstanceTables* instances;
  SharedInstanceTables* shared;
  ConcurrentHashMapData* renderer_instances;  // renderer id -> instance handle
  ArrayView renderer_ids;
  ArrayView values;  // output: instance count of each renderer, 0 when unknown
};
static_assert(sizeof(IdToValueJobData) == 56 && offsetof(IdToValueJobData, values) == 40);

struct MultiValueLookupJobData {
  ConcurrentHashMapData* map;  // identity hash, several int32 values per key
  ArrayView ids;
  ArrayView offsets;       // first output position of each id
  ArrayView counts;        // output positions of each id
  ArrayView values;        // output
  int32_t* missing_keys;   // optional
  int32_t* missing_slots;  // optional
};
static_assert(sizeof(MultiValueLookupJobData) == 88 && offsetof(MultiValueLookupJobData, missing_keys) == 72);

struct HashMapUpsertJobData {
  ArrayView keys;
  ArrayView values;
  ConcurrentHashMapData* map;  // Jenkins hash, int32 values
  AllocatorRef allocator;      // used when the map must grow
  uint32_t reserved;
};
static_assert(sizeof(HashMapUpsertJobData) == 48 && offsetof(HashMapUpsertJobData, allocator) == 40);

struct HashMapAddJobData {
  ArrayView keys;
  ArrayView values;
  ConcurrentHashMapData* map;  // Jenkins hash, int32 values
  int32_t thread_index;        // written by the engine for the running worker
  uint32_t reserved;
};
static_assert(sizeof(HashMapAddJobData) == 48 && offsetof(HashMapAddJobData, thread_index) == 40);

struct DualHashMapAddJobData {
  ArrayView keys;
  ArrayView values_b;
  ArrayView values_a;
  ConcurrentHashMapData* map_a;
  int32_t thread_index_a;
  uint32_t reserved_a;
  ConcurrentHashMapData* map_b;
  int32_t thread_index_b;
  uint32_t reserved_b;
};
static_assert(sizeof(DualHashMapAddJobData) == 80 && offsetof(DualHashMapAddJobData, map_b) == 64);

struct IndexChainRemapJobData {
  ArrayView tables[5];  // out[i] = T5[T4[T3[T2[T1[i]]]]]
  ArrayView output;
};
static_assert(sizeof(IndexChainRemapJobData) == 96);

struct RemapScatterJobData {
  ArrayView indices;
  ArrayView values;
  GrowableList* remap;
  ArrayView output;  // out[remap[indices[i]]] = values[i]
};
static_assert(sizeof(RemapScatterJobData) == 56 && offsetof(RemapScatterJobData, output) == 40);

struct CountsToOffsetsJobData {
  ArrayView counts;
  ArrayView offsets;
  GrowableList* output;  // 4-byte elements; its length becomes the total
};
static_assert(sizeof(CountsToOffsetsJobData) == 40);

// The 12-byte record that StridedRecordGatherJob moves: an 8-byte word and a 4-byte word.
struct GatheredRecord {
  uint32_t words[3];
};
static_assert(sizeof(GatheredRecord) == 12);

// The texts of the jobs' own reports.

}  // namespace ks::jobs

namespace ks::jobs::KS_VARIANT_NS {

using IdKeys = IdentityKeys<int32_t, 4>;
using JenkinsIdKeys = JenkinsKeys<4>;

// Parallel-for loop over the ranges the engine hands out, each clipped to [0, length) so that an
// index beyond the job's arrays is never touched: body(begin, end) per non-empty range.
template <typename Body>
inline void ForEachClippedRange(WorkRanges* ranges, int32_t job_index, int32_t length, Body&& body) {
  int32_t begin = 0, end = 0;
  while (GetWorkStealingRange(ranges, job_index, &begin, &end)) {
    if (begin < 0) begin = 0;
    if (end > length) end = length;
    if (begin < end) body(begin, end);
  }
}

int32_t CollectChangedIdsJob(const ArrayView* ids, const ArrayView* values, ConcurrentHashMapData* map,
                             HashMapData* set);
void StridedRecordGatherJob(const uint8_t* source, const GrowableList* indices, ArrayView* destination, int32_t stride);

}  // namespace ks::jobs::KS_VARIANT_NS
