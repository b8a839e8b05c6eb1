// Single-thread behaviour of the key hashes, the concurrent map record and the plain map.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "allocators/allocators.h"
#include "containers/dispose.h"
#include "maps/tests/map_test_support.h"

namespace ks::jobs::test {
namespace {

using namespace KS_VARIANT_NS;

using IdMap = IdentityKeys<int32_t, 4>;
using JenkinsMap = JenkinsKeys<4>;

// Reference hash written independently: 64-bit arithmetic masked to 32 bits after every step.
uint32_t ReferenceJenkins(uint32_t key) {
  // Masking every left shift and every sum to 32 bits makes each step act like 32-bit unsigned
  // wraparound, so the right shifts below never pull in bits above bit 31.
  uint64_t h = key;
  const uint64_t m = 0xffffffffull;
  h = (h + 0x7ed55d16ull + ((h << 12) & m)) & m;
  h = (h ^ 0xc761c23cull ^ (h >> 19)) & m;
  h = (h + 0x165667b1ull + ((h << 5) & m)) & m;
  // Unlike the other steps, the sum and the shift both read the old h and are combined with XOR,
  // not added.
  h = ((h + 0xd3a2646cull) & m) ^ ((h << 9) & m);
  h = (h + 0xfd7046c5ull + ((h << 3) & m)) & m;
  h = (h ^ 0xb55a4f09ull ^ (h >> 16)) & m;
  return uint32_t(h);
}

TEST(MapKeys, JenkinsHashMatchesReference) {
  // The fixed keys cover zero, both sides of the sign bit and all-ones, where signed and unsigned
  // handling would differ.
  std::vector<uint32_t> keys = {0, 1, 2, 0x7fffffff, 0x80000000u, 0x80000001u, 0xffffffffu, 12345, 0xdeadbeefu};
  // A fixed seed makes the 1000 random keys the same on every run, and a failing key is printed in
  // hex.
  std::mt19937 rng(7);
  for (int i = 0; i < 1000; ++i)
    keys.push_back(rng());
  for (uint32_t key : keys)
    EXPECT_EQ(JenkinsHash32(key), ReferenceJenkins(key)) << std::hex << key;
  // Bucket choice uses the signed result ANDed with the mask: same bits as the unsigned one.
  EXPECT_EQ(int32_t(JenkinsHash32(0x80000000u)) & 63, int32_t(ReferenceJenkins(0x80000000u) & 63));
}

TEST(MapKeys, EdgeKeyIsUndirected) {
  struct Case {
    int32_t a, b;
    uint32_t high, low;
  };
  // Each case gives the expected high and low halves. The larger argument, compared as unsigned,
  // goes high. So -1 (0xffffffff) ranks above 2, and the int32 minimum (0x80000000) ranks above 5.
  const Case cases[] = {
      {7, 3, 3, 7}, {3, 7, 3, 7}, {0, 0, 0, 0}, {5, int32_t(0x80000000u), 0x80000000u, 5}, {-1, 2, 0xffffffffu, 2},
  };
  for (const Case& c : cases) {
    const uint64_t key = EdgeKey(c.a, c.b);
    EXPECT_EQ(uint32_t(key >> 32), c.high);
    EXPECT_EQ(uint32_t(key), c.low);
    // Swapping the arguments gives the same key, so both directions of an edge land on one map
    // entry.
    EXPECT_EQ(key, EdgeKey(c.b, c.a));
  }
  // Pins the bucket of the edge (3, 7) under a 16-bucket mask, so any change to the edge hash
  // shows up here.
  EXPECT_EQ(EdgeKeys<8>::Hash(EdgeKey(7, 3)) & 15u, 4u);
}

TEST(ConcurrentMap, RefillsSmallMapsSixteenSlotsAtATime) {
  TestEngine::Get().Bind(4);
  TestConcurrentMap<IdMap> m(20, 8, 4);
  std::vector<int32_t> taken;
  // The first take on thread 0's empty list claims never-used slots 0..15, returns 0 and lists
  // 1..15. The next fifteen takes pop them in slot order, and the sixteenth leaves the head at -1.
  for (int i = 0; i < 16; ++i)
    taken.push_back(ConcurrentMapTakeSlot(m.map, 0, 4));
  EXPECT_EQ(m.map->allocated_count, 16);
  EXPECT_EQ(m.head(0), -1);
  for (int i = 0; i < 4; ++i)
    taken.push_back(ConcurrentMapTakeSlot(m.map, 0, 4));
  EXPECT_EQ(m.map->allocated_count, 20);  // the last range stops at the capacity
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(taken[i], i);
  EXPECT_EQ(m.head(0), -1);
  // With no never-used slot left and every list empty, the take reports kNoSlot and does not move
  // the count.
  EXPECT_EQ(ConcurrentMapTakeSlot(m.map, 0, 4), kNoSlot);
  EXPECT_EQ(m.map->allocated_count, 20);
}

// Per-call adds refill their list as the bulk adder takes its ranges: a quarter of the thread's
// share of the never-used slots left (at least 16, at most 4096), never past the capacity.
TEST(ConcurrentMap, RefillsLargeMapsWithShrinkingRanges) {
  TestEngine::Get().Bind(2);
  struct Case {
    int32_t capacity, allocated, threads, range;
  };
  // Worked ranges. (10000-16)/2 threads/4 = 1248. 1000 left gives 1000/2/4 = 125. 50 left gives 6,
  // raised to 16. 10 left caps 16 at 10. 1000-16 = 984 over 64 threads gives 984/64/4 = 3, raised
  // to 16.
  const Case cases[] = {
      {10000, 16, 2, (10000 - 16) / 8},  // a quarter of a half of what is left
      {100000, 16, 2, 4096},             // at most 4096
      {100000, 99000, 2, 125},           // shrinking as the map fills
      {100000, 99950, 2, 16},            // at least 16
      {100000, 99990, 2, 10},            // but never past the capacity
      {100000, 99999, 2, 1},             // the last slot alone leaves the list empty
      {1000, 16, 64, 16},                // many thread indexes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    SCOPED_TRACE(c.allocated);
    TestConcurrentMap<JenkinsMap> m(c.capacity, 64, c.threads);
    // Setting the count and marking every head empty puts the map in the state a refill meets,
    // without running the earlier adds.
    m.map->allocated_count = c.allocated;
    for (int32_t t = 0; t < c.threads; ++t)
      m.head(t) = kFreeListEmpty;
    // The take hands out the first never-used slot, which equals the old count. The rest of its
    // range, count+1 up to count+range-1, goes onto thread 1's list in ascending order.
    ASSERT_EQ(ConcurrentMapTakeSlot(m.map, 1, c.threads), c.allocated);
    EXPECT_EQ(m.map->allocated_count, c.allocated + c.range);
    const std::vector<int32_t> listed = FreeListSlots(m.map, 1);
    ASSERT_EQ(listed.size(), size_t(c.range - 1));
    for (size_t i = 0; i < listed.size(); ++i)
      EXPECT_EQ(listed[i], c.allocated + 1 + int32_t(i));
  }
  // Adds that fill a large map use every slot once, and the count ends at the capacity.
  TestConcurrentMap<JenkinsMap> m(5000, 8192, 3);
  std::vector<int32_t> used(5000, 0);
  for (int32_t k = 0; k < 5000; ++k) {
    // Thread indexes k % 3 spread the adds over three lists, so later adds also take from lists
    // other than their own.
    ASSERT_EQ(ConcurrentMapAdd<JenkinsMap>(m.map, k, &k, k % 3, 3), AddResult::kAdded) << k;
    const int32_t slot = ConcurrentMapFind<JenkinsMap>(m.map, k);
    ASSERT_GE(slot, 0);
    ++used[size_t(slot)];
  }
  EXPECT_EQ(m.map->allocated_count, 5000);
  // Each of the 5000 slots is found under exactly one key, so no slot was handed out twice or
  // skipped.
  EXPECT_EQ(std::count(used.begin(), used.end(), 1), 5000);
  const int32_t value = 1;
  // With every slot in use, one more add reports kFull and leaves the count at the capacity.
  EXPECT_EQ(ConcurrentMapAdd<JenkinsMap>(m.map, 9999, &value, 0, 3, 0), AddResult::kFull);
  EXPECT_EQ(m.map->allocated_count, 5000);
  // Checks the engine's canaries, so no write ran past a block the engine handed out.
  TestEngine::Get().CheckAllCanaries();
}

// Capacity 17: the first take claims 0..15. Once those are used, the last take has a range of one
// slot, returns 16 and leaves thread 1's head at -1.
TEST(ConcurrentMap, LastSingleSlotEmptiesTheHead) {
  TestEngine::Get().Bind(2);
  TestConcurrentMap<IdMap> m(17, 8, 2);
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(ConcurrentMapTakeSlot(m.map, 1, 2), i);
  EXPECT_EQ(ConcurrentMapTakeSlot(m.map, 1, 2), 16);
  EXPECT_EQ(m.head(1), -1);
  EXPECT_EQ(ConcurrentMapTakeSlot(m.map, 1, 2), kNoSlot);
}

TEST(ConcurrentMap, StealsFromOtherThreadsInOrder) {
  TestEngine::Get().Bind(4);
  TestConcurrentMap<IdMap> m(32, 8, 4);
  // Capacity 32 over 4 threads: (32-0)/4/4 = 2, raised to 16, so each of the first two takes
  // claims a whole range of 16.
  EXPECT_EQ(ConcurrentMapTakeSlot(m.map, 2, 4), 0);   // thread 2 keeps 1..15
  EXPECT_EQ(ConcurrentMapTakeSlot(m.map, 3, 4), 16);  // thread 3 keeps 17..31
  EXPECT_EQ(ConcurrentMapTakeSlot(m.map, 1, 4), 1);   // never-used range gone: visits 2 first
  EXPECT_EQ(ConcurrentMapTakeSlot(m.map, 0, 4), 2);   // visits 1 (empty), then 2
  // The two steals popped slots 1 and 2 from the front of thread 2's list, leaving 3 at its head.
  EXPECT_EQ(m.head(2), 3);
}

TEST(ConcurrentMap, ABulkAdderTakesRangesAndLeavesTheirRestOnItsList) {
  TestEngine::Get().Bind(2);
  TestConcurrentMap<JenkinsMap> m(10000, 16384, 2);
  {
    // The adder belongs to thread 0 of 2 threads. Its remaining ranges go back to thread 0's list
    // when it leaves scope at the closing brace.
    ConcurrentMapAdder<JenkinsMap> adder(m.map, 0, 2, true);
    for (int32_t k = 0; k < 100; ++k)
      ASSERT_EQ(adder.Add(k, &k), AddResult::kAdded);
    // A key already present reports kPresent; only the result is checked here.
    EXPECT_EQ(adder.Add(7, &m), AddResult::kPresent);
    // The first 16 slots as a first add takes them, then a quarter of thread 0's share of the rest.
    EXPECT_EQ(m.map->allocated_count, 16 + (10000 - 16) / 8);
    // The rest of the range waits on thread 0's list, where the other threads can take from it.
    EXPECT_EQ(m.head(0), 100);
  }
  // After the adder is gone, thread 0's list holds the range it did not use: 16 + 1248 - 100 =
  // 1164 slots.
  EXPECT_EQ(FreeListSlots(m.map, 0).size(), size_t(16 + (10000 - 16) / 8 - 100));
  for (int32_t k = 0; k < 100; ++k) {
    const int32_t slot = ConcurrentMapFind<JenkinsMap>(m.map, k);
    // The bulk adds took slots in ascending order, so key k sits in slot k and stores k as its
    // value.
    EXPECT_EQ(slot, k);
    EXPECT_EQ(static_cast<int32_t*>(m.map->values)[slot], k);
  }
  // Per-call adds of thread 0 go on from its list.
  const int32_t value = 5;
  EXPECT_EQ(ConcurrentMapAdd<JenkinsMap>(m.map, 500, &value, 0, 2), AddResult::kAdded);
  // Slot 100 was the head of thread 0's list, so the next per-call add of thread 0 pops it.
  EXPECT_EQ(ConcurrentMapFind<JenkinsMap>(m.map, 500), 100);
}

TEST(ConcurrentMap, TryAddRefusesPresentKeysAndFailsWhenFull) {
  TestEngine::Get().Bind(4);
  TestConcurrentMap<JenkinsMap> m(8, 4, 4);
  // Eight adds over four thread indexes use all 8 slots. The first range is capped at the
  // capacity, so later adds must take slots from other threads' lists.
  for (int32_t k = 0; k < 8; ++k) {
    const int32_t value = k * 10;
    EXPECT_EQ(ConcurrentMapAdd<JenkinsMap>(m.map, k, &value, k % 4, 4), AddResult::kAdded);
  }
  const int32_t other = 99;
  // kPresent leaves the stored value of key 3 at 30, as the loop below confirms.
  EXPECT_EQ(ConcurrentMapAdd<JenkinsMap>(m.map, 3, &other, 0, 4), AddResult::kPresent);
  EXPECT_EQ(ConcurrentMapAdd<JenkinsMap>(m.map, 100, &other, 0, 4), AddResult::kFull);
  for (int32_t k = 0; k < 8; ++k) {
    const int32_t slot = ConcurrentMapFind<JenkinsMap>(m.map, k);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(static_cast<int32_t*>(m.map->values)[slot], k * 10);
  }
  EXPECT_EQ(ConcurrentMapFind<JenkinsMap>(m.map, 100), kNoSlot);
}

TEST(ConcurrentMap, NeverUsedMapAnswersAbsentWhateverItsBuckets) {
  TestEngine::Get().Bind(1);
  TestConcurrentMap<IdMap> m(4, 4, 1);
  // 16 bytes covers the four 4-byte buckets with garbage that a map which has never handed out a
  // slot must not follow.
  memset(m.map->buckets, 0x11, 16);  // unfilled memory
  EXPECT_EQ(ConcurrentMapFind<IdMap>(m.map, 5), kNoSlot);
  EXPECT_EQ(ConcurrentMapRemove<IdMap>(m.map, 5, true), 0);
  const int32_t value = 1;
  EXPECT_FALSE(ConcurrentMapRemovePair<IdMap>(m.map, 5, &value));
  // The first growing add takes slot 0 and does not link it to the garbage the bucket held.
  ASSERT_TRUE(ConcurrentMapAddGrowing<IdMap>(m.map, 5, &value, kAllocatorPersistent, 1));
  EXPECT_EQ(ConcurrentMapFind<IdMap>(m.map, 5), 0);
  EXPECT_EQ(m.map->next[0], -1);  // no chain through the unfilled buckets
  // Key 1 is absent even though slot 0 now holds a real entry.
  EXPECT_EQ(ConcurrentMapFind<IdMap>(m.map, 1), kNoSlot);
}

TEST(ConcurrentMap, ACycleThroughUnfilledLinksEndsTheWalk) {
  TestEngine::Get().Bind(1);
  TestConcurrentMap<IdMap> m(4, 1, 1);
  // One bucket with a hand-made loop: the bucket points at 2, then 2 -> 3 -> 2, holding keys 10
  // and 11.
  m.map->allocated_count = 4;
  m.map->buckets[0] = 2;
  m.map->next[2] = 3;
  m.map->next[3] = 2;
  static_cast<int32_t*>(m.map->keys)[2] = 10;
  static_cast<int32_t*>(m.map->keys)[3] = 11;
  // A missing key ends the walk instead of circling the loop forever. A key inside the loop is
  // still found.
  EXPECT_EQ(ConcurrentMapFind<IdMap>(m.map, 12), kNoSlot);
  EXPECT_EQ(ConcurrentMapFind<IdMap>(m.map, 11), 3);
}

TEST(ConcurrentMap, RemoveAllPushesEverySlotLastRemovedFirst) {
  TestEngine::Get().Bind(2);
  TestConcurrentMap<IdMap> m(4, 4, 2);
  const int32_t values[] = {1, 2, 3, 4};
  // Bucket of 8 with mask 3 is 0; key 4 shares it.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(ConcurrentMapAddGrowingMulti<IdMap>(m.map, 8, &values[i], 4, 2));
  ASSERT_TRUE(ConcurrentMapAddGrowingMulti<IdMap>(m.map, 4, &values[3], 4, 2));
  // Chain order is newest first: 3 (key 4), 2, 1, 0.
  EXPECT_EQ(ConcurrentMapRemove<IdMap>(m.map, 8, true), 3);
  EXPECT_EQ(FreeListSlots(m.map, 0), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(ConcurrentMapFind<IdMap>(m.map, 8), kNoSlot);
  EXPECT_EQ(ConcurrentMapFind<IdMap>(m.map, 4), 3);
  // Slot 3 (key 4) now ends the bucket's chain, since every entry after it was removed.
  EXPECT_EQ(m.map->next[3], -1);
  TestEngine::Get().CheckAllCanaries();
}

TEST(ConcurrentMap, RemoveFirstAndRemovePair) {
  TestEngine::Get().Bind(1);
  TestConcurrentMap<IdMap> m(16, 4, 1);
  // Values 10..13 under key 7 fill slots 0..3; each growing add takes one slot.
  for (int32_t v = 10; v < 14; ++v)
    ASSERT_TRUE(ConcurrentMapAddGrowingMulti<IdMap>(m.map, 7, &v, 4, 1));
  const int32_t eleven = 11;
  // RemovePair removes the entry whose key and value both match: slot 1, holding 11. Repeating it
  // finds nothing.
  EXPECT_TRUE(ConcurrentMapRemovePair<IdMap>(m.map, 7, &eleven));
  EXPECT_FALSE(ConcurrentMapRemovePair<IdMap>(m.map, 7, &eleven));
  EXPECT_EQ(ConcurrentMapRemove<IdMap>(m.map, 7, false), 1);  // the newest: 13
  std::vector<int32_t> left;
  for (int32_t s = ConcurrentMapFind<IdMap>(m.map, 7); s >= 0; s = ConcurrentMapFindNext<IdMap>(m.map, 7, s)) {
    left.push_back(static_cast<int32_t*>(m.map->values)[s]);
  }
  EXPECT_EQ(left, (std::vector<int32_t>{12, 10}));
  // Slot 3 was freed last, so it sits before slot 1 on thread 0's list.
  EXPECT_EQ(FreeListSlots(m.map, 0), (std::vector<int32_t>{3, 1}));
}

// Starting from an empty record, each full growing add doubles the capacity: 1, 2, 4, …, 1024 for
// 1000 keys, with twice as many buckets as slots (mask 2047).
TEST(ConcurrentMap, GrowingAddDoublesAndKeepsEverything) {
  TestEngine::Get().Bind(3);
  TestConcurrentMap<JenkinsMap> m(0, 0, 3);
  std::vector<int32_t> capacities;
  for (int32_t k = 0; k < 1000; ++k) {
    const int32_t value = k + 1;
    ASSERT_TRUE(ConcurrentMapAddGrowing<JenkinsMap>(m.map, k * 7, &value, kAllocatorPersistent, 3));
    if (capacities.empty() || capacities.back() != m.map->capacity) capacities.push_back(m.map->capacity);
    // A second growing add of the same key returns false and does not store a duplicate.
    EXPECT_FALSE(ConcurrentMapAddGrowing<JenkinsMap>(m.map, k * 7, &value, kAllocatorPersistent, 3));
  }
  EXPECT_EQ(capacities.front(), 1);
  EXPECT_EQ(capacities.back(), 1024);
  EXPECT_EQ(m.map->bucket_mask, 2047);
  for (int32_t k = 0; k < 1000; ++k) {
    const int32_t slot = ConcurrentMapFind<JenkinsMap>(m.map, k * 7);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(static_cast<int32_t*>(m.map->values)[slot], k + 1);
  }
  // Only the record and the newest storage block are alive, so each growth freed the block it
  // replaced.
  EXPECT_EQ(TestEngine::Get().LiveBlocks(), 2u);  // record and the current block: old blocks freed
  TestEngine::Get().CheckAllCanaries();
}

TEST(ConcurrentMap, AGrowthTargetDoublesSeveralTimesInOneRebuild) {
  TestEngine::Get().Bind(1);
  TestConcurrentMap<JenkinsMap> m(0, 0, 1);
  for (int32_t k = 0; k < 5; ++k)
    ASSERT_EQ(ConcurrentMapAddGrowingEx<JenkinsMap>(m.map, k, &k, kAllocatorPersistent, 1, true), AddResult::kAdded);
  // Five growing adds from empty double the capacity 1 -> 2 -> 4 -> 8.
  ASSERT_EQ(m.map->capacity, 8);
  // {target, capacity after the next growth}: never below one doubling, always the capacity times a power of two.
  for (const auto& [target, capacity] : {std::pair{0, 16}, std::pair{17, 32}, std::pair{65, 128}}) {
    // While free slots remain, even a huge target does not grow the map, as the message below
    // states.
    while (m.map->allocated_count < m.map->capacity) {
      const int32_t k = m.map->allocated_count;
      ASSERT_EQ(ConcurrentMapAddGrowingEx<JenkinsMap>(m.map, k, &k, kAllocatorPersistent, 1, true, 1 << 20),
                AddResult::kAdded)
          << "a map with free slots does not grow";
    }
    // Adding at full capacity grows the map. Target 0 still doubles 8 to 16. Target 17 doubles 16
    // to 32. Target 65 needs two doublings, 32 -> 64 -> 128, in one rebuild.
    const int32_t k = m.map->capacity;
    ASSERT_EQ(ConcurrentMapAddGrowingEx<JenkinsMap>(m.map, k, &k, kAllocatorPersistent, 1, true, target),
              AddResult::kAdded);
    EXPECT_EQ(m.map->capacity, capacity) << target;
    EXPECT_EQ(m.map->bucket_mask, 2 * capacity - 1);
  }
  // Keys 0..32 were added across the three growths, and each rebuild kept all of them.
  for (int32_t k = 0; k <= 32; ++k) {
    const int32_t slot = ConcurrentMapFind<JenkinsMap>(m.map, k);
    ASSERT_GE(slot, 0) << k;
    EXPECT_EQ(static_cast<int32_t*>(m.map->values)[slot], k);
  }
  EXPECT_EQ(TestEngine::Get().LiveBlocks(), 2u);
  TestEngine::Get().CheckAllCanaries();
}

TEST(ConcurrentMap, GrowingAddTakesOtherThreadsSlotsBeforeGrowing) {
  TestEngine::Get().Bind(3);
  TestConcurrentMap<IdMap> m(4, 8, 3);
  // The never-used range is used up and thread 2's list holds 1 -> 3, so the add must take a slot
  // from another thread before growing.
  m.map->allocated_count = 4;  // slots all handed out; thread 2 holds 1 and 3
  m.head(2) = 1;
  m.map->next[1] = 3;
  m.map->next[3] = -1;
  const int32_t value = 5;
  ASSERT_TRUE(ConcurrentMapAddGrowing<IdMap>(m.map, 9, &value, 4, 3));
  // The add popped slot 1 from thread 2's list and left the capacity at 4.
  EXPECT_EQ(ConcurrentMapFind<IdMap>(m.map, 9), 1);
  EXPECT_EQ(m.head(2), 3);
  EXPECT_EQ(m.map->capacity, 4);
}

TEST(ConcurrentMap, ResizeRechainsAndKeepsFreeLists) {
  TestEngine::Get().Bind(2);
  TestConcurrentMap<IdMap> m(0, 0, 2);
  for (int32_t k = 0; k < 8; ++k)
    ASSERT_TRUE(ConcurrentMapAddGrowing<IdMap>(m.map, k, &k, 4, 2));
  // Removing key 3 puts slot 3 on thread 0's list; the resize must keep that list as it is.
  ASSERT_EQ(ConcurrentMapRemove<IdMap>(m.map, 3, false), 1);
  ConcurrentMapResize<IdMap>(m.map, 64, 100, 4);
  EXPECT_EQ(m.map->capacity, 64);
  // A bucket request of 100 ends here as mask 127, i.e. 128 buckets.
  EXPECT_EQ(m.map->bucket_mask, 127);
  EXPECT_EQ(m.map->allocated_count, 8);
  EXPECT_EQ(FreeListSlots(m.map, 0), (std::vector<int32_t>{3}));
  for (int32_t k = 0; k < 8; ++k)
    EXPECT_EQ(ConcurrentMapFind<IdMap>(m.map, k) >= 0, k != 3) << k;
  TestEngine::Get().CheckAllCanaries();
}

struct DrawLikeKey {
  int32_t words[15];
};
struct WideKeys {
  using Key = DrawLikeKey;
  static constexpr uint32_t kValueSize = 48;
  static uint32_t Hash(const Key& key) {
    uint32_t h = 0;
    // For the keys used below, all words are zero except the last, so the hash is just that word
    // (e.g. 5 for i = 5). Larger words wrap mod 2^32.
    for (int32_t w : key.words)
      h = h * 23 + uint32_t(w);
    return h;
  }
  static bool Equal(const Key& a, const Key& b) {
    for (int32_t i = 0; i < 15; ++i)
      if (a.words[i] != b.words[i]) return false;
    return true;
  }
};

// A key with padding after its last field: equal keys may differ in the padding bytes.
struct PaddedKey {
  // 8 + 4 bytes of fields, padded to 16 by the 8-byte alignment of id, which the static_assert
  // pins.
  int64_t id;
  int32_t part;
};
static_assert(sizeof(PaddedKey) == 16);
struct PaddedKeys {
  using Key = PaddedKey;
  static constexpr uint32_t kValueSize = 4;
  // Hash and Equal read only the two fields, never the four padding bytes.
  static uint32_t Hash(const Key& key) { return uint32_t(key.id) * 31 + uint32_t(key.part); }
  static bool Equal(const Key& a, const Key& b) { return a.id == b.id && a.part == b.part; }
};

// The same key with the given byte in its padding.
PaddedKey PaddedKeyWith(int64_t id, int32_t part, uint8_t padding) {
  PaddedKey key;
  // Filling the whole struct before assigning the fields leaves the padding byte in the four
  // trailing bytes.
  memset(&key, padding, sizeof(key));
  key.id = id;
  key.part = part;
  return key;
}

TEST(MapKeys, KeysCompareByFieldsNotPadding) {
  TestEngine::Get().Bind(2);
  TestConcurrentMap<PaddedKeys> m(32, 16, 2);
  HashMapData plain;
  HashMapCreate<PaddedKeys>(&plain, 32, 4, kAllocatorTemp);
  for (int32_t i = 0; i < 16; ++i) {
    // Both maps store the keys with zero padding; the probes below use other padding bytes.
    ASSERT_EQ(ConcurrentMapAdd<PaddedKeys>(m.map, PaddedKeyWith(i, -i, 0x00), &i, i & 1, 2), AddResult::kAdded);
    ASSERT_GE(HashMapAdd<PaddedKeys>(&plain, PaddedKeyWith(i, -i, 0x00)), 0);
  }
  for (int32_t i = 0; i < 16; ++i) {
    const PaddedKey probe = PaddedKeyWith(i, -i, 0xcd);
    EXPECT_GE(ConcurrentMapFind<PaddedKeys>(m.map, probe), 0) << i;
    EXPECT_EQ(ConcurrentMapAdd<PaddedKeys>(m.map, probe, &i, 0, 2), AddResult::kPresent) << i;
    EXPECT_EQ(HashMapAdd<PaddedKeys>(&plain, probe), kHashMapPresent) << i;
    // Same id with a different part is another key.
    EXPECT_EQ(ConcurrentMapFind<PaddedKeys>(m.map, PaddedKeyWith(i, i + 1, 0x00)), kNoSlot) << i;
  }
  // A removal probe with padding 0x77 still matches the stored key in both maps.
  EXPECT_EQ(ConcurrentMapRemove<PaddedKeys>(m.map, PaddedKeyWith(3, -3, 0x77), true), 1);
  EXPECT_TRUE(HashMapRemove<PaddedKeys>(&plain, PaddedKeyWith(3, -3, 0x77)));
  EXPECT_EQ(ConcurrentMapFind<PaddedKeys>(m.map, PaddedKeyWith(3, -3, 0x00)), kNoSlot);
  EXPECT_LT(HashMapFind<PaddedKeys>(&plain, PaddedKeyWith(3, -3, 0x00)), 0);
  TestEngine::Get().CheckAllCanaries();
  // The plain map's storage is returned to the engine through its values pointer.
  TestEngine::Get().Free(plain.values);
}

TEST(ConcurrentMap, GrowingStopsAtItsLargestCapacity) {
  TestEngine::Get().Bind(2);
  TestConcurrentMap<IdMap> m(0, 1, 2);
  m.map->capacity = kLargestGrowingCapacity;  // every slot handed out, none free: no block behind it
  m.map->allocated_count = kLargestGrowingCapacity;
  const size_t blocks = TestEngine::Get().LiveBlocks();
  const int32_t value = 1;
  // At the largest growing capacity, with no free slot, the growing add reports kFull instead of
  // growing, and allocates no block.
  EXPECT_EQ(ConcurrentMapAddGrowingEx<IdMap>(m.map, 5, &value, 4, 2, false), AddResult::kFull);
  EXPECT_EQ(m.map->capacity, kLargestGrowingCapacity);
  EXPECT_EQ(TestEngine::Get().LiveBlocks(), blocks);
  // Capacity goes back to 0 before teardown, since no block of that size stands behind the record.
  m.map->capacity = 0;
}

TEST(ConcurrentMap, ShrinkingKeepsOnlyWhatFits) {
  TestEngine::Get().Bind(1);
  TestConcurrentMap<IdMap> m(8, 4, 1);
  for (int32_t k = 0; k < 8; ++k)
    ASSERT_TRUE(ConcurrentMapAddGrowing<IdMap>(m.map, k, &k, 4, 1));
  // Shrinking to 4 slots keeps the entries in slots 0..3, keys 0..3, and drops the rest.
  ConcurrentMapResize<IdMap>(m.map, 4, 4, 4);
  for (int32_t k = 0; k < 8; ++k)
    EXPECT_EQ(ConcurrentMapFind<IdMap>(m.map, k) >= 0, k < 4) << k;
  EXPECT_EQ(m.map->allocated_count, 4);
  TestEngine::Get().CheckAllCanaries();
}

TEST(ConcurrentMap, WideKeysAndValues) {
  TestEngine::Get().Bind(2);
  TestConcurrentMap<WideKeys> m(64, 16, 2);
  for (int32_t i = 0; i < 64; ++i) {
    DrawLikeKey key{};
    key.words[14] = i;
    uint8_t value[48];
    // Every byte of the 48-byte value is i, so reading byte 47 checks that the whole value was
    // copied.
    memset(value, i, sizeof(value));
    ASSERT_EQ(ConcurrentMapAdd<WideKeys>(m.map, key, value, i & 1, 2), AddResult::kAdded);
  }
  for (int32_t i = 0; i < 64; ++i) {
    DrawLikeKey key{};
    key.words[14] = i;
    const int32_t slot = ConcurrentMapFind<WideKeys>(m.map, key);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(MapValue<WideKeys>(m.map, slot)[47], uint8_t(i));
  }
  TestEngine::Get().CheckAllCanaries();
}

TEST(ConcurrentMap, BlockSizesDoNotWrap) {
  const auto layout = ConcurrentMapLayoutFor(int64_t(1) << 28, int64_t(1) << 29, 4, 4);
  // 2^28 slots times three 4-byte entries, plus 2^29 buckets times 4 bytes, give 5·2^30 bytes.
  // That is above 2^32, so the sum must not wrap in 32 bits.
  EXPECT_EQ(layout.total_bytes, (uint64_t(3) << 30) + (uint64_t(1) << 31));
  // The plain map's block size at its largest capacity also exceeds 2^32 and must be computed in
  // 64 bits.
  EXPECT_GT(HashMapBlockBytes<EdgeKeys<8>>(kLargestHashMapCapacity, int64_t(1) << 30, 8), uint64_t(1) << 32);
}

using EdgeMap = EdgeKeys<8>;

TEST(HashMap, GrowsOnlyWhenNoSlotIsLeft) {
  TestEngine::Get().Bind(1);
  HashMapData map;
  // A request for 10 slots starts at 256 slots and 512 buckets.
  HashMapCreate<IdMap>(&map, 10, 4, kAllocatorTemp);
  EXPECT_EQ(map.capacity, 256);
  EXPECT_EQ(map.bucket_count, 512);
  for (int32_t k = 0; k < 256; ++k) {
    // Keys k*3 land in slots 0..255 in order, and each value records k.
    const int32_t slot = HashMapTryAdd<IdMap>(&map, k * 3);
    ASSERT_EQ(slot, k);
    *reinterpret_cast<int32_t*>(HashMapValue(&map, slot)) = k;
  }
  EXPECT_EQ(map.capacity, 256);
  // TryAdd of a key already present returns -1 and does not grow the map.
  EXPECT_EQ(HashMapTryAdd<IdMap>(&map, 3), -1);
  // Only an add with no slot left grows: 256 -> 512 slots, 512 -> 1024 buckets, and all values
  // stay with their keys.
  const int32_t slot = HashMapTryAdd<IdMap>(&map, 100000);
  ASSERT_GE(slot, 0);
  EXPECT_EQ(map.capacity, 512);
  EXPECT_EQ(map.bucket_count, 1024);
  EXPECT_EQ(map.count, 257);
  for (int32_t k = 0; k < 256; ++k) {
    const int32_t s = HashMapFind<IdMap>(&map, k * 3);
    ASSERT_GE(s, 0);
    EXPECT_EQ(*reinterpret_cast<int32_t*>(HashMapValue(&map, s)), k);
  }
  TestEngine::Get().CheckAllCanaries();
  TestEngine::Get().Free(map.values);
}

TEST(HashMap, RemoveReusesTheFreedSlot) {
  TestEngine::Get().Bind(1);
  HashMapData map;
  HashMapCreate<EdgeMap>(&map, 4, 8, kAllocatorTemp);
  ASSERT_EQ(HashMapTryAdd<EdgeMap>(&map, EdgeKey(7, 3)), 0);
  ASSERT_EQ(HashMapTryAdd<EdgeMap>(&map, EdgeKey(1, 2)), 1);
  // EdgeKey(3, 7) equals EdgeKey(7, 3), so this add finds slot 0 already taken by that edge and
  // returns -1.
  EXPECT_EQ(HashMapTryAdd<EdgeMap>(&map, EdgeKey(3, 7)), -1);
  EXPECT_TRUE(HashMapRemove<EdgeMap>(&map, EdgeKey(3, 7)));
  EXPECT_FALSE(HashMapRemove<EdgeMap>(&map, EdgeKey(3, 7)));
  EXPECT_EQ(map.count, 1);
  EXPECT_EQ(HashMapFind<EdgeMap>(&map, EdgeKey(7, 3)), -1);
  // The freed slot 0 is reused before never-used slot 2.
  EXPECT_EQ(HashMapTryAdd<EdgeMap>(&map, EdgeKey(9, 9)), 0);
  EXPECT_EQ(HashMapFind<EdgeMap>(&map, EdgeKey(2, 1)), 1);
  TestEngine::Get().Free(map.values);
}

TEST(HashMap, FullMapAtLargestCapacityIsReported) {
  TestEngine::Get().Bind(1);
  // A hand-filled record: every slot counted as used, no free slot and no buckets, so no storage
  // exists to free.
  HashMapData map = {};
  map.value_size = 4;
  map.capacity = kLargestHashMapCapacity;  // pretend: every slot used, no free slot
  map.allocated_index = kLargestHashMapCapacity;
  map.first_free = -1;
  map.bucket_count = 0;
  // At the largest capacity, Add reports kHashMapFull and TryAdd returns -1 instead of growing.
  EXPECT_EQ(HashMapAdd<IdMap>(&map, 5), kHashMapFull);
  EXPECT_EQ(HashMapTryAdd<IdMap>(&map, 5), -1);
}

TEST(HashMap, NeverUsedMapIgnoresItsBuckets) {
  TestEngine::Get().Bind(1);
  HashMapData map;
  HashMapCreate<IdMap>(&map, 1, 4, kAllocatorTemp);
  // Garbage buckets and a bogus first_free of 77 must both be ignored by a map that has never
  // added.
  memset(map.buckets, 0x22, uint64_t(map.bucket_count) * 4);
  map.first_free = 77;
  EXPECT_EQ(HashMapFind<IdMap>(&map, 4), -1);
  // The first add takes slot 0, not the bogus free slot 77.
  EXPECT_EQ(HashMapTryAdd<IdMap>(&map, 4), 0);
  EXPECT_EQ(HashMapFind<IdMap>(&map, 4), 0);
  EXPECT_EQ(HashMapFind<IdMap>(&map, 5), -1);
  TestEngine::Get().Free(map.values);
}

// The engine creates a map record zeroed: heads of 0 are not free lists, and the first adds must
// neither take slot 0 from them nor lose the key.
TEST(ConcurrentMap, NeverUsedMapWithZeroedHeads) {
  TestEngine::Get().Bind(2);
  {
    // Capacity 32, two threads, zeroed heads and links.
    TestConcurrentMap<JenkinsMap> m(32, 16, 2);
    m.head(0) = m.head(1) = 0;
    memset(m.map->next, 0, 32 * 4);
    const int32_t value = 7;
    ASSERT_EQ(ConcurrentMapAdd<JenkinsMap>(m.map, 100, &value, 0, 2), AddResult::kAdded);
    ASSERT_EQ(ConcurrentMapAdd<JenkinsMap>(m.map, 101, &value, 1, 2), AddResult::kAdded);
    EXPECT_GE(ConcurrentMapFind<JenkinsMap>(m.map, 100), 0);
    EXPECT_GE(ConcurrentMapFind<JenkinsMap>(m.map, 101), 0);
    // Each thread's first add claims its own fresh range of 16 instead of popping slot 0 from a
    // zeroed head.
    EXPECT_EQ(m.map->allocated_count, 32);  // two fresh ranges of 16, capped by the capacity
  }
  {
    TestConcurrentMap<IdMap> m(8, 8, 2);
    m.head(0) = m.head(1) = 0;
    memset(m.map->next, 0, 8 * 4);
    memset(m.map->buckets, 0, 8 * 4);
    for (int32_t k = 0; k < 3; ++k)
      ASSERT_TRUE(ConcurrentMapAddGrowing<IdMap>(m.map, k, &k, kAllocatorTemp, 2));
    EXPECT_EQ(m.map->allocated_count, 3);
    for (int32_t k = 0; k < 3; ++k)
      EXPECT_EQ(ConcurrentMapFind<IdMap>(m.map, k), k);
    // After the adds, both zeroed heads have been replaced by kFreeListEmpty.
    EXPECT_EQ(m.head(0), kFreeListEmpty);
    EXPECT_EQ(m.head(1), kFreeListEmpty);
  }
  TestEngine::Get().CheckAllCanaries();
}

// Every chain walk ends after at most capacity steps, even on a chain that loops.
TEST(ConcurrentMap, ChainWalksEndOnALoopingChain) {
  TestEngine::Get().Bind(1);
  TestConcurrentMap<IdMap> m(4, 1, 1);  // one bucket: every key in one chain
  for (int32_t k = 0; k < 4; ++k)
    ASSERT_TRUE(ConcurrentMapAddGrowing<IdMap>(m.map, k * 10, &k, kAllocatorTemp, 1));
  // Follow the single chain to its tail, then point the tail back at the head.
  int32_t last = m.map->buckets[0];
  while (m.map->next[last] >= 0)
    last = m.map->next[last];
  m.map->next[last] = m.map->buckets[0];  // the chain now loops
  const int32_t value = 99;
  EXPECT_EQ(ConcurrentMapFind<IdMap>(m.map, 5), kNoSlot);
  EXPECT_EQ(ConcurrentMapRemove<IdMap>(m.map, 5, true), 0);
  // Key 0 is stored with value 0, so the pair (0, 99) never matches and the walk must end on the
  // loop.
  EXPECT_FALSE(ConcurrentMapRemovePair<IdMap>(m.map, 0, &value));
  // The present-check walk ends, and with all 4 slots in use the add reports kFull.
  EXPECT_EQ(ConcurrentMapAdd<IdMap>(m.map, 5, &value, 0, 1, 0), AddResult::kFull);

  HashMapData plain;
  HashMapCreate<IdMap>(&plain, 4, 4, kAllocatorTemp);
  for (int32_t k = 0; k < 4; ++k)
    ASSERT_GE(HashMapAdd<IdMap>(&plain, k * 512), 0);  // one bucket of the 512
  int32_t tail = plain.buckets[0];
  while (plain.next[tail] >= 0)
    tail = plain.next[tail];
  plain.next[tail] = plain.buckets[0];
  EXPECT_LT(HashMapFind<IdMap>(&plain, 4 * 512), 0);
  EXPECT_FALSE(HashMapRemove<IdMap>(&plain, 4 * 512));
  // Resizing re-adds each entry by walking the looped chain; the walk stops and the count stays 4.
  HashMapResize<IdMap>(&plain, 512, 1024);  // the re-add walk ends too
  EXPECT_EQ(plain.count, 4);
  TestEngine::Get().Free(plain.values);
}

// A slab or bump allocator in the table serves the map blocks: growth and dispose describe each
// block as its allocation did, so the budget comes back to zero and the bump allocator takes the
// dispose's frees.
constexpr uint16_t kSlabIndex = 70, kBumpIndex = 71;

struct TableAllocators {
  // Owned table installed in the global slot for this object's lifetime; the destructor clears the
  // slot before freeing the table.
  AllocatorTable* table = nullptr;
  SlabAllocatorState slab = {};
  BumpAllocatorState bump = {};
  std::vector<uint8_t> slab_region, bump_region;
  // (2*32+1) slabs of 2^15 bytes; the extra one leaves room to move the base up to a 64-byte
  // boundary.
  TableAllocators() : slab_region((2 * 32 + 1) << 15), bump_region(1 << 20) {
    table = static_cast<AllocatorTable*>(calloc(1, sizeof(AllocatorTable)));
    AllocatorTableSlot = table;
    // Rounds the base up to 64 bytes: an address with remainder 10 moves by 54, one with remainder
    // 0 moves by 0.
    slab.base = slab_region.data() + (64 - reinterpret_cast<uintptr_t>(slab_region.data()) % 64) % 64;
    slab.log2_slab_size = 15;
    slab.bitmap_words = 2;
    slab.budget = int64_t(1) << 30;
    bump.base = bump_region.data() + (64 - reinterpret_cast<uintptr_t>(bump_region.data()) % 64) % 64;
    bump.capacity_factor_a = 1 << 10;
    bump.capacity_factor_b = (1 << 10) - 64;
    // Each entry pairs a try function with the state it works on, at the index the references
    // below name.
    table->entries[kSlabIndex] = {reinterpret_cast<AllocatorTryFn>(&x64_sse2::SlabAllocatorTry), &slab};
    table->entries[kBumpIndex] = {reinterpret_cast<AllocatorTryFn>(&x64_sse2::BumpAllocatorTry), &bump};
  }
  ~TableAllocators() {
    AllocatorTableSlot = nullptr;
    free(table);
  }
};

TEST(MapBlocks, TableAllocatorBudgetsBalanceAfterGrowthAndDispose) {
  TestEngine::Get().Bind(1);
  TableAllocators allocators;
  const AllocatorRef slab_word = MakeAllocatorRef(kSlabIndex, 0), bump_word = MakeAllocatorRef(kBumpIndex, 0);

  // The map record itself comes from the slab, so the dispose must return it there too.
  auto* map = static_cast<HashMapData*>(AllocateItems(slab_word, 1, 64, 6, true));
  HashMapCreate<IdMap>(map, 10, 4, slab_word);
  for (int32_t k = 0; k < 600; ++k)  // grows twice: 256 -> 512 -> 1024 slots
    ASSERT_GE(HashMapAdd<IdMap>(map, k), 0);
  EXPECT_EQ(map->capacity, 1024);
  // The dispose frees both the final 1024-slot storage and the record. A zero byte count and a
  // clear bitmap show each free named the size its allocation used.
  x64_sse2::HashMapDisposeJob(&map);
  EXPECT_EQ(allocators.slab.bytes_in_use, 0);
  EXPECT_EQ(allocators.slab.bitmap[0] | allocators.slab.bitmap[1], 0u);

  // The bump allocator frees only its newest block: the dispose frees the storage block first,
  // then the record, both accepted.
  map = static_cast<HashMapData*>(AllocateItems(bump_word, 1, 64, 6, true));
  HashMapCreate<EdgeMap>(map, 300, 8, bump_word);
  // More than the 64-byte record is used, so the storage block sits above the record in the bump
  // region.
  ASSERT_GT(allocators.bump.bytes_used, 64);
  x64_sse2::HashMapDisposeJob(&map);
  EXPECT_EQ(allocators.bump.bytes_used, 0);

  // The concurrent map's own growth on the slab allocator.
  TestConcurrentMap<IdMap> m(0, 0, 1);
  for (int32_t k = 0; k < 300; ++k)
    ASSERT_TRUE(ConcurrentMapAddGrowing<IdMap>(m.map, k, &k, slab_word, 1));
  // The block is returned with the layout size for the current capacity and buckets, matching what
  // growth allocated. Zero bytes in use then shows the earlier blocks were freed during growth.
  const auto layout = ConcurrentMapLayoutFor(m.map->capacity, int64_t(m.map->bucket_mask) + 1, 4, 4);
  FreeMapBlock(slab_word, m.map->values, layout.total_bytes);
  m.map->values = nullptr;
  EXPECT_EQ(allocators.slab.bytes_in_use, 0);
}

}  // namespace
}  // namespace ks::jobs::test
