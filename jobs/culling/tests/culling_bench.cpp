// Instance culling of one million instances, a main view and a four-split shadow view per frame,
// side by side with: the same rules with a scalar plane test, a plain four-lane box-against-planes
// loop over the same plane packets without any LOD (the speed of light), its eight-lane form for
// processors with AVX2 (two packets per step, as the avx2 variant can test), and the memory bandwidth
// of a plain read at the same thread count (the roofline). Every loop runs through the stand-in
// engine's parallel-for with the same ranges. KS_CULLING_BENCH_NO_LOD=1 in the environment builds
// the scene without mesh LOD and LOD groups, to show what the LOD rules cost.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "culling/instance_culling.cpp"  // the rules, to hold them fixed with a scalar plane test
#include "culling_columns.h"
#include "engine.h"
#include "linked_library.h"

namespace ks::jobs {
namespace x64_sse2 {
void InstanceCullingJob(InstanceCullingInputs*, void*, void*, WorkRanges*, int32_t);
}
namespace avx2 {
void InstanceCullingJob(InstanceCullingInputs*, void*, void*, WorkRanges*, int32_t);
}
}  // namespace ks::jobs

namespace ks::jobs::KS_VARIANT_NS {
namespace {

using test::PlaneThrough;
using test::View;

constexpr int32_t kInstances = 1 << 20;
constexpr int32_t kPerRenderer = 10;
constexpr int32_t kChunk = 4096;

engine::Engine& StandIn() {
  static engine::LinkedLibrary library(engine::LinkedLibrary::Choice::Processor);
  static engine::Engine engine(library);
  static const bool initialized = (engine.Initialize(), true);
  (void)initialized;
  return engine;
}

// One view's set-up results, copied out of the engine's lists.
struct ViewPlanes {
  std::vector<PlanePacket> packets;
  std::vector<int32_t> counts;
  std::vector<Plane> extra;
};

ViewPlanes SetUp(std::vector<Plane> planes, std::vector<CullingSplitRecord> splits, int32_t kind, const float* forward,
                 int32_t extra_count) {
  CullingViewContext view = {};
  view.planes = ArrayView{planes.data(), int32_t(planes.size()), 0};
  view.splits = ArrayView{splits.data(), int32_t(splits.size()), 0};
  view.field_of_view = 60;
  view.pixel_height = 1080;
  for (int i = 0; i < 16; ++i)
    view.view_matrix[i] = i % 5 == 0 ? 1.0f : 0.0f;
  view.view_matrix[8] = forward[0], view.view_matrix[9] = forward[1], view.view_matrix[10] = forward[2];
  view.view_kind = kind;
  view.extra_plane_count = extra_count;
  CullingPlanesResult planes_result;
  SplitSphereSet spheres;
  CullingPacketsResult packets;
  float lod_scale, mesh_scale;
  engine::Engine& e = StandIn();
  auto setup = e.Entry<void (*)(float, float, const CullingViewContext*, CullingPlanesResult*, SplitSphereSet*,
                                CullingPacketsResult*, float*, float*)>("CullingContextSetupJob");
  e.Run([&] { setup(1, 1, &view, &planes_result, &spheres, &packets, &lod_scale, &mesh_scale); });
  ViewPlanes out;
  auto* p = static_cast<PlanePacket*>(packets.packets->elements);
  auto* c = static_cast<int32_t*>(packets.packet_counts->elements);
  auto* x = static_cast<Plane*>(planes_result.planes->elements);
  out.packets.assign(p, p + packets.packets->length);
  out.counts.assign(c, c + packets.packet_counts->length);
  out.extra.assign(x, x + planes_result.planes->length);
  for (GrowableList* list : {planes_result.planes, spheres.spheres, packets.packets, packets.packet_counts}) {
    e.allocators().Release(list->elements);
    e.allocators().Release(list);
  }
  return out;
}

// A million instances over a 2 km square: a tenth of the renderers in LOD groups, a third with
// three mesh LOD levels.
struct BenchScene : test::CullingColumns {
  ViewPlanes main, shadow;
  InstanceCullingInputs main_inputs = {}, shadow_inputs = {};

