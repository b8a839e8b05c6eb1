// The id-map jobs through the stand-in engine, in both variants.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "engine.h"
#include "idmaps/idmap_jobs.h"
#include "linked_library.h"

namespace ks::jobs::test {
namespace {

using namespace KS_VARIANT_NS;
using engine::Engine;
using engine::LinkedLibrary;
using engine::ParallelOptions;

// Views the vector's storage without copying, so the vector must outlive the job and stay
// unresized while the view is in use.
ArrayView View(std::vector<int32_t>& v) { return ArrayView{v.data(), int32_t(v.size()), 0}; }

// A map record with its free-list heads and a block, allocated through the engine so that the
// jobs may grow and free it.
struct EngineMap {
  Engine& engine;
  ConcurrentHashMapData* map;
  // The record size depends on the thread count, with one free-list head per thread. Zeroing the
  // record, setting every head empty and setting bucket_mask to -1 gives a map with no buckets. A
  // capacity of 0 leaves it that way, so growing jobs start from nothing.
  EngineMap(Engine& e, int32_t capacity, int32_t buckets, int32_t threads) : engine(e) {
    const uint64_t record_bytes = ConcurrentMapRecordBytes(threads);
    map = static_cast<ConcurrentHashMapData*>(engine.allocators().Allocate(record_bytes, 64, kAllocatorPersistent));
    std::memset(map, 0, record_bytes);
    for (int32_t t = 0; t < threads; ++t)
      *FreeListHead(map, t) = kFreeListEmpty;
    map->bucket_mask = -1;
    if (capacity > 0) ConcurrentMapResize<IdKeys>(map, capacity, buckets, kAllocatorPersistent);
  }
  // The values block is freed only when a resize or a growing add allocated it.
  ~EngineMap() {
    if (map->values) engine.allocators().Free(map->values, kAllocatorPersistent);
    engine.allocators().Free(map, kAllocatorPersistent);
  }
  int32_t Value(int32_t slot) const { return static_cast<int32_t*>(map->values)[slot]; }
};

struct VariantCase {
  const char* name;
  LinkedLibrary::Choice choice;
};

class IdMapJobs : public testing::TestWithParam<VariantCase> {
 protected:
  // AVX2 runs are skipped on processors without AVX2. Four thread indexes match the four free-list
  // heads that most maps here are built with.
  void SetUp() override {
    if (GetParam().choice == LinkedLibrary::Choice::Avx2 && !engine::ProcessorRunsAvx2()) GTEST_SKIP();
    library_ = std::make_unique<LinkedLibrary>(GetParam().choice);
    engine_ = std::make_unique<Engine>(*library_);
    engine_->SetThreadIndexCount(4);
    engine_->Initialize();
  }
  void TearDown() override {
    // A skipped SetUp leaves engine_ null; otherwise any error or abort recorded during the test
    // fails it.
    if (!engine_) return;
    EXPECT_TRUE(engine_->Errors().empty());
    EXPECT_TRUE(engine_->Aborts().empty());
  }
  void* Entry(const char* job) { return engine_->EntryAddress(job); }
  template <typename Data>
  void Parallel(const char* job, Data* data, int32_t count, ParallelOptions options = {}) {
    // A job that aborts returns its record, and its message is reported with the job's name.
    const auto abort = engine_->RunParallelFor(Entry(job), data, count, options);
    EXPECT_FALSE(abort.has_value()) << job << ": " << (abort ? abort->message : "");
  }
  template <typename Data>
  std::optional<engine::AbortRecord> Single(const char* job, Data* data) {
    // Single-call jobs take their data pointer as their only argument and run through the engine's
    // Run, which reports an abort the same way.
    auto fn = engine_->Entry<void (*)(void*)>(job);
    return engine_->Run([&] { fn(data); });
  }

