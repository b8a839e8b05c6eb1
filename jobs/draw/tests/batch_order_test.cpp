// Batch ordering and instance scatter: first slots, the counting-sort order, instance offsets, and a
// scatter of 1M records on 8 threads that must place every handle once inside its batch's range.
#include <algorithm>
#include <random>

#include "draw/batch_order.h"
#include "draw_test_support.h"

namespace ks::jobs::test {
namespace {

// Batches, ranges and records laid out directly, with their maps, as registration leaves them.
class BatchOrder : public DrawTablesTest {
 protected:
  BatchOrder() : DrawTablesTest(true) {}

  // Ranges in these tests differ only in priority, with mask fixed at 1, so AddRange and AddBatch
  // build equal keys from the same number.
  static RangeKey RangeNumber(int32_t r) {
    RangeKey key = {};
    key.priority = r;
    key.mask = 1;
    return key;
  }

  void AddRange(int32_t number, int32_t batch_count) {
    DrawTables& t = *tables_;
    const int32_t index = t.ranges.length;
    GrowableListResize(&t.ranges, index + 1, sizeof(DrawRangeRecord), 2);
    auto& record = static_cast<DrawRangeRecord*>(t.ranges.elements)[index];
    record = DrawRangeRecord{RangeNumber(number), batch_count, 12345};
    // The new range's map value is its list index, matching the rule that map values equal list
    // positions.
    ASSERT_TRUE(
        ConcurrentMapAddGrowing<RangeKeys>(t.range_map.map, record.key, &index, kAllocatorPersistent, kThreads));
  }

  // A batch of range `range_number` with `count` instances; `in_map` = false leaves its key out.
  DrawKey AddBatch(int32_t range_number, int32_t count, bool in_map = true) {
    DrawTables& t = *tables_;
    const int32_t index = t.batches.length;
    GrowableListResize(&t.batches, index + 1, sizeof(DrawBatchRecord), 2);
    auto& record = static_cast<DrawBatchRecord*>(t.batches.elements)[index];
    record = DrawBatchRecord{};
    // Using the list index as mesh_key keeps every batch key distinct, even among batches of one
    // range.
    record.key.mesh_key = index;
    record.key.range = RangeNumber(range_number);
    record.instance_count = count;
    record.instance_offset = 999;
    if (in_map) {
      EXPECT_TRUE(
          ConcurrentMapAddGrowing<DrawKeys>(t.batch_map.map, record.key, &index, kAllocatorPersistent, kThreads));
    }
    return record.key;
  }

  // Appends count records of one key with consecutive handles from *next_handle, which is left one
  // past the last handle given.
  void AddRecords(const DrawKey& key, int32_t count, int32_t* next_handle) {
    DrawTables& t = *tables_;
    const int32_t first = t.instances.length;
    GrowableListResize(&t.instances, first + count, sizeof(DrawInstanceRecord), 2);
    auto* records = static_cast<DrawInstanceRecord*>(t.instances.elements);
    for (int32_t k = 0; k < count; ++k)
      records[first + k] = DrawInstanceRecord{key, (*next_handle)++};
  }

  std::vector<int32_t> Sort() {
    std::vector<int32_t> ordered(size_t(tables_->batches.length), 0x5a5a);
    DrawBatchRangeSortJobData data = {tables_->range_map, &tables_->ranges, &tables_->batches, ViewOf(ordered)};
    auto job = engine().Entry<void (*)(DrawBatchRangeSortJobData*)>("DrawBatchRangeSortJob");
    EXPECT_FALSE(engine().Run([&] { job(&data); }).has_value());
    return ordered;
  }

