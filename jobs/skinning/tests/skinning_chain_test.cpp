// The skinning chain around VertexSkinningJob, in both variants: matrix gathers, changed bones,
// the upload plan and its ranges, range expansion, skinning matrices, weight validation and box
// bounds.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "allocators/tests/variant_engine_fixture.h"
#include "skin_test_support.h"

namespace ks::jobs::skinning {
// Byte comparison, and printing as {byte_offset, first_bone, end_bone, first_vertex, end_vertex},
// declared in the records' namespace so gtest finds both by argument lookup.
bool operator==(const SkinUploadCommand& a, const SkinUploadCommand& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
std::ostream& operator<<(std::ostream& os, const SkinUploadCommand& c) {
  return os << "{" << c.byte_offset << ", " << c.first_bone << ", " << c.end_bone << ", " << c.first_vertex << ", "
            << c.end_vertex << "}";
}
}  // namespace ks::jobs::skinning

namespace {

using namespace skin_test;
using jobs_test::VariantEngine;
using ks::engine::ParallelOptions;
using ks::engine::TransformArrayFake;

// Parallel runs a named job over count indexes, by default under the stress options, and fails the
// test with the job's message when the run aborts.
class SkinningChain : public VariantEngine {
 protected:
  template <typename Data>
  void Parallel(const char* job, Data* data, int32_t count, ParallelOptions options = ParallelOptions::Stress()) {
    const auto abort = engine_->RunParallelFor(engine_->EntryAddress(job), data, count, options);
    EXPECT_FALSE(abort.has_value()) << job << ": " << (abort ? abort->message : "");
  }
};
KS_BOTH_VARIANTS(SkinningChain);

Matrix4 RandomMatrix(std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-2, 2);
  Matrix4 m;
  for (float& v : m.m)
    v = u(rng);
  return m;
}

Matrix4 Filled(float v) {
  Matrix4 m;
  for (float& x : m.m)
    x = v;
  return m;
}

// Compares bits, so 0 and -0 differ and two identical NaNs match, unlike float ==.
bool SameBits(const Matrix4& a, const Matrix4& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Matrices that the engine reports for each transform user index (the hook below reads them).
std::vector<Matrix4> g_engine_matrices;
// The access record's first 64-bit word is read as a 1-based user index: word 1 returns
// g_engine_matrices[0].
void LocalToWorldFromTable(const void* access, float* out) {
  const auto* words = static_cast<const uint64_t*>(access);
  std::memcpy(out, g_engine_matrices[words[0] - 1].m, 64);
}

TEST_P(SkinningChain, LocalToWorldGatherComparesFloats) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), denormal = std::numeric_limits<float>::denorm_min();
  struct Case {
    const char* name;
    float stored, reported;
    uint8_t changed;
  };
  // Only element 5 differs from identity. changed must be 1 exactly where stored and reported
  // compare unequal as floats: 0 and -0 are equal, NaN equals nothing, and one ulp apart differs.
  // The dead record keeps the 0xcc fill.
  const Case cases[] = {
      {"same value", 1.5f, 1.5f, 0},
      {"0 and -0", 0.0f, -0.0f, 0},
      {"NaN stored", nan, nan, 1},
      {"NaN reported", 1.0f, nan, 1},
      {"one ulp", 1.0f, std::nextafter(1.0f, 2.0f), 1},
      {"denormal", denormal, denormal, 0},
      {"dead record", 3.0f, 4.0f, 0xcc},
  };
  const int32_t n = int32_t(std::size(cases));
  engine_->SetHook("Engine.Transform::GetLocalToWorldMatrix", reinterpret_cast<void*>(&LocalToWorldFromTable));
  engine_->Initialize();
  // Mode 1, then mode 0, each with fresh transforms, table and flags; both must give the same
  // results.
  for (int32_t mode : {1, 0}) {
    SCOPED_TRACE(mode);
    TransformArrayFake transforms(n);
    transforms.MarkDead(n - 1);
    std::vector<Matrix4> table(n), reported(n);
    for (int32_t u = 0; u < n; ++u) {
      table[u] = Identity(), reported[u] = Identity();
      table[u].m[5] = cases[u].stored, reported[u].m[5] = cases[u].reported;
    }
    g_engine_matrices = reported;
    std::vector<uint8_t> changed(n, 0xcc);
    LocalToWorldGatherData data{View(table), Bytes(changed)};
    const auto abort = engine_->RunTransform(engine_->EntryAddress("LocalToWorldGatherJob"), &data, transforms, mode,
                                             ParallelOptions::Stress(), {{0, 3}, {3, n}});
    ASSERT_FALSE(abort.has_value());
    for (int32_t u = 0; u < n; ++u) {
      EXPECT_EQ(changed[u], cases[u].changed) << cases[u].name;
      const bool dead = u == n - 1;
      // Live entries take the reported bits even where changed is 0, as with -0; the dead one
      // keeps the stored bits.
      EXPECT_EQ(std::memcmp(&table[u].m[5], dead ? &cases[u].stored : &cases[u].reported, 4), 0) << cases[u].name;
    }
  }
}

