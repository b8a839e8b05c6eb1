// Extrusion geometry of an outline: every edge i of an outline over p points gets four extra
// vertices p + 4i .. p + 4i + 3 (EdgeQuadPointsJob, PointRecordBuildJob) and nine indices, two
// triangles along the edge and one at its start (ContourIndexJob). Outputs are the caller's
// buffers; a call whose edges or buffers do not fit writes nothing.
#include "frame/variant.h"
#include "geometry2d/shape_support.h"

namespace ks::jobs::KS_VARIANT_NS {

int32_t EdgeQuadPointsJob(const ArrayView* point_list, const ArrayView* edge_list, void*, void*, ArrayView* output) {
  const int32_t k = ViewLength(edge_list);
  const Edge* edges = ViewElements<Edge>(edge_list);
  const int64_t p = ViewLength(point_list);
  const uint64_t* points = ViewElements<uint64_t>(point_list);
  if (!EdgesWithin(edges, k, p) || p + 4 * int64_t(k) > ViewLength(output)) return 0;
  auto* out = static_cast<uint64_t*>(output->elements);
  for (int32_t i = 0; i < k; ++i) {
    const uint64_t a = points[edges[i].a];
    const uint64_t b = points[edges[i].b];
    uint64_t* quad = out + p + 4 * int64_t(i);
    out[edges[i].a] = b;
    quad[0] = b;
    quad[1] = a;
    quad[2] = b;
    quad[3] = b;
  }
  return 4 * k;
}

void PointRecordBuildJob(const ArrayView* point_list, const ArrayView* edge_list, const ArrayView* pair_list,
                         ArrayView* output) {
  const int32_t p = ViewLength(point_list);
  const int32_t k = ViewLength(edge_list);
  const Point3* points = ViewElements<Point3>(point_list);
  const Edge* edges = ViewElements<Edge>(edge_list);
  const uint64_t* pairs = ViewElements<uint64_t>(pair_list);
  const int64_t total = int64_t(p) + 4 * int64_t(k);
  if (!EdgesWithin(edges, k, p) || total > ViewLength(pair_list) || total > ViewLength(output)) return;
  auto* out = static_cast<ShapeVertex*>(output->elements);
  auto vertex = [&](int64_t slot, const Point3& at, float tag) {
    ShapeVertex v = {at.x, at.y, 0.0f, tag, 0, 0, 0};
    CopyBytes(&v.w2, &pairs[slot], 8);
    out[slot] = v;
  };
  for (int32_t i = 0; i < p; ++i)
    vertex(i, points[i], -1.0f);
  for (int32_t i = 0; i < k; ++i) {
    const int64_t d = p + 4 * int64_t(i);
    const Point3& a = points[edges[i].a];
    const Point3& b = points[edges[i].b];
    vertex(d, a, 0.0f);
    vertex(d + 1, b, 0.0f);
    vertex(d + 2, a, 1.0f);
    vertex(d + 3, a, 3.0f);
  }
}

void ContourIndexJob(const ArrayView* vertices, const ArrayView* edge_list, const ArrayView* contour_starts, void*,
                     ArrayView* output) {
  const int32_t v = vertices && vertices->length > 0 ? vertices->length : 0;
  const int32_t n = ViewLength(edge_list);
  const Edge* edges = ViewElements<Edge>(edge_list);
  const int32_t count = CountContours(contour_starts, n);
  if (count <= 0) return;
  const int32_t* starts = ViewElements<int32_t>(contour_starts);
  const int32_t first = starts[0];
  const int64_t covered = int64_t(n) - first;
  if (!EdgesWithin(edges + first, int32_t(covered), v) || 9 * covered > ViewLength(output)) return;

  // Vertex numbers are taken modulo 65536 (the first extra vertex of an edge wraps); the second pass
  // adds 2 and 3 to the wrapped number without wrapping again. The indices themselves are int32.
  auto low16 = [](int64_t value) { return int32_t(value & 0xffff); };
  int32_t* out = static_cast<int32_t*>(output->elements);
  for (int32_t j = 0; j < count; ++j) {
    const ContourRange range = ContourAt(starts, count, j, n);
    for (int32_t e = range.begin; e < range.end; ++e) {
      const int32_t a = low16(edges[e].a), b = low16(edges[e].b);
      const int32_t d = low16(int64_t(v) + 4 * int64_t(e));
      const int32_t next = low16(d + 1);
      const int32_t indices[6] = {a, d, next, next, b, a};
      CopyBytes(out, indices, sizeof(indices));
      out += 6;
    }
    for (int32_t e = range.begin; e < range.end; ++e) {
      const int32_t d = low16(int64_t(v) + 4 * int64_t(e));
      out[0] = low16(edges[e].a);
      out[1] = d + 2;
      out[2] = d + 3;
      out += 3;
    }
  }
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(EdgeQuadPointsJob)
KS_JOB_ENTRY(PointRecordBuildJob)
KS_JOB_ENTRY(ContourIndexJob)
