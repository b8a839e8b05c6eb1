// PolygonTriangulateJob through the stand-in engine, in both variants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "geometry2d_fixtures.h"

namespace ks::jobs::test {
namespace {

class Triangulate : public testing::TestWithParam<LinkedLibrary::Choice> {
 protected:
  void SetUp() override {
    if (GetParam() == LinkedLibrary::Choice::Avx2 && !engine::ProcessorRunsAvx2()) GTEST_SKIP();
    library_ = std::make_unique<LinkedLibrary>(GetParam());
    engine_ = std::make_unique<Engine>(*library_);
    engine_->Initialize();
    job_ = engine_->Entry<TriangulateFn>("PolygonTriangulateJob");
  }
  void TearDown() override {
    if (!engine_) return;
    EXPECT_TRUE(engine_->Aborts().empty());
    EXPECT_TRUE(engine_->allocators().Errors().empty());
    EXPECT_TRUE(engine_->allocators().LeakReport(true).empty()) << engine_->allocators().LeakReport(true)[0];
  }
  Triangulation Run(const Outline& outline, const std::vector<int32_t>& existing = {}, int32_t edge_count = -1) {
    Triangulation result;
    const auto abort = engine_->Run([&] { result = RunTriangulate(*engine_, job_, outline, existing, edge_count); });
    EXPECT_FALSE(abort);
    return result;
  }
  // A failed triangulation hands back the input alone.
  void ExpectFailed(const Outline& outline, const Triangulation& result, const std::vector<int32_t>& existing = {}) {
    EXPECT_EQ(result.count, 0);
    EXPECT_EQ(result.first, int32_t(existing.size()));
    EXPECT_EQ(result.indices, existing);
    ASSERT_EQ(result.vertices.size(), outline.vertices.size());
    EXPECT_EQ(std::memcmp(result.vertices.data(), outline.vertices.data(), outline.vertices.size() * 28), 0);
  }

