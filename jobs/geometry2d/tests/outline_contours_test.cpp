// The outline, contour and extrusion jobs through the stand-in engine, in both variants.
#include <gtest/gtest.h>

#include <algorithm>

#include "allocators/tests/variant_engine_fixture.h"
#include "geometry2d_fixtures.h"

namespace ks::jobs::test {
namespace {

// Every test runs once per variant through KS_BOTH_VARIANTS. Jobs are looked up by name on
// engine_, and any output a job allocates must be taken or freed before TearDown runs.
class Outlines : public jobs_test::VariantEngine {
 protected:
  // The leak message reads leaks[0] only when the expectation fails, because gtest streams the
  // message only on failure, so an empty report is never indexed.
  void TearDown() override {
    if (!engine_) return;
    EXPECT_TRUE(engine_->Aborts().empty());
    EXPECT_TRUE(engine_->allocators().Errors().empty());
    const auto leaks = engine_->allocators().LeakReport(true);
    EXPECT_TRUE(leaks.empty()) << leaks[0];
  }
  template <typename Fn>
  Fn Job(const char* name) {
    return engine_->Entry<Fn>(name);
  }
  // Every job call is wrapped here, and the test fails whenever Run returns true.
  void Guard(const std::function<void()>& body) { EXPECT_FALSE(engine_->Run(body)); }

