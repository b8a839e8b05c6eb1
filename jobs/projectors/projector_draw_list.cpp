// BoxProjectorDrawListJob: the projectors one camera draws (layer and distance tests), each with
// its two matrices and fade, split into sub-ranges of at most 250 items.
//
// Drawing stops when an output array is full; candidates that name no projector are skipped.
#include "frame/variant.h"
#include "math/float_math.h"
#include "projectors/projector_records.h"

namespace ks::jobs::KS_VARIANT_NS {

using namespace jobs::projectors;

namespace {

bool HasIndex(const ArrayView& view, int64_t index) { return view.elements && index >= 0 && index < view.length; }

template <typename T>
const T& Get(const ArrayView& view, int32_t index) {
  return static_cast<const T*>(view.elements)[index];
}

int64_t MinOf(int64_t a, int64_t b) { return a < b ? a : b; }

bool IsProjector(const BoxProjectorDrawListData& d, int32_t p) {
  return HasIndex(d.first_matrices, p) && HasIndex(d.second_matrices, p) && HasIndex(d.distances, p) &&
         HasIndex(d.params2, p) && HasIndex(d.params4, p) && HasIndex(d.layers, p) && HasIndex(d.fade_factors, p) &&
         HasIndex(d.spheres, p) && HasIndex(d.ids, p);
}

// clamp((limit - dist) / ((1 - fade start) × limit), 0, 1), the upper bound first. A zero or
// infinite fade range has no fade: the projector is drawn at full strength.
float FadeOf(float limit, float dist, float fade_start) {
  const float range = (1.0f - fade_start) * limit;
  float f = (range == 0.0f || fmath::Abs(range) == fmath::Infinity()) ? 1.0f : (limit - dist) / range;
  f = f < 1.0f ? f : 1.0f;
  return f > 0.0f ? f : 0.0f;
}

}  // namespace

void BoxProjectorDrawListJob(BoxProjectorDrawListData* data) {
  const BoxProjectorDrawListData& d = *data;
  const int64_t capacity = (d.out_first.elements && d.out_second.elements && d.out_ids.elements)
                               ? MinOf(d.out_first.length, MinOf(d.out_second.length, d.out_ids.length))
                               : 0;
  const int64_t range_capacity = d.out_subranges.elements ? d.out_subranges.length : 0;
  auto* out_first = static_cast<Matrix4*>(d.out_first.elements);
  auto* out_second = static_cast<Matrix4*>(d.out_second.elements);
  auto* out_ids = static_cast<int32_t*>(d.out_ids.elements);
  auto* out_ranges = static_cast<SubRange*>(d.out_subranges.elements);
  const int64_t candidates = d.candidates.elements ? MinOf(d.candidate_count, d.candidates.length) : 0;

  int32_t i = 0, c = 0, j = 0;
  for (int64_t k = 0; k < candidates; ++k) {
    // The open sub-range needs slot i, the item slot j.
    if (j >= capacity || i >= range_capacity) break;
    const int32_t p = Get<int32_t>(d.candidates, int32_t(k));
    if (!IsProjector(d, p)) continue;
    if (!((d.camera_layer_mask >> (Get<uint32_t>(d.layers, p) & 31)) & 1)) continue;
    const BoundingSphere& sphere = Get<BoundingSphere>(d.spheres, p);
    const float dx = d.camera_position[0] - sphere.center[0];
    const float dy = d.camera_position[1] - sphere.center[1];
    const float dz = d.camera_position[2] - sphere.center[2];
    const float dist = fmath::Sqrt((dx * dx + dy * dy) + dz * dz);
    const DrawDistance& distance = Get<DrawDistance>(d.distances, p);
    const float own = distance.own, job = d.distance_limit;
    const float limit = (fmath::IsNaN(job) ? own : (own < job ? own : job)) + sphere.radius;
    if (dist > limit) continue;

    out_first[j] = Get<Matrix4>(d.first_matrices, p);
    const float* second = Get<Matrix4>(d.second_matrices, p).m;
    const float* p2 = Get<Float2>(d.params2, p).v;
    const float* p4 = Get<Float4>(d.params4, p).v;
    float* out = out_second[j].m;
    for (int col = 0; col < 3; ++col) {
      out[4 * col + 0] = second[4 * col + 0];
      out[4 * col + 1] = second[4 * col + 1];
      out[4 * col + 2] = second[4 * col + 2];
      out[4 * col + 3] = p4[col];
    }
    out[12] = fmath::Canonical(FadeOf(limit, dist, distance.fade_start) * Get<float>(d.fade_factors, p));
    out[13] = p2[0], out[14] = p2[1], out[15] = p4[3];
    out_ids[j] = Get<int32_t>(d.ids, p);
    ++j;
    if (j - c >= kSubRangeItems) {
      out_ranges[i++] = {c, j};
      c = j;
    }
  }
  if (c != j) out_ranges[i++] = {c, j};
  if (d.out_subrange_count) *d.out_subrange_count = i;
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(BoxProjectorDrawListJob)