  std::unique_ptr<LinkedLibrary> library_;
  std::unique_ptr<Engine> engine_;
};

TEST_P(IdMapJobs, IdToIndexFindsValuesAndCountsMisses) {
  EngineMap m(*engine_, 64, 16, 4);
  // Ids 1 to 40 map to id times 100. The random ids below 60 also draw 0 and 41 to 59, which are
  // the misses.
  for (int32_t id = 1; id <= 40; ++id) {
    const int32_t value = id * 100;
    ASSERT_TRUE(ConcurrentMapAddGrowing<IdKeys>(m.map, id, &value, kAllocatorPersistent, 4));
  }
  std::vector<int32_t> ids(5000), out(5000, 7);
  std::mt19937 rng(1);
  int32_t expected_misses = 0;
  for (auto& id : ids) {
    id = int32_t(rng() % 60);
    expected_misses += id < 1 || id > 40;
  }
  int32_t missing = 0;
  IdToIndexJobData data{m.map, View(ids), View(out), &missing};
  // One-element chunks on eight threads split the ids into many ranges, so the miss count is the
  // sum of many atomic adds.
  Parallel("IdToIndexJob", &data, int32_t(ids.size()), {.threads = 8, .chunk = 1});
  EXPECT_EQ(missing, expected_misses);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(out[i], ids[i] >= 1 && ids[i] <= 40 ? ids[i] * 100 : -1) << i;
  }
}

TEST_P(IdMapJobs, IdToIndexOnANeverUsedMap) {
  EngineMap m(*engine_, 16, 8, 4);
  // The buckets hold junk while the map holds no entries; the empty-map path never reads them.
  std::memset(m.map->buckets, 0x33, 32);  // unfilled: must not be read
  std::vector<int32_t> ids = {1, 2, 3}, out(3, 0);
  int32_t missing = 5;
  IdToIndexJobData data{m.map, View(ids), View(out), &missing};
  Parallel("IdToIndexJob", &data, 3);
  EXPECT_EQ(out, (std::vector<int32_t>{-1, -1, -1}));
  // The counter started at 5, so 8 shows that the three misses were added rather than stored.
  EXPECT_EQ(missing, 8);
  data.missing = nullptr;
  // This run has no counter, so the misses are not recorded anywhere.
  Parallel("IdToIndexJob", &data, 3);
}

TEST_P(IdMapJobs, MultiValueLookupFillsChainOrderThenMinusOne) {
  EngineMap m(*engine_, 16, 8, 4);
  const int32_t first = 11, second = 22;
  ASSERT_TRUE(ConcurrentMapAddGrowingMulti<IdKeys>(m.map, 5, &second, kAllocatorPersistent, 4));
  // Key 5 gets 22 first and 11 second. The lookup below expects 11 before 22, so the later add
  // comes first in the chain.
  ASSERT_TRUE(ConcurrentMapAddGrowingMulti<IdKeys>(m.map, 5, &first, kAllocatorPersistent, 4));
  std::vector<int32_t> ids = {5, 6, 5}, offsets = {0, 4, 6}, counts = {4, 2, 0}, out(6, 99);
  int32_t missing_keys = 0, missing_slots = 0;
  MultiValueLookupJobData data{m.map, View(ids), View(offsets), View(counts), View(out), &missing_keys, &missing_slots};
  Parallel("MultiValueLookupJob", &data, 3, {.threads = 3, .chunk = 1});
  // Id 5 fills positions 0..3 with 11, 22, -1, -1. Id 6 is absent and fills 4..5 with -1. The last
  // id has count 0 and writes nothing. This gives 2 + 2 = 4 missing slots and one missing key, id
  // 6.
  EXPECT_EQ(out, (std::vector<int32_t>{11, 22, -1, -1, -1, -1}));
  EXPECT_EQ(missing_keys, 1);
  EXPECT_EQ(missing_slots, 4);
}

TEST_P(IdMapJobs, ParallelLookupsCountEveryMiss) {
  // Capacity 0: the adds below grow the map from nothing.
  EngineMap m(*engine_, 0, 0, 4);
  for (int32_t id = 0; id < 500; id += 2) {
    for (int32_t k = 0; k < id % 3; ++k)
      ASSERT_TRUE(ConcurrentMapAddGrowingMulti<IdKeys>(m.map, id, &k, 4, 4));
  }
  std::vector<int32_t> ids(4000), offsets(4000), counts(4000);
  std::mt19937 rng(3);
  int32_t total = 0, expected_keys = 0, expected_slots = 0;
  for (size_t j = 0; j < ids.size(); ++j) {
    ids[j] = int32_t(rng() % 500);
    counts[j] = int32_t(rng() % 4);
    offsets[j] = total;
    total += counts[j];
    // Even ids hold id % 3 values and odd ids hold none. An id holding none is a missing key
    // whatever its count. Example: id 4 holds one value, so a count of 3 adds 2 missing slots.
    const int32_t present = ids[j] % 2 == 0 ? ids[j] % 3 : 0;
    expected_keys += present == 0;
    expected_slots += counts[j] > present ? counts[j] - present : 0;
  }
  std::vector<int32_t> out(size_t(total), 0);
  int32_t missing_keys = 0, missing_slots = 0;
  MultiValueLookupJobData data{m.map, View(ids), View(offsets), View(counts), View(out), &missing_keys, &missing_slots};
  Parallel("MultiValueLookupJob", &data, int32_t(ids.size()), {.threads = 8, .chunk = 1});
  EXPECT_EQ(missing_keys, expected_keys);
  EXPECT_EQ(missing_slots, expected_slots);
}

TEST_P(IdMapJobs, IdToValueFollowsHandleRowSlotAndRefcount) {
  std::vector<int32_t> handle_to_row = {-1, -1, 0, 1}, row_to_handle = {2, 3}, row_to_slot_i = {1, -1};
  std::vector<int32_t> slot_to_row = {-1, 0}, refcount = {3};
  int32_t instance_count = 2, shared_count = 1;
  InstanceTables instances = {};
  instances.count = &instance_count;
  instances.handle_to_row = GrowableList{handle_to_row.data(), 4, 4, 0, 0};
  instances.row_to_handle = row_to_handle.data();
  instances.row_to_shared_slot = row_to_slot_i.data();
  SharedInstanceTables shared = {};
  shared.count = &shared_count;
  shared.slot_to_row = GrowableList{slot_to_row.data(), 2, 2, 0, 0};
  shared.reference_count = refcount.data();
  EngineMap m(*engine_, 8, 8, 4);
  const int32_t handles[] = {2, 3, 0};
  for (int32_t r = 0; r < 3; ++r)
    ASSERT_TRUE(ConcurrentMapAddGrowing<IdKeys>(m.map, 10 + r, &handles[r], 4, 4));
  // 10 -> handle 2 -> 3 instances; 11 -> row without a shared slot; 12 -> handle without a row.
  std::vector<int32_t> ids = {10, 11, 12, 13}, out(4, 9);
  // Id 13 is never added, so its search fails and 0 is written.
  IdToValueJobData data{&instances, &shared, m.map, View(ids), View(out)};
  Parallel("IdToValueJob", &data, 4);
  EXPECT_EQ(out, (std::vector<int32_t>{3, 0, 0, 0}));

  // Lists are read within their capacity: handle 3 lies past a handle list of three entries that
  // claims 4000, and a slot list whose capacity is below 0 holds nothing.
  std::vector<int32_t> short_rows = {-1, -1, 0};
  // Length 4000 but capacity 3: handle 3 lies past the capacity and reads as absent, while handle
  // 2 still reaches its count of 3.
  instances.handle_to_row = GrowableList{short_rows.data(), 4000, 3, 0, 0};
  out.assign(4, 9);
  Parallel("IdToValueJob", &data, 4);
  EXPECT_EQ(out, (std::vector<int32_t>{3, 0, 0, 0}));
  // With the slot list read as empty, handle 2's slot 1 fails too, and every id gives 0.
  shared.slot_to_row.capacity = -5;
  Parallel("IdToValueJob", &data, 4);
  EXPECT_EQ(out, (std::vector<int32_t>{0, 0, 0, 0}));
}

TEST_P(IdMapJobs, UpsertSkipsKeyZeroLastValueWinsAndGrows) {
  EngineMap m(*engine_, 0, 0, 4);
  std::vector<int32_t> keys, values;
  // Keys 0..149 each come twice, at i and i + 150, so the later value k + 150 must overwrite the
  // first. Key 0 is skipped both times.
  for (int32_t i = 0; i < 300; ++i) {
    keys.push_back(i % 150);
    values.push_back(i);
  }
  HashMapUpsertJobData data{View(keys), View(values), m.map, kAllocatorPersistent, 0};
  EXPECT_FALSE(Single("HashMapUpsertJob", &data).has_value());
  EXPECT_EQ(ConcurrentMapFind<JenkinsIdKeys>(m.map, 0), kNoSlot);
  for (int32_t k = 1; k < 150; ++k) {
    const int32_t slot = ConcurrentMapFind<JenkinsIdKeys>(m.map, k);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(m.Value(slot), k + 150);
  }
  // The 149 distinct keys grew the map from capacity 0 to 256.
  EXPECT_EQ(m.map->capacity, 256);
}

TEST_P(IdMapJobs, CollectChangedIdsComparesLowThreeBits) {
  EngineMap m(*engine_, 16, 16, 4);
  const int32_t stored[][2] = {{1, 8}, {2, 9}, {3, 5}};
  for (auto& kv : stored)
    ASSERT_TRUE(ConcurrentMapAddGrowing<JenkinsIdKeys>(m.map, kv[0], &kv[1], 4, 4));
  HashMapData set;
  HashMapCreate<JenkinsIdKeys>(&set, 4, 4, kAllocatorPersistent);
  // Against the stored 8, 9 and 5: id 1 with 16 differs by 24, low bits 0. Id 2 with 8 differs by
  // 1. Id 3 with 69 differs by 64, low bits 0. Id 4 is absent twice, but the set takes it once.
  std::vector<int32_t> ids = {1, 2, 3, 4, 4}, values = {16, 8, 5 + 64, 0, 0};
  auto fn = engine_->Entry<int32_t (*)(const ArrayView*, const ArrayView*, ConcurrentHashMapData*, HashMapData*)>(
      "CollectChangedIdsJob");
  const ArrayView id_view = View(ids), value_view = View(values);
  int32_t result = 0;
  engine_->Run([&] { result = fn(&id_view, &value_view, m.map, &set); });
  // The job returns the number of ids read, 5, not the number added.
  EXPECT_EQ(result, 5);
  EXPECT_EQ(set.count, 2);
  EXPECT_GE(HashMapFind<JenkinsIdKeys>(&set, 2), 0);
  EXPECT_GE(HashMapFind<JenkinsIdKeys>(&set, 4), 0);
  engine_->allocators().Free(set.values, kAllocatorPersistent);
}

TEST_P(IdMapJobs, HashMapAddKeepsFirstValueAndLeavesKeysAFullMapCannotTakeSilently) {
  EngineMap m(*engine_, 4, 4, 4);
  std::vector<int32_t> keys = {1, 2, 1, 3, 4, 5, 6}, values = {10, 20, 30, 40, 50, 60, 70};
  HashMapAddJobData data{View(keys), View(values), m.map, 2, 0};
  // One thread with chunks of 2 hands out the keys in order, so key 1's first add, with 10, comes
  // before its second.
  Parallel("HashMapAddJob", &data, int32_t(keys.size()), {.threads = 1, .chunk = 2});
  EXPECT_EQ(m.Value(ConcurrentMapFind<JenkinsIdKeys>(m.map, 1)), 10);
  // Keys 1 to 4 fill the four slots; key 5 is dropped with no log entry.
  EXPECT_EQ(ConcurrentMapFind<JenkinsIdKeys>(m.map, 5), kNoSlot);
  EXPECT_TRUE(engine_->Logs().empty()) << "only the batch registration logs";
}

// Eight workers run the add job at once. The stand-in hands every worker the same job data, so they
// share one thread index: adds must stay correct (slots may only be wasted) when a free-list head
// is shared.
TEST_P(IdMapJobs, HashMapAddOnEightWorkersKeepsEveryKeyOnce) {
  EngineMap m(*engine_, 8192, 1024, 4);
  std::vector<int32_t> keys, values;
  for (int32_t i = 0; i < 6000; ++i) {
    // These are 3000 distinct multiples of 7919, each added twice. After the shuffle, value i is
    // still added with keys[i], so keys[value] must equal the stored key.
    keys.push_back(int32_t(i % 3000) * 7919);
    values.push_back(i);
  }
  std::shuffle(keys.begin(), keys.end(), std::mt19937(4));
  HashMapAddJobData data{View(keys), View(values), m.map, 1, 0};
  Parallel("HashMapAddJob", &data, int32_t(keys.size()), {.threads = 8, .chunk = 1});
  EXPECT_TRUE(engine_->Logs().empty());
  std::set<int32_t> seen;
  // Walks every bucket chain; the test fails on a key found twice or a key carrying another key's
  // value.
  for (int32_t b = 0; b <= m.map->bucket_mask; ++b) {
    for (int32_t s = m.map->buckets[b]; s >= 0; s = m.map->next[s]) {
      const int32_t key = static_cast<int32_t*>(m.map->keys)[s];
      EXPECT_TRUE(seen.insert(key).second) << "key twice: " << key;
      EXPECT_EQ(keys[size_t(m.Value(s))], key) << "value from another key's add";
    }
  }
  EXPECT_EQ(seen.size(), 3000u);
}

TEST_P(IdMapJobs, DualHashMapAddFillsBothMaps) {
  EngineMap a(*engine_, 32, 8, 4), b(*engine_, 32, 8, 4);
  std::vector<int32_t> keys = {4, 5, 6, 4}, values_a = {1, 2, 3, 4}, values_b = {-1, -2, -3, -4};
  // The field order puts values_b before values_a. Key 4 comes twice and keeps its first values, 1
  // and -1.
  DualHashMapAddJobData data{View(keys), View(values_b), View(values_a), a.map, 0, 0, b.map, 3, 0};
  Parallel("DualHashMapAddJob", &data, 4, {.threads = 1});
  for (int32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(a.Value(ConcurrentMapFind<JenkinsIdKeys>(a.map, 4 + k)), k + 1);
    EXPECT_EQ(b.Value(ConcurrentMapFind<JenkinsIdKeys>(b.map, 4 + k)), -(k + 1));
  }
  EXPECT_EQ(*FreeListHead(b.map, 3), 3);  // thread index B took the slots of map B
}

// The engine may stop a worker anywhere in a parallel add, for any time. Job index 0 is stopped
// after its first range of keys, holding what is left of a range of never-used slots and the keys of
// its next range, for 200 ms or until every other job index has run out of ranges: those must have
// added every other key to maps sized exactly to the distinct keys, and in the end every key is
// present once with the value of its add.
TEST_P(IdMapJobs, ParallelAddsLoseNoKeyWhileAWorkerIsStopped) {
  // Keys i * 7919 + 13 stay distinct and within int32 for i below 100000; ranges are 1000 keys
  // long.
  constexpr int32_t kDistinct = 100000, kWorkers = 8, kChunk = 1000;
  // Eight thread indexes give each of the eight workers its own, matching the eight free-list
  // heads of the maps below.
  engine_->SetThreadIndexCount(kWorkers);
  std::vector<int32_t> keys(kDistinct), values_a(kDistinct), values_b(kDistinct);
  for (int32_t i = 0; i < kDistinct; ++i)
    keys[size_t(i)] = i * 7919 + 13;
  std::shuffle(keys.begin(), keys.end(), std::mt19937(8));
  // values_b holds ~i, so the two maps carry different values for the same key.
  for (int32_t i = 0; i < kDistinct; ++i)
    values_a[size_t(i)] = i, values_b[size_t(i)] = ~i;
  // Keys of [0, kDistinct) outside [skip_begin, skip_end) that the map lacks or holds with another
  // value than their add carried.
  auto missing = [&](ConcurrentHashMapData* map, const std::vector<int32_t>& values, int32_t skip_begin,
                     int32_t skip_end) {
    int32_t count = 0;
    for (int32_t i = 0; i < kDistinct; ++i) {
      if (i >= skip_begin && i < skip_end) continue;
      const int32_t slot = ConcurrentMapFind<JenkinsIdKeys>(map, keys[size_t(i)]);
      count += slot < 0 || static_cast<int32_t*>(map->values)[slot] != values[size_t(i)];
    }
    return count;
  };
  auto entries = [](ConcurrentHashMapData* map) {
    int32_t count = 0;
    for (int32_t b = 0; b <= map->bucket_mask; ++b) {
      // The count bound stops a chain that loops, so a cycle shows up as a count above capacity
      // instead of a hang.
      for (int32_t s = map->buckets[b]; s >= 0 && count <= map->capacity; s = map->next[s])
        ++count;
    }
    return count;
  };

  for (const bool dual : {false, true}) {
    for (const bool until_others_ran_out : {false, true}) {
      SCOPED_TRACE(testing::Message() << (dual ? "DualHashMapAddJob" : "HashMapAddJob")
                                      << (until_others_ran_out ? ", stopped until the others ran out" : ", 200 ms"));
      EngineMap a(*engine_, kDistinct, 1 << 17, kWorkers), b(*engine_, kDistinct, 1 << 17, kWorkers);
      std::mutex mutex;
      std::condition_variable changed;
      int32_t job0_calls = 0, ran_out = 0, missing_while_stopped = 0;
      bool stopped = false;
      ParallelOptions options{.threads = kWorkers, .chunk = kChunk};
      // Called after each range request of each job index, with handed_out false when no range was
      // given. Other job indexes tally those refusals.
      options.after_range = [&](int32_t job, bool handed_out, int32_t begin, int32_t end) {
        std::unique_lock lock(mutex);
        if (job != 0) {
          ran_out += !handed_out;
          changed.notify_all();
          // Job index 0 gets a range before the others can take them all.
          changed.wait(lock, [&] { return job0_calls > 0; });
          return;
        }
        ++job0_calls;
        changed.notify_all();
        // Job index 0's first call passes. Its second call, made with its next range, stops it.
        // Later calls pass.
        if (job0_calls < 2 || stopped) return;
        stopped = true;
        if (!until_others_ran_out) {
          lock.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          return;
        }
        // Released early only if the others never finish: the counts below then fail.
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return ran_out == kWorkers - 1; });
        // The keys of the range held by job index 0 have not been added yet, so they are left out
        // of the count. With no range held, nothing is left out.
        const int32_t skip_begin = handed_out ? begin : 0, skip_end = handed_out ? end : 0;
        missing_while_stopped = missing(a.map, values_a, skip_begin, skip_end);
        if (dual) missing_while_stopped += missing(b.map, values_b, skip_begin, skip_end);
      };
      if (dual) {
        // The -1 thread indexes are overwritten: the engine writes each worker's own index at the
        // listed offsets within data of data_bytes bytes.
        DualHashMapAddJobData data{View(keys), View(values_b), View(values_a), a.map, -1, 0, b.map, -1, 0};
        options.thread_index_offsets = {offsetof(DualHashMapAddJobData, thread_index_a),
                                        offsetof(DualHashMapAddJobData, thread_index_b)};
        options.data_bytes = sizeof(data);
        Parallel("DualHashMapAddJob", &data, kDistinct, options);
      } else {
        HashMapAddJobData data{View(keys), View(values_a), a.map, -1, 0};
        options.thread_index_offsets = {offsetof(HashMapAddJobData, thread_index)};
        options.data_bytes = sizeof(data);
        Parallel("HashMapAddJob", &data, kDistinct, options);
      }
      // Confirms that job index 0 actually reached its stop.
      EXPECT_TRUE(stopped);
      EXPECT_EQ(missing_while_stopped, 0) << "keys of the running job indexes missing while job index 0 was stopped";
      EXPECT_EQ(missing(a.map, values_a, 0, 0), 0);
      // Exactly kDistinct chain entries means no key was added twice and none was lost.
      EXPECT_EQ(entries(a.map), kDistinct);
      if (dual) {
        EXPECT_EQ(missing(b.map, values_b, 0, 0), 0);
        EXPECT_EQ(entries(b.map), kDistinct);
      }
    }
  }
}

