// VertexSkinningJob in both variants: one-bone and weighted skinning with normals and bounds, the
// cached copy, the argument aborts, and the checks that keep each skin inside its buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "allocators/tests/variant_engine_fixture.h"
#include "skin_test_support.h"

namespace {

using namespace skin_test;
using jobs_test::VariantEngine;
using ks::engine::ParallelOptions;

constexpr uint8_t kCanary = 0xa5;
constexpr uint32_t kStamp = 0x5eed;
constexpr float kFloatMax = std::numeric_limits<float>::max();

// One run of the job over a set of skins that share the output buffer and matrices.
struct SkinningRun {
  std::vector<uint8_t> output, cache;
  std::vector<SkinRecord> skins;
  std::vector<SkinUploadCommand> commands;
  std::vector<Matrix4> matrices;
  std::vector<uint8_t> work, dirty;
  std::vector<SkinBounds> bounds;
  std::vector<int32_t> stamps;

  void Add(const SkinRecord& skin, int32_t first_bone, int32_t end_bone, bool dirty_bit = true) {
    skins.push_back(skin);
    commands.push_back({skin.output_offset, first_bone, end_bone, 0, skin.vertex_count});
    work.push_back(1);
    dirty.push_back(dirty_bit ? 1 : 0);
    bounds.push_back({{-7, -7, -7}, {-7, -7, -7}});
    stamps.push_back(-1);
  }
  VertexSkinningData Data() {
    return {Bytes(output), Bytes(cache), View(skins),  View(commands), View(matrices),
            Bytes(work),   Bytes(dirty), View(bounds), View(stamps),   kStamp};
  }
};

class VertexSkinning : public VariantEngine {
 protected:
  std::optional<ks::engine::AbortRecord> Run(SkinningRun& run, ParallelOptions options = ParallelOptions::Stress()) {
    VertexSkinningData data = run.Data();
    return engine_->RunParallelFor(engine_->EntryAddress("VertexSkinningJob"), &data, int32_t(run.skins.size()),
                                   options);
  }
};
KS_BOTH_VARIANTS(VertexSkinning);

Matrix4 RandomMatrix(std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-2, 2);
  Matrix4 m;
  for (float& v : m.m)
    v = u(rng);
  m.m[3] = m.m[7] = m.m[11] = 0, m.m[15] = 1;
  return m;
}

SkinSource RandomSource(std::mt19937& rng, int32_t vertices, int32_t bones) {
  std::uniform_real_distribution<float> u(-3, 3), w(0, 1);
  SkinSource s;
  for (int32_t n = 0; n < vertices; ++n) {
    for (int i = 0; i < 3; ++i)
      s.positions.push_back(u(rng));
    for (int i = 0; i < 3; ++i)
      s.normals.push_back(u(rng));
    s.normals.push_back(float(1000 + n));  // the value carried after the normal
    BoneWeights bw;
    for (int k = 0; k < 4; ++k)
      bw.weight[k] = w(rng), bw.bone[k] = int32_t(rng() % uint32_t(bones));
    s.weights.push_back(bw);
  }
  for (int32_t b = 0; b < bones; ++b)
    s.bone_ids.push_back(100 + b);
  return s;
}

Vec3 Read3(const uint8_t* p) {
  Vec3 v;
  std::memcpy(&v, p, 12);
  return v;
}

// The bounds the job must write for a list of positions.
SkinBounds ExpectedBounds(const std::vector<Vec3>& positions) {
  float min[3] = {kFloatMax, kFloatMax, kFloatMax}, max[3] = {-kFloatMax, -kFloatMax, -kFloatMax};
  for (const Vec3& p : positions) {
    const float v[3] = {p.x, p.y, p.z};
    for (int i = 0; i < 3; ++i) {
      min[i] = v[i] < min[i] ? v[i] : min[i];
      max[i] = v[i] > max[i] ? v[i] : max[i];
    }
  }
  SkinBounds b;
  for (int i = 0; i < 3; ++i) {
    b.extents[i] = (max[i] - min[i]) * 0.5f;
    b.center[i] = min[i] + b.extents[i];
  }
  return b;
}

