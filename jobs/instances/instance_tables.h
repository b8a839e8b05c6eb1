// The engine's instance tables: dense per-instance rows reached through stable handles, shared rows
// (one per renderer) with a reference count, the handle and slot sources, and the byte columns
// that mirror the instance rows. The engine owns every array and sizes the row columns; the jobs
// change them in place.
#pragma once

#include <stdint.h>

#include "frame/contract.h"
#include "maps/concurrent_map.h"

namespace ks::jobs {

// One id source: the next fresh id is first + counter x step, unless a released id waits on the
// free list (reused last in, first out).
struct InstanceIdSource {
  int32_t* counter;
  uint64_t counter_extra;  // the engine's; not read here
  GrowableList* free_ids;  // int32
  int32_t first;
  int32_t step;
};
static_assert(sizeof(InstanceIdSource) == 32 && offsetof(InstanceIdSource, first) == 24);

struct InstanceFreeLists {
  InstanceIdSource handles[2];  // handle range 0 and handle range 1 (its low bit)
  InstanceIdSource shared_slots;
};
static_assert(sizeof(InstanceFreeLists) == 96);

struct InstanceTables {
  int32_t* count;
  GrowableList handle_to_row;  // int32, -1 for a handle without a row
  int32_t* row_to_handle;
  int32_t* row_to_shared_slot;  // -1 on a fresh row
  uint64_t* bits_a;             // one bit per row
  uint8_t (*column_24)[24];     // zero on a fresh row
  int32_t* column_i32;          // -1 on a fresh row
  uint64_t* bits_b;
  uint64_t* bits_c;
  uint64_t* bits_d;
  int32_t (*column_pair)[2];  // zero on a fresh row
};
static_assert(sizeof(InstanceTables) == 104 && offsetof(InstanceTables, row_to_handle) == 32 &&
              offsetof(InstanceTables, column_pair) == 96);

// The material id list of a shared row: inline up to seven ids, else a heap buffer that the row may
// own (freed when the row is overwritten or reset).
struct MaterialIdList {
  uint16_t inline_count;
  uint16_t zero0;
  int32_t inline_ids[7];
  int32_t* heap;
  int32_t heap_length;
  int32_t heap_capacity;
  AllocatorRef heap_allocator;
  uint32_t zero1;
  uint8_t is_inline;
  uint8_t owns_heap;
  uint16_t zero2;
  int32_t id_count;
};
static_assert(sizeof(MaterialIdList) == 64 && offsetof(MaterialIdList, heap) == 32 &&
              offsetof(MaterialIdList, heap_allocator) == 48 && offsetof(MaterialIdList, is_inline) == 56 &&
              offsetof(MaterialIdList, id_count) == 60);

struct SharedInstanceTables {
  int32_t* count;
  GrowableList slot_to_row;  // int32, -1 for a slot without a row
  int32_t* row_to_slot;
  int32_t* row_to_key;  // the renderer id that created the row
  MaterialIdList* materials;
  int32_t* column_a;        // 0 on a fresh row
  uint8_t (*column_b)[24];  // 0
  uint16_t* column_c;       // 0
  int32_t* column_d;        // -1
  uint8_t (*column_e)[12];  // 0
  int32_t* column_f;        // 0
  int32_t* reference_count;
};
static_assert(sizeof(SharedInstanceTables) == 112 && offsetof(SharedInstanceTables, row_to_slot) == 32 &&
              offsetof(SharedInstanceTables, reference_count) == 104);

// Byte columns indexed by instance row: every value of the map is two byte lists. The row count is
// reached through a reference like the id sources' counters.
struct InstanceByteColumns {
  int32_t* count;                // mirrors the instance row count
  uint64_t count_extra;          // the engine's; not read here
  ConcurrentHashMapData* lists;  // 48-byte values: two GrowableList of bytes
};
static_assert(sizeof(InstanceByteColumns) == 24 && offsetof(InstanceByteColumns, lists) == 16);

// Renderer id -> instance handle, one entry per instance (identity hash), and the allocator that
// grows it.
struct RendererInstanceMap {
  ConcurrentHashMapData* map;
  AllocatorRef allocator;
  uint32_t reserved;
};
static_assert(sizeof(RendererInstanceMap) == 16);

constexpr int32_t kOddHandleRendererFlag = 0x80000;

}  // namespace ks::jobs
