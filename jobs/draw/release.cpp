// Batch key release: removes instance records by index and drops the batches and ranges whose
// counts reach zero. Every removal moves the last element into the hole and points the moved
// element's key at its new position, so map values stay equal to list positions.
#include "draw/draw_access.h"
#include "frame/variant.h"

namespace ks::jobs::KS_VARIANT_NS {

namespace {

struct Release {
  GrowableList* instances;
  const MapHandle* range_map;
  const MapHandle* batch_map;
  GrowableList* ranges;
  GrowableList* batches;
  int32_t thread_count;
};

// The indices must be strictly ascending and inside the list; anything else removes nothing.
bool IndicesValid(const ArrayView& indices, int32_t list_length) {
  const int32_t* values = ViewElements<const int32_t>(indices);
  const int32_t count = ViewLength(indices);
  for (int32_t j = 0; j < count; ++j) {
    if (values[j] < 0 || values[j] >= list_length) return false;
    if (j > 0 && values[j] <= values[j - 1]) return false;
  }
  return true;
}

// Moves the last element of a list into position index and points the last element's key at it
// before the removed key goes (in the other order, removing the last element would re-add its key).
template <typename Keys, typename Record>
void RemoveAt(const MapHandle& handle, GrowableList* list, int32_t index, int32_t thread_count) {
  Record* records = ListElements<Record>(list);
  const int32_t last = ListLength(list) - 1;
  const typename Keys::Key removed_key = CleanKey(records[index].key);
  const typename Keys::Key moved_key = CleanKey(records[last].key);
  MapSetOrAdd<Keys>(handle, moved_key, index, thread_count);
  ConcurrentMapRemove<Keys>(handle.map, removed_key, false);
  if (index != last) CopyBytes(&records[index], &records[last], sizeof(Record));
  list->length = last;
}

void RemoveRange(Release& job, int32_t range) {
  RemoveAt<RangeKeys, DrawRangeRecord>(*job.range_map, job.ranges, range, job.thread_count);
}

void RemoveBatch(Release& job, int32_t batch) {
  const DrawBatchRecord& record = ListElements<DrawBatchRecord>(job.batches)[batch];
  const int32_t range = RangeIndexOf(job.range_map->map, record.key.range, ListLength(job.ranges));
  if (range >= 0) {
    DrawRangeRecord& range_record = ListElements<DrawRangeRecord>(job.ranges)[range];
    if (range_record.batch_count <= 1) {
      RemoveRange(job, range);
    } else {
      --range_record.batch_count;
    }
  }
  RemoveAt<DrawKeys, DrawBatchRecord>(*job.batch_map, job.batches, batch, job.thread_count);
}

}  // namespace

void BatchKeyReleaseJob(const ArrayView* indices, GrowableList* instances, const MapHandle* range_map,
                        const MapHandle* batch_map, GrowableList* ranges, GrowableList* batches) {
  if (!indices || !instances || !range_map || !range_map->map || !batch_map || !batch_map->map || !ranges || !batches) {
    return;
  }
  const int32_t count = ViewLength(*indices);
  int32_t last = ListLength(instances) - 1;
  if (count == 0 || !IndicesValid(*indices, last + 1)) return;

  Release job = {instances, range_map, batch_map, ranges, batches, GetThreadIndexCount()};
  const int32_t* values = ViewElements<const int32_t>(*indices);
  DrawInstanceRecord* records = ListElements<DrawInstanceRecord>(instances);
  for (int32_t j = count - 1; j >= 0; --j) {
    const int32_t x = values[j];
    const int32_t batch = BatchIndexOf(batch_map->map, records[x].key, ListLength(batches));
    if (batch >= 0) {
      DrawBatchRecord& record = ListElements<DrawBatchRecord>(batches)[batch];
      if (record.instance_count <= 1) {
        RemoveBatch(job, batch);
      } else {
        --record.instance_count;
      }
    }
    if (x != last) CopyBytes(&records[x], &records[last], sizeof(DrawInstanceRecord));
    --last;
  }
  instances->length = last + 1;
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(BatchKeyReleaseJob)
