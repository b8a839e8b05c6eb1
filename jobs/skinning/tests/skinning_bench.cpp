// VertexSkinningJob against a scalar skinning loop (one thread each), against the memcpy roofline
// of the bytes it writes and against the bytes it moves (its sources read and its vertices
// written with next to no arithmetic), both run on the same workers (one, six and eight threads
// each); SkinMatrixJob against a scalar 4x4 multiply loop. 256 skins of 4096 vertices, four weights and a
// normal each, 28-byte output vertices (28 MiB written per run). The job is also run with its
// bytes in cache (16 sources and output blocks shared by the 256 skins), which gives what its
// arithmetic alone costs on the same workers.
#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <cstring>
#include <memory>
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

// Each skin writes 4096 × 28 = 114688 bytes, so the 256 skins write 29360128 bytes (28 MiB); the
// matrix table holds 256 × 32 matrices, a 32-matrix slice per skin.
constexpr int32_t kSkins = 256, kVertices = 4096, kBones = 32, kStride = 28;

// The skin records and the views Data() returns hold raw pointers into these vectors, so none of
// them may grow or be reassigned after construction.
struct Scene {
  // With 16, skin 17 reads source 1 and writes block 1, exactly as skin 1 does.
  int32_t distinct;  // skins s and s + distinct share their sources and their output block
  std::vector<SkinSource> sources;
  std::vector<SkinRecord> skins;
  std::vector<SkinUploadCommand> commands;
  std::vector<Matrix4> matrices;
  std::vector<uint8_t> output, cache, work, dirty;
  std::vector<SkinBounds> bounds;
  std::vector<int32_t> stamps;

  // The fixed seed makes both scenes the same in every run; matrices are always drawn for all 256
  // skins, whatever distinct is.
  explicit Scene(int32_t distinct_skins) : distinct(distinct_skins), sources(distinct_skins) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-1, 1), w(0, 1);
    for (int32_t i = 0; i < kSkins * kBones; ++i) {
      Matrix4 m;
      for (float& v : m.m)
        v = u(rng);
      matrices.push_back(m);
    }
    // Per vertex: 3 position floats, 4 normal floats whose fourth is carried into the output's
    // last 4 bytes, and 4 weights whose bones lie in [0, 32), inside the skin's own slice.
    for (int32_t s = 0; s < distinct; ++s) {
      SkinSource& src = sources[s];
      for (int32_t n = 0; n < kVertices; ++n) {
        for (int i = 0; i < 3; ++i)
          src.positions.push_back(u(rng));
        for (int i = 0; i < 4; ++i)
          src.normals.push_back(u(rng));
        BoneWeights bw;
        for (int k = 0; k < 4; ++k)
          bw.weight[k] = w(rng), bw.bone[k] = int32_t(rng() % kBones);
        src.weights.push_back(bw);
      }
      // A count of 32 keeps these skins off the one-bone path that PlainSkinning takes for a count
      // of 1.
      src.bone_ids.assign(kBones, 1);
    }
    for (int32_t s = 0; s < kSkins; ++s) {
      // Normals at byte 12 end at 12 + 16 = 28, the stride, so the carried value fits; skin s
      // writes block s mod distinct.
      SkinRecord skin = sources[s % distinct].Record(kVertices, kStride, true, 12);
      skin.output_offset = (s % distinct) * kVertices * kStride;
      skins.push_back(skin);
      // Skin 3 gets bones [96, 128) and vertices [12288, 16384), so skins sharing sources still
      // use their own matrices.
      commands.push_back({skin.output_offset, s * kBones, (s + 1) * kBones, s * kVertices, (s + 1) * kVertices});
    }
    // Only distinct blocks are allocated: the cached scene's 256 skins share 16 × 114688 bytes.
    output.assign(size_t(distinct) * kVertices * kStride, 0);
    cache.assign(output.size(), 1);
    work.assign(kSkins, 1), dirty.assign(kSkins, 1);
    bounds.resize(kSkins), stamps.resize(kSkins);
  }
  VertexSkinningData Data() {
    return {Bytes(output), Bytes(cache), View(skins),  View(commands), View(matrices),
            Bytes(work),   Bytes(dirty), View(bounds), View(stamps),   1};
  }
  // Counts all 256 skins even where they share blocks, so both scenes report the same amount of
  // work.
  int64_t BytesWritten() const { return int64_t(kSkins) * kVertices * kStride; }
};