TEST_P(IdMapJobs, IndexChainRemapSkipsBrokenLinks) {
  std::vector<int32_t> t1 = {0, 1, 2, -1}, t2 = {1, 0, 7}, t3 = {2, 3}, t4 = {0, 0, 1, 1}, t5 = {50, 60}, out(4, 9);
  IndexChainRemapJobData data{{View(t1), View(t2), View(t3), View(t4), View(t5)}, View(out)};
  // out starts at 9, so every position, whether its chain is broken or not, must be written.
  Parallel("IndexChainRemapJob", &data, 4);
  // i=0: 0->1->3->1->60; i=1: 1->0->2->1->60; i=2: 2->7 (outside t3); i=3: -1.
  EXPECT_EQ(out, (std::vector<int32_t>{60, 60, -1, -1}));
}

TEST_P(IdMapJobs, RemapScatterSkipsMissingTargets) {
  std::vector<int32_t> indices = {0, 1, 2, -1, 9}, values = {10, 20, 30, 40, 50}, remap = {2, -1, 0}, out(3, 0);
  GrowableList remap_list{remap.data(), 3, 3, 0, 0};
  RemapScatterJobData data{View(indices), View(values), &remap_list, View(out)};
  Parallel("RemapScatterJob", &data, 5);
  // Indices 0 and 2 remap to 2 and 0, writing 10 and 30. Index 1 remaps to -1, and indices -1 and
  // 9 lie outside remap, so out[1] keeps 0.
  EXPECT_EQ(out, (std::vector<int32_t>{30, 0, 10}));
}