  BenchScene() {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1000, 1000), h(0, 50), size(0.2f, 3.0f);
    const int32_t renderers = kInstances / kPerRenderer + 1;
    for (int32_t r = 0; r < renderers; ++r) {
      slot_to_row.push_back(r);
      const bool mesh_lods = r % 3 == 1 && !getenv("KS_CULLING_BENCH_NO_LOD");
      flags.push_back({0, uint8_t(mesh_lods ? kRendererMeshLod : 0)});
      mesh_lod.push_back({mesh_lods ? 3 : 1, 1.0f, 0.0f});
      layers.push_back(0);
      group_words.push_back(
          r % 10 == 0 && !getenv("KS_CULLING_BENCH_NO_LOD") ? uint32_t(r / 30) << 8 | (1u << (r / 10 % 3)) : ~0u);
    }
    for (int32_t g = 0; g * 30 < renderers; ++g) {
      LodGroupState s = {};
      s.reference[0] = u(rng), s.reference[1] = 0, s.reference[2] = u(rng);
      s.level_count = 3;
      s.world_size = 10;
      s.squared_distances[0] = 10000, s.squared_distances[1] = 160000, s.squared_distances[2] = 4e6f;
      s.fade_distances[0] = 30, s.fade_distances[1] = 100;
      groups.push_back(s);
    }
    for (int32_t i = 0; i < kInstances; ++i) {
      row_to_handle.push_back(i);
      row_to_slot.push_back(i / kPerRenderer);
      const float e = size(rng);
      bounds.push_back({{u(rng), h(rng), u(rng)}, {e, e, e}});
      instance_lod.push_back({-1, 0.0f});
    }
    changed.assign(kInstances / 64, 0x5555555555555555ull);
    visibility.assign(kInstances, 0), lod.assign(kInstances, 0), fade.assign(kInstances, 0);
    level_state.assign(kInstances, 255), fade_state.assign(kInstances, 255);

    const float camera[3] = {0, 100, -1100};
    const float forward[3] = {0, 0, 1};
    CullingSplitRecord split = {};
    split.plane_count = 6;
    main = SetUp({PlaneThrough(camera, 1, 0, 0.6f),
                  PlaneThrough(camera, -1, 0, 0.6f),
                  PlaneThrough(camera, 0, 1, 0.35f),
                  PlaneThrough(camera, 0, -1, 0.35f),
                  {{0, 0, 1}, 1090},
                  {{0, 0, -1}, 1000}},
                 {split}, 1, forward, 0);
    // The shadow view: a light box over the ground and four cascades along z.
    std::vector<Plane> planes = {{{1, 0, 0}, 1000}, {{-1, 0, 0}, 1000}, {{0, 1, 0}, 10},
                                 {{0, -1, 0}, 100}, {{0, 0, 1}, 1000},  {{0, 0, -1}, 1000}};
    std::vector<CullingSplitRecord> splits;
    for (int32_t s = 0; s < 4; ++s) {
      CullingSplitRecord cascade = {};
      cascade.first_plane = int32_t(planes.size());
      cascade.plane_count = 4;
      cascade.culling_matrix[15] = 1;
      splits.push_back(cascade);
      const float near = -1000 + 250.0f * s * s / 3, far = -1000 + 250.0f * (s + 1) * (s + 1) / 3 + 20;
      planes.push_back({{0, 0, 1}, -near});
      planes.push_back({{0, 0, -1}, far});
      planes.push_back({{1, 0, 0}, 200.0f + 250 * s});
      planes.push_back({{-1, 0, 0}, 200.0f + 250 * s});
    }
    const float light[3] = {0.2f, -0.95f, 0.24f};
    shadow = SetUp(planes, splits, kLightViewKind, light, 6);
    main_inputs = Inputs(main, 1, camera);
    shadow_inputs = Inputs(shadow, kLightViewKind, camera);
  }