  // TriangleOutlineJob into a buffer of `capacity` edges prefilled with a marker; `out` keeps the
  // written edges, `rest` what follows them.
  int32_t Outline(std::vector<uint16_t> indices, Edges& out, size_t capacity, Edges* rest = nullptr) {
    // The marker {-7, -7} shows which slots the job left alone.
    out.assign(capacity, Edge{-7, -7});
    // indices is taken by value so ViewOf can point at a non-const vector; the view stays valid
    // only for this call.
    TriangleOutlineJobData data{ViewOf(indices), out.data()};
    int32_t written = -1;
    Guard([&] { written = Job<int32_t (*)(TriangleOutlineJobData*)>("TriangleOutlineJob")(&data); });
    // The clamp keeps the split inside the buffer, so a written of -1 puts the whole buffer into
    // rest.
    if (rest) rest->assign(out.begin() + std::clamp<ptrdiff_t>(written, 0, ptrdiff_t(capacity)), out.end());
    // When written is 0, out keeps its full capacity of markers; the callers that get 0 do not
    // read out.
    if (written > 0) out.resize(size_t(written));
    return written;
  }
  // The job allocates data.output, and TakeOutput copies it and frees it so that TearDown finds no
  // leak.
  Edges EdgeMapBuild(std::vector<uint16_t> indices) {
    EdgeMapBuildJobData data{ViewOf(indices), {}};
    Guard([&] { Job<void (*)(EdgeMapBuildJobData*)>("EdgeMapBuildJob")(&data); });
    return TakeOutput<Edge>(*engine_, data.output);
  }
  Edges ToContours(Edges edges) {
    EdgesToContoursJobData data{ViewOf(edges), {}};
    Guard([&] { Job<void (*)(EdgesToContoursJobData*)>("EdgesToContoursJob")(&data); });
    return TakeOutput<Edge>(*engine_, data.output);
  }
};

// The triangles 0-1-2 and 2-1-3 share the edge 1-2 in opposite directions, which leaves four
// boundary edges.
const std::vector<uint16_t> kTwoTriangles = {0, 1, 2, 2, 1, 3};

// The chain starts at vertex 0 and follows each edge's b to the next edge's a: 0 -> 1 -> 3 -> 2 ->
// 0.
TEST_P(Outlines, TriangleOutlineOfTwoTrianglesInChainOrder) {
  Edges out;
  EXPECT_EQ(Outline(kTwoTriangles, out, 6), 4);
  EXPECT_EQ(out, (Edges{{0, 1}, {1, 3}, {3, 2}, {2, 0}}));
}

TEST_P(Outlines, TriangleOutlineKeepsOnlyKeysThatOccurOnce) {
  // Edge (1, 2) is shared by three triangles: it is no boundary edge, whatever its run length.
  Edges out;
  // The triangle edges are 01 12 20, 21 13 32 and 12 24 41. Dropping every 1-2 pair leaves 01, 20,
  // 13, 32, 24 and 41, which makes six.
  EXPECT_EQ(Outline({0, 1, 2, 2, 1, 3, 1, 2, 4}, out, 9), 6);
  EXPECT_EQ(std::count(out.begin(), out.end(), Edge{1, 2}) + std::count(out.begin(), out.end(), Edge{2, 1}), 0);
  // A single triangle: all three edges, chained.
  EXPECT_EQ(Outline({5, 6, 7}, out, 3), 3);
  EXPECT_EQ(out, (Edges{{5, 6}, {6, 7}, {7, 5}}));
}

TEST_P(Outlines, TriangleOutlineWritesOnlyTheBoundaryEdges) {
  Edges out, rest;
  EXPECT_EQ(Outline(kTwoTriangles, out, 6, &rest), 4);  // the buffer beyond the boundary stays as it was
  EXPECT_EQ(rest, Edges(2, Edge{-7, -7}));
  EXPECT_EQ(Outline({0, 1, 2, 3}, out, 8, &rest), 0);  // not whole triangles
  EXPECT_EQ(rest, Edges(8, Edge{-7, -7}));
  EXPECT_EQ(Outline({}, out, 0), 0);
}

// These are the same four edges as the chained outline, but rotated to start at (3, 2), so the
// exact order is pinned to the job's bucket order.
TEST_P(Outlines, EdgeMapBuildOrderFollowsTheBuckets) {
  EXPECT_EQ(EdgeMapBuild(kTwoTriangles), (Edges{{3, 2}, {2, 0}, {0, 1}, {1, 3}}));
  EXPECT_TRUE(EdgeMapBuild({}).empty());
}

// Both directions of an edge map to one key, EdgeKey(3, 7), while the stored value keeps the
// direction of the toggle that added it. The test frees map.values itself because no job owns
// them.
TEST_P(Outlines, EdgeToggleAddsThenRemoves) {
  HashMapData map;
  Guard([&] { geometry2d_test::HashMapCreate<geometry2d_test::EdgeKeys<8>>(&map, 4, 8, kAllocatorTemp); });
  auto toggle = Job<void (*)(int32_t, int32_t, HashMapData*)>("EdgeToggleJob");
  Guard([&] {
    toggle(7, 3, &map);
    toggle(1, 2, &map);
  });
  EXPECT_EQ(map.count, 2);
  const int32_t slot = geometry2d_test::HashMapFind<geometry2d_test::EdgeKeys<8>>(&map, geometry2d_test::EdgeKey(3, 7));
  ASSERT_GE(slot, 0);
  Edge value;
  // Each value slot holds 8 bytes, which is two int32 vertex numbers read back as an Edge.
  std::memcpy(&value, static_cast<uint8_t*>(map.values) + 8 * slot, 8);
  EXPECT_EQ(value, (Edge{7, 3}));
  Guard([&] { toggle(3, 7, &map); });  // the reverse direction toggles the same key off
  EXPECT_EQ(map.count, 1);
  engine_->allocators().Free(map.values, kAllocatorTemp);
}

// Input order does not decide chaining: each contour follows the edge whose a equals the current
// b. This gives 0-1-2-3-0 and then 4-5-4.
TEST_P(Outlines, EdgesToContoursWalksClosedAndOpenChains) {
  EXPECT_EQ(ToContours({{0, 1}, {2, 3}, {1, 2}, {3, 0}, {4, 5}, {5, 4}}),
            (Edges{{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 4}}));
  // Open chains end their contour: no edge is repeated and none is left out.
  EXPECT_EQ(ToContours({{3, 4}, {0, 1}, {1, 2}}), (Edges{{3, 4}, {0, 1}, {1, 2}}));
  // The walk starts at (5, 6) and picks (6, 0) before (0, 1), even though (6, 0) comes later in
  // the input.
  EXPECT_EQ(ToContours({{5, 6}, {0, 1}, {6, 0}}), (Edges{{5, 6}, {6, 0}, {0, 1}}));
  EXPECT_TRUE(ToContours({}).empty());
}

TEST_P(Outlines, RandomGridMeshesGiveTheSameBoundaryBothWays) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    // Every third seed keeps all cells and so gives one full rectangle; the others keep about 60%
    // of cells. A 17 x 23 grid has 18 * 24 = 432 vertices, which fits uint16.
    const auto indices = GridMesh(17, 23, seed % 3 == 0 ? 1.0 : 0.6, seed);
    Edges outline;
    // A boundary has no more edges than the triangles have, and that is indices.size(), so the
    // buffer is always large enough.
    Outline(indices, outline, indices.size());
    Edges mapped = EdgeMapBuild(indices);
    ASSERT_FALSE(outline.empty());
    // The two jobs emit edges in different orders, so only the sorted sets are compared.
    std::sort(outline.begin(), outline.end());
    std::sort(mapped.begin(), mapped.end());
    EXPECT_EQ(outline, mapped) << "seed " << seed;
  }
}

