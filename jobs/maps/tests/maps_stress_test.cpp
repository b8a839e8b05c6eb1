// Concurrent adds under contention: 8 workers over 32 thread indexes fill thousands of small maps
// whose few buckets make one chain hot and whose capacity is exactly the number of distinct keys,
// so workers must steal slots from each other's lists. Run it under the thread sanitizer too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "maps/tests/map_test_support.h"

namespace ks::jobs::test {
namespace {

using namespace KS_VARIANT_NS;

using JenkinsMap = JenkinsKeys<4>;

constexpr int32_t kWorkers = 8;
constexpr int32_t kThreadIndexes = 32;

#if defined(__SANITIZE_THREAD__)
constexpr int32_t kRounds = 600;
#else
constexpr int32_t kRounds = 3000;
#endif

// Workers meet here between rounds; the last to arrive runs the completion first. A waiter spins
// with yield for a while, so that on a machine with a core per worker all start the next round
// together and contend; then it sleeps, so that on a machine with few cores it leaves them to the
// workers still adding.
class RoundBarrier {
 public:
  explicit RoundBarrier(int32_t count) : count_(count) {}
  template <typename Completion>
  void ArriveAndWait(Completion&& completion) {
    const int32_t generation = generation_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) == count_ - 1) {
      completion();
      arrived_.store(0, std::memory_order_relaxed);
      {
        std::lock_guard lock(mutex_);
        generation_.fetch_add(1, std::memory_order_release);
      }
      released_.notify_all();
      return;
    }
    for (int spin = 0; spin < kSpins; ++spin) {
      if (generation_.load(std::memory_order_acquire) != generation) return;
      std::this_thread::yield();
    }
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != generation; });
  }
  void ArriveAndWait() {
    ArriveAndWait([] {});
  }

 private:
  static constexpr int kSpins = 200;
  const int32_t count_;
  std::atomic<int32_t> arrived_{0};
  std::atomic<int32_t> generation_{0};
  std::mutex mutex_;
  std::condition_variable released_;
};

struct Round {
  std::vector<int32_t> keys;    // each distinct key twice, shuffled: half the adds are duplicates
  std::vector<int32_t> values;  // unique per add: value v was added by add v
  int32_t distinct = 0;
  int32_t bucket_mask = 0;
};

Round MakeRound(std::mt19937& rng) {
  Round round;
  round.distinct = 1 + int32_t(rng() % 96);
  round.bucket_mask = int32_t(rng() % 4);
  const int32_t base = int32_t(rng());
  for (int32_t k = 0; k < round.distinct; ++k) {
    round.keys.push_back(base + k * 977);
    round.keys.push_back(base + k * 977);
  }
  std::shuffle(round.keys.begin(), round.keys.end(), rng);
  for (int32_t i = 0; i < int32_t(round.keys.size()); ++i)
    round.values.push_back(i);
  return round;
}

// Every slot below the allocated count sits in exactly one chain or one free list, chains are
// acyclic, and every key is present once with a value that one of its adds carried.
void CheckMap(ConcurrentHashMapData* map, const Round& round, int32_t thread_count) {
  const int32_t used = map->allocated_count < map->capacity ? map->allocated_count : map->capacity;
  std::vector<int32_t> seen(size_t(map->capacity), 0);
  const int32_t* keys = static_cast<int32_t*>(map->keys);
  const int32_t* values = static_cast<int32_t*>(map->values);
  std::map<int32_t, int32_t> found;
  for (int32_t b = 0; b <= map->bucket_mask; ++b) {
    int32_t steps = 0;
    for (int32_t s = map->buckets[b]; s >= 0; s = map->next[s]) {
      ASSERT_LT(s, used);
      ASSERT_LE(++steps, map->capacity) << "cycle in a chain";
      ++seen[size_t(s)];
      EXPECT_EQ(JenkinsHash32(uint32_t(keys[s])) & uint32_t(map->bucket_mask), uint32_t(b));
      EXPECT_EQ(found.count(keys[s]), 0u) << "key present twice";
      found[keys[s]] = values[s];
    }
  }
  for (int32_t t = 0; t < thread_count; ++t) {
    int32_t steps = 0;
    for (int32_t s = *FreeListHead(map, t); s >= 0; s = map->next[s]) {
      ASSERT_LT(s, used);
      ASSERT_LE(++steps, map->capacity) << "cycle in a free list";
      ++seen[size_t(s)];
    }
  }
  for (int32_t s = 0; s < used; ++s)
    EXPECT_EQ(seen[size_t(s)], 1) << "slot " << s;
  ASSERT_EQ(int32_t(found.size()), round.distinct);
  for (auto& [key, value] : found) {
    ASSERT_GE(value, 0);
    ASSERT_LT(value, int32_t(round.keys.size()));
    EXPECT_EQ(round.keys[size_t(value)], key) << "value from an add of another key";
  }
}