TEST_P(IdMapJobs, StridedGatherIndexesTheDestinationByValue) {
  // A 24-byte record used as the stride. The gathered 12 bytes are a then b, so on these
  // little-endian processors words[0] is a's low half i, words[1] is its high half, and words[2]
  // is b.
  struct Source {
    uint64_t a;
    uint32_t b;
    uint32_t pad[3];
  };
  std::vector<Source> source(4);
  for (uint32_t i = 0; i < 4; ++i)
    source[i] = {0x1111111100000000ull + i, 0xbeef0000u + i, {}};
  // -1 and 8 fall outside the destination and are skipped. 3 and 1 copy source records 3 and 1
  // into destination records 3 and 1, leaving records 0 and 2 at 7.
  std::vector<int32_t> list = {3, -1, 1, 8};
  GrowableList indices{list.data(), 4, 4, 0, 0};
  std::vector<GatheredRecord> destination(4, GatheredRecord{{7, 7, 7}});
  ArrayView dest{destination.data(), 4, 0};
  auto fn =
      engine_->Entry<void (*)(const uint8_t*, const GrowableList*, ArrayView*, int32_t)>("StridedRecordGatherJob");
  engine_->Run([&] { fn(reinterpret_cast<const uint8_t*>(source.data()), &indices, &dest, int32_t(sizeof(Source))); });
  EXPECT_EQ(destination[3].words[0], 3u);
  EXPECT_EQ(destination[3].words[2], 0xbeef0003u);
  EXPECT_EQ(destination[1].words[1], 0x11111111u);
  EXPECT_EQ(destination[0].words[0], 7u);
  EXPECT_EQ(destination[2].words[0], 7u);
  GrowableList empty{nullptr, 0, 0, 0, 0};
  // An empty list copies nothing, so the null source is never read.
  engine_->Run([&] { fn(nullptr, &empty, &dest, 16); });
}