TEST_P(SkinningChain, WorldToLocalGatherLandsAtUserIndexes) {
  TransformArrayFake transforms(5);
  for (int32_t u = 0; u < 5; ++u) {
    transforms.at(u).position = {float(u), -2.0f * u, 0.5f};
    transforms.at(u).scale = {1.0f + u, 2.0f, 0.5f};
  }
  // Prefilled with 9s, so an unwritten entry fails the bit comparison.
  std::vector<Matrix4> table(5, Filled(9.0f));
  WorldToLocalGatherData data{View(table)};
  ASSERT_FALSE(engine_->RunTransform(engine_->EntryAddress("WorldToLocalGatherJob"), &data, transforms, 1,
                                     ParallelOptions::Stress()));
  for (int32_t u = 0; u < 5; ++u) {
    Matrix4 expected;
    TransformArrayFake::WorldToLocal(transforms.at(u), expected.m);
    EXPECT_TRUE(SameBits(table[u], expected)) << u;
  }
}

TEST_P(SkinningChain, BonesChangedSkipsNegativeBonesAndReadsUnknownOnesAsZero) {
  // Map: 100 → 0, 101 → 1, 102 → 2, 103 → -1.
  IdMap bones({{100, 0}, {101, 1}, {102, 2}, {103, -1}});
  std::vector<uint8_t> changed = {1, 0, 2};  // only bit 0 counts
  const std::vector<std::vector<int32_t>> ids = {{101, 102}, {102, 100}, {}, {999}, {103}, {103, 100}};
  // Trace: {101, 102} reads changed[1] = 0 and changed[2] = 2, whose bit 0 is clear, so 0; {102,
  // 100} reaches changed[0] = 1; {} gives 0; 103 maps to -1 and is skipped.
  const std::vector<uint8_t> expected = {0, 1, 0, 1, 0, 1};  // 999 is unknown: it reads changed[0]
  std::vector<SkinRecord> skins;
  for (const auto& list : ids) {
    SkinRecord skin = SkinSource{}.Record(0, 12, false, 0);
    skin.bone_ids = Strided(list, int32_t(list.size()), 4);
    skins.push_back(skin);
  }
  // 0xee shows any flag left unwritten.
  std::vector<uint8_t> flags(ids.size(), 0xee);
  SkinBonesChangedData data{Bytes(changed), View(skins), &bones.map, Bytes(flags)};
  Parallel("SkinBonesChangedJob", &data, int32_t(ids.size()));
  EXPECT_EQ(flags, expected);

  // With an empty map every bone id reads index 0: a skin with bones gets bit 0 of changed[0].
  IdMap empty({});
  data.bone_map = &empty.map;
  Parallel("SkinBonesChangedJob", &data, int32_t(ids.size()));
  // 103 is now unknown as well, so {103} reads changed[0] and becomes 1; only {} stays 0.
  EXPECT_EQ(flags, (std::vector<uint8_t>{1, 1, 0, 1, 1, 1}));
  // 2 has bit 0 clear, so every flag drops to 0; changed[0] goes back to 1 afterwards.
  changed[0] = 2;
  Parallel("SkinBonesChangedJob", &data, int32_t(ids.size()));
  EXPECT_EQ(flags, std::vector<uint8_t>(ids.size(), 0));
  changed[0] = 1;

  // A chain that loops back on itself ends the lookup as absent (index 0).
  IdMap looped({{100, 0}, {108, 1}});  // one bucket of eight holds both
  looped.next[0] = 1;
  looped.next[1] = 0;
  const std::vector<int32_t> absent = {116};
  // A single record, pointed at the absent id.
  skins.assign(1, skins[0]);
  skins[0].bone_ids = Strided(absent, 1, 4);
  flags.assign(1, 0xee);
  SkinBonesChangedData loop{Bytes(changed), View(skins), &looped.map, Bytes(flags)};
  Parallel("SkinBonesChangedJob", &loop, 1);
  EXPECT_EQ(flags[0], 1);
}