// How the workers add: one call per add, moving between their thread indexes; or as a parallel add
// job does, one bulk adder per worker and round, finished at the end of the round.
enum class Adds { kPerCall, kBulkAdder };

void FillExactlySizedMaps(Adds adds, int32_t round_count) {
  TestEngine::Get().Bind(kThreadIndexes);
  std::mt19937 rng(2024);
  std::vector<Round> rounds;
  for (int32_t r = 0; r < round_count; ++r)
    rounds.push_back(MakeRound(rng));

  std::vector<TestConcurrentMap<JenkinsMap>*> maps(size_t(round_count), nullptr);
  std::atomic<int32_t> added_total{0};
  std::atomic<int32_t> full_total{0};
  std::vector<int32_t> added_per_round(size_t(round_count), 0);
  std::atomic<int32_t> added_this_round{0};
  int32_t current = 0;

  auto next_round = [&] {
    added_per_round[size_t(current)] = added_this_round.exchange(0);
    ++current;
    if (current < round_count) {
      const Round& round = rounds[size_t(current)];
      maps[size_t(current)] = new TestConcurrentMap<JenkinsMap>(round.distinct, round.bucket_mask + 1, kThreadIndexes);
    }
  };
  maps[0] = new TestConcurrentMap<JenkinsMap>(rounds[0].distinct, rounds[0].bucket_mask + 1, kThreadIndexes);
  RoundBarrier sync(kWorkers);

  std::vector<std::thread> workers;
  for (int32_t w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int32_t r = 0; r < round_count; ++r) {
        const Round& round = rounds[size_t(r)];
        ConcurrentHashMapData* map = maps[size_t(r)]->map;
        // Worker w owns thread indexes w, w + 8, w + 16, w + 24 and moves between them.
        int32_t added = 0;
        ConcurrentMapAdder<JenkinsMap> adder(map, w + kWorkers * (r % (kThreadIndexes / kWorkers)), kThreadIndexes,
                                             true);
        for (size_t i = size_t(w); i < round.keys.size(); i += kWorkers) {
          const int32_t thread = w + kWorkers * int32_t((i / kWorkers + size_t(r)) % (kThreadIndexes / kWorkers));
          const AddResult result =
              adds == Adds::kBulkAdder
                  ? adder.Add(round.keys[i], &round.values[i])
                  : ConcurrentMapAdd<JenkinsMap>(map, round.keys[i], &round.values[i], thread, kThreadIndexes);
          if (result == AddResult::kAdded) ++added;
          if (result == AddResult::kFull) full_total.fetch_add(1);
        }
        added_total.fetch_add(added);
        added_this_round.fetch_add(added);
        sync.ArriveAndWait(next_round);
      }
    });
  }
  for (auto& worker : workers)
    worker.join();

  // An add may still report a full map when the twin add of its key held the last slot and was
  // descheduled for the whole wait; its key is then present all the same, which the checks below
  // demand of every key.
  if (full_total.load() > 0) std::printf("adds that found the map full for a while: %d\n", full_total.load());
  int32_t distinct_total = 0;
  for (int32_t r = 0; r < round_count; ++r) {
    distinct_total += rounds[size_t(r)].distinct;
    EXPECT_EQ(added_per_round[size_t(r)], rounds[size_t(r)].distinct) << "round " << r;
    CheckMap(maps[size_t(r)]->map, rounds[size_t(r)], kThreadIndexes);
    delete maps[size_t(r)];
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(added_total.load(), distinct_total);
  TestEngine::Get().CheckAllCanaries();
}

TEST(ConcurrentMapStress, ManyWorkersFillExactlySizedMaps) { FillExactlySizedMaps(Adds::kPerCall, kRounds); }