// Built on the first call, outside any timed loop, and shared by every benchmark that uses it.
Scene& TheScene() {
  static Scene scene(kSkins);
  return scene;
}

Scene& TheCachedScene() {
  static Scene scene(16);
  return scene;
}

// The same skinning in plain scalar code: for each vertex Σ w × (M × p) and the normalised
// Σ w × (M × n), then the bounds.
void ScalarSkin(Scene& scene, int32_t s) {
  const SkinRecord& skin = scene.skins[s];
  // first_bone is s × 32, so m[b] is the skin's own matrix for every b that WeightedSum keeps.
  const Matrix4* m = &scene.matrices[scene.commands[s].first_bone];
  const auto* positions = reinterpret_cast<const float*>(skin.positions.pointer);
  const auto* normals = reinterpret_cast<const float*>(skin.normals.pointer);
  const auto* weights = reinterpret_cast<const BoneWeights*>(skin.weights.pointer);
  uint8_t* out = scene.output.data() + skin.output_offset;
  float min[3] = {3e38f, 3e38f, 3e38f}, max[3] = {-3e38f, -3e38f, -3e38f};
  for (int32_t n = 0; n < skin.vertex_count; ++n) {
    const BoneWeights& w = weights[n];
    const Vec3 p = WeightedSum(w, kBones, [&](int32_t b) { return Point(m[b], positions + 3 * n); });
    const Vec3 normal = Normalised(WeightedSum(w, kBones, [&](int32_t b) { return Direction(m[b], normals + 4 * n); }));
    uint8_t* vertex = out + int64_t(n) * skin.output_stride;
    std::memcpy(vertex, &p, 12);
    std::memcpy(vertex + 12, &normal, 12);
    // Bytes 24..27 take the normal's fourth float unchanged, as PlainSkinning's carry does.
    std::memcpy(vertex + 24, normals + 4 * n + 3, 4);
    const float v[3] = {p.x, p.y, p.z};
    for (int i = 0; i < 3; ++i)
      min[i] = v[i] < min[i] ? v[i] : min[i], max[i] = v[i] > max[i] ? v[i] : max[i];
  }
  for (int i = 0; i < 3; ++i) {
    scene.bounds[s].extents[i] = (max[i] - min[i]) * 0.5f;
    scene.bounds[s].center[i] = min[i] + scene.bounds[s].extents[i];
  }
}

// ClobberMemory keeps the output writes from being dropped as unused.
void BM_ScalarSkinning(benchmark::State& state) {
  Scene& scene = TheScene();
  for (auto _ : state) {
    for (int32_t s = 0; s < kSkins; ++s)
      ScalarSkin(scene, s);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * scene.BytesWritten());
}

template <LinkedLibrary::Choice kChoice, Scene& (*kScene)() = TheScene>
void BM_VertexSkinningJob(benchmark::State& state) {
  // Without AVX2 the variant is reported as skipped rather than run.
  if (kChoice == LinkedLibrary::Choice::Avx2 && !ks::engine::ProcessorRunsAvx2()) {
    state.SkipWithError("no AVX2");
    return;
  }
  Scene& scene = kScene();
  LinkedLibrary library(kChoice);
  Engine engine(library);
  engine.Initialize();
  void* entry = engine.EntryAddress("VertexSkinningJob");
  const int threads = int(state.range(0));
  // Several threads take one skin per chunk, the same options the rooflines use, so dispatch costs
  // match; one thread runs under the deterministic options.
  const ParallelOptions options =
      threads == 1 ? ParallelOptions::Deterministic() : ParallelOptions{.threads = threads, .chunk = 1};
  VertexSkinningData data = scene.Data();
  for (auto _ : state) {
    engine.RunParallelFor(entry, &data, kSkins, options);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * scene.BytesWritten());
}

// The roofline: the written bytes copied skin by skin on the engine's kept workers, each worker
// taking skins one range at a time as the job does, so both pay the same dispatch.
using StealRange = uint8_t (*)(void* ranges, int32_t job_index, int32_t* begin, int32_t* end);

struct CopyRun {
  Scene* scene;
  StealRange steal;
};

