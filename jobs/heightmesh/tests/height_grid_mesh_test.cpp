// HeightGridMeshJob through the stand-in engine in both variants: positions, texture coordinates,
// flat and sloped normals, the indices of flagged cells, degenerate grids and scales, short
// arrays, and the same output at 8 threads with ranges of one vertex as at one thread.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "allocators/tests/variant_engine_fixture.h"
#include "height_grid_reference.h"

namespace {

using namespace heightmesh_test;
using jobs_test::VariantEngine;
using ks::engine::ParallelOptions;

// Ranges of 37 vertices: spans that start and end inside rows, long enough for the vertices that
// the job takes four at a time.
const ParallelOptions kSpans = {.threads = 4, .chunk = 37};

class HeightGridMesh : public VariantEngine {
 protected:
  void Run(Grid& grid, ParallelOptions options = kSpans) {
    HeightGridMeshData data = grid.Data();
    const auto abort =
        engine_->RunParallelFor(engine_->EntryAddress("HeightGridMeshJob"), &data, grid.width * grid.height, options);
    EXPECT_FALSE(abort.has_value());
  }
};
KS_BOTH_VARIANTS(HeightGridMesh);

TEST_P(HeightGridMesh, FlatGridPositionsCoordinatesAndIndices) {
  Grid grid(4, 3, {2.0f, 0.5f, 3.0f});
  for (float& h : grid.heights)
    h = 7.0f;
  grid.flags = {1, 0, 3, 2, 1, 0};  // only bit 0 counts
  Run(grid);
  for (int32_t z = 0; z < 3; ++z)
    for (int32_t x = 0; x < 4; ++x) {
      const int32_t v = x + 4 * z;
      EXPECT_EQ(grid.Position(v), (Float3{2.0f * x, 3.5f, 3.0f * z}));
      EXPECT_EQ(grid.Uv(v), (Float2{x / 4.0f, z / 3.0f}));  // the last of a row is 3/4, not 1
      EXPECT_EQ(grid.Normal(v), (Float3{0, 1, 0}));
    }
  const std::vector<int32_t> expected = {
      0, 5,  1, 0, 4, 5,  0, 0, 0, 0, 0, 0,   // cell (0, 0) flagged, (1, 0) not
      2, 7,  3, 2, 6, 7,  0, 0, 0, 0, 0, 0,   // cell (2, 0) flagged (3 has bit 0), (0, 1) not (2)
      5, 10, 6, 5, 9, 10, 0, 0, 0, 0, 0, 0};  // cell (1, 1) flagged, (2, 1) not
  EXPECT_EQ(std::vector<int32_t>(grid.indices.begin(), grid.indices.begin() + 36), expected);
  for (size_t i = 36; i < grid.indices.size(); ++i)
    EXPECT_EQ(grid.indices[i], kIndexCanary) << i;  // nothing after the last cell
}

TEST_P(HeightGridMesh, SlopedNormalsMatchTheReference) {
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> u(-5, 5);
  Grid grid(13, 9, {0.75f, 1.5f, 1.25f});
  for (float& h : grid.heights)
    h = u(rng);
  for (auto& f : grid.flags)
    f = uint8_t(rng());
  Run(grid);
  const Grid expected = Reference(grid);
  EXPECT_EQ(grid.positions, expected.positions);
  EXPECT_EQ(grid.uvs, expected.uvs);
  EXPECT_EQ(grid.normals, expected.normals);
  EXPECT_EQ(grid.indices, expected.indices);

  // A plane rising along x: every interior normal leans against the slope by the same amount.
  Grid plane(6, 5, {2.0f, 1.0f, 1.0f});
  for (int32_t v = 0; v < 30; ++v)
    plane.heights[v] = 0.5f * float(v % 6);
  Run(plane);
  const float length = std::sqrt(0.25f * 0.25f + 1.0f);
  const Float3 n = plane.Normal(2 + 6 * 2);
  EXPECT_NEAR(n.x, -0.25f / length, 1e-6f);
  EXPECT_NEAR(n.y, 1.0f / length, 1e-6f);
  EXPECT_EQ(n.z, 0.0f);
}

TEST_P(HeightGridMesh, SinglePointAndZeroScales) {
  Grid point(1, 1, {1, 1, 1});
  point.heights = {4.0f};
  Run(point);
  EXPECT_EQ(point.Normal(0), (Float3{0, 1, 0}));
  EXPECT_EQ(point.Uv(0), (Float2{0, 0}));
  for (int32_t index : point.indices)
    EXPECT_EQ(index, kIndexCanary);

  // A zero cell scale collapses the grid along that axis: the slope there adds nothing, and no
  // normal is NaN.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-5, 5);
  for (const Float3 scale : {Float3{0, 1, 1}, Float3{1, 1, 0}, Float3{-0.0f, 2, 0}}) {
    Grid grid(11, 4, {scale.x, scale.y, scale.z});  // wide enough for vertices taken four at a time
    for (float& h : grid.heights)
      h = u(rng);
    Run(grid);
    for (int32_t v = 0; v < 44; ++v) {
      const Float3 n = grid.Normal(v);
      EXPECT_FALSE(std::isnan(n.x) || std::isnan(n.y) || std::isnan(n.z)) << v;
      if (scale.x == 0) {
        EXPECT_EQ(n.x, 0.0f);
      }
      if (scale.z == 0) {
        EXPECT_EQ(n.z, 0.0f);
      }
    }
    EXPECT_EQ(grid.normals, Reference(grid).normals);
  }
}

TEST_P(HeightGridMesh, ShortArraysOrUnusableSizesWriteNothing) {
  struct Case {
    const char* name;
    void (*change)(HeightGridMeshData&);
  };
  const Case cases[] = {
      {"heights short by one", [](HeightGridMeshData& d) { d.heights.length -= 1; }},
      {"flags short by one", [](HeightGridMeshData& d) { d.flags.length -= 1; }},
      {"positions short by one", [](HeightGridMeshData& d) { d.positions.length -= 1; }},
      {"coordinates short by one", [](HeightGridMeshData& d) { d.uvs.length -= 1; }},
      {"normals short by one", [](HeightGridMeshData& d) { d.normals.length -= 1; }},
      {"indices short by one", [](HeightGridMeshData& d) { d.indices.length = 6 * 12 - 1; }},
      {"zero width", [](HeightGridMeshData& d) { d.width = 0; }},
      {"negative height", [](HeightGridMeshData& d) { d.height = -4; }},
      // 65536 x 32768 points would need vertex indexes past 32 bits.
      {"past 2^31 - 1 points", [](HeightGridMeshData& d) { d.width = 65536, d.height = 32768; }},
  };
  for (const Case& c : cases) {
    Grid grid(5, 4, {1, 1, 1});
    HeightGridMeshData data = grid.Data();
    c.change(data);
    ASSERT_FALSE(
        engine_->RunParallelFor(engine_->EntryAddress("HeightGridMeshJob"), &data, 20, ParallelOptions::Stress()));
    EXPECT_TRUE(grid.Untouched()) << c.name;
  }
}

TEST_P(HeightGridMesh, EightThreadsWithRangesOfOneEqualOneThread) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(-50, 50);
  Grid many(97, 61, {0.5f, 0.25f, 2.0f}), one(97, 61, {0.5f, 0.25f, 2.0f});
  for (size_t i = 0; i < many.heights.size(); ++i)
    many.heights[i] = one.heights[i] = u(rng);
  for (size_t i = 0; i < many.flags.size(); ++i)
    many.flags[i] = one.flags[i] = uint8_t(rng());
  Run(many, ParallelOptions::Stress());
  Run(one, ParallelOptions::Deterministic());
  EXPECT_EQ(many.positions, one.positions);
  EXPECT_EQ(many.uvs, one.uvs);
  EXPECT_EQ(many.normals, one.normals);
  EXPECT_EQ(many.indices, one.indices);
}

