// PointBoundsJob: centre and extents of a point set in the xy plane.
#include "frame/variant.h"
#include "geometry2d/shape_support.h"

namespace ks::jobs::KS_VARIANT_NS {

// Scans every point once for the x and y minimum and maximum. The centre is the minimum plus half
// the span, and the extent is half the span; z is 0 in both. For example, xs 2 and 6 give extent 2
// and centre 4.
void PointBoundsJob(const ArrayView* point_list, PointBounds* output) {
  const int32_t n = ViewLength(point_list);
  const Point3* points = ViewElements<Point3>(point_list);
  // A null or empty list gives all-zero bounds instead of infinite ones.
  if (n == 0) {
    FillBytes(output, 0, sizeof(PointBounds));
    return;
  }
  float min_x = __builtin_inff(), min_y = __builtin_inff();
  float max_x = -__builtin_inff(), max_y = -__builtin_inff();
  for (int32_t i = 0; i < n; ++i) {
    min_x = points[i].x < min_x ? points[i].x : min_x;
    min_y = points[i].y < min_y ? points[i].y : min_y;
    max_x = points[i].x > max_x ? points[i].x : max_x;
    max_y = points[i].y > max_y ? points[i].y : max_y;
  }
  const float extent_x = (max_x - min_x) * 0.5f;
  const float extent_y = (max_y - min_y) * 0.5f;
  *output = {{min_x + extent_x, min_y + extent_y, 0.0f}, {extent_x, extent_y, 0.0f}};
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(PointBoundsJob)
