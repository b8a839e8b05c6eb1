// SkinBonesChangedJob: one flag byte per skin, set when a transform of any of its bones changed.
#include "frame/variant.h"
#include "skinning/skin_common.h"
#include "skinning/skin_records.h"

namespace ks::jobs::KS_VARIANT_NS {

using namespace skinning;

void SkinBonesChangedJob(SkinBonesChangedData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const auto* skins = Elements<const SkinRecord>(data->skins);
  const auto* changed = Elements<const uint8_t>(data->changed);
  auto* flags = Elements<uint8_t>(data->flags);
  ForEachStolenIndex(ranges, job_index, [&](int32_t s) {
    if (!InView(data->skins, s) || !InView(data->flags, s)) return;
    const StridedView& ids = skins[s].bone_ids;
    uint8_t flag = 0;
    for (int32_t k = 0; ids.pointer && k < ids.count; ++k) {
      int32_t id;
      CopyBytes(&id, ids.pointer + int64_t(k) * ids.stride, 4);
      // A negative index skips the bone; an unknown id reads changed[0].
      const int32_t user = LookupId(data->bone_map, id);
      if (!InView(data->changed, user)) continue;
      if (changed[user] & 1) {
        flag = 1;
        break;
      }
    }
    flags[s] = flag;
  });
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(SkinBonesChangedJob)
