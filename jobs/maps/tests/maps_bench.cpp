// Side by side: concurrent adds against a mutex around std::unordered_map and tbb's
// concurrent_hash_map at 1 to 8 threads (half the adds repeat a key); adds of distinct keys only at
// 1, 2, 4 and 8 threads into maps of three sizes (in cache, 4 MiB, 32 MiB), one call per add and as
// the parallel add jobs add, timed from a common start without the thread start-up, against tbb's
// concurrent_hash_map; plain-map lookups against std::unordered_map
// and absl::flat_hash_map, all with the same 32-bit hash.
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <string.h>
#include <tbb/concurrent_hash_map.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "maps/concurrent_map.h"
#include "maps/hash_map.h"

namespace {

using namespace ks::jobs;
using namespace ks::jobs::KS_VARIANT_NS;
using Keys = JenkinsKeys<4>;

struct Jenkins {
  size_t operator()(int32_t key) const { return JenkinsHash32(uint32_t(key)); }
};

constexpr int32_t kAdds = 1 << 18;  // half of them repeat a key

const std::vector<int32_t>& AddKeys() {
  static const std::vector<int32_t> keys = [] {
    std::mt19937 rng(5);
    std::vector<int32_t> k(kAdds);
    for (int32_t i = 0; i < kAdds; ++i)
      k[size_t(i)] = int32_t(rng() % (kAdds / 2));
    return k;
  }();
  return keys;
}

void* Aligned(size_t bytes) { return aligned_alloc(64, (bytes + 63) / 64 * 64); }

// A chained map record and its block, allocated once for a benchmark and emptied for each iteration.
struct BenchMap {
  int threads;
  int32_t capacity, buckets;
  ConcurrentMapLayout layout = ConcurrentMapLayoutFor(capacity, buckets, 4, 4);
  ConcurrentHashMapData* record = static_cast<ConcurrentHashMapData*>(Aligned(ConcurrentMapRecordBytes(threads)));
  uint8_t* block = static_cast<uint8_t*>(Aligned(layout.total_bytes));

  BenchMap(int thread_count, int32_t map_capacity, int32_t bucket_count)
      : threads(thread_count), capacity(map_capacity), buckets(bucket_count) {}
  ~BenchMap() {
    free(block);
    free(record);
  }
  BenchMap(const BenchMap&) = delete;
  BenchMap& operator=(const BenchMap&) = delete;

  // Empty, with no thread holding free slots.
  void Reset() {
    memset(record, 0, ConcurrentMapRecordBytes(threads));
    for (int t = 0; t < threads; ++t)
      *FreeListHead(record, t) = kFreeListEmpty;
    record->values = block;
    record->keys = block + layout.keys_offset;
    record->next = reinterpret_cast<int32_t*>(block + layout.next_offset);
    record->buckets = reinterpret_cast<int32_t*>(block + layout.buckets_offset);
    record->capacity = capacity;
    record->bucket_mask = buckets - 1;
    memset(record->buckets, 0xff, size_t(buckets) * 4);
  }
};

// Runs body(thread, begin, end) on the given number of threads over the keys.
template <typename Body>
void RunThreads(int threads, Body body) {
  std::vector<std::thread> pool;
  const int32_t per = kAdds / threads;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back(body, t, t * per, t == threads - 1 ? kAdds : (t + 1) * per);
  }
  for (auto& thread : pool)
    thread.join();
}

void BM_ConcurrentAdd_ChainedMap(benchmark::State& state) {
  const int threads = int(state.range(0));
  const auto& keys = AddKeys();
  BenchMap map(threads, kAdds / 2, kAdds);
  ConcurrentHashMapData* record = map.record;
  for (auto _ : state) {
    map.Reset();
    RunThreads(threads, [&](int t, int32_t begin, int32_t end) {
      for (int32_t i = begin; i < end; ++i)
        ConcurrentMapAdd<Keys>(record, keys[size_t(i)], &i, t, threads);
    });
  }
  state.SetItemsProcessed(state.iterations() * kAdds);
}

void BM_ConcurrentAdd_MutexUnorderedMap(benchmark::State& state) {
  const int threads = int(state.range(0));
  const auto& keys = AddKeys();
  for (auto _ : state) {
    std::unordered_map<int32_t, int32_t, Jenkins> map;
    map.reserve(size_t(kAdds / 2));
    std::mutex lock;
    RunThreads(threads, [&](int, int32_t begin, int32_t end) {
      for (int32_t i = begin; i < end; ++i) {
        std::lock_guard<std::mutex> guard(lock);
        map.emplace(keys[size_t(i)], i);
      }
    });
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * kAdds);
}