// The bulk adders take ranges of never-used slots: once those run out, the rest of every range must
// be within reach of the workers still adding, and no slot may be missing at the end.
TEST(ConcurrentMapStress, BulkAddersFillExactlySizedMaps) { FillExactlySizedMaps(Adds::kBulkAdder, kRounds / 3); }

// Workers that share a thread index share its free list: one of them at a time refills it, so no
// slot goes astray and maps sized exactly to their distinct keys take every key.
TEST(ConcurrentMapStress, WorkersSharingAThreadIndexFillExactlySizedMaps) {
  constexpr int32_t kDistinct = 5000;
  TestEngine::Get().Bind(2);
  std::mt19937 rng(7);
  for (int32_t r = 0; r < 10; ++r) {
    Round round;
    round.distinct = kDistinct;
    const uint32_t base = rng();
    for (int32_t k = 0; k < 2 * kDistinct; ++k) {
      round.keys.push_back(int32_t(base + uint32_t(k % kDistinct) * 7919u));  // each key twice
      round.values.push_back(k);
    }
    std::shuffle(round.keys.begin(), round.keys.end(), rng);
    TestConcurrentMap<JenkinsMap> m(kDistinct, 1 << 12, 2);
    RoundBarrier start(kWorkers);
    std::vector<std::thread> workers;
    for (int32_t w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        ConcurrentMapAdder<JenkinsMap> adder(m.map, 1, 2, true);
        start.ArriveAndWait();
        for (size_t i = size_t(w); i < round.keys.size(); i += kWorkers)
          adder.Add(round.keys[i], &round.values[i]);
      });
    }
    for (auto& worker : workers)
      worker.join();
    CheckMap(m.map, round, 2);
    if (::testing::Test::HasFatalFailure()) return;
  }
  TestEngine::Get().CheckAllCanaries();
}

// A worker that the scheduler stops between two adds must keep no slot from the others. Worker 0
// adds all but one of its keys, so that it holds a large range of never-used slots and needs one of
// them, then stops; the other workers add the rest of the keys of a map sized exactly to them. Worker
// 0 either sleeps a while (the others may well be done by then) or is released only once the others
// have finished, which they must do with every key of theirs in the map. The workers drop their wait
// for a slot after the first add that found the map full, as the add jobs do.
TEST(ConcurrentMapStress, AStalledWorkerKeepsNoSlotFromTheOthers) {
  constexpr int32_t kDistinct = 100000;
  constexpr int32_t kStalledKeys = 64;  // worker 0's share: one range of 16, then a large one
  TestEngine::Get().Bind(kWorkers);
  std::vector<int32_t> keys(kDistinct), values(kDistinct);
  for (int32_t i = 0; i < kDistinct; ++i)
    keys[size_t(i)] = i * 7919 + 13, values[size_t(i)] = i;
  std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
  Round all{keys, values, kDistinct, 0};

  enum class Stall { kSleep, kUntilOthersFinished };
  struct Case {
    Adds adds;
    Stall stall;
  } cases[] = {{Adds::kBulkAdder, Stall::kSleep},
               {Adds::kBulkAdder, Stall::kUntilOthersFinished},
               {Adds::kPerCall, Stall::kUntilOthersFinished}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "bulk " << (c.adds == Adds::kBulkAdder) << ", stalled until the others finish "
                                      << (c.stall == Stall::kUntilOthersFinished));
    TestConcurrentMap<JenkinsMap> m(kDistinct, 1 << 17, kWorkers);
    all.bucket_mask = m.map->bucket_mask;
    std::atomic<int32_t> full{0};
    // Adds keys [begin, end) as thread index w; returns how many found the map full.
    auto add_range = [&](int32_t w, ConcurrentMapAdder<JenkinsMap>& adder, int32_t begin, int32_t end) {
      int32_t dropped = 0;
      for (int32_t i = begin; i < end; ++i) {
        const int32_t retries = dropped > 0 ? 0 : kFullMapRetries;
        const AddResult result =
            c.adds == Adds::kBulkAdder
                ? adder.Add(keys[size_t(i)], &values[size_t(i)], retries)
                : ConcurrentMapAdd<JenkinsMap>(m.map, keys[size_t(i)], &values[size_t(i)], w, kWorkers, retries);
        dropped += result == AddResult::kFull;
      }
      full.fetch_add(dropped);
    };

    std::mutex mutex;
    std::condition_variable changed;
    bool stalled = false, released = false;
    std::thread stalled_worker([&] {
      ConcurrentMapAdder<JenkinsMap> adder(m.map, 0, kWorkers, true);
      add_range(0, adder, 0, kStalledKeys - 1);
      std::unique_lock lock(mutex);
      stalled = true;
      changed.notify_all();
      if (c.stall == Stall::kSleep) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      } else {
        changed.wait(lock, [&] { return released; });
        lock.unlock();
      }
      add_range(0, adder, kStalledKeys - 1, kStalledKeys);
    });
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return stalled; });
    }
    std::vector<std::thread> others;
    const int32_t per = (kDistinct - kStalledKeys) / (kWorkers - 1);
    for (int32_t w = 1; w < kWorkers; ++w) {
      const int32_t begin = kStalledKeys + (w - 1) * per, end = w == kWorkers - 1 ? kDistinct : begin + per;
      others.emplace_back([&, w, begin, end] {
        ConcurrentMapAdder<JenkinsMap> adder(m.map, w, kWorkers, true);
        add_range(w, adder, begin, end);
      });
    }
    for (auto& worker : others)
      worker.join();
    if (c.stall == Stall::kUntilOthersFinished) {
      int32_t missing = 0;
      for (int32_t i = kStalledKeys; i < kDistinct; ++i)
        missing += ConcurrentMapFind<JenkinsMap>(m.map, keys[size_t(i)]) < 0;
      EXPECT_EQ(missing, 0) << "keys of the running workers missing while worker 0 was stopped";
      std::lock_guard lock(mutex);
      released = true;
      changed.notify_all();
    }
    stalled_worker.join();
    EXPECT_EQ(full.load(), 0);
    CheckMap(m.map, all, kWorkers);
  }
  TestEngine::Get().CheckAllCanaries();
}

