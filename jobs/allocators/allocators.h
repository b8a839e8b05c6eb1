// The four allocator try functions that the engine installs in allocator table entries, and the
// deferred-array jobs. State records as their creator lays them out; functions declared for both
// variants.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "frame/contract.h"

namespace ks::jobs {

// One block of a BlockAllocatorState. packed: bits 0-39 bytes used, bits 40-63 live allocations.
struct AllocatorBlock {
  uint8_t* pointer;
  int64_t size;
  uint64_t packed;
};
static_assert(sizeof(AllocatorBlock) == 24 && offsetof(AllocatorBlock, packed) == 16);

constexpr uint64_t kBlockUsedMask = (uint64_t(1) << 40) - 1;
constexpr uint32_t kBlockLiveShift = 40;
constexpr uint64_t kBlockMaxLive = (uint64_t(1) << 24) - 1;
constexpr int64_t kBlockLinearGrowth = 0x4000000;
constexpr uint32_t kBlockAlignment = 16384;

struct BlockAllocatorState {
  uint32_t lock;  // 0 free, 1 held; serialises adding blocks
  uint32_t pad0;
  AllocatorBlock* blocks;
  // Bytes 16-23 are ours to read as a bound: a positive value is the number of slots in `blocks`,
  // and adding a block past them is refused; 0 or less (as the engine creates the state) means no
  // bound, and whoever creates the state sizes the array for every block it will ever need.
  int32_t block_capacity;
  uint32_t pad1;
  int32_t last_block;          // index of the last block in use
  int32_t highest_used_block;  // highest block an allocation came from (raised only)
  uint8_t free_enabled;        // 0: frees are accepted and ignored
  uint8_t linear_growth;       // set once a new block reached 0x4000000 bytes
  uint8_t pad2[6];
};
static_assert(offsetof(BlockAllocatorState, blocks) == 8 && offsetof(BlockAllocatorState, block_capacity) == 16 &&
              offsetof(BlockAllocatorState, last_block) == 24 &&
              offsetof(BlockAllocatorState, highest_used_block) == 28 &&
              offsetof(BlockAllocatorState, free_enabled) == 32 && offsetof(BlockAllocatorState, linear_growth) == 33);

constexpr int32_t kSlabBitmapWords = 1023;

struct SlabAllocatorState {
  uint64_t pad0;
  uint8_t* base;
  uint8_t pad1[24];
  uint32_t log2_slab_size;  // bits 0-4 count
  uint32_t pad2;
  uint16_t bitmap_words;  // words of the bitmap in use
  uint16_t pad3;
  uint32_t bitmap[kSlabBitmapWords];  // bit 32w + b set: slab 32w + b is taken
  int64_t budget;
  int64_t bytes_in_use;
};
static_assert(offsetof(SlabAllocatorState, base) == 8 && offsetof(SlabAllocatorState, log2_slab_size) == 40 &&
              offsetof(SlabAllocatorState, bitmap_words) == 48 && offsetof(SlabAllocatorState, bitmap) == 52 &&
              offsetof(SlabAllocatorState, budget) == 4144 && offsetof(SlabAllocatorState, bytes_in_use) == 4152);

struct BumpAllocatorState {
  uint64_t pad0;
  uint8_t* base;
  int32_t capacity_factor_a;  // capacity in bytes = a * b
  uint32_t pad1;
  int32_t capacity_factor_b;
  uint8_t pad2[12];
  int64_t bytes_used;
};
static_assert(offsetof(BumpAllocatorState, base) == 8 && offsetof(BumpAllocatorState, capacity_factor_a) == 16 &&
              offsetof(BumpAllocatorState, capacity_factor_b) == 24 && offsetof(BumpAllocatorState, bytes_used) == 40);

// Entries in chunks of 2^k pointers; entry e lives in chunk e >> k at position e & (2^k - 1).
struct PointerLog {
  uint16_t allocator_index;  // allocator of the chunks
  uint16_t allocator_version;
  int32_t count;  // raised atomically
  uint32_t pad0;
  uint32_t log2_chunk_entries;  // bits 0-4 count
  int32_t chunk_slots;
  uint32_t pad1;
  uint64_t** chunks;  // one pointer per slot, null = not yet allocated
};
static_assert(sizeof(PointerLog) == 32 && offsetof(PointerLog, count) == 4 &&
              offsetof(PointerLog, log2_chunk_entries) == 12 && offsetof(PointerLog, chunk_slots) == 16 &&
              offsetof(PointerLog, chunks) == 24);

struct ChainedBlockAllocatorState {
  PointerLog allocations;
  PointerLog frees;
  uint32_t pad0;
  uint16_t backing_index;
  uint16_t backing_version;
};
static_assert(sizeof(ChainedBlockAllocatorState) == 72 && offsetof(ChainedBlockAllocatorState, frees) == 32 &&
              offsetof(ChainedBlockAllocatorState, backing_index) == 68);

// Job data of the deferred-array jobs.
struct DeferredArrayData {
  uint8_t* target;  // receives the block descriptor at byte 24 and the length at byte 56
  uint32_t pad0;
  AllocatorRef allocator;
  uint8_t pad1[16];
  const int32_t* length_source;  // the length itself, or a list header whose length is at byte 8
};
static_assert(offsetof(DeferredArrayData, allocator) == 12 && offsetof(DeferredArrayData, length_source) == 32);

constexpr size_t kDeferredDescriptorOffset = 24;
constexpr size_t kDeferredLengthOffset = 56;
constexpr int32_t kDeferredItemSize = 24;

}  // namespace ks::jobs

#define KS_DECLARE_ALLOCATOR_JOBS(ns)                                                         \
  namespace ks::jobs::ns {                                                                    \
  int32_t BlockAllocatorTry(BlockAllocatorState* state, BlockRequest* request);               \
  int32_t SlabAllocatorTry(SlabAllocatorState* state, BlockRequest* request);                 \
  int32_t BumpAllocatorTry(BumpAllocatorState* state, BlockRequest* request);                 \
  int32_t ChainedBlockAllocatorTry(ChainedBlockAllocatorState* state, BlockRequest* request); \
  bool PointerLogAppend(PointerLog* log, uint64_t pointer);                                   \
  void DeferredArrayAllocateJob(DeferredArrayData* data);                                     \
  void DeferredArrayAllocate2Job(DeferredArrayData* data);                                    \
  void DeferredArrayAllocate3Job(DeferredArrayData* data);                                    \
  void DeferredArrayAllocate4Job(DeferredArrayData* data);                                    \
  }

KS_DECLARE_ALLOCATOR_JOBS(x64_sse2)
KS_DECLARE_ALLOCATOR_JOBS(avx2)
