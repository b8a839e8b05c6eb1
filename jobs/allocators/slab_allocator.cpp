// SlabAllocatorTry: fixed-size slabs in one region, tracked in a bitmap, with a byte budget.
// Not safe for concurrent calls on one state.
#include "allocators/allocators.h"
#include "frame/variant.h"

namespace ks::jobs::KS_VARIANT_NS {
namespace {

inline uint32_t words_in_use(const SlabAllocatorState* state) {
  return state->bitmap_words < kSlabBitmapWords ? state->bitmap_words : kSlabBitmapWords;
}

// Bytes in use that an allocation of items of this size is charged, and that its free gives back:
// the items a slab holds of that size. A caller that passes back fewer allocated items than the
// slab wrote (its own count) still gets the whole charge back, so the budget never drifts.
int64_t SlabCharge(const SlabAllocatorState* state, int32_t bytes_per_item, int32_t allocated_items) {
  if (bytes_per_item <= 0) return int64_t(bytes_per_item) * allocated_items;
  const int64_t slab_size = int64_t(1) << (state->log2_slab_size & 31);
  return slab_size / bytes_per_item * bytes_per_item;
}

int32_t free_slab(SlabAllocatorState* state, BlockRequest* request) {
  if (int64_t(request->bytes_per_item) * request->count != 0) return kTryRefused;
  const uint32_t shift = state->log2_slab_size & 31;
  const uint64_t base = reinterpret_cast<uint64_t>(state->base);
  if (request->pointer < base) return kTryRefused;
  const uint64_t slab = (request->pointer - base) >> shift;
  // Outside the bitmap, or a slab that is not taken (a second free): refused, nothing changes.
  if (slab >= uint64_t(words_in_use(state)) * 32) return kTryRefused;
  const uint32_t bit = 1u << (slab & 31);
  if (!(state->bitmap[slab >> 5] & bit)) return kTryRefused;
  state->bitmap[slab >> 5] &= ~bit;
  request->pointer = 0;
  state->bytes_in_use -= SlabCharge(state, request->bytes_per_item, request->allocated_items);
  request->allocated_items = 0;
  return kTryDone;
}

}  // namespace

int32_t SlabAllocatorTry(SlabAllocatorState* state, BlockRequest* request) {
  if (request->pointer != 0) return free_slab(state, request);
  // Zero bytes per item would make the item capacity of a slab a division by zero.
  if (request->bytes_per_item <= 0 || request->count < 0) return kTryRefused;
  const uint32_t shift = state->log2_slab_size & 31;
  const int64_t slab_size = int64_t(1) << shift;
  const int64_t size = int64_t(request->bytes_per_item) * request->count;
  // The budget is checked against the request. A slab holds slab_size / bytes_per_item items, and
  // that is what its free gives back: the charge is that amount, so that an allocation and its free
  // leave the bytes in use where they were (the charge may pass the budget by less than a slab).
  if (state->bytes_in_use + size > state->budget) return kTryOverBudget;
  if (size > slab_size) return kTryRefused;
  const int32_t items = int32_t(slab_size / request->bytes_per_item);
  const int64_t charge = SlabCharge(state, request->bytes_per_item, items);
  const uint32_t words = words_in_use(state);
  for (uint32_t w = 0; w < words; ++w) {
    const uint32_t taken = state->bitmap[w];
    if (taken == 0xffffffffu) continue;
    const uint32_t bit = uint32_t(__builtin_ctz(~taken));
    state->bitmap[w] = taken | (1u << bit);
    request->pointer = reinterpret_cast<uint64_t>(state->base) + ((uint64_t(32) * w + bit) << shift);
    request->allocated_items = items;
    state->bytes_in_use += charge;
    return kTryDone;
  }
  return kTryRefused;
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(SlabAllocatorTry)