// Runs SkinUploadPlanJob over the skins added by Add; commands start at -9 and the summary at -7,
// so any field left unwritten shows.
struct PlanRun {
  std::vector<SkinRecord> skins;
  std::vector<uint8_t> flags;
  std::vector<SkinUploadCommand> commands;
  SkinUploadCommand summary{-7, -7, -7, -7, -7};
  SkinUploadPlanData data{};
  std::vector<Matrix4> poses = std::vector<Matrix4>(8, Identity());

  // bones sets the bind pose count, at most the eight poses; current_offset is the skin's
  // output_offset before the plan.
  void Add(uint8_t flag, int32_t bones, int32_t vertices, int32_t stride, int32_t current_offset) {
    SkinRecord skin = SkinSource{}.Record(vertices, stride, false, 0);
    skin.bind_poses = Strided(poses, bones, 64);
    skin.output_offset = current_offset;
    skins.push_back(skin);
    flags.push_back(flag);
  }
  // state is the running plan the job continues from; the return value is the job's result, the
  // byte offset reached.
  int32_t Run(ks::engine::Engine& engine, SkinUploadCommand state) {
    commands.assign(skins.size(), SkinUploadCommand{-9, -9, -9, -9, -9});
    data.state = state;
    data.flags = Bytes(flags);
    data.skins = skins.data();
    data.skin_count = uint32_t(skins.size());
    data.commands = View(commands);
    data.summary = &summary;
    int32_t total = 0;
    auto plan = engine.Entry<int32_t (*)(SkinUploadPlanData*)>("SkinUploadPlanJob");
    EXPECT_FALSE(engine.Run([&] { total = plan(&data); }));
    return total;
  }
};

TEST_P(SkinningChain, UploadPlanAssignsOffsetsAndRanges) {
  PlanRun plan;
  plan.Add(3, 3, 10, 28, 64);   // flagged (bit 0)
  plan.Add(2, 4, 50, 28, 500);  // bit 0 clear: not flagged
  plan.Add(1, 2, 5, 32, 77);
  // From {1000, 7, 40, 9, 300}, bones continue at 40 and vertices at 300. Skin 0 takes 10 × 28 =
  // 280 bytes (1000 → 1280), bones [40, 43) and vertices [300, 310); skin 1 gets empty ranges and
  // offset -1; skin 2 takes 5 × 32 = 160 bytes, reaching 1440.
  EXPECT_EQ(plan.Run(*engine_, {1000, 7, 40, 9, 300}), 1440);
  const std::vector<SkinUploadCommand> expected = {
      {1000, 40, 43, 300, 310}, {1280, 43, 43, 310, 310}, {1280, 43, 45, 310, 315}};
  EXPECT_EQ(plan.commands, expected);
  // Each skin's old output_offset moves to previous_offset, flagged or not.
  EXPECT_EQ(plan.skins[0].previous_offset, 64);
  EXPECT_EQ(plan.skins[0].output_offset, 1000);
  EXPECT_EQ(plan.skins[1].previous_offset, 500);
  EXPECT_EQ(plan.skins[1].output_offset, -1);
  EXPECT_EQ(plan.skins[2].previous_offset, 77);
  EXPECT_EQ(plan.skins[2].output_offset, 1280);
  const SkinUploadCommand state = {1440, 43, 45, 310, 315};
  // The last command, carrying the byte total, becomes both the new state and the summary.
  EXPECT_EQ(plan.data.state, state);
  EXPECT_EQ(plan.summary, state);

  // No skins: the state stays and the summary receives it.
  PlanRun none;
  EXPECT_EQ(none.Run(*engine_, {12, 1, 2, 3, 4}), 12);
  EXPECT_EQ(none.summary, (SkinUploadCommand{12, 1, 2, 3, 4}));
}

