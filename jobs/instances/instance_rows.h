// Row operations on the instance tables: id sources, adding and removing dense rows (the last row
// moves into the hole), shared rows with their material lists, and the byte columns.
#pragma once

#include <stdint.h>

#include "frame/contract.h"
#include "instances/instance_tables.h"
#include "maps/concurrent_map.h"

namespace ks::jobs {

struct HandleToIndexJobData {
  int32_t base[2];  // first flat index of handle range 0 and 1
  ArrayView handles;
  ArrayView indices;  // output
};
static_assert(sizeof(HandleToIndexJobData) == 40 && offsetof(HandleToIndexJobData, handles) == 8);

struct AllocateInstancesJobData {
  uint8_t one_per_renderer;
  uint8_t reserved[7];
  ArrayView renderer_ids;
  ArrayView renderer_flags;
  ArrayView output_offsets;
  ArrayView instance_counts;
  InstanceFreeLists* free_lists;
  InstanceTables* instances;
  InstanceByteColumns* byte_columns;
  SharedInstanceTables* shared;
  ArrayView handles;  // output positions
  RendererInstanceMap* renderer_instances;
};
static_assert(sizeof(AllocateInstancesJobData) == 128 && offsetof(AllocateInstancesJobData, free_lists) == 72 &&
              offsetof(AllocateInstancesJobData, handles) == 104);

struct FreeInstancesJobData {
  ArrayView ids;  // handles (FreeInstancesJob) or renderer ids (FreeInstances2Job)
  InstanceFreeLists* free_lists;
  InstanceTables* instances;
  InstanceByteColumns* byte_columns;
  SharedInstanceTables* shared;
  RendererInstanceMap* renderer_instances;
};
static_assert(sizeof(FreeInstancesJobData) == 56);

struct ReleaseIdsJobData {
  ArrayView ids;
  ArrayView records;           // LOD-group records, 76 bytes each; length in records
  ConcurrentHashMapData* map;  // id -> record index, identity hash
  GrowableList* free_indices;
};
static_assert(sizeof(ReleaseIdsJobData) == 48);

constexpr int32_t kLodGroupRecordSize = 76;

}  // namespace ks::jobs