// Only data, ranges and job_index are used; each stolen range [begin, end) copies skin s's 114688
// bytes from cache to output at s × 114688, until steal returns zero.
void CopySkins(void* data, void*, void*, void* ranges, int32_t job_index) {
  const auto* run = static_cast<const CopyRun*>(data);
  const size_t skin_bytes = size_t(kVertices) * kStride;
  int32_t begin, end;
  while (run->steal(ranges, job_index, &begin, &end)) {
    for (int32_t s = begin; s < end; ++s)
      std::memcpy(run->scene->output.data() + s * skin_bytes, run->scene->cache.data() + s * skin_bytes, skin_bytes);
  }
}

// The job's bytes without its arithmetic: each vertex's position, normal and weight record read,
// summed into 28 bytes and written as the job writes them (16 bytes at 0, then 16 at 12).
void MoveSkinBytes(void* data, void*, void*, void* ranges, int32_t job_index) {
  const auto* run = static_cast<const CopyRun*>(data);
  int32_t begin, end;
  while (run->steal(ranges, job_index, &begin, &end)) {
    for (int32_t s = begin; s < end; ++s) {
      const SkinRecord& skin = run->scene->skins[s];
      uint8_t* out = run->scene->output.data() + skin.output_offset;
      for (int32_t n = 0; n < kVertices; ++n) {
        // The 32-byte weight record is read as 8 floats, the weights then the bone indexes as
        // float bits; the sums only make every load count.
        const auto* weights = reinterpret_cast<const float*>(skin.weights.pointer + int64_t(n) * skin.weights.stride);
        const uint8_t* xyz = skin.positions.pointer + int64_t(n) * skin.positions.stride;
        // x and y come from an 8-byte load, z from a one-float load that zeroes the upper lanes,
        // so nothing past the 12-byte position is read.
        const __m128 position = _mm_movelh_ps(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(xyz))),
                                              _mm_load_ss(reinterpret_cast<const float*>(xyz + 8)));
        const auto* normal = reinterpret_cast<const float*>(skin.normals.pointer + int64_t(n) * skin.normals.stride);
        const __m128 p = _mm_add_ps(position, _mm_loadu_ps(weights));
        const __m128 q = _mm_add_ps(_mm_loadu_ps(normal), _mm_loadu_ps(weights + 4));
        // The store at 12 overwrites the first store's fourth lane and ends at byte 28, the end of
        // the vertex.
        _mm_storeu_ps(reinterpret_cast<float*>(out + int64_t(n) * kStride), p);
        _mm_storeu_ps(reinterpret_cast<float*>(out + int64_t(n) * kStride + 12), q);
      }
    }
  }
}

template <void (*kWork)(void*, void*, void*, void*, int32_t)>
void BM_Roofline(benchmark::State& state) {
  Scene& scene = TheScene();
  LinkedLibrary library;
  Engine engine(library);
  engine.Initialize();
  // The workers take their ranges through the engine's GetWorkStealingRange, resolved by name.
  CopyRun run{&scene, reinterpret_cast<StealRange>(
                          Engine::Resolve(Engine::CallName(ks::jobs::EngineCall::GetWorkStealingRange)))};
  const int threads = int(state.range(0));
  const ParallelOptions options =
      threads == 1 ? ParallelOptions::Deterministic() : ParallelOptions{.threads = threads, .chunk = 1};
  for (auto _ : state) {
    engine.RunParallelFor(reinterpret_cast<void*>(kWork), &run, kSkins, options);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * scene.BytesWritten());
}

void BM_MemcpyRoofline(benchmark::State& state) { BM_Roofline<&CopySkins>(state); }
void BM_SkinBytesRoofline(benchmark::State& state) { BM_Roofline<&MoveSkinBytes>(state); }

// SkinMatrixJob over 64k (skin, bone) pairs against the two products in a plain loop.
struct MatrixScene {
  // 65536 = 2048 skins × 32 bones; pair i is skin (i / 32) mod 2048 and bone i mod 32, so each
  // pair occurs once: pair 70 is skin 2, bone 6.
  static constexpr int32_t kPairs = 65536, kTransforms = 1024, kMatrixSkins = 2048, kSkinBones = 32;
  std::vector<Matrix4> a, b, output;
  std::vector<SkinSource> sources;
  std::vector<SkinRecord> skins;
  std::vector<SkinBonePair> pairs;
  std::unique_ptr<IdMap> bone_map, root_map;

