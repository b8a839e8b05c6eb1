// The x64_sse2 and avx2 variants give the same bytes for the whole skinning chain on inputs that
// mix ordinary values with NaN, infinities, signed zeros and denormals. Each variant runs on a
// fresh stand-in engine at 8 threads with ranges of one index.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine.h"
#include "linked_library.h"
#include "skin_test_support.h"

namespace {

using namespace skin_test;
using ks::engine::Engine;
using ks::engine::LinkedLibrary;
using ks::engine::ParallelOptions;
using ks::engine::TransformArrayFake;

using Transcript = std::vector<uint8_t>;

template <typename T>
void Append(Transcript& t, const std::vector<T>& v) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(v.data());
  t.insert(t.end(), bytes, bytes + v.size() * sizeof(T));
}

// About one draw in six (rng() % 6 == 0) takes one of the listed edge values, chosen by a second
// draw. The rest come from a uniform float in [-4, 4).
float Special(std::mt19937& rng) {
  static const float kSpecial[] = {0.0f,
                                   -0.0f,
                                   std::numeric_limits<float>::denorm_min(),
                                   -3e-39f,
                                   1e-38f,
                                   std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(),
                                   1.0f};
  std::uniform_real_distribution<float> u(-4, 4);
  return rng() % 6 == 0 ? kSpecial[rng() % std::size(kSpecial)] : u(rng);
}

// Every entry of m is drawn independently through Special, so any matrix can carry NaN, infinities
// or denormals anywhere.
Matrix4 Mixed(std::mt19937& rng) {
  Matrix4 m;
  for (float& v : m.m)
    v = Special(rng);
  return m;
}

// Global because the hook is a plain function pointer with no context argument.
// ReportedLocalToWorld reads the first uint64 at access as a one-based index: 1 selects
// g_reported[0]. It copies 64 bytes from that matrix, so the index must lie in
// 1..g_reported.size().
std::vector<Matrix4> g_reported;
void ReportedLocalToWorld(const void* access, float* out) {
  std::memcpy(out, g_reported[static_cast<const uint64_t*>(access)[0] - 1].m, 64);
}