  InstanceCullingInputs Inputs(ViewPlanes& view, int32_t kind, const float* camera) {
    InstanceCullingInputs in = {};
    in.fade_bit = 1;
    in.changed_bit = 1;
    in.view_kind = kind;
    std::memcpy(in.camera, camera, 12);
    in.mesh_lod_distance_scale = 0.0005f;
    in.lod_distance_scale = 1.0f;
    in.layer_mask = ~0u;
    in.packets = View(view.packets);
    in.split_packet_counts = View(view.counts);
    in.extra_planes = View(view.extra);
    PointColumns(in);
    return in;
  }
};

BenchScene& Scene() {
  static BenchScene scene;
  return scene;
}

// The same rules with one plane at a time.
uint32_t ScalarPlaneMask(const CullingRun& run, const Bounds& box) {
  const PlanePacket* packet = run.packets;
  uint32_t mask = 0;
  for (int32_t s = 0; s < run.split_count; packet += run.packet_counts[s], ++s)
    mask |= uint32_t(test::SplitHoldsBox(packet, run.packet_counts[s], box)) << s;
  return mask;
}

void ScalarCullingEntry(InstanceCullingInputs* inputs, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const CullingRun run = PrepareRun(*inputs);
  RowCaches caches;
  int32_t begin = 0, end = 0;
  while (GetWorkStealingRange(ranges, job_index, &begin, &end)) {
    for (int32_t row = begin; row < end && row < run.row_limit; ++row)
      CullRow(run, caches, row, [](const CullingRun& r, const Bounds& box) { return ScalarPlaneMask(r, box); });
  }
}

// The speed of light: bounds against the same packets, one mask byte per instance, nothing else.
void PlainSimdEntry(InstanceCullingInputs* in, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const auto* bounds = static_cast<const Bounds*>(in->world_bounds.elements);
  const auto* packets = static_cast<const PlanePacket*>(in->packets.elements);
  const auto* counts = static_cast<const int32_t*>(in->split_packet_counts.elements);
  const int32_t splits = in->split_packet_counts.length;
  auto* out = static_cast<uint8_t*>(in->visibility.elements);
  int32_t begin = 0, end = 0;
  while (GetWorkStealingRange(ranges, job_index, &begin, &end)) {
    for (int32_t i = begin; i < end; ++i) {
      const Bounds& b = bounds[i];
      const __m128 cx = _mm_set1_ps(b.center[0]), cy = _mm_set1_ps(b.center[1]), cz = _mm_set1_ps(b.center[2]);
      const __m128 ex = _mm_set1_ps(b.extents[0]), ey = _mm_set1_ps(b.extents[1]), ez = _mm_set1_ps(b.extents[2]);
      const PlanePacket* p = packets;
      uint32_t mask = 0;
      for (int32_t s = 0; s < splits; ++s) {
        const PlanePacket* stop = p + counts[s];
        bool inside = true;
        for (; p < stop; ++p) {
          if (OutsidePacket(*p, cx, cy, cz, ex, ey, ez)) {
            inside = false;
            p = stop;
            break;
          }
        }
        mask |= uint32_t(inside) << s;
      }
      out[i] = uint8_t(mask);
    }
  }
}

// The speed of light at eight lanes: each split's packets paired (a lone last packet beside itself)
// once per call, then per instance and split the pairs up to the first that rejects the box.
struct PlainPair {
  float x[8], y[8], z[8], d[8], abs_x[8], abs_y[8], abs_z[8];
};

__attribute__((target("avx2"))) void PlainAvx2Entry(InstanceCullingInputs* in, void*, void*, WorkRanges* ranges,
                                                    int32_t job_index) {
  const auto* bounds = static_cast<const Bounds*>(in->world_bounds.elements);
  const auto* packets = static_cast<const PlanePacket*>(in->packets.elements);
  const auto* counts = static_cast<const int32_t*>(in->split_packet_counts.elements);
  const int32_t splits = in->split_packet_counts.length;
  auto* out = static_cast<uint8_t*>(in->visibility.elements);
  std::vector<PlainPair> pairs;
  std::vector<int32_t> split_pairs;
  for (int32_t s = 0; s < splits; packets += counts[s], ++s) {
    for (int32_t q = 0; q < counts[s]; q += 2) {
      const PlanePacket& a = packets[q];
      const PlanePacket& b = packets[q + 1 < counts[s] ? q + 1 : q];
      PlainPair pair;
      for (int lane = 0; lane < 4; ++lane) {
        pair.x[lane] = a.x[lane], pair.y[lane] = a.y[lane], pair.z[lane] = a.z[lane], pair.d[lane] = a.d[lane];
        pair.abs_x[lane] = a.abs_x[lane], pair.abs_y[lane] = a.abs_y[lane], pair.abs_z[lane] = a.abs_z[lane];
        pair.x[4 + lane] = b.x[lane], pair.y[4 + lane] = b.y[lane], pair.z[4 + lane] = b.z[lane];
        pair.d[4 + lane] = b.d[lane], pair.abs_x[4 + lane] = b.abs_x[lane], pair.abs_y[4 + lane] = b.abs_y[lane];
        pair.abs_z[4 + lane] = b.abs_z[lane];
      }
      pairs.push_back(pair);
    }
    split_pairs.push_back((counts[s] + 1) / 2);
  }
  int32_t begin = 0, end = 0;
  while (GetWorkStealingRange(ranges, job_index, &begin, &end)) {
    for (int32_t i = begin; i < end; ++i) {
      const Bounds& b = bounds[i];
      const __m256 cx = _mm256_set1_ps(b.center[0]), cy = _mm256_set1_ps(b.center[1]), cz = _mm256_set1_ps(b.center[2]);
      const __m256 ex = _mm256_set1_ps(b.extents[0]), ey = _mm256_set1_ps(b.extents[1]),
                   ez = _mm256_set1_ps(b.extents[2]);
      const PlainPair* p = pairs.data();
      uint32_t mask = 0;
      for (int32_t s = 0; s < splits; ++s) {
        const PlainPair* stop = p + split_pairs[s];
        bool inside = true;
        for (; p < stop; ++p) {
          __m256 v = _mm256_mul_ps(_mm256_loadu_ps(p->x), cx);
          v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_loadu_ps(p->y), cy));
          v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_loadu_ps(p->z), cz));
          v = _mm256_add_ps(v, _mm256_loadu_ps(p->d));
          v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_loadu_ps(p->abs_x), ex));
          v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_loadu_ps(p->abs_y), ey));
          v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_loadu_ps(p->abs_z), ez));
          if (_mm256_movemask_ps(_mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ))) {
            inside = false;
            p = stop;
            break;
          }
        }
        mask |= uint32_t(inside) << s;
      }
      out[i] = uint8_t(mask);
    }
  }
}

