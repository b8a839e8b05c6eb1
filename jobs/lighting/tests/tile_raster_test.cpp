#include "lighting/tile_raster.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "lighting/span_block.h"
#include "lighting_fixtures.h"

namespace ks::jobs::KS_VARIANT_NS::lighting {
namespace {

using namespace test;

// Largest value of a concave function on [lo, hi], by golden-section search.
template <class F>
double MaxConcave(double lo, double hi, F&& f) {
  const double k = 0.6180339887498949;
  double a = lo, b = hi;
  double x1 = b - k * (b - a), x2 = a + k * (b - a);
  double f1 = f(x1), f2 = f(x2);
  for (int i = 0; i < 64; ++i) {
    if (f1 < f2) {
      a = x1, x1 = x2, f1 = f2;
      x2 = a + k * (b - a), f2 = f(x2);
    } else {
      b = x2, x2 = x1, f2 = f1;
      x1 = b - k * (b - a), f1 = f(x1);
    }
  }
  return std::max({f1, f2, f(lo), f(hi)});
}

// A light in view space, for the reference.
struct ViewLight {
  double c[3], a[3];
  double r, half, cosHalf;
  bool spot;

  ViewLight(const LightRecord& light, const float* m) {
    double p[3] = {light.position[0], light.position[1], light.position[2]};
    ToView(m, p, c);
    double axis[3];
    UnitAxis(light, axis);
    double zero[3] = {0, 0, 0}, o[3], t[3];
    ToView(m, zero, o);
    ToView(m, axis, t);
    for (int i = 0; i < 3; ++i)
      a[i] = t[i] - o[i];
    r = light.range;
    half = light.spotAngle * kPi / 360.0;
    cosHalf = std::cos(half);
    spot = light.type == kLightSpot;
  }

  bool Inside(const double* p) const {
    double d[3] = {p[0] - c[0], p[1] - c[1], p[2] - c[2]};
    double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (len > r) return false;
    if (!spot || len == 0) return true;
    return d[0] * a[0] + d[1] * a[1] + d[2] * a[2] >= cosHalf * len;
  }

  // Points of the volume's boundary (and of its section by the near plane), in view space.
  template <class F>
  void ForSamples(const Grid& g, int steps, F&& f) const {
    double e[3], h[3];
    OrthoBasis(a, e, h);
    double capAngle = spot ? half : kPi;
    for (int i = 0; i <= steps; ++i) {
      double theta = capAngle * i / steps;
      for (int j = 0; j < 2 * steps; ++j) {
        double phi = kPi * j / steps;
        double dir[3];
        for (int k = 0; k < 3; ++k)
          dir[k] = std::cos(theta) * a[k] + std::sin(theta) * (std::cos(phi) * e[k] + std::sin(phi) * h[k]);
        double p[3] = {c[0] + r * dir[0], c[1] + r * dir[1], c[2] + r * dir[2]};
        f(p);
        if (spot && i == steps) {  // the cone's side, from the apex to the rim
          for (int s = 0; s < steps; ++s) {
            double t = r * s / steps;
            double q[3] = {c[0] + t * dir[0], c[1] + t * dir[1], c[2] + t * dir[2]};
            f(q);
          }
        }
      }
    }
    if (!g.ortho && c[2] - r < g.nearPlane && c[2] + r > g.nearPlane) {
      double s = std::sqrt(r * r - (g.nearPlane - c[2]) * (g.nearPlane - c[2]));
      for (int i = 0; i <= 2 * steps; ++i)
        for (int j = 0; j <= 2 * steps; ++j) {
          double p[3] = {c[0] - s + s * i / steps, c[1] - s + s * j / steps, g.nearPlane};
          if (Inside(p)) f(p);
        }
    }
  }

  // How deep a view-space point lies inside the volume: positive inside, negative outside. Both
  // the ball's and the cone's terms are concave in the point (spots open less than 180 degrees).
  double Margin(double x, double y, double d) const {
    double v[3] = {x - c[0], y - c[1], d - c[2]};
    double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    double m = r - len;
    if (spot) m = std::min(m, v[0] * a[0] + v[1] * a[1] + v[2] * a[2] - cosHalf * len);
    return m;
  }