TEST_P(SkinningChain, UploadPlanKeepsTotalsInsideThirtyTwoBits) {
  PlanRun plan;
  plan.Add(1, 2, 1000, 32, 0);  // 32000 bytes would pass INT32_MAX
  plan.Add(1, 1, 4, 12, 0);     // 48 bytes still fit
  plan.Add(1, 1, -3, 12, 0);    // a negative count reserves nothing but keeps its place
  // From INT_MAX - 100, skin 0's 1000 × 32 = 32000 bytes do not fit in the 100 left: it gets
  // offset -1 and empty ranges at bone 5 and vertex 6. Skin 1's 4 × 12 = 48 bytes end at INT_MAX -
  // 52; skin 2 takes no bytes and an empty vertex range, but still one bone.
  EXPECT_EQ(plan.Run(*engine_, {INT_MAX - 100, 0, 5, 0, 6}), INT_MAX - 52);
  EXPECT_EQ(plan.skins[0].output_offset, -1);
  EXPECT_EQ(plan.commands[0], (SkinUploadCommand{INT_MAX - 100, 5, 5, 6, 6}));
  EXPECT_EQ(plan.skins[1].output_offset, INT_MAX - 100);
  EXPECT_EQ(plan.commands[1], (SkinUploadCommand{INT_MAX - 100, 5, 6, 6, 10}));
  EXPECT_EQ(plan.skins[2].output_offset, INT_MAX - 52);
  EXPECT_EQ(plan.commands[2], (SkinUploadCommand{INT_MAX - 52, 6, 7, 10, 10}));
}

TEST_P(SkinningChain, RangeExpandWritesOwnerAndPosition) {
  // A record's second and third fields give [begin, end) over pairs, and index i gets (record
  // index, i - begin). Record 3 ends before it begins and writes nothing, so pair 5 keeps the
  // canary; record 4 reaches 10, but only indexes 6 and 7 exist.
  std::vector<RangeRecord> records = {{0, 0, 3}, {0, 3, 3}, {0, 3, 5}, {0, 5, 4}, {0, 6, 10}, {0, -2, 1}};
  const uint64_t canary = 0xdeadbeefdeadbeefull;
  std::vector<uint64_t> pairs(8, canary);
  // Position in the high 32 bits, owner in the low 32.
  auto pair = [](uint64_t owner, uint64_t position) { return (position << 32) | owner; };
  RangeExpandData data{View(records), 5, {}, View(pairs)};  // the count leaves the last record out
  auto expand = engine_->Entry<void (*)(RangeExpandData*)>("RangeExpandJob");
  ASSERT_FALSE(engine_->Run([&] { expand(&data); }));
  EXPECT_EQ(pairs, (std::vector<uint64_t>{pair(0, 0), pair(0, 1), pair(0, 2), pair(2, 0), pair(2, 1), canary,
                                          pair(4, 0), pair(4, 1)}));
  // Record 5 covers [-2, 1), so index 0 is its third position, 2.
  data.record_count = 6;  // positions before the array are dropped, the rest keep their place
  ASSERT_FALSE(engine_->Run([&] { expand(&data); }));
  EXPECT_EQ(pairs[0], pair(5, 2));
}