  MatrixScene() : a(kTransforms), b(kTransforms), output(kPairs), sources(kMatrixSkins) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1, 1);
    for (auto* table : {&a, &b})
      for (Matrix4& m : *table)
        for (float& v : m.m)
          v = u(rng);
    // Ids 0..1023 map to themselves; with 1024 buckets, masking with 1023 puts each id in its own
    // bucket.
    std::vector<std::pair<int32_t, int32_t>> entries;
    for (int32_t t = 0; t < kTransforms; ++t)
      entries.push_back({t, t});
    bone_map = std::make_unique<IdMap>(entries, kTransforms);
    root_map = std::make_unique<IdMap>(entries, kTransforms);
    for (int32_t s = 0; s < kMatrixSkins; ++s) {
      for (int32_t k = 0; k < kSkinBones; ++k) {
        sources[s].bone_ids.push_back(int32_t(rng() % kTransforms));
        Matrix4 m;
        for (float& v : m.m)
          v = u(rng);
        sources[s].bind_poses.push_back(m);
      }
      // No vertices or normals; from skin to skin only the bone ids, bind poses and root_id vary.
      SkinRecord skin = sources[s].Record(0, 12, false, 0);
      skin.root_id = int32_t(rng() % kTransforms);
      skins.push_back(skin);
    }
    for (int32_t i = 0; i < kPairs; ++i)
      pairs.push_back({(i / kSkinBones) % kMatrixSkins, i % kSkinBones});
  }
};

MatrixScene& TheMatrixScene() {
  static MatrixScene scene;
  return scene;
}

// root × (bone × bind pose), indexing the tables by id directly because both maps send each id to
// itself.
void BM_ScalarMatrixLoop(benchmark::State& state) {
  MatrixScene& scene = TheMatrixScene();
  for (auto _ : state) {
    for (int32_t i = 0; i < MatrixScene::kPairs; ++i) {
      const SkinBonePair pair = scene.pairs[i];
      const SkinSource& src = scene.sources[pair.skin];
      const Matrix4& bone = scene.a[src.bone_ids[pair.bone]];
      const Matrix4& root = scene.b[scene.skins[pair.skin].root_id];
      scene.output[i] = Multiply(root, Multiply(bone, src.bind_poses[pair.bone]));
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * MatrixScene::kPairs);
}

void BM_SkinMatrixJob(benchmark::State& state) {
  MatrixScene& scene = TheMatrixScene();
  LinkedLibrary library(LinkedLibrary::Choice::Processor);
  Engine engine(library);
  engine.Initialize();
  void* entry = engine.EntryAddress("SkinMatrixJob");
  SkinMatrixData data{View(scene.a),        View(scene.b),        View(scene.pairs), View(scene.skins),
                      &scene.root_map->map, &scene.bone_map->map, View(scene.output)};
  // One deterministic thread, so the job is compared with the single-threaded scalar loop.
  const ParallelOptions options = {.threads = 1, .chunk = 1024, .deterministic = true};
  for (auto _ : state) {
    engine.RunParallelFor(entry, &data, MatrixScene::kPairs, options);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * MatrixScene::kPairs);
}

BENCHMARK(BM_ScalarSkinning)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VertexSkinningJob<LinkedLibrary::Choice::X64Sse2>)
    ->Arg(1)
    ->Arg(6)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_VertexSkinningJob<LinkedLibrary::Choice::Avx2>)
    ->Arg(1)
    ->Arg(6)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Named apart from the streamed runs; one and eight threads only.
BENCHMARK(BM_VertexSkinningJob<LinkedLibrary::Choice::X64Sse2, TheCachedScene>)
    ->Name("BM_VertexSkinningJobInCache<X64Sse2>")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_VertexSkinningJob<LinkedLibrary::Choice::Avx2, TheCachedScene>)
    ->Name("BM_VertexSkinningJobInCache<Avx2>")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MemcpyRoofline)->Arg(1)->Arg(6)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SkinBytesRoofline)->Arg(1)->Arg(6)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScalarMatrixLoop)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SkinMatrixJob)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
