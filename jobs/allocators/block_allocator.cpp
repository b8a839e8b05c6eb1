// BlockAllocatorTry: growing blocks with a bump pointer each, a block rewound when its last live
// allocation is freed. Allocation inside existing blocks is lock-free (compare-and-swap on the
// block's packed word); adding a block is serialised by the state's spin lock.
#include "allocators/allocators.h"
#include "frame/variant.h"

namespace ks::jobs::KS_VARIANT_NS {
namespace {

inline uint64_t used_of(uint64_t packed) { return packed & kBlockUsedMask; }
inline uint64_t live_of(uint64_t packed) { return packed >> kBlockLiveShift; }
inline uint64_t round_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

struct Reservation {
  uint64_t need;       // bytes per item * count
  uint64_t reserve;    // bytes taken from the block
  uint64_t alignment;  // at least 64
};

// Tries blocks [first, last]; on success fills the request and returns true.
bool try_blocks(BlockAllocatorState* state, int32_t first, int32_t last, const Reservation& r, BlockRequest* request) {
  for (int32_t j = first; j <= last; ++j) {
    AllocatorBlock& block = state->blocks[j];
    const uint64_t address = reinterpret_cast<uint64_t>(block.pointer);
    const uint64_t size = uint64_t(block.size);
    uint64_t packed = __atomic_load_n(&block.packed, __ATOMIC_ACQUIRE);
    for (;;) {
      // Aligned in the address space, not only relative to the block.
      const uint64_t start = round_up(address + used_of(packed), r.alignment) - address;
      if (start + r.need > size || live_of(packed) == kBlockMaxLive) break;
      const uint64_t used = start + r.reserve < size ? start + r.reserve : size;
      const uint64_t next = used | ((live_of(packed) + 1) << kBlockLiveShift);
      // Sequentially consistent: a full fence, as a locked compare-and-swap is on x86 anyway.
      if (__atomic_compare_exchange_n(&block.packed, &packed, next, true, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE)) {
        request->pointer = address + start;
        request->allocated_items = request->count;
        int32_t highest = __atomic_load_n(&state->highest_used_block, __ATOMIC_RELAXED);
        while (highest < j && !__atomic_compare_exchange_n(&state->highest_used_block, &highest, j, true,
                                                           __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        }
        return true;
      }
    }
  }
  return false;
}

void lock(BlockAllocatorState* state) {
  for (;;) {
    uint32_t expected = 0;
    if (__atomic_compare_exchange_n(&state->lock, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    while (__atomic_load_n(&state->lock, __ATOMIC_RELAXED) == 1)
      __builtin_ia32_pause();
  }
}

void unlock(BlockAllocatorState* state) { __atomic_store_n(&state->lock, 0, __ATOMIC_RELEASE); }

using MallocTrackedFn = void* (*)(uint64_t, uint32_t, uint32_t, int32_t, const void*);

enum class Added { kBlock, kNoRoom, kUnbound };

// Adds a block of at least reserve bytes after the last one: no room when the block array has a
// bound and is full, or the engine has no memory. Called with the lock held, so it calls nothing
// that can abort: the engine's allocation comes looked up, null when the engine did not bind it.
Added add_block(BlockAllocatorState* state, uint64_t reserve, MallocTrackedFn malloc_tracked) {
  const int32_t last = __atomic_load_n(&state->last_block, __ATOMIC_ACQUIRE);
  if (state->block_capacity > 0 && last + 1 >= state->block_capacity) return Added::kNoRoom;
  int64_t size = int64_t(reserve);
  if (last >= 0) {
    const int64_t previous = state->blocks[last].size;
    size = state->linear_growth ? previous + kBlockLinearGrowth : previous * 2;
    if (size < int64_t(reserve)) size = int64_t(reserve);
  }
  state->linear_growth = size >= kBlockLinearGrowth;
  if (!malloc_tracked) return Added::kUnbound;
  void* memory = malloc_tracked(uint64_t(size), kBlockAlignment, kAllocatorPersistent, 1, nullptr);
  if (!memory) return Added::kNoRoom;
  AllocatorBlock& block = state->blocks[last + 1];
  block.pointer = static_cast<uint8_t*>(memory);
  block.size = size;
  __atomic_store_n(&block.packed, 0, __ATOMIC_RELAXED);
  // Publishes the block to the lock-free readers.
  __atomic_fetch_add(&state->last_block, 1, __ATOMIC_RELEASE);
  return Added::kBlock;
}

int32_t free_block(BlockAllocatorState* state, BlockRequest* request) {
  if (request->count != 0) return kTryRefused;
  if (!state->free_enabled) return kTryDone;
  const uint64_t p = request->pointer;
  const int32_t last = __atomic_load_n(&state->last_block, __ATOMIC_ACQUIRE);
  for (int32_t b = 0; b <= last; ++b) {
    AllocatorBlock& block = state->blocks[b];
    const uint64_t address = reinterpret_cast<uint64_t>(block.pointer);
    uint64_t packed = __atomic_load_n(&block.packed, __ATOMIC_ACQUIRE);
    for (;;) {
      if (p < address || p >= address + used_of(packed) || live_of(packed) == 0) break;
      const uint64_t live = live_of(packed) - 1;
      // The last live allocation rewinds the whole block.
      const uint64_t next = live == 0 ? 0 : used_of(packed) | (live << kBlockLiveShift);
      if (__atomic_compare_exchange_n(&block.packed, &packed, next, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        return kTryDone;
      }
    }
  }
  // No block holds the pointer: a stale or foreign free.
  return kTryRefused;
}

}  // namespace

int32_t BlockAllocatorTry(BlockAllocatorState* state, BlockRequest* request) {
  if (request->pointer != 0) return free_block(state, request);
  if (request->count < 0 || request->bytes_per_item < 0 || request->log2_alignment > 30) return kTryRefused;

  const uint64_t alignment = uint64_t(1) << request->log2_alignment;
  Reservation r;
  r.alignment = alignment <= 64 ? 64 : alignment;
  r.need = uint64_t(request->bytes_per_item) * uint64_t(request->count);
  r.reserve = round_up(r.need + (alignment > 64 ? r.alignment : 0), r.alignment);
  // An empty allocation still takes room, so its pointer lies inside the block's used bytes and
  // its free finds the block.
  if (r.reserve == 0) r.reserve = r.alignment;

  const int32_t seen_last = __atomic_load_n(&state->last_block, __ATOMIC_ACQUIRE);
  if (try_blocks(state, 0, seen_last, r, request)) return kTryDone;

  // The process goes on after an abort: one with the lock held would leave it held for good, and
  // every later allocation of every thread would spin on it. So the one engine call below the lock
  // is looked up first, and a missing one aborts only once the lock is released.
  const auto malloc_tracked = reinterpret_cast<MallocTrackedFn>(
      __atomic_load_n(&EngineCallSlots[uint32_t(EngineCall::MallocTracked)], __ATOMIC_RELAXED));
  lock(state);
  const int32_t from = seen_last < 0 ? 0 : seen_last;
  if (try_blocks(state, from, __atomic_load_n(&state->last_block, __ATOMIC_ACQUIRE), r, request)) {
    unlock(state);
    return kTryDone;
  }
  const Added added = add_block(state, r.reserve, malloc_tracked);
  if (added != Added::kBlock) {
    unlock(state);
    if (added == Added::kUnbound)
      Abort(kInvalidOperation, kEngineCallMissingMessages[uint32_t(EngineCall::MallocTracked)]);
    return kTryRefused;
  }
  const int32_t last = __atomic_load_n(&state->last_block, __ATOMIC_ACQUIRE);
  const bool done = try_blocks(state, last, last, r, request);
  unlock(state);
  return done ? kTryDone : kTryRefused;
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(BlockAllocatorTry)