TEST_P(SkinningChain, SkinMatrixIsRootTimesBoneTimesBindPose) {
  std::mt19937 rng(5);
  std::vector<Matrix4> a = {RandomMatrix(rng), RandomMatrix(rng), RandomMatrix(rng)};
  std::vector<Matrix4> b = {RandomMatrix(rng), RandomMatrix(rng)};
  // a holds the bones (10 → 0, 11 → 2, 12 → -1), b the roots (50 → 1, 51 → -1).
  IdMap bones({{10, 0}, {11, 2}, {12, -1}});
  IdMap roots({{50, 1}, {51, -1}});
  SkinSource sources[4];
  const std::vector<int32_t> bone_lists[4] = {{10, 11}, {10}, {10}, {12, 999, 10}};
  const int32_t root_ids[4] = {50, 51, 999, 50};
  std::vector<SkinRecord> skins;
  for (int s = 0; s < 4; ++s) {
    sources[s].bone_ids = bone_lists[s];
    for (size_t k = 0; k < bone_lists[s].size(); ++k)
      sources[s].bind_poses.push_back(RandomMatrix(rng));
    SkinRecord skin = sources[s].Record(0, 12, false, 0);
    skin.root_id = root_ids[s];
    skins.push_back(skin);
  }
  std::vector<SkinBonePair> pairs = {{0, 0}, {0, 1}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {3, 2}, {0, 2}, {7, 0}, {0, -1}};
  const Matrix4 canary = Filled(-5.0f);
  std::vector<Matrix4> output(pairs.size(), canary);
  SkinMatrixData data{View(a), View(b), View(pairs), View(skins), &roots.map, &bones.map, View(output)};
  Parallel("SkinMatrixJob", &data, int32_t(pairs.size()));

  // b[root] × (a[bone] × bind pose k): the grouping the job must match bit for bit.
  auto expected = [&](int s, int k, int bone, int root) {
    return Multiply(b[root], Multiply(a[bone], sources[s].bind_poses[k]));
  };
  // Pair 0: id 10 → a[0] and root 50 → b[1]; pair 1: id 11 → a[2]; pair 6: skin 3's third id, 10.
  EXPECT_TRUE(SameBits(output[0], expected(0, 0, 0, 1)));
  EXPECT_TRUE(SameBits(output[1], expected(0, 1, 2, 1)));
  EXPECT_TRUE(SameBits(output[6], expected(3, 2, 0, 1)));
  // An unknown root or bone id reads index 0.
  EXPECT_TRUE(SameBits(output[3], expected(2, 0, 0, 0)));
  // Pair 5: skin 3's id 999 is unknown, so it reads a[0]. Untouched: pair 2's root 51 maps to -1,
  // pair 4's bone 12 maps to -1, pair 7 asks for position 2 of two, pair 8 for skin 7 of four, and
  // pair 9 for position -1.
  EXPECT_TRUE(SameBits(output[5], expected(3, 1, 0, 1)));
  // Negative root, negative bone, bone position past the skin's bones, skin outside the array,
  // negative position: untouched.
  for (int i : {2, 4, 7, 8, 9})
    EXPECT_TRUE(SameBits(output[i], canary)) << i;
}

