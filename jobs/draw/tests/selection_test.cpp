// Word jobs, sorted-key selectors and missing-id collectors through the stand-in engine: the
// documented cases, counts on and off word boundaries, ranges that do not start on a word, output
// capacities, and 1 against 8 threads giving the same multisets.
#include <algorithm>
#include <functional>
#include <random>

#include "draw/selection.h"
#include "draw_test_support.h"

namespace ks::jobs::test {
namespace {

// Each test builds its own DrawEngine on the X64Sse2 library choice and runs jobs on it by name.
// Teardown fails the test if any allocator reports a leak or the engine has recorded an error, so
// every map a test creates must be freed before it returns.
class Selection : public testing::Test {
 protected:
  void SetUp() override { draw_ = std::make_unique<DrawEngine>(LinkedLibrary::Choice::X64Sse2); }
  void TearDown() override {
    EXPECT_TRUE(engine().allocators().LeakReport().empty());
    EXPECT_TRUE(engine().Errors().empty());
  }
  Engine& engine() { return draw_->engine(); }
  // Looks up the job's entry by name and runs it over `count` items. A returned value means the
  // run failed; the job name goes into the failure message.
  void Run(const char* job, void* data, int32_t count, const ParallelOptions& options) {
    EXPECT_FALSE(engine().RunParallelFor(engine().EntryAddress(job), data, count, options).has_value()) << job;
  }
  std::unique_ptr<DrawEngine> draw_;
};

// The chunk sizes pull the eight threads apart in different ways. Chunk 64 lines up with the
// 64-bit words, chunk 13 makes chunks straddle word boundaries, and chunk 1 gives every item its
// own chunk, so neighbouring items in one word are written from different chunks.
const std::vector<ParallelOptions> kWordOptions = {ParallelOptions::Deterministic(),
                                                   {.threads = 8, .chunk = 64, .deterministic = false},
                                                   {.threads = 8, .chunk = 13, .deterministic = false},
                                                   {.threads = 8, .chunk = 1, .deterministic = false}};

TEST_F(Selection, PackFlagBytesSetsOneBitPerNonZeroByteAndKeepsTheWordsOtherBits) {
  std::vector<uint8_t> bytes = {0, 5, 0, 1};
  std::vector<uint64_t> words = {1ull << 40};
  PackFlagBytesJobData data = {ViewOf(bytes), ViewOf(words)};
  Run("PackFlagBytesJob", &data, 4, ParallelOptions::Deterministic());
  // Bytes 1 and 3 are non-zero, so bits 1 and 3 are set (0b1010). Bit 40, set before the run, must
  // survive, so the job may not overwrite the word whole at this size.
  EXPECT_EQ(words[0], (1ull << 40) | 0b1010);

  std::mt19937 rng(2);
  // 200 items need (200 + 63) / 64 = 4 words, and the last word holds only 8 items; 64 and 128
  // fill their words exactly.
  for (int32_t count : {64, 128, 200}) {
    for (const ParallelOptions& options : kWordOptions) {
      std::vector<uint8_t> flags(size_t(count), 0);
      std::vector<uint64_t> expected(size_t((count + 63) / 64), 0), out(expected.size(), 0);
      for (int32_t i = 0; i < count; ++i) {
        // About a third of the bytes get a value from 1 to 255, so any non-zero byte has to count
        // as set, not just 1.
        flags[size_t(i)] = uint8_t(rng() % 3 == 0 ? rng() % 255 + 1 : 0);
        if (flags[size_t(i)]) expected[size_t(i / 64)] |= 1ull << (i % 64);
      }
      PackFlagBytesJobData d = {ViewOf(flags), ViewOf(out)};
      Run("PackFlagBytesJob", &d, count, options);
      EXPECT_EQ(out, expected) << "count " << count << " chunk " << options.chunk;
    }
  }
}

// Source bit 0 and bit 63 live in word 0, and bit 65 is bit 1 of word 1. Indices cycle 0, 65, 63,
// so every gathered bit is 1 except item 5.
TEST_F(Selection, BitGatherStoresWholeWordsOfEachItemsSourceBit) {
  std::vector<uint64_t> source = {0x8000000000000001ull, 0x2};
  std::vector<int32_t> indices;
  for (int32_t i = 0; i < 70; ++i)
    indices.push_back(i % 3 == 0 ? 0 : i % 3 == 1 ? 65 : (i == 5 ? -4 : 63));  // -4 lies outside: bit 0
  for (const ParallelOptions& options : kWordOptions) {
    // Output starts as all ones, so any bit the job leaves alone shows up as a mismatch.
    std::vector<uint64_t> out = {~0ull, ~0ull};
    BitGatherJobData data = {ViewOf(source), ViewOf(indices), ViewOf(out)};
    Run("BitGatherJob", &data, 70, options);
    uint64_t expected[2] = {0, 0};
    for (int32_t i = 0; i < 70; ++i) {
      if (i != 5) expected[i / 64] |= 1ull << (i % 64);
    }
    EXPECT_EQ(out[0], expected[0]) << "chunk " << options.chunk;
    // 70 items fill bits 0..5 of word 1; bits 6..63 must come out zero, because the job stores
    // whole words rather than ORing into them.
    EXPECT_EQ(out[1], expected[1]) << "no stale bits above the last item; chunk " << options.chunk;
  }
}

// Reference of one BitSetDiff run over `count` items.
std::vector<int32_t> DiffReference(int32_t count, const std::vector<uint64_t>& current,
                                   const std::vector<uint64_t>& previous, const std::vector<int32_t>& values) {
  // Collects the value of each item whose bit is set in `previous` and clear in `current`, in
  // ascending index order.
  std::vector<int32_t> removed;
  for (int32_t i = 0; i < count; ++i) {
    const bool now = (current[size_t(i / 64)] >> (i % 64)) & 1, before = (previous[size_t(i / 64)] >> (i % 64)) & 1;
    if (before && !now) removed.push_back(values[size_t(i)]);
  }
  return removed;
}

TEST_F(Selection, BitSetDiffReportsRemovedItemsOnceAtCountsOnAndOffWordBoundaries) {
  std::mt19937 rng(83);
  for (int32_t count : {64, 70, 128, 130}) {
    // For example, 70 items take 2 words and 130 take 3.
    const size_t words = size_t((count + 63) / 64);
    std::vector<int32_t> values;
    // Values run 64 past `count`, covering every bit position of the last word.
    for (int32_t i = 0; i < count + 64; ++i)
      values.push_back(1000 + i);
    std::vector<uint64_t> current(words), previous(words);
    for (size_t w = 0; w < words; ++w)
      current[w] = uint64_t(rng()) << 32 | rng(), previous[w] = uint64_t(rng()) << 32 | rng();
    const auto expected_removed = DiffReference(count, current, previous, values);
    std::vector<uint64_t> expected_previous = current;
    // For count 70: 70 % 64 = 6, so the mask (1 << 6) - 1 keeps bits for items 64..69. The job
    // must leave `previous` equal to `current` with bits past `count` cleared.
    if (count % 64) expected_previous.back() &= (1ull << (count % 64)) - 1;

    int32_t counter = 0;
    // Results start at index 5, the first field of the job data. count + 8 slots hold up to
    // `count` removals after that offset.
    std::vector<int32_t> output(size_t(count) + 8, -1);
    BitSetDiffJobData data = {5,        0, &count,        ViewOf(values), ViewOf(current), ViewOf(previous),
                              &counter, 0, ViewOf(output)};
    // The job runs over words, not items; the item count reaches it only through the `count`
    // pointer.
    Run("BitSetDiffJob", &data, int32_t(words), ParallelOptions::Stress());
    std::vector<int32_t> got(output.begin() + 5, output.begin() + 5 + counter);
    // Thread order is not fixed. The reference is in index order, and values 1000 + i rise with
    // the index, so sorting makes the two comparable.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected_removed) << "count " << count;
    EXPECT_EQ(previous, expected_previous);
    EXPECT_EQ(current, std::vector<uint64_t>(words, 0));

    // The next run no longer reports them.
    counter = 0;
    // `current` now equals the updated `previous`, so no bit goes from set to clear.
    for (size_t w = 0; w < words; ++w)
      current[w] = previous[w];
    Run("BitSetDiffJob", &data, int32_t(words), ParallelOptions::Stress());
    EXPECT_EQ(counter, 0);
  }
}

// All 64 bits were set before and none are set now, so all 64 items count as removed.
TEST_F(Selection, BitSetDiffWritesNothingPastItsOutput) {
  int32_t count = 64, counter = 0;
  std::vector<int32_t> values(64, 9), output(3, -1);
  std::vector<uint64_t> current = {0}, previous = {~0ull};
  BitSetDiffJobData data = {
      0, 0, &count, ViewOf(values), ViewOf(current), ViewOf(previous), &counter, 0, ArrayView{output.data(), 2, 0}};
  Run("BitSetDiffJob", &data, 1, ParallelOptions::Deterministic());
  EXPECT_EQ(counter, 64) << "the counter tells the engine how many there were";
  // Only the first two removals are stored, yet the counter still reaches 64.
  EXPECT_EQ(output, (std::vector<int32_t>{9, 9, -1}));
}

// Handles 0, 2, 4, 6 and 8 map to rows 0 to 4, and row % 3 picks the slot. Rows 0 and 3 (slot 0)
// and row 2 (slot 2) carry kCullProbeLit. Rows 1 and 4 use slot 1, whose flags are 0 even though
// its second field is 0xff. Handle -1 and handle 1000, which lies past the 9-entry table, produce
// nothing.
TEST_F(Selection, CompactFlaggedGathersProbeLitInstancesAndSkipsNoneWithoutReadingTheChain) {
  // Items are handles; handle h -> row h / 2 -> shared slot row % 3 -> shared row slot.
  std::vector<int32_t> items = {0, -1, 2, 4, 6, 8, 1000};
  std::vector<int32_t> handle_to_row = {0, -1, 1, -1, 2, -1, 3, -1, 4};
  std::vector<int32_t> row_to_slot = {0, 1, 2, 0, 1};
  std::vector<int32_t> slot_to_row = {0, 1, 2};
  std::vector<CullingFlags> culling = {{kCullProbeLit, 0}, {0, 0xff}, {kCullProbeLit | kCullFlag17, 0}};
  std::vector<Bounds> bounds(5);
  std::vector<int32_t> row_values = {10, 11, 12, 13, 14};
  for (int32_t r = 0; r < 5; ++r)
    bounds[size_t(r)] = Bounds{{float(r), float(r) + 0.5f, -float(r)}, {1, 1, 1}};
  int32_t counter = 0;
  std::vector<int32_t> out_indices(8, -1), out_values(8, -1);
  std::vector<float> positions(24, -1);
  CompactFlaggedJobData data = {ViewOf(items),
                                ViewOf(handle_to_row),
                                ViewOf(row_to_slot),
                                ViewOf(slot_to_row),
                                ViewOf(culling),
                                ViewOf(bounds),
                                ViewOf(row_values),
                                &counter,
                                0,
                                ViewOf(out_indices),
                                ViewOf(out_values),
                                ViewOf(positions)};
  Run("CompactFlaggedJob", &data, int32_t(items.size()), ParallelOptions::Deterministic());
  ASSERT_EQ(counter, 3);
  // The job emits handles 0, 4 and 6, the values of rows 0, 2 and 3, and those rows' bounds
  // centers.
  EXPECT_EQ(std::vector<int32_t>(out_indices.begin(), out_indices.begin() + 3), (std::vector<int32_t>{0, 4, 6}));
  EXPECT_EQ(std::vector<int32_t>(out_values.begin(), out_values.begin() + 3), (std::vector<int32_t>{10, 12, 13}));
  EXPECT_EQ(std::vector<float>(positions.begin(), positions.begin() + 9),
            (std::vector<float>{0, 0.5f, 0, 2, 2.5f, -2, 3, 3.5f, -3}));

  // The positions view counts positions of three floats: three of them take three entries.
  counter = 0;
  positions.assign(9, -1);
  // A length of 3 covers all 9 floats, since each position takes three.
  data.out_positions = ArrayView{positions.data(), 3, 0};
  Run("CompactFlaggedJob", &data, int32_t(items.size()), ParallelOptions::Deterministic());
  EXPECT_EQ(positions, (std::vector<float>{0, 0.5f, 0, 2, 2.5f, -2, 3, 3.5f, -3}));
}

// Instance records with material key = index % 11 and handle = 3 * index.
std::vector<DrawInstanceRecord> SelectorRecords(int32_t count) {
  // Each record starts from a default value before its material key and handle are set.
  std::vector<DrawInstanceRecord> records(static_cast<size_t>(count));
  for (int32_t j = 0; j < count; ++j) {
    records[size_t(j)] = DrawInstanceRecord{};
    records[size_t(j)].key.material_key = j % 11;
    records[size_t(j)].handle = 3 * j;
  }
  return records;
}

TEST_F(Selection, SortedKeySelectorsKeepListedKeysAndEqualMultisetsOnOneAndEightThreads) {
  auto records = SelectorRecords(1000);
  GrowableList record_list = {records.data(), 1000, 1000, 0, 0};
  struct Case {
    const char* job;
    std::vector<int32_t> keys;
    std::function<bool(int32_t)> keep;
  };
  // SelectBySortedKey2Job matches handles, not material keys. Handle 0 is j = 0, 30 is j = 10 and
  // 2997 is j = 999. Key 31 is no multiple of 3, so it matches nothing. Material key 0 (j % 11 ==
  // 0) would have kept far more.
  const std::vector<Case> cases = {
      {"SelectBySortedKeyJob", {3, 9}, [](int32_t j) { return j % 11 == 3 || j % 11 == 9; }},
      {"SelectBySortedKeyJob", {}, [](int32_t) { return false; }},
      {"SelectBySortedKey2Job", {0, 30, 31, 2997}, [](int32_t j) { return j == 0 || j == 10 || j == 999; }},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> keys = c.keys;
    std::vector<int32_t> expected;
    for (int32_t j = 0; j < 1000; ++j) {
      if (c.keep(j)) expected.push_back(j);
    }
    for (const ParallelOptions& options :
         {ParallelOptions::Deterministic(), ParallelOptions{.threads = 8, .chunk = 300, .deterministic = false}}) {
      std::vector<int32_t> out(1000, -1);
      // The output starts empty with capacity 1000; its length afterwards tells how many entries
      // were written.
      GrowableList output = {out.data(), 0, 1000, 0, 0};
      SelectBySortedKeyJobData data = {ViewOf(keys), &record_list, &output};
      Run(c.job, &data, 1000, options);
      std::vector<int32_t> got(out.begin(), out.begin() + output.length);
      // Only the deterministic run must emit matches in record order.
      if (options.deterministic) {
        EXPECT_EQ(got, expected) << c.job << ": ordered on one thread";
      }
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, expected) << c.job << " threads " << options.threads;
    }
  }
}

TEST_F(Selection, SelectorsWriteNothingPastTheOutputCapacity) {
  auto records = SelectorRecords(100);
  GrowableList record_list = {records.data(), 100, 100, 0, 0};
  // Keys 0..10 cover every material key, so all 100 records match while only 10 fit.
  std::vector<int32_t> keys = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::vector<int32_t> out(12, -1);
  GrowableList output = {out.data(), 0, 10, 0, 0};
  SelectBySortedKeyJobData data = {ViewOf(keys), &record_list, &output};
  Run("SelectBySortedKeyJob", &data, 100, ParallelOptions::Deterministic());
  // Length counts every match, not just the 10 that were stored.
  EXPECT_EQ(output.length, 100);
  EXPECT_EQ(out[10], -1);
  EXPECT_EQ(out[11], -1);
}

TEST_F(Selection, MissingIdCollectorsKeepWhatTheSetLacks) {
  ConcurrentHashMapData* set = NewMap(engine());
  for (int32_t id : {4, 8, 15, 16, 23, 42}) {
    // Later expectations assume all six ids are in the set, so a failed insert stops the test.
    ASSERT_TRUE(ConcurrentMapAddGrowing<IntKeys>(set, id, &id, kAllocatorPersistent, kThreads));
  }
  std::vector<int32_t> ids, values, expected_ids, expected_values;
  // Ids cycle 0..49 twelve times. The 44 ids absent from the set each appear 12 times, so 528
  // pairs are expected.
  for (int32_t i = 0; i < 600; ++i) {
    ids.push_back(i % 50);
    values.push_back(-i);
    if (i % 50 != 4 && i % 50 != 8 && i % 50 != 15 && i % 50 != 16 && i % 50 != 23 && i % 50 != 42) {
      expected_ids.push_back(i % 50);
      expected_values.push_back(-i);
    }
  }
  for (const ParallelOptions& options : {ParallelOptions::Deterministic(), ParallelOptions::Stress()}) {
    std::vector<int32_t> out_ids(600), out_values(600);
    GrowableList list_ids = {out_ids.data(), 0, 600, 0, 0}, list_values = {out_values.data(), 0, 600, 0, 0};
    CollectMissingPairsJobData data = {ViewOf(ids), ViewOf(values), set, &list_ids, &list_values};
    Run("CollectMissingPairsJob", &data, 600, options);
    ASSERT_EQ(list_ids.length, int32_t(expected_ids.size()));
    ASSERT_EQ(list_values.length, list_ids.length);
    // Pairs are sorted on both sides, so only the pairing is checked, not the order.
    if (options.threads == 1) {
      // One thread: the two lists grow in step, so a position holds a pair.
      std::vector<std::pair<int32_t, int32_t>> pairs, expected_pairs;
      for (int32_t k = 0; k < list_ids.length; ++k) {
        pairs.emplace_back(out_ids[size_t(k)], out_values[size_t(k)]);
        expected_pairs.emplace_back(expected_ids[size_t(k)], expected_values[size_t(k)]);
      }
      std::sort(pairs.begin(), pairs.end());
      std::sort(expected_pairs.begin(), expected_pairs.end());
      EXPECT_EQ(pairs, expected_pairs) << "ids stay paired with their values";
    } else {
      // Each list takes its own reservation: ranges may land in a different order in each.
      std::vector<int32_t> got_ids(out_ids.begin(), out_ids.begin() + list_ids.length), want_ids = expected_ids;
      std::vector<int32_t> got_values(out_values.begin(), out_values.begin() + list_values.length),
          want_values = expected_values;
      for (auto* v : {&got_ids, &want_ids, &got_values, &want_values})
        std::sort(v->begin(), v->end());
      EXPECT_EQ(got_ids, want_ids);
      EXPECT_EQ(got_values, want_values);
    }

    // The ids-only collector runs on the same inputs and set and must yield the same ids.
    std::vector<int32_t> out(600);
    GrowableList list = {out.data(), 0, 600, 0, 0};
    CollectMissingIdsJobData ids_data = {ViewOf(ids), set, &list};
    Run("CollectMissingIdsJob", &ids_data, 600, options);
    std::vector<int32_t> got(out.begin(), out.begin() + list.length), want = expected_ids;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  // Lists of different starting lengths: each takes its own reservation, pairs keep their order.
  {
    // Neither 1 nor 2 is in the set, so both pairs are collected.
    std::vector<int32_t> two_ids = {1, 2}, two_values = {-1, -2};
    std::vector<int32_t> out_ids(8, 7), out_values(8, 7);
    GrowableList list_ids = {out_ids.data(), 3, 8, 0, 0}, list_values = {out_values.data(), 1, 8, 0, 0};
    CollectMissingPairsJobData data = {ViewOf(two_ids), ViewOf(two_values), set, &list_ids, &list_values};
    Run("CollectMissingPairsJob", &data, 2, ParallelOptions::Deterministic());
    EXPECT_EQ(list_ids.length, 5);
    EXPECT_EQ(list_values.length, 3);
    // Ids append after the three existing entries and values after the single one. Every other
    // slot keeps its 7.
    EXPECT_EQ(out_ids, (std::vector<int32_t>{7, 7, 7, 1, 2, 7, 7, 7}));
    EXPECT_EQ(out_values, (std::vector<int32_t>{7, -1, -2, 7, 7, 7, 7, 7}));
  }
  // An empty set copies the whole range.
  ConcurrentHashMapData* empty = NewMap(engine());
  std::vector<int32_t> out(600);
  GrowableList list = {out.data(), 0, 600, 0, 0};
  CollectMissingIdsJobData ids_data = {ViewOf(ids), empty, &list};
  Run("CollectMissingIdsJob", &ids_data, 600, ParallelOptions::Deterministic());
  EXPECT_EQ(out, ids);
  // Both maps are freed here so the teardown leak check passes.
  FreeMap(engine(), set);
  FreeMap(engine(), empty);
}

}  // namespace
}  // namespace ks::jobs::test