namespace ks::jobs::KS_VARIANT_NS {

using RendererKeys = IdentityKeys<int32_t, 4>;

inline int32_t* ListInts(const GrowableList& list) { return static_cast<int32_t*>(list.elements); }

// ---- Id sources --------------------------------------------------------------------------------

inline int32_t TakeId(InstanceIdSource* source) {
  GrowableList* free_ids = source->free_ids;
  const int32_t waiting = ListLength(free_ids);
  if (waiting > 0) {
    free_ids->length = waiting - 1;
    return ListInts(*free_ids)[waiting - 1];
  }
  const int32_t id = source->first + *source->counter * source->step;
  ++*source->counter;
  return id;
}

// The id TakeId would hand out next, without taking it.
inline int32_t PeekId(const InstanceIdSource* source) {
  const int32_t waiting = ListLength(source->free_ids);
  if (waiting > 0) return ListInts(*source->free_ids)[waiting - 1];
  return source->first + *source->counter * source->step;
}

// Grows an int32 list so that the next `count` appends need no allocation. The capacity is the one
// those appends would reach one by one, so only the moment of the allocation changes: a job calls
// this before it changes anything, and an engine that has no memory then aborts it with every
// record as it was.
inline void ReserveListRoom(GrowableList* list, int32_t count) {
  const int64_t needed = int64_t(ListLength(list)) + count;
  if (count <= 0 || list->capacity >= needed) return;
  GrowableListSetCapacity(list, GrowableListCapacityFor(needed > 0x7fffffff ? 0x7fffffff : int32_t(needed)), 4, 2);
}

// Room on a source's free list for `count` ids given back.
inline void ReserveIds(InstanceIdSource* source, int32_t count) { ReserveListRoom(source->free_ids, count); }

inline void ReleaseId(InstanceIdSource* source, int32_t id) {
  GrowableList* free_ids = source->free_ids;
  const int32_t length = ListLength(free_ids);
  GrowableListResize(free_ids, length + 1, 4, 2);
  ListInts(*free_ids)[length] = id;
}

// Stores value at index of an int32 list when the list holds that index.
inline void SetListInt(GrowableList* list, int32_t index, int32_t value) {
  if (index >= 0 && index < ListLength(list)) ListInts(*list)[index] = value;
}

// Lengthens an int32 index list to cover index; new entries are -1.
inline void CoverIndex(GrowableList* list, int32_t index) {
  const int32_t old_length = ListLength(list);
  if (index < old_length || index < 0 || index == 0x7fffffff) return;  // no list reaches past 2^31 - 1 entries
  GrowableListResize(list, index + 1, 4, 2);
  FillBytes(ListInts(*list) + old_length, 0xff, uint64_t(index + 1 - old_length) * 4);
}

// ---- Bit columns (changed with atomic read-modify-write on whole words) -------------------------

inline void StoreBit(uint64_t* words, int32_t index, bool value) {
  uint64_t* word = &words[index >> 6];
  const uint64_t bit = uint64_t(1) << (index & 63);
  if (value) {
    __atomic_fetch_or(word, bit, __ATOMIC_RELAXED);
  } else {
    __atomic_fetch_and(word, ~bit, __ATOMIC_RELAXED);
  }
}

inline bool LoadBit(const uint64_t* words, int32_t index) { return (words[index >> 6] >> (index & 63)) & 1; }

// ---- Instance rows -----------------------------------------------------------------------------

// The row of a live handle, or -1: a handle outside the list, without a row, or whose row belongs
// to another handle.
inline int32_t LiveRow(const InstanceTables* tables, int32_t handle) {
  if (handle < 0 || handle >= ListLength(&tables->handle_to_row)) return -1;
  const int32_t row = ListInts(tables->handle_to_row)[handle];
  if (row < 0 || row >= *tables->count || tables->row_to_handle[row] != handle) return -1;
  return row;
}

inline void InstanceRowAdd(InstanceTables* tables, int32_t handle) {
  CoverIndex(&tables->handle_to_row, handle);
  const int32_t row = *tables->count;
  SetListInt(&tables->handle_to_row, handle, row);
  tables->row_to_handle[row] = handle;
  *tables->count = row + 1;
  tables->row_to_shared_slot[row] = -1;
  StoreBit(tables->bits_a, row, false);
  FillBytes(tables->column_24[row], 0, 24);
  tables->column_i32[row] = -1;
  StoreBit(tables->bits_b, row, false);
  StoreBit(tables->bits_c, row, false);
  StoreBit(tables->bits_d, row, false);
  tables->column_pair[row][0] = 0;
  tables->column_pair[row][1] = 0;
}

inline void InstanceRowRemove(InstanceTables* tables, int32_t handle, int32_t row) {
  const int32_t last = *tables->count - 1;
  if (row != last) {
    tables->row_to_handle[row] = tables->row_to_handle[last];
    tables->row_to_shared_slot[row] = tables->row_to_shared_slot[last];
    StoreBit(tables->bits_a, row, LoadBit(tables->bits_a, last));
    CopyBytes(tables->column_24[row], tables->column_24[last], 24);
    tables->column_i32[row] = tables->column_i32[last];
    StoreBit(tables->bits_b, row, LoadBit(tables->bits_b, last));
    StoreBit(tables->bits_c, row, LoadBit(tables->bits_c, last));
    StoreBit(tables->bits_d, row, LoadBit(tables->bits_d, last));
    tables->column_pair[row][0] = tables->column_pair[last][0];
    tables->column_pair[row][1] = tables->column_pair[last][1];
    SetListInt(&tables->handle_to_row, tables->row_to_handle[last], row);
  }
  SetListInt(&tables->handle_to_row, handle, -1);
  *tables->count = last;
}

// ---- Shared rows -------------------------------------------------------------------------------

inline int32_t SharedRow(const SharedInstanceTables* shared, int32_t slot) {
  if (slot < 0 || slot >= ListLength(&shared->slot_to_row)) return -1;
  const int32_t row = ListInts(shared->slot_to_row)[slot];
  if (row < 0 || row >= *shared->count || shared->row_to_slot[row] != slot) return -1;
  return row;
}

// Frees the heap buffer that a material list owns.
inline void FreeOwnedMaterials(MaterialIdList* list) {
  if (list->owns_heap && list->heap && AllocatorIsReal(list->heap_allocator)) {
    FreeItems(list->heap_allocator, list->heap, list->heap_capacity, 4, 2);
  }
}

// Adds a shared row for slot, keyed by the renderer that creates it. The row's memory may hold
// anything: it is reset without being read.
inline int32_t SharedRowAdd(SharedInstanceTables* shared, int32_t slot, int32_t key) {
  CoverIndex(&shared->slot_to_row, slot);
  const int32_t row = *shared->count;
  SetListInt(&shared->slot_to_row, slot, row);
  shared->row_to_slot[row] = slot;
  *shared->count = row + 1;
  shared->row_to_key[row] = key;
  FillBytes(&shared->materials[row], 0, sizeof(MaterialIdList));
  shared->column_a[row] = 0;
  FillBytes(shared->column_b[row], 0, 24);
  shared->column_c[row] = 0;
  shared->column_d[row] = -1;
  FillBytes(shared->column_e[row], 0, 12);
  shared->column_f[row] = 0;
  shared->reference_count[row] = 0;
  return row;
}

inline void SharedRowRemove(SharedInstanceTables* shared, int32_t slot, int32_t row) {
  const int32_t last = *shared->count - 1;
  FreeOwnedMaterials(&shared->materials[row]);
  if (row != last) {
    shared->row_to_slot[row] = shared->row_to_slot[last];
    shared->row_to_key[row] = shared->row_to_key[last];
    CopyBytes(&shared->materials[row], &shared->materials[last], sizeof(MaterialIdList));
    shared->column_a[row] = shared->column_a[last];
    CopyBytes(shared->column_b[row], shared->column_b[last], 24);
    shared->column_c[row] = shared->column_c[last];
    shared->column_d[row] = shared->column_d[last];
    CopyBytes(shared->column_e[row], shared->column_e[last], 12);
    shared->column_f[row] = shared->column_f[last];
    shared->reference_count[row] = shared->reference_count[last];
    SetListInt(&shared->slot_to_row, shared->row_to_slot[last], row);
  }
  FillBytes(&shared->materials[last], 0, sizeof(MaterialIdList));  // its buffer moved or was freed
  SetListInt(&shared->slot_to_row, slot, -1);
  *shared->count = last;
}

// Drops one use of a shared slot; the last use removes the row and frees the slot.
inline void ReleaseSharedUse(SharedInstanceTables* shared, InstanceFreeLists* free_lists, int32_t slot) {
  const int32_t row = SharedRow(shared, slot);
  if (row < 0) return;
  if (shared->reference_count[row] > 1) {
    --shared->reference_count[row];
    return;
  }
  SharedRowRemove(shared, slot, row);
  ReleaseId(&free_lists->shared_slots, slot);
}

// ---- Byte columns and whole instances ----------------------------------------------------------

// Moves the last byte of every byte list into row and drops the mirrored count.
inline void RemoveByteRow(InstanceByteColumns* columns, int32_t row) {
  const int32_t last = *columns->count - 1;
  const ConcurrentHashMapData* lists = columns->lists;
  if (lists && lists->allocated_count > 0) {
    for (int64_t b = 0; b <= int64_t(uint32_t(lists->bucket_mask)); ++b) {
      int32_t steps = 0;  // at most capacity steps: a chain that loops ends the walk
      for (int32_t slot = lists->buckets[b]; slot >= 0 && slot < lists->capacity && steps < lists->capacity;
           slot = lists->next[slot], ++steps) {
        auto* pair = reinterpret_cast<GrowableList*>(static_cast<uint8_t*>(lists->values) + int64_t(slot) * 48);
        for (int32_t k = 0; k < 2; ++k) {
          uint8_t* bytes = static_cast<uint8_t*>(pair[k].elements);
          const int32_t length = ListLength(&pair[k]);
          if (row >= 0 && row < length && last >= 0 && last < length) bytes[row] = bytes[last];
        }
      }
    }
  }
  *columns->count = last;
}

// Removes a live instance: its row, its byte-column row, and its handle goes to its range's list.
inline void ReleaseInstanceRow(InstanceTables* tables, InstanceByteColumns* columns, InstanceFreeLists* free_lists,
                               int32_t handle, int32_t row) {
  InstanceRowRemove(tables, handle, row);
  RemoveByteRow(columns, row);
  ReleaseId(&free_lists->handles[handle & 1], handle);
}

}  // namespace ks::jobs::KS_VARIANT_NS
