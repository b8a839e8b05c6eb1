// ShapeClipOffsetJob and TriangleUnionOutlineJob against the stand-in's polygon service: the
// recording mode for the exact calls, the clipping library for real results.
#include <gtest/gtest.h>

#include <cmath>

#include "allocators/tests/variant_engine_fixture.h"
#include "geometry2d_fixtures.h"
#include "polygon2d.h"

namespace ks::jobs::test {
namespace {

using engine::Polygon2DService;
using engine::PolygonPaths;

// Parameterised over the linked library choice. Each test calls Start with a service mode and then
// runs jobs through ClipOffsetRun or UnionRun. The library, engine and service exist only after a
// successful Start, so TearDown has nothing to check for a skipped test. Otherwise it requires no
// aborts, allocator errors, leaks, service errors or live result arrays.
class ClipOffset : public testing::TestWithParam<LinkedLibrary::Choice> {
 protected:
  // False when the test cannot run here (it is then skipped).
  bool Start(Polygon2DService::Mode mode) {
    // The check comes before anything is built, so engine_ stays null and TearDown returns at
    // once.
    if (GetParam() == LinkedLibrary::Choice::Avx2 && !engine::ProcessorRunsAvx2()) {
      Skip("this processor does not run the avx2 variant");
      return false;
    }
    if (mode == Polygon2DService::Mode::Clipper && !Polygon2DService::HasClipper()) {
      Skip("this build has no polygon clipping library");
      return false;
    }
    // The engine is built over the library and the service over the engine, and only then is the
    // engine initialised.
    library_ = std::make_unique<LinkedLibrary>(GetParam());
    engine_ = std::make_unique<Engine>(*library_);
    service_ = std::make_unique<Polygon2DService>(*engine_, mode);
    engine_->Initialize();
    return true;
  }
  // GTEST_SKIP returns only from Skip itself, so each caller must still return false to stop the
  // test.
  static void Skip(const char* why) { GTEST_SKIP() << why; }
  void TearDown() override {
    if (!engine_) return;
    EXPECT_TRUE(engine_->Aborts().empty());
    EXPECT_TRUE(engine_->allocators().Errors().empty());
    EXPECT_TRUE(engine_->allocators().LeakReport(true).empty());
    // Every result the engine handed out went back through its cleanup, one per execute; a clipper
    // result without points hands out nothing and takes no cleanup.
    const auto counts = service_->counts();
    EXPECT_TRUE(service_->Errors().empty());
    EXPECT_EQ(service_->LiveResultArrays(), 0u);
    EXPECT_EQ(counts.clip_executes - counts.clip_empty_results, counts.clip_cleanups);
    EXPECT_EQ(counts.offset_executes, counts.offset_cleanups);
    // The service goes before the engine it was built over; library_ lives on until the fixture is
    // destroyed.
    service_.reset();
    engine_.reset();
  }

  // Input builder. Positions get z 5, and each contour adds one start (the edge count before it)
  // and one flag byte.
  struct Shape {
    std::vector<Point3> positions;
    Edges edges;
    std::vector<int32_t> starts;
    std::vector<uint8_t> flags;
    // Adds a contour through the given points (closed: back to the first).
    void Contour(const std::vector<std::array<float, 2>>& points, bool closed) {
      // For example, kSquare closed on an empty shape gives positions 0..3, start 0 and edges
      // {0,1} {1,2} {2,3} {3,0}. An open three-point contour gives only two edges.
      const int32_t first = int32_t(positions.size());
      starts.push_back(int32_t(edges.size()));
      flags.push_back(closed ? 1 : 0);
      for (const auto& p : points)
        positions.push_back({p[0], p[1], 5.0f});
      const int32_t count = int32_t(points.size());
      for (int32_t i = 0; i + 1 < count; ++i)
        edges.push_back({first + i, first + i + 1});
      if (closed) edges.push_back({first + count - 1, first});
    }
  };
  // flags stays empty after ClipOffsetRun, which has no flag output.
  struct Outlines {
    std::vector<Point3> vertices;
    Edges edges;
    std::vector<int32_t> offsets;
    std::vector<uint8_t> flags;
  };

