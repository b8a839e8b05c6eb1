// The box projector jobs through the stand-in engine in both variants: the move threshold, dirty
// rebuilds, world and projector matrices with the bounding sphere, and the draw list's layer and
// distance tests, fades, packed matrices, sub-ranges and output capacities.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "allocators/tests/variant_engine_fixture.h"
#include "projectors/projector_records.h"

namespace {

using namespace ks::jobs;
using namespace ks::jobs::projectors;
using jobs_test::VariantEngine;
using ks::engine::ParallelOptions;
using ks::engine::TransformArrayFake;

template <typename T>
ArrayView View(std::vector<T>& v) {
  // The length is the vector's size, so shrinking a vector is how a test narrows the job's
  // capacity.
  return ArrayView{v.data(), int32_t(v.size()), 0};
}

// Outputs start filled with this so a slot the job never wrote is visible.
constexpr float kCanary = -77.0f;

Matrix4 Filled(float v) {
  Matrix4 m;
  for (float& x : m.m)
    x = v;
  return m;
}

// Cached state and outputs of BoxProjectorTransformJob for n transforms.
struct TransformState {
  std::vector<Float3> positions, scales;
  std::vector<Float4> rotations;
  std::vector<uint8_t> dirty;
  std::vector<Matrix4> boxes, projectors, worlds;
  std::vector<BoundingSphere> spheres;
  // Cached state starts at the origin, unit scale and the identity quaternion, clean, with zero
  // box matrices.
  explicit TransformState(int32_t n)
      : positions(n, Float3{{0, 0, 0}}),
        scales(n, Float3{{1, 1, 1}}),
        rotations(n, Float4{{0, 0, 0, 1}}),
        dirty(n, 0),
        boxes(n, Filled(0)),
        projectors(n, Filled(kCanary)),
        worlds(n, Filled(kCanary)),
        spheres(n, BoundingSphere{{kCanary, kCanary, kCanary}, kCanary}) {}
  BoxProjectorTransformData Data(int32_t mode, float threshold) {
    BoxProjectorTransformData d;
    // Bytes the job never sets, such as unread, are filled with 0xcd rather than left
    // uninitialised.
    std::memset(&d, 0xcd, sizeof d);
    d.positions = View(positions), d.rotations = View(rotations), d.scales = View(scales), d.dirty = View(dirty);
    d.mode = mode;
    d.box_matrices = View(boxes), d.projector_matrices = View(projectors), d.world_matrices = View(worlds);
    d.spheres = View(spheres);
    d.threshold = threshold;
    return d;
  }
  // Reads only element 0 of the world matrix, which every rebuild writes; ResetOutputs refills
  // just the worlds for that reason.
  bool Rebuilt(int32_t u) const { return worlds[u].m[0] != kCanary; }
  void ResetOutputs() {
    for (auto& m : worlds)
      m = Filled(kCanary);
  }
};

class BoxProjectors : public VariantEngine {
 protected:
  void Transform(TransformState& state, TransformArrayFake& transforms, int32_t mode, float threshold) {
    BoxProjectorTransformData data = state.Data(mode, threshold);
    ASSERT_FALSE(engine_->RunTransform(engine_->EntryAddress("BoxProjectorTransformJob"), &data, transforms, 1,
                                       ParallelOptions::Stress()));
  }
};
KS_BOTH_VARIANTS(BoxProjectors);

TEST_P(BoxProjectors, MoveEqualToTheThresholdDoesNotUpdate) {
  TransformArrayFake transforms(4);
  TransformState state(4);
  transforms.at(0).position = {0.5f, 0, 0};       // squared move 0.25: equal, no update
  transforms.at(1).position = {0.5f, 0.5f, 0};    // 0.5: over
  transforms.at(2).rotation = {0.5f, 0, 0, 1};    // 0.25 on the quaternion: equal
  // Cached z is 1, so the difference 0.75 squares to 0.5625.
  transforms.at(3).scale = {1, 1, 1.5f + 0.25f};  // 0.5625: over
  Transform(state, transforms, 0, 0.25f);
  // Moved compares with >, so the equal move leaves both the cache and the outputs untouched.
  EXPECT_FALSE(state.Rebuilt(0));
  EXPECT_EQ(state.positions[0].v[0], 0.0f);
  EXPECT_TRUE(state.Rebuilt(1));
  EXPECT_EQ(state.positions[1].v[1], 0.5f);
  EXPECT_FALSE(state.Rebuilt(2));
  EXPECT_EQ(state.rotations[2].v[0], 0.0f);
  EXPECT_TRUE(state.Rebuilt(3));  // a changed scale alone rebuilds
  EXPECT_EQ(state.scales[3].v[2], 1.75f);
}

TEST_P(BoxProjectors, DirtyProjectorIsRebuiltAndCleared) {
  TransformArrayFake transforms(3);
  TransformState state(3);
  // 0x03 is rebuilt and cleared to 0x02; 0x02 has no flag and no move, so it stays; 0x01 belongs
  // to the dead record and stays set.
  state.dirty = {0x03, 0x02, 0x01};  // only bit 0 is the flag
  transforms.MarkDead(2);
  Transform(state, transforms, 0, 0.25f);
  EXPECT_TRUE(state.Rebuilt(0));
  EXPECT_EQ(state.dirty[0], 0x02);
  EXPECT_FALSE(state.Rebuilt(1));
  EXPECT_EQ(state.dirty[1], 0x02);
  EXPECT_FALSE(state.Rebuilt(2));  // a dead access record is skipped
  EXPECT_EQ(state.dirty[2], 0x01);
}

void ExpectNear(const float* got, std::initializer_list<float> expected, float tolerance = 1e-6f) {
  int i = 0;
  for (float e : expected) {
    EXPECT_NEAR(got[i], e, tolerance) << i;
    ++i;
  }
}

TEST_P(BoxProjectors, WorldProjectorAndSphere) {
  // Box matrix: scale (2, 4, 6) around (1, 2, 3).
  Matrix4 box = Filled(0);
  // Column-major: diagonal (2, 4, 6) and translation (1, 2, 3) in the fourth column.
  box.m[0] = 2, box.m[5] = 4, box.m[10] = 6, box.m[12] = 1, box.m[13] = 2, box.m[14] = 3, box.m[15] = 1;
  for (int32_t mode : {0, 1}) {
    SCOPED_TRACE(mode);
    TransformArrayFake transforms(2);
    TransformState state(2);
    state.boxes = {box, box};
    transforms.at(1).position = {10, 20, 30};
    transforms.at(1).scale = {2, 2, 2};
    // The dirty flag rebuilds index 0 too, though its transform did not move.
    state.dirty = {1, 1};
    Transform(state, transforms, mode, 0.01f);
    // Rotation by -90 degrees about x: y goes to -z, z to y; the cached position is the translation.
    const float s = mode == 1 ? 2.0f : 1.0f;  // mode 1 takes the transform's own scale
    // Second column (0, 0, −s) and third (0, s, 0) carry the rotation; the translation is the
    // transform's position.
    ExpectNear(state.worlds[1].m, {s, 0, 0, 0, 0, 0, -s, 0, 0, s, 0, 0, 10, 20, 30, 1});
    // Projector = W × P: centre at W × (1, 2, 3), radius half the length of W × (2, 4, 6).
    const BoundingSphere& sphere = state.spheres[1];
    // W × (1, 2, 3, 1): x stays 1, input y lands on z as −2, input z lands on y as 3, each scaled
    // by s and moved by (10, 20, 30).
    ExpectNear(sphere.center, {10 + s * 1, 20 + s * 3, 30 - s * 2}, 1e-5f);
    // The corner difference W × (2, 4, 6, 0) has length s√(4 + 16 + 36).
    EXPECT_NEAR(sphere.radius, 0.5f * s * std::sqrt(56.0f), 1e-5f);
    ExpectNear(state.projectors[1].m,
               {s * 2, 0, 0, 0, 0, 0, -s * 4, 0, 0, s * 6, 0, 0, 10 + s, 20 + 3 * s, 30 - 2 * s, 1}, 1e-5f);
    EXPECT_EQ(state.dirty[1], 0);
  }
}

// Per-projector inputs and per-camera outputs of BoxProjectorDrawListJob.
struct DrawList {
  std::vector<Matrix4> first, second;
  std::vector<DrawDistance> distances;
  std::vector<Float2> params2;
  std::vector<Float4> params4;
  std::vector<uint32_t> layers;
  std::vector<float> fade_factors;
  std::vector<BoundingSphere> spheres;
  std::vector<int32_t> ids, candidates;
  std::vector<Matrix4> out_first, out_second;
  std::vector<int32_t> out_ids;
  std::vector<SubRange> out_ranges;
  // Starts at −1 so a run that never writes the count stays visible.
  int32_t range_count = -1;
  float camera[3] = {0, 0, 0};
  uint32_t mask = 0xffffffffu;
  // Job-wide distance limit; the smaller of it and a projector's own distance is used.
  float limit = 100.0f;