// A steal pass that meets a list whose owner is cutting a fresh range off the never-used slots (its
// head reads "being refilled") must look again rather than report the map full: the owner is about
// to publish slots. The other head is held in that state here and released after a while; the
// taker must come back with the released slot.
TEST(ConcurrentMapStress, StealWaitsForARangeBeingCut) {
  TestEngine::Get().Bind(2);
  for (int32_t round = 0; round < 20; ++round) {
    TestConcurrentMap<JenkinsMap> m(32, 8, 2);
    const int32_t value = 0;
    ASSERT_EQ(ConcurrentMapAdd<JenkinsMap>(m.map, 1, &value, 0, 2), AddResult::kAdded);  // map in use
    m.map->allocated_count = 32;                                                         // no never-used slot left
    m.head(0) = kFreeListEmpty;
    m.head(1) = kFreeListRefilling;
    std::atomic<bool> started{false};
    int32_t taken = -100;
    std::thread taker([&] {
      started.store(true);
      taken = ConcurrentMapTakeSlot(m.map, 0, 2);
    });
    while (!started.load())
      std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let the taker reach its steal pass
    m.map->next[20] = -1;
    __atomic_store_n(&m.head(1), 20, __ATOMIC_RELEASE);
    taker.join();
    EXPECT_EQ(taken, 20) << "round " << round;
  }
}

// Two workers race on the same new keys: exactly one add of each key wins and the loser's slot goes
// back to its own list.
TEST(ConcurrentMapStress, SameKeyRaceLeaksNoSlot) {
  TestEngine::Get().Bind(2);
  for (int32_t round = 0; round < 100; ++round) {
    TestConcurrentMap<JenkinsMap> m(64, 1, 2);
    std::atomic<int32_t> wins{0};
    RoundBarrier start(2);
    auto add = [&](int32_t thread) {
      start.ArriveAndWait();
      for (int32_t k = 0; k < 32; ++k) {
        if (ConcurrentMapTryAdd<JenkinsMap>(m.map, k, &thread, thread, 2)) wins.fetch_add(1);
      }
    };
    std::thread a(add, 0), b(add, 1);
    a.join();
    b.join();
    ASSERT_EQ(wins.load(), 32);
    const size_t free_slots = FreeListSlots(m.map, 0).size() + FreeListSlots(m.map, 1).size();
    const int32_t used = m.map->allocated_count < 64 ? m.map->allocated_count : 64;
    ASSERT_EQ(int32_t(free_slots) + 32, used);
  }
}

}  // namespace
}  // namespace ks::jobs::test
