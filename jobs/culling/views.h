// Small helpers of the culling family: typed, bounds-checked reads of the engine's array views and
// the instance chain.
#pragma once

#include <stdint.h>

#include "culling/lod_records.h"
#include "frame/contract.h"

namespace ks::jobs::KS_VARIANT_NS::culling {

template <typename T>
inline T* Elements(const ArrayView& view) {
  return static_cast<T*>(view.elements);
}

// True when [first, first + count) lies inside a view of length items (64-bit arithmetic).
inline bool InView(int64_t first, int64_t count, int32_t length) {
  return first >= 0 && count >= 0 && first + count <= int64_t(length);
}

inline bool BitsHold(const ArrayView& words, int64_t bit) { return bit >= 0 && (bit >> 6) < words.length; }

inline bool TestBit(const ArrayView& words, int64_t bit) {
  return (Elements<const uint64_t>(words)[bit >> 6] >> (bit & 63)) & 1;
}

// Instance row of a handle, -1 when the handle has none.
inline int32_t RowOfHandle(const InstanceChain& chain, int32_t handle) {
  if (handle < 0 || handle >= chain.handle_to_row.length) return -1;
  return Elements<const int32_t>(chain.handle_to_row)[handle];
}

// Shared-instance row of an instance row, -1 when the chain breaks.
inline int32_t SharedRowOfRow(const InstanceChain& chain, int32_t row) {
  if (row < 0 || row >= chain.row_to_shared_slot.length) return -1;
  const int32_t slot = Elements<const int32_t>(chain.row_to_shared_slot)[row];
  if (slot < 0 || slot >= chain.slot_to_shared_row.length) return -1;
  return Elements<const int32_t>(chain.slot_to_shared_row)[slot];
}

}  // namespace ks::jobs::KS_VARIANT_NS::culling
