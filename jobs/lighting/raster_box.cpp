// Box path: the eight corners, clipped by the near plane, projected, and wrapped in their convex
// hull; the rows come from the hull's vertices, the columns of each boundary from its edges.
#include "lighting/span_block.h"
#include "lighting/view_space.h"

namespace ks::jobs::KS_VARIANT_NS::lighting {

namespace {

struct Point2 {
  float u, v;
};

// The twelve box edges, as four corners with their three neighbours each.
constexpr int kEdges[12][2] = {{0, 4}, {0, 2}, {0, 1}, {3, 7}, {3, 1}, {3, 2},
                               {5, 1}, {5, 7}, {5, 4}, {6, 2}, {6, 4}, {6, 7}};
constexpr int kMaxPoints = 20;  // 8 corners and 12 edge crossings

// Zero-filled scratch from the engine's temporary allocator; null when the engine has none.
void* TakeScratch(uint64_t bytes) {
  void* p = MallocTrackedRaw(bytes, 4, kAllocatorTemp);
  if (p) FillBytes(p, 0, bytes);
  return p;
}

void ReleaseScratch(void* p) {
  if (p) FreeTracked(p, kAllocatorTemp);
}

float Cross2(Point2 o, Point2 a, Point2 b) { return (a.u - o.u) * (b.v - o.v) - (a.v - o.v) * (b.u - o.u); }
float Distance2(Point2 a, Point2 b) { return (b.u - a.u) * (b.u - a.u) + (b.v - a.v) * (b.v - a.v); }

}  // namespace

bool RasterizeBox(const TileRasterView& view, const ProbeBoxRecord& box, bool rotate, TileRowSpan* words) {
  float q[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  if (rotate) {
    float matrix[16];
    for (int i = 0; i < 16; ++i)
      matrix[i] = box.matrix[i];
    q[3] = 0.0f;
    GetMatrixRotation(matrix, q);
  }
  auto* corners = static_cast<Vec3*>(TakeScratch(8 * sizeof(Vec3)));
  auto* points = static_cast<Point2*>(TakeScratch(kMaxPoints * sizeof(Point2)));
  if (!corners || !points) {
    ReleaseScratch(points);
    ReleaseScratch(corners);
    return false;
  }

  const float nearPlane = view.nearPlane;
  int n = 0;
  int leftmost = 0;
  auto append = [&](Vec3 p) {
    Point2 projected = view.orthographic ? Point2{p.x, p.y} : Point2{p.x / p.d, p.y / p.d};
    if (projected.u < points[leftmost].u || n == 0) leftmost = n;
    points[n++] = projected;
  };
  for (int k = 0; k < 8; ++k) {
    float world[3];
    BoxCorner(box.center, box.halfExtents, q, k, world);
    corners[k] = PointToView(view.worldToView, world);
    if (corners[k].d >= nearPlane) append(corners[k]);
  }
  for (const auto& edge : kEdges) {
    Vec3 from = corners[edge[0]], to = corners[edge[1]];
    bool fromInFront = from.d >= nearPlane, toInFront = to.d >= nearPlane;
    if (fromInFront == toInFront) continue;
    float t = (nearPlane - from.d) / (to.d - from.d);
    append(from + t * (to - from));
  }

  bool ok = true;
  Point2* hull = nullptr;
  if (n > 0) {
    hull = static_cast<Point2*>(TakeScratch(uint64_t(n) * sizeof(Point2)));
    ok = hull != nullptr;
  }
  if (ok && n > 0) {
    SpanBlock block{view, words};
    // Gift wrapping from the leftmost point; a collinear candidate loses to a farther one.
    int hullSize = 0;
    int current = leftmost;
    for (;;) {
      Point2 w = points[current];
      block.MarkTilePoint(w.u, w.v);
      hull[hullSize++] = w;
      int candidate = 0;
      for (int j = 0; j < n; ++j) {
        if (candidate == current) {
          candidate = j;
          continue;
        }
        float cross = Cross2(w, points[candidate], points[j]);
        if (cross > 0.0f || (cross == 0.0f && Distance2(w, points[j]) > Distance2(w, points[candidate]))) {
          candidate = j;
        }
      }
      if (candidate == leftmost || hullSize == n) break;
      current = candidate;
    }

    block.SweepRows([&](int32_t p) {
      float planeY = block.PlaneY(p);
      TileRowSpan span = kEmptySpan;
      for (int i = 0; i < hullSize; ++i) {
        Point2 from = hull[i], to = hull[i + 1 < hullSize ? i + 1 : 0];
        float t = (planeY - from.v) / (to.v - from.v);
        // A boundary along a horizontal edge (0/0) adds nothing: its ends are counted by the
        // neighbouring edges.
        if (t >= 0.0f && t <= 1.0f) block.AddPlaneColumn(span, (from.u + t * (to.u - from.u)));
      }
      return span;
    });
    block.StoreRowRange();
  }

  ReleaseScratch(hull);
  ReleaseScratch(points);
  ReleaseScratch(corners);
  return ok;
}

}  // namespace ks::jobs::KS_VARIANT_NS::lighting