// Runs the whole chain once and appends each job's outputs to one transcript. The rng is seeded
// here and every draw is made by this function, not by the jobs. So both calls see identical
// inputs, and only the library variant can change the bytes.
Transcript RunChain(LinkedLibrary::Choice choice) {
  LinkedLibrary library(choice);
  Engine engine(library);
  engine.SetHook("Engine.Transform::GetLocalToWorldMatrix", reinterpret_cast<void*>(&ReportedLocalToWorld));
  engine.Initialize();
  const ParallelOptions stress = ParallelOptions::Stress();
  std::mt19937 rng(2024);
  Transcript t;

  const int32_t transform_count = 24, skin_count = 12;
  TransformArrayFake transforms(transform_count);
  for (int32_t u = 0; u < transform_count; ++u)
    transforms.at(u).position = {Special(rng), Special(rng), Special(rng)};
  // RunChain runs twice in one process. Without the clear, the second run would append after the
  // first run's 24 matrices, and the hook would keep returning the first run's values.
  g_reported.clear();
  for (int32_t u = 0; u < transform_count; ++u)
    g_reported.push_back(Mixed(rng));
  std::vector<Matrix4> a(transform_count), b(transform_count);
  for (auto& m : a)
    m = Mixed(rng);
  // The gather job writes these flags, and SkinBonesChangedJob reads them below, which ties the
  // two steps together.
  std::vector<uint8_t> changed(transform_count);
  LocalToWorldGatherData gather{View(a), Bytes(changed)};
  engine.RunTransform(engine.EntryAddress("LocalToWorldGatherJob"), &gather, transforms, 1, stress);
  WorldToLocalGatherData inverse{View(b)};
  engine.RunTransform(engine.EntryAddress("WorldToLocalGatherJob"), &inverse, transforms, 1, stress);
  Append(t, a), Append(t, b), Append(t, changed);

  std::vector<std::pair<int32_t, int32_t>> entries;
  // Ids 1000..1023 map to transforms 0..23. Bone ids and root ids below are drawn from the same
  // range, so each one has an entry in ids.
  for (int32_t u = 0; u < transform_count; ++u)
    entries.push_back({1000 + u, u});
  IdMap ids(entries, 16);
  std::vector<SkinSource> sources(skin_count);
  std::vector<SkinRecord> skins;
  int32_t offset = 0;
  for (int32_t s = 0; s < skin_count; ++s) {
    SkinSource& src = sources[s];
    // Gives 1..60 vertices and 1..5 bones. Each weight's bone index then falls in 0..bones-1.
    const int32_t vertices = 1 + int32_t(rng() % 60), bones = 1 + int32_t(rng() % 5);
    for (int32_t n = 0; n < vertices; ++n) {
      for (int i = 0; i < 3; ++i)
        src.positions.push_back(Special(rng));
      for (int i = 0; i < 4; ++i)
        src.normals.push_back(Special(rng));
      BoneWeights w;
      for (int k = 0; k < 4; ++k)
        w.weight[k] = Special(rng), w.bone[k] = int32_t(rng() % uint32_t(bones));
      src.weights.push_back(w);
    }
    for (int32_t k = 0; k < bones; ++k) {
      src.bone_ids.push_back(1000 + int32_t(rng() % transform_count));
      src.bind_poses.push_back(Mixed(rng));
    }
    SkinRecord skin = src.Record(vertices, 28, s % 3 != 0, 12);
    skin.root_id = 1000 + s;
    skin.output_offset = offset;
    // Skins 0, 4 and 8 get previous_offset equal to their own output offset; the rest get -1.
    skin.previous_offset = s % 4 == 0 ? offset : -1;
    // Skins are packed back to back. For example, skins of 10 and 5 vertices start at 0 and 280,
    // and the next starts at 420.
    offset += vertices * 28;
    skins.push_back(skin);
  }

  std::vector<uint8_t> flags(skin_count);
  SkinBonesChangedData bones_changed{Bytes(changed), View(skins), &ids.map, Bytes(flags)};
  engine.RunParallelFor(engine.EntryAddress("SkinBonesChangedJob"), &bones_changed, skin_count, stress);
  Append(t, flags);
  for (auto& f : flags)
    f = 1;  // plan every skin so that all of them are skinned below
  std::vector<SkinUploadCommand> commands(skin_count);
  SkinUploadCommand summary{};
  SkinUploadPlanData plan{{0, 0, 0, 0, 0},      {}, Bytes(flags),   skins.data(),
                          uint32_t(skin_count), {}, View(commands), &summary};
  // Called directly through Entry, once for all skins, rather than as a parallel-for. summary's
  // end_bone and byte_offset then size pairs and output below.
  engine.Run([&] { engine.Entry<int32_t (*)(SkinUploadPlanData*)>("SkinUploadPlanJob")(&plan); });
  Append(t, commands);

  std::vector<RangeRecord> ranges;
  // One range per upload command. RangeExpandJob expands them into exactly summary.end_bone
  // entries.
  for (const SkinUploadCommand& c : commands)
    ranges.push_back({0, c.first_bone, c.end_bone});
  std::vector<uint64_t> pairs(summary.end_bone);
  RangeExpandData expand{View(ranges), skin_count, {}, View(pairs)};
  engine.Run([&] { engine.Entry<void (*)(RangeExpandData*)>("RangeExpandJob")(&expand); });
  Append(t, pairs);

  std::vector<Matrix4> matrices(pairs.size());
  SkinMatrixData skin_matrices{View(a),  View(b),       {pairs.data(), int32_t(pairs.size()), 0}, View(skins), &ids.map,
                               &ids.map, View(matrices)};
  engine.RunParallelFor(engine.EntryAddress("SkinMatrixJob"), &skin_matrices, int32_t(pairs.size()), stress);
  Append(t, matrices);

  // The 0x11 fill gives any byte the job leaves unwritten the same value in both variants. Cache
  // and dirty bits are drawn from the rng, so they are also identical across runs.
  std::vector<uint8_t> output(size_t(summary.byte_offset), 0x11), cache(output.size());
  for (auto& c : cache)
    c = uint8_t(rng());
  std::vector<uint8_t> work(skin_count, 1), dirty(skin_count);
  for (auto& d : dirty)
    d = uint8_t(rng() % 2);
  std::vector<SkinBounds> bounds(skin_count);
  std::vector<int32_t> stamps(skin_count);
  VertexSkinningData skinning{Bytes(output), Bytes(cache), View(skins),  View(commands), View(matrices),
                              Bytes(work),   Bytes(dirty), View(bounds), View(stamps),   7};
  engine.RunParallelFor(engine.EntryAddress("VertexSkinningJob"), &skinning, skin_count, stress);
  Append(t, output), Append(t, bounds), Append(t, stamps);

  std::vector<int32_t> box_ids(40);
  std::vector<BoxBounds> boxes(40), box_out(40);
  for (int i = 0; i < 40; ++i) {
    box_ids[i] = 1000 + int32_t(rng() % transform_count);
    for (int k = 0; k < 3; ++k)
      boxes[i].center[k] = Special(rng), boxes[i].extents[k] = Special(rng);
  }
  BoxBounds* box_array = box_out.data();
  // The job receives the address of box_array rather than the vector, so it writes through that
  // pointer into box_out.
  BoxTransformBoundsData box_bounds{View(box_ids), View(box_ids), View(a),     View(b),
                                    &ids.map,      &ids.map,      View(boxes), &box_array};
  engine.RunParallelFor(engine.EntryAddress("BoxTransformBoundsJob"), &box_bounds, 40, stress);
  Append(t, box_out);

  // A recorded error or abort fails the test, but the transcript is still returned so the byte
  // comparison also runs.
  EXPECT_TRUE(engine.Errors().empty());
  EXPECT_TRUE(engine.Aborts().empty());
  return t;
}

TEST(SkinningVariants, WholeChainGivesTheSameBytes) {
  if (!ks::engine::ProcessorRunsAvx2()) GTEST_SKIP() << "no AVX2";
  // SSE2 runs first, then AVX2; each builds a fresh library and engine.
  const Transcript sse2 = RunChain(LinkedLibrary::Choice::X64Sse2);
  const Transcript avx2 = RunChain(LinkedLibrary::Choice::Avx2);
  // Guards against a chain that wrote almost nothing, where equal transcripts would prove little.
  ASSERT_GT(sse2.size(), 10000u);
  ASSERT_EQ(sse2.size(), avx2.size());
  size_t first_difference = 0;
  // Ends at sse2.size() when every byte matches.
  while (first_difference < sse2.size() && sse2[first_difference] == avx2[first_difference])
    ++first_difference;
  EXPECT_EQ(first_difference, sse2.size()) << "the variants differ from byte " << first_difference;
  // Prints the differing 32-bit words from the word holding the first differing byte up to 64
  // bytes past it. For example, a first difference at 1234 scans the words at 1232 through 1296.
  // When all bytes match, the loop condition fails at once.
  for (size_t i = first_difference & ~size_t(3); i + 4 <= sse2.size() && i < first_difference + 64; i += 4) {
    uint32_t x, y;
    std::memcpy(&x, &sse2[i], 4), std::memcpy(&y, &avx2[i], 4);
    if (x != y) printf("%zu %08x %08x\n", i, x, y);
  }
}

}  // namespace
