// SkinMatrixJob: one skinning matrix per (skin, bone) pair, B[root] × (A[bone] × bind pose).
#include "frame/variant.h"
#include "math/matrix4.h"
#include "skinning/skin_common.h"
#include "skinning/skin_records.h"

namespace ks::jobs::KS_VARIANT_NS {

using namespace skinning;

void SkinMatrixJob(SkinMatrixData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const auto* pairs = Elements<const SkinBonePair>(data->pairs);
  const auto* skins = Elements<const SkinRecord>(data->skins);
  const auto* local_to_world = Elements<const Matrix4>(data->local_to_world);
  const auto* world_to_local = Elements<const Matrix4>(data->world_to_local);
  auto* output = Elements<Matrix4>(data->output);
  // Pairs of one skin come together: its root is looked up once for the run of its pairs.
  int32_t root_skin = -1, root = 0;
  ForEachStolenIndex(ranges, job_index, [&](int32_t i) {
    if (!InView(data->pairs, i) || !InView(data->output, i)) return;
    const SkinBonePair pair = pairs[i];
    if (!InView(data->skins, pair.skin)) return;
    const SkinRecord& skin = skins[pair.skin];
    // The bone position must name one of the skin's bone ids and one of its bind poses.
    if (pair.bone < 0 || pair.bone >= skin.bone_ids.count || pair.bone >= skin.bind_poses.count) return;
    if (!skin.bone_ids.pointer || !skin.bind_poses.pointer) return;
    int32_t bone_id;
    CopyBytes(&bone_id, skin.bone_ids.pointer + int64_t(pair.bone) * skin.bone_ids.stride, 4);
    // A negative index leaves the output untouched; an unknown id reads transform 0.
    const int32_t a = LookupId(data->bone_map, bone_id);
    if (!IsTableIndex(a, data->local_to_world.length) || !local_to_world) return;
    if (pair.skin != root_skin) root_skin = pair.skin, root = LookupId(data->root_map, skin.root_id);
    const int32_t r = root;
    if (!IsTableIndex(r, data->world_to_local.length) || !world_to_local) return;
    float bind_pose[16];
    CopyBytes(bind_pose, skin.bind_poses.pointer + int64_t(pair.bone) * skin.bind_poses.stride, sizeof bind_pose);
    float bone[16];
    mat4::Multiply(local_to_world[a].m, bind_pose, bone);
    mat4::MultiplyCanonical(world_to_local[r].m, bone, output[i].m);
  });
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(SkinMatrixJob)
