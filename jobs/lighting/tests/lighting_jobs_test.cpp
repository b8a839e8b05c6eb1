// The five lighting jobs through the stand-in engine: both variants bit-identical, 1 and 8 worker
// threads alike, blocks that never spill, scratch memory balanced, bad records refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "lighting/depth_range.h"
#include "lighting/light_lists.h"
#include "lighting/tile_raster.h"
#include "lighting_fixtures.h"

namespace ks::jobs::KS_VARIANT_NS::lighting {
namespace {

using engine::Engine;
using engine::LinkedLibrary;
using engine::ParallelOptions;
using jobs::lighting::LightDepthBinData;
using jobs::lighting::LightDepthRangeData;
using jobs::lighting::LightTileExpandData;
using jobs::lighting::LightTileRasterData;
using jobs::lighting::ProbeBoxDepthRangeData;

// A negative length means the whole vector. The count is narrowed to int32.
template <class T>
ArrayView View(std::vector<T>& v, int64_t length = -1) {
  return ArrayView{v.data(), int32_t(length < 0 ? int64_t(v.size()) : length), 2};
}

// A frame of lights and boxes seen by two perspective views (or two orthographic ones).
struct Scene {
  std::vector<LightRecord> lights;
  std::vector<ProbeBoxRecord> boxes;
  test::Grid grid;
  test::ViewMatrix views[2];
  // Items are the lights first and then the boxes, so item j is a light when j < lights.size() and
  // otherwise box j - lights.size().
  int Items() const { return int(lights.size() + boxes.size()); }
};

// A rotation matrix (column-major, with a scale) for a box, from a random quaternion.
void RandomBoxMatrix(std::mt19937& rng, float* m) {
  std::normal_distribution<double> n(0, 1);
  double q[4] = {n(rng), n(rng), n(rng), n(rng)};
  double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (double& c : q)
    c /= len;
  test::QuaternionToMatrix(q, m);
  for (int i = 0; i < 3; ++i)
    m[i] *= 2.0f;  // scale must not change the rotation
  // The translation lies outside the scaled 3x3 part.
  m[12] = 5, m[13] = 6, m[14] = 7;
}

// Every random value comes from the one seeded generator, so a seed always rebuilds the same scene
// for the runs that are compared.
Scene MakeScene(uint32_t seed, int lights, int boxes, bool ortho, int cols, int rows) {
  std::mt19937 rng(seed);
  Scene s;
  // The orthographic view has a half height of 12 units, the perspective view a tangent of 0.6,
  // and both use a near plane at 0.3.
  s.grid = test::Grid::Make(cols, rows, ortho, ortho ? 12.0f : 0.6f, 0.3f);
  s.views[0] = test::RandomView(rng);
  s.views[1] = test::RandomView(rng);
  std::uniform_real_distribution<float> pos(-15, 15), unit(-1, 1), range(0.2f, 8), angle(1, 179), u01(0, 1);
  for (int i = 0; i < lights; ++i) {
    // About 45% of lights are points, 49.5% spots and 5.5% type 1. The second draw is taken only
    // for non-point lights.
    int type = u01(rng) < 0.45f ? kLightPoint : (u01(rng) < 0.9f ? kLightSpot : 1);
    // Drawn one by one: call arguments are evaluated in an order each compiler picks, and every
    // compiler must build the same scene.
    float at[3] = {pos(rng), pos(rng), pos(rng)}, axis[3] = {unit(rng), unit(rng), unit(rng)};
    // Kept as separate statements for the same evaluation-order reason given above.
    float reach = range(rng), spread = angle(rng);
    s.lights.push_back(test::MakeLight(type, {at[0], at[1], at[2]}, {axis[0], axis[1], axis[2]}, reach, spread));
  }
  for (int i = 0; i < boxes; ++i) {
    float at[3] = {pos(rng), pos(rng), pos(rng)}, half[3] = {range(rng), range(rng), range(rng)};
    ProbeBoxRecord box = test::MakeBox({at[0], at[1], at[2]}, {half[0], half[1], half[2]});
    RandomBoxMatrix(rng, box.matrix);
    s.boxes.push_back(box);
  }
  return s;
}

// Everything the jobs produce for a scene.
struct Outputs {
  std::vector<ItemDepthRange> ranges;
  std::vector<TileRowSpan> spans;
  std::vector<uint32_t> bins, masks;
  bool operator==(const Outputs& o) const {
    auto same = [](const auto& a, const auto& b) {
      // Compares bytes with memcmp, so floats must match bit for bit, including signed zeros and
      // NaN payloads.
      return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
    };
    return same(ranges, o.ranges) && same(spans, o.spans) && bins == o.bins && masks == o.masks;
  }
};

constexpr int kViews = 2;
constexpr int kBinsPerView = 300;

class LightingJobs : public testing::TestWithParam<LinkedLibrary::Choice> {
 public:
  void SetUp() override {
    // When the test is skipped, engine_ stays null and TearDown returns early.
    if (GetParam() == LinkedLibrary::Choice::Avx2 && !engine::ProcessorRunsAvx2()) GTEST_SKIP();
    library_ = std::make_unique<LinkedLibrary>(GetParam());
    engine_ = std::make_unique<Engine>(*library_);
    engine_->Initialize();
  }
  void TearDown() override {
    if (!engine_) return;
    // After every test the engine holds no errors or aborts, and every temporary block has been
    // given back.
    EXPECT_TRUE(engine_->Errors().empty());
    EXPECT_TRUE(engine_->Aborts().empty());
    EXPECT_TRUE(engine_->allocators().Errors().empty());
    EXPECT_EQ(engine_->allocators().LiveCount(kAllocatorTemp), 0u);
  }