struct TbbJenkins {
  size_t hash(int32_t key) const { return JenkinsHash32(uint32_t(key)); }
  bool equal(int32_t a, int32_t b) const { return a == b; }
};

void BM_ConcurrentAdd_TbbConcurrentHashMap(benchmark::State& state) {
  const int threads = int(state.range(0));
  const auto& keys = AddKeys();
  for (auto _ : state) {
    tbb::concurrent_hash_map<int32_t, int32_t, TbbJenkins> map(size_t(kAdds / 2));
    RunThreads(threads, [&](int, int32_t begin, int32_t end) {
      for (int32_t i = begin; i < end; ++i)
        map.insert({keys[size_t(i)], i});
    });
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * kAdds);
}

// Distinct keys only: every add takes a slot and publishes it.
std::vector<int32_t> DistinctKeys(int32_t count) {
  std::vector<int32_t> k(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i)
    k[size_t(i)] = i * 7919 + 13;
  std::shuffle(k.begin(), k.end(), std::mt19937(3));
  return k;
}

// CPU time of the calling thread in nanoseconds.
int64_t ThreadCpuNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Runs body(thread, begin, end) on the given number of threads over count keys; the threads start
// together, and only the adds are timed (thread start-up is not). Adds the threads' CPU time in the
// body to *cpu_nanoseconds: on a machine whose cores are shared with other work, wall time also
// counts the time a thread waits to be scheduled, CPU time only the work and the waits of the adds.
template <typename Body>
double TimedThreads(int threads, int32_t count, Body body, int64_t* cpu_nanoseconds = nullptr) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int64_t> cpu{0};
  std::vector<std::thread> pool;
  const int32_t per = count / threads;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {
      }
      const int64_t start = ThreadCpuNanoseconds();
      body(t, t * per, t == threads - 1 ? count : (t + 1) * per);
      cpu.fetch_add(ThreadCpuNanoseconds() - start);
    });
  }
  while (ready.load() < threads) {
  }
  const auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (auto& thread : pool)
    thread.join();
  if (cpu_nanoseconds) *cpu_nanoseconds += cpu.load();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// How many keys ahead an add loop announces its bucket heads (ConcurrentMapPrefetchBucket), as the
// parallel add jobs do.
constexpr int32_t kPrefetchDistance = 8;

// How a thread adds: one call per key (each reads the record and takes its slot from its own free
// list, refilled with ranges of never-used slots), with or without announcing bucket heads ahead;
// or as the parallel add jobs do, through one adder per thread (fields read once, slot lines asked
// for ahead).
enum class AddWay { kPerCall, kPerCallPrefetch, kJobAdder };

template <AddWay way>
void BM_DistinctAdd_ChainedMap(benchmark::State& state) {
  const int threads = int(state.range(0));
  const int32_t count = int32_t(state.range(1));
  const auto keys = DistinctKeys(count);
  BenchMap map(threads, count, count * 2);
  ConcurrentHashMapData* record = map.record;
  int64_t cpu = 0;
  for (auto _ : state) {
    map.Reset();
    // In use already, as after a first add: thread 0 holds slots 0-15 on its list.
    for (int32_t i = 0; i < 16; ++i)
      record->next[i] = i < 15 ? i + 1 : -1;
    *FreeListHead(record, 0) = 0;
    record->allocated_count = 16;
    state.SetIterationTime(TimedThreads(
        threads, count,
        [&](int t, int32_t begin, int32_t end) {
          if (way == AddWay::kJobAdder) {
            ConcurrentMapAdder<Keys> adder(record, t, threads, true);
            for (int32_t i = begin; i < end; ++i) {
              if (i + 2 * kPrefetchDistance < end) adder.Prefetch(keys[size_t(i + 2 * kPrefetchDistance)]);
              if (i + kPrefetchDistance < end) adder.PrefetchChain(keys[size_t(i + kPrefetchDistance)]);
              adder.Add(keys[size_t(i)], &i);
            }
            return;
          }
          for (int32_t i = begin; i < end; ++i) {
            if (way == AddWay::kPerCallPrefetch && i + kPrefetchDistance < end)
              ConcurrentMapPrefetchBucket<Keys>(record, keys[size_t(i + kPrefetchDistance)]);
            ConcurrentMapAdd<Keys>(record, keys[size_t(i)], &i, t, threads);
          }
        },
        &cpu));
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["cpu_ns_per_add"] = double(cpu) / double(state.iterations() * count);
}

void BM_DistinctAdd_TbbConcurrentHashMap(benchmark::State& state) {
  const int threads = int(state.range(0));
  const int32_t count = int32_t(state.range(1));
  const auto keys = DistinctKeys(count);
  int64_t cpu = 0;
  for (auto _ : state) {
    tbb::concurrent_hash_map<int32_t, int32_t, TbbJenkins> map(static_cast<size_t>(count));
    state.SetIterationTime(TimedThreads(
        threads, count,
        [&](int, int32_t begin, int32_t end) {
          for (int32_t i = begin; i < end; ++i)
            map.insert({keys[size_t(i)], i});
        },
        &cpu));
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["cpu_ns_per_add"] = double(cpu) / double(state.iterations() * count);
}

void DistinctArgs(benchmark::internal::Benchmark* b) {
  for (int64_t count : {1 << 14, 1 << 18, 1 << 21})
    for (int64_t threads : {1, 2, 4, 8})
      b->Args({threads, count});
}

BENCHMARK(BM_DistinctAdd_ChainedMap<AddWay::kPerCall>)
    ->Name("BM_DistinctAdd_ChainedMapPerCall")
    ->Apply(DistinctArgs)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DistinctAdd_ChainedMap<AddWay::kPerCallPrefetch>)
    ->Name("BM_DistinctAdd_ChainedMapPerCallPrefetch")
    ->Apply(DistinctArgs)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DistinctAdd_ChainedMap<AddWay::kJobAdder>)
    ->Name("BM_DistinctAdd_ChainedMapJobAdder")
    ->Apply(DistinctArgs)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DistinctAdd_TbbConcurrentHashMap)->Apply(DistinctArgs)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConcurrentAdd_ChainedMap)->DenseRange(1, 8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConcurrentAdd_MutexUnorderedMap)->DenseRange(1, 8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConcurrentAdd_TbbConcurrentHashMap)->DenseRange(1, 8)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Lookups on one thread ---------------------------------------------------------------------

