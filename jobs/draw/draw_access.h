// Checked reads of the engine's columns and lists, the draw maps' lookups and adds, and slot
// reservation in shared outputs. Everything the engine hands over is read only within the length
// it states; an index outside it reads as absent.
#pragma once

#include <stdint.h>

#include "draw/draw_keys.h"
#include "draw/draw_records.h"
#include "frame/contract.h"
#include "maps/concurrent_map.h"

namespace ks::jobs::KS_VARIANT_NS {

// Element index of a view, or false when it lies outside the view.
template <typename T>
inline bool ViewAt(const ArrayView& view, int64_t index, T* out) {
  if (!view.elements || index < 0 || index >= view.length) return false;
  *out = static_cast<const T*>(view.elements)[index];
  return true;
}

template <typename T>
inline T* ViewElements(const ArrayView& view) {
  return static_cast<T*>(view.elements);
}

inline int32_t ViewLength(const ArrayView& view) { return view.elements && view.length > 0 ? view.length : 0; }

// True when [first, first + count) lies inside a view.
inline bool ViewHolds(const ArrayView& view, int64_t first, int64_t count) {
  return first >= 0 && count >= 0 && first + count <= ViewLength(view);
}

template <typename T>
inline T* ListElements(const GrowableList* list) {
  return static_cast<T*>(list->elements);
}

// ---- Draw maps ---------------------------------------------------------------------------------

inline bool MapIsEmpty(const ConcurrentHashMapData* map) {
  return !map || map->allocated_count <= 0 || map->capacity <= 0 || !map->buckets;
}

// Value of a key, or false when the key is absent (or the map is missing or empty).
template <typename Keys>
inline bool MapValueOf(const ConcurrentHashMapData* map, const typename Keys::Key& key, int32_t* value) {
  if (MapIsEmpty(map)) return false;
  const int32_t slot = ConcurrentMapFind<Keys>(map, key);
  if (slot < 0) return false;
  *value = *reinterpret_cast<const int32_t*>(MapValue<Keys>(map, slot));
  return true;
}

// Adds a key the caller has just found absent (the calling job owns the map). False when full. A map
// that must grow doubles.
template <typename Keys>
inline bool MapAddAbsent(const MapHandle& handle, const typename Keys::Key& key, int32_t value, int32_t thread_count) {
  return ConcurrentMapAddGrowingEx<Keys>(handle.map, key, &value, handle.allocator, thread_count, false) ==
         AddResult::kAdded;
}

// The list position a key maps to, when it lies inside a list of list_length elements; otherwise
// the key is pointed at list_length (the caller appends its record there) and *appended is set.
// -1 when the key is absent and the map is full.
template <typename Keys>
inline int32_t MapGetOrAppend(const MapHandle& handle, const typename Keys::Key& key, int32_t list_length,
                              int32_t thread_count, bool* appended) {
  ConcurrentHashMapData* map = handle.map;
  *appended = true;
  const int32_t slot = MapIsEmpty(map) ? -1 : ConcurrentMapFind<Keys>(map, key);
  if (slot >= 0) {
    int32_t* value = reinterpret_cast<int32_t*>(MapValue<Keys>(map, slot));
    if (*value >= 0 && *value < list_length) {
      *appended = false;
      return *value;
    }
    *value = list_length;  // a value outside the list names no record: the key gets a new one
    return list_length;
  }
  return MapAddAbsent<Keys>(handle, key, list_length, thread_count) ? list_length : -1;
}

// Index of a draw key in a list of the given length, or -1 when absent or outside the list.
inline int32_t BatchIndexOf(const ConcurrentHashMapData* map, const DrawKey& key, int32_t list_length) {
  int32_t index = -1;
  if (!MapValueOf<DrawKeys>(map, key, &index) || index < 0 || index >= list_length) return -1;
  return index;
}

inline int32_t RangeIndexOf(const ConcurrentHashMapData* map, const RangeKey& key, int32_t list_length) {
  int32_t index = -1;
  if (!MapValueOf<RangeKeys>(map, key, &index) || index < 0 || index >= list_length) return -1;
  return index;
}

// Points a key at a value: overwrites the found entry, else adds one. False when the map is full.
// The calling job owns the map, so a key just found absent is added without a second search.
template <typename Keys>
inline bool MapSetOrAdd(const MapHandle& handle, const typename Keys::Key& key, int32_t value, int32_t thread_count) {
  ConcurrentHashMapData* map = handle.map;
  if (!MapIsEmpty(map)) {
    const int32_t slot = ConcurrentMapFind<Keys>(map, key);
    if (slot >= 0) {
      *reinterpret_cast<int32_t*>(MapValue<Keys>(map, slot)) = value;
      return true;
    }
  }
  return MapAddAbsent<Keys>(handle, key, value, thread_count);
}

// ---- Work ranges -------------------------------------------------------------------------------

// Calls body(first, end) for every piece of every range the engine hands to this job index. A piece
// holds at most `size` items; with `aligned` it also never crosses a multiple of `size`, so a piece
// of 64 items lies within one 64-bit word whatever range the engine handed out.
template <typename Body>
inline void ForEachStolenPiece(WorkRanges* ranges, int32_t job_index, int32_t size, bool aligned, Body&& body) {
  int32_t begin = 0, end = 0;
  while (GetWorkStealingRange(ranges, job_index, &begin, &end)) {
    for (int64_t first = begin < 0 ? 0 : begin; first < end;) {
      const int64_t limit = aligned ? (first / size + 1) * size : first + size;
      const int64_t piece_end = limit < end ? limit : end;
      body(int32_t(first), int32_t(piece_end));
      first = piece_end;
    }
  }
}

// ---- Shared outputs ----------------------------------------------------------------------------

// Reserves count slots of a shared counter with one atomic add; returns the first.
inline int32_t ReserveSlots(int32_t* counter, int32_t count) {
  return __atomic_fetch_add(counter, count, __ATOMIC_RELAXED);
}

// Appends buffered int32 values to a list whose capacity the engine sized: one atomic add on the
// length reserves the slots; slots past the capacity are not written.
inline void WriteInts(GrowableList* list, int64_t first, const int32_t* values, int32_t count) {
  int32_t* elements = ListElements<int32_t>(list);
  for (int32_t k = 0; k < count; ++k) {
    const int64_t slot = first + k;
    if (elements && slot >= 0 && slot < list->capacity) elements[slot] = values[k];
  }
}

inline void PublishInts(GrowableList* list, const int32_t* values, int32_t count) {
  if (count <= 0 || !list) return;
  WriteInts(list, ReserveSlots(&list->length, count), values, count);
}

constexpr int32_t Popcount64(uint64_t word) { return __builtin_popcountll(word); }
constexpr int32_t LowestBit(uint64_t word) { return __builtin_ctzll(word); }

// Lower-bound search of a sorted view; true when value is present.
template <typename T>
inline bool SortedContains(const ArrayView& sorted, T value) {
  const T* keys = ViewElements<const T>(sorted);
  int32_t low = 0, high = ViewLength(sorted);
  while (low < high) {
    const int32_t middle = low + (high - low) / 2;
    if (keys[middle] < value) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low < ViewLength(sorted) && keys[low] == value;
}

}  // namespace ks::jobs::KS_VARIANT_NS