  template <class Data>
  void Run(const char* job, Data* data, int32_t count, ParallelOptions options) {
    // RunParallelFor runs the job over indices 0..count-1. ASSERT_FALSE returns only from Run, and
    // abort->message is read only when an abort is present.
    auto abort = engine_->RunParallelFor(engine_->EntryAddress(job), data, count, options);
    ASSERT_FALSE(abort.has_value()) << job << ": " << abort->message;
  }

  LightTileRasterData RasterRecord(Scene& s, std::vector<TileRowSpan>& spans, int32_t words, bool rotate) {
    LightTileRasterData d{};
    d.lights = View(s.lights);
    d.boxes = View(s.boxes);
    d.boxRotation = rotate;
    d.spans = View(spans);
    d.itemsPerView = s.Items();
    d.wordsPerItem = words;
    const test::Grid& g = s.grid;
    for (int v = 0; v < kViews; ++v) {
      // Copies 64 bytes, the 16 floats of the matrix.
      std::memcpy(d.worldToView[v], s.views[v].m, 64);
      d.viewPlaneBottom[v] = g.bottom;
      d.viewPlaneTop[v] = g.top;
      // Both views share the one grid and differ only in their matrices.
      d.viewport[v][0] = g.scaleX, d.viewport[v][1] = g.scaleY, d.viewport[v][2] = g.biasX, d.viewport[v][3] = g.biasY;
    }
    d.tileScale[0] = d.tileScale[1] = g.tileScale;
    d.inverseTileScale[0] = d.inverseTileScale[1] = g.invTileScale;
    d.tileCount[0] = g.cols, d.tileCount[1] = g.rows;
    d.nearPlane = g.nearPlane;
    d.orthographic = g.ortho;
    d.workingRows = {7, 7};  // the jobs must neither need nor change the working-state fields
    d.workingBlockStart = 12345;
    d.workingView = 1;
    return d;
  }

