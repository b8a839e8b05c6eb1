// The storage block of both map records as allocators see it: 64-byte items aligned to 64, the
// whole allocator word passed. The allocation, the resize that frees an old block and the dispose
// job all describe a block the same way, so a table allocator that keeps a budget or frees only its
// newest block sees a free that matches the allocation.
#pragma once

#include <stdint.h>

#include "frame/contract.h"

namespace ks::jobs {

constexpr int64_t kMapBlockItemSize = 64;
constexpr uint32_t kMapBlockLog2Alignment = 6;

// Item count of a block of the given bytes.
constexpr int64_t MapBlockItems(uint64_t bytes) { return int64_t((bytes + 63) / 64); }

}  // namespace ks::jobs

namespace ks::jobs::KS_VARIANT_NS {

inline void* AllocateMapBlock(AllocatorRef allocator, uint64_t bytes) {
  return AllocateItems(allocator, MapBlockItems(bytes), kMapBlockItemSize, kMapBlockLog2Alignment, true);
}

inline void FreeMapBlock(AllocatorRef allocator, void* block, uint64_t bytes) {
  FreeItems(allocator, block, int32_t(MapBlockItems(bytes)), kMapBlockItemSize, kMapBlockLog2Alignment, true);
}

}  // namespace ks::jobs::KS_VARIANT_NS
