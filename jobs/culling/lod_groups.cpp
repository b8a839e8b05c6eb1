// LOD groups: slots for group ids, the per-slot record and state, and the distances of groups
// whose world size or reference point changed.
#include "culling/views.h"
#include "frame/variant.h"
#include "maps/concurrent_map.h"

namespace ks::jobs::KS_VARIANT_NS {

using namespace culling;

namespace {

constexpr int32_t kRecordLog2Alignment = 2;

// The distance band over which a level fades: where the level ends minus where it would end if its
// threshold moved a width-fraction of the way towards the previous one (1 before level 0).
float FadeDistance(float world_size, float threshold, float previous_threshold, float width) {
  const float distance = world_size / threshold - world_size / ((previous_threshold - threshold) * width + threshold);
  return distance > 0.0f ? distance : 0.0f;
}

float SquaredDistance(float world_size, float threshold) {
  const float d = world_size / threshold;
  return d * d;
}

// The usable slot, or -1 when it lies outside either list.
int32_t CheckedSlot(int32_t slot, const GrowableList* records, const GrowableList* states) {
  if (slot < 0 || slot >= ListLength(records) || slot >= ListLength(states)) return -1;
  return slot;
}

void WriteGroup(const LodGroupDataJobData& data, const LodGroupInput& input) {
  const int32_t slot = CheckedSlot(input.slot, data.records, data.states);
  if (slot < 0 || !InView(input.first_level, input.level_count, data.levels.length)) return;  // past the end
  int32_t levels = input.level_count;
  if (levels > kMaxLodLevels) {
    levels = kMaxLodLevels;  // the records hold eight levels
    if (data.clamped_groups) __atomic_fetch_add(data.clamped_groups, 1, __ATOMIC_RELAXED);
  }
  const LodLevelInput* level = Elements<const LodLevelInput>(data.levels) + input.first_level;
  LodGroupRecord& record = static_cast<LodGroupRecord*>(data.records->elements)[slot];
  LodGroupState& state = static_cast<LodGroupState*>(data.states->elements)[slot];

  const bool fading = input.fade_mode != kLodFadeNone && data.global_fade;
  const int32_t fade_count = fading ? input.fade_count : 0;
  record.in_use = 1;
  record.level_count = levels;
  record.fade_count = fade_count;
  if (data.fade_total) __atomic_fetch_add(data.fade_total, fade_count, __ATOMIC_RELAXED);

  const float s = input.world_size;
  state.reference[0] = input.reference[0];
  state.reference[1] = input.reference[1];
  state.reference[2] = input.reference[2];
  state.level_count = levels;
  state.world_size = s;
  state.forced_mask = input.forced_mask;

  // Levels from first_fading on fade; with animated fading the levels before it animate instead.
  int32_t first_fading = fading && input.fade_mode == kLodFadeCrossFade ? 0 : levels;
  if (input.fade_mode == kLodFadeAnimated && levels > 0) {
    const bool last_is_billboard = (input.last_level_switch & 1) && level[levels - 1].kind == 1;
    const int32_t animated_end = last_is_billboard ? (levels - 2 > 0 ? levels - 2 : 0) : levels - 1;
    if (fading) first_fading = animated_end;
    for (int32_t l = 0; l < levels; ++l)
      state.animated[l] = l < animated_end ? 1 : 0;
  } else {
    for (int32_t l = 0; l < levels; ++l)
      state.animated[l] = 0;
  }
  for (int32_t l = 0; l < levels; ++l) {
    const float h = level[l].threshold;
    record.thresholds[l] = h;
    state.squared_distances[l] = SquaredDistance(s, h);
    if (l >= first_fading) {
      record.widths[l] = level[l].width;
      state.fade_distances[l] = FadeDistance(s, h, l == 0 ? 1.0f : level[l - 1].threshold, level[l].width);
    } else {
      record.widths[l] = 0.0f;
      state.fade_distances[l] = 0.0f;
    }
  }
}

// Capacity for length records, as growing the list to that length would give it.
void MakeRoom(GrowableList* list, int32_t length, int32_t element_size) {
  if (list->capacity < length)
    GrowableListSetCapacity(list, GrowableListCapacityFor(length), element_size, kRecordLog2Alignment);
}

}  // namespace

// Gives each id its slot: the one it has, else a freed one (last freed first), else a new one at
// the end of the lists. Returns the fade counts of the ids that already had a slot.
//
// The process goes on after an abort, so the map never holds a slot that the free list still
// offers or that the lists do not reach: a new slot's room in both lists is made before the map
// may grow for its id, and the lengths follow each id the map takes.
int32_t LodGroupAllocateJob(const ArrayView* ids, GrowableList* records, GrowableList* states, const MapHandle* id_map,
                            GrowableList* free_slots, int32_t* out_slots) {
  int32_t free_count = ListLength(free_slots);
  int32_t length = ListLength(records);
  uint32_t sum = 0;
  const int32_t thread_count = GetThreadIndexCount();
  const int32_t* id = Elements<const int32_t>(*ids);
  const int32_t* free_list = static_cast<const int32_t*>(free_slots->elements);
  for (int32_t i = 0; i < ids->length; ++i) {
    const int32_t found = ConcurrentMapFind<LodGroupIdKeys>(id_map->map, id[i]);
    int32_t slot;
    if (found >= 0) {
      slot = static_cast<const int32_t*>(id_map->map->values)[found];
      if (slot >= 0 && slot < ListLength(records))
        sum += uint32_t(static_cast<const LodGroupRecord*>(records->elements)[slot].fade_count);
    } else {
      slot = -1;
      // A freed slot the lists no longer hold is passed over, never handed out.
      int32_t rest = free_count;
      while (rest > 0 && slot < 0) {
        const int32_t candidate = free_list[--rest];
        if (candidate >= 0 && candidate < length) slot = candidate;
      }
      const bool fresh = slot < 0;
      if (fresh) {
        slot = length;
        MakeRoom(records, length + 1, sizeof(LodGroupRecord));
        MakeRoom(states, length + 1, sizeof(LodGroupState));
      }
      ConcurrentMapAddGrowing<LodGroupIdKeys>(id_map->map, id[i], &slot, id_map->allocator, thread_count);
      free_count = rest;
      free_slots->length = free_count;
      if (fresh) {
        ++length;
        GrowableListResize(records, length, sizeof(LodGroupRecord), kRecordLog2Alignment);
        GrowableListResize(states, length, sizeof(LodGroupState), kRecordLog2Alignment);
      }
    }
    out_slots[i] = slot;
  }
  free_slots->length = free_count;
  GrowableListResize(records, length, sizeof(LodGroupRecord), kRecordLog2Alignment);
  GrowableListResize(states, length, sizeof(LodGroupState), kRecordLog2Alignment);
  return int32_t(sum);
}

void LodGroupDataJob(LodGroupDataJobData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const LodGroupInput* groups = Elements<const LodGroupInput>(data->groups);
  int32_t begin = 0, end = 0;
  while (GetWorkStealingRange(ranges, job_index, &begin, &end)) {
    for (int32_t g = begin < 0 ? 0 : begin; g < end && g < data->groups.length; ++g)
      WriteGroup(*data, groups[g]);
  }
}

void LodGroupUpdateJob(LodGroupUpdateJobData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const int32_t* ids = Elements<const int32_t>(data->ids);
  int32_t begin = 0, end = 0;
  while (GetWorkStealingRange(ranges, job_index, &begin, &end)) {
    if (!data->id_map || data->id_map->allocated_count <= 0) continue;  // an empty map skips the range
    for (int32_t i = begin < 0 ? 0 : begin; i < end && i < data->ids.length; ++i) {
      const int32_t found = ConcurrentMapFind<LodGroupIdKeys>(data->id_map, ids[i]);
      if (found < 0) continue;
      const int32_t slot =
          CheckedSlot(static_cast<const int32_t*>(data->id_map->values)[found], data->records, data->states);
      if (slot < 0) continue;
      const LodGroupRecord& record = static_cast<const LodGroupRecord*>(data->records->elements)[slot];
      LodGroupState& state = static_cast<LodGroupState*>(data->states->elements)[slot];
      const float s = data->world_sizes[i];
      state.world_size = s;
      state.reference[0] = data->references[i][0];
      state.reference[1] = data->references[i][1];
      state.reference[2] = data->references[i][2];
      if (record.level_count < 1) continue;
      const int32_t levels = record.level_count < kMaxLodLevels ? record.level_count : kMaxLodLevels;
      for (int32_t l = 0; l < levels; ++l) {
        const float h = record.thresholds[l];
        state.squared_distances[l] = SquaredDistance(s, h);
        state.fade_distances[l] = data->fade && !state.animated[l]
                                      ? FadeDistance(s, h, l == 0 ? 1.0f : record.thresholds[l - 1], record.widths[l])
                                      : 0.0f;
      }
    }
  }
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(LodGroupAllocateJob)
KS_JOB_ENTRY(LodGroupDataJob)
KS_JOB_ENTRY(LodGroupUpdateJob)