// What the rules read and write per instance: the chain (12), bounds (24), LOD record (8),
// flags, group word, mesh LOD and layer of the shared row (22, shared by ten instances) and the
// three output bytes.
constexpr double kBytesPerInstance = 12 + 24 + 8 + 22.0 / kPerRenderer + 3;

struct ReadData {
  std::vector<uint64_t> words = std::vector<uint64_t>(64 << 20 >> 3 << 2);  // 256 MiB
  uint64_t sums[64] = {};
};

void ReadEntry(ReadData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  uint64_t sum = 0;
  int32_t begin = 0, end = 0;
  while (GetWorkStealingRange(ranges, job_index, &begin, &end)) {
    for (int64_t i = int64_t(begin) * 512; i < int64_t(end) * 512; ++i)
      sum += data->words[i];
  }
  data->sums[job_index & 63] += sum;
}

using Entry = void (*)(InstanceCullingInputs*, void*, void*, WorkRanges*, int32_t);

void RunFrame(benchmark::State& state, Entry entry) {
  BenchScene& scene = Scene();
  engine::Engine& e = StandIn();
  const engine::ParallelOptions options = {.threads = int(state.range(0)), .chunk = kChunk};
  for (auto _ : state) {
    e.RunParallelFor(reinterpret_cast<void*>(entry), &scene.main_inputs, kInstances, options);
    e.RunParallelFor(reinterpret_cast<void*>(entry), &scene.shadow_inputs, kInstances, options);
    benchmark::ClobberMemory();
  }
  // Two instance tests per instance and frame: the main view and the shadow view.
  state.counters["ns_per_instance_test"] = benchmark::Counter(
      2.0 * kInstances * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["instance_tests_per_s"] =
      benchmark::Counter(2.0 * kInstances * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_InstanceCullingJob_x64_sse2(benchmark::State& state) { RunFrame(state, &x64_sse2::InstanceCullingJob); }
void BM_InstanceCullingJob_avx2(benchmark::State& state) {
  if (!engine::ProcessorRunsAvx2()) {
    state.SkipWithError("no avx2");
    return;
  }
  RunFrame(state, &avx2::InstanceCullingJob);
}
void BM_ScalarRules(benchmark::State& state) { RunFrame(state, &ScalarCullingEntry); }
void BM_PlainSimdBoxPlanes(benchmark::State& state) { RunFrame(state, &PlainSimdEntry); }
void BM_PlainAvx2BoxPlanes(benchmark::State& state) {
  if (!engine::ProcessorRunsAvx2()) {
    state.SkipWithError("no avx2");
    return;
  }
  RunFrame(state, &PlainAvx2Entry);
}

void BM_ReadBandwidth(benchmark::State& state) {
  static ReadData data;
  engine::Engine& e = StandIn();
  const int32_t blocks = int32_t(data.words.size() / 512);
  for (auto _ : state)
    e.RunParallelFor(reinterpret_cast<void*>(&ReadEntry), &data, blocks, {.threads = int(state.range(0)), .chunk = 64});
  const double bytes = double(data.words.size()) * 8 * state.iterations();
  state.counters["bytes_per_s"] = benchmark::Counter(bytes, benchmark::Counter::kIsRate);
  // The roofline: the time one instance test's bytes take at this bandwidth.
  state.counters["roofline_ns_per_instance"] =
      benchmark::Counter(bytes / kBytesPerInstance, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

#define KS_THREADS ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_InstanceCullingJob_x64_sse2) KS_THREADS;
BENCHMARK(BM_InstanceCullingJob_avx2) KS_THREADS;
BENCHMARK(BM_ScalarRules) KS_THREADS;
BENCHMARK(BM_PlainSimdBoxPlanes) KS_THREADS;
BENCHMARK(BM_PlainAvx2BoxPlanes) KS_THREADS;
BENCHMARK(BM_ReadBandwidth) KS_THREADS;

}  // namespace
}  // namespace ks::jobs::KS_VARIANT_NS

BENCHMARK_MAIN();
