// Shared fixtures of the lighting tests: records, views, and a double-precision brute-force
// reference that samples light volumes and clips boxes exactly.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine.h"
#include "lighting/records.h"
#include "lighting/tile_raster.h"
#include "linked_library.h"

namespace ks::jobs::KS_VARIANT_NS::lighting::test {

inline constexpr double kPi = 3.14159265358979323846;

// The stand-in engine with the library's engine-call slots bound, for the scratch memory and the
// matrix rotation that the core functions ask of the engine.
struct StandIn {
  engine::LinkedLibrary library{engine::LinkedLibrary::Choice::X64Sse2};
  engine::Engine engine{library};
  StandIn() { engine.Initialize(); }
};

inline constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

inline LightRecord MakeLight(int32_t type, std::array<float, 3> position, std::array<float, 3> axis, float range,
                             float spotAngle = 60.0f) {
  LightRecord light;
  std::memset(&light, 0xcd, sizeof light);  // unread bytes must not matter
  light.type = type;
  std::copy(position.begin(), position.end(), light.position);
  std::copy(axis.begin(), axis.end(), light.axis);
  light.range = range;
  light.spotAngle = spotAngle;
  return light;
}

inline ProbeBoxRecord MakeBox(std::array<float, 3> center, std::array<float, 3> half) {
  ProbeBoxRecord box;
  std::memset(&box, 0xcd, sizeof box);
  std::copy(center.begin(), center.end(), box.center);
  std::copy(half.begin(), half.end(), box.halfExtents);
  return box;
}

// A column-major world-to-view matrix: a rotation from a quaternion and a translation.
struct ViewMatrix {
  float m[16];
};

inline void QuaternionToMatrix(const double* q, float* m) {
  double x = q[0], y = q[1], z = q[2], w = q[3];
  double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                    {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                    {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
  for (int c = 0; c < 3; ++c)
    for (int row = 0; row < 3; ++row)
      m[c * 4 + row] = static_cast<float>(r[row][c]);
  m[3] = m[7] = m[11] = 0;
  m[15] = 1;
}

inline ViewMatrix RandomView(std::mt19937& rng) {
  std::normal_distribution<double> n(0, 1);
  std::uniform_real_distribution<float> t(-5, 5);
  double q[4] = {n(rng), n(rng), n(rng), n(rng)};
  double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (double& c : q)
    c /= len;
  ViewMatrix v;
  QuaternionToMatrix(q, v.m);
  v.m[12] = t(rng);
  v.m[13] = t(rng);
  v.m[14] = t(rng);
  return v;
}

// World point to view (x, y, depth) in double precision.
inline void ToView(const float* m, const double* p, double* out) {
  out[0] = m[0] * p[0] + m[4] * p[1] + double(m[8]) * p[2] + m[12];
  out[1] = m[1] * p[0] + m[5] * p[1] + double(m[9]) * p[2] + m[13];
  out[2] = -(m[2] * p[0] + m[6] * p[1] + double(m[10]) * p[2] + m[14]);
}

inline double ViewDepth(const float* m, const double* p) {
  double v[3];
  ToView(m, p, v);
  return v[2];
}

inline void OrthoBasis(const double* a, double* e, double* f) {
  double t[3] = {1, 0, 0};
  if (std::fabs(a[0]) > 0.9) t[0] = 0, t[1] = 1;
  e[0] = a[1] * t[2] - a[2] * t[1];
  e[1] = a[2] * t[0] - a[0] * t[2];
  e[2] = a[0] * t[1] - a[1] * t[0];
  double len = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
  for (int i = 0; i < 3; ++i)
    e[i] /= len;
  f[0] = a[1] * e[2] - a[2] * e[1];
  f[1] = a[2] * e[0] - a[0] * e[2];
  f[2] = a[0] * e[1] - a[1] * e[0];
}

inline void UnitAxis(const LightRecord& light, double* a) {
  double len = std::sqrt(double(light.axis[0]) * light.axis[0] + double(light.axis[1]) * light.axis[1] +
                         double(light.axis[2]) * light.axis[2]);
  for (int i = 0; i < 3; ++i)
    a[i] = light.axis[i] / len;
}

// The apex and the base rim of a spot's flat cone: their hull holds the whole cone.
template <class F>
void ForConePoints(const LightRecord& light, int steps, F&& f) {
  double a[3], e[3], g[3];
  UnitAxis(light, a);
  OrthoBasis(a, e, g);
  double half = light.spotAngle * kPi / 360.0;
  double h = light.range * std::cos(half), rb = light.range * std::sin(half);
  double apex[3] = {light.position[0], light.position[1], light.position[2]};
  f(apex);
  for (int i = 0; i < steps; ++i) {
    double phi = 2 * kPi * i / steps;
    double p[3];
    for (int k = 0; k < 3; ++k)
      p[k] = apex[k] + h * a[k] + rb * (std::cos(phi) * e[k] + std::sin(phi) * g[k]);
    f(p);
  }
}

// Tile grid of a view, with the numbers the raster job reads and the same mapping in double.
struct Grid {
  int cols, rows;
  bool ortho;
  float nearPlane;
  float tanX, tanY;  // half extents of u and v
  float scaleX, scaleY, biasX, biasY, tileScale, invTileScale, bottom, top;

  static Grid Make(int cols, int rows, bool ortho, float halfHeight, float nearPlane) {
    Grid g{};
    g.cols = cols;
    g.rows = rows;
    g.ortho = ortho;
    g.nearPlane = nearPlane;
    const float tile = 8.0f;
    float widthPx = cols * tile, heightPx = rows * tile;
    g.tanY = halfHeight;
    g.tanX = halfHeight * widthPx / heightPx;
    g.scaleX = widthPx / (2 * g.tanX);
    g.scaleY = heightPx / (2 * g.tanY);
    g.biasX = widthPx / 2;
    g.biasY = heightPx / 2;
    g.tileScale = 1 / tile;
    g.invTileScale = tile;
    g.bottom = -g.tanY;
    g.top = g.bottom + 1 / g.scaleY;
    return g;
  }

  TileRasterView View(const float* m) const {
    return {m,      scaleX, scaleY,    biasX, biasY, tileScale, tileScale, invTileScale,
            bottom, top,    nearPlane, cols,  rows,  ortho};
  }

  // Tile of a view-space point, or false when it is not seen.
  bool Tile(const double* v, long& col, long& row) const {
    if (!ortho && v[2] < nearPlane) return false;
    double u = ortho ? v[0] : v[0] / v[2], w = ortho ? v[1] : v[1] / v[2];
    double cx = (u * scaleX + biasX) * tileScale, cy = (w * scaleY + biasY) * tileScale;
    if (!(std::fabs(cx) < 1e7 && std::fabs(cy) < 1e7)) return false;
    col = static_cast<long>(std::floor(cx));
    row = static_cast<long>(std::floor(cy));
    return true;
  }
};

// The tiles a volume reaches, row by row: `inGrid` from points on the grid only; `near` for the
// rows -1 to rows (stored one up) with columns clamped to -1..cols, the tiles just off the grid
// standing for everything beyond it.
struct Reference {
  struct Span {
    long min = 1L << 30, max = -(1L << 30);
    bool Empty() const { return min > max; }
    void Add(long c) { min = std::min(min, c), max = std::max(max, c); }
  };
  std::vector<Span> inGrid, near;
  Span rows;

  explicit Reference(int rowCount) : inGrid(rowCount), near(rowCount + 2) {}

  const Span& Near(long row) const { return near[row + 1]; }

  void Add(const Grid& g, long col, long row) {
    rows.Add(std::clamp(row, 0L, long(g.rows - 1)));
    if (row >= -1 && row <= g.rows) near[row + 1].Add(std::clamp(col, -1L, long(g.cols)));
    if (row >= 0 && row < g.rows && col >= 0 && col < g.cols) inGrid[row].Add(col);
  }
  void AddView(const Grid& g, const double* v) {
    long c, r;
    if (g.Tile(v, c, r)) Add(g, c, r);
  }
};

}  // namespace ks::jobs::KS_VARIANT_NS::lighting::test