void ExpectBounds(const SkinBounds& got, const SkinBounds& expected) {
  EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
      << got.center[0] << " " << got.center[1] << " " << got.center[2] << " / " << expected.center[0] << " "
      << expected.center[1] << " " << expected.center[2];
}

TEST_P(VertexSkinning, OneBoneSkinsEveryVertexWithOneMatrix) {
  std::mt19937 rng(1);
  const int32_t vertices = 37, stride = 32;
  SkinSource source = RandomSource(rng, vertices, 3);
  source.bone_ids = {100};
  source.weights[0].bone[0] = 1;  // the skin's second matrix; the other records name others
  SkinningRun run;
  run.matrices = {RandomMatrix(rng), RandomMatrix(rng), RandomMatrix(rng), RandomMatrix(rng)};
  run.output.assign(size_t(vertices) * stride, kCanary);
  run.Add(source.Record(vertices, stride, true, 12), 1, 3);
  ASSERT_FALSE(Run(run));

  const Matrix4& m = run.matrices[2];
  std::vector<Vec3> positions;
  for (int32_t n = 0; n < vertices; ++n) {
    const uint8_t* vertex = &run.output[size_t(n) * stride];
    positions.push_back(Point(m, &source.positions[3 * n]));
    EXPECT_EQ(Read3(vertex), positions.back()) << n;
    EXPECT_EQ(Read3(vertex + 12), Normalised(Direction(m, &source.normals[4 * n]))) << n;
    float carried;
    std::memcpy(&carried, vertex + 24, 4);
    EXPECT_EQ(carried, float(1000 + n));
    for (int b = 28; b < stride; ++b)
      EXPECT_EQ(vertex[b], kCanary);
  }
  ExpectBounds(run.bounds[0], ExpectedBounds(positions));
  EXPECT_EQ(run.stamps[0], int32_t(kStamp));
}

TEST_P(VertexSkinning, FourWeightsSumWeightedTransforms) {
  // Vertex counts that fill whole batches and leave a few over; matrix counts that the job copies
  // into a table of its own and counts it reads in place (more matrices than vertices, or many).
  struct Case {
    int32_t vertices, bones;
  };
  for (const Case& c : {Case{200, 5}, Case{13, 5}, Case{3, 40}, Case{150, 130}}) {
    std::mt19937 rng(2);
    const int32_t vertices = c.vertices, stride = 28, bones = c.bones;
    SkinSource source = RandomSource(rng, vertices, bones);
    source.positions[3 * (vertices / 2) + 1] = std::numeric_limits<float>::quiet_NaN();  // left out of the bounds
    source.weights[vertices - 1].bone[2] = bones;  // not one of the skin's: dropped
    source.weights[vertices / 3].bone[0] = -1;
    SkinningRun run;
    for (int b = 0; b < bones + 2; ++b)
      run.matrices.push_back(RandomMatrix(rng));
    run.output.assign(size_t(vertices) * stride + 64, kCanary);
    SkinRecord skin = source.Record(vertices, stride, true, 12);
    skin.output_offset = 64;
    run.Add(skin, 2, 2 + bones);
    ASSERT_FALSE(Run(run));

    auto matrix = [&](int32_t bone) { return run.matrices[2 + bone]; };
    std::vector<Vec3> positions;
    for (int32_t n = 0; n < vertices; ++n) {
      const uint8_t* vertex = &run.output[64 + size_t(n) * stride];
      const BoneWeights& w = source.weights[n];
      const Vec3 p = WeightedSum(w, bones, [&](int32_t bone) { return Point(matrix(bone), &source.positions[3 * n]); });
      const Vec3 normal = Normalised(
          WeightedSum(w, bones, [&](int32_t bone) { return Direction(matrix(bone), &source.normals[4 * n]); }));
      positions.push_back(p);
      const Vec3 got = Read3(vertex);
      EXPECT_EQ(std::memcmp(&got, &p, 12), 0) << c.vertices << " " << n;  // NaN included
      EXPECT_EQ(Read3(vertex + 12), normal) << c.vertices << " " << n;
      float carried;
      std::memcpy(&carried, vertex + 24, 4);
      EXPECT_EQ(carried, float(1000 + n));
    }
    for (int b = 0; b < 64; ++b)
      ASSERT_EQ(run.output[b], kCanary);
    ExpectBounds(run.bounds[0], ExpectedBounds(positions));
  }
}

