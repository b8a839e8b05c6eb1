// VertexSkinningJob in both variants: one-bone and weighted skinning with normals and bounds, the
// cached copy, the argument aborts, the checks that keep each skin inside its buffers, hostile
// skins and skins whose sources lie in their own output against a plain loop over the vertices.
#include <gtest/gtest.h>

#include <cmath>
#include <climits>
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

// ---- Generated skins against the plain loop ----------------------------------------------------

// A weight record: weights of the given kind, bone indices among `bones`; `bad_one_in` > 0 makes
// about one index in that many one that names no matrix of the skin.
BoneWeights HostileWeights(std::mt19937& rng, int32_t bones, int weight_kind, int bad_one_in) {
  std::uniform_real_distribution<float> u(0, 1);
  BoneWeights w;
  for (int k = 0; k < 4; ++k) {
    w.weight[k] = weight_kind == 1 ? HostileFloat(rng) : weight_kind == 2 ? 0.0f : u(rng);  // 2: zero sum
    w.bone[k] = int32_t(rng() % uint32_t(bones));
    if (bad_one_in > 0 && rng() % uint32_t(bad_one_in) == 0) {
      const int32_t bad[] = {-1, bones, bones + 7, INT_MIN, INT_MAX};
      w.bone[k] = bad[rng() % 5];
    }
  }
  return w;
}

// The matrices of a run: matrix 0 is not the skin's, its own follow.
std::vector<Matrix4> SkinMatrices(std::mt19937& rng, int32_t bones, bool hostile) {
  std::vector<Matrix4> matrices(size_t(bones) + 1);
  for (Matrix4& m : matrices) {
    m = RandomMatrix(rng);
    if (hostile) {
      for (float& v : m.m)
        v = HostileFloat(rng, 2);
    }
  }
  return matrices;
}

// Runs the job on one skin whose first matrix is matrices[1]; returns the output and bounds.
void RunOne(ks::engine::Engine& engine, std::vector<uint8_t>& output, const SkinRecord& skin,
            std::vector<Matrix4> matrices, SkinBounds& bounds) {
  SkinningRun run;
  run.output.swap(output);
  run.matrices = std::move(matrices);
  run.Add(skin, 1, int32_t(run.matrices.size()));
  VertexSkinningData data = run.Data();
  const auto abort = engine.RunParallelFor(engine.EntryAddress("VertexSkinningJob"), &data, 1);
  EXPECT_FALSE(abort);
  output.swap(run.output);
  bounds = run.bounds[0];
}

// A skin in buffers of its own, as an engine with hostile data may hand it in: vertex counts on
// and off the batch sizes, odd strides, the normal before, at or after the end of the position,
// backward views, bone indices that name no matrix, NaN and infinite weights, weights that sum to
// zero, more matrices than the blend keeps in a table or than the skin has vertices.
struct ApartCase {
  std::vector<uint8_t> positions, normals, weights, output;
  std::vector<Matrix4> matrices;
  SkinRecord skin;
};

// count elements of `size` bytes, |stride| apart in a buffer of just that length; the view starts
// at the last one in memory when the stride is negative.
template <typename Fill>
StridedView HostileView(std::vector<uint8_t>& bytes, int32_t count, int32_t stride, int32_t size, Fill fill) {
  const int32_t step = stride < 0 ? -stride : stride;
  bytes.assign(count > 0 ? size_t(count - 1) * step + size : 1, 0x5c);
  for (int32_t n = 0; n < count; ++n)
    fill(&bytes[size_t(stride < 0 ? count - 1 - n : n) * step]);
  return {bytes.data() + (stride < 0 && count > 0 ? size_t(count - 1) * step : 0), count, stride};
}

