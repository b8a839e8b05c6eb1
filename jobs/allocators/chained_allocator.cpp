// ChainedBlockAllocatorTry: forwards allocations to a backing allocator and logs every pointer it
// hands out or is given back (PointerLogAppend, safe for concurrent use). Frees are only logged;
// whoever owns the logs releases the memory.
#include "allocators/allocators.h"
#include "frame/variant.h"

namespace ks::jobs::KS_VARIANT_NS {
namespace {

constexpr uint32_t kChunkLog2Alignment = 6;
constexpr int32_t kInstallWindow = 4;

// A block from an allocator word: the engine's tracked allocator below index 64, else the table's
// try function. Null when the allocator has no memory for it.
void* allocate_from(uint16_t index, uint16_t version, uint64_t size, uint32_t log2_alignment, int32_t* allocated) {
  if (index < kFirstTableAllocator) {
    *allocated = 1;
    return MallocTrackedRaw(size, 1u << log2_alignment, MakeAllocatorRef(index, version));
  }
  if (size > 0x7fffffffu) return nullptr;  // the request carries the size in 32 bits
  BlockRequest request = {};
  request.count = 1;
  request.allocator_index = index;
  request.allocator_version = version;
  request.bytes_per_item = int32_t(size);
  request.log2_alignment = uint8_t(log2_alignment);
  if (CallTableAllocator(&request) != kTryDone) return nullptr;
  *allocated = request.allocated_items;
  return reinterpret_cast<void*>(request.pointer);
}

void release_to(uint16_t index, uint16_t version, void* block, uint64_t size, int32_t allocated,
                uint32_t log2_alignment) {
  if (index < kFirstTableAllocator) {
    FreeTracked(block, MakeAllocatorRef(index, version));
    return;
  }
  BlockRequest request = {};
  request.pointer = reinterpret_cast<uint64_t>(block);
  request.allocator_index = index;
  request.allocator_version = version;
  request.bytes_per_item = int32_t(size);
  request.allocated_items = allocated;
  request.log2_alignment = uint8_t(log2_alignment);
  CallTableAllocator(&request);
}

uint32_t ceil_log2(uint64_t value) { return value <= 1 ? 0 : 64 - uint32_t(__builtin_clzll(value - 1)); }

// Makes sure chunk slot `chunk` holds a chunk; false when none could be allocated. A fresh chunk
// is zeroed before it is installed, so no reader ever meets bytes that no append wrote.
bool ensure_chunk(PointerLog* log, int64_t chunk, uint32_t shift) {
  uint64_t** slots = log->chunks;
  if (__atomic_load_n(&slots[chunk], __ATOMIC_ACQUIRE)) return true;
  const uint64_t bytes = uint64_t(8) << shift;
  int32_t allocated = 0;
  auto* fresh = static_cast<uint64_t*>(
      allocate_from(log->allocator_index, log->allocator_version, bytes, kChunkLog2Alignment, &allocated));
  if (!fresh) return false;
  FillBytes(fresh, 0, bytes);
  // Another thread may have installed chunk c meanwhile: the new chunk then serves a later slot.
  const int64_t end = chunk + kInstallWindow < log->chunk_slots ? chunk + kInstallWindow : log->chunk_slots;
  bool installed = false;
  for (int64_t c = chunk; c < end && !installed; ++c) {
    uint64_t* expected = nullptr;
    installed = __atomic_compare_exchange_n(&slots[c], &expected, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  }
  if (!installed)
    release_to(log->allocator_index, log->allocator_version, fresh, bytes, allocated, kChunkLog2Alignment);
  return __atomic_load_n(&slots[chunk], __ATOMIC_ACQUIRE) != nullptr;
}

}  // namespace

// Claims an entry only once its chunk exists, by compare-and-swap on the count: a full log or a
// chunk that cannot be allocated leaves the count where it was, so the count never covers an entry
// that was not written and never passes the log's capacity.
bool PointerLogAppend(PointerLog* log, uint64_t pointer) {
  const uint32_t shift = log->log2_chunk_entries & 31;
  int32_t entry = __atomic_load_n(&log->count, __ATOMIC_RELAXED);
  for (;;) {
    const int64_t chunk = int64_t(entry) >> shift;
    if (entry < 0 || entry == INT32_MAX || chunk >= log->chunk_slots || !log->chunks) return false;
    if (!ensure_chunk(log, chunk, shift)) return false;
    if (__atomic_compare_exchange_n(&log->count, &entry, entry + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
      uint64_t* target = __atomic_load_n(&log->chunks[chunk], __ATOMIC_ACQUIRE);
      __atomic_store_n(&target[entry & ((int64_t(1) << shift) - 1)], pointer, __ATOMIC_RELEASE);
      return true;
    }
  }
}

int32_t ChainedBlockAllocatorTry(ChainedBlockAllocatorState* state, BlockRequest* request) {
  if (request->pointer != 0) {
    if (request->count != 0) return kTryRefused;
    if (!PointerLogAppend(&state->frees, request->pointer)) return kTryRefused;
    request->pointer = 0;
    request->allocated_items = 0;
    return kTryDone;
  }
  if (request->count < 0 || request->bytes_per_item < 0 || request->log2_alignment > 30) return kTryRefused;
  const uint64_t size = uint64_t(request->bytes_per_item) * uint64_t(request->count);
  if (size == 0) return kTryDone;
  const uint64_t alignment = request->log2_alignment > 6 ? uint64_t(1) << request->log2_alignment : 64;
  const uint32_t log2_alignment = ceil_log2(alignment);
  int32_t allocated = 0;
  void* block = allocate_from(state->backing_index, state->backing_version, size, log2_alignment, &allocated);
  if (!block) return kTryRefused;
  if (!PointerLogAppend(&state->allocations, reinterpret_cast<uint64_t>(block))) {
    // A block that the log cannot hold would never be released: give it back.
    release_to(state->backing_index, state->backing_version, block, size, allocated, log2_alignment);
    return kTryRefused;
  }
  request->pointer = reinterpret_cast<uint64_t>(block);
  request->allocated_items = request->count;
  return kTryDone;
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(ChainedBlockAllocatorTry)
