// SegmentSortJob against std::sort per segment, and the radix chain at 1 to 8 threads against
// std::sort and a single-thread LSD radix sort, on the stand-in engine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <barrier>
#include <thread>
#include <random>
#include <vector>

#define KS_VARIANT_NS sorting_bench
#include "engine.h"
#include "frame/contract.h"
#include "linked_library.h"
#include "sorting/sort_jobs.h"

namespace {

using ks::engine::LinkedLibrary;
using ks::jobs::kRadixBatches;
using ks::jobs::kRadixDigits;

// 2^20 keys, which is 1,048,576 values or 4 MiB of int32.
constexpr int32_t kKeys = 1 << 20;

// The fixed seed 17 gives every benchmark the same input.
std::vector<int32_t> RandomKeys(size_t n) {
  std::vector<int32_t> keys(n);
  std::mt19937 rng(17);
  for (auto& k : keys)
    k = int32_t(rng());
  return keys;
}

struct BenchEngine {
  LinkedLibrary library;
  ks::engine::Engine engine;
  // `library` is declared first, so it is built before the engine that takes it. Initialize runs
  // before any entry lookup.
  explicit BenchEngine(LinkedLibrary::Choice choice) : library(choice), engine(library) { engine.Initialize(); }
};

LinkedLibrary::Choice Fastest() {
  // Chooses the AVX2 build when the processor runs AVX2, and the SSE2 build otherwise.
  return ks::engine::ProcessorRunsAvx2() ? LinkedLibrary::Choice::Avx2 : LinkedLibrary::Choice::X64Sse2;
}

void BM_StdSortPerSegment(benchmark::State& state) {
  const int32_t length = int32_t(state.range(0));
  const auto source = RandomKeys(kKeys);
  std::vector<int32_t> keys;
  for (auto _ : state) {
    // The copy back to unsorted keys is left out of the timing; only the sorting is measured.
    state.PauseTiming();
    keys = source;
    state.ResumeTiming();
    for (int64_t start = 0; start < kKeys; start += length) {
      std::sort(keys.begin() + start, keys.begin() + std::min<int64_t>(kKeys, start + length));
    }
    benchmark::DoNotOptimize(keys.data());
  }
}

void BM_SegmentSortJob(benchmark::State& state) {
  const int32_t length = int32_t(state.range(0));
  BenchEngine bench(Fastest());
  const auto source = RandomKeys(kKeys);
  std::vector<int32_t> keys;
  ks::jobs::SegmentSortData data = {};
  data.count = kKeys;
  data.segment_length = length;
  auto sort =
      reinterpret_cast<void (*)(void*, void*, void*, void*, int32_t)>(bench.engine.EntryAddress("SegmentSortJob"));
  // Rounds up, so for example length 64 gives 16384 segments and 65536 gives 16.
  const int32_t segments = (kKeys + length - 1) / length;
  for (auto _ : state) {
    state.PauseTiming();
    keys = source;
    data.keys = keys.data();
    state.ResumeTiming();
    // One thread, so that the figure compares the sort itself with std::sort.
    bench.engine.RunParallelFor(reinterpret_cast<void*>(sort), &data, segments,
                                {.threads = 1, .chunk = 1 << 30, .deterministic = true});
    benchmark::DoNotOptimize(keys.data());
  }
}

void BM_StdSort1M(benchmark::State& state) {
  const auto source = RandomKeys(kKeys);
  std::vector<int32_t> keys;
  for (auto _ : state) {
    state.PauseTiming();
    keys = source;
    state.ResumeTiming();
    std::sort(keys.begin(), keys.end());
    benchmark::DoNotOptimize(keys.data());
  }
}

void BM_LsdRadixSingleThread1M(benchmark::State& state) {
  const auto source = RandomKeys(kKeys);
  std::vector<int32_t> keys, buffer(kKeys);
  for (auto _ : state) {
    state.PauseTiming();
    keys = source;
    state.ResumeTiming();
    uint32_t* in = reinterpret_cast<uint32_t*>(keys.data());
    uint32_t* out = reinterpret_cast<uint32_t*>(buffer.data());
    for (int pass = 0; pass < 4; ++pass) {
      // The counts are shifted by one slot. After the prefix sum, counts[d] is where digit d
      // starts.
      size_t counts[257] = {};
      const int shift = 8 * pass;
      for (int32_t i = 0; i < kKeys; ++i)
        ++counts[(((in[i] ^ (pass == 3 ? 0x80000000u : 0)) >> shift) & 0xff) + 1];
      for (int d = 0; d < 256; ++d)
        counts[d + 1] += counts[d];
      for (int32_t i = 0; i < kKeys; ++i)
        out[counts[((in[i] ^ (pass == 3 ? 0x80000000u : 0)) >> shift) & 0xff]++] = in[i];
      // After four swaps, `in` points at keys.data() again, so the result is in `keys`.
      std::swap(in, out);
    }
    benchmark::DoNotOptimize(keys.data());
  }
}

// A persistent pool for the radix chain: the stand-in engine starts threads for every job, which
// would swamp a 3 ms pass; here the ranges come from one atomic cursor, served through the
// library's own range slot.
struct PoolRanges {
  // The shared cursor and the number of indexes. Run resets both before each job.
  std::atomic<int32_t> next{0};
  int32_t count = 0;
};

uint8_t PoolRange(void* ranges, int32_t, int32_t* begin, int32_t* end) {
  auto* r = static_cast<PoolRanges*>(ranges);
  // fetch_add alone makes the indexes unique, so relaxed order is enough. The barriers in Pool
  // publish the job data.
  const int32_t i = r->next.fetch_add(1, std::memory_order_relaxed);
  // Returns 0 once the cursor passes count, which ends the caller's loop. Each earlier call hands
  // out the single-index range [i, i+1).
  if (i >= r->count) return 0;
  *begin = i;
  *end = i + 1;
  return 1;
}

class Pool {
 public:
  using Entry = void (*)(void*, void*, void*, void*, int32_t);
  // Both barriers count `threads` parties: threads-1 workers plus the thread that calls Run.
  explicit Pool(int threads) : start_(threads), done_(threads) {
    for (int t = 1; t < threads; ++t)
      workers_.emplace_back([this, t] { Work(t); });
  }
  ~Pool() {
    // stop_ is set before the start barrier releases the workers, so each of them sees it and
    // returns instead of calling a job.
    stop_ = true;
    start_.arrive_and_wait();
    for (auto& w : workers_)
      w.join();
  }
  // The entry, data and cursor are written before the start barrier, so every worker reads them
  // after they are set. The done barrier keeps the next Run from overwriting them while a worker
  // is still in the job.
  void Run(void* entry, void* data, int32_t count) {
    entry_ = reinterpret_cast<Entry>(entry);
    data_ = data;
    ranges_.next = 0;
    ranges_.count = count;
    start_.arrive_and_wait();
    // The calling thread works as index 0; worker t passes its own index.
    entry_(data_, nullptr, nullptr, &ranges_, 0);
    done_.arrive_and_wait();
  }

