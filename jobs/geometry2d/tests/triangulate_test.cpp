// PolygonTriangulateJob through the stand-in engine, in both variants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>

#include "allocators/tests/variant_engine_fixture.h"
#include "geometry2d_fixtures.h"
#include "job_library.h"

namespace ks::jobs::test {
namespace {

class Triangulate : public jobs_test::VariantEngine {
 protected:
  void SetUp() override {
    VariantEngine::SetUp();
    if (!engine_) return;  // skipped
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

// ---- Even-odd fill of any outline, crossing or not ------------------------------------------------

using Point = std::array<double, 2>;

double Turn(const Point& a, const Point& b, const Point& c) {
  return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

// True when the open segments ab and cd cross at one point inside both.
bool Cross(const Point& a, const Point& b, const Point& c, const Point& d) {
  const double t1 = Turn(a, b, c), t2 = Turn(a, b, d), t3 = Turn(c, d, a), t4 = Turn(c, d, b);
  return ((t1 > 0 && t2 < 0) || (t1 < 0 && t2 > 0)) && ((t3 > 0 && t4 < 0) || (t3 < 0 && t4 > 0));
}

std::vector<std::pair<Point, Point>> Segments(const Outline& outline) {
  std::vector<std::pair<Point, Point>> segments;
  for (const Edge& e : outline.edges) {
    const ShapeVertex &a = outline.vertices[size_t(e.a)], &b = outline.vertices[size_t(e.b)];
    segments.push_back({{a.x, a.y}, {b.x, b.y}});
  }
  return segments;
}

// Area filled by the even-odd rule, by vertical slabs between every vertex and every crossing: inside
// a slab no two edges cross, so the edges that span it pair up bottom to top.
double EvenOddFillArea(const Outline& outline) {
  const auto segments = Segments(outline);
  std::vector<double> xs;
  for (const auto& [a, b] : segments) {
    xs.push_back(a[0]);
    for (const auto& [c, d] : segments) {
      if (!Cross(a, b, c, d)) continue;
      const double t = Turn(c, d, a) / (Turn(c, d, a) - Turn(c, d, b));
      xs.push_back(a[0] + t * (b[0] - a[0]));
    }
  }
  std::sort(xs.begin(), xs.end());
  double area = 0;
  for (size_t i = 0; i + 1 < xs.size(); ++i) {
    const double x0 = xs[i], x1 = xs[i + 1];
    if (x1 <= x0) continue;
    const double xm = (x0 + x1) / 2;
    std::vector<std::array<double, 3>> spans;  // y at x0, at the middle, at x1
    for (const auto& [a, b] : segments) {
      if (std::min(a[0], b[0]) > x0 || std::max(a[0], b[0]) < x1 || a[0] == b[0]) continue;
      auto y = [&a = a, &b = b](double x) { return a[1] + (x - a[0]) * (b[1] - a[1]) / (b[0] - a[0]); };
      spans.push_back({y(x0), y(xm), y(x1)});
    }
    std::sort(spans.begin(), spans.end(), [](const auto& p, const auto& q) { return p[1] < q[1]; });
    for (size_t k = 0; k + 1 < spans.size(); k += 2)
      area += ((spans[k + 1][0] - spans[k][0]) + (spans[k + 1][2] - spans[k][2])) / 2 * (x1 - x0);
  }
  return area;
}

// What any result must satisfy: clockwise triangles inside the even-odd fill, none crossing an
// outline edge or holding an outline point, whose areas add up to the filled area.
void ExpectFillsByEvenOdd(const Outline& outline, const Triangulation& result) {
  ASSERT_EQ(result.count % 3, 0);
  const auto segments = Segments(outline);
  auto point = [&](int32_t t, int corner) {
    const ShapeVertex& v = result.vertices[size_t(result.indices[size_t(result.first + t + corner)])];
    return Point{v.x, v.y};
  };
  double area = 0;
  for (int32_t t = 0; t < result.count; t += 3) {
    const Point corners[3] = {point(t, 0), point(t, 1), point(t, 2)};
    const double doubled = Turn(corners[0], corners[1], corners[2]);
    ASSERT_LT(doubled, 0.0) << "triangle " << t / 3 << " is not clockwise";
    area -= doubled / 2;
    EXPECT_TRUE(outline.Inside((corners[0][0] + corners[1][0] + corners[2][0]) / 3,
                               (corners[0][1] + corners[1][1] + corners[2][1]) / 3))
        << "triangle " << t / 3 << " lies outside the fill";
    for (const auto& [a, b] : segments) {
      for (int e = 0; e < 3; ++e)
        ASSERT_FALSE(Cross(corners[e], corners[(e + 1) % 3], a, b)) << "triangle " << t / 3 << " crosses an edge";
      auto strictly_inside = [&](const Point& q) {
        return Turn(corners[0], corners[1], q) < 0 && Turn(corners[1], corners[2], q) < 0 &&
               Turn(corners[2], corners[0], q) < 0;
      };
      ASSERT_FALSE(strictly_inside(a)) << "triangle " << t / 3 << " holds an outline point";
    }
  }
  const double filled = EvenOddFillArea(outline);
  EXPECT_NEAR(area, filled, 1e-5 * (1 + filled));
}

Outline Loops(const std::vector<std::vector<std::array<float, 2>>>& loops) {
  Outline outline;
  for (const auto& loop : loops)
    outline.AddLoop(loop);
  return outline;
}

TEST_P(Triangulate, OutlinesThatTouchOrRepeatPointsFillByEvenOdd) {
  const struct {
    const char* name;
    Outline outline;
  } cases[] = {
      // Two holes meeting at (2, 2), each with its own vertex there.
      {"holes touching at a point",
       Loops({{{0, 0}, {4, 0}, {4, 4}, {0, 4}}, {{1, 1}, {1, 2}, {2, 2}, {2, 1}}, {{2, 2}, {2, 3}, {3, 3}, {3, 2}}})},
      // A hole whose corner is the outer outline's corner.
      {"hole touching the outline", Loops({{{0, 0}, {4, 0}, {4, 4}, {0, 4}}, {{0, 0}, {1, 2}, {2, 1}}})},
      // Two squares sharing a corner, given as one loop that visits (2, 2) twice.
      {"loop through one point twice", Loops({{{0, 0}, {2, 0}, {2, 2}, {4, 2}, {4, 4}, {2, 4}, {2, 2}, {0, 2}}})},
      // Points along straight sides.
      {"collinear runs", Loops({{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {3, 2}, {2, 2}, {1, 2}, {0, 2}, {0, 1}}})},
      {"collinear hole",
       Loops({{{0, 0}, {2, 0}, {4, 0}, {4, 4}, {0, 4}}, {{1, 1}, {1, 3}, {2, 3}, {3, 3}, {3, 1}, {2, 1}}})},
      // Repeated points: a doubled corner and a run of one position.
      {"duplicate points", Loops({{{0, 0}, {0, 0}, {3, 0}, {3, 0}, {3, 0}, {3, 3}, {0, 3}}})},
      // Two outlines sharing an edge in opposite directions: the shared edge bounds nothing.
      {"shared edge", Loops({{{0, 0}, {2, 0}, {2, 2}, {0, 2}}, {{2, 0}, {4, 0}, {4, 2}, {2, 2}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Triangulation result = Run(c.outline);
    EXPECT_GT(result.count, 0);
    ExpectFillsByEvenOdd(c.outline, result);
  }
}

TEST_P(Triangulate, CrossingOutlinesFillByEvenOddOrFail) {
  auto expect_filled_or_failed = [&](const Outline& outline) {
    const Triangulation result = Run(outline);
    if (result.count == 0)
      ExpectFailed(outline, result);
    else
      ExpectFillsByEvenOdd(outline, result);
    return result.count > 0;
  };
  // A bow tie and a pentagram (its middle is outside by the even-odd rule), then scrambled loops.
  expect_filled_or_failed(Loops({{{0, 0}, {2, 2}, {2, 0}, {0, 2}}}));
  expect_filled_or_failed(Loops({{{0, 3}, {2, -3}, {-3, 1}, {3, 1}, {-2, -3}}}));
  std::mt19937 random(29);
  std::uniform_real_distribution<float> coordinate(-10.0f, 10.0f);
  std::uniform_int_distribution<int> size(4, 24);
  int filled = 0;
  for (int repeat = 0; repeat < 40; ++repeat) {
    SCOPED_TRACE(testing::Message() << "scrambled outline " << repeat);
    std::vector<std::vector<std::array<float, 2>>> loops(repeat % 3 == 0 ? 2 : 1);
    for (auto& loop : loops) {
      loop.resize(size_t(size(random)));
      for (auto& p : loop)
        p = {coordinate(random), coordinate(random)};
    }
    filled += expect_filled_or_failed(Loops(loops)) ? 1 : 0;
  }
  RecordProperty("filled", filled);
}

TEST_P(Triangulate, ManyPointsAtOnePositionCollapse) {
  // A square whose first corner is repeated 30,000 times: the repeats join into one point.
  std::vector<std::array<float, 2>> loop(30000, {0, 0});
  loop.insert(loop.end(), {{1, 0}, {1, 1}, {0, 1}});
  const Outline square = Loops({loop});
  const Triangulation result = Run(square);
  EXPECT_EQ(result.count, 6);
  double area = 0;
  for (int32_t t = 0; t < result.count; t += 3) {
    Point corners[3];
    for (int c = 0; c < 3; ++c) {
      const ShapeVertex& v = result.vertices[size_t(result.indices[size_t(result.first + t + c)])];
      corners[c] = {v.x, v.y};
    }
    area -= Turn(corners[0], corners[1], corners[2]) / 2;  // clockwise: negative turns
  }
  EXPECT_EQ(area, 1.0);
  // 65,535 edges over one position fill nothing.
  const Outline point = Loops({std::vector<std::array<float, 2>>(65535, {5, 5})});
  ExpectFailed(point, Run(point));
}

// Points on y = 3x spread over many magnitudes: rounded to floats they zigzag by less than the float
// side value's own rounding, so only an exact test tells which side of a segment they lie on.
std::vector<std::array<float, 2>> PointsOnSteepLine(int count, bool apex_above) {
  std::vector<std::array<float, 2>> points;
  for (int i = 0; i < count; ++i) {
    const double x = 1e5 * std::pow(1e-8, double(i) / (count - 1));  // 1e5 down to 1e-3
    points.push_back({float(x), float(3 * x)});
  }
  // The apex closes the outline on one side of the line; the loop turns counter-clockwise.
  if (apex_above) {
    points.push_back({-1e5f, 3e5f});
  } else {
    std::reverse(points.begin(), points.end());
    points.push_back({1e5f, -3e5f});
  }
  return points;
}

// A random outline of `count` points, monotone in x, at the given size: an upper chain from right to
// left above a lower chain from left to right.
Outline RandomMonotone(int count, float size, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> xs(static_cast<size_t>(count));
  for (float& x : xs)
    x = unit(random) * size;
  std::sort(xs.begin(), xs.end());
  std::vector<std::array<float, 2>> lower, upper;
  for (size_t i = 0; i < xs.size(); ++i) {
    const float band = unit(random) * 0.5f * size;
    if (i == 0 || i + 1 == xs.size() || i % 2 == 0)
      lower.push_back({xs[i], band});
    else
      upper.push_back({xs[i], size - band});
  }
  lower.insert(lower.end(), upper.rbegin(), upper.rend());
  return Loops({lower});
}

TEST_P(Triangulate, NearlyCollinearAndTinyOutlinesTriangulate) {
  const struct {
    const char* name;
    Outline outline;
  } cases[] = {
      {"5 points on y = 3x, apex above", Loops({PointsOnSteepLine(5, true)})},
      {"5 points on y = 3x, apex below", Loops({PointsOnSteepLine(5, false)})},
      {"50 points on y = 3x, apex above", Loops({PointsOnSteepLine(50, true)})},
      {"50 points on y = 3x, apex below", Loops({PointsOnSteepLine(50, false)})},
      {"monotone, 1,000 points at 1e-6", RandomMonotone(1000, 1e-6f, 5)},
      {"monotone, 1,000 points at 1e-6, another", RandomMonotone(1000, 1e-6f, 6)},
      {"monotone, 300 points at 1e-12", RandomMonotone(300, 1e-12f, 7)},
      // Differences of these coordinates overflow the float range.
      {"pentagon at the float range's ends",
       Loops({{{-3e38f, -3e38f}, {0, -3.2e38f}, {3e38f, -3e38f}, {3.3e38f, 1e38f}, {0, 3e38f}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Triangulation result = Run(c.outline);
    EXPECT_EQ(result.count, 3 * (int32_t(c.outline.vertices.size()) - 2));
    if (result.count > 0) ExpectFillsByEvenOdd(c.outline, result);
  }
}

KS_BOTH_VARIANTS(Triangulate);

#ifdef KS_FALDRIN_FILE
// The library file called with the job's seven arguments: three arrays, each one view of its elements
// and count, two output views the job allocates, and the position and number of the new indices.
TEST(TriangulateLibrary, TheLibraryFileTakesSevenArguments) {
  struct View {
    const void* elements;
    int32_t length;
    int32_t allocator;
  };
  using Entry = void (*)(const View* vertices, const View* indices, const View* edges, View* out_vertices,
                         View* out_indices, int32_t* out_first_index, int32_t* out_index_count);
  std::string error;
  auto library = engine::LoadedLibrary::Open(KS_FALDRIN_FILE, &error);
  ASSERT_TRUE(library) << error;
  Engine engine(*library);
  engine.Initialize();
  const auto job = engine.Entry<Entry>("7f134032f58654d1a1e32b15afeb1ca9");
  ASSERT_NE(job, nullptr);

  const Outline square = Square(0, 0, 1, false);
  const std::vector<int32_t> existing = {9, 8, 7};
  const View vertices{square.vertices.data(), 4, 0}, indices{existing.data(), 3, 0}, edges{square.edges.data(), 4, 0};
  View out_vertices{}, out_indices{};
  int32_t first = -1, count = -1;
  const auto abort = engine.Run([&] { job(&vertices, &indices, &edges, &out_vertices, &out_indices, &first, &count); });
  ASSERT_FALSE(abort) << abort->message;
  EXPECT_EQ(first, 3);
  ASSERT_EQ(count, 6);
  ASSERT_EQ(out_indices.length, 9);
  ASSERT_EQ(out_vertices.length, 8);
  EXPECT_EQ(out_indices.allocator, 4);
  std::vector<int32_t> written(9);
  std::memcpy(written.data(), out_indices.elements, 9 * 4);
  EXPECT_EQ(written, (std::vector<int32_t>{9, 8, 7, 4, 7, 5, 5, 7, 6}));
  ShapeVertex copied{};
  std::memcpy(&copied, static_cast<const char*>(out_vertices.elements) + 6 * 28, 28);
  EXPECT_EQ(copied.x, 1.0f);
  EXPECT_EQ(copied.y, 1.0f);
  EXPECT_EQ(copied.w0, -1.0f);
  engine.allocators().Free(const_cast<void*>(out_vertices.elements), uint32_t(out_vertices.allocator));
  engine.allocators().Free(const_cast<void*>(out_indices.elements), uint32_t(out_indices.allocator));
  EXPECT_TRUE(engine.allocators().LeakReport(true).empty());
}
#endif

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