  // Scatters into a fresh instance list sized to the sum of the counts; returns the list.
  std::vector<int32_t> Scatter(const ParallelOptions& options, int32_t list_length) {
    std::vector<int32_t> counters(size_t(16 * tables_->batches.length), 0);
    // Positions the scatter leaves unwritten keep -7, which the offset-10 test checks at position
    // 0.
    std::vector<int32_t> lists(size_t(list_length), -7);
    DrawInstanceScatterJobData data = {tables_->batch_map, &tables_->instances, &tables_->batches, ViewOf(counters), 0,
                                       ViewOf(lists)};
    auto abort = engine().RunParallelFor(engine().EntryAddress("DrawInstanceScatterJob"), &data,
                                         tables_->instances.length, options);
    EXPECT_FALSE(abort.has_value());
    return lists;
  }
};

// Ranges counting 2, 0 and 3 batches get first slots 0, 2 and 2: the empty range 1 shares range
// 2's start, and five batches already in range order keep their order.
TEST_F(BatchOrder, FirstSlotsArePrefixSumsOfTheBatchCounts) {
  AddRange(0, 2);
  AddRange(1, 0);
  AddRange(2, 3);
  for (int32_t r : {0, 0, 2, 2, 2})
    AddBatch(r, 1);
  const auto ordered = Sort();
  const auto ranges = tables_->Ranges();
  EXPECT_EQ(ranges[0].first_slot, 0);
  EXPECT_EQ(ranges[1].first_slot, 2);
  EXPECT_EQ(ranges[2].first_slot, 2);
  EXPECT_EQ(ordered, (std::vector<int32_t>{0, 1, 2, 3, 4}));
}

// Range 0 holds only b1, so b1 takes slot 0 and offset 0; range 1's batches follow in list order,
// b0 at 0+2=2, b2 at 2+5=7 and b3 at 7+0=7, giving slots {b1, b0, b2, b3}.
TEST_F(BatchOrder, BatchesAreCountingSortedByRangeAndOffsetInThatOrder) {
  AddRange(0, 1);
  AddRange(1, 3);
  AddBatch(1, 5);  // b0
  AddBatch(0, 2);  // b1
  AddBatch(1, 0);  // b2: no instances, same offset as the next listed batch
  AddBatch(1, 4);  // b3
  EXPECT_EQ(Sort(), (std::vector<int32_t>{1, 0, 2, 3}));
  const auto batches = tables_->Batches();
  EXPECT_EQ(batches[1].instance_offset, 0);
  EXPECT_EQ(batches[0].instance_offset, 2);
  EXPECT_EQ(batches[2].instance_offset, 7);
  EXPECT_EQ(batches[3].instance_offset, 7);
}

// Only range 0's one slot exists, so b0 takes it and slots 1 and 2 read -1, while b1 (range 5
// absent) and b2 (over range 0's count) get kUnplacedBatch.
TEST_F(BatchOrder, BatchesWithoutARangeOrBeyondTheirRangesCountAreNotPlaced) {
  AddRange(0, 1);
  AddBatch(0, 3);
  AddBatch(5, 2);  // its range is absent
  AddBatch(0, 4);  // range 0 counts only one batch
  const auto ordered = Sort();
  EXPECT_EQ(ordered, (std::vector<int32_t>{0, -1, -1}));
  const auto batches = tables_->Batches();
  EXPECT_EQ(batches[0].instance_offset, 0);
  EXPECT_EQ(batches[1].instance_offset, kUnplacedBatch);
  EXPECT_EQ(batches[2].instance_offset, kUnplacedBatch);

  // Their records, and records whose key no batch holds, are skipped by the scatter.
  int32_t handle = 100;
  // Handles 100 and 101 belong to the unplaced batch, 102 to 104 to batch 0, and 105 to a key no
  // batch holds, so only 102 to 104 may land in the three positions.
  AddRecords(tables_->Batches()[1].key, 2, &handle);
  AddRecords(tables_->Batches()[0].key, 3, &handle);
  DrawKey stray = {};
  stray.mesh_key = 77;
  AddRecords(stray, 1, &handle);
  const auto lists = Scatter(ParallelOptions::Deterministic(), 3);
  std::vector<int32_t> sorted = lists;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int32_t>{102, 103, 104}));
}

