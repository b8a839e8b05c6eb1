// Parallel lookups: ids to indices, renderer ids to instance counts, and ids to all their values.
#include "frame/variant.h"
#include "idmaps/idmap_jobs.h"

namespace ks::jobs::KS_VARIANT_NS {

namespace {

inline int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }

// Adds a range's tally to an optional shared counter. A null counter, or a tally of 0 or less,
// skips the atomic write, so ranges without misses touch no shared memory. Relaxed order is enough
// because only the final sum is used.
inline void AddCount(int32_t* counter, int32_t count) {
  if (counter && count > 0) __atomic_fetch_add(counter, count, __ATOMIC_RELAXED);
}

// Reads the int32 stored at a slot that a map search returned; callers pass only slots >= 0.
inline int32_t MapValueOf(const ConcurrentHashMapData* map, int32_t slot) {
  return static_cast<const int32_t*>(map->values)[slot];
}

// Instances of the renderer whose instance handle is given: the reference count of its shared row.
// Any link that is -1 or outside its table gives 0.
inline int32_t InstanceCountOf(const InstanceTables* instances, const SharedInstanceTables* shared, int32_t handle) {
  // Each link is checked against its own table before it is used. With handle_to_row {-1,-1,0,1},
  // row_to_shared_slot {1,-1} and slot_to_row {-1,0}, handle 2 gives row 0, then slot 1, then
  // shared row 0, and that row's reference count is returned.
  if (handle < 0 || handle >= ListLength(&instances->handle_to_row)) return 0;
  const int32_t row = static_cast<const int32_t*>(instances->handle_to_row.elements)[handle];
  // Rows are bounded by the live count read through the count pointer, not by a list length.
  if (row < 0 || row >= *instances->count) return 0;
  const int32_t slot = instances->row_to_shared_slot[row];
  if (slot < 0 || slot >= ListLength(&shared->slot_to_row)) return 0;
  const int32_t shared_row = static_cast<const int32_t*>(shared->slot_to_row.elements)[slot];
  if (shared_row < 0 || shared_row >= *shared->count) return 0;
  return shared->reference_count[shared_row];
}

}  // namespace

void IdToIndexJob(IdToIndexJobData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const ConcurrentHashMapData* map = data->map;
  const int32_t* ids = static_cast<const int32_t*>(data->ids.elements);
  int32_t* out = static_cast<int32_t*>(data->indices.elements);
  // Only the shorter of the two arrays is processed; positions past it keep their old contents.
  const int32_t length = Min(data->ids.length, data->indices.length);
  ForEachClippedRange(ranges, job_index, length, [&](int32_t begin, int32_t end) {
    int32_t misses = 0;
    // An empty map is never searched. Filling with 0xff bytes makes each int32 -1, and every id of
    // the range counts as a miss.
    if (map->allocated_count <= 0) {
      FillBytes(out + begin, 0xff, uint64_t(end - begin) * 4);
      misses = end - begin;
    } else {
      for (int32_t i = begin; i < end; ++i) {
        const int32_t slot = ConcurrentMapFind<IdKeys>(map, ids[i]);
        out[i] = slot >= 0 ? MapValueOf(map, slot) : -1;
        misses += slot < 0;
      }
    }
    AddCount(data->missing, misses);
  });
}

void IdToValueJob(IdToValueJobData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const ConcurrentHashMapData* map = data->renderer_instances;
  const int32_t* ids = static_cast<const int32_t*>(data->renderer_ids.elements);
  int32_t* out = static_cast<int32_t*>(data->values.elements);
  const int32_t length = Min(data->renderer_ids.length, data->values.length);
  ForEachClippedRange(ranges, job_index, length, [&](int32_t begin, int32_t end) {
    if (map->allocated_count <= 0) {
      FillBytes(out + begin, 0, uint64_t(end - begin) * 4);
      return;
    }
    for (int32_t i = begin; i < end; ++i) {
      const int32_t slot = ConcurrentMapFind<IdKeys>(map, ids[i]);
      out[i] = slot >= 0 ? InstanceCountOf(data->instances, data->shared, MapValueOf(map, slot)) : 0;
    }
  });
}

void MultiValueLookupJob(MultiValueLookupJobData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const ConcurrentHashMapData* map = data->map;
  const int32_t* ids = static_cast<const int32_t*>(data->ids.elements);
  const int32_t* offsets = static_cast<const int32_t*>(data->offsets.elements);
  const int32_t* counts = static_cast<const int32_t*>(data->counts.elements);
  int32_t* out = static_cast<int32_t*>(data->values.elements);
  const int32_t length = Min(data->ids.length, Min(data->offsets.length, data->counts.length));
  ForEachClippedRange(ranges, job_index, length, [&](int32_t begin, int32_t end) {
    int32_t missing_keys = 0;
    int32_t missing_slots = 0;
    for (int32_t j = begin; j < end; ++j) {
      // With an empty map the id counts as a missing key without a search, and all of its
      // positions get -1.
      int32_t slot = map->allocated_count > 0 ? ConcurrentMapFind<IdKeys>(map, ids[j]) : kNoSlot;
      if (slot < 0) ++missing_keys;
      const int64_t first = offsets[j];
      const int64_t count = counts[j];
      // first + count is summed in 64 bits, so a first near 2^31 cannot wrap past the check. An id
      // whose block is empty or leaves the values array writes nothing, though its missing key was
      // already counted.
      if (count <= 0 || first < 0 || first + count > data->values.length) continue;  // nothing to write
      for (int64_t k = 0; k < count; ++k) {
        if (slot >= 0) {
          out[first + k] = MapValueOf(map, slot);
          // Finds the next match of the same id. Once none is left, slot turns negative and the
          // remaining positions take -1, each counted as a missing slot. Example: id 5 holding two
          // values with count 4 writes both values, then -1, -1, and adds 2 missing slots.
          slot = ConcurrentMapFindNext<IdKeys>(map, ids[j], slot);
        } else {
          out[first + k] = -1;
          ++missing_slots;
        }
      }
    }
    AddCount(data->missing_keys, missing_keys);
    AddCount(data->missing_slots, missing_slots);
  });
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(IdToIndexJob)
KS_JOB_ENTRY(IdToValueJob)
KS_JOB_ENTRY(MultiValueLookupJob)
