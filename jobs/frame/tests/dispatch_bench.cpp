// Cost of a job call through the exported entry (entry thunk -> dispatch slot -> variant) against
// a direct call of the same variant function through a pointer.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "engine.h"
#include "job_table.h"
#include "linked_library.h"

namespace ks::jobs::x64_sse2 {
int32_t NativeCodeProbe();
}

namespace {

using ks::engine::Engine;

void DirectCall(benchmark::State& state) {
  int32_t (*volatile direct)() = &ks::jobs::x64_sse2::NativeCodeProbe;
  auto fn = direct;
  for (auto _ : state)
    benchmark::DoNotOptimize(fn());
}
BENCHMARK(DirectCall);

void DispatchedCallLinked(benchmark::State& state) {
  ks::engine::LinkedLibrary library(ks::engine::LinkedLibrary::Choice::X64Sse2);
  Engine engine(library);
  engine.Initialize();
  int32_t (*volatile entry)() = engine.Entry<int32_t (*)()>("NativeCodeProbe");
  auto fn = entry;
  for (auto _ : state)
    benchmark::DoNotOptimize(fn());
}
BENCHMARK(DispatchedCallLinked);

void DispatchedCallLoaded(benchmark::State& state) {
  std::string error;
  auto library = ks::engine::LoadedLibrary::Open(KS_FALDRIN_PATH, &error);
  if (!library) {
    state.SkipWithError(error.c_str());
    return;
  }
  Engine engine(*library);
  engine.Initialize();
  int32_t (*volatile entry)() = engine.Entry<int32_t (*)()>("NativeCodeProbe");
  auto fn = entry;
  for (auto _ : state)
    benchmark::DoNotOptimize(fn());
}
BENCHMARK(DispatchedCallLoaded);

}  // namespace

BENCHMARK_MAIN();