  // Whether the volume meets the image rectangle [u0, u1] x [v0, v1] (one end of each may be
  // infinite), in front of the near plane in perspective. The points that project into the
  // rectangle form a convex set, so the largest margin over it is found by nested searches; this
  // finds contacts of any thinness, which a lattice of rays can step over.
  bool ReachesRect(const Grid& g, double u0, double u1, double v0, double v1) const {
    double dlo = c[2] - r, dhi = c[2] + r;
    if (!g.ortho) dlo = std::max(dlo, double(g.nearPlane));
    if (dlo > dhi) return false;
    // Lateral bounds at depth d; an infinite end becomes a parallel bound beyond the ball, so the
    // domain stays convex and finite.
    auto bounds = [&](double lo, double hi, double centre, double d, double& from, double& to) {
      auto at = [&](double t, double depth) { return g.ortho ? t : t * depth; };
      if (std::isinf(lo) || std::isinf(hi)) {
        double end = std::isinf(lo) ? hi : lo;
        double width = 2 * r + std::max(std::fabs(at(end, dlo) - centre), std::fabs(at(end, dhi) - centre));
        from = std::isinf(lo) ? at(hi, d) - width : at(lo, d);
        to = std::isinf(lo) ? at(hi, d) : at(lo, d) + width;
      } else {
        from = at(lo, d);
        to = at(hi, d);
      }
    };
    double best = MaxConcave(dlo, dhi, [&](double d) {
      double y0, y1, x0, x1;
      bounds(v0, v1, c[1], d, y0, y1);
      bounds(u0, u1, c[0], d, x0, x1);
      return MaxConcave(y0, y1,
                        [&](double y) { return MaxConcave(x0, x1, [&](double x) { return Margin(x, y, d); }); });
    });
    return best >= 0;
  }