constexpr int32_t kLookupKeys = 1 << 16;

struct LookupData {
  std::vector<int32_t> stored, probes;  // half of the probes miss
  LookupData() {
    std::mt19937 rng(9);
    for (int32_t i = 0; i < kLookupKeys; ++i)
      stored.push_back(int32_t(rng()) | 1);
    for (int32_t i = 0; i < kLookupKeys; ++i) {
      probes.push_back(i % 2 ? stored[rng() % stored.size()] : int32_t(rng()) & ~1);
    }
  }
};
const LookupData& Lookups() {
  static const LookupData data;
  return data;
}

// The plain map, built here without the engine: its block is allocated by the benchmark.
void BM_Lookup_PlainChainedMap(benchmark::State& state) {
  const auto& data = Lookups();
  const int32_t capacity = kLookupKeys * 2, buckets = capacity * 2;
  HashMapData map = {};
  map.value_size = 4;
  map.capacity = capacity;
  map.bucket_count = buckets;
  map.first_free = -1;
  auto* block = static_cast<uint8_t*>(Aligned(HashMapBlockBytes<Keys>(capacity, buckets, 4)));
  map.values = block;
  map.keys = block + size_t(capacity) * 4;
  map.next = reinterpret_cast<int32_t*>(block + size_t(capacity) * 8);
  map.buckets = map.next + capacity;
  memset(map.buckets, 0xff, size_t(buckets) * 4);
  for (int32_t i = 0; i < kLookupKeys; ++i) {
    const int32_t slot = HashMapAdd<Keys>(&map, data.stored[size_t(i)]);
    if (slot >= 0) static_cast<int32_t*>(map.values)[slot] = i;
  }
  for (auto _ : state) {
    int64_t sum = 0;
    for (int32_t key : data.probes) {
      const int32_t slot = HashMapFind<Keys>(&map, key);
      sum += slot >= 0 ? static_cast<int32_t*>(map.values)[slot] : 0;
    }
    benchmark::DoNotOptimize(sum);
  }
  free(block);
  state.SetItemsProcessed(state.iterations() * kLookupKeys);
}

// Lookups in a standard-interface map (std::unordered_map, absl::flat_hash_map).
template <typename Map>
void BM_Lookup_Reference(benchmark::State& state) {
  const auto& data = Lookups();
  Map map;
  for (int32_t i = 0; i < kLookupKeys; ++i)
    map.emplace(data.stored[size_t(i)], i);
  for (auto _ : state) {
    int64_t sum = 0;
    for (int32_t key : data.probes) {
      auto it = map.find(key);
      sum += it != map.end() ? it->second : 0;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kLookupKeys);
}

BENCHMARK(BM_Lookup_PlainChainedMap);
BENCHMARK(BM_Lookup_Reference<std::unordered_map<int32_t, int32_t, Jenkins>>)->Name("BM_Lookup_StdUnorderedMap");
BENCHMARK(BM_Lookup_Reference<absl::flat_hash_map<int32_t, int32_t, Jenkins>>)->Name("BM_Lookup_AbslFlatHashMap");

}  // namespace

BENCHMARK_MAIN();