TEST_P(VertexSkinning, NormalsStayInsideTheirVertex) {
  // Stride 24 with the normal at 12: the normal fills the vertex, the carried value does not fit.
  // A second skin follows at once; the first must not write into it.
  std::mt19937 rng(3);
  const int32_t vertices = 9, stride = 24;
  SkinSource first = RandomSource(rng, vertices, 2), second = RandomSource(rng, vertices, 2);
  SkinningRun run;
  run.matrices = {RandomMatrix(rng), RandomMatrix(rng)};
  run.output.assign(size_t(2) * vertices * stride, kCanary);
  run.Add(first.Record(vertices, stride, true, 12), 0, 2);
  SkinRecord next = second.Record(vertices, stride, false, 0);
  next.output_offset = vertices * stride;
  run.Add(next, 0, 2);
  run.work[1] = 0;  // not scheduled: its bytes must stay as they are
  ASSERT_FALSE(Run(run));
  for (int32_t n = 0; n < vertices; ++n)
    EXPECT_NE(Read3(&run.output[size_t(n) * stride + 12]), (Vec3{0, 0, 0}));
  for (size_t b = size_t(vertices) * stride; b < run.output.size(); ++b)
    ASSERT_EQ(run.output[b], kCanary) << b;

  // A normal that would not fit inside the vertex: the skin is left alone.
  SkinningRun misplaced;
  misplaced.matrices = run.matrices;
  misplaced.output.assign(size_t(vertices) * stride, kCanary);
  misplaced.Add(first.Record(vertices, stride, true, 16), 0, 2);
  ASSERT_FALSE(Run(misplaced));
  EXPECT_EQ(misplaced.output, std::vector<uint8_t>(misplaced.output.size(), kCanary));
}

TEST_P(VertexSkinning, CleanSkinIsAByteCopy) {
  std::mt19937 rng(4);
  SkinningRun run;
  run.matrices = {Identity()};
  run.cache.resize(1000);
  for (auto& b : run.cache)
    b = uint8_t(rng());
  run.output.assign(1000, kCanary);
  SkinSource source = RandomSource(rng, 10, 1);
  SkinRecord skin = source.Record(10, 28, true, 12);  // 280 bytes from 500 to 100
  skin.previous_offset = 500;
  skin.output_offset = 100;
  run.Add(skin, 0, 1, /*dirty=*/false);
  SkinRecord odd = source.Record(7, 20, false, 0);  // a stride other than 12 or 28
  odd.previous_offset = 0;
  odd.output_offset = 600;
  run.Add(odd, 0, 1, false);
  ASSERT_FALSE(Run(run));
  EXPECT_EQ(std::memcmp(&run.output[100], &run.cache[500], 280), 0);
  EXPECT_EQ(std::memcmp(&run.output[600], &run.cache[0], 140), 0);
  EXPECT_EQ(run.output[99], kCanary);
  EXPECT_EQ(run.output[380], kCanary);
  EXPECT_EQ(run.stamps, (std::vector<int32_t>{-1, -1}));  // bounds and stamps are not written
  EXPECT_EQ(run.bounds[0].center[0], -7.0f);

  // Cache and output in one buffer with overlapping ranges.
  std::vector<uint8_t> shared(run.cache);
  const std::vector<uint8_t> before(shared);
  run.output = shared;
  run.cache.clear();
  run.skins.resize(1), run.commands.resize(1), run.work.resize(1), run.dirty.resize(1), run.bounds.resize(1),
      run.stamps.resize(1);
  run.skins[0].previous_offset = 100, run.skins[0].output_offset = 200;
  VertexSkinningData data = run.Data();
  data.cache = data.output;
  ASSERT_FALSE(engine_->RunParallelFor(engine_->EntryAddress("VertexSkinningJob"), &data, 1));
  EXPECT_EQ(std::memcmp(&run.output[200], &before[100], 280), 0);
}