TEST_P(Outlines, ContourSplitFindsStartsAndClosedFlags) {
  // The values are read as five (a, b) pairs. The chain 0-1-2 returns to 0 and is closed, while
  // 3-4-5 does not return and is open.
  std::vector<int32_t> values = {0, 1, 1, 2, 2, 0, 3, 4, 4, 5};
  ArrayView input = ViewOf(values), edges{}, starts{}, closed{};
  auto split = Job<void (*)(const ArrayView*, ArrayView*, ArrayView*, ArrayView*)>("ContourSplitJob");
  Guard([&] { split(&input, &edges, &starts, &closed); });
  EXPECT_EQ(TakeOutput<Edge>(*engine_, edges), (Edges{{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}}));
  EXPECT_EQ(TakeOutput<int32_t>(*engine_, starts), (std::vector<int32_t>{0, 3}));
  EXPECT_EQ(TakeOutput<uint8_t>(*engine_, closed), (std::vector<uint8_t>{1, 0}));
}

// Each contour is reversed in place while keeping its first vertex: {0,1},{1,2},{2,0} becomes
// {0,2},{2,1},{1,0}. The trailing -1 and 99 leave the result unchanged.
TEST_P(Outlines, ReverseContourReversesEachContourAndRefusesBadStarts) {
  auto reverse = Job<void (*)(const ArrayView*, ArrayView*)>("ReverseContourJob");
  Edges edges = {{0, 1}, {1, 2}, {2, 0}, {5, 6}};
  std::vector<int32_t> starts = {0, 3, -1, 99};
  ArrayView start_view = ViewOf(starts), edge_view = ViewOf(edges);
  Guard([&] { reverse(&start_view, &edge_view); });
  EXPECT_EQ(edges, (Edges{{0, 2}, {2, 1}, {1, 0}, {6, 5}}));
  const Edges before = edges;
  // The rejected lists are a start at 4, equal to the edge count; a decreasing pair; a repeated
  // start; and a negative start.
  for (std::vector<int32_t> bad : {std::vector<int32_t>{0, 4}, {2, 1}, {0, 0, 3}, {0, -5, 2}}) {
    start_view = ViewOf(bad);
    Guard([&] { reverse(&start_view, &edge_view); });
    // The list holding -5 is only run, and its effect on edges is not checked. Every case restarts
    // from the reversed edges.
    if (bad[1] != -5) {
      EXPECT_EQ(edges, before) << bad[0] << "," << bad[1];
    }
    edges = before;
  }
}

