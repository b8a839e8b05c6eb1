// BoneWeightValidateJob: every bone index of every weight record names one of the bones.
#include "frame/variant.h"
#include "skinning/skin_common.h"
#include "skinning/skin_records.h"

namespace ks::jobs::KS_VARIANT_NS {

using namespace skinning;

int32_t BoneWeightValidateJob(const StridedView* weights, int32_t bone_count) {
  if (!weights || weights->count <= 0) return 1;
  if (!weights->pointer) return 0;
  for (int32_t n = 0; n < weights->count; ++n) {
    BoneWeights record;
    CopyBytes(&record, weights->pointer + int64_t(n) * weights->stride, sizeof record);
    for (int32_t bone : record.bone) {
      if (bone < 0 || bone >= bone_count) return 0;
    }
  }
  return 1;
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(BoneWeightValidateJob)
