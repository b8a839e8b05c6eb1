// ChunkedCopyJob and RowCopyJob: plain memory copies through the library's own copy routine, with
// vectors of the variant's width (the library links no C runtime, so it brings its own).
#include "frame/variant.h"
#include "hashing/hash_jobs.h"

namespace ks::jobs::KS_VARIANT_NS {

void ChunkedCopyJob(void* destination, const void* source, int32_t chunk_size, int32_t chunk_count) {
  if (chunk_size <= 0 || chunk_count <= 0) return;
  // Chunk k lies at k x size on both sides, so the chunks in order are one ascending copy.
  memory::Copy(destination, source, uint64_t(chunk_size) * uint64_t(chunk_count));
}

void RowCopyJob(RowCopyData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  if (data->row_length <= 0) return;
  const uint64_t row_bytes = uint64_t(data->row_length) * 4;
  const int64_t base = data->slice_base[data->slice];
  ForEachStolenIndex(ranges, job_index, [&](int32_t row) {
    const int64_t source_row = data->permute ? data->row_permutation[row] : row;
    memory::Copy(reinterpret_cast<uint8_t*>(data->destination + base + int64_t(row) * data->destination_pitch),
                 reinterpret_cast<const uint8_t*>(data->source + source_row * data->row_length), row_bytes);
  });
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(ChunkedCopyJob)
KS_JOB_ENTRY(RowCopyJob)