  std::unique_ptr<LinkedLibrary> library_;
  std::unique_ptr<Engine> engine_;
  TriangulateFn job_ = nullptr;
};

Outline Square(float x0, float y0, float size, bool clockwise, Outline outline = {}) {
  std::vector<std::array<float, 2>> points = {{x0, y0}, {x0 + size, y0}, {x0 + size, y0 + size}, {x0, y0 + size}};
  if (clockwise) std::reverse(points.begin() + 1, points.end());
  outline.AddLoop(points);
  return outline;
}

TEST_P(Triangulate, UnitSquareAppendsTwoTrianglesAndItsPoints) {
  Outline square = Square(0, 0, 1, false);
  square.vertices.push_back({7, 7, 7, 7, 7, 7, 7});  // a vertex beyond the outline's points
  const std::vector<int32_t> existing = {9, 8, 7};
  const Triangulation result = Run(square, existing);
  const int32_t n = 5;
  EXPECT_EQ(result.first, 3);
  EXPECT_EQ(result.count, 6);
  EXPECT_EQ(result.indices, (std::vector<int32_t>{9, 8, 7, n + 0, n + 3, n + 1, n + 1, n + 3, n + 2}));
  ASSERT_EQ(result.vertices.size(), size_t(n + 4));
  EXPECT_EQ(std::memcmp(result.vertices.data(), square.vertices.data(), size_t(n) * 28), 0);
  for (int i = 0; i < 4; ++i) {
    const ShapeVertex& v = result.vertices[size_t(n + i)];
    EXPECT_EQ(v.x, square.vertices[size_t(i)].x);
    EXPECT_EQ(v.y, square.vertices[size_t(i)].y);
    EXPECT_EQ(v.z, 0.0f);
    EXPECT_EQ(v.w0, -1.0f);
    EXPECT_EQ(v.w1 | v.w2 | v.w3, 0u);
  }
}

// Checks every property of a triangulation of an outline: area, orientation, centroids inside,
// outline edges used once, empty circles across inner edges, and the triangle count.
void ExpectSoundTriangulation(const Outline& outline, const Triangulation& result) {
  const size_t n = outline.vertices.size();
  ASSERT_EQ(result.count % 3, 0);
  ASSERT_GT(result.count, 0);
  auto point = [&](int32_t index) {
    const ShapeVertex& v = result.vertices[size_t(index)];
    return std::array<double, 2>{v.x, v.y};
  };
  double area = 0;
  std::map<std::pair<int32_t, int32_t>, int> uses;          // undirected edge -> inside triangles
  std::map<std::pair<int32_t, int32_t>, int32_t> opposite;  // directed edge -> opposite vertex
  for (int32_t t = 0; t < result.count; t += 3) {
    const int32_t i0 = result.indices[size_t(result.first + t)] - int32_t(n);
    const int32_t i1 = result.indices[size_t(result.first + t + 1)] - int32_t(n);
    const int32_t i2 = result.indices[size_t(result.first + t + 2)] - int32_t(n);
    const auto a = point(int32_t(n) + i0), b = point(int32_t(n) + i1), c = point(int32_t(n) + i2);
    const double signed_area = ((b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1])) / 2;
    EXPECT_LT(signed_area, 0.0) << "triangle " << t / 3 << " is not clockwise";
    area -= signed_area;
    EXPECT_TRUE(outline.Inside((a[0] + b[0] + c[0]) / 3, (a[1] + b[1] + c[1]) / 3)) << "centroid outside";
    const int32_t v[3] = {i0, i1, i2};
    for (int e = 0; e < 3; ++e) {
      const int32_t p = v[e], q = v[(e + 1) % 3];
      ++uses[{std::min(p, q), std::max(p, q)}];
      opposite[{p, q}] = v[(e + 2) % 3];
    }
  }
  EXPECT_NEAR(area, outline.EvenOddArea(), 1e-4 * outline.EvenOddArea());
  std::set<std::pair<int32_t, int32_t>> outline_edges;
  for (const Edge& e : outline.edges) {
    outline_edges.insert({std::min(e.a, e.b), std::max(e.a, e.b)});
    EXPECT_EQ((uses[{std::min(e.a, e.b), std::max(e.a, e.b)}]), 1) << "outline edge " << e.a << "-" << e.b;
  }
  // Inner edges that are not outline edges: the opposite vertex lies outside the circle.
  for (const auto& [edge, o] : opposite) {
    const auto across = opposite.find({edge.second, edge.first});
    if (across == opposite.end() ||
        outline_edges.count({std::min(edge.first, edge.second), std::max(edge.first, edge.second)}))
      continue;
    const auto u = point(int32_t(n) + edge.first), q = point(int32_t(n) + edge.second);
    const auto w = point(int32_t(n) + o), x = point(int32_t(n) + across->second);
    const double bx = q[0] - u[0], by = q[1] - u[1], cx = w[0] - u[0], cy = w[1] - u[1];
    const double det = 2 * (bx * cy - by * cx), b2 = bx * bx + by * by, c2 = cx * cx + cy * cy;
    const double ux = (cy * b2 - by * c2) / det, uy = (bx * c2 - cx * b2) / det;
    const double radius = std::hypot(ux, uy);
    EXPECT_GE(std::hypot(ux - (x[0] - u[0]), uy - (x[1] - u[1])) - radius, -1e-4 * (1 + radius))
        << "edge " << edge.first << "-" << edge.second << " fails the empty-circle test";
  }
  EXPECT_EQ(result.count / 3, int32_t(n) + 2 * outline.holes - 2);
}

TEST_P(Triangulate, SquareWithSquareHoleFillsTheRing) {
  Outline ring = Square(1, 1, 2, true, Square(0, 0, 4, false));
  ring.holes = 1;
  const Triangulation result = Run(ring);
  EXPECT_EQ(result.count, 24);
  ExpectSoundTriangulation(ring, result);
}

TEST_P(Triangulate, RandomOutlinesWithHolesAreSound) {
  const struct { int edges, holes; } cases[] = {{3, 0}, {20, 0}, {200, 0}, {120, 4}, {600, 9}, {1200, 50}};
  uint32_t seed = 1;
  for (const auto& c : cases) {
    for (int repeat = 0; repeat < 3; ++repeat, ++seed) {
      SCOPED_TRACE(testing::Message() << c.edges << " edges, " << c.holes << " holes, seed " << seed);
      const Outline outline = c.edges == 3 ? Circle(3, 10) : RandomOutline(c.edges, c.holes, seed);
      ExpectSoundTriangulation(outline, Run(outline));
    }
  }
}

TEST_P(Triangulate, VerticalEdgesAndEqualXPointsAreHandled) {
  // A staircase: many vertical edges and points sharing x.
  Outline stairs;
  std::vector<std::array<float, 2>> points = {{0, 0}, {4, 0}, {4, 1}, {3, 1}, {3, 2},
                                              {2, 2}, {2, 3}, {1, 3}, {1, 4}, {0, 4}};
  stairs.AddLoop(points);
  ExpectSoundTriangulation(stairs, Run(stairs));
}

TEST_P(Triangulate, BrokenOutlinesFailCleanly) {
  const Outline square = Square(0, 0, 1, false);
  ExpectFailed(square, Run(square, {1, 2}, 2), {1, 2});  // fewer than 3 edges
  ExpectFailed(square, Run(square, {}, 65536));          // more than 65535 edges: refused before any read
  Outline beyond = square;
  beyond.edges[2].b = 4;  // an index of E or more
  ExpectFailed(beyond, Run(beyond));
  Outline twice = square;
  twice.edges[1].a = 0;  // vertex 0 starts two edges, vertex 1 none
  ExpectFailed(twice, Run(twice));
  Outline negative = square;
  negative.edges[3].b = -1;
  ExpectFailed(negative, Run(negative));
  Outline not_a_number = square;
  not_a_number.vertices[2].x = std::nanf("");
  ExpectFailed(not_a_number, Run(not_a_number));
  Outline few_vertices = square;
  few_vertices.vertices.resize(3);  // the edges name a vertex the array does not have
  ExpectFailed(few_vertices, Run(few_vertices));
}

TEST_P(Triangulate, TriangleBufferLimitFailsInsteadOfOverrunning) {
  // 30,000 points on a circle need 29,998 triangles: more than the 21,845 the sweep may store.
  const Outline large = Circle(30000, 1000);
  ExpectFailed(large, Run(large));
  // 20,000 points need 19,998: within the buffer.
  const Outline circle = Circle(20000, 1000);
  const Triangulation result = Run(circle);
  EXPECT_EQ(result.count, 3 * 19998);
}

TEST_P(Triangulate, RefusedWorkingMemoryIsAFailureNotACrash) {
  const Outline outline = RandomOutline(200, 2, 7);
  engine_->allocators().FailNextAllocations(1);  // the first working block
  ExpectFailed(outline, Run(outline));
}

INSTANTIATE_TEST_SUITE_P(Variants, Triangulate,
                         testing::Values(LinkedLibrary::Choice::X64Sse2, LinkedLibrary::Choice::Avx2),
                         [](const auto& info) {
                           return info.param == LinkedLibrary::Choice::Avx2 ? "avx2" : "x64_sse2";
                         });

TEST(TriangulateVariants, BothVariantsGiveIdenticalOutputs) {
  LinkedLibrary library(LinkedLibrary::Choice::X64Sse2);
  if (!engine::ProcessorRunsAvx2()) GTEST_SKIP();
  Engine engine(library);
  engine.Initialize();
  for (uint32_t seed = 100; seed < 112; ++seed) {
    const Outline outline = RandomOutline(100 + int(seed % 4) * 300, int(seed % 5) * 3, seed);
    Triangulation sse2, avx2;
    const auto abort = engine.Run([&] {
      sse2 = RunTriangulate(engine, &x64_sse2::PolygonTriangulateJob, outline);
      avx2 = RunTriangulate(engine, &ks::jobs::avx2::PolygonTriangulateJob, outline);
    });
    ASSERT_FALSE(abort);
    EXPECT_GT(sse2.count, 0);
    EXPECT_EQ(sse2.indices, avx2.indices);
    EXPECT_EQ(sse2.count, avx2.count);
    ASSERT_EQ(sse2.vertices.size(), avx2.vertices.size());
    EXPECT_EQ(std::memcmp(sse2.vertices.data(), avx2.vertices.data(), sse2.vertices.size() * 28), 0);
  }
}

}  // namespace
}  // namespace ks::jobs::test