  // A projector whose sphere centre lies at distance `dist` along x.
  int32_t Add(float dist, float radius = 0, float own = 50, float fade_start = 0.5f, uint32_t layer = 0,
              float fade_factor = 1.0f) {
    // The index within every per-projector array; matrices get distinct values per projector and
    // element so packed outputs can be traced back, and p is also appended as a candidate.
    const int32_t p = int32_t(ids.size());
    Matrix4 a, b;
    for (int i = 0; i < 16; ++i)
      a.m[i] = float(100 * p + i), b.m[i] = float(-100 * p - i);
    first.push_back(a), second.push_back(b);
    distances.push_back({own, fade_start});
    params2.push_back({{0.25f + p, 0.5f + p}});
    params4.push_back({{1.0f + p, 2.0f + p, 3.0f + p, 4.0f + p}});
    layers.push_back(layer);
    fade_factors.push_back(fade_factor);
    spheres.push_back({{dist, 0, 0}, radius});
    ids.push_back(1000 + p);
    candidates.push_back(p);
    return p;
  }
  void Size(int32_t items, int32_t ranges) {
    out_first.assign(items, Filled(kCanary));
    out_second.assign(items, Filled(kCanary));
    out_ids.assign(items, -1);
    // Every call refills the outputs, so earlier draws leave nothing behind.
    out_ranges.assign(ranges, SubRange{-1, -1});
  }
  BoxProjectorDrawListData Data() {
    BoxProjectorDrawListData d;
    std::memset(&d, 0xcd, sizeof d);
    d.first_matrices = View(first), d.second_matrices = View(second), d.distances = View(distances);
    d.params2 = View(params2), d.params4 = View(params4), d.layers = View(layers);
    d.fade_factors = View(fade_factors), d.spheres = View(spheres), d.ids = View(ids);
    std::memcpy(d.camera_position, camera, sizeof camera);
    d.camera_layer_mask = mask;
    d.candidates = View(candidates);
    // The job uses the smaller of this count and the candidate array's length.
    d.candidate_count = int32_t(candidates.size());
    d.distance_limit = limit;
    d.out_first = View(out_first), d.out_second = View(out_second), d.out_ids = View(out_ids);
    d.out_subranges = View(out_ranges);
    d.out_subrange_count = &range_count;
    return d;
  }
  // Element 12 of the second matrix holds fade × fade factor.
  float Fade(int32_t item) const { return out_second[item].m[12]; }
};

class BoxProjectorDrawList : public VariantEngine {
 protected:
  void Draw(DrawList& list) {
    BoxProjectorDrawListData data = list.Data();
    auto job = engine_->Entry<void (*)(BoxProjectorDrawListData*)>("BoxProjectorDrawListJob");
    ASSERT_FALSE(engine_->Run([&] { job(&data); }));
  }
};
KS_BOTH_VARIANTS(BoxProjectorDrawList);

TEST_P(BoxProjectorDrawList, LayerDistanceAndFade) {
  DrawList list;
  list.camera[1] = 0.0f;
  // Limit min(4, 6) + 1 = 5 equals the distance, and only dist > limit skips; the range (1 − 0.5)
  // × 5 = 2.5 gives (5 − 5) / 2.5 = 0.
  list.Add(5.0f, 1.0f, 4.0f, 0.5f, 0, 0.75f);  // at exactly the limit min(4, 100) + 1: drawn, fade 0
  // (5 − 1) / 2.5 = 1.6 clamps to 1, times 0.75.
  list.Add(1.0f, 1.0f, 4.0f, 0.5f, 0, 0.75f);  // well inside: the full fade factor
  list.Add(5.5f, 1.0f, 4.0f);                  // beyond: skipped
  // 37 & 31 = 5, and the mask below clears bit 5.
  list.Add(1.0f, 0.0f, 4.0f, 0.5f, 37);        // layer 37 is tested as layer 5: masked out below
  list.Add(4.0f, 0.0f, 8.0f, 0.0f, 0, 1.0f);   // job limit 6 + 0: fade (6 - 4) / 6
  list.mask = ~(1u << 5);
  list.limit = 6.0f;
  list.Size(8, 2);
  Draw(list);
  EXPECT_EQ(list.range_count, 1);
  EXPECT_EQ(std::vector<int32_t>(list.out_ids.begin(), list.out_ids.begin() + 4),
            (std::vector<int32_t>{1000, 1001, 1004, -1}));
  EXPECT_EQ(list.Fade(0), 0.0f);
  EXPECT_EQ(list.Fade(1), 0.75f);
  EXPECT_EQ(list.Fade(2), 2.0f / 6.0f);
  EXPECT_EQ(list.out_ranges[0].start, 0);
  EXPECT_EQ(list.out_ranges[0].end, 3);

  list.mask = 1u << 5;  // layer 37 drawn now, the others (layer 0) not
  list.Size(8, 2);
  Draw(list);
  EXPECT_EQ(list.out_ids[0], 1003);
  EXPECT_EQ(list.out_ids[1], -1);

  list.mask = ~0u;
  list.limit = std::numeric_limits<float>::quiet_NaN();  // a NaN job limit: the own distance counts
  list.Size(8, 2);
  Draw(list);
  // Projector 2 at 5.5 is still past its own 4 + 1, so it stays out.
  EXPECT_EQ(list.out_ids, (std::vector<int32_t>{1000, 1001, 1003, 1004, -1, -1, -1, -1}));
  // Fade(3) is output slot 3, which now holds projector 4.
  EXPECT_EQ(list.Fade(3), 0.5f);  // limit 8 (own), fade start 0: (8 - 4) / 8
}

TEST_P(BoxProjectorDrawList, ZeroFadeRangeGivesNoInfinityOrNaN) {
  DrawList list;
  // A zero range makes FadeOf return 1 before clamping, so only the factor 0.5 remains.
  list.Add(2.0f, 0.0f, 3.0f, 1.0f, 0, 0.5f);  // fade start 1: (1 - 1) × limit = 0
  list.Add(0.0f, 0.0f, 0.0f, 0.5f, 0, 0.5f);  // limit 0 at distance 0
  list.Add(3.0f, 0.0f, 3.0f, 1.0f, 0, 0.5f);  // at the limit with a zero range
  list.Size(4, 1);
  Draw(list);
  ASSERT_EQ(list.range_count, 1);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(list.Fade(i), 0.5f) << i;  // no fade band: drawn at full strength
}

TEST_P(BoxProjectorDrawList, PackedMatrices) {
  DrawList list;
  list.Add(1.0f);
  list.Add(2.0f);
  list.Size(2, 1);
  Draw(list);
  for (int32_t p = 0; p < 2; ++p) {
    // The first matrix is copied whole, all 64 bytes.
    EXPECT_EQ(std::memcmp(&list.out_first[p], &list.first[p], 64), 0);
    const float* out = list.out_second[p].m;
    const float* in = list.second[p].m;
    for (int col = 0; col < 3; ++col) {
      EXPECT_EQ(out[4 * col], in[4 * col]);
      EXPECT_EQ(out[4 * col + 1], in[4 * col + 1]);
      EXPECT_EQ(out[4 * col + 2], in[4 * col + 2]);
      EXPECT_EQ(out[4 * col + 3], list.params4[p].v[col]);
    }
    EXPECT_EQ(out[13], list.params2[p].v[0]);
    EXPECT_EQ(out[14], list.params2[p].v[1]);
    EXPECT_EQ(out[15], list.params4[p].v[3]);
  }
}

TEST_P(BoxProjectorDrawList, SubRangesOfAtMost250) {
  struct Case {
    int32_t drawn;
    std::vector<std::pair<int32_t, int32_t>> ranges;
  };
  // At 250 the range closes inside the loop; at 251 the last item is closed after it; at 0 no
  // range is written and the count is 0.
  const Case cases[] = {{0, {}}, {250, {{0, 250}}}, {251, {{0, 250}, {250, 251}}}, {500, {{0, 250}, {250, 500}}}};
  // Each case builds a fresh list so no earlier projectors carry over.
  for (const Case& c : cases) {
    DrawList list;
    for (int32_t i = 0; i < c.drawn; ++i)
      list.Add(1.0f);
    // One candidate past the drawn ones; it is never drawn, so it opens no range.
    list.Add(1000.0f);  // never drawn: too far
    // Item capacity equals the drawn count, and three range slots are more than any case needs.
    list.Size(c.drawn, 3);
    Draw(list);
    ASSERT_EQ(list.range_count, int32_t(c.ranges.size())) << c.drawn;
    for (size_t r = 0; r < c.ranges.size(); ++r) {
      EXPECT_EQ(list.out_ranges[r].start, c.ranges[r].first);
      EXPECT_EQ(list.out_ranges[r].end, c.ranges[r].second);
    }
  }
}

TEST_P(BoxProjectorDrawList, OutputCapacitiesAndCandidatesAreChecked) {
  DrawList list;
  for (int i = 0; i < 5; ++i)
    list.Add(1.0f);
  // −1 and 99 fail the index checks; the remaining five compete for three slots.
  list.candidates = {-1, 0, 99, 1, 2, 3, 4};  // two name no projector
  list.Size(5, 1);
  // Capacity is the smallest of the three item arrays, here 3; the job stops before the fourth
  // item.
  list.out_ids.resize(3);  // room for three items
  Draw(list);
  EXPECT_EQ(list.out_ids, (std::vector<int32_t>{1000, 1001, 1002}));
  EXPECT_EQ(list.range_count, 1);
  // Slot 3 of the longer first-matrix array keeps the canary.
  EXPECT_EQ(list.out_first[3].m[0], kCanary);

  DrawList many;
  for (int i = 0; i < 300; ++i)
    many.Add(1.0f);
  // After 250 items the range closes and fills the single slot, so the next candidate hits the
  // range-capacity check and stops; item 250 is never written.
  many.Size(300, 1);  // one sub-range: 250 items
  Draw(many);
  EXPECT_EQ(many.range_count, 1);
  EXPECT_EQ(many.out_ranges[0].end, 250);
  EXPECT_EQ(many.out_ids[250], -1);
}

// Both variants give the same bits on special values (NaN, infinities, signed zeros, denormals).
TEST(BoxProjectorVariants, SameBitsOnSpecialValues) {
  // The second variant needs AVX2 on the processor.
  if (!ks::engine::ProcessorRunsAvx2()) GTEST_SKIP() << "no AVX2";
  auto special = [](std::mt19937& rng) {
    // Includes signed zeros, a positive and a negative denormal, NaN and both infinities.
    static const float kSpecial[] = {0.0f, -0.0f, 1e-45f, -3e-39f, NAN, INFINITY, -INFINITY, 1.0f};
    std::uniform_real_distribution<float> u(-3, 3);
    // About one value in five is drawn from the list, the rest uniform in [−3, 3).
    return rng() % 5 == 0 ? kSpecial[rng() % 8] : u(rng);
  };
  auto run = [&](ks::engine::LinkedLibrary::Choice choice) {
    ks::engine::LinkedLibrary library(choice);
    ks::engine::Engine engine(library);
    engine.Initialize();
    // The same seed in both runs gives both variants the same inputs.
    std::mt19937 rng(77);
    std::vector<uint8_t> t;
    auto append = [&](const void* p, size_t n) {
      t.insert(t.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    };
    const int32_t n = 64;
    for (int32_t mode : {0, 1}) {
      TransformArrayFake transforms(n);
      TransformState state(n);
      for (int32_t u = 0; u < n; ++u) {
        transforms.at(u).position = {special(rng), special(rng), special(rng)};
        transforms.at(u).rotation = {special(rng), special(rng), special(rng), special(rng)};
        transforms.at(u).scale = {special(rng), special(rng), special(rng)};
        for (float& v : state.boxes[u].m)
          v = special(rng);
        // Random dirty bits mix rebuilds from the flag and from moves.
        state.dirty[u] = uint8_t(rng() % 2);
      }
      BoxProjectorTransformData data = state.Data(mode, 0.001f);
      // The result is not asserted here; errors are checked through Errors() at the end.
      engine.RunTransform(engine.EntryAddress("BoxProjectorTransformJob"), &data, transforms, 1,
                          ParallelOptions::Stress());
      append(state.worlds.data(), n * 64), append(state.projectors.data(), n * 64);
      append(state.spheres.data(), n * 16);
    }
    DrawList list;
    for (int32_t p = 0; p < 300; ++p)
      list.Add(special(rng), special(rng), special(rng), special(rng), uint32_t(rng()), special(rng));
    // A special limit may be NaN, taking the own-distance path.
    list.limit = special(rng);
    list.Size(300, 2);
    BoxProjectorDrawListData data = list.Data();
    auto job = engine.Entry<void (*)(BoxProjectorDrawListData*)>("BoxProjectorDrawListJob");
    engine.Run([&] { job(&data); });
    append(list.out_second.data(), list.out_second.size() * 64);
    append(list.out_ids.data(), list.out_ids.size() * 4);
    append(&list.range_count, 4);
    EXPECT_TRUE(engine.Errors().empty());
    return t;
  };
  // Each run's worlds, projectors, spheres and draw outputs are compared byte for byte.
  EXPECT_EQ(run(ks::engine::LinkedLibrary::Choice::X64Sse2), run(ks::engine::LinkedLibrary::Choice::Avx2));
}

}  // namespace