  // Whether the ray through (u, v) meets the volume (in front of the near plane in perspective).
  bool RayHits(const Grid& g, double u, double v) const {
    double o[3], w[3];
    if (g.ortho) {
      o[0] = u, o[1] = v, o[2] = 0, w[0] = 0, w[1] = 0, w[2] = 1;
    } else {
      o[0] = o[1] = o[2] = 0, w[0] = u, w[1] = v, w[2] = 1;
    }
    double oc[3] = {o[0] - c[0], o[1] - c[1], o[2] - c[2]};
    double A = w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
    double B = 2 * (oc[0] * w[0] + oc[1] * w[1] + oc[2] * w[2]);
    double C = oc[0] * oc[0] + oc[1] * oc[1] + oc[2] * oc[2] - r * r;
    double disc = B * B - 4 * A * C;
    if (disc < 0) return false;
    double t0 = (-B - std::sqrt(disc)) / (2 * A), t1 = (-B + std::sqrt(disc)) / (2 * A);
    if (!g.ortho) t0 = std::max(t0, double(g.nearPlane));
    if (t1 < t0) return false;
    if (!spot) return true;
    for (int i = 0; i <= 256; ++i) {
      double t = t0 + (t1 - t0) * i / 256;
      double p[3] = {o[0] + t * w[0], o[1] + t * w[1], o[2] + t * w[2]};
      if (Inside(p)) return true;
    }
    return false;
  }
};

// A light as the span check sees it.
struct SeenLight {
  const ViewLight& light;
  const Grid& g;
  bool Hits(double u, double v) const { return light.RayHits(g, u, v); }
  bool ReachesRect(double u0, double u1, double v0, double v1) const { return light.ReachesRect(g, u0, u1, v0, v1); }
};

// Positions to probe along one axis of tile `index`: a lattice inside a grid tile, or for the
// index just off the grid (-1 or count) points stepping ever farther out, standing for all of it.
std::vector<double> ProbePositions(long index, long count) {
  std::vector<double> t;
  if (index >= 0 && index < count) {
    for (int i = 0; i <= 16; ++i)
      t.push_back(index + i / 16.0);
  } else {
    double edge = index < 0 ? 0.0 : double(count), dir = index < 0 ? -1.0 : 1.0;
    for (int k = 0; k < 4000; ++k)
      t.push_back(edge + dir * 0.5 * k);
    for (int k = 0; k < 60; ++k)
      t.push_back(edge + dir * 2000.0 * std::pow(1.25, k));
  }
  return t;
}

// Image coordinates of tile column or row position t.
double ImageU(const Grid& g, double t) { return (t / g.tileScale - g.biasX) / g.scaleX; }
double ImageV(const Grid& g, double t) { return (t / g.tileScale - g.biasY) / g.scaleY; }

// Whether the volume reaches tile (col, row): first by rays through probe points of the tile,
// then, for contacts thinner than the probe spacing, by the volume's exact rectangle test. The
// tiles just off the grid (-1 and the count) stand for everything beyond the grid's edge.
template <class Volume>
bool TileReached(const Grid& g, long col, long row, const Volume& volume) {
  for (double tx : ProbePositions(col, g.cols))
    for (double ty : ProbePositions(row, g.rows))
      if (volume.Hits(ImageU(g, tx), ImageV(g, ty))) return true;
  double u0 = col < 0 ? -INFINITY : ImageU(g, col), u1 = col >= g.cols ? INFINITY : ImageU(g, col + 1);
  double v0 = row < 0 ? -INFINITY : ImageV(g, row), v1 = row >= g.rows ? INFINITY : ImageV(g, row + 1);
  return volume.ReachesRect(u0, u1, v0, v1);
}

// The job's spans must hold every reached tile, and each end of a span must lie at most one tile
// beyond a reached one. Truncation puts points up to a tile below the grid into row 0 (and above
// it into the last row), so the edge rows may also lean on the row just off the grid.
template <class Volume>
void CheckSpans(const Grid& g, const std::vector<TileRowSpan>& block, const Reference& ref, const Volume& volume,
                const char* what, int item) {
  for (long row = 0; row < g.rows; ++row) {
    TileRowSpan s = block[1 + row];
    const auto& in = ref.inGrid[row];
    if (!in.Empty()) {
      ASSERT_TRUE(s.min <= in.min && s.max >= in.max) << what << " " << item << " row " << row << " span " << s.min
                                                      << ".." << s.max << " misses " << in.min << ".." << in.max;
    }
    if (s.min > s.max) continue;
    std::vector<long> rowsToTry = {row};
    if (row == 0) rowsToTry.push_back(-1);
    if (row == g.rows - 1) rowsToTry.push_back(g.rows);
    bool lowOk = false, highOk = false;
    for (long r : rowsToTry) {
      const auto& near = ref.Near(r);
      lowOk = lowOk || (!near.Empty() && near.min <= s.min + 1) || TileReached(g, s.min, r, volume) ||
              TileReached(g, s.min + 1, r, volume) || (s.min <= 1 && TileReached(g, -1, r, volume));
      highOk = highOk || (!near.Empty() && near.max >= s.max - 1) || TileReached(g, s.max, r, volume) ||
               TileReached(g, s.max - 1, r, volume) || (s.max >= g.cols - 2 && TileReached(g, g.cols, r, volume));
    }
    ASSERT_TRUE(lowOk && highOk) << what << " " << item << " row " << row << " span " << s.min << ".." << s.max
                                 << " reference " << ref.Near(row).min << ".." << ref.Near(row).max;
  }
  if (!ref.rows.Empty()) {
    ASSERT_TRUE(block[0].min <= ref.rows.min && block[0].max >= ref.rows.max) << what << " " << item << " rows";
  }
}

// A light placed in view space and moved to the world through the inverse view matrix.
LightRecord RandomLight(std::mt19937& rng, const ViewMatrix& view, const Grid& g) {
  std::uniform_real_distribution<double> unit(-1, 1), u01(0, 1);
  double r = 0.05 + 12 * u01(rng) * u01(rng);
  double d = -3 + 40 * u01(rng) * u01(rng);
  double reach = std::max(d, 1.0) * (g.ortho ? 1.0 : g.tanY) * 1.6 + r;
  double q[3] = {unit(rng) * reach, unit(rng) * reach, -d};
  double t[3] = {q[0] - view.m[12], q[1] - view.m[13], q[2] - view.m[14]};
  float world[3], axis[3];
  double ax[3] = {unit(rng), unit(rng), unit(rng)};
  for (int i = 0; i < 3; ++i) {  // world = R^T (q - t); the axis only needs a direction
    world[i] = float(view.m[i * 4] * t[0] + view.m[i * 4 + 1] * t[1] + view.m[i * 4 + 2] * t[2]);
    axis[i] = float(ax[i]);
  }
  int type = u01(rng) < 0.5 ? kLightPoint : kLightSpot;
  float angle = float(1 + 178 * u01(rng));
  return MakeLight(type, {world[0], world[1], world[2]}, {axis[0], axis[1], axis[2]}, float(r), angle);
}

struct GridCase {
  int cols, rows;
  bool ortho;
};

constexpr GridCase kGrids[] = {{4, 4, false}, {16, 9, false}, {60, 34, false}, {240, 135, false},
                               {4, 4, true},  {32, 18, true}, {240, 135, true}};

// A view of the case's grid with a random field of view (or orthographic height) and near plane.
// The draws are sequenced one by one: the order in which a compiler evaluates call arguments is
// unspecified, and every compiler must test the same views.
Grid RandomGrid(std::mt19937& rng, const GridCase& gc) {
  std::uniform_real_distribution<float> fov(0.3f, 1.5f), nearDist(0.05f, 1.0f), orthoHalf(2, 30);
  float halfHeight = gc.ortho ? orthoHalf(rng) : fov(rng);
  float nearPlane = nearDist(rng);
  return Grid::Make(gc.cols, gc.rows, gc.ortho, halfHeight, nearPlane);
}

TEST(LightTileRaster, LightSpansHoldTheBruteForceReferenceAndStayTight) {
  std::mt19937 rng(1234);
  int item = 0;
  for (const GridCase& gc : kGrids) {
    for (int n = 0; n < 600; ++n, ++item) {
      Grid g = RandomGrid(rng, gc);
      ViewMatrix view = RandomView(rng);
      LightRecord light = RandomLight(rng, view, g);
      std::vector<TileRowSpan> block(g.rows + 1);
      ClearSpanBlock(block.data(), g.rows + 1);
      RasterizeLight(g.View(view.m), light, block.data());

      ViewLight vl(light, view.m);
      Reference ref(g.rows);
      vl.ForSamples(g, 40, [&](const double* p) { ref.AddView(g, p); });
      SCOPED_TRACE(::testing::Message() << "light at " << vl.c[0] << " " << vl.c[1] << " " << vl.c[2] << " axis "
                                        << vl.a[0] << " " << vl.a[1] << " " << vl.a[2] << " range " << vl.r << " angle "
                                        << light.spotAngle << " near " << g.nearPlane << " tan " << g.tanY << " word0 "
                                        << block[0].min << ".." << block[0].max);
      CheckSpans(g, block, ref, SeenLight{vl, g}, light.type == kLightSpot ? "spot" : "point", item);
    }
  }
}

std::vector<TileRowSpan> RasterOne(const Grid& g, const LightRecord& light) {
  std::vector<TileRowSpan> block(g.rows + 1);
  ClearSpanBlock(block.data(), g.rows + 1);
  RasterizeLight(g.View(kIdentity), light, block.data());
  return block;
}

TEST(LightTileRaster, PointLightInsideOneTileMarksOnlyThatTile) {
  Grid g = Grid::Make(4, 4, false, 1.0f, 0.1f);  // u and v from -1 to 1, half a unit per tile
  // At depth 10 the centre projects to (0.25, -0.25): column 2, row 1.
  std::vector<TileRowSpan> block = RasterOne(g, MakeLight(kLightPoint, {2.5f, -2.5f, -10}, {0, 0, -1}, 0.5f));
  EXPECT_EQ(block[0].min, 1);
  EXPECT_EQ(block[0].max, 1);
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(block[1 + r].min, r == 1 ? 2 : 32767) << r;
    EXPECT_EQ(block[1 + r].max, r == 1 ? 2 : -32768) << r;
  }
}

// A point far outside the grid sideways marks the edge column of its row: far right the last
// column (its column would not fit in 32 bits), far left column 0; a u that is not a number
// converts as the integer minimum does, to column 0.
TEST(LightTileRaster, PointsFarOutsideTheGridMarkTheEdgeColumn) {
  Grid g = Grid::Make(4, 4, false, 1.0f, 0.1f);
  const TileRasterView view = g.View(kIdentity);
  const struct {
    float u;
    int16_t column;
  } cases[] = {{1e12f, 3},
               {3.0e9f, 3},
               {std::numeric_limits<float>::infinity(), 3},
               {-1e12f, 0},
               {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const auto& c : cases) {
    std::vector<TileRowSpan> block(g.rows + 1);
    ClearSpanBlock(block.data(), g.rows + 1);
    SpanBlock span{view, block.data()};
    span.MarkTilePoint(c.u, -0.25f);  // row 1
    EXPECT_EQ(block[2].min, c.column) << c.u;
    EXPECT_EQ(block[2].max, c.column) << c.u;
  }
}

TEST(LightTileRaster, UnknownTypesAndLightsBehindTheNearPlaneLeaveTheBlockEmpty) {
  Grid g = Grid::Make(4, 4, false, 1.0f, 0.5f);
  const LightRecord lights[] = {MakeLight(1, {0, 0, -10}, {0, 0, -1}, 3), MakeLight(7, {0, 0, -10}, {0, 0, -1}, 3),
                                MakeLight(kLightPoint, {0, 0, 3}, {0, 0, -1}, 2),
                                MakeLight(kLightSpot, {0, 0, -0.2f}, {0, 0, -1}, 0.2f, 40)};
  for (const LightRecord& light : lights) {
    for (TileRowSpan w : RasterOne(g, light)) {
      uint32_t word;
      std::memcpy(&word, &w, 4);
      EXPECT_EQ(word, jobs::lighting::kEmptySpanWord) << light.type;
    }
  }
}

TEST(LightTileRaster, SphereReachingBelowTheViewFillsRowsFromZero) {
  Grid g = Grid::Make(8, 8, false, 1.0f, 0.1f);  // a quarter unit per tile
  // Centre at v = -1.2 (below the grid); the upper tangent lies at v = -0.52, in row 1.
  std::vector<TileRowSpan> block = RasterOne(g, MakeLight(kLightPoint, {0, -12, -10}, {0, 0, -1}, 6.0f));
  EXPECT_EQ(block[0].min, 0);
  EXPECT_EQ(block[0].max, 1);
  // Row 0 is the widest: the sphere's widest part lies below the grid.
  EXPECT_LE(block[1].min, block[2].min);
  EXPECT_GE(block[1].max, block[2].max);
  EXPECT_LT(block[1].min, 3);
  EXPECT_GT(block[1].max, 4);
  for (int r = 2; r < 8; ++r)
    EXPECT_GT(block[1 + r].min, block[1 + r].max) << r;
}

// A box in view space: its corners, their projection and the exact hull of the visible part.
struct ViewBox {
  std::vector<std::array<double, 2>> hull;  // counter-clockwise

  ViewBox(const ProbeBoxRecord& box, const double* q, const float* m, const Grid& g) {
    double corners[8][3];
    for (int k = 0; k < 8; ++k) {
      double local[3] = {(k & 4 ? 1 : -1) * double(box.halfExtents[0]), (k & 2 ? 1 : -1) * double(box.halfExtents[1]),
                         (k & 1 ? 1 : -1) * double(box.halfExtents[2])};
      double t[3] = {2 * (q[1] * local[2] - q[2] * local[1]), 2 * (q[2] * local[0] - q[0] * local[2]),
                     2 * (q[0] * local[1] - q[1] * local[0])};
      double world[3] = {box.center[0] + local[0] + q[3] * t[0] + (q[1] * t[2] - q[2] * t[1]),
                         box.center[1] + local[1] + q[3] * t[1] + (q[2] * t[0] - q[0] * t[2]),
                         box.center[2] + local[2] + q[3] * t[2] + (q[0] * t[1] - q[1] * t[0])};
      ToView(m, world, corners[k]);
    }
    std::vector<std::array<double, 2>> points;
    auto project = [&](const double* p) {
      points.push_back(g.ortho ? std::array<double, 2>{p[0], p[1]} : std::array<double, 2>{p[0] / p[2], p[1] / p[2]});
    };
    for (int k = 0; k < 8; ++k)
      if (corners[k][2] >= g.nearPlane) project(corners[k]);
    for (int a = 0; a < 8; ++a)
      for (int bit = 0; bit < 3; ++bit) {
        int b = a ^ (1 << bit);
        if (b < a) continue;
        bool fa = corners[a][2] >= g.nearPlane, fb = corners[b][2] >= g.nearPlane;
        if (fa == fb) continue;
        double t = (g.nearPlane - corners[a][2]) / (corners[b][2] - corners[a][2]);
        double p[3];
        for (int i = 0; i < 3; ++i)
          p[i] = corners[a][i] + t * (corners[b][i] - corners[a][i]);
        project(p);
      }
    // Monotone chain.
    if (points.empty()) return;
    std::sort(points.begin(), points.end());
    auto cross = [](const auto& o, const auto& a, const auto& b) {
      return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
    };
    std::vector<std::array<double, 2>> h(2 * points.size() + 1);
    size_t k = 0;
    for (size_t i = 0; i < points.size(); ++i) {
      while (k >= 2 && cross(h[k - 2], h[k - 1], points[i]) <= 0)
        --k;
      h[k++] = points[i];
    }
    for (size_t i = points.size() - 1, t = k + 1; i-- > 0;) {
      while (k >= t && cross(h[k - 2], h[k - 1], points[i]) <= 0)
        --k;
      h[k++] = points[i];
    }
    h.resize(points.size() > 1 ? k - 1 : points.size());
    hull = h;
  }

  bool Hits(double u, double v) const { return Contains(u, v); }

  // Whether the hull meets the rectangle [u0, u1] x [v0, v1] (ends may be infinite): no axis of
  // the rectangle nor edge of the hull separates them.
  bool ReachesRect(double u0, double u1, double v0, double v1) const {
    if (hull.size() < 3) return false;
    double umin = INFINITY, umax = -INFINITY, vmin = INFINITY, vmax = -INFINITY;
    for (const auto& p : hull) {
      umin = std::min(umin, p[0]), umax = std::max(umax, p[0]);
      vmin = std::min(vmin, p[1]), vmax = std::max(vmax, p[1]);
    }
    if (umax < u0 || umin > u1 || vmax < v0 || vmin > v1) return false;
    for (size_t i = 0; i < hull.size(); ++i) {
      const auto& a = hull[i];
      const auto& b = hull[(i + 1) % hull.size()];
      // The rectangle's point farthest to the left of the edge a->b (the hull's inside).
      double eu = b[0] - a[0], ev = b[1] - a[1];
      double best = 0;
      if (ev != 0) best += -ev * ((-ev > 0 ? u1 : u0) - a[0]);
      if (eu != 0) best += eu * ((eu > 0 ? v1 : v0) - a[1]);
      if (best < -1e-12) return false;
    }
    return true;
  }

  bool Contains(double u, double v) const {
    if (hull.empty()) return false;
    if (hull.size() < 3) return false;
    for (size_t i = 0; i < hull.size(); ++i) {
      const auto& a = hull[i];
      const auto& b = hull[(i + 1) % hull.size()];
      if ((b[0] - a[0]) * (v - a[1]) - (b[1] - a[1]) * (u - a[0]) < -1e-12) return false;
    }
    return true;
  }

  // The reference tiles: for each row strip from -1 to rows, the hull clipped to the strip. A tile
  // counts when the hull reaches into it by more than single-precision rounding (kEps tiles).
  void Fill(const Grid& g, Reference& ref) const {
    constexpr double kEps = 2e-3;
    for (long row = -1; row <= g.rows; ++row) {
      double v0 = ((row + kEps) / g.tileScale - g.biasY) / g.scaleY;
      double v1 = ((row + 1 - kEps) / g.tileScale - g.biasY) / g.scaleY;
      double umin = INFINITY, umax = -INFINITY;
      for (size_t i = 0; i < hull.size(); ++i) {
        const auto& a = hull[i];
        const auto& b = hull[(i + 1) % hull.size()];
        if (a[1] >= v0 && a[1] < v1) umin = std::min(umin, a[0]), umax = std::max(umax, a[0]);
        for (double vb : {v0, v1}) {
          if ((a[1] - vb) * (b[1] - vb) > 0 || a[1] == b[1]) continue;
          double u = a[0] + (vb - a[1]) / (b[1] - a[1]) * (b[0] - a[0]);
          if (vb == v1 && a[1] != vb && b[1] != vb) {
            umin = std::min(umin, u), umax = std::max(umax, u);
          } else if (vb == v0) {
            umin = std::min(umin, u), umax = std::max(umax, u);
          }
        }
      }
      if (umin > umax) continue;
      auto col = [&](double u, double nudge) {
        double c = std::floor((u * g.scaleX + g.biasX) * g.tileScale + nudge);
        return long(std::clamp(c, -1.0, double(g.cols)));
      };
      for (long c = col(umin, kEps); c <= col(umax, -kEps); ++c)
        ref.Add(g, c, row);
    }
  }
};

TEST(LightTileRaster, BoxSpansHoldTheExactHullAndStayTight) {
  test::StandIn standIn;
  std::mt19937 rng(77);
  int item = 0;
  for (const GridCase& gc : kGrids) {
    for (int n = 0; n < 400; ++n, ++item) {
      std::uniform_real_distribution<double> u01(0, 1), unit(-1, 1);
      Grid g = RandomGrid(rng, gc);
      ViewMatrix view = RandomView(rng);
      LightRecord place = RandomLight(rng, view, g);  // borrow a light's placement for the centre
      float half[3];
      for (float& h : half)
        h = float(0.02 + 6 * u01(rng) * u01(rng));
      ProbeBoxRecord box =
          MakeBox({place.position[0], place.position[1], place.position[2]}, {half[0], half[1], half[2]});
      std::normal_distribution<double> nd(0, 1);
      double q[4] = {nd(rng), nd(rng), nd(rng), nd(rng)};
      double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
      for (double& c : q)
        c /= len;
      QuaternionToMatrix(q, box.matrix);
      const bool rotate = n % 4 != 0;
      const double none[4] = {0, 0, 0, 1};

      std::vector<TileRowSpan> block(g.rows + 1);
      ClearSpanBlock(block.data(), g.rows + 1);
      ASSERT_TRUE(RasterizeBox(g.View(view.m), box, rotate, block.data()));
      ViewBox vb(box, rotate ? q : none, view.m, g);
      Reference ref(g.rows);
      vb.Fill(g, ref);
      SCOPED_TRACE(::testing::Message() << "hull of " << vb.hull.size() << " near " << g.nearPlane << " word0 "
                                        << block[0].min << ".." << block[0].max);
      CheckSpans(g, block, ref, vb, "box", item);
    }
  }
  EXPECT_EQ(standIn.engine.allocators().LiveCount(kAllocatorTemp), 0u);
}

// An axis-aligned box whose hull has a horizontal top edge lying exactly on a row boundary (the
// near face's top at v = 4 / 8 = 0.5, tile row position 3.0): the spans hold the exact hull and
// the edge with no height divides by nothing.
TEST(LightTileRaster, HorizontalHullEdgeOnARowBoundary) {
  test::StandIn standIn;
  Grid g = Grid::Make(4, 4, false, 1.0f, 0.1f);  // tile row position = 2v + 2
  const ProbeBoxRecord box = MakeBox({0.3f, 3.0f, -9.0f}, {1.0f, 1.0f, 1.0f});
  const double none[4] = {0, 0, 0, 1};
  std::vector<TileRowSpan> block(g.rows + 1);
  ClearSpanBlock(block.data(), g.rows + 1);
  ASSERT_TRUE(RasterizeBox(g.View(kIdentity), box, false, block.data()));
  ViewBox vb(box, none, kIdentity, g);
  Reference ref(g.rows);
  vb.Fill(g, ref);
  CheckSpans(g, block, ref, vb, "box", 0);
  EXPECT_EQ(block[0].min, 2);
  EXPECT_LE(block[0].max, 3);
  for (TileRowSpan span : block) {
    EXPECT_GE(span.max, span.min == 32767 ? -32768 : span.min);
  }
  EXPECT_EQ(standIn.engine.allocators().LiveCount(kAllocatorTemp), 0u);
}

}  // namespace
}  // namespace ks::jobs::KS_VARIANT_NS::lighting
