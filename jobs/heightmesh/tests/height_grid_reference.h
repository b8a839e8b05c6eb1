// A grid with its outputs for the height grid tests and benchmark, and a scalar reference that
// computes every vertex in the job's order of operations.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "heightmesh/height_grid_mesh.h"

namespace heightmesh_test {

using ks::jobs::ArrayView;
using ks::jobs::heightmesh::HeightGridMeshData;

struct Float2 {
  float x, y;
  bool operator==(const Float2&) const = default;
};
struct Float3 {
  float x, y, z;
  bool operator==(const Float3&) const = default;
};

// The outputs are prefilled with these values, so Untouched and the tests can tell entries the job
// wrote from entries it left alone.
constexpr int32_t kIndexCanary = 0x7e7e7e7e;
constexpr float kOutputCanary = -123.0f;

// Grid owns both input and output storage. Data() points a record at these vectors, so they must
// not be resized between Data() and the run.
struct Grid {
  int32_t width, height;
  float scale[3];
  std::vector<float> heights, positions, uvs, normals;
  std::vector<uint8_t> flags;
  std::vector<int32_t> indices;

  Grid(int32_t w, int32_t h, Float3 s) : width(w), height(h), scale{s.x, s.y, s.z} {
    // A 1 × 1 grid has 0 cells, so flags is empty and indices holds only the 12 trailing canaries.
    const size_t points = size_t(w) * h, cells = size_t(w - 1) * (h - 1);
    heights.assign(points, 0.0f);
    flags.assign(cells, 1);
    positions.assign(3 * points, kOutputCanary);
    uvs.assign(2 * points, kOutputCanary);
    normals.assign(3 * points, kOutputCanary);
    // The 12 extra canaries after 6 × cells expose any index write past the last cell.
    indices.assign(6 * cells + 12, kIndexCanary);  // room after the last cell
  }
  HeightGridMeshData Data() {
    HeightGridMeshData d;
    // Filling with 0xcd sets every byte, unread included, to a known value before the fields below
    // overwrite their own. Each ArrayView is built as {elements, length, 0}.
    std::memset(&d, 0xcd, sizeof d);
    // Lengths count elements, not floats: positions and normals get `points` (3 floats each) and
    // uvs gets `points` (2 floats each).
    const int32_t points = width * height;
    d.heights = {heights.data(), points, 0};
    d.flags = {flags.data(), int32_t(flags.size()), 0};
    d.width = width, d.height = height;
    std::memcpy(d.scale, scale, sizeof scale);
    d.positions = {positions.data(), points, 0};
    d.uvs = {uvs.data(), points, 0};
    d.normals = {normals.data(), points, 0};
    d.indices = {indices.data(), int32_t(indices.size()), 0};
    return d;
  }
  Float3 Position(int32_t v) const { return {positions[3 * v], positions[3 * v + 1], positions[3 * v + 2]}; }
  Float2 Uv(int32_t v) const { return {uvs[2 * v], uvs[2 * v + 1]}; }
  Float3 Normal(int32_t v) const { return {normals[3 * v], normals[3 * v + 1], normals[3 * v + 2]}; }
  // Returns true only when every position, uv, normal and index still holds its canary, meaning
  // nothing was written.
  bool Untouched() const {
    for (const auto* v : {&positions, &uvs, &normals})
      for (float f : *v)
        if (f != kOutputCanary) return false;
    for (int32_t i : indices)
      if (i != kIndexCanary) return false;
    return true;
  }
  // This appends the raw 4-byte elements of positions, uvs, normals and then indices. Comparing
  // two transcripts compares bits, so signed zeros and NaNs are matched exactly, where float ==
  // would not.
  void AppendTo(std::vector<uint8_t>& t) const {
    for (const auto* v : {&positions, &uvs, &normals}) {
      const auto* b = reinterpret_cast<const uint8_t*>(v->data());
      t.insert(t.end(), b, b + v->size() * 4);
    }
    const auto* b = reinterpret_cast<const uint8_t*>(indices.data());
    t.insert(t.end(), b, b + indices.size() * 4);
  }
};

// Every NaN becomes one quiet NaN, so outputs that are NaN compare equal byte for byte.
inline float Canonical(float x) { return std::isnan(x) ? std::numeric_limits<float>::quiet_NaN() : x; }

// The scalar version: one pass over the points in order.
inline void MeshScalar(Grid& g) {
  // The normal is (-gx / sx, 8, -gz / sz) normalised, with gx and gz as 1-2-1 weighted
  // differences. Example: heights 0.5·x with scale (2, 1, 1) give interior gx = 4·1 = 4, so nx =
  // -2, ny = 8, length √68, and nx / length = -0.25 / √1.0625.
  const int32_t w = g.width, h = g.height;
  const float sx = g.scale[0], sy = g.scale[1], sz = g.scale[2];
  // Each height is scaled by sy before it is summed, in the same per-term order, so rounding
  // matches the job's.
  auto H = [&](int32_t a, int32_t b) { return g.heights[size_t(a) + size_t(w) * b] * sy; };
  auto clamp = [](int32_t v, int32_t last) { return v < 0 ? 0 : (v > last ? last : v); };
  for (int32_t z = 0; z < h; ++z)
    for (int32_t x = 0; x < w; ++x) {
      const size_t v = size_t(x) + size_t(w) * z;
      g.positions[3 * v] = Canonical(float(x) * sx);
      g.positions[3 * v + 1] = Canonical(g.heights[v] * sy);
      g.positions[3 * v + 2] = Canonical(float(z) * sz);
      g.uvs[2 * v] = float(x) / float(w);
      g.uvs[2 * v + 1] = float(z) / float(h);
      // Clamping repeats the edge point. At x = 0, xm = 0, so gx weighs x + 1 against x. On a 1 ×
      // 1 grid every neighbour is the point itself, giving gx = gz = 0 and the normal (0, 1, 0).
      const int32_t xm = clamp(x - 1, w - 1), xp = clamp(x + 1, w - 1), zm = clamp(z - 1, h - 1),
                    zp = clamp(z + 1, h - 1);
      const float gx = (H(xp, zm) + 2.0f * H(xp, z) + H(xp, zp)) - (H(xm, zm) + 2.0f * H(xm, z) + H(xm, zp));
      const float gz = (H(xm, zp) + 2.0f * H(x, zp) + H(xp, zp)) - (H(xm, zm) + 2.0f * H(x, zm) + H(xp, zm));
      // A zero scale gives 0 rather than the NaN that 0 / 0 would produce.
      const float nx = sx == 0.0f ? 0.0f : -gx / sx, ny = 8.0f, nz = sz == 0.0f ? 0.0f : -gz / sz;
      const float length = std::sqrt((nx * nx + ny * ny) + nz * nz);
      g.normals[3 * v] = Canonical(nx / length);
      g.normals[3 * v + 1] = Canonical(ny / length);
      g.normals[3 * v + 2] = Canonical(nz / length);
      // Only points outside the last column and row start a cell. The cell index is c = x + (w −
      // 1)·z, while the vertex index is v = x + w·z. For w = 4, point (1, 1) has v = 5 and c = 4,
      // giving the triangles 5, 10, 6 and 5, 9, 10.
      if (x < w - 1 && z < h - 1) {
        const size_t c = size_t(x) + size_t(w - 1) * z;
        int32_t* out = &g.indices[6 * c];
        const int32_t i = int32_t(v);
        if (g.flags[c] & 1) {
          out[0] = i, out[1] = i + w + 1, out[2] = i + 1, out[3] = i, out[4] = i + w, out[5] = i + w + 1;
        } else {
          // An unflagged cell gets six zero indices, which is 24 bytes.
          std::memset(out, 0, 24);
        }
      }
    }
}

// Meshes a copy, so the input's outputs keep whatever they held.
inline Grid Reference(const Grid& input) {
  Grid g = input;
  MeshScalar(g);
  return g;
}

inline float SpecialValue(std::mt19937& rng) {
  static const float kSpecial[] = {0.0f,     -0.0f,     1e-45f, -2e-39f, std::numeric_limits<float>::quiet_NaN(),
                                   INFINITY, -INFINITY, 3e38f};
  std::uniform_real_distribution<float> u(-10, 10);
  // About one value in five comes from kSpecial (signed zeros, denormals, NaN, infinities, a large
  // finite value); the rest are uniform in [-10, 10).
  return rng() % 5 == 0 ? kSpecial[rng() % std::size(kSpecial)] : u(rng);
}

}  // namespace heightmesh_test