TEST_P(IdMapJobs, CountsToOffsets) {
  std::vector<int32_t> counts = {3, 0, 5}, offsets(3, -7);
  GrowableList list{nullptr, 0, 0, kAllocatorPersistent, 0};
  CountsToOffsetsJobData data{View(counts), View(offsets), &list};
  EXPECT_FALSE(Single("CountsToOffsetsJob", &data).has_value());
  // Exclusive sums of 3, 0, 5 are 0, 3, 3, and the total 8 becomes the list length.
  EXPECT_EQ(offsets, (std::vector<int32_t>{0, 3, 3}));
  EXPECT_EQ(list.length, 8);
  EXPECT_GE(list.capacity, 16);

  std::vector<int32_t> none;
  // With no counts, the total 0 resizes the list to length 0.
  CountsToOffsetsJobData empty{View(none), View(none), &list};
  EXPECT_FALSE(Single("CountsToOffsetsJob", &empty).has_value());
  EXPECT_EQ(list.length, 0);
  engine_->allocators().Free(list.elements, kAllocatorPersistent);
}

TEST_P(IdMapJobs, CountsToOffsetsRefusesATotalBeyond32Bits) {
  // 0x7fffffff + 1 leaves the 32-bit range at the second count, so the job returns before writing
  // offsets or touching the list.
  std::vector<int32_t> counts = {0x7fffffff, 1}, offsets(2, -7);
  GrowableList list{nullptr, 0, 0, kAllocatorPersistent, 0};
  CountsToOffsetsJobData data{View(counts), View(offsets), &list};
  EXPECT_FALSE(Single("CountsToOffsetsJob", &data).has_value()) << "refused without an abort";
  EXPECT_EQ(offsets, (std::vector<int32_t>{-7, -7}));
  EXPECT_EQ(list.elements, nullptr);
  EXPECT_EQ(list.length, 0);
}

// Every test runs once per variant library and is named after VariantCase's name.
INSTANTIATE_TEST_SUITE_P(Variants, IdMapJobs,
                         testing::Values(VariantCase{"x64_sse2", LinkedLibrary::Choice::X64Sse2},
                                         VariantCase{"avx2", LinkedLibrary::Choice::Avx2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ks::jobs::test
