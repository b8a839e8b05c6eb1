// BoxTransformBoundsJob: the bounds of each item's box under the product of two table matrices,
// taken over all eight corners.
#include <xmmintrin.h>

#include "frame/variant.h"
#include "math/matrix4.h"
#include "skinning/skin_common.h"
#include "skinning/skin_records.h"

namespace ks::jobs::KS_VARIANT_NS {

using namespace skinning;

// Each stolen index i is one item: its box is mapped through the product of matrices_x[x] and
// matrices_y[y], and the box spanned by the component-wise minimum and maximum of its eight mapped
// corners is written to output[i].
void BoxTransformBoundsJob(BoxTransformBoundsData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const auto* ids_x = Elements<const int32_t>(data->ids_x);
  const auto* ids_y = Elements<const int32_t>(data->ids_y);
  const auto* boxes = Elements<const BoxBounds>(data->boxes);
  const auto* matrices_x = Elements<const Matrix4>(data->matrices_x);
  const auto* matrices_y = Elements<const Matrix4>(data->matrices_y);
  // The output array is reached through one more pointer; a null holder or a null array ends the
  // job before any item is read.
  BoxBounds* output = data->output ? *data->output : nullptr;
  if (!output) return;
  ForEachStolenIndex(ranges, job_index, [&](int32_t i) {
    if (!InView(data->ids_x, i) || !InView(data->ids_y, i) || !InView(data->boxes, i)) return;
    // Unknown ids and negative indexes leave the item's output untouched.
    const int32_t x = LookupId(data->map_x, ids_x[i]);
    const int32_t y = LookupId(data->map_y, ids_y[i]);
    // Both indexes must lie inside their tables; otherwise output[i] keeps whatever it held.
    if (!IsTableIndex(x, data->matrices_x.length) || !IsTableIndex(y, data->matrices_y.length)) return;
    if (!matrices_x || !matrices_y) return;
    float t[16];
    mat4::Multiply(matrices_x[x].m, matrices_y[y].m, t);
    const mat4::Columns m = mat4::Load(t);
    const BoxBounds& box = boxes[i];
    // Each row picks one sign per axis, so corner c is center plus or minus extents; the eight
    // rows cover every sign combination once.
    static constexpr float kSigns[8][3] = {{1, 1, 1},  {-1, 1, 1},  {-1, -1, 1},  {1, -1, 1},
                                           {1, 1, -1}, {-1, 1, -1}, {-1, -1, -1}, {1, -1, -1}};
    __m128 min = _mm_setzero_ps(), max = _mm_setzero_ps();
    for (int c = 0; c < 8; ++c) {
      const float cx = box.center[0] + kSigns[c][0] * box.extents[0];
      const float cy = box.center[1] + kSigns[c][1] * box.extents[1];
      const float cz = box.center[2] + kSigns[c][2] * box.extents[2];
      const __m128 p = mat4::TransformPoint(m, _mm_set1_ps(cx), _mm_set1_ps(cy), _mm_set1_ps(cz));
      // The first corner seeds min and max, so the zero start values never enter the result.
      min = c == 0 ? p : _mm_min_ps(p, min);
      max = c == 0 ? p : _mm_max_ps(p, max);
    }
    // Half the span becomes the new extents and its midpoint the new center: min x -1 and max x 3
    // give extent 2 and center 1.
    const __m128 extents = _mm_mul_ps(_mm_sub_ps(max, min), _mm_set1_ps(0.5f));
    float center[4], extent[4];
    _mm_storeu_ps(center, mat4::Canonical(_mm_add_ps(min, extents)));
    _mm_storeu_ps(extent, mat4::Canonical(extents));
    // Only three lanes are copied; the fourth lane of each vector is dropped.
    CopyBytes(output[i].center, center, 12);
    CopyBytes(output[i].extents, extent, 12);
  });
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(BoxTransformBoundsJob)
