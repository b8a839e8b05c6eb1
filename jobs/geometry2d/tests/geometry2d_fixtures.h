// Shared by the 2D geometry tests and benchmark: a variant fixture, job runners that copy and free
// the job outputs, and generators of meshes and outlines.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include "engine.h"
#include "geometry2d/geometry2d.h"
#include "linked_library.h"

namespace ks::jobs {
// Found by argument lookup from the tests and the standard algorithms.
inline bool operator==(const Edge& a, const Edge& b) { return a.a == b.a && a.b == b.b; }
inline bool operator<(const Edge& a, const Edge& b) { return a.a != b.a ? a.a < b.a : a.b < b.b; }
inline void PrintTo(const Edge& e, std::ostream* os) { *os << "(" << e.a << "," << e.b << ")"; }
}  // namespace ks::jobs

namespace ks::jobs::test {

using engine::Engine;
constexpr double kPi = 3.14159265358979323846;
using engine::LinkedLibrary;

// Copies an output the job allocated and frees it through the engine.
template <typename T>
std::vector<T> TakeOutput(Engine& engine, ArrayView& view) {
  std::vector<T> out;
  if (view.length > 0) {
    out.resize(size_t(view.length));
    std::memcpy(out.data(), view.elements, out.size() * sizeof(T));
  }
  if (view.elements) engine.allocators().Free(view.elements, uint32_t(view.allocator));
  view = ArrayView{};
  return out;
}

template <typename T>
ArrayView ViewOf(std::vector<T>& v) {
  return ArrayView{v.data(), int32_t(v.size()), 0};
}

using Edges = std::vector<Edge>;

// A grid of cells_x x cells_y cells; each kept cell becomes two triangles of one orientation.
inline std::vector<uint16_t> GridMesh(int cells_x, int cells_y, double keep, uint32_t seed) {
  std::mt19937 random(seed);
  std::bernoulli_distribution kept(keep);
  std::vector<uint16_t> indices;
  const int row = cells_x + 1;
  for (int y = 0; y < cells_y; ++y) {
    for (int x = 0; x < cells_x; ++x) {
      if (!kept(random)) continue;
      const uint16_t a = uint16_t(y * row + x), b = uint16_t(a + 1), c = uint16_t(a + row), d = uint16_t(c + 1);
      indices.insert(indices.end(), {a, b, d, a, d, c});
    }
  }
  return indices;
}

// Closed outlines for the triangulation: an outer star-shaped loop (counter-clockwise) and holes
// (clockwise) on a grid well inside it. Point i is vertex i; each loop's edges run i -> i + 1.
struct Outline {
  std::vector<ShapeVertex> vertices;
  std::vector<Edge> edges;
  std::vector<std::vector<int32_t>> loops;  // vertex numbers of each loop, outer first
  int holes = 0;

  void AddLoop(const std::vector<std::array<float, 2>>& points) {
    const int32_t first = int32_t(vertices.size());
    std::vector<int32_t> loop;
    for (size_t i = 0; i < points.size(); ++i) {
      vertices.push_back({points[i][0], points[i][1], 0.0f, 0.0f, 0, 0, 0});
      const int32_t v = first + int32_t(i);
      loop.push_back(v);
      edges.push_back({v, i + 1 < points.size() ? v + 1 : first});
    }
    loops.push_back(loop);
  }

  double LoopArea(size_t k) const {
    double area = 0;
    const auto& loop = loops[k];
    for (size_t i = 0; i < loop.size(); ++i) {
      const ShapeVertex& p = vertices[size_t(loop[i])];
      const ShapeVertex& q = vertices[size_t(loop[(i + 1) % loop.size()])];
      area += double(p.x) * q.y - double(q.x) * p.y;
    }
    return area / 2;
  }
  // Area inside by the even-odd rule (holes lie inside the outer loop and apart from each other).
  double EvenOddArea() const {
    double area = std::fabs(LoopArea(0));
    for (size_t k = 1; k < loops.size(); ++k)
      area -= std::fabs(LoopArea(k));
    return area;
  }
  bool Inside(double x, double y) const {
    bool inside = false;
    for (const Edge& e : edges) {
      const ShapeVertex& a = vertices[size_t(e.a)];
      const ShapeVertex& b = vertices[size_t(e.b)];
      if ((a.y > y) != (b.y > y) && x < (double(b.x) - a.x) * (y - a.y) / (double(b.y) - a.y) + a.x) inside = !inside;
    }
    return inside;
  }
};

inline std::vector<std::array<float, 2>> StarLoop(std::mt19937& random, int count, double cx, double cy, double radius,
                                                  double jitter, bool clockwise) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::array<float, 2>> points;
  for (int i = 0; i < count; ++i) {
    const double angle = (i + 0.3 * unit(random)) * 2 * kPi / count * (clockwise ? -1 : 1);
    const double r = radius * (1.0 - jitter * unit(random));
    points.push_back({float(cx + r * std::cos(angle)), float(cy + r * std::sin(angle))});
  }
  return points;
}

// An outline of about `edges` edges in total with `holes` holes.
inline Outline RandomOutline(int edges, int holes, uint32_t seed) {
  std::mt19937 random(seed);
  Outline outline;
  const int hole_edges = holes > 0 ? std::max(3, edges / 2 / holes) : 0;
  const int outer_edges = std::max(16, edges - hole_edges * holes);
  outline.AddLoop(StarLoop(random, outer_edges, 0, 0, 100.0, 0.2, false));
  const int grid = int(std::ceil(std::sqrt(double(holes))));
  const double cell = 70.0 / std::max(grid, 1);
  for (int h = 0; h < holes; ++h) {
    const double cx = -35.0 + cell * (h % grid + 0.5), cy = -35.0 + cell * (h / grid + 0.5);
    outline.AddLoop(StarLoop(random, hole_edges, cx, cy, cell * 0.4, 0.5, true));
  }
  outline.holes = holes;
  return outline;
}

inline Outline Circle(int edges, double radius) {
  Outline outline;
  std::vector<std::array<float, 2>> points;
  for (int i = 0; i < edges; ++i) {
    const double angle = i * 2 * kPi / edges;
    points.push_back({float(radius * std::cos(angle)), float(radius * std::sin(angle))});
  }
  outline.AddLoop(points);
  return outline;
}

// The triangulation's outputs, copied.
struct Triangulation {
  std::vector<ShapeVertex> vertices;
  std::vector<int32_t> indices;
  int32_t first = -1;
  int32_t count = -1;
};

using TriangulateFn = decltype(&x64_sse2::PolygonTriangulateJob);

inline Triangulation RunTriangulate(Engine& engine, TriangulateFn job, const Outline& outline,
                                    const std::vector<int32_t>& existing = {}, int32_t edge_count = -1) {
  Triangulation result;
  ArrayView vertices{}, indices{};
  const ArrayView vertex_view{const_cast<ShapeVertex*>(outline.vertices.data()), int32_t(outline.vertices.size()), 0};
  const ArrayView index_view{const_cast<int32_t*>(existing.data()), int32_t(existing.size()), 0};
  const ArrayView edge_view{const_cast<Edge*>(outline.edges.data()),
                            edge_count >= 0 ? edge_count : int32_t(outline.edges.size()), 0};
  job(&vertex_view, &index_view, &edge_view, &vertices, &indices, &result.first, &result.count);
  result.vertices = TakeOutput<ShapeVertex>(engine, vertices);
  result.indices = TakeOutput<int32_t>(engine, indices);
  return result;
}

}  // namespace ks::jobs::test
