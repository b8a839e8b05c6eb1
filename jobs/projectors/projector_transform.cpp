// BoxProjectorTransformJob: keeps each projector's position, rotation and scale, and when one of
// them moved past the threshold (or the projector is dirty) rebuilds its world matrix, projector
// matrix and bounding sphere.
#include <xmmintrin.h>

#include "frame/variant.h"
#include "math/float_math.h"
#include "math/matrix4.h"
#include "projectors/projector_records.h"

namespace ks::jobs::KS_VARIANT_NS {

using namespace jobs::projectors;

namespace {

// True only when the view has storage and index lies in [0, length); a user missing from any one
// array is skipped whole.
bool InView(const ArrayView& view, int64_t index) { return view.elements && index >= 0 && index < view.length; }

template <typename T>
T& At(const ArrayView& view, int32_t index) {
  return static_cast<T*>(view.elements)[index];
}

// True when the squared difference of fresh and cached exceeds the threshold (equal does not).
bool Moved(const float* cached, const float* fresh, int n, float threshold) {
  // Squared distance summed in index order: cached (0, 0, 0) and fresh (0.5, 0.5, 0) give 0.5,
  // over a 0.25 threshold. A NaN sum compares false, so NaN never counts as moved.
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float d = fresh[i] - cached[i];
    sum = i == 0 ? d * d : sum + d * d;
  }
  return sum > threshold;
}

// Mode 1 multiplies local-to-world (scale included) by the rotation of BoxProjectorRotation; other
// modes use only the access rotation and the cached position, so scale is left out.
void BuildWorld(const BoxProjectorTransformData& data, const TransformAccess* access, const float* position,
                float* world) {
  float q0_matrix[16];
  mat4::FromQuaternion(BoxProjectorRotation, q0_matrix);
  if (data.mode == 1) {
    float local_to_world[16] = {};
    GetLocalToWorldMatrix(access, local_to_world);
    mat4::Multiply(local_to_world, q0_matrix, world);
    // Computed, this column would be ((c0·0 + c1·0) + c2·0) + c3·1, which differs from the source
    // when it holds infinities or NaNs; the copy keeps its bits.
    CopyBytes(world + 12, local_to_world + 12, 16);  // the translation column as it came
    return;
  }
  float q[4], rotation[4];
  GetRotation(access, q);
  mat4::QuaternionMultiply(q, BoxProjectorRotation, rotation);
  mat4::FromQuaternion(rotation, world);
  // The cached position, which lags the fresh one until a move crosses the threshold.
  world[12] = position[0], world[13] = position[1], world[14] = position[2], world[15] = 1.0f;
}

}  // namespace

void BoxProjectorTransformJob(BoxProjectorTransformData* data, const TransformArrayRef* transforms, void*,
                              WorkRanges* ranges, int32_t job_index) {
  const BoxProjectorTransformData& d = *data;
  ForEachTransform(transforms, ranges, job_index, [&](int32_t u, const TransformAccess* access) {
    if (!InView(d.positions, u) || !InView(d.rotations, u) || !InView(d.scales, u) || !InView(d.dirty, u) ||
        !InView(d.box_matrices, u) || !InView(d.projector_matrices, u) || !InView(d.world_matrices, u) ||
        !InView(d.spheres, u))
      return;
    // A value that moved is read again into the cache.
    float fresh[4];
    float* position = At<Float3>(d.positions, u).v;
    GetPosition(access, fresh);
    // Each cache entry is refreshed only when it moved, so small drifts add up against the old
    // value.
    const bool moved = Moved(position, fresh, 3, d.threshold);
    if (moved) GetPosition(access, position);
    float* rotation = At<Float4>(d.rotations, u).v;
    GetRotation(access, fresh);
    const bool turned = Moved(rotation, fresh, 4, d.threshold);
    if (turned) GetRotation(access, rotation);
    float* scale = At<Float3>(d.scales, u).v;
    GetLocalScale(access, fresh);
    const bool scaled = Moved(scale, fresh, 3, d.threshold);
    if (scaled) GetLocalScale(access, scale);
    uint8_t& dirty = At<uint8_t>(d.dirty, u);
    // Only bit 0 of dirty forces a rebuild without a move.
    if (!scaled && !moved && !turned && !(dirty & 1)) return;

    float* world = At<Matrix4>(d.world_matrices, u).m;
    float* projector = At<Matrix4>(d.projector_matrices, u).m;
    float built[16];
    BuildWorld(d, access, position, built);
    for (float& v : built)
      v = fmath::Canonical(v);
    CopyBytes(world, built, sizeof built);
    mat4::MultiplyCanonical(built, At<Matrix4>(d.box_matrices, u).m, projector);

    // Images of opposite box corners: the centre is their midpoint and the radius half their
    // distance; box scale (2, 4, 6) under a rotation gives √56 / 2 ≈ 3.74.
    const __m128 a = mat4::Transform(projector, _mm_setr_ps(0.5f, 0.5f, 0.5f, 1.0f));
    const __m128 b = mat4::Transform(projector, _mm_setr_ps(-0.5f, -0.5f, -0.5f, 1.0f));
    float center[4], diff[4];
    _mm_storeu_ps(center, mat4::Canonical(_mm_mul_ps(_mm_add_ps(a, b), _mm_set1_ps(0.5f))));
    _mm_storeu_ps(diff, _mm_sub_ps(a, b));
    BoundingSphere& sphere = At<BoundingSphere>(d.spheres, u);
    sphere.center[0] = center[0], sphere.center[1] = center[1], sphere.center[2] = center[2];
    sphere.radius = fmath::Canonical(
        0.5f * fmath::Sqrt(((diff[0] * diff[0] + diff[1] * diff[1]) + diff[2] * diff[2]) + diff[3] * diff[3]));
    // Cleared only after every output is written; the other bits stay.
    dirty = uint8_t(dirty & ~1u);
  });
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(BoxProjectorTransformJob)