void MakeApartCase(std::mt19937& rng, ApartCase& c) {
  const int32_t counts[] = {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 63, 100};
  const int32_t count = rng() % 2 ? counts[rng() % std::size(counts)] : int32_t(rng() % 70);
  const int32_t bone_counts[] = {1, 2, 3, 5, 32, 128, 129};
  const int32_t bones = bone_counts[rng() % std::size(bone_counts)];
  const int32_t stride = rng() % 2 ? 12 + 4 * int32_t(rng() % 8) : 12 + int32_t(rng() % 30);
  SkinRecord& r = c.skin;
  std::memset(&r, 0xcd, sizeof r);
  r.output_stride = stride, r.vertex_count = count, r.output_offset = int32_t(rng() % 8), r.previous_offset = -1;
  r.has_normals = rng() % 4 != 0 ? uint8_t(1 + rng() % 2) : 0;
  r.normal_offset = rng() % 2 && stride >= 24 ? 12 : int32_t(rng() % uint32_t(stride - 11));
  const int32_t position_strides[] = {12, 16, 13, -12, -20}, normal_strides[] = {16, 16, 12, 20, 13, -16, -12};
  const int32_t normal_stride = normal_strides[rng() % std::size(normal_strides)];
  const int32_t normal_size = normal_stride == 12 || normal_stride == -12 || normal_stride == 13 ? 12 : 16;
  auto floats = [&](int n) {
    return [&rng, n](uint8_t* p) {
      for (int i = 0; i < n; ++i) {
        const float v = HostileFloat(rng);
        std::memcpy(p + 4 * i, &v, 4);
      }
    };
  };
  r.positions = HostileView(c.positions, count, position_strides[rng() % std::size(position_strides)], 12, floats(3));
  r.normals = HostileView(c.normals, count, normal_stride, normal_size, floats(normal_size / 4));
  const int weight_kind = int(rng() % 4), bad_one_in = rng() % 2 ? 0 : int(1 + rng() % 40);
  r.weights = HostileView(c.weights, count > 0 ? count : 1, rng() % 4 ? 32 : -48, 32, [&](uint8_t* p) {
    const BoneWeights w = HostileWeights(rng, bones, weight_kind, bad_one_in);
    std::memcpy(p, &w, sizeof w);
  });
  r.weights.count = count;
  r.bone_ids = {nullptr, rng() % 5 == 0 ? 1 : bones, 4};
  c.matrices = SkinMatrices(rng, bones, rng() % 3 == 0);
  c.output.resize(size_t(r.output_offset) + size_t(count) * stride + 8);
  for (auto& b : c.output)
    b = uint8_t(rng());
}

// Hostile skins in buffers of their own give the plain loop's bytes, byte for byte.
TEST_P(VertexSkinning, HostileSkinsGiveThePlainLoopsBytes) {
  std::mt19937 rng(11);
  int differing = 0;
  for (int i = 0; i < 600; ++i) {
    ApartCase c;
    MakeApartCase(rng, c);
    std::vector<uint8_t> expected = c.output, got = c.output;
    SkinBounds expected_bounds{{-7, -7, -7}, {-7, -7, -7}}, got_bounds;
    PlainSkinning(c.skin, expected.data() + c.skin.output_offset, &c.matrices[1], int32_t(c.matrices.size()) - 1,
                  expected_bounds);
    RunOne(*engine_, got, c.skin, c.matrices, got_bounds);
    if (got != expected || std::memcmp(&got_bounds, &expected_bounds, sizeof got_bounds) != 0) {
      if (differing++ == 0) ADD_FAILURE() << "case " << i << " differs first";
    }
  }
  EXPECT_EQ(differing, 0);
}

// A skin whose sources lie in its own output buffer, as an engine skinning in place hands it in:
// positions and normals start up to four vertices behind or ahead of the vertex they belong to
// (or at it), with the output's stride or packed; now and then the weight records lie there too.
struct InPlaceCase {
  std::vector<uint8_t> bytes;  // the output buffer, sources included
  std::vector<BoneWeights> weights;
  std::vector<Matrix4> matrices;
  SkinRecord skin;
  int64_t positions_at = 0, normals_at = 0, weights_at = -1;  // in the buffer; weights apart when -1

  SkinRecord On(std::vector<uint8_t>& buffer) const {
    SkinRecord r = skin;
    r.positions.pointer = buffer.data() + positions_at;
    r.normals.pointer = buffer.data() + normals_at;
    r.weights.pointer = weights_at >= 0 ? buffer.data() + weights_at : reinterpret_cast<const uint8_t*>(weights.data());
    return r;
  }
};