TEST_P(Outlines, ContourIndexWrapsVertexNumbersAtSixteenBits) {
  auto index =
      Job<void (*)(const ArrayView*, const ArrayView*, const ArrayView*, void*, ArrayView*)>("ContourIndexJob");
  Edges edges = {{0, 1}, {1, 0}};
  std::vector<int32_t> starts = {0, -1};
  // Only the vertex count is read from vertices, so elements is null. Output prefilled with -7
  // shows a buffer the job refused.
  auto run = [&](int32_t vertex_count, size_t capacity) {
    std::vector<int32_t> out(capacity, -7);
    ArrayView vertices{nullptr, vertex_count, 0}, edge_view = ViewOf(edges), start_view = ViewOf(starts);
    ArrayView out_view = ViewOf(out);
    Guard([&] { index(&vertices, &edge_view, &start_view, nullptr, &out_view); });
    return out;
  };
  // 65528 vertices: the last extra vertex is 65528 + 4 + 3 = 65535, nothing wraps.
  EXPECT_EQ(run(65528, 18), (std::vector<int32_t>{0, 65528, 65529, 65529, 1, 0, 1, 65532, 65533, 65533, 0, 1,  //
                                                  0, 65530, 65531, 1, 65534, 65535}));
  // 65535 vertices: the first edge's d is 65535 and its next vertex wraps to 0 in the first pass,
  // the second edge's d wraps to 3; the second pass adds 2 and 3 after the wrap (65537, 65538).
  EXPECT_EQ(run(65535, 18), (std::vector<int32_t>{0, 65535, 0, 0, 1, 0, 1, 3, 4, 4, 0, 1,  //
                                                  0, 65537, 65538, 1, 5, 6}));
  // This is one above the first case. The first pass stays below 65536, and the second pass ends
  // with 65535 and then 65536 written unwrapped.
  EXPECT_EQ(run(65529, 18), (std::vector<int32_t>{0, 65529, 65530, 65530, 1, 0, 1, 65533, 65534, 65534, 0, 1,  //
                                                  0, 65531, 65532, 1, 65535, 65536}));
  EXPECT_EQ(run(4, 17), std::vector<int32_t>(17, -7));  // the buffer holds fewer than 9 per edge
  EXPECT_EQ(run(1, 18), std::vector<int32_t>(18, -7));  // edges name vertex 1 of a one-vertex outline
}

