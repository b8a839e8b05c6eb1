// Helpers shared by the 2D geometry jobs: output arrays, temporary blocks and the checks that every
// job runs on edge lists and contour start lists before it touches them.
#pragma once

#include <stdint.h>

#include "frame/contract.h"
#include "geometry2d/geometry2d.h"

namespace ks::jobs::KS_VARIANT_NS {

// An output array of count items for the caller, zero-filled unless the job writes every byte
// (allocator 4, alignment 4). An empty output has no block.
inline void AllocateOutput(ArrayView* output, int64_t count, int64_t item_size, bool zero_fill = true) {
  output->elements = nullptr;
  output->length = 0;
  output->allocator = kAllocatorPersistent;
  if (count <= 0) return;
  const uint64_t bytes = uint64_t(count) * uint64_t(item_size);
  output->elements = MallocTracked(bytes, 4, kAllocatorPersistent);
  if (zero_fill) FillBytes(output->elements, 0, bytes);
  output->length = int32_t(count);
}

inline void SetEmptyOutput(ArrayView* output) { AllocateOutput(output, 0, 1); }

// Scratch memory of the job's own run (allocator 2), freed by the job.
template <typename T>
inline T* AllocateTemp(int64_t count) {
  return static_cast<T*>(MallocTracked(uint64_t(count > 0 ? count : 1) * sizeof(T), 64, kAllocatorTemp));
}
inline void FreeTemp(void* block) { FreeTracked(block, kAllocatorTemp); }

template <typename T>
inline const T* ViewElements(const ArrayView* view) {
  return static_cast<const T*>(view->elements);
}

// The number of elements a view holds; a null view, a null pointer or a negative length hold none.
inline int32_t ViewLength(const ArrayView* view) {
  return view && view->elements && view->length > 0 ? view->length : 0;
}

// True when every edge's ends lie in [0, vertex_count).
inline bool EdgesWithin(const Edge* edges, int32_t edge_count, int64_t vertex_count) {
  for (int32_t i = 0; i < edge_count; ++i) {
    if (edges[i].a < 0 || edges[i].a >= vertex_count || edges[i].b < 0 || edges[i].b >= vertex_count) return false;
  }
  return true;
}

// The number of contours in a start list over edge_count edges, or -1 when the list is not sound:
// starts must rise strictly (no empty contour) and lie inside the edge list.
inline int32_t CountContours(const ArrayView* starts, int32_t edge_count) {
  const int32_t length = ViewLength(starts);
  const int32_t* start = ViewElements<int32_t>(starts);
  int32_t count = 0;
  int32_t previous = -1;
  for (; count < length && start[count] >= 0; ++count) {
    if (start[count] <= previous || start[count] >= edge_count) return -1;
    previous = start[count];
  }
  return count;
}

// Edge range [begin, end) of contour j of a checked start list of count contours.
struct ContourRange {
  int32_t begin;
  int32_t end;
};
inline ContourRange ContourAt(const int32_t* starts, int32_t count, int32_t j, int32_t edge_count) {
  return {starts[j], j + 1 < count ? starts[j + 1] : edge_count};
}

}  // namespace ks::jobs::KS_VARIANT_NS
