// Index remaps, the strided record gather and the counts-to-offsets prefix sum. An index that is -1
// or outside its array is skipped: nothing is read through it and nothing is written for it.
#include "frame/variant.h"
#include "idmaps/idmap_jobs.h"

namespace ks::jobs::KS_VARIANT_NS {

namespace {

inline int32_t* Ints(const ArrayView& view) { return static_cast<int32_t*>(view.elements); }

inline bool InRange(int32_t index, int32_t length) { return index >= 0 && index < length; }

}  // namespace

// out[i] = T5[T4[T3[T2[T1[i]]]]]; -1 when a link of the chain is missing.
void IndexChainRemapJob(IndexChainRemapJobData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  int32_t* out = Ints(data->output);
  ForEachClippedRange(ranges, job_index, data->output.length, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      int32_t index = i;
      for (const ArrayView& table : data->tables) {
        if (!InRange(index, table.length)) {
          index = -1;
          break;
        }
        index = Ints(table)[index];
      }
      out[i] = index;
    }
  });
}

void RemapScatterJob(RemapScatterJobData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const int32_t* indices = Ints(data->indices);
  const int32_t* values = Ints(data->values);
  const int32_t* remap = static_cast<const int32_t*>(data->remap->elements);
  int32_t* out = Ints(data->output);
  const int32_t length = data->indices.length < data->values.length ? data->indices.length : data->values.length;
  ForEachClippedRange(ranges, job_index, length, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      if (!InRange(indices[i], ListLength(data->remap))) continue;
      const int32_t target = remap[indices[i]];
      if (InRange(target, data->output.length)) out[target] = values[i];
    }
  });
}

// destination[idx] = the 12 bytes at source + stride x idx, for each idx of the list.
void StridedRecordGatherJob(const uint8_t* source, const GrowableList* indices, ArrayView* destination,
                            int32_t stride) {
  const int32_t* list = static_cast<const int32_t*>(indices->elements);
  auto* records = static_cast<GatheredRecord*>(destination->elements);
  const int32_t count = ListLength(indices);
  for (int32_t k = 0; k < count; ++k) {
    const int32_t index = list[k];
    if (!InRange(index, destination->length)) continue;
    CopyBytes(&records[index], source + int64_t(stride) * index, sizeof(GatheredRecord));
  }
}

// Exclusive prefix sum of the counts; the output list's length becomes the total. A total beyond
// the 32-bit range (or below 0) is refused: nothing is written.
void CountsToOffsetsJob(CountsToOffsetsJobData* data) {
  const int32_t* counts = Ints(data->counts);
  int32_t* offsets = Ints(data->offsets);
  const int32_t length = data->counts.length < data->offsets.length ? data->counts.length : data->offsets.length;
  int64_t total = 0;
  for (int32_t i = 0; i < length; ++i) {
    total += counts[i];
    if (total > 0x7fffffff || total < -0x7fffffffll - 1) return;
  }
  if (total < 0) return;
  int32_t sum = 0;
  for (int32_t i = 0; i < length; ++i) {
    offsets[i] = sum;
    sum += counts[i];
  }
  GrowableListResize(data->output, sum, 4, 2);
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(IndexChainRemapJob)
KS_JOB_ENTRY(RemapScatterJob)
KS_JOB_ENTRY(StridedRecordGatherJob)
KS_JOB_ENTRY(CountsToOffsetsJob)
