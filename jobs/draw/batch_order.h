// Job data of the batch ordering and the instance scatter.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "draw/draw_records.h"

namespace ks::jobs {

struct DrawBatchRangeSortJobData {
  MapHandle range_map;
  GrowableList* ranges;   // DrawRangeRecord
  GrowableList* batches;  // DrawBatchRecord
  ArrayView ordered;      // i32 batch indices in range order; length = batch count
};
static_assert(sizeof(DrawBatchRangeSortJobData) == 48 && offsetof(DrawBatchRangeSortJobData, ranges) == 16 &&
              offsetof(DrawBatchRangeSortJobData, batches) == 24 && offsetof(DrawBatchRangeSortJobData, ordered) == 32);

// Scatter counters: one i32 per batch, each on its own 64-byte line.
constexpr int32_t kScatterCounterStride = 16;

struct DrawInstanceScatterJobData {
  MapHandle batch_map;
  GrowableList* instances;  // DrawInstanceRecord
  GrowableList* batches;    // DrawBatchRecord
  ArrayView counters;       // i32, counter of batch b at index 16 b; zero before the scatter
  uint64_t unread;
  ArrayView instance_lists;  // i32 handles, batch b at [instance offset, + instance count)
};
static_assert(sizeof(DrawInstanceScatterJobData) == 72 && offsetof(DrawInstanceScatterJobData, instances) == 16 &&
              offsetof(DrawInstanceScatterJobData, batches) == 24 &&
              offsetof(DrawInstanceScatterJobData, counters) == 32 &&
              offsetof(DrawInstanceScatterJobData, instance_lists) == 56);

// Instance offset of a batch that no range took.
constexpr int32_t kUnplacedBatch = -1;

}  // namespace ks::jobs
