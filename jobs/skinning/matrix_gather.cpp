// LocalToWorldGatherJob and WorldToLocalGatherJob: the bones' and roots' matrices gathered into
// tables by transform user index, with one changed byte per local-to-world matrix.
#include "frame/variant.h"
#include "skinning/skin_common.h"
#include "skinning/skin_records.h"

namespace ks::jobs::KS_VARIANT_NS {

using namespace skinning;

namespace {

// A float comparison: 0 and -0 are equal, a NaN on either side differs.
bool MatrixChanged(const float* a, const float* b) {
  bool changed = false;
  for (int i = 0; i < 16; ++i)
    changed |= !(a[i] == b[i]);
  return changed;
}

}  // namespace

void LocalToWorldGatherJob(LocalToWorldGatherData* data, const TransformArrayRef* transforms, void*, WorkRanges* ranges,
                           int32_t job_index) {
  auto* table = static_cast<Matrix4*>(data->matrices.elements);
  auto* changed = static_cast<uint8_t*>(data->changed.elements);
  ForEachTransform(transforms, ranges, job_index, [&](int32_t user, const TransformAccess* access) {
    if (!InView(data->matrices, user) || !InView(data->changed, user)) return;
    Matrix4 matrix = {};
    GetLocalToWorldMatrix(access, matrix.m);
    changed[user] = MatrixChanged(matrix.m, table[user].m) ? 1 : 0;
    table[user] = matrix;
  });
}

void WorldToLocalGatherJob(WorldToLocalGatherData* data, const TransformArrayRef* transforms, void*, WorkRanges* ranges,
                           int32_t job_index) {
  auto* table = static_cast<Matrix4*>(data->matrices.elements);
  ForEachTransform(transforms, ranges, job_index, [&](int32_t user, const TransformAccess* access) {
    if (!InView(data->matrices, user)) return;
    Matrix4 matrix = {};
    GetWorldToLocalMatrix(access, matrix.m);
    table[user] = matrix;
  });
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(LocalToWorldGatherJob)
KS_JOB_ENTRY(WorldToLocalGatherJob)
