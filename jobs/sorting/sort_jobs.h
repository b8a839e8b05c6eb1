// Sorting jobs: segment sort and merge, and the four-job radix chain over signed 32-bit keys.
// Job data records as the engine lays them out; functions declared for both variants.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace ks::jobs {

struct WorkRanges;

// SegmentSortJob / SegmentSort2Job / SegmentMergeJob / SegmentMerge2Job.
struct SegmentSortData {
  int32_t* keys;
  uint8_t flag;  // passed in by the engine, not used by the sort
  uint8_t pad0[3];
  int32_t count;           // total count n
  int32_t segment_length;  // L
  uint32_t pad1;
};
static_assert(offsetof(SegmentSortData, flag) == 8 && offsetof(SegmentSortData, count) == 12 &&
              offsetof(SegmentSortData, segment_length) == 16);

// Histogram and offset tables: one row of 256 counters per chunk, entry [chunk << 8 | digit].
struct RadixHistogramData {
  int32_t pass;  // 0 to 3, least significant byte first
  uint32_t pad0;
  int32_t chunk_size;
  uint32_t pad1;
  const int32_t* keys;
  int32_t count;
  uint32_t pad2;
  int32_t* histogram;
};
static_assert(offsetof(RadixHistogramData, chunk_size) == 8 && offsetof(RadixHistogramData, keys) == 16 &&
              offsetof(RadixHistogramData, count) == 24 && offsetof(RadixHistogramData, histogram) == 32);

struct RadixPrefixSumData {
  int32_t pass;
  int32_t chunk_count;
  uint8_t pad0[16];
  int32_t* finish_counter;
  uint64_t pad1;
  int32_t* batch_totals;  // 16 entries
  uint64_t pad2;
  int32_t* histogram;
  uint64_t pad3;
  int32_t* offsets;
};
static_assert(offsetof(RadixPrefixSumData, chunk_count) == 4 && offsetof(RadixPrefixSumData, finish_counter) == 24 &&
              offsetof(RadixPrefixSumData, batch_totals) == 40 && offsetof(RadixPrefixSumData, histogram) == 56 &&
              offsetof(RadixPrefixSumData, offsets) == 72);

struct RadixOffsetsData {
  int32_t chunk_count;
  uint32_t pad0;
  const int32_t* batch_bases;  // 16 entries
  uint64_t pad1;
  int32_t* offsets;
};
static_assert(offsetof(RadixOffsetsData, batch_bases) == 8 && offsetof(RadixOffsetsData, offsets) == 24);

struct RadixScatterData {
  int32_t pass;
  int32_t chunk_size;
  const int32_t* keys;
  int32_t count;
  uint32_t pad0;
  int32_t* offsets;
  uint64_t pad1;
  int32_t* output;
};
static_assert(offsetof(RadixScatterData, keys) == 8 && offsetof(RadixScatterData, count) == 16 &&
              offsetof(RadixScatterData, offsets) == 24 && offsetof(RadixScatterData, output) == 40);

constexpr int32_t kRadixDigits = 256;
constexpr int32_t kRadixBatches = 16;

}  // namespace ks::jobs

#define KS_DECLARE_SORT_JOBS(ns)                                                                         \
  namespace ks::jobs::ns {                                                                               \
  void SegmentSortJob(SegmentSortData* data, void*, void*, WorkRanges* ranges, int32_t job_index);       \
  void SegmentSort2Job(SegmentSortData* data, void*, void*, WorkRanges* ranges, int32_t job_index);      \
  void SegmentMergeJob(SegmentSortData* data);                                                           \
  void SegmentMerge2Job(SegmentSortData* data);                                                          \
  void RadixHistogramJob(RadixHistogramData* data, void*, void*, WorkRanges* ranges, int32_t job_index); \
  void RadixPrefixSumJob(RadixPrefixSumData* data, void*, void*, WorkRanges* ranges, int32_t job_index); \
  void RadixOffsetsJob(RadixOffsetsData* data, void*, void*, WorkRanges* ranges, int32_t job_index);     \
  void RadixScatterJob(RadixScatterData* data, void*, void*, WorkRanges* ranges, int32_t job_index);     \
  /* The introsort of one inclusive range, as the segment jobs run it (exposed for tests). */            \
  void IntrosortRange(int32_t* keys, int64_t lo, int64_t hi);                                            \
  }

KS_DECLARE_SORT_JOBS(x64_sse2)
KS_DECLARE_SORT_JOBS(avx2)
