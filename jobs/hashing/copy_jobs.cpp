// ChunkedCopyJob and RowCopyJob: plain memory copies, with a vector copy loop of the variant's width
// (the library links no C runtime, so it brings its own).
#include <immintrin.h>

#include "frame/variant.h"
#include "hashing/hash_jobs.h"

namespace ks::jobs::KS_VARIANT_NS {
namespace {

#if defined(__AVX2__)
using Vector = __m256i;
inline Vector load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(uint8_t* p, Vector v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
#else
using Vector = __m128i;
inline Vector load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(uint8_t* p, Vector v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
#endif
constexpr uint64_t kWidth = sizeof(Vector);

// Copies size bytes between buffers that do not overlap.
void copy_block(uint8_t* destination, const uint8_t* source, uint64_t size) {
  if (size >= kWidth) {
    uint64_t i = 0;
    for (; i + 4 * kWidth <= size; i += 4 * kWidth) {
      const Vector a = load(source + i), b = load(source + i + kWidth);
      const Vector c = load(source + i + 2 * kWidth), d = load(source + i + 3 * kWidth);
      store(destination + i, a);
      store(destination + i + kWidth, b);
      store(destination + i + 2 * kWidth, c);
      store(destination + i + 3 * kWidth, d);
    }
    for (; i + kWidth <= size; i += kWidth)
      store(destination + i, load(source + i));
    // The tail as one vector that ends at the last byte (it may overlap bytes already copied).
    if (i < size) store(destination + size - kWidth, load(source + size - kWidth));
    return;
  }
  uint64_t i = 0;
  for (; i + 8 <= size; i += 8)
    __builtin_memcpy(destination + i, source + i, 8);
  if (i + 4 <= size) {
    __builtin_memcpy(destination + i, source + i, 4);
    i += 4;
  }
  for (; i < size; ++i)
    destination[i] = source[i];
}

}  // namespace

void ChunkedCopyJob(void* destination, const void* source, int32_t chunk_size, int32_t chunk_count) {
  if (chunk_size <= 0 || chunk_count <= 0) return;
  auto* to = static_cast<uint8_t*>(destination);
  const auto* from = static_cast<const uint8_t*>(source);
  for (int64_t k = 0; k < chunk_count; ++k) {
    const uint64_t offset = uint64_t(k) * uint64_t(chunk_size);
    copy_block(to + offset, from + offset, uint64_t(chunk_size));
  }
}

void RowCopyJob(RowCopyData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  if (data->row_length <= 0) return;
  const uint64_t row_bytes = uint64_t(data->row_length) * 4;
  const int64_t base = data->slice_base[data->slice];
  ForEachStolenIndex(ranges, job_index, [&](int32_t row) {
    const int64_t source_row = data->permute ? data->row_permutation[row] : row;
    copy_block(reinterpret_cast<uint8_t*>(data->destination + base + int64_t(row) * data->destination_pitch),
               reinterpret_cast<const uint8_t*>(data->source + source_row * data->row_length), row_bytes);
  });
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(ChunkedCopyJob)
KS_JOB_ENTRY(RowCopyJob)