  Outputs RunAll(Scene& s, ParallelOptions options) {
    Outputs out;
    const int items = s.Items(), lights = int(s.lights.size()), boxes = int(s.boxes.size());
    // Ranges are view-major within each kind: lights fill the first kViews * lights entries and
    // boxes follow.
    out.ranges.assign(size_t(kViews) * items, ItemDepthRange{-1, -1});
    LightDepthRangeData lr{};
    std::memcpy(lr.worldToView, s.views, sizeof lr.worldToView);
    lr.lights = View(s.lights);
    lr.output = ArrayView{out.ranges.data(), kViews * lights, 2};
    // One index per view per light.
    Run("LightDepthRangeJob", &lr, kViews * lights, options);
    ProbeBoxDepthRangeData br{};
    std::memcpy(br.worldToView, s.views, sizeof br.worldToView);
    br.boxes = View(s.boxes);
    br.boxRotation = 1;
    br.output = ArrayView{out.ranges.data() + size_t(kViews) * lights, kViews * boxes, 2};
    Run("ProbeBoxDepthRangeJob", &br, kViews * boxes, options);

    // For 360 items this is 12 words.
    const int maskWords = (items + 31) / 32;
    // Bins are grouped by 128, so 300 bins make 3 batches.
    const int batches = (kBinsPerView + 127) / 128;
    out.bins.assign(size_t(kViews) * kBinsPerView * (maskWords + 2), 0);
    // Positional fields, whose order must follow LightDepthBinData's declaration.
    LightDepthBinData bd{View(out.bins),
                         View(out.ranges),
                         s.grid.ortho ? 10.0f : 50.0f,
                         s.grid.ortho ? 0.0f : 20.0f,
                         kBinsPerView,
                         maskWords,
                         lights,
                         boxes,
                         batches,
                         kViews,
                         s.grid.ortho};
    // One index per view per batch.
    Run("LightDepthBinJob", &bd, kViews * batches, options);

    const int words = s.grid.rows + 1;
    // The non-empty fill {1, 1} makes any word the job leaves unwritten differ from the cleared
    // blocks compared against in the test.
    out.spans.assign(size_t(kViews) * items * words, TileRowSpan{1, 1});
    LightTileRasterData rd = RasterRecord(s, out.spans, words, true);
    // One index per view per item.
    Run("LightTileRasterJob", &rd, kViews * items, options);
    // The working-state fields must read afterwards as RasterRecord set them.
    EXPECT_EQ(rd.workingRows.min, 7);
    EXPECT_EQ(rd.workingBlockStart, 12345);

    out.masks.assign(size_t(kViews) * s.grid.rows * s.grid.cols * maskWords, 0);
    LightTileExpandData ed{View(out.spans), View(out.masks), words, items, maskWords, s.grid.cols, s.grid.rows};
    // One index per view per tile row.
    Run("LightTileExpandJob", &ed, kViews * s.grid.rows, options);
    return out;
  }

