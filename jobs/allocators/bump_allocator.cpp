// BumpAllocatorTry: one region; allocations in order, only the newest can be freed.
// Not safe for concurrent calls on one state.
#include "allocators/allocators.h"
#include "frame/variant.h"

namespace ks::jobs::KS_VARIANT_NS {

int32_t BumpAllocatorTry(BumpAllocatorState* state, BlockRequest* request) {
  const uint64_t base = reinterpret_cast<uint64_t>(state->base);
  if (request->pointer != 0) {
    if (request->count != 0 && request->bytes_per_item != 0) return kTryRefused;
    const int64_t offset = int64_t(request->pointer - base);
    if (offset != state->bytes_used - int64_t(request->allocated_items) * request->bytes_per_item) return kTryRefused;
    state->bytes_used = offset;
    request->pointer = 0;
    request->allocated_items = 0;
    return kTryDone;
  }
  if (request->count < 0 || request->bytes_per_item < 0 || request->log2_alignment > 30) return kTryRefused;
  const int64_t size = int64_t(request->bytes_per_item) * request->count;
  const int64_t capacity = int64_t(state->capacity_factor_a) * state->capacity_factor_b;
  // The block starts at the requested alignment in the address space.
  const uint64_t alignment = uint64_t(1) << request->log2_alignment;
  const int64_t start = int64_t(((base + uint64_t(state->bytes_used) + alignment - 1) & ~(alignment - 1)) - base);
  if (start + size > capacity) return kTryRefused;
  request->pointer = base + uint64_t(start);
  request->allocated_items = request->count;
  state->bytes_used = start + size;
  return kTryDone;
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(BumpAllocatorTry)
