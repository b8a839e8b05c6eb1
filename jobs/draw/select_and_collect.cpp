// Selectors keep the instance records whose key is in a sorted list; collectors keep the ids that a
// set lacks. Each buffers up to 128 results and publishes them with one atomic add on the output's
// length; a longer range is taken in 128-item pieces.
#include "draw/draw_access.h"
#include "draw/selection.h"
#include "frame/variant.h"

namespace ks::jobs::KS_VARIANT_NS {

namespace {

using IdKeys = JenkinsKeys<4>;

// Each stolen piece is scanned record by record: the index of every record whose key, taken by
// key_of, SortedContains finds in sorted_keys is buffered, and the piece's hits go out in one
// PublishInts call; Key is the type the keys are compared as.
template <typename Key, typename KeyOf>
void SelectBySortedKey(SelectBySortedKeyJobData* data, WorkRanges* ranges, int32_t job_index, KeyOf key_of) {
  const int32_t record_count = ListLength(data->records);
  const DrawInstanceRecord* records = ListElements<const DrawInstanceRecord>(data->records);
  // Read once before the pieces: with no keys nothing can match, so every piece returns without
  // scanning or publishing.
  const bool any_key = ViewLength(data->sorted_keys) > 0;
  ForEachStolenPiece(ranges, job_index, kSelectionBuffer, false, [&](int32_t first, int32_t end) {
    if (!any_key) return;
    int32_t buffer[kSelectionBuffer];
    int32_t count = 0;
    // The j < record_count test stops a piece that runs past the list's end, so a range longer
    // than the list reads no record beyond it.
    for (int32_t j = first; j < end && j < record_count; ++j) {
      if (SortedContains<Key>(data->sorted_keys, key_of(records[j]))) buffer[count++] = j;
    }
    PublishInts(data->output, buffer, count);
  });
}

// An empty set lacks every id without a lookup; otherwise a negative find result means the id is
// absent.
bool SetLacks(const HashSetData* set, int32_t id) { return MapIsEmpty(set) || ConcurrentMapFind<IdKeys>(set, id) < 0; }

}  // namespace

void SelectBySortedKeyJob(SelectBySortedKeyJobData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  // Records are selected by their material key, read as unsigned so it compares in the same order
  // as the ascending u32 key list.
  SelectBySortedKey<uint32_t>(data, ranges, job_index,
                              [](const DrawInstanceRecord& record) { return uint32_t(record.key.material_key); });
}

void SelectBySortedKey2Job(SelectBySortedKeyJobData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  SelectBySortedKey<int32_t>(data, ranges, job_index, [](const DrawInstanceRecord& record) { return record.handle; });
}

void CollectMissingIdsJob(CollectMissingIdsJobData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const int32_t* ids = ViewElements<const int32_t>(data->ids);
  const int32_t id_count = ViewLength(data->ids);
  ForEachStolenPiece(ranges, job_index, kSelectionBuffer, false, [&](int32_t first, int32_t end) {
    int32_t buffer[kSelectionBuffer];
    int32_t count = 0;
    for (int32_t i = first; i < end && i < id_count; ++i) {
      // An id that appears twice in the input and is absent from the set is emitted twice.
      if (SetLacks(data->set, ids[i])) buffer[count++] = ids[i];
    }
    PublishInts(data->output, buffer, count);
  });
}

void CollectMissingPairsJob(CollectMissingPairsJobData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const int32_t* ids = ViewElements<const int32_t>(data->ids);
  const int32_t* values = ViewElements<const int32_t>(data->values);
  // Pairs run only as far as the shorter list: with 5 ids and 3 values, ids 3 and 4 are never
  // looked at.
  const int32_t pair_count =
      ViewLength(data->ids) < ViewLength(data->values) ? ViewLength(data->ids) : ViewLength(data->values);
  ForEachStolenPiece(ranges, job_index, kSelectionBuffer, false, [&](int32_t first, int32_t end) {
    int32_t id_buffer[kSelectionBuffer], value_buffer[kSelectionBuffer];
    int32_t count = 0;
    for (int32_t i = first; i < end && i < pair_count; ++i) {
      if (!SetLacks(data->set, ids[i])) continue;
      id_buffer[count] = ids[i];
      value_buffer[count++] = values[i];
    }
    // Each list takes its own reservation: the lists may start at different lengths.
    PublishInts(data->output_ids, id_buffer, count);
    PublishInts(data->output_values, value_buffer, count);
  });
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(SelectBySortedKeyJob)
KS_JOB_ENTRY(SelectBySortedKey2Job)
KS_JOB_ENTRY(CollectMissingIdsJob)
KS_JOB_ENTRY(CollectMissingPairsJob)