  std::unique_ptr<LinkedLibrary> library_;
  std::unique_ptr<Engine> engine_;
};

struct SceneCase {
  uint32_t seed;
  int lights, boxes;
  bool ortho;
  int cols, rows;
};
// Item counts and grids are 360 on 60x34, 240 orthographic on 32x18, and 110 on 240x135.
constexpr SceneCase kScenes[] = {{1, 300, 60, false, 60, 34}, {2, 200, 40, true, 32, 18}, {3, 80, 30, false, 240, 135}};

TEST_P(LightingJobs, OneAndEightThreadsAgreeAndMatchTheCore) {
  for (const SceneCase& sc : kScenes) {
    Scene s = MakeScene(sc.seed, sc.lights, sc.boxes, sc.ortho, sc.cols, sc.rows);
    // A single deterministic thread with chunks of 64 must give the same bits as eight threads
    // with chunks of 1.
    Outputs one = RunAll(s, {.threads = 1, .chunk = 64, .deterministic = true});
    Outputs eight = RunAll(s, {.threads = 8, .chunk = 1});
    ASSERT_TRUE(one == eight) << "scene " << sc.seed;

    // Each block equals the core's answer for the item rasterised alone into a block with a
    // canary after it, so no item spilled into its neighbour.
    const int items = s.Items(), words = s.grid.rows + 1;
    for (int v = 0; v < kViews; ++v) {
      test::Grid g = s.grid;
      TileRasterView view = g.View(s.views[v].m);
      for (int j = 0; j < items; ++j) {
        // Holds words + 1 entries, the last one a canary that lies outside the cleared block.
        std::vector<TileRowSpan> alone(words + 1, TileRowSpan{0x5a5a, 0x5a5a});
        ClearSpanBlock(alone.data(), words);
        if (j < int(s.lights.size())) {
          RasterizeLight(view, s.lights[j], alone.data());
        } else {
          // The true argument matches the boxRotation that RasterRecord sets for the jobs.
          ASSERT_TRUE(RasterizeBox(view, s.boxes[j - s.lights.size()], true, alone.data()));
        }
        ASSERT_EQ(alone[words].min, 0x5a5a) << "canary of item " << j;
        // words * 4 bytes: the block of view v and item j starts at (v * items + j) * words.
        ASSERT_EQ(std::memcmp(alone.data(), &one.spans[(size_t(v) * items + j) * words], words * 4), 0)
            << "scene " << sc.seed << " view " << v << " item " << j;
      }
    }
  }
}

// Outputs written by the avx2 variant are compared with the x64_sse2 ones bit for bit.
TEST(LightingJobsVariants, BothVariantsGiveBitIdenticalOutput) {
  if (!engine::ProcessorRunsAvx2()) GTEST_SKIP() << "no avx2 on this processor";
  for (const SceneCase& sc : kScenes) {
    Outputs results[2];
    const LinkedLibrary::Choice choices[2] = {LinkedLibrary::Choice::X64Sse2, LinkedLibrary::Choice::Avx2};
    for (int k = 0; k < 2; ++k) {
      // Derives from the fixture only to reuse RunAll for a chosen library. Being constructed
      // directly, it never runs SetUp or TearDown, so their checks do not apply here.
      struct Runner : LightingJobs {
        explicit Runner(LinkedLibrary::Choice c) {
          library_ = std::make_unique<LinkedLibrary>(c);
          engine_ = std::make_unique<Engine>(*library_);
          engine_->Initialize();
        }
        void TestBody() override {}
      } runner(choices[k]);
      Scene s = MakeScene(sc.seed, sc.lights, sc.boxes, sc.ortho, sc.cols, sc.rows);
      // Four threads with chunks of 3 give both libraries the same uneven split.
      results[k] = runner.RunAll(s, {.threads = 4, .chunk = 3});
    }
    ASSERT_TRUE(results[0] == results[1]) << "scene " << sc.seed;
  }
}

TEST_P(LightingJobs, BoxScratchIsBalancedPerItem) {
  // Fifty boxes and no lights on a 32x18 grid, so each block has 19 words.
  Scene s = MakeScene(4, 0, 50, false, 32, 18);
  std::vector<TileRowSpan> spans(size_t(kViews) * 50 * 19);
  LightTileRasterData rd = RasterRecord(s, spans, 19, true);
  const uint64_t before = engine_->allocators().AllocationCount();
  Run("LightTileRasterJob", &rd, kViews * 50, {.threads = 8, .chunk = 1});
  const uint64_t made = engine_->allocators().AllocationCount() - before;
  // Two arrays per item, and the hull's for every item with a point in front of the near plane.
  int withPoints = 0;
  // Word 0 of each block is its row range, and every non-empty one adds one allocation to the
  // lower bound.
  for (int i = 0; i < kViews * 50; ++i)
    withPoints += spans[size_t(i) * 19].min <= spans[size_t(i) * 19].max;
  EXPECT_GE(made, uint64_t(2 * kViews * 50 + withPoints));
  EXPECT_LE(made, uint64_t(3 * kViews * 50));
  EXPECT_EQ(engine_->allocators().LiveCount(kAllocatorTemp), 0u);

  // Item by item: two or three blocks taken (the hull's only when a point lies in front of the
  // near plane), and every one of them given back before the item returns.
  const TileRasterView view = s.grid.View(s.views[0].m);
  // Only view 0 is checked item by item.
  for (const ProbeBoxRecord& box : s.boxes) {
    std::vector<TileRowSpan> block(19);
    ClearSpanBlock(block.data(), 19);
    const uint64_t start = engine_->allocators().AllocationCount();
    ASSERT_TRUE(RasterizeBox(view, box, true, block.data()));
    const uint64_t taken = engine_->allocators().AllocationCount() - start;
    EXPECT_EQ(taken, block[0].min <= block[0].max ? 3u : 2u);
    EXPECT_EQ(engine_->allocators().LiveCount(kAllocatorTemp), 0u);
  }

  // A refused allocation skips its item and leaks nothing.
  engine_->allocators().FailNextAllocations(1);
  Run("LightTileRasterJob", &rd, 1, {.threads = 1, .chunk = 1, .deterministic = true});
  EXPECT_EQ(spans[0].min, jobs::lighting::kEmptySpan.min);
  EXPECT_EQ(engine_->allocators().LiveCount(kAllocatorTemp), 0u);
}

TEST_P(LightingJobs, RasterRefusesBlocksThatDoNotFit) {
  // Eight items on an 8x6 grid need 7 words each.
  Scene s = MakeScene(5, 6, 2, false, 8, 6);
  const int items = s.Items();
  struct Case {
    const char* what;
    int32_t words;
    int64_t length;  // span array length given to the job
    int32_t rows;
  } cases[] = {
      {"array one word short", 7, int64_t(kViews) * items * 7 - 1, 6},
      {"words per item 0", 0, int64_t(kViews) * items * 7, 6},
      {"words per item below rows + 1", 6, int64_t(kViews) * items * 6, 6},
  };
  for (const Case& c : cases) {
    // Sized for 7 words per item plus 8 more, all marked 0x1234.
    std::vector<TileRowSpan> spans(size_t(kViews) * items * 7 + 8, TileRowSpan{0x1234, 0x1234});
    LightTileRasterData rd = RasterRecord(s, spans, c.words, true);
    // The length given to the job overrides the real size, so the job sees the shorter array.
    rd.spans.length = int32_t(c.length);
    // The three extra indices fall past both views and must write nothing.
    Run("LightTileRasterJob", &rd, kViews * items + 3, {.threads = 4, .chunk = 1});  // 3 indices of a third view
    // Every word from the given length onward must keep its mark.
    for (size_t w = size_t(c.length > 0 ? c.length : 0); w < spans.size(); ++w) {
      ASSERT_EQ(spans[w].min, 0x1234) << c.what << " word " << w;
    }
    // With 1..rows words per item, the words within the length read empty (min 32767) and no item
    // is rasterised into them.
    if (c.words > 0 && c.words < c.rows + 1) {
      for (int64_t w = 0; w < c.length; ++w)
        ASSERT_EQ(spans[size_t(w)].min, 32767) << c.what << " stays empty";
    }
  }
  // No items: nothing to divide by.
  std::vector<TileRowSpan> spans(4, TileRowSpan{0x1234, 0x1234});
  // With items per view at 0, every index must leave the array untouched.
  LightTileRasterData rd = RasterRecord(s, spans, 7, true);
  rd.itemsPerView = 0;
  Run("LightTileRasterJob", &rd, 4, {.threads = 2, .chunk = 1});
  for (TileRowSpan w : spans)
    EXPECT_EQ(w.min, 0x1234);
}

// Items per view may count more items than the lights and boxes arrays hold: the blocks of the
// missing boxes stay empty and nothing past the boxes array is read.
TEST_P(LightingJobs, RasterLeavesItemsPastTheBoxesEmpty) {
  Scene s = MakeScene(9, 3, 2, false, 8, 6);
  // Two more items than the lights and boxes arrays hold.
  const int items = s.Items() + 2;
  const int words = 7;
  std::vector<TileRowSpan> spans(size_t(kViews) * items * words, TileRowSpan{0x1234, 0x1234});
  LightTileRasterData rd = RasterRecord(s, spans, words, true);
  rd.itemsPerView = items;
  Run("LightTileRasterJob", &rd, kViews * items, {.threads = 4, .chunk = 1});
  for (int v = 0; v < kViews; ++v) {
    for (int item = s.Items(); item < items; ++item) {
      for (int w = 0; w < words; ++w) {
        const TileRowSpan span = spans[size_t((v * items + item) * words + w)];
        // An empty span is min 32767 and max -32768.
        EXPECT_EQ(span.min, 32767) << v << " " << item << " " << w;
        EXPECT_EQ(span.max, -32768) << v << " " << item << " " << w;
      }
    }
  }
}

TEST_P(LightingJobs, DepthRangesForAnIdentityViewWithTheBoxRotation) {
  // The point at depth 10 with range 2 spans 8..12 in view 0. The type 1 light gets the empty
  // range FLT_MAX..0.
  std::vector<LightRecord> lights = {test::MakeLight(kLightPoint, {0, 0, -10}, {0, 0, -1}, 2),
                                     test::MakeLight(1, {0, 0, -10}, {0, 0, -1}, 2)};
  std::vector<ProbeBoxRecord> boxes = {test::MakeBox({0, 0, -10}, {1, 2, 3})};
  double quarterY[4] = {0, std::sqrt(0.5), 0, std::sqrt(0.5)};
  test::QuaternionToMatrix(quarterY, boxes[0].matrix);
  // Four light ranges indexed view * 2 + light, then two box ranges at 4 + view.
  std::vector<ItemDepthRange> out(2 * 2 + 2);
  LightDepthRangeData lr{};
  std::memcpy(lr.worldToView[0], test::kIdentity, 64);
  std::memcpy(lr.worldToView[1], test::kIdentity, 64);
  // Moving the view 5 units back sets depth 5 for the lights, so view 1's range is 3..7.
  lr.worldToView[1][14] = 5;  // view 1 sits 5 units farther back
  lr.lights = View(lights);
  lr.output = ArrayView{out.data(), 4, 2};
  Run("LightDepthRangeJob", &lr, 4, {.threads = 2, .chunk = 1});
  EXPECT_FLOAT_EQ(out[0].min, 8);
  EXPECT_FLOAT_EQ(out[0].max, 12);
  EXPECT_EQ(out[1].min, 3.4028235e38f);
  EXPECT_EQ(out[1].max, 0.0f);
  EXPECT_FLOAT_EQ(out[2].min, 3);
  EXPECT_FLOAT_EQ(out[2].max, 7);

  ProbeBoxDepthRangeData br{};
  std::memcpy(br.worldToView, lr.worldToView, sizeof br.worldToView);
  br.boxes = View(boxes);
  br.output = ArrayView{out.data() + 4, 2, 2};
  // br starts zeroed, so this run has no rotation and the z half extent 3 gives 7..13 and 2..8.
  Run("ProbeBoxDepthRangeJob", &br, 2, {.threads = 1, .chunk = 1});
  EXPECT_FLOAT_EQ(out[4].min, 7);
  EXPECT_FLOAT_EQ(out[4].max, 13);
  EXPECT_FLOAT_EQ(out[5].min, 2);
  EXPECT_FLOAT_EQ(out[5].max, 8);
  // The x half extent 1 now lies along depth, giving 9..11 and 4..6.
  br.boxRotation = 1;  // the quarter turn about y swaps the x and z extents
  Run("ProbeBoxDepthRangeJob", &br, 2, {.threads = 1, .chunk = 1});
  EXPECT_NEAR(out[4].min, 9, 1e-5);
  EXPECT_NEAR(out[4].max, 11, 1e-5);
  EXPECT_NEAR(out[5].min, 4, 1e-5);
  EXPECT_NEAR(out[5].max, 6, 1e-5);
}

// The box jobs take each box's rotation from the engine; the stand-in must turn any rotation
// matrix, scaled or not, back into its quaternion (up to sign), whichever diagonal term dominates.
TEST(StandInMatrixRotation, RecoversTheQuaternionOfScaledRotations) {
  test::StandIn standIn;
  // Fetches the engine call's function by name.
  auto rotation = reinterpret_cast<void (*)(const float*, float*)>(
      Engine::Resolve(Engine::CallName(EngineCall::GetMatrixRotation)));
  ASSERT_NE(rotation, nullptr);
  std::mt19937 rng(3);
  std::normal_distribution<double> n(0, 1);
  for (int i = 0; i < 4000; ++i) {
    double q[4] = {n(rng), n(rng), n(rng), n(rng)};
    // Multiplying component i % 4 by 8 makes each of the four dominate in turn.
    q[i % 4] *= 8;  // let each component dominate in turn
    double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (double& c : q)
      c /= len;
    float m[16];
    test::QuaternionToMatrix(q, m);
    for (int c = 0; c < 3; ++c)
      for (int r = 0; r < 3; ++r)
        m[c * 4 + r] *= float(1 + c);  // columns scaled 1, 2, 3
    float out[4] = {};
    rotation(m, out);
    double dot = q[0] * out[0] + q[1] * out[1] + q[2] * out[2] + q[3] * out[3];
    // q and -q give the same rotation, so a |dot| near 1 is the test.
    ASSERT_NEAR(std::fabs(dot), 1.0, 1e-5) << i;
  }
}

// The parameter names read avx2 and x64_sse2.
INSTANTIATE_TEST_SUITE_P(Variants, LightingJobs,
                         testing::Values(LinkedLibrary::Choice::X64Sse2, LinkedLibrary::Choice::Avx2),
                         [](const auto& info) {
                           return info.param == LinkedLibrary::Choice::Avx2 ? std::string("avx2")
                                                                            : std::string("x64_sse2");
                         });

}  // namespace
}  // namespace ks::jobs::KS_VARIANT_NS::lighting
