// RangeExpandJob: (owner, position) pairs for every position of every range record, in the layout
// that SkinMatrixJob reads as (skin, bone) pairs.
#include "frame/variant.h"
#include "skinning/skin_common.h"
#include "skinning/skin_records.h"

namespace ks::jobs::KS_VARIANT_NS {

using namespace skinning;

namespace {

int64_t MinOf(int64_t a, int64_t b) { return a < b ? a : b; }

}  // namespace

void RangeExpandJob(RangeExpandData* data) {
  const auto* records = Elements<const RangeRecord>(data->records);
  auto* pairs = Elements<uint64_t>(data->pairs);
  if (!records || !pairs) return;
  const int64_t count = MinOf(data->record_count, data->records.length);
  for (int64_t i = 0; i < count; ++i) {
    const int64_t start = records[i].start, end = records[i].end;
    // Positions outside the output array are dropped; the rest keep their place.
    const int64_t first = start < 0 ? -start : 0;
    const int64_t last = MinOf(end, data->pairs.length) - start;
    for (int64_t j = first; j < last; ++j)
      pairs[start + j] = (uint64_t(j) << 32) | uint32_t(i);
  }
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(RangeExpandJob)