InPlaceCase MakeInPlaceCase(std::mt19937& rng) {
  InPlaceCase c;
  const int32_t strides[] = {12, 16, 20, 24, 28, 32, 40};
  const int32_t stride = strides[rng() % std::size(strides)];
  const int32_t count = rng() % 4 == 0 ? 30 + int32_t(rng() % 50) : 1 + int32_t(rng() % 24);
  const int32_t bones = rng() % 8 == 0 ? 130 : 1 + int32_t(rng() % 5), margin = 5;
  const int64_t size = int64_t(count + 2 * margin) * stride;
  c.bytes.resize(size_t(size));
  for (size_t i = 0; i + 4 <= c.bytes.size(); i += 4) {
    const float v = HostileFloat(rng, 2);
    std::memcpy(&c.bytes[i], &v, 4);
  }
  SkinRecord& r = c.skin;
  std::memset(&r, 0xcd, sizeof r);
  r.output_stride = stride, r.vertex_count = count, r.output_offset = margin * stride, r.previous_offset = -1;
  r.has_normals = stride >= 24 && rng() % 4 != 0;
  r.normal_offset = rng() % 3 ? 12 : 4 * int32_t(rng() % uint32_t((stride - 8) / 4));
  // Up to four vertices behind or ahead, with the output's stride or packed (never wider).
  auto place = [&](int32_t size_of, int32_t packed, StridedView& view) {
    view.count = count;
    view.stride = rng() % 3 == 0 && packed <= stride ? packed : stride;
    for (;;) {
      const int32_t shift = int32_t(rng() % 9) - 4;
      const int64_t at = int64_t(margin + shift) * stride + 4 * int64_t(rng() % uint32_t(stride / 4));
      if (at + int64_t(count - 1) * view.stride + size_of <= size) return at;
    }
  };
  c.positions_at = place(12, 12, r.positions);
  c.normals_at = place(16, rng() % 2 ? 16 : 12, r.normals);
  c.weights.resize(size_t(count));
  const int bad_one_in = rng() % 4 ? 0 : 8;
  for (BoneWeights& w : c.weights)
    w = HostileWeights(rng, bones, 0, bad_one_in);
  r.weights = {nullptr, count, 32};
  if (rng() % 8 == 0 && size >= int64_t(count) * 32) {
    c.weights_at = 4 * int64_t(rng() % uint64_t((size - int64_t(count) * 32) / 4 + 1));
    std::memcpy(&c.bytes[size_t(c.weights_at)], c.weights.data(), size_t(count) * 32);
  }
  r.bone_ids = {nullptr, rng() % 5 == 0 ? 1 : bones, 4};
  c.matrices = SkinMatrices(rng, bones, false);
  return c;
}

// Skinning in place reads each vertex after the vertices before it are written: both variants give
// the plain loop's bytes wherever the sources lie.
TEST_P(VertexSkinning, SourcesInTheOutputSkinOneVertexAfterAnother) {
  std::mt19937 rng(42);
  int differing = 0;
  for (int i = 0; i < 200; ++i) {
    const InPlaceCase c = MakeInPlaceCase(rng);
    std::vector<uint8_t> expected = c.bytes, got = c.bytes;
    SkinBounds expected_bounds{{-7, -7, -7}, {-7, -7, -7}}, got_bounds;
    PlainSkinning(c.On(expected), expected.data() + c.skin.output_offset, &c.matrices[1],
                  int32_t(c.matrices.size()) - 1, expected_bounds);
    RunOne(*engine_, got, c.On(got), c.matrices, got_bounds);
    if (got != expected || std::memcmp(&got_bounds, &expected_bounds, sizeof got_bounds) != 0) {
      if (differing++ == 0) ADD_FAILURE() << "case " << i << " differs first";
    }
  }
  EXPECT_EQ(differing, 0);
}

TEST(VertexSkinningVariants, SourcesInTheOutputGiveTheSameBytes) {
  if (!ks::engine::ProcessorRunsAvx2()) GTEST_SKIP() << "no AVX2";
  auto transcript = [](ks::engine::LinkedLibrary::Choice choice) {
    ks::engine::LinkedLibrary library(choice);
    ks::engine::Engine engine(library);
    engine.Initialize();
    std::mt19937 rng(43);
    std::vector<std::vector<uint8_t>> outputs;
    for (int i = 0; i < 200; ++i) {
      const InPlaceCase c = MakeInPlaceCase(rng);
      std::vector<uint8_t> output = c.bytes;
      SkinBounds bounds;
      RunOne(engine, output, c.On(output), c.matrices, bounds);
      output.insert(output.end(), reinterpret_cast<const uint8_t*>(&bounds),
                    reinterpret_cast<const uint8_t*>(&bounds + 1));
      outputs.push_back(std::move(output));
    }
    return outputs;
  };
  const auto sse2 = transcript(ks::engine::LinkedLibrary::Choice::X64Sse2);
  const auto avx2 = transcript(ks::engine::LinkedLibrary::Choice::Avx2);
  int differing = 0;
  for (size_t i = 0; i < sse2.size(); ++i)
    differing += sse2[i] != avx2[i];
  EXPECT_EQ(differing, 0);
}

}  // namespace
