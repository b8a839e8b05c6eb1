// Batch ordering: a counting sort of the batches by range gives the range-ordered batch list and
// every batch's instance offset; the scatter then writes each instance handle into its batch's list.
#include "draw/batch_order.h"

#include "draw/draw_access.h"
#include "frame/variant.h"

namespace ks::jobs::KS_VARIANT_NS {

void DrawBatchRangeSortJob(DrawBatchRangeSortJobData* data) {
  if (!data || !data->ranges || !data->batches) return;
  DrawRangeRecord* ranges = ListElements<DrawRangeRecord>(data->ranges);
  DrawBatchRecord* batches = ListElements<DrawBatchRecord>(data->batches);
  const int32_t range_count = ListLength(data->ranges);
  const int32_t batch_count = ListLength(data->batches);
  int32_t* ordered = ViewElements<int32_t>(data->ordered);
  const int32_t ordered_length = ViewLength(data->ordered);

  // First slots: running sum of the batch counts (in 64 bits, so lying counts cannot wrap).
  int64_t sum = 0;
  for (int32_t r = 0; r < range_count; ++r) {
    ranges[r].first_slot = sum < 0x7fffffff ? int32_t(sum) : 0x7fffffff;
    if (ranges[r].batch_count > 0) sum += ranges[r].batch_count;
  }

  // Counting sort. A slot no batch reaches stays -1; a batch without a range, or whose range is
  // already full, is not placed and gets no instance offset.
  for (int32_t s = 0; s < ordered_length; ++s)
    ordered[s] = -1;
  for (int32_t b = 0; b < batch_count; ++b)
    batches[b].instance_offset = kUnplacedBatch;
  int32_t* counters = nullptr;
  if (range_count > 0) {
    counters = static_cast<int32_t*>(MallocTracked(uint64_t(range_count) * 4, 4, kAllocatorTemp));
    FillBytes(counters, 0, uint64_t(range_count) * 4);
  }
  for (int32_t b = 0; b < batch_count && range_count > 0; ++b) {
    const int32_t r = RangeIndexOf(data->range_map.map, batches[b].key.range, range_count);
    if (r < 0 || counters[r] >= ranges[r].batch_count) continue;
    const int64_t slot = int64_t(ranges[r].first_slot) + counters[r];
    if (slot >= ordered_length) continue;
    ordered[slot] = b;
    ++counters[r];
  }

  // Instance offsets in range order.
  sum = 0;
  for (int32_t s = 0; s < ordered_length; ++s) {
    const int32_t b = ordered[s];
    if (b < 0 || b >= batch_count) continue;
    batches[b].instance_offset = sum < 0x7fffffff ? int32_t(sum) : 0x7fffffff;
    if (batches[b].instance_count > 0) sum += batches[b].instance_count;
  }
  if (counters) FreeTracked(counters, kAllocatorTemp);
}

namespace {

// Batch indices of up to 32 records (-1 when absent), looked up in three sweeps so that the bucket
// heads, then the first keys of the chains, are fetched for the whole group at once.
void LookUpBatches(const ConcurrentHashMapData* map, const DrawInstanceRecord* records, int32_t count,
                   int32_t batch_count, int32_t* batches) {
  if (MapIsEmpty(map)) {
    for (int32_t k = 0; k < count; ++k)
      batches[k] = -1;
    return;
  }
  const uint32_t mask = uint32_t(map->bucket_mask);
  const DrawKey* keys = MapKeys<DrawKeys>(map);
  const int32_t* values = static_cast<const int32_t*>(map->values);
  for (int32_t k = 0; k < count; ++k) {
    batches[k] = int32_t(DrawKeyHash(records[k].key) & mask);
    __builtin_prefetch(&map->buckets[batches[k]]);
  }
  for (int32_t k = 0; k < count; ++k) {
    batches[k] = LoadAcquire(&map->buckets[batches[k]]);
    if (batches[k] >= 0 && batches[k] < map->capacity) __builtin_prefetch(&keys[batches[k]]);
  }
  for (int32_t k = 0; k < count; ++k) {
    const int32_t slot = WalkChain<DrawKeys>(map, records[k].key, batches[k]);
    const int32_t b = slot >= 0 ? values[slot] : -1;
    batches[k] = b >= 0 && b < batch_count ? b : -1;
  }
}

}  // namespace

void DrawInstanceScatterJob(DrawInstanceScatterJobData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const int32_t record_count = ListLength(data->instances);
  const int32_t batch_count = ListLength(data->batches);
  const DrawInstanceRecord* records = ListElements<const DrawInstanceRecord>(data->instances);
  DrawBatchRecord* batches = ListElements<DrawBatchRecord>(data->batches);
  int32_t* counters = ViewElements<int32_t>(data->counters);
  const int64_t counter_length = ViewLength(data->counters);
  int32_t* lists = ViewElements<int32_t>(data->instance_lists);
  const int64_t list_length = ViewLength(data->instance_lists);
  const ConcurrentHashMapData* map = data->batch_map.map;

  // Records go in groups: the batches of a group are looked up and their counters and records
  // fetched ahead, so the counter adds of a group wait on memory together rather than one by one.
  constexpr int32_t kGroup = 32;
  ForEachStolenPiece(ranges, job_index, kGroup, false, [&](int32_t first, int32_t end) {
    int32_t group[kGroup];
    const int32_t count = (end < record_count ? end : record_count) - first;
    LookUpBatches(map, records + first, count, batch_count, group);
    for (int32_t k = 0; k < count; ++k) {
      int32_t b = group[k];
      if (b >= 0 && int64_t(b) * kScatterCounterStride >= counter_length) b = -1;
      group[k] = b;
      if (b >= 0) {
        __builtin_prefetch(&counters[int64_t(b) * kScatterCounterStride], 1);
        __builtin_prefetch(&batches[b]);
      }
    }
    // A run of records of one batch (as registration appends them) takes its slots with one add.
    for (int32_t k = 0, run = 1; k < count; k += run) {
      const int32_t b = group[k];
      for (run = 1; k + run < count && group[k + run] == b;)
        ++run;
      if (b < 0) continue;
      const DrawBatchRecord& batch = batches[b];
      if (batch.instance_offset < 0) continue;
      const int32_t slot = __atomic_fetch_add(&counters[int64_t(b) * kScatterCounterStride], run, __ATOMIC_RELAXED);
      for (int32_t j = 0; j < run; ++j) {
        const int64_t position = int64_t(batch.instance_offset) + slot + j;
        if (slot + int64_t(j) < 0 || slot + int64_t(j) >= batch.instance_count || position >= list_length) continue;
        lists[position] = records[first + k + j].handle;
      }
    }
  });
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(DrawBatchRangeSortJob)
KS_JOB_ENTRY(DrawInstanceScatterJob)
