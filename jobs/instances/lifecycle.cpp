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

// The process goes on after an abort, with the engine's tables as the job left them. So every step
// that can fail (an engine call, a list or the map that grows) comes before the changes it serves,
// while the records still agree: no id taken and lost, no use counted for an instance that does not
// exist, no shared row without an instance.

// Makes room on the handle free lists for every instance that ShrinkRenderer will release.
void ReserveReleases(AllocateInstancesJobData* data, int32_t renderer, int32_t keep) {
  const ConcurrentHashMapData* map = data->renderer_instances->map;
  const int32_t* link = BucketOf<RendererKeys>(map, renderer);
  const int32_t* keys = MapKeys<RendererKeys>(map);
  int32_t kept = 0, released[2] = {0, 0};
  for (int32_t steps = 0; *link >= 0 && *link < map->capacity && steps < map->capacity; ++steps) {
    const int32_t slot = *link;
    link = &map->next[slot];
    if (keys[slot] != renderer || kept < keep) {
      kept += keys[slot] == renderer;
      continue;
    }
    const int32_t handle = MapHandleAt(map, slot);
    if (LiveRow(data->instances, handle) >= 0) ++released[handle & 1];
  }
  ReserveIds(&data->free_lists->handles[0], released[0]);
  ReserveIds(&data->free_lists->handles[1], released[1]);
}

// Unlinks every entry of renderer after the first keep ones (chain order) and releases their
// instances. Makes no engine call once ReserveReleases has run.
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

// The shared row a renderer's instances go on. A renderer the map does not hold gets its row only
// with its first instance, so an abort before that leaves no row that nothing refers to; its slot's
// entry in the slot-to-row list is made beforehand, so adding the row makes no engine call.
struct SharedUse {
  int32_t slot;
  bool added;  // the shared row exists
};

void AddSharedRow(AllocateInstancesJobData* data, int32_t renderer, SharedUse* use) {
  if (use->added) return;
  use->slot = TakeId(&data->free_lists->shared_slots);
  SharedRowAdd(data->shared, use->slot, renderer);
  use->added = true;
}

// A renderer left without instances: its shared row goes, and its slot back to the free list (one
// never added is added and goes, as its slot is still taken and given back).
void DropSharedRow(AllocateInstancesJobData* data, int32_t renderer, SharedUse* use) {
  ReserveIds(&data->free_lists->shared_slots, 1);
  AddSharedRow(data, renderer, use);
  SharedRowRemove(data->shared, use->slot, SharedRow(data->shared, use->slot));
  ReleaseId(&data->free_lists->shared_slots, use->slot);
}