  // The shape is taken by value, so appending the -1 terminator leaves the caller's shape
  // unchanged. That lets one Shape run twice, as in SquareOffsetByOneShrinksAndGrows.
  Outlines ClipOffsetRun(Shape shape, float distance) {
    shape.starts.push_back(-1);
    // The three output views start zeroed; the job fills them.
    ShapeClipOffsetJobData data{ViewOf(shape.positions),
                                ViewOf(shape.edges),
                                ViewOf(shape.starts),
                                ViewOf(shape.flags),
                                distance,
                                0,
                                {},
                                {},
                                {}};
    EXPECT_FALSE(engine_->Run([&] { engine_->Entry<void (*)(ShapeClipOffsetJobData*)>("ShapeClipOffsetJob")(&data); }));
    // An empty output must also carry the persistent allocator, since AllocateOutput sets it
    // before returning for a zero count.
    for (ArrayView* out : {&data.out_vertices, &data.out_edges, &data.out_offsets})
      EXPECT_EQ(out->allocator, kAllocatorPersistent);
    return {TakeOutput<Point3>(*engine_, data.out_vertices),
            TakeOutput<Edge>(*engine_, data.out_edges),
            TakeOutput<int32_t>(*engine_, data.out_offsets),
            {}};
  }
  Outlines UnionRun(std::vector<Point3> positions, std::vector<int32_t> indices) {
    // The flag byte is 0 and the job ignores it.
    TriangleUnionOutlineJobData data{ViewOf(positions), ViewOf(indices), 0, {}, {}, {}, {}, {}};
    EXPECT_FALSE(engine_->Run(
        [&] { engine_->Entry<void (*)(TriangleUnionOutlineJobData*)>("TriangleUnionOutlineJob")(&data); }));
    return {TakeOutput<Point3>(*engine_, data.out_vertices), TakeOutput<Edge>(*engine_, data.out_edges),
            TakeOutput<int32_t>(*engine_, data.out_offsets), TakeOutput<uint8_t>(*engine_, data.out_flags)};
  }
  // Path vertices run from its offset to the next offset, or to the vertex count for the last
  // path, with z dropped. The tests take the absolute value, so the sign plays no part in them.
  static double Area(const Outlines& outlines, size_t path) {
    const size_t begin = size_t(outlines.offsets[path]);
    const size_t end =
        path + 1 < outlines.offsets.size() ? size_t(outlines.offsets[path + 1]) : outlines.vertices.size();
    PolygonPaths paths;
    for (size_t i = begin; i < end; ++i)
      paths.points.push_back({outlines.vertices[i].x, outlines.vertices[i].y});
    paths.sizes.push_back(int32_t(end - begin));
    return engine::SignedArea(paths);
  }

  std::unique_ptr<LinkedLibrary> library_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<Polygon2DService> service_;
};

// A 10 x 10 square of area 100, counter-clockwise from the origin.
const std::vector<std::array<float, 2>> kSquare = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};

// A single closed contour skips the merge and goes straight to the offset call. The path is closed
// by repeating its first point, so four edges send five points. The delta is the distance negated.
TEST_P(ClipOffset, OneClosedSquareMakesOnlyTheOffsetCallWithItsExactArguments) {
  if (!Start(Polygon2DService::Mode::Recording)) return;
  Shape shape;
  shape.Contour(kSquare, true);
  const Outlines out = ClipOffsetRun(shape, 0.0f);
  EXPECT_TRUE(service_->ClipCalls().empty());
  const auto offsets = service_->OffsetCalls();
  ASSERT_EQ(offsets.size(), 1u);
  const auto& call = offsets[0];
  EXPECT_EQ(call.input.paths.sizes, (std::vector<int32_t>{5}));
  EXPECT_EQ(call.input.paths.points, (std::vector<std::array<float, 2>>{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}));
  EXPECT_EQ(call.input.path_args, (std::vector<std::array<int32_t, 2>>{{0, 0}}));
  EXPECT_EQ(call.delta, 0.0);
  EXPECT_TRUE(std::signbit(call.delta));  // minus the distance: -0.0
  EXPECT_EQ(call.miter_limit, 2.0);
  EXPECT_EQ(call.arc_tolerance, 0.25);
  EXPECT_EQ(call.reserved, 0.0);
  EXPECT_FALSE(std::signbit(call.reserved));
  EXPECT_EQ(call.scale, 65536.0);
  EXPECT_EQ(call.flag, 0);
  // The recording service answers with its input: one closed path of five points.
  EXPECT_EQ(out.offsets, (std::vector<int32_t>{0}));
  // Five echoed points become five vertices, chained with the closing edge {4,0}. The output z is
  // 0 although the inputs had z 5.
  EXPECT_EQ(out.edges, (Edges{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 0}}));
  EXPECT_EQ(out.vertices[2].x, 10.0f);
  EXPECT_EQ(out.vertices[2].z, 0.0f);
}

