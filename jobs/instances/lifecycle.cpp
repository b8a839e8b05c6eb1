// Instance lifecycle: give each renderer the instances it asks for, and free instances by handle or
// by renderer. Single calls that own the tables for their run.
#include "frame/variant.h"
#include "instances/instance_rows.h"

namespace ks::jobs::KS_VARIANT_NS {

namespace {

inline int32_t* Ints(const ArrayView& view) { return static_cast<int32_t*>(view.elements); }

inline int32_t MapHandleAt(const ConcurrentHashMapData* map, int32_t slot) {
  return static_cast<const int32_t*>(map->values)[slot];
}

// A mark on a row's shared slot while its handle is known to sit in an output position; held only
// while no engine call is made.
constexpr int32_t MarkedSlot(int32_t slot) { return -2 - slot; }

// Unlinks every entry of renderer after the first keep ones (chain order) and releases their
// instances.
void ShrinkRenderer(AllocateInstancesJobData* data, int32_t renderer, int32_t keep) {
  ConcurrentHashMapData* map = data->renderer_instances->map;
  int32_t* link = BucketOf<RendererKeys>(map, renderer);
  const int32_t* keys = MapKeys<RendererKeys>(map);
  int32_t kept = 0;
  for (int32_t steps = 0; *link >= 0 && *link < map->capacity && steps < map->capacity; ++steps) {
    const int32_t slot = *link;
    const int32_t successor = map->next[slot];
    if (keys[slot] != renderer || kept < keep) {
      kept += keys[slot] == renderer;
      link = &map->next[slot];
      continue;
    }
    const int32_t handle = MapHandleAt(map, slot);
    const int32_t row = LiveRow(data->instances, handle);
    if (row >= 0) ReleaseInstanceRow(data->instances, data->byte_columns, data->free_lists, handle, row);
    *link = successor;
    PushFreeSlot(map, slot);
  }
}

// Fills the renderer's output positions: positions that hold one of its live instances keep it,
// the others get its remaining instances, then new ones.
void FillPositions(AllocateInstancesJobData* data, int32_t renderer, int32_t flags, int32_t slot, int32_t first,
                   int32_t count) {
  InstanceTables* tables = data->instances;
  ConcurrentHashMapData* map = data->renderer_instances->map;
  int32_t* out = Ints(data->handles) + first;

  for (int32_t j = 0; j < count; ++j) {
    const int32_t row = LiveRow(tables, out[j]);
    if (row >= 0 && tables->row_to_shared_slot[row] == slot) {
      tables->row_to_shared_slot[row] = MarkedSlot(slot);
    } else {
      out[j] = -1;
    }
  }
  int32_t j = 0;
  if (map->allocated_count > 0) {
    int32_t steps = 0;  // at most capacity entries: a chain that loops ends the walk
    for (int32_t s = ConcurrentMapFind<RendererKeys>(map, renderer); s >= 0 && steps < map->capacity;
         s = ConcurrentMapFindNext<RendererKeys>(map, renderer, s), ++steps) {
      const int32_t handle = MapHandleAt(map, s);
      const int32_t row = LiveRow(tables, handle);
      if (row < 0 || tables->row_to_shared_slot[row] != slot) continue;
      while (j < count && out[j] != -1)
        ++j;
      if (j == count) break;
      out[j] = handle;
      tables->row_to_shared_slot[row] = MarkedSlot(slot);
    }
  }
  // The marks come off before anything below calls the engine: an abort there must not leave a
  // row on a slot that no shared row has.
  for (j = 0; j < count; ++j) {
    if (out[j] != -1) tables->row_to_shared_slot[LiveRow(tables, out[j])] = slot;
  }
  const int32_t thread_count = GetThreadIndexCount();
  for (j = 0; j < count; ++j) {
    if (out[j] != -1) continue;
    const int32_t handle = TakeId(&data->free_lists->handles[(flags & kOddHandleRendererFlag) ? 1 : 0]);
    InstanceRowAdd(tables, handle);
    ++*data->byte_columns->count;
    const int32_t row = *tables->count - 1;
    tables->row_to_shared_slot[row] = slot;
    if (!ConcurrentMapAddGrowingMulti<RendererKeys>(map, renderer, &handle, data->renderer_instances->allocator,
                                                    thread_count)) {
      // The map is at its largest capacity: an instance the map cannot reach could never be freed
      // by renderer. It goes again, its position stays empty and the renderer holds one use less.
      ReleaseInstanceRow(tables, data->byte_columns, data->free_lists, handle, row);
      --data->shared->reference_count[SharedRow(data->shared, slot)];
      continue;
    }
    out[j] = handle;
  }
}

}  // namespace

void AllocateInstancesJob(AllocateInstancesJobData* data) {
  const int32_t* renderer_ids = Ints(data->renderer_ids);
  const int32_t* flags = Ints(data->renderer_flags);
  const int32_t* offsets = Ints(data->output_offsets);
  const int32_t* counts = Ints(data->instance_counts);
  SharedInstanceTables* shared = data->shared;
  ConcurrentHashMapData* map = data->renderer_instances->map;

  for (int32_t i = 0; i < data->renderer_ids.length; ++i) {
    const int32_t renderer = renderer_ids[i];
    int32_t first = i, count = 1;
    if (!data->one_per_renderer) {
      first = offsets[i];
      count = counts[i];
    }
    if (count > 0 && (first < 0 || int64_t(first) + count > data->handles.length)) continue;  // outside the output

    int32_t slot = -1;
    int32_t shared_row = -1;
    const int32_t entry = ConcurrentMapFind<RendererKeys>(map, renderer);
    if (entry >= 0) {
      const int32_t row = LiveRow(data->instances, MapHandleAt(map, entry));
      if (row >= 0) {
        slot = data->instances->row_to_shared_slot[row];
        shared_row = SharedRow(shared, slot);
      }
    }
    if (shared_row >= 0) {
      if (shared->reference_count[shared_row] - count > 0) ShrinkRenderer(data, renderer, count > 0 ? count : 0);
    } else {
      slot = TakeId(&data->free_lists->shared_slots);
      SharedRowAdd(shared, slot, renderer);
    }
    if (count < 1) {
      SharedRowRemove(shared, slot, SharedRow(shared, slot));
      ReleaseId(&data->free_lists->shared_slots, slot);
      continue;
    }
    shared->reference_count[SharedRow(shared, slot)] = count;
    FillPositions(data, renderer, flags[i], slot, first, count);
    if (shared->reference_count[SharedRow(shared, slot)] < 1) {  // not one instance could be added
      SharedRowRemove(shared, slot, SharedRow(shared, slot));
      ReleaseId(&data->free_lists->shared_slots, slot);
    }
  }
}

void FreeInstancesJob(FreeInstancesJobData* data) {
  const int32_t* handles = Ints(data->ids);
  for (int32_t i = 0; i < data->ids.length; ++i) {
    const int32_t handle = handles[i];
    const int32_t row = LiveRow(data->instances, handle);
    if (row < 0) continue;
    const int32_t slot = data->instances->row_to_shared_slot[row];
    const int32_t shared_row = SharedRow(data->shared, slot);
    const int32_t renderer = shared_row >= 0 ? data->shared->row_to_key[shared_row] : 0;
    if (shared_row >= 0) ReleaseSharedUse(data->shared, data->free_lists, slot);
    ReleaseInstanceRow(data->instances, data->byte_columns, data->free_lists, handle, row);
    if (shared_row >= 0) ConcurrentMapRemovePair<RendererKeys>(data->renderer_instances->map, renderer, &handle);
  }
}

void FreeInstances2Job(FreeInstancesJobData* data) {
  const int32_t* renderers = Ints(data->ids);
  ConcurrentHashMapData* map = data->renderer_instances->map;
  for (int32_t i = 0; i < data->ids.length; ++i) {
    const int32_t renderer = renderers[i];
    int32_t steps = 0;  // at most capacity entries: a chain that loops ends the walk
    for (int32_t s = ConcurrentMapFind<RendererKeys>(map, renderer); s >= 0 && steps < map->capacity;
         s = ConcurrentMapFindNext<RendererKeys>(map, renderer, s), ++steps) {
      const int32_t handle = MapHandleAt(map, s);
      const int32_t row = LiveRow(data->instances, handle);
      if (row < 0) continue;
      ReleaseSharedUse(data->shared, data->free_lists, data->instances->row_to_shared_slot[row]);
      ReleaseInstanceRow(data->instances, data->byte_columns, data->free_lists, handle, row);
    }
    ConcurrentMapRemove<RendererKeys>(map, renderer, true);
  }
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(AllocateInstancesJob)
KS_JOB_ENTRY(FreeInstancesJob)
KS_JOB_ENTRY(FreeInstances2Job)