TEST_P(SkinningChain, RangeJobsReportTheCommandsFirstBoneAndTheSkinsSizes) {
  std::vector<uint8_t> flags = {1, 0, 1, 1};
  std::vector<SkinUploadCommand> commands = {
      {0, 0, 3, 0, 10}, {280, 3, 3, 10, 10}, {280, 3, 5, 10, 15}, {440, 5, 5, 15, 15}};
  std::vector<SkinRecord> skins;
  // Skin 3 is flagged yet has output offset -1.
  const int32_t offsets[4] = {0, 5, 280, -1}, vertices[4] = {10, 50, 5, 4}, strides[4] = {28, 28, 32, 12};
  std::vector<int32_t> two_ids = {1, 2};
  for (int s = 0; s < 4; ++s) {
    SkinRecord skin = SkinSource{}.Record(vertices[s], strides[s], false, 0);
    skin.output_offset = offsets[s];
    skin.bone_ids = Strided(two_ids, 2, 4);  // the count is the skin's bone ids, not the command's range
    skins.push_back(skin);
  }
  const uint64_t base = 0x100000;
  std::vector<uint64_t> addresses(4, 1);
  std::vector<int32_t> counts(4, -1);
  SkinMatrixRangeData matrices{Bytes(flags), View(skins), View(commands), base, View(addresses), View(counts)};
  Parallel("SkinMatrixRangeJob", &matrices, 4);
  // Flagged skins get base + first_bone × 64 (skin 3: base + 320) and their two bone ids as the
  // count; skin 1, unflagged, gets 0 and 0.
  EXPECT_EQ(addresses, (std::vector<uint64_t>{base, 0, base + 3 * 64, base + 5 * 64}));
  EXPECT_EQ(counts, (std::vector<int32_t>{2, 0, 2, 2}));

  SkinVertexRangeData vertices_range{Bytes(flags), View(skins), base, View(addresses), View(counts)};
  Parallel("SkinVertexRangeJob", &vertices_range, 4);
  EXPECT_EQ(addresses, (std::vector<uint64_t>{base, 0, base + 280, 0}));  // the last has no place
  // Counts are vertex count × stride, 10 × 28 = 280 and 5 × 32 = 160; addresses are base +
  // output_offset.
  EXPECT_EQ(counts, (std::vector<int32_t>{280, 0, 160, 0}));
}

TEST_P(SkinningChain, BoneWeightValidation) {
  // The result is 1 when every record's four bone indexes lie in [0, bones), else 0.
  auto validate = engine_->Entry<int32_t (*)(const StridedView*, int32_t)>("BoneWeightValidateJob");
  struct Case {
    const char* name;
    std::vector<BoneWeights> weights;
    int32_t bones;
    int32_t valid;
  };
  const BoneWeights good = {{0.25f, 0.25f, 0.25f, 0.25f}, {0, 1, 2, 3}};
  // With four bones, index 4 fails as -1 does, and index 9 fails even though its weight is 0; an
  // empty view is valid.
  const Case cases[] = {
      {"empty", {}, 0, 1},
      {"all inside", {good, good}, 4, 1},
      {"index equal to the count", {good, {{1, 0, 0, 0}, {0, 0, 4, 0}}}, 4, 0},
      {"negative index", {{{1, 0, 0, 0}, {0, -1, 0, 0}}}, 4, 0},
      {"zero weight still checked", {{{1, 0, 0, 0}, {0, 0, 0, 9}}}, 4, 0},
  };
  for (const Case& c : cases) {
    const StridedView view = Strided(c.weights, int32_t(c.weights.size()), 32);
    int32_t result = -1;
    ASSERT_FALSE(engine_->Run([&] { result = validate(&view, c.bones); }));
    EXPECT_EQ(result, c.valid) << c.name;
  }
  // Records further apart than their size: the stride decides where each one is.
  std::vector<BoneWeights> spaced = {good, {{0, 0, 0, 0}, {7, 7, 7, 7}}, good};
  // Count 2 at stride 64 reads records 0 and 2, never the middle one with index 7.
  const StridedView every_other = Strided(spaced, 2, 64);
  int32_t result = -1;
  ASSERT_FALSE(engine_->Run([&] { result = validate(&every_other, 4); }));
  EXPECT_EQ(result, 1);
  // A backward view: the pointer at the last record in memory, element k at pointer - 32 k. Every
  // record it claims is checked, and nothing past them is read.
  const BoneWeights bad = {{1, 0, 0, 0}, {0, 0, 0, 4}};
  struct Backward {
    const char* name;
    std::vector<BoneWeights> records;  // in memory order
    int32_t count;
    int32_t valid;
  };
  const Backward backward[] = {
      {"all inside", {good, good, good}, 3, 1},
      {"bad record lowest in memory", {bad, good, good}, 3, 0},
      {"bad record below the view", {bad, good, good}, 2, 1},
  };
  for (const Backward& c : backward) {
    // Count 2 from the last record reaches back only to the middle one, so the bad lowest record
    // stays outside the view.
    const StridedView view = {reinterpret_cast<const uint8_t*>(&c.records.back()), c.count, -32};
    result = -1;
    ASSERT_FALSE(engine_->Run([&] { result = validate(&view, 4); }));
    EXPECT_EQ(result, c.valid) << c.name;
  }
}