TEST_P(VertexSkinning, NegativeCountOrStrideAbortsAfterTheStamp) {
  struct Case {
    int32_t vertices, stride;
    const char* message;
  };
  for (const Case& c : {Case{-1, 28, "length"}, Case{4, -28, "stride"}, Case{-1, -1, "length"}}) {
    SkinningRun run;
    run.matrices = {Identity()};
    run.output.assign(256, kCanary);
    run.Add(SkinSource{}.Record(c.vertices, c.stride, false, 0), 0, 1);
    const auto abort = Run(run, ParallelOptions::Deterministic());
    ASSERT_TRUE(abort.has_value());
    EXPECT_EQ(abort->exception_type, "System.ArgumentException");
    EXPECT_EQ(abort->message, c.message);
    EXPECT_EQ(run.stamps[0], int32_t(kStamp));
    EXPECT_EQ(run.output, std::vector<uint8_t>(256, kCanary));
    EXPECT_EQ(run.bounds[0].center[0], -7.0f);
  }
}

TEST_P(VertexSkinning, SkinsWithoutWorkOrPlaceOrRoomAreLeftAlone) {
  std::mt19937 rng(6);
  SkinSource source = RandomSource(rng, 8, 2);
  struct Case {
    const char* name;
    std::function<void(SkinningRun&)> change;
    bool stamped;
  };
  const Case cases[] = {
      {"work bit clear", [](SkinningRun& r) { r.work[0] = 2; }, false},
      {"no assigned offset", [](SkinningRun& r) { r.skins[0].output_offset = -1; }, false},
      {"output past the buffer", [](SkinningRun& r) { r.skins[0].output_offset = 40; }, true},
      {"fewer positions than vertices", [](SkinningRun& r) { r.skins[0].positions.count = 7; }, true},
      {"fewer weights than vertices", [](SkinningRun& r) { r.skins[0].weights.count = 7; }, true},
      {"stride shorter than a position", [](SkinningRun& r) { r.skins[0].output_stride = 8; }, true},
      {"bones past the matrices", [](SkinningRun& r) { r.commands[0].end_bone = 3; }, true},
      {"one bone naming no matrix",
       [](SkinningRun& r) {
         r.skins[0].bone_ids.count = 1;
         const_cast<BoneWeights*>(reinterpret_cast<const BoneWeights*>(r.skins[0].weights.pointer))->bone[0] = 2;
       },
       true},
  };
  for (const Case& c : cases) {
    SkinSource copy = source;
    SkinningRun run;
    run.matrices = {RandomMatrix(rng), RandomMatrix(rng)};
    run.output.assign(8 * 28, kCanary);
    run.Add(copy.Record(8, 28, true, 12), 0, 2);
    c.change(run);
    ASSERT_FALSE(Run(run)) << c.name;
    EXPECT_EQ(run.output, std::vector<uint8_t>(8 * 28, kCanary)) << c.name;
    EXPECT_EQ(run.bounds[0].center[0], -7.0f) << c.name;
    EXPECT_EQ(run.stamps[0], c.stamped ? int32_t(kStamp) : -1) << c.name;
  }
}

