// Side by side in one run:
// - PolygonTriangulateJob against CGAL's constrained Delaunay triangulation (with the even-odd
//   inside marking that the job also does) and a plain ear-clipping baseline, on outlines of 100,
//   1k and 10k edges, without holes and with 50 holes;
// - TriangleOutlineJob against EdgeMapBuildJob on a full grid mesh of 255 x 255 cells (the largest
//   square grid whose vertices fit the jobs' 16-bit indices).
// The job counters report triangles and invalid triangles (not clockwise, or centroid outside).
#include <benchmark/benchmark.h>

#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_face_base_with_info_2.h>

#include <malloc.h>

#include <algorithm>
#include <list>

#include "geometry2d_fixtures.h"

namespace ks::jobs::test {
namespace {

// ---- Shared engine -------------------------------------------------------------------------------

struct Bench {
  LinkedLibrary library{LinkedLibrary::Choice::Processor};
  Engine engine{library};
  Bench() {
    engine.Initialize();
    // The stand-in fills fresh blocks with a pattern to catch jobs that read memory they never wrote:
    // a test aid that no engine allocator does, so the job's working memory is timed without it.
    engine.allocators().SetPatternFillLimit(0);
  }
};
Bench& Shared() {
  static Bench bench;
  return bench;
}

Outline MakeOutline(int edges, int holes) { return RandomOutline(edges, holes, 2024u + uint32_t(edges + holes)); }

// ---- PolygonTriangulateJob -----------------------------------------------------------------------

int CountInvalid(const Outline& outline, const Triangulation& result) {
  int invalid = 0;
  for (int32_t t = 0; t < result.count; t += 3) {
    const ShapeVertex& a = result.vertices[size_t(result.indices[size_t(result.first + t)])];
    const ShapeVertex& b = result.vertices[size_t(result.indices[size_t(result.first + t + 1)])];
    const ShapeVertex& c = result.vertices[size_t(result.indices[size_t(result.first + t + 2)])];
    const double area = (double(b.x) - a.x) * (double(c.y) - a.y) - (double(c.x) - a.x) * (double(b.y) - a.y);
    if (!(area < 0) || !outline.Inside((double(a.x) + b.x + c.x) / 3, (double(a.y) + b.y + c.y) / 3)) ++invalid;
  }
  return invalid;
}

void BM_TriangulateJob(benchmark::State& state) {
  const Outline outline = MakeOutline(int(state.range(0)), int(state.range(1)));
  Engine& engine = Shared().engine;
  const auto job = engine.Entry<TriangulateFn>("PolygonTriangulateJob");
  const ArrayView vertex_view{const_cast<ShapeVertex*>(outline.vertices.data()), int32_t(outline.vertices.size()), 0};
  const ArrayView edge_view{const_cast<Edge*>(outline.edges.data()), int32_t(outline.edges.size()), 0};
  const ArrayView no_indices{};
  for (auto _ : state) {
    ArrayView vertices{}, indices{};
    int32_t first = 0, count = 0;
    job(&vertex_view, &no_indices, &edge_view, &vertices, &indices, &first, &count);
    benchmark::DoNotOptimize(indices.elements);
    engine.allocators().Free(vertices.elements, uint32_t(vertices.allocator));
    engine.allocators().Free(indices.elements, uint32_t(indices.allocator));
  }
  const Triangulation result = RunTriangulate(engine, job, outline);
  state.counters["triangles"] = double(result.count / 3);
  state.counters["invalid"] = double(CountInvalid(outline, result));
  state.counters["edges"] = double(outline.edges.size());
}

// ---- CGAL constrained Delaunay triangulation with even-odd marking -------------------------------

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
struct FaceInfo {
  int nesting = -1;
  bool inside() const { return nesting % 2 == 1; }
};
using Vb = CGAL::Triangulation_vertex_base_2<Kernel>;
using Fbb = CGAL::Triangulation_face_base_with_info_2<FaceInfo, Kernel>;
using Fb = CGAL::Constrained_triangulation_face_base_2<Kernel, Fbb>;
using Tds = CGAL::Triangulation_data_structure_2<Vb, Fb>;
using Cdt = CGAL::Constrained_Delaunay_triangulation_2<Kernel, Tds, CGAL::Exact_predicates_tag>;

// The nesting marking of CGAL's polygon triangulation example: faces reached from the infinite
// face across an odd number of constraints are inside.
void MarkDomains(Cdt& cdt, Cdt::Face_handle start, int index, std::list<Cdt::Edge>& border) {
  if (start->info().nesting != -1) return;
  std::list<Cdt::Face_handle> queue;
  queue.push_back(start);
  while (!queue.empty()) {
    Cdt::Face_handle face = queue.front();
    queue.pop_front();
    if (face->info().nesting != -1) continue;
    face->info().nesting = index;
    for (int i = 0; i < 3; ++i) {
      const Cdt::Edge edge(face, i);
      Cdt::Face_handle next = face->neighbor(i);
      if (next->info().nesting != -1) continue;
      if (cdt.is_constrained(edge))
        border.push_back(edge);
      else
        queue.push_back(next);
    }
  }
}

int CgalTriangulate(const Outline& outline) {
  Cdt cdt;
  for (const auto& loop : outline.loops) {
    std::vector<Kernel::Point_2> points;
    points.reserve(loop.size());
    for (int32_t v : loop)
      points.emplace_back(outline.vertices[size_t(v)].x, outline.vertices[size_t(v)].y);
    cdt.insert_constraint(points.begin(), points.end(), true);
  }
  for (Cdt::Face_handle face : cdt.all_face_handles())
    face->info().nesting = -1;
  std::list<Cdt::Edge> border;
  MarkDomains(cdt, cdt.infinite_face(), 0, border);
  while (!border.empty()) {
    const Cdt::Edge edge = border.front();
    border.pop_front();
    Cdt::Face_handle next = edge.first->neighbor(edge.second);
    if (next->info().nesting == -1) MarkDomains(cdt, next, edge.first->info().nesting + 1, border);
  }
  int inside = 0;
  for (Cdt::Face_handle face : cdt.finite_face_handles())
    inside += face->info().inside() ? 1 : 0;
  return inside;
}

void BM_TriangulateCgal(benchmark::State& state) {
  const Outline outline = MakeOutline(int(state.range(0)), int(state.range(1)));
  int triangles = 0;
  for (auto _ : state) {
    triangles = CgalTriangulate(outline);
    benchmark::DoNotOptimize(triangles);
  }
  state.counters["triangles"] = triangles;
  state.counters["edges"] = double(outline.edges.size());
}

// ---- Ear clipping baseline -----------------------------------------------------------------------

struct EarPoint {
  double x, y;
};

double Cross(const EarPoint& a, const EarPoint& b, const EarPoint& c) {
  return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}
bool InTriangle(const EarPoint& p, const EarPoint& a, const EarPoint& b, const EarPoint& c) {
  return Cross(a, b, p) >= 0 && Cross(b, c, p) >= 0 && Cross(c, a, p) >= 0;
}

// Joins each hole to the outer loop through a bridge from its rightmost vertex to a visible outer
// vertex (holes taken from the rightmost), giving one loop to clip.
std::vector<int32_t> BridgeHoles(const std::vector<EarPoint>& p, const Outline& outline) {
  std::vector<int32_t> ring = outline.loops[0];
  std::vector<const std::vector<int32_t>*> holes;
  for (size_t k = 1; k < outline.loops.size(); ++k)
    holes.push_back(&outline.loops[k]);
  auto rightmost = [&](const std::vector<int32_t>& loop) {
    return size_t(std::max_element(loop.begin(), loop.end(),
                                   [&](int32_t a, int32_t b) { return p[size_t(a)].x < p[size_t(b)].x; }) -
                  loop.begin());
  };
  std::sort(holes.begin(), holes.end(),
            [&](auto* a, auto* b) { return p[size_t((*a)[rightmost(*a)])].x > p[size_t((*b)[rightmost(*b)])].x; });
  for (const auto* hole : holes) {
    const size_t m_at = rightmost(*hole);
    const EarPoint m = p[size_t((*hole)[m_at])];
    // Nearest ring edge crossing the ray to +x; its endpoint with the larger x is the candidate.
    double best_x = 1e300;
    size_t candidate = 0;
    for (size_t i = 0; i < ring.size(); ++i) {
      const EarPoint a = p[size_t(ring[i])], b = p[size_t(ring[(i + 1) % ring.size()])];
      if ((a.y > m.y) == (b.y > m.y)) continue;
      const double x = a.x + (m.y - a.y) * (b.x - a.x) / (b.y - a.y);
      if (x > m.x && x < best_x) {
        best_x = x;
        candidate = a.x > b.x ? i : (i + 1) % ring.size();
      }
    }
    // A ring vertex inside the triangle (m, hit, candidate) would block the bridge: take the
    // nearest such vertex instead.
    const EarPoint hit = {best_x, m.y};
    const EarPoint c = p[size_t(ring[candidate])];
    double best_distance = 1e300;
    for (size_t i = 0; i < ring.size(); ++i) {
      const EarPoint& q = p[size_t(ring[i])];
      if (i == candidate || q.x < m.x) continue;
      if (!InTriangle(q, m, c, hit) && !InTriangle(q, m, hit, c)) continue;
      const double d = (q.x - m.x) * (q.x - m.x) + (q.y - m.y) * (q.y - m.y);
      if (d < best_distance) {
        best_distance = d;
        candidate = i;
      }
    }
    std::vector<int32_t> joined(ring.begin(), ring.begin() + long(candidate) + 1);
    for (size_t j = 0; j <= hole->size(); ++j)
      joined.push_back((*hole)[(m_at + j) % hole->size()]);
    joined.push_back(ring[candidate]);
    joined.insert(joined.end(), ring.begin() + long(candidate) + 1, ring.end());
    ring.swap(joined);
  }
  return ring;
}

// O(n^2) ear clipping of a counter-clockwise loop.
int EarClip(const Outline& outline, std::vector<int32_t>& triangles) {
  std::vector<EarPoint> p(outline.vertices.size());
  for (size_t i = 0; i < p.size(); ++i)
    p[i] = {outline.vertices[i].x, outline.vertices[i].y};
  std::vector<int32_t> ring = outline.loops.size() > 1 ? BridgeHoles(p, outline) : outline.loops[0];
  triangles.clear();
  size_t i = 0, stalled = 0;
  while (ring.size() > 3 && stalled < ring.size()) {
    const size_t n = ring.size();
    const size_t prev = (i + n - 1) % n, next = (i + 1) % n;
    const EarPoint &a = p[size_t(ring[prev])], &b = p[size_t(ring[i])], &c = p[size_t(ring[next])];
    bool ear = Cross(a, b, c) > 0;
    for (size_t j = 0; ear && j < n; ++j) {
      const int32_t v = ring[j];
      if (v == ring[prev] || v == ring[i] || v == ring[next]) continue;
      if (InTriangle(p[size_t(v)], a, b, c)) ear = false;
    }
    if (ear) {
      triangles.insert(triangles.end(), {ring[prev], ring[i], ring[next]});
      ring.erase(ring.begin() + long(i));
      if (i >= ring.size()) i = 0;
      stalled = 0;
    } else {
      i = next;
      ++stalled;
    }
  }
  if (ring.size() == 3) triangles.insert(triangles.end(), {ring[0], ring[1], ring[2]});
  return int(triangles.size() / 3);
}

void BM_TriangulateEarClipping(benchmark::State& state) {
  const Outline outline = MakeOutline(int(state.range(0)), int(state.range(1)));
  std::vector<int32_t> triangles;
  int count = 0;
  for (auto _ : state) {
    count = EarClip(outline, triangles);
    benchmark::DoNotOptimize(triangles.data());
  }
  state.counters["triangles"] = count;
  state.counters["edges"] = double(outline.edges.size());
}

void TriangulationSizes(benchmark::internal::Benchmark* b) {
  b->Args({100, 0})->Args({1000, 0})->Args({10000, 0})->Args({1000, 50})->Args({10000, 50});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_TriangulateJob)->Apply(TriangulationSizes);
BENCHMARK(BM_TriangulateCgal)->Apply(TriangulationSizes);
BENCHMARK(BM_TriangulateEarClipping)->Apply(TriangulationSizes);

// ---- Mesh outlines -------------------------------------------------------------------------------

constexpr int kGridCells = 255;

void BM_TriangleOutlineJob(benchmark::State& state) {
  std::vector<uint16_t> indices = GridMesh(kGridCells, kGridCells, 1.0, 1);
  Edges out(indices.size());
  Engine& engine = Shared().engine;
  const auto job = engine.Entry<int32_t (*)(TriangleOutlineJobData*)>("TriangleOutlineJob");
  int32_t written = 0;
  for (auto _ : state) {
    TriangleOutlineJobData data{ViewOf(indices), out.data()};
    written = job(&data);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["boundary_edges"] = written;
  state.counters["triangles"] = double(indices.size() / 3);
}

void BM_EdgeMapBuildJob(benchmark::State& state) {
  std::vector<uint16_t> indices = GridMesh(kGridCells, kGridCells, 1.0, 1);
  Engine& engine = Shared().engine;
  const auto job = engine.Entry<void (*)(EdgeMapBuildJobData*)>("EdgeMapBuildJob");
  int32_t written = 0;
  for (auto _ : state) {
    EdgeMapBuildJobData data{ViewOf(indices), {}};
    job(&data);
    written = data.output.length;
    engine.allocators().Free(data.output.elements, uint32_t(data.output.allocator));
  }
  state.counters["boundary_edges"] = written;
  state.counters["triangles"] = double(indices.size() / 3);
}

BENCHMARK(BM_TriangleOutlineJob)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EdgeMapBuildJob)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ks::jobs::test

// Both sides allocate per run; glibc would hand freed heap tops back to the system and fault the
// pages in again on the next run, a cost of the host's allocator rather than of either side.
int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