// Fills the renderer's output positions: positions that hold one of its live instances keep it,
// the others get its remaining instances, then new ones. The reference count follows the instances
// one by one, so it is right wherever an abort stops the job.
void FillPositions(AllocateInstancesJobData* data, int32_t renderer, int32_t flags, SharedUse* use, int32_t first,
                   int32_t count, int32_t thread_count) {
  InstanceTables* tables = data->instances;
  ConcurrentHashMapData* map = data->renderer_instances->map;
  int32_t* out = Ints(data->handles) + first;
  const int32_t slot = use->slot;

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
  int32_t uses = 0;
  for (j = 0; j < count; ++j) {
    if (out[j] == -1) continue;
    tables->row_to_shared_slot[LiveRow(tables, out[j])] = slot;
    ++uses;
  }
  if (uses > 0) AddSharedRow(data, renderer, use);  // only when the engine's rows name a slot it never gave
  if (use->added) data->shared->reference_count[SharedRow(data->shared, use->slot)] = uses;

  InstanceIdSource* source = &data->free_lists->handles[(flags & kOddHandleRendererFlag) ? 1 : 0];
  for (j = 0; j < count; ++j) {
    if (out[j] != -1) continue;
    // The handle is taken only once its handle-to-row entry exists and the map holds it: either
    // can grow, and an abort there leaves the handle on its source.
    const int32_t handle = PeekId(source);
    CoverIndex(&tables->handle_to_row, handle);
    if (!ConcurrentMapAddGrowingMulti<RendererKeys>(map, renderer, &handle, data->renderer_instances->allocator,
                                                    thread_count)) {
      // The map is at its largest capacity: an instance the map cannot reach could never be freed
      // by renderer. Its handle is taken and given back, its position stays empty.
      ReserveIds(&data->free_lists->handles[handle & 1], 1);
      ReleaseId(&data->free_lists->handles[handle & 1], TakeId(source));
      continue;
    }
    TakeId(source);
    AddSharedRow(data, renderer, use);
    InstanceRowAdd(tables, handle);
    ++*data->byte_columns->count;
    tables->row_to_shared_slot[*tables->count - 1] = use->slot;
    ++data->shared->reference_count[SharedRow(data->shared, use->slot)];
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

    SharedUse use = {-1, false};
    const int32_t entry = ConcurrentMapFind<RendererKeys>(map, renderer);
    if (entry >= 0) {
      const int32_t row = LiveRow(data->instances, MapHandleAt(map, entry));
      if (row >= 0) {
        use.slot = data->instances->row_to_shared_slot[row];
        use.added = SharedRow(shared, use.slot) >= 0;
      }
    }
    const int32_t thread_count = count > 0 ? GetThreadIndexCount() : 0;
    if (!use.added) {
      use.slot = PeekId(&data->free_lists->shared_slots);
      CoverIndex(&shared->slot_to_row, use.slot);
      if (count < 1) {
        DropSharedRow(data, renderer, &use);
        continue;
      }
    } else if (shared->reference_count[SharedRow(shared, use.slot)] - count > 0) {
      const int32_t keep = count > 0 ? count : 0;
      ReserveReleases(data, renderer, keep);
      if (count < 1) {
        DropSharedRow(data, renderer, &use);  // first: its engine free may abort, with nothing changed yet
        ShrinkRenderer(data, renderer, keep);
        continue;
      }
      ShrinkRenderer(data, renderer, keep);
    } else if (count < 1) {
      DropSharedRow(data, renderer, &use);
      continue;
    }
    FillPositions(data, renderer, flags[i], &use, first, count, thread_count);
    if (!use.added || shared->reference_count[SharedRow(shared, use.slot)] < 1) {  // not one instance could be added
      DropSharedRow(data, renderer, &use);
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
    // Room for the ids this instance gives back comes first, while nothing has changed.
    ReserveIds(&data->free_lists->handles[handle & 1], 1);
    if (shared_row >= 0 && data->shared->reference_count[shared_row] <= 1)
      ReserveIds(&data->free_lists->shared_slots, 1);
    if (shared_row >= 0) ReleaseSharedUse(data->shared, data->free_lists, slot);
    ReleaseInstanceRow(data->instances, data->byte_columns, data->free_lists, handle, row);
    if (shared_row >= 0) ConcurrentMapRemovePair<RendererKeys>(data->renderer_instances->map, renderer, &handle);
  }
}

// Each entry of a renderer leaves the map with its instance, in chain order (as removing them all at
// the end would take them): an abort part-way leaves no entry whose handle is already free.
void FreeInstances2Job(FreeInstancesJobData* data) {
  const int32_t* renderers = Ints(data->ids);
  ConcurrentHashMapData* map = data->renderer_instances->map;
  for (int32_t i = 0; i < data->ids.length; ++i) {
    const int32_t renderer = renderers[i];
    if (map->capacity <= 0 || map->allocated_count <= 0) continue;
    int32_t* link = BucketOf<RendererKeys>(map, renderer);
    const int32_t* keys = MapKeys<RendererKeys>(map);
    // At most capacity steps: a chain that loops ends the walk.
    for (int32_t steps = 0; *link >= 0 && *link < map->capacity && steps < map->capacity; ++steps) {
      const int32_t slot = *link;
      const int32_t successor = map->next[slot];
      if (keys[slot] != renderer) {
        link = &map->next[slot];
        continue;
      }
      const int32_t handle = MapHandleAt(map, slot);
      const int32_t row = LiveRow(data->instances, handle);
      if (row >= 0) {
        const int32_t shared_slot = data->instances->row_to_shared_slot[row];
        const int32_t shared_row = SharedRow(data->shared, shared_slot);
        ReserveIds(&data->free_lists->handles[handle & 1], 1);
        if (shared_row >= 0 && data->shared->reference_count[shared_row] <= 1)
          ReserveIds(&data->free_lists->shared_slots, 1);
        ReleaseSharedUse(data->shared, data->free_lists, shared_slot);
        ReleaseInstanceRow(data->instances, data->byte_columns, data->free_lists, handle, row);
      }
      *link = successor;
      PushFreeSlot(map, slot);
    }
  }
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(AllocateInstancesJob)
KS_JOB_ENTRY(FreeInstancesJob)
KS_JOB_ENTRY(FreeInstances2Job)
