// Tile rasterisation against the classic screen-space bounding rectangle of each projected sphere,
// and the tile list expansion against a naive per-tile per-item loop, on a 1920x1080 view of
// 8-pixel tiles (240x135), at 256, 4096 and 30000 lights.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "lighting/light_lists.h"
#include "lighting/tile_raster.h"
#include "lighting_fixtures.h"

namespace ks::jobs::KS_VARIANT_NS::lighting {
namespace {

using test::Grid;

// Make(240, 135) with 8-pixel tiles gives 1920x1080 pixels, and half height 0.57735 makes tanX
// 0.57735 * 1920 / 1080 ≈ 1.0264. The static is built on first use, and every benchmark reads the
// same grid afterwards.
const Grid& View1080p() {
  static const Grid grid = Grid::Make(240, 135, false, 0.57735f, 0.1f);  // 60 degrees vertical
  return grid;
}

// Point lights spread through the view frustum, most of them small and far.
std::vector<LightRecord> MakeLights(int count) {
  // A fixed seed gives each benchmark and each run the same lights for a given count.
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> u01(0, 1), unit(-1, 1);
  const Grid& g = View1080p();
  std::vector<LightRecord> lights;
  for (int i = 0; i < count; ++i) {
    // A product of two uniforms has mean 1/4 and leans towards 0. Depth therefore runs from 1 to
    // 100 with a mean of about 25.75, and the radius runs from 0.3 to 4.3 with a mean of 1.3.
    float d = 1 + 99 * u01(rng) * u01(rng);
    float r = 0.3f + 4 * u01(rng) * u01(rng);
    // Scaling x and y by d * tan puts the centre inside the frustum's cross-section at depth d.
    // The view looks down -z, so the depth goes in as -d.
    lights.push_back(test::MakeLight(kLightPoint, {unit(rng) * d * g.tanX, unit(rng) * d * g.tanY, -d}, {0, 0, -1}, r));
  }
  return lights;
}

// The classic bound: the rectangle around the sphere's projection from its tangent lines in the
// x-depth and y-depth planes (the whole axis when the sphere reaches the near plane).
void BoundingRectangle(const Grid& g, const LightRecord& light, TileRowSpan* block) {
  // Depth is -z, matching the -d that MakeLights stores.
  const float x = light.position[0], y = light.position[1], d = -light.position[2], r = light.range;
  // The sphere lies wholly in front of the near plane, so the block is left as the caller cleared
  // it.
  if (d + r < g.nearPlane) return;
  auto extent = [&](float w, float& lo, float& hi) {
    // A sphere crossing the near plane has no bounded projection, so the whole axis is taken and
    // the tile clamps below cut it to the grid.
    if (d - r < g.nearPlane) {
      lo = -1e30f, hi = 1e30f;
      return;
    }
    // t is the tangent length from the eye in this plane. Since d - r is at least the near plane,
    // which is above 0, d > r holds and len2 - r * r stays positive.
    float len2 = w * w + d * d, t = std::sqrt(len2 - r * r);
    float lo3 = (w * t - r * d), hi3 = (w * t + r * d), den1 = (d * t + r * w), den2 = (d * t - r * w);
    // These are the slopes of the two tangent lines. For w = 0, d = 10, r = 2: t = sqrt(96) ≈
    // 9.798, lo = -20 / 97.98 ≈ -0.2041 and hi ≈ 0.2041.
    lo = lo3 / den1, hi = hi3 / den2;
  };
  float u0, u1, v0, v1;
  extent(x, u0, u1);
  extent(y, v0, v1);
  // Clamping to -1..count before the int conversion keeps the ±1e30 axis ends from overflowing.
  // Values of -1 or count mark points off the grid.
  auto tile = [](float p, float scale, float bias, float tileScale, int count) {
    float t = std::floor((p * scale + bias) * tileScale);
    return int(std::clamp(t, -1.0f, float(count)));
  };
  // Continuing the example, scaleX ≈ 935.3. For u0 = -0.2041: (-190.9 + 960) / 8 ≈ 96.1, giving
  // column 96. For u1: (190.9 + 960) / 8 ≈ 143.9, giving column 143.
  int c0 = std::max(tile(u0, g.scaleX, g.biasX, g.tileScale, g.cols), 0);
  int c1 = std::min(tile(u1, g.scaleX, g.biasX, g.tileScale, g.cols), g.cols - 1);
  int r0 = std::max(tile(v0, g.scaleY, g.biasY, g.tileScale, g.rows), 0);
  int r1 = std::min(tile(v1, g.scaleY, g.biasY, g.tileScale, g.rows), g.rows - 1);
  // The rectangle lies wholly off the grid.
  if (c0 > c1 || r0 > r1) return;
  // Word 0 holds the covered row range, and word 1 + row holds that row's column span.
  block[0] = {int16_t(r0), int16_t(r1)};
  for (int row = r0; row <= r1; ++row)
    block[1 + row] = {int16_t(c0), int16_t(c1)};
}

// Sums the columns of every non-empty row span (max >= min), skipping word 0, which is the row
// range.
int64_t TilesTouched(const std::vector<TileRowSpan>& spans, int items, int words) {
  int64_t tiles = 0;
  for (int j = 0; j < items; ++j)
    for (int w = 1; w < words; ++w) {
      TileRowSpan s = spans[size_t(j) * words + w];
      if (s.max >= s.min) tiles += s.max - s.min + 1;
    }
  return tiles;
}

// Times `rasterize` over every light into its own block; reports the tiles the blocks cover.
template <class Rasterize>
void RasterAll(benchmark::State& state, Rasterize&& rasterize) {
  const Grid& g = View1080p();
  // Each block has one row-range word plus one word per row, which is 136 words here.
  const int count = int(state.range(0)), words = g.rows + 1;
  std::vector<LightRecord> lights = MakeLights(count);
  std::vector<TileRowSpan> spans(size_t(count) * words);
  for (auto _ : state) {
    for (int j = 0; j < count; ++j) {
      // The clear sits inside the timed loop for both rasterisers alike, so their times stay
      // comparable.
      ClearSpanBlock(&spans[size_t(j) * words], words);
      rasterize(lights[j], &spans[size_t(j) * words]);
    }
    benchmark::DoNotOptimize(spans.data());
  }
  state.counters["tiles"] = double(TilesTouched(spans, count, words));
  // kIsIterationInvariantRate multiplies count by the iterations and divides by the elapsed time,
  // giving lights per second.
  state.counters["lights/s"] = benchmark::Counter(double(count), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TileRaster(benchmark::State& state) {
  // An identity world-to-view matrix rasterises the lights exactly where MakeLights placed them in
  // view space.
  const TileRasterView view = View1080p().View(test::kIdentity);
  RasterAll(state, [&](const LightRecord& light, TileRowSpan* block) { RasterizeLight(view, light, block); });
}

void BM_BoundingRectangle(benchmark::State& state) {
  RasterAll(state, [&](const LightRecord& light, TileRowSpan* block) { BoundingRectangle(View1080p(), light, block); });
}

// Span blocks of the rasterised lights, shared by the two expansion benchmarks.
struct Expansion {
  std::vector<TileRowSpan> spans;
  // One bit per item per tile, with g32 words per tile laid out tile by tile in row-major order.
  std::vector<uint32_t> masks;
  TileExpandParams params{};

  explicit Expansion(int count) {
    const Grid& g = View1080p();
    const int words = g.rows + 1;
    std::vector<LightRecord> lights = MakeLights(count);
    spans.resize(size_t(count) * words);
    const TileRasterView view = g.View(test::kIdentity);
    for (int j = 0; j < count; ++j) {
      ClearSpanBlock(&spans[size_t(j) * words], words);
      RasterizeLight(view, lights[j], &spans[size_t(j) * words]);
    }
    // Rounds up to whole 32-bit words: 256 lights need 8, and 30000 need 938.
    const int g32 = (count + 31) / 32;
    // At 30000 lights this is 32400 tiles * 938 = 30,391,200 words, about 122 MB.
    masks.assign(size_t(g.rows) * g.cols * g32, 0);
    // These are positional fields, so their order must follow TileExpandParams' declaration.
    params = {spans.data(), int64_t(spans.size()), masks.data(), int64_t(masks.size()), words, count, g32, g.cols,
              g.rows};
  }
};

void BM_TileExpand(benchmark::State& state) {
  // Built before the expansion so that the engine-call slots used by the core functions are bound.
  test::StandIn standIn;
  Expansion e(int(state.range(0)));
  for (auto _ : state) {
    // Masks are only ever ORed into, so they must be zeroed on every iteration.
    std::fill(e.masks.begin(), e.masks.end(), 0u);
    for (int row = 0; row < e.params.rows; ++row)
      ExpandTileRow(e.params, row);
    benchmark::DoNotOptimize(e.masks.data());
  }
}

void BM_NaiveTileLoop(benchmark::State& state) {
  Expansion e(int(state.range(0)));
  const TileExpandParams& p = e.params;
  for (auto _ : state) {
    std::fill(e.masks.begin(), e.masks.end(), 0u);
    for (int row = 0; row < p.rows; ++row)
      for (int x = 0; x < p.cols; ++x) {
        // The mask of tile (row, x) starts at (row * cols + x) * maskWordsPerTile.
        uint32_t* mask = &e.masks[(size_t(row) * p.cols + x) * p.maskWordsPerTile];
        for (int j = 0; j < p.itemsPerView; ++j) {
          TileRowSpan s = p.spans[size_t(j) * p.wordsPerItem + 1 + row];
          // An empty span (min > max) never matches. The loop does rows * cols * items tests,
          // which is 972 million at 30000 lights.
          if (s.min <= x && x <= s.max) mask[j / 32] |= 1u << (j % 32);
        }
      }
    benchmark::DoNotOptimize(e.masks.data());
  }
}

// The rasterisers report in microseconds and the expansions in milliseconds, each at 256, 4096 and
// 30000 lights.
BENCHMARK(BM_TileRaster)->Arg(256)->Arg(4096)->Arg(30000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoundingRectangle)->Arg(256)->Arg(4096)->Arg(30000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TileExpand)->Arg(256)->Arg(4096)->Arg(30000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NaiveTileLoop)->Arg(256)->Arg(4096)->Arg(30000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ks::jobs::KS_VARIANT_NS::lighting

BENCHMARK_MAIN();