TEST_P(Outlines, EdgeVertexUsageCountsUsesAndRefusesForeignVertices) {
  auto usage = Job<void (*)(void*, const ArrayView*, int32_t, uint8_t*, int32_t*, ArrayView*)>("EdgeVertexUsageJob");
  Edges edges = {{0, 1}, {1, 2}, {1, 3}};
  ArrayView edge_view = ViewOf(edges), out{};
  uint8_t flag = 9;
  int32_t count = -1;
  Guard([&] { usage(nullptr, &edge_view, 5, &flag, &count, &out); });
  const auto records = TakeOutput<VertexUsageRecord>(*engine_, out);
  ASSERT_EQ(records.size(), 5u);
  // first_output is the running sum of the earlier use counts (0, 1, 1+2 = 3, 3+1 = 4), and it is
  // -1 for vertex 4, which is never used.
  const int32_t expected[5][2] = {{1, 0}, {2, 1}, {1, 3}, {1, 4}, {0, -1}};
  for (int v = 0; v < 5; ++v) {
    EXPECT_EQ(records[size_t(v)].use_count, expected[v][0]) << v;
    EXPECT_EQ(records[size_t(v)].first_output, expected[v][1]) << v;
  }
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(count, 5);
  // out was reset by TakeOutput, so a refused call must leave it empty while clearing both count
  // and flag.
  Guard([&] { usage(nullptr, &edge_view, 3, &flag, &count, &out); });  // vertex 3 is beyond the count
  EXPECT_EQ(out.length, 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(flag, 0);
}

TEST_P(Outlines, ExtrusionPointsAndRecords) {
  std::vector<uint64_t> points = {10, 11, 12};
  Edges edges = {{0, 1}, {1, 2}};
  // The buffer holds 3 + 8 = 11 values, and the job reports 8 written.
  std::vector<uint64_t> out(3 + 8, 0);
  ArrayView edge_view = ViewOf(edges), out_view = ViewOf(out);
  auto quads = Job<int32_t (*)(const ArrayView*, const ArrayView*, void*, void*, ArrayView*)>("EdgeQuadPointsJob");
  ArrayView point_view = ViewOf(points);
  int32_t written = -1;
  Guard([&] { written = quads(&point_view, &edge_view, nullptr, nullptr, &out_view); });
  EXPECT_EQ(written, 8);
  EXPECT_EQ(out, (std::vector<uint64_t>{11, 12, 0, 11, 10, 11, 11, 12, 11, 12, 12}));
  out_view.length = 10;  // one slot short
  Guard([&] { written = quads(&point_view, &edge_view, nullptr, nullptr, &out_view); });
  EXPECT_EQ(written, 0);

  std::vector<Point3> positions = {{1, 2, 9}, {3, 4, 9}, {5, 6, 9}};
  std::vector<uint64_t> pairs(11);
  for (size_t i = 0; i < pairs.size(); ++i)
    pairs[i] = 0x100000000ull * i + 7;
  // There are 3 point records plus 4 per edge, so 3 + 2 * 4 = 11. Edge 0 fills records 3-6 and
  // edge 1 fills records 7-10.
  std::vector<ShapeVertex> records(11);
  ArrayView position_view = ViewOf(positions), pair_view = ViewOf(pairs), record_view = ViewOf(records);
  auto build = Job<void (*)(const ArrayView*, const ArrayView*, const ArrayView*, ArrayView*)>("PointRecordBuildJob");
  Guard([&] { build(&position_view, &edge_view, &pair_view, &record_view); });
  const ShapeVertex& v1 = records[1];
  EXPECT_EQ(v1.x, 3);
  EXPECT_EQ(v1.y, 4);
  // The positions carry z = 9, but the record's z comes out as 0.
  EXPECT_EQ(v1.z, 0);
  EXPECT_EQ(v1.w0, -1.0f);
  EXPECT_EQ(v1.w2, 7u);
  EXPECT_EQ(v1.w3, 1u);
  const float tags[4] = {0, 0, 1, 3};
  const float xs[4] = {3, 5, 3, 3};  // edge 1 = (1, 2): a, b, a, a
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(records[size_t(7 + j)].w0, tags[j]);
    EXPECT_EQ(records[size_t(7 + j)].x, xs[j]);
    EXPECT_EQ(records[size_t(7 + j)].w3, uint32_t(7 + j));
  }
  // With ten records, one short of 11, the job writes nothing, so record 0 keeps its -1.
  std::vector<ShapeVertex> untouched(10, ShapeVertex{-1, -1, -1, -1, 1, 1, 1});
  record_view = ViewOf(untouched);  // one record short
  Guard([&] { build(&position_view, &edge_view, &pair_view, &record_view); });
  EXPECT_EQ(untouched[0].x, -1);
}

TEST_P(Outlines, PointBoundsOfOnePointAndOfNone) {
  auto bounds = Job<void (*)(const ArrayView*, PointBounds*)>("PointBoundsJob");
  std::vector<Point3> one = {{3, 4, 5}};
  ArrayView view = ViewOf(one);
  PointBounds out;
  // Filling with 0x55 bytes makes any field the job fails to write differ from the expected
  // values.
  std::memset(&out, 0x55, sizeof(out));
  Guard([&] { bounds(&view, &out); });
  EXPECT_EQ(std::vector<float>(out.centre, out.centre + 3), (std::vector<float>{3, 4, 0}));
  EXPECT_EQ(std::vector<float>(out.extents, out.extents + 3), (std::vector<float>{0, 0, 0}));
  std::vector<Point3> two = {{-1, 2, 0}, {3, -4, 0}};
  view = ViewOf(two);
  Guard([&] { bounds(&view, &out); });
  // x spans -1..3 and y spans -4..2, which gives centre (1, -1) and half-sizes (2, 3); z is
  // reported as 0.
  EXPECT_EQ(std::vector<float>(out.centre, out.centre + 3), (std::vector<float>{1, -1, 0}));
  EXPECT_EQ(std::vector<float>(out.extents, out.extents + 3), (std::vector<float>{2, 3, 0}));
  view = ArrayView{};
  // An empty input yields a zero centre; the extents are not checked.
  Guard([&] { bounds(&view, &out); });
  EXPECT_EQ(std::vector<float>(out.centre, out.centre + 3), (std::vector<float>{0, 0, 0}));
}

KS_BOTH_VARIANTS(Outlines);

}  // namespace
}  // namespace ks::jobs::test
