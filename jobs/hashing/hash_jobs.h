// Hashing and copy jobs, declared for both variants (the job sources define them once per variant).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace ks::jobs {

inline constexpr size_t kLongHashSecretSize = 192;

// RowCopyJob's job data.
struct RowCopyData {
  uint8_t permute;  // nonzero: source row = row_permutation[r]
  uint8_t pad0[3];
  int32_t slice;               // index into slice_base
  int32_t row_length;          // in 32-bit elements
  uint32_t destination_pitch;  // in elements
  const int32_t* slice_base;   // per-slice destination offsets, in elements
  uint64_t pad1;
  const int32_t* row_permutation;
  uint64_t pad2;
  const uint32_t* source;
  uint64_t pad3;
  uint32_t* destination;
};
static_assert(offsetof(RowCopyData, slice) == 4 && offsetof(RowCopyData, row_length) == 8 &&
              offsetof(RowCopyData, destination_pitch) == 12 && offsetof(RowCopyData, slice_base) == 16 &&
              offsetof(RowCopyData, row_permutation) == 32 && offsetof(RowCopyData, source) == 48 &&
              offsetof(RowCopyData, destination) == 64);

struct WorkRanges;

}  // namespace ks::jobs

#define KS_DECLARE_HASH_JOBS(ns)                                                                                     \
  namespace ks::jobs::ns {                                                                                           \
  /* XXH3 long-input hash of length bytes with a 192-byte secret; copies the input to destination  */                \
  /* when it is not null. Inputs under 64 bytes hash as one stripe ending at the input's end, with */                \
  /* zeros before it; nothing outside the caller's buffers is read or written.                    */                 \
  uint64_t Hash64Job(const void* input, void* destination, uint64_t length, const void* secret);                     \
  /* The 128-bit hash, low 64 bits first, written to output; returns output. */                                      \
  uint64_t* Hash128Job(const void* input, void* destination, uint64_t length, const void* secret, uint64_t* output); \
  void ChunkedCopyJob(void* destination, const void* source, int32_t chunk_size, int32_t chunk_count);               \
  void RowCopyJob(RowCopyData* data, void*, void*, WorkRanges* ranges, int32_t job_index);                           \
  }

KS_DECLARE_HASH_JOBS(x64_sse2)
KS_DECLARE_HASH_JOBS(avx2)
