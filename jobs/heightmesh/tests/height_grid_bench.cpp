// HeightGridMeshJob (both variants, one thread) against the scalar version on a 1024 x 1024 grid,
// and the job at 8 threads.
#include <benchmark/benchmark.h>

#include <random>

#include "engine.h"
#include "height_grid_reference.h"
#include "linked_library.h"

namespace {

using namespace heightmesh_test;
using ks::engine::Engine;
using ks::engine::LinkedLibrary;
using ks::engine::ParallelOptions;

// 1024 × 1024 is 1,048,576 points, the item count of every iteration.
constexpr int32_t kSide = 1024;

// The grid is built once and shared by all benchmarks. Heights are uniform in [0, 100), and rng()
// % 4 != 0 flags about three cells in four, all from a fixed seed.
Grid& TheGrid() {
  static Grid grid = [] {
    Grid g(kSide, kSide, {0.5f, 0.1f, 0.5f});
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(0, 100);
    for (float& h : g.heights)
      h = u(rng);
    for (auto& f : g.flags)
      f = uint8_t(rng() % 4 != 0);
    return g;
  }();
  return grid;
}

void BM_ScalarHeightGrid(benchmark::State& state) {
  Grid& grid = TheGrid();
  for (auto _ : state) {
    MeshScalar(grid);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

template <LinkedLibrary::Choice kChoice>
void BM_HeightGridMeshJob(benchmark::State& state) {
  // This is reported as an error rather than silently skipped, so a run without AVX2 shows it.
  if (kChoice == LinkedLibrary::Choice::Avx2 && !ks::engine::ProcessorRunsAvx2()) {
    state.SkipWithError("no AVX2");
    return;
  }
  Grid& grid = TheGrid();
  // The library, engine and entry lookup are set up before the timed loop.
  LinkedLibrary library(kChoice);
  Engine engine(library);
  engine.Initialize();
  void* entry = engine.EntryAddress("HeightGridMeshJob");
  HeightGridMeshData data = grid.Data();
  const int threads = int(state.range(0));
  // A chunk of 4096 vertices is four rows of 1024. The single-thread run also requests
  // deterministic scheduling.
  const ParallelOptions options = threads == 1 ? ParallelOptions{.threads = 1, .chunk = 4096, .deterministic = true}
                                               : ParallelOptions{.threads = threads, .chunk = 4096};
  for (auto _ : state) {
    // The abort result is not checked here.
    engine.RunParallelFor(entry, &data, kSide * kSide, options);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

// UseRealTime measures wall-clock time, which counts the work the 8-thread runs do on other
// threads.
BENCHMARK(BM_ScalarHeightGrid)->Unit(benchmark::kMillisecond)->UseRealTime();
// Arg is the thread count passed to ParallelOptions.
BENCHMARK(BM_HeightGridMeshJob<LinkedLibrary::Choice::X64Sse2>)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_HeightGridMeshJob<LinkedLibrary::Choice::Avx2>)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