// Open contours are not offset: the call gets no paths, and the contours are copied out as they
// are. The first takes vertices 0..2 and the second starts at 3.
TEST_P(ClipOffset, OnlyOpenContoursStillMakeTheOffsetCallWithNoPaths) {
  if (!Start(Polygon2DService::Mode::Recording)) return;
  Shape shape;
  shape.Contour({{0, 0}, {1, 0}, {2, 1}}, false);
  shape.Contour({{5, 5}, {6, 6}}, false);
  const Outlines out = ClipOffsetRun(shape, 3.0f);
  EXPECT_TRUE(service_->ClipCalls().empty());
  const auto offsets = service_->OffsetCalls();
  ASSERT_EQ(offsets.size(), 1u);
  EXPECT_TRUE(offsets[0].input.paths.sizes.empty());
  EXPECT_EQ(offsets[0].delta, -3.0);
  EXPECT_EQ(out.offsets, (std::vector<int32_t>{0, 3}));
  // The last slot of an open path holds no edge: (0, 0).
  EXPECT_EQ(out.edges, (Edges{{0, 1}, {1, 2}, {0, 0}, {3, 4}, {0, 0}}));
  EXPECT_EQ(out.vertices[4].x, 6.0f);
}

// The queued four-point result is laid out first and closed with {3,0}. The open contours follow
// in input order at offsets 4 and 7, giving 4 + 3 + 2 = 9 vertices.
TEST_P(ClipOffset, MixedResultLaysOutClosedThenOpenPaths) {
  if (!Start(Polygon2DService::Mode::Recording)) return;
  service_->QueueOffsetResult({{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {4}});
  Shape shape;
  shape.Contour(kSquare, true);
  shape.Contour({{20, 0}, {21, 0}, {22, 0}}, false);
  shape.Contour({{30, 0}, {31, 0}}, false);
  const Outlines out = ClipOffsetRun(shape, 1.0f);
  EXPECT_EQ(out.offsets, (std::vector<int32_t>{0, 4, 7}));
  EXPECT_EQ(out.edges, (Edges{{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6}, {0, 0}, {7, 8}, {0, 0}}));
  ASSERT_EQ(out.vertices.size(), 9u);
  EXPECT_EQ(out.vertices[5].x, 21.0f);
  EXPECT_EQ(out.vertices[8].x, 31.0f);
}

// Two closed contours first go through one clip call. Their sizes are 4 + 1 and 3 + 1, each with
// path args {0,1}. The offset call then gets the clip's three-point result with path args {0,0},
// not the contours.
TEST_P(ClipOffset, SeveralClosedContoursAreMergedFirst) {
  if (!Start(Polygon2DService::Mode::Recording)) return;
  service_->QueueClipResult({{{0, 0}, {2, 0}, {2, 2}}, {3}});
  Shape shape;
  shape.Contour(kSquare, true);
  shape.Contour({{5, 5}, {15, 5}, {15, 15}}, true);
  ClipOffsetRun(shape, 0.5f);
  const auto clips = service_->ClipCalls();
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].input.paths.sizes, (std::vector<int32_t>{5, 4}));
  EXPECT_EQ(clips[0].input.path_args, (std::vector<std::array<int32_t, 2>>{{0, 1}, {0, 1}}));
  EXPECT_EQ(clips[0].clip_args, (std::array<int32_t, 5>{0, 1, 0, 0, 0}));
  EXPECT_EQ(clips[0].scale, 65536.0f);
  EXPECT_EQ(clips[0].flag, 1);
  EXPECT_TRUE(clips[0].record_was_zero);
  const auto offsets = service_->OffsetCalls();
  ASSERT_EQ(offsets.size(), 1u);
  EXPECT_EQ(offsets[0].input.paths.points, (std::vector<std::array<float, 2>>{{0, 0}, {2, 0}, {2, 2}}));
  EXPECT_EQ(offsets[0].input.path_args, (std::vector<std::array<int32_t, 2>>{{0, 0}}));
}