TEST_P(SkinningChain, BoxBoundsTakeAllEightCorners) {
  std::mt19937 rng(11);
  std::vector<Matrix4> x = {RandomMatrix(rng), RandomMatrix(rng)}, y = {RandomMatrix(rng)};
  // x ids: 1 → 1, 2 → -4; y ids: 7 → 0. The boxes' id pairs are (1, 7), (1, 8), (2, 7) and (3, 7).
  IdMap map_x({{1, 1}, {2, -4}}), map_y({{7, 0}});
  std::vector<int32_t> ids_x = {1, 1, 2, 3}, ids_y = {7, 8, 7, 7};
  // Each box has center {0.5, -1, 2} and extents {1, 0.25, 3}.
  std::vector<BoxBounds> boxes(4, BoxBounds{{0.5f, -1.0f, 2.0f}, {1.0f, 0.25f, 3.0f}});
  const BoxBounds canary = {{-9, -9, -9}, {-9, -9, -9}};
  std::vector<BoxBounds> output(4, canary);
  BoxBounds* output_array = output.data();
  BoxTransformBoundsData data{View(ids_x), View(ids_y), View(x),     View(y),
                              &map_x.map,  &map_y.map,  View(boxes), &output_array};
  Parallel("BoxTransformBoundsJob", &data, 4);

  // Transforms the eight corners, center ± extents, by t and takes the per-axis min and max;
  // corners 0–3 cover the four x, y sign pairs at +z, and 4–7 the same at -z. The exact comparison
  // means the job's center must be min + extents.
  auto check = [&](int i, const Matrix4& t) {
    Vec3 min{0, 0, 0}, max{0, 0, 0};
    for (int c = 0; c < 8; ++c) {
      const float sx = (c == 0 || c == 3 || c == 4 || c == 7) ? 1.0f : -1.0f;
      const float sy = (c % 4 < 2) ? 1.0f : -1.0f, sz = c < 4 ? 1.0f : -1.0f;
      const float corner[3] = {0.5f + sx * 1.0f, -1.0f + sy * 0.25f, 2.0f + sz * 3.0f};
      const Vec3 p = Point(t, corner);
      min = c == 0 ? p : Vec3{std::min(p.x, min.x), std::min(p.y, min.y), std::min(p.z, min.z)};
      max = c == 0 ? p : Vec3{std::max(p.x, max.x), std::max(p.y, max.y), std::max(p.z, max.z)};
    }
    const Vec3 extents{(max.x - min.x) * 0.5f, (max.y - min.y) * 0.5f, (max.z - min.z) * 0.5f};
    EXPECT_EQ((Vec3{output[i].center[0], output[i].center[1], output[i].center[2]}),
              (Vec3{min.x + extents.x, min.y + extents.y, min.z + extents.z}))
        << i;
    EXPECT_EQ((Vec3{output[i].extents[0], output[i].extents[1], output[i].extents[2]}), extents) << i;
  };
  // Box 0: x id 1 → x[1] and y id 7 → y[0], multiplied as x × y.
  check(0, Multiply(x[1], y[0]));
  check(1, Multiply(x[1], y[0]));  // the unknown y id reads index 0
  check(3, Multiply(x[0], y[0]));  // the unknown x id reads index 0
  // A negative x index: untouched.
  EXPECT_EQ(std::memcmp(&output[2], &canary, sizeof canary), 0);
}

}  // namespace
