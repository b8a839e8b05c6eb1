// Jobs that fill maps: the single-call upsert, the changed-id collection into an output set, and the
// parallel adds of one or two maps.
#include "frame/variant.h"
#include "idmaps/idmap_jobs.h"

namespace ks::jobs::KS_VARIANT_NS {

namespace {

inline int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }

inline int32_t* Ints(const ArrayView& view) { return static_cast<int32_t*>(view.elements); }

// Once a map has been found full in this call, further adds to it do not wait for slots.
inline int32_t FullRetries(int32_t dropped) { return dropped > 0 ? 0 : kFullMapRetries; }

}  // namespace

void HashMapUpsertJob(HashMapUpsertJobData* data) {
  ConcurrentHashMapData* map = data->map;
  const int32_t* keys = Ints(data->keys);
  const int32_t* values = Ints(data->values);
  const int32_t length = Min(data->keys.length, data->values.length);
  const int32_t thread_count = GetThreadIndexCount();
  int32_t dropped = 0;
  for (int32_t i = 0; i < length; ++i) {
    if (keys[i] == 0) continue;
    const int32_t slot = ConcurrentMapFind<JenkinsIdKeys>(map, keys[i]);
    if (slot >= 0) {
      static_cast<int32_t*>(map->values)[slot] = values[i];
    } else if (!ConcurrentMapAddGrowing<JenkinsIdKeys>(map, keys[i], &values[i], data->allocator, thread_count)) {
      ++dropped;
    }
  }
}

// Adds to the set every id that the map lacks or whose stored value differs from the new one in its
// low three bits. Returns the number of ids.
int32_t CollectChangedIdsJob(const ArrayView* ids, const ArrayView* values, ConcurrentHashMapData* map,
                             HashMapData* set) {
  const int32_t* id = Ints(*ids);
  const int32_t* value = Ints(*values);
  const int32_t length = Min(ids->length, values->length);
  for (int32_t i = 0; i < length; ++i) {
    const int32_t slot = ConcurrentMapFind<JenkinsIdKeys>(map, id[i]);
    const bool changed = slot < 0 || ((static_cast<const int32_t*>(map->values)[slot] ^ value[i]) & 7) != 0;
    if (changed) HashMapTryAdd<JenkinsIdKeys>(set, id[i]);
  }
  return ids->length;
}

// How many keys ahead the parallel add jobs announce their bucket heads, and then the first key of
// each chain: the transfers of those lines overlap the adds in between.
constexpr int32_t kAddPrefetchDistance = 8;
constexpr int32_t kBucketPrefetchDistance = 2 * kAddPrefetchDistance;

void HashMapAddJob(HashMapAddJobData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const int32_t* keys = Ints(data->keys);
  const int32_t* values = Ints(data->values);
  const int32_t length = Min(data->keys.length, data->values.length);
  ConcurrentMapAdder<JenkinsIdKeys> map(data->map, data->thread_index, GetThreadIndexCount(), true);
  int32_t dropped = 0;
  ForEachClippedRange(ranges, job_index, length, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      if (i + kBucketPrefetchDistance < end) map.Prefetch(keys[i + kBucketPrefetchDistance]);
      if (i + kAddPrefetchDistance < end) map.PrefetchChain(keys[i + kAddPrefetchDistance]);
      dropped += map.Add(keys[i], &values[i], FullRetries(dropped)) == AddResult::kFull;
    }
  });
}

void DualHashMapAddJob(DualHashMapAddJobData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const int32_t* keys = Ints(data->keys);
  const int32_t* values_a = Ints(data->values_a);
  const int32_t* values_b = Ints(data->values_b);
  const int32_t length = Min(data->keys.length, Min(data->values_a.length, data->values_b.length));
  const int32_t thread_count = GetThreadIndexCount();
  ConcurrentMapAdder<JenkinsIdKeys> map_a(data->map_a, data->thread_index_a, thread_count, true);
  ConcurrentMapAdder<JenkinsIdKeys> map_b(data->map_b, data->thread_index_b, thread_count, true);
  int32_t dropped_a = 0, dropped_b = 0;
  ForEachClippedRange(ranges, job_index, length, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      if (i + kBucketPrefetchDistance < end) {
        map_a.Prefetch(keys[i + kBucketPrefetchDistance]);
        map_b.Prefetch(keys[i + kBucketPrefetchDistance]);
      }
      if (i + kAddPrefetchDistance < end) {
        map_a.PrefetchChain(keys[i + kAddPrefetchDistance]);
        map_b.PrefetchChain(keys[i + kAddPrefetchDistance]);
      }
      dropped_a += map_a.Add(keys[i], &values_a[i], FullRetries(dropped_a)) == AddResult::kFull;
      dropped_b += map_b.Add(keys[i], &values_b[i], FullRetries(dropped_b)) == AddResult::kFull;
    }
  });
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(HashMapUpsertJob)
KS_JOB_ENTRY(CollectChangedIdsJob)
KS_JOB_ENTRY(HashMapAddJob)
KS_JOB_ENTRY(DualHashMapAddJob)