// Both variants give the same bits on heights and scales with NaN, infinities, signed zeros and
// denormals.
TEST(HeightGridMeshVariants, SameBitsOnSpecialValues) {
  if (!ks::engine::ProcessorRunsAvx2()) GTEST_SKIP() << "no AVX2";
  auto run = [](ks::engine::LinkedLibrary::Choice choice) {
    ks::engine::LinkedLibrary library(choice);
    ks::engine::Engine engine(library);
    engine.Initialize();
    std::mt19937 rng(12);
    std::vector<uint8_t> transcript;
    for (const Float3 scale : {Float3{1, 1, 1}, Float3{-0.0f, 1e-39f, 3}, Float3{INFINITY, 2, 1e-40f}}) {
      Grid grid(23, 17, {scale.x, scale.y, scale.z});
      for (float& h : grid.heights)
        h = SpecialValue(rng);
      HeightGridMeshData data = grid.Data();
      engine.RunParallelFor(engine.EntryAddress("HeightGridMeshJob"), &data, 23 * 17, kSpans);
      grid.AppendTo(transcript);
    }
    return transcript;
  };
  EXPECT_EQ(run(ks::engine::LinkedLibrary::Choice::X64Sse2), run(ks::engine::LinkedLibrary::Choice::Avx2));
}

}  // namespace
