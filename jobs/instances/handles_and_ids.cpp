// Handle-to-index translation and the release of LOD-group ids.
#include "frame/variant.h"
#include "instances/instance_rows.h"

namespace ks::jobs::KS_VARIANT_NS {

// out[i] = (handle >> 1) + base[handle & 1], -1 for no handle.
void HandleToIndexJob(HandleToIndexJobData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const int32_t* handles = static_cast<const int32_t*>(data->handles.elements);
  int32_t* out = static_cast<int32_t*>(data->indices.elements);
  const int32_t length = data->handles.length < data->indices.length ? data->handles.length : data->indices.length;
  int32_t begin = 0, end = 0;
  while (GetWorkStealingRange(ranges, job_index, &begin, &end)) {
    for (int32_t i = begin < 0 ? 0 : begin; i < end && i < length; ++i) {
      const int32_t handle = handles[i];
      out[i] = handle == -1 ? -1 : (handle >> 1) + data->base[handle & 1];
    }
  }
}

// Releases LOD-group ids: each found id leaves the map, its record index goes to the free list and
// the record is marked unused. Returns the sum of the released records' third words.
int32_t ReleaseIdsJob(ReleaseIdsJobData* data) {
  const int32_t* ids = static_cast<const int32_t*>(data->ids.elements);
  uint8_t* records = static_cast<uint8_t*>(data->records.elements);
  ConcurrentHashMapData* map = data->map;
  uint32_t sum = 0;
  for (int32_t i = 0; i < data->ids.length; ++i) {
    const int32_t slot = ConcurrentMapFind<RendererKeys>(map, ids[i]);
    if (slot < 0) continue;
    const int32_t index = static_cast<const int32_t*>(map->values)[slot];
    const bool held = index >= 0 && index < data->records.length;  // never an index outside the records
    // The free list grows before the id leaves the map: an abort there leaves the id with its
    // record, not a record that no id and no free list reaches.
    if (held) ReserveListRoom(data->free_indices, 1);
    ConcurrentMapRemove<RendererKeys>(map, ids[i], false);
    if (!held) continue;
    const int32_t length = ListLength(data->free_indices);
    GrowableListResize(data->free_indices, length + 1, 4, 2);
    static_cast<int32_t*>(data->free_indices->elements)[length] = index;
    uint8_t* record = records + int64_t(index) * kLodGroupRecordSize;
    record[0] = 0;
    int32_t third;
    CopyBytes(&third, record + 8, 4);
    sum += uint32_t(third);
  }
  return int32_t(sum);
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(HandleToIndexJob)
KS_JOB_ENTRY(ReleaseIdsJob)