// With fewer than three indices there is no whole triangle, so the clip gets an empty path set and
// flag 0. Malformed results still have points, so TearDown's count requires a cleanup for each of
// them.
TEST_P(ClipOffset, EmptyResultsTakeNoCleanupAndMalformedOnesAreReleased) {
  if (!Start(Polygon2DService::Mode::Recording)) return;
  // No triangles: the merge gets an empty path set; its result has no points and takes no cleanup.
  for (std::vector<int32_t> indices : {std::vector<int32_t>{}, {0}, {0, 1}}) {
    const Outlines out = UnionRun({{0, 0, 0}, {1, 0, 0}}, indices);
    EXPECT_TRUE(out.vertices.empty() && out.edges.empty() && out.offsets.empty() && out.flags.empty());
  }
  const auto clips = service_->ClipCalls();
  ASSERT_EQ(clips.size(), 3u);
  for (const auto& call : clips) {
    EXPECT_TRUE(call.input.paths.sizes.empty());
    EXPECT_EQ(call.flag, 0);
  }
  EXPECT_EQ(service_->counts().clip_cleanups, 0);
  // A result whose sizes do not add up to its points is taken as empty.
  service_->QueueClipResult({{{0, 0}, {1, 0}, {1, 1}}, {5}});
  const Outlines out = UnionRun({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {0, 1, 2});
  EXPECT_TRUE(out.vertices.empty() && out.offsets.empty());
  // A negative size is refused in the same way as sizes that overshoot the points.
  service_->QueueClipResult({{{0, 0}, {1, 0}}, {-1, 3}});
  EXPECT_TRUE(UnionRun({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {0, 1, 2}).vertices.empty());
}

TEST_P(ClipOffset, BrokenInputMakesNoEngineCall) {
  if (!Start(Polygon2DService::Mode::Recording)) return;
  Shape shape;
  shape.Contour(kSquare, true);
  Shape out_of_order = shape;
  // Starts {2,1} fail the strictly rising check because 1 <= 2.
  out_of_order.starts = {2, 1};
  out_of_order.flags = {1, 1};
  Shape foreign = shape;
  foreign.edges[1].b = 4;  // names a position the shape does not have
  Shape no_flags = shape;
  no_flags.flags.clear();
  // Each bad shape must give empty outputs, and the final service checks show that none reached
  // the engine.
  for (const Shape& bad : {out_of_order, foreign, no_flags}) {
    const Outlines out = ClipOffsetRun(bad, 1.0f);
    EXPECT_TRUE(out.vertices.empty() && out.edges.empty() && out.offsets.empty());
  }
  EXPECT_TRUE(UnionRun({{0, 0, 0}, {1, 0, 0}}, {0, 1, 2}).vertices.empty());  // index 2 of two positions
  EXPECT_TRUE(service_->ClipCalls().empty());
  EXPECT_TRUE(service_->OffsetCalls().empty());
}

// The real clipping library runs here. The two triangles must merge into one closed path of area
// 1.
TEST_P(ClipOffset, TwoTrianglesCoveringTheUnitSquareMergeIntoOnePath) {
  if (!Start(Polygon2DService::Mode::Clipper)) return;
  const Outlines out = UnionRun({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 1, 2, 0, 2, 3});
  ASSERT_EQ(out.offsets, (std::vector<int32_t>{0}));
  EXPECT_EQ(out.flags, (std::vector<uint8_t>{1}));
  EXPECT_NEAR(std::fabs(Area(out, 0)), 1.0, 1e-6);
  const int32_t s = int32_t(out.vertices.size());
  ASSERT_EQ(out.edges.size(), size_t(s));
  // Union outputs number edge j as {j-1, j}, the first as {s-1, 0}. For s = 4 that gives {3,0}
  // {0,1} {1,2} {2,3}, unlike the {j, j+1} layout that ShapeClipOffsetJob returns.
  for (int32_t j = 0; j < s; ++j)
    EXPECT_EQ(out.edges[size_t(j)], (Edge{j == 0 ? s - 1 : j - 1, j}));  // each edge ends at its own slot
  EXPECT_TRUE(service_->Errors().empty());
}

TEST_P(ClipOffset, SquareOffsetByOneShrinksAndGrows) {
  if (!Start(Polygon2DService::Mode::Clipper)) return;
  Shape shape;
  shape.Contour(kSquare, true);
  const Outlines shrunk = ClipOffsetRun(shape, 1.0f);  // delta -1
  ASSERT_EQ(shrunk.offsets.size(), 1u);
  EXPECT_NEAR(std::fabs(Area(shrunk, 0)), 64.0, 1e-3);
  const Outlines grown = ClipOffsetRun(shape, -1.0f);  // delta +1, square joins cut the corners
  ASSERT_EQ(grown.offsets.size(), 1u);
  // The 10 x 10 square grows to 100 + 4 * 10 along its sides, plus four corners of 2 * sqrt(2) - 2
  // each, about 143.31 in all. Shrinking gives 8 x 8 = 64.
  EXPECT_NEAR(std::fabs(Area(grown, 0)), 132.0 + 8.0 * std::sqrt(2.0), 1e-2);
  EXPECT_TRUE(service_->Errors().empty());
}

KS_BOTH_VARIANTS(ClipOffset);

}  // namespace
}  // namespace ks::jobs::test