 private:
  void Work(int t) {
    for (;;) {
      start_.arrive_and_wait();
      if (stop_) return;
      entry_(data_, nullptr, nullptr, &ranges_, t);
      done_.arrive_and_wait();
    }
  }
  std::barrier<> start_, done_;
  std::vector<std::thread> workers_;
  Entry entry_ = nullptr;
  void* data_ = nullptr;
  PoolRanges ranges_;
  std::atomic<bool> stop_{false};
};

void BM_RadixChain1M(benchmark::State& state) {
  const int threads = int(state.range(0));
  BenchEngine bench(Fastest());
  void* engine_range = ks::jobs::EngineCallSlots[uint32_t(ks::jobs::EngineCall::GetWorkStealingRange)];
  // Every range request from the jobs now goes to PoolRange. The previous slot is saved above and
  // put back after the loop.
  ks::jobs::EngineCallSlots[uint32_t(ks::jobs::EngineCall::GetWorkStealingRange)] = reinterpret_cast<void*>(&PoolRange);
  Pool pool(threads);
  const auto source = RandomKeys(kKeys);
  const int32_t chunk_size = 1 << 15;
  // 2^20 / 2^15 gives 32 chunks, so the histogram has 32 rows.
  const int32_t chunks = (kKeys + chunk_size - 1) / chunk_size;
  std::vector<int32_t> keys, buffer(kKeys), histogram(size_t(chunks) * kRadixDigits, 0), offsets(histogram.size());
  int32_t totals[kRadixBatches] = {};
  int32_t finish_counter = 0;
  void* histogram_job = bench.engine.EntryAddress("RadixHistogramJob");
  void* prefix_job = bench.engine.EntryAddress("RadixPrefixSumJob");
  void* offsets_job = bench.engine.EntryAddress("RadixOffsetsJob");
  void* scatter_job = bench.engine.EntryAddress("RadixScatterJob");
  for (auto _ : state) {
    state.PauseTiming();
    keys = source;
    state.ResumeTiming();
    int32_t* in = keys.data();
    int32_t* out = buffer.data();
    for (int32_t pass = 0; pass < 4; ++pass) {
      ks::jobs::RadixHistogramData h = {};
      h.pass = pass, h.chunk_size = chunk_size, h.keys = in, h.count = kKeys, h.histogram = histogram.data();
      // Each pass is four pool runs in the same order as the test's chain: histogram, prefix sums,
      // offsets, scatter.
      pool.Run(histogram_job, &h, chunks);
      ks::jobs::RadixPrefixSumData p = {};
      p.pass = pass, p.chunk_count = chunks, p.finish_counter = &finish_counter, p.batch_totals = totals;
      p.histogram = histogram.data(), p.offsets = offsets.data();
      pool.Run(prefix_job, &p, kRadixBatches);
      ks::jobs::RadixOffsetsData o = {};
      o.chunk_count = chunks, o.batch_bases = totals, o.offsets = offsets.data();
      pool.Run(offsets_job, &o, kRadixBatches);
      ks::jobs::RadixScatterData s = {};
      s.pass = pass, s.chunk_size = chunk_size, s.keys = in, s.count = kKeys, s.offsets = offsets.data(),
      s.output = out;
      pool.Run(scatter_job, &s, chunks);
      std::swap(in, out);
    }
    benchmark::DoNotOptimize(keys.data());
  }
  // The slot is restored before the check, and the check looks only at the last iteration's keys.
  ks::jobs::EngineCallSlots[uint32_t(ks::jobs::EngineCall::GetWorkStealingRange)] = engine_range;
  if (!std::is_sorted(keys.begin(), keys.end())) state.SkipWithError("not sorted");
}

// The segment merge: SegmentMergeJob (its copies through the library's own routine) against the
// same bottom-up merge whose copies are the C library's memcpy. Runs laid end to end in order make
// the merge mostly copying (each merge copies its right run whole); random runs mostly comparing.
std::vector<int32_t> SortedSegments(int32_t length, bool ordered) {
  // Ordered input is sorted as a whole, and so it is also sorted inside every segment.
  auto keys = RandomKeys(kKeys);
  if (ordered) {
    std::sort(keys.begin(), keys.end());
  } else {
    for (int64_t start = 0; start < kKeys; start += length)
      std::sort(keys.begin() + start, keys.begin() + std::min<int64_t>(kKeys, start + length));
  }
  return keys;
}

void MergeWithMemcpy(int32_t* a, int32_t* scratch, int64_t n, int64_t segment_length) {
  int32_t* from = a;
  int32_t* to = scratch;
  // The width doubles until it passes n/2 and then jumps to n, which ends the loop without
  // doubling past n. For n 2^20, length 65536 takes 4 rounds and length 1024 takes 10.
  for (int64_t width = segment_length; width<n; width = width> n / 2 ? n : width * 2) {
    for (int64_t left = 0; left < n; left += 2 * width) {
      const int64_t mid = std::min(left + width, n), right = std::min(mid + width, n);
      int64_t i = left, j = mid, k = left;
      while (i < mid && j < right)
        to[k++] = from[j] < from[i] ? from[j++] : from[i++];
      // At most one of the two leftover copies is non-empty.
      std::memcpy(to + k, from + i, size_t(mid - i) * 4);
      k += mid - i;
      std::memcpy(to + k, from + j, size_t(right - j) * 4);
    }
    std::swap(from, to);
  }
  // After an odd number of rounds the result is in scratch and is copied back. With both lengths
  // used here the count is even, so no copy is made.
  if (from != a) std::memcpy(a, from, size_t(n) * 4);
}

void BM_SegmentMergeWithMemcpy(benchmark::State& state) {
  const int32_t length = int32_t(state.range(0));
  const auto source = SortedSegments(length, state.range(1) != 0);
  std::vector<int32_t> keys, scratch(kKeys);
  for (auto _ : state) {
    state.PauseTiming();
    keys = source;
    state.ResumeTiming();
    MergeWithMemcpy(keys.data(), scratch.data(), kKeys, length);
    benchmark::DoNotOptimize(keys.data());
  }
  // Every iteration counts 4 MiB, kKeys times 4 bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * kKeys * 4);
}

// The merge job's scratch: one block handed out again for every call, as the reference reuses its
// own, so that both sides measure the merge and not the allocation of fresh pages.
std::vector<int32_t> g_merge_scratch(kKeys);
// Every call gets the same kKeys-int block whatever size is asked for.
void* ScratchMalloc(uint64_t, uint32_t, uint32_t, int32_t, const void*) { return g_merge_scratch.data(); }

void BM_SegmentMergeJob(benchmark::State& state) {
  const int32_t length = int32_t(state.range(0));
  LinkedLibrary library(Fastest());
  ks::engine::Engine engine(library);
  // The hook is set before Initialize, so the merge job's tracked allocations go to ScratchMalloc.
  engine.SetHook(ks::jobs::EngineCall::MallocTracked, reinterpret_cast<void*>(&ScratchMalloc));
  engine.Initialize();
  const auto source = SortedSegments(length, state.range(1) != 0);
  std::vector<int32_t> keys;
  ks::jobs::SegmentSortData data = {};
  data.count = kKeys;
  data.segment_length = length;
  auto merge = engine.Entry<void (*)(ks::jobs::SegmentSortData*)>("SegmentMergeJob");
  for (auto _ : state) {
    state.PauseTiming();
    keys = source;
    data.keys = keys.data();
    state.ResumeTiming();
    merge(&data);
    benchmark::DoNotOptimize(keys.data());
  }
  if (!std::is_sorted(keys.begin(), keys.end())) state.SkipWithError("not sorted");
  state.SetBytesProcessed(int64_t(state.iterations()) * kKeys * 4);
}

void MergeArgs(benchmark::internal::Benchmark* b) {
  // Four runs: lengths 1024 and 65536, each with ordered and with random segments.
  for (int64_t ordered : {1, 0})
    for (int64_t length : {1024, 65536})
      b->Args({length, ordered});
}

BENCHMARK(BM_StdSortPerSegment)->Arg(64)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SegmentSortJob)->Arg(64)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSort1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LsdRadixSingleThread1M)->Unit(benchmark::kMillisecond);
// One to eight pool threads. Real time is used because the work runs on the pool threads as well
// as the calling one.
BENCHMARK(BM_RadixChain1M)->DenseRange(1, 8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SegmentMergeWithMemcpy)->Apply(MergeArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SegmentMergeJob)->Apply(MergeArgs)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, which runs every benchmark registered above.
BENCHMARK_MAIN();
