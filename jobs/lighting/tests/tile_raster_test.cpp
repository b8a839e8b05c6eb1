#include "lighting/tile_raster.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "lighting_fixtures.h"

namespace ks::jobs::KS_VARIANT_NS::lighting {
namespace {

using namespace test;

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
    for (int i = 0; i < 3; ++i) a[i] = t[i] - o[i];
    r = light.range;
    half = light.spotAngle * M_PI / 360.0;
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
    double capAngle = spot ? half : M_PI;
    for (int i = 0; i <= steps; ++i) {
      double theta = capAngle * i / steps;
      for (int j = 0; j < 2 * steps; ++j) {
        double phi = M_PI * j / steps;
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

// Positions to probe along one axis of tile `index`: a lattice inside a grid tile, or for the
// index just off the grid (-1 or count) points stepping ever farther out, standing for all of it.
std::vector<double> ProbePositions(long index, long count) {
  std::vector<double> t;
  if (index >= 0 && index < count) {
    for (int i = 0; i <= 16; ++i) t.push_back(index + i / 16.0);
  } else {
    double edge = index < 0 ? 0.0 : double(count), dir = index < 0 ? -1.0 : 1.0;
    for (int k = 0; k < 4000; ++k) t.push_back(edge + dir * 0.5 * k);
    for (int k = 0; k < 60; ++k) t.push_back(edge + dir * 2000.0 * std::pow(1.25, k));
  }
  return t;
}

// Whether the volume reaches tile (col, row), by rays through probe points of the tile.
template <class Hit>
bool TileReached(const Grid& g, long col, long row, Hit&& hits) {
  for (double tx : ProbePositions(col, g.cols))
    for (double ty : ProbePositions(row, g.rows)) {
      double px = tx / g.tileScale, py = ty / g.tileScale;
      if (hits((px - g.biasX) / g.scaleX, (py - g.biasY) / g.scaleY)) return true;
    }
  return false;
}

// The job's spans must hold every reached tile, and each end of a span must lie at most one tile
// beyond a reached one. Truncation puts points up to a tile below the grid into row 0 (and above
// it into the last row), so the edge rows may also lean on the row just off the grid.
template <class Hit>
void CheckSpans(const Grid& g, const std::vector<TileRowSpan>& block, const Reference& ref, Hit&& hits,
                const char* what, int item) {
  for (long row = 0; row < g.rows; ++row) {
    TileRowSpan s = block[1 + row];
    const auto& in = ref.inGrid[row];
    if (!in.Empty()) {
      ASSERT_TRUE(s.min <= in.min && s.max >= in.max)
          << what << " " << item << " row " << row << " span " << s.min << ".." << s.max << " misses " << in.min
          << ".." << in.max;
    }
    if (s.min > s.max) continue;
    std::vector<long> rowsToTry = {row};
    if (row == 0) rowsToTry.push_back(-1);
    if (row == g.rows - 1) rowsToTry.push_back(g.rows);
    bool lowOk = false, highOk = false;
    for (long r : rowsToTry) {
      const auto& near = ref.Near(r);
      lowOk = lowOk || (!near.Empty() && near.min <= s.min + 1) || TileReached(g, s.min, r, hits) ||
              TileReached(g, s.min + 1, r, hits) || (s.min <= 1 && TileReached(g, -1, r, hits));
      highOk = highOk || (!near.Empty() && near.max >= s.max - 1) || TileReached(g, s.max, r, hits) ||
               TileReached(g, s.max - 1, r, hits) || (s.max >= g.cols - 2 && TileReached(g, g.cols, r, hits));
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

TEST(LightTileRaster, LightSpansHoldTheBruteForceReferenceAndStayTight) {
  std::mt19937 rng(1234);
  int item = 0;
  for (const GridCase& gc : kGrids) {
    for (int n = 0; n < 600; ++n, ++item) {
      std::uniform_real_distribution<float> fov(0.3f, 1.5f), nearDist(0.05f, 1.0f), orthoHalf(2, 30);
      Grid g = Grid::Make(gc.cols, gc.rows, gc.ortho, gc.ortho ? orthoHalf(rng) : fov(rng), nearDist(rng));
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
      CheckSpans(
          g, block, ref, [&](double u, double v) { return vl.RayHits(g, u, v); },
          light.type == kLightSpot ? "spot" : "point", item);
    }
  }
}

}  // namespace
}  // namespace ks::jobs::KS_VARIANT_NS::lighting