// The same sources laid out last vertex first, each view's pointer at its last element in memory
// with a negative stride, skin to the same bytes as the forward views. The reversed copies are
// exactly as long as the views claim, so a read past them shows under the address sanitizer.
TEST_P(VertexSkinning, BackwardViewsSkinAsForwardOnes) {
  std::mt19937 rng(7);
  const int32_t vertices = 19, stride = 32, bones = 3;
  struct Case {
    const char* name;
    int32_t bone_ids;
    int32_t normal_stride;  // 16 carries the value after each normal, 12 does not
  };
  for (const Case& c : {Case{"four weights", bones, 16}, Case{"four weights, packed normals", bones, 12},
                        Case{"one bone", 1, 16}, Case{"one bone, packed normals", 1, 12}}) {
    SkinSource source = RandomSource(rng, vertices, bones);
    source.bone_ids.resize(size_t(c.bone_ids));
    const int32_t normal_floats = c.normal_stride / 4;
    std::vector<float> normals;
    for (int32_t n = 0; n < vertices; ++n)
      normals.insert(normals.end(), &source.normals[4 * n], &source.normals[4 * n] + normal_floats);
    SkinningRun forward;
    forward.matrices = {RandomMatrix(rng), RandomMatrix(rng), RandomMatrix(rng)};
    forward.output.assign(size_t(vertices) * stride, kCanary);
    SkinRecord skin = source.Record(vertices, stride, true, 12);
    skin.normals = Strided(normals, vertices, c.normal_stride);
    forward.Add(skin, 0, bones);
    ASSERT_FALSE(Run(forward)) << c.name;

    // Reversed copies, sized to the bytes each view claims.
    std::vector<float> positions(source.positions.size()), reversed_normals(normals.size());
    std::vector<BoneWeights> weights(source.weights.size());
    for (int32_t n = 0, r = vertices - 1; n < vertices; ++n, --r) {
      std::memcpy(&positions[3 * r], &source.positions[3 * n], 12);
      std::memcpy(&reversed_normals[size_t(normal_floats) * r], &normals[size_t(normal_floats) * n],
                  size_t(c.normal_stride));
      weights[r] = source.weights[n];
    }
    SkinningRun backward;
    backward.matrices = forward.matrices;
    backward.output.assign(forward.output.size(), kCanary);
    SkinRecord back = skin;
    back.positions = {reinterpret_cast<const uint8_t*>(&positions[3 * (vertices - 1)]), vertices, -12};
    back.weights = {reinterpret_cast<const uint8_t*>(&weights.back()), vertices, -32};
    back.normals = {reinterpret_cast<const uint8_t*>(&reversed_normals[size_t(normal_floats) * (vertices - 1)]),
                    vertices, -c.normal_stride};
    backward.Add(back, 0, bones);
    ASSERT_FALSE(Run(backward)) << c.name;
    EXPECT_EQ(backward.output, forward.output) << c.name;
    EXPECT_NE(backward.output, std::vector<uint8_t>(forward.output.size(), kCanary)) << c.name;
    EXPECT_EQ(std::memcmp(&backward.bounds[0], &forward.bounds[0], sizeof(SkinBounds)), 0) << c.name;
    EXPECT_EQ(backward.stamps[0], int32_t(kStamp)) << c.name;
  }
}

TEST_P(VertexSkinning, ZeroVerticesReadNoWeightAndKeepTheStartingBounds) {
  for (int32_t bone_ids : {1, 3}) {
    SkinningRun run;
    run.matrices = {Identity()};
    SkinRecord skin = SkinSource{}.Record(0, 28, true, 12);
    skin.weights.pointer = nullptr;  // nothing may be read
    skin.positions.pointer = nullptr;
    skin.normals.pointer = nullptr;
    skin.bone_ids.count = bone_ids;
    run.Add(skin, 0, 1);
    ASSERT_FALSE(Run(run));
    ExpectBounds(run.bounds[0], ExpectedBounds({}));
    EXPECT_EQ(run.stamps[0], int32_t(kStamp));
  }
}

}  // namespace