TEST_F(BatchOrder, ThreeRecordsOfABatchAtOffset10FillPositions10To12) {
  AddRange(0, 2);
  AddBatch(0, 10);
  // Batch 0's ten instances take offsets 0 to 9, so this batch starts at 10 and its three records
  // fill 10 to 12 in any order; batch 0 has no records, so position 0 stays untouched.
  const DrawKey key = AddBatch(0, 3);
  Sort();
  int32_t handle = 50;
  AddRecords(key, 3, &handle);
  const auto lists = Scatter(ParallelOptions::Stress(), 13);
  std::vector<int32_t> placed(lists.begin() + 10, lists.end());
  std::sort(placed.begin(), placed.end());
  EXPECT_EQ(placed, (std::vector<int32_t>{50, 51, 52}));
  EXPECT_EQ(lists[0], -7);
}

TEST_F(BatchOrder, AMillionRecordsOnEightThreadsLandOnceInsideTheirBatches) {
  std::mt19937 rng(121);
  constexpr int32_t kRanges = 12, kBatches = 1500, kRecords = 1 << 20;
  std::vector<int32_t> batch_counts(kRanges, 0), counts(kBatches), range_of(kBatches);
  int32_t total = 0;
  for (int32_t b = 0; b < kBatches; ++b) {
    range_of[size_t(b)] = int32_t(rng() % kRanges);
    // Each batch but the last draws a count below 2 * kRecords / kBatches = 1398; once the running
    // total would pass kRecords the count is cut to what is left, and the last batch takes the
    // remainder, so the counts sum to exactly kRecords.
    counts[size_t(b)] = b + 1 < kBatches ? int32_t(rng() % (2 * kRecords / kBatches)) : 0;
    if (total + counts[size_t(b)] > kRecords || b + 1 == kBatches) counts[size_t(b)] = kRecords - total;
    total += counts[size_t(b)];
    // Each range's batch count is tallied so AddRange below declares exactly as many batches as
    // will point at it.
    ++batch_counts[size_t(range_of[size_t(b)])];
  }
  for (int32_t r = 0; r < kRanges; ++r)
    AddRange(r, batch_counts[size_t(r)]);
  std::vector<DrawKey> keys;
  for (int32_t b = 0; b < kBatches; ++b)
    keys.push_back(AddBatch(range_of[size_t(b)], counts[size_t(b)]));
  // Records in a shuffled order, handle = record number.
  std::vector<int32_t> owner;
  for (int32_t b = 0; b < kBatches; ++b)
    owner.insert(owner.end(), size_t(counts[size_t(b)]), b);
  // owner[i] is the batch of record i, and since a record's handle is its number, it also names
  // the batch each handle must land in.
  std::shuffle(owner.begin(), owner.end(), rng);
  GrowableListResize(&tables_->instances, kRecords, sizeof(DrawInstanceRecord), 2);
  auto* records = static_cast<DrawInstanceRecord*>(tables_->instances.elements);
  for (int32_t i = 0; i < kRecords; ++i)
    records[i] = DrawInstanceRecord{keys[size_t(owner[size_t(i)])], i};

  Sort();
  const auto batches = tables_->Batches();
  // The scatter reruns on the same sorted batches with three chunk sizes, each into a fresh list.
  for (int32_t chunk : {1, 64, 4096}) {
    const auto lists = Scatter(ParallelOptions{.threads = 8, .chunk = chunk, .deterministic = false}, kRecords);
    std::vector<uint8_t> seen(kRecords, 0);
    int32_t misplaced = 0;
    for (int32_t b = 0; b < kBatches; ++b) {
      const DrawBatchRecord& batch = batches[size_t(b)];
      for (int32_t k = 0; k < batch.instance_count; ++k) {
        const int32_t handle = lists[size_t(batch.instance_offset + k)];
        // A slot counts as misplaced when its handle is out of range, belongs to another batch, or
        // was already seen; the batch counts sum to kRecords, so zero misplaced means each handle
        // appears exactly once.
        if (handle < 0 || handle >= kRecords || owner[size_t(handle)] != b || seen[size_t(handle)]++) ++misplaced;
      }
    }
    EXPECT_EQ(misplaced, 0) << "chunk " << chunk;
  }
}

}  // namespace
}  // namespace ks::jobs::test
