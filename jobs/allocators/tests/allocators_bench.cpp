// BlockAllocatorTry at 1 to 8 threads against malloc and free: each thread allocates and frees
// blocks of 16 to 1024 bytes with a small window of live blocks.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#define KS_VARIANT_NS allocators_bench
#include "allocators/allocators.h"
#include "engine.h"
#include "linked_library.h"

namespace {

using ks::engine::LinkedLibrary;
using ks::jobs::BlockRequest;
using BlockTry = int32_t (*)(ks::jobs::BlockAllocatorState*, BlockRequest*);

// Each thread keeps up to 64 blocks live and frees the oldest one before reusing its slot.
constexpr int kWindow = 64;

struct Shared {
  LinkedLibrary library{ks::engine::ProcessorRunsAvx2() ? LinkedLibrary::Choice::Avx2 : LinkedLibrary::Choice::X64Sse2};
  ks::engine::Engine engine{library};
  ks::jobs::BlockAllocatorState state = {};
  // With 48 slots, once they are all used add_block has no room. Further allocations are refused
  // and counted under "refused".
  std::vector<ks::jobs::AllocatorBlock> blocks = std::vector<ks::jobs::AllocatorBlock>(48);
  BlockTry block_try = nullptr;
  Shared() {
    engine.Initialize();
    block_try = engine.Entry<BlockTry>("BlockAllocatorTry");
    state.blocks = blocks.data();
    state.block_capacity = int32_t(blocks.size());
    state.last_block = -1;
    state.highest_used_block = -1;
    state.free_enabled = 1;
  }
};

// A function-local static, so all benchmark threads share one engine and one state, created once.
Shared& Instance() {
  static Shared shared;
  return shared;
}

// Seeded per thread, 4096 sizes of 16 + (0 to 1008) bytes.
std::vector<int32_t> Sizes(int thread) {
  std::mt19937 rng(thread + 1);
  std::vector<int32_t> sizes(4096);
  for (auto& s : sizes)
    s = int32_t(16 + rng() % 1009);
  return sizes;
}

void BM_BlockAllocatorTry(benchmark::State& state) {
  Shared& shared = Instance();
  const auto sizes = Sizes(state.thread_index());
  BlockRequest live[kWindow] = {};
  size_t i = 0;
  int64_t refused = 0;
  for (auto _ : state) {
    BlockRequest& slot = live[i % kWindow];
    // Setting count to 0 with a nonzero pointer takes the free path.
    if (slot.pointer) {
      slot.count = 0;
      shared.block_try(&shared.state, &slot);
    }
    // Clears the pointer, since a nonzero pointer would be read as a free.
    slot = {};
    slot.count = 1;
    slot.bytes_per_item = sizes[i % sizes.size()];
    refused += shared.block_try(&shared.state, &slot) != 0;
    ++i;
  }
  // Freeing the whole window lets the blocks rewind before the next run, which reuses the shared
  // state.
  for (BlockRequest& slot : live) {
    if (slot.pointer) {
      slot.count = 0;
      shared.block_try(&shared.state, &slot);
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["refused"] = double(refused);
  // Only thread 0 reports how many blocks have been added.
  if (state.thread_index() == 0) state.counters["blocks"] = shared.state.last_block + 1;
}

void BM_MallocFree(benchmark::State& state) {
  const auto sizes = Sizes(state.thread_index());
  void* live[kWindow] = {};
  size_t i = 0;
  for (auto _ : state) {
    void*& slot = live[i % kWindow];
    // On the first pass the slot is null and std::free does nothing.
    std::free(slot);
    slot = std::malloc(size_t(sizes[i % sizes.size()]));
    benchmark::DoNotOptimize(slot);
    ++i;
  }
  for (void* p : live)
    std::free(p);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_MallocFree)->ThreadRange(1, 8)->UseRealTime();
// Real time rather than CPU time, because the runs are multithreaded.
BENCHMARK(BM_BlockAllocatorTry)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
