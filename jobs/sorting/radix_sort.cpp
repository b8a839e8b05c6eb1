// The radix chain over signed 32-bit keys, one byte per pass, least significant first:
// RadixHistogramJob -> RadixPrefixSumJob -> RadixOffsetsJob -> RadixScatterJob.
#include "frame/variant.h"
#include "sorting/sort_jobs.h"

namespace ks::jobs::KS_VARIANT_NS {
namespace {

inline bool valid_pass(int32_t pass) { return pass >= 0 && pass <= 3; }

inline uint32_t digit(int32_t key, int32_t pass) { return (uint32_t(key) >> (8 * pass)) & 0xffu; }

inline int64_t row(int64_t chunk) { return chunk << 8; }

// Keys of chunk c: [c * C, min(c * C + C, count)); empty when the chunk lies past the end.
inline bool chunk_bounds(int32_t chunk, int32_t chunk_size, int32_t count, int64_t* begin, int64_t* end) {
  if (chunk < 0 || chunk_size <= 0) return false;
  *begin = int64_t(chunk) * chunk_size;
  *end = *begin + chunk_size < count ? *begin + chunk_size : count;
  return *begin < *end;
}

}  // namespace

void RadixHistogramJob(RadixHistogramData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  if (!valid_pass(data->pass) || data->chunk_size <= 0) return;
  ForEachStolenIndex(ranges, job_index, [&](int32_t chunk) {
    int64_t begin, end;
    if (!chunk_bounds(chunk, data->chunk_size, data->count, &begin, &end)) return;
    int32_t* counts = data->histogram + row(chunk);
    for (int64_t i = begin; i < end; ++i)
      ++counts[digit(data->keys[i], data->pass)];
  });
}

void RadixPrefixSumJob(RadixPrefixSumData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  if (!valid_pass(data->pass)) return;
  const int64_t chunks = data->chunk_count > 0 ? data->chunk_count : 0;
  ForEachStolenIndex(ranges, job_index, [&](int32_t batch) {
    if (batch < 0 || batch >= kRadixBatches) return;
    int32_t sum = 0;
    for (int32_t d = batch * 16; d < batch * 16 + 16; ++d) {
      for (int64_t c = 0; c < chunks; ++c) {
        data->offsets[row(c) | d] = sum;
        sum += data->histogram[row(c) | d];
        data->histogram[row(c) | d] = 0;
      }
    }
    data->batch_totals[batch] = sum;
    // Release publishes this batch's total; acquire lets the sixteenth finisher see all the others.
    if (__atomic_fetch_add(data->finish_counter, 1, __ATOMIC_ACQ_REL) != kRadixBatches - 1) return;
    // The top byte of pass 3 holds the sign: digits 128 to 255 (batches 8 to 15) come first.
    const int32_t first = data->pass == 3 ? 8 : 0;
    int32_t base = 0;
    for (int32_t k = 0; k < kRadixBatches; ++k) {
      const int32_t b = (first + k) & 15;
      const int32_t total = data->batch_totals[b];
      data->batch_totals[b] = base;
      base += total;
    }
    __atomic_store_n(data->finish_counter, 0, __ATOMIC_RELEASE);
  });
}

void RadixOffsetsJob(RadixOffsetsData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const int64_t chunks = data->chunk_count > 0 ? data->chunk_count : 0;
  ForEachStolenIndex(ranges, job_index, [&](int32_t batch) {
    if (batch < 0 || batch >= kRadixBatches) return;
    const int32_t base = data->batch_bases[batch];
    for (int64_t c = 0; c < chunks; ++c) {
      for (int32_t d = batch * 16; d < batch * 16 + 16; ++d)
        data->offsets[row(c) | d] += base;
    }
  });
}

void RadixScatterJob(RadixScatterData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  if (!valid_pass(data->pass) || data->chunk_size <= 0) return;
  ForEachStolenIndex(ranges, job_index, [&](int32_t chunk) {
    int64_t begin, end;
    if (!chunk_bounds(chunk, data->chunk_size, data->count, &begin, &end)) return;
    int32_t* offsets = data->offsets + row(chunk);
    for (int64_t i = begin; i < end; ++i) {
      const int32_t key = data->keys[i];
      const int32_t slot = offsets[digit(key, data->pass)]++;
      // Offsets from a histogram that did not match these keys would point outside the output.
      if (slot >= 0 && slot < data->count) data->output[slot] = key;
    }
  });
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(RadixHistogramJob)
KS_JOB_ENTRY(RadixPrefixSumJob)
KS_JOB_ENTRY(RadixOffsetsJob)
KS_JOB_ENTRY(RadixScatterJob)
