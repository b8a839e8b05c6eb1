// The runtime contract as jobs see it: range and transform loops, the memory rule, GrowableList
// growth, allocator words and aborts, run against the stand-in engine.
#define KS_VARIANT_NS contract_test
#include "frame/contract.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <vector>

#include "engine.h"
#include "linked_library.h"

namespace ks::jobs::contract_test {
namespace {

using engine::Engine;
using engine::LinkedLibrary;
using engine::ParallelOptions;

// A parallel-for job: counts the visits of every index.
struct CountData {
  // Every job index writes into this array at once, so each slot is atomic; the test reads back
  // one count per index to prove coverage.
  std::atomic<int32_t>* visits;
};
// The two unnamed parameters are unused. ForEachStolenIndex takes ranges from the engine under
// this job index and calls the lambda once for each index in them.
void CountJob(void* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  auto* d = static_cast<CountData*>(data);
  ForEachStolenIndex(ranges, job_index, [&](int32_t i) { d->visits[i].fetch_add(1); });
}

// A transform job: writes 10 * x + the user index at the user index.
struct TransformData {
  float* out;
};
// ForEachTransform gives the lambda each live transform's user index and accessor. The write goes
// to out[user], not to the sorted position, so the output checks the sorted-to-user mapping as
// well as the visit.
void TransformJob(void* data, TransformArrayRef* transforms, void*, WorkRanges* ranges, int32_t job_index) {
  auto* d = static_cast<TransformData*>(data);
  ForEachTransform(transforms, ranges, job_index, [&](int32_t user, const TransformAccess* access) {
    float position[3];
    GetPosition(access, position);
    d->out[user] = 10 * position[0] + float(user);
  });
}

// Each test gets a new library and engine. engine_ is built from library_, and it is declared
// after it because members are constructed in declaration order.
class ContractTest : public ::testing::Test {
 protected:
  // Initialize runs before the test body, so every contract call in a test meets an initialized
  // engine.
  void SetUp() override { engine_.Initialize(); }
  LinkedLibrary library_{LinkedLibrary::Choice::X64Sse2};
  Engine engine_{library_};
};

TEST_F(ContractTest, RangeLoopVisitsEveryIndexOnce) {
  struct Case {
    int32_t count;
    ParallelOptions options;
  };
  // The cases cover an empty range, a single index, one deterministic thread with odd-sized
  // chunks, and chunk 1 on eight threads.
  const Case cases[] = {
      {0, {}},
      {1, {}},
      {1000, {.threads = 1, .chunk = 7, .deterministic = true}},
      {1000, {.threads = 8, .chunk = 1}},  // stress: every index a separate range
      {5000, {.threads = 4, .chunk = 64}},
  };
  for (const Case& c : cases) {
    // One slot past count is allocated to catch a write beyond the range; it must stay 0.
    std::vector<std::atomic<int32_t>> visits(c.count + 1);
    CountData data{visits.data()};
    // The result is read as an abort record that is empty when the run finished, so EXPECT_FALSE
    // means no abort.
    EXPECT_FALSE(engine_.RunParallelFor(reinterpret_cast<void*>(&CountJob), &data, c.count, c.options));
    for (int32_t i = 0; i < c.count; ++i)
      ASSERT_EQ(visits[i].load(), 1) << "index " << i << " of " << c.count;
    EXPECT_EQ(visits[c.count].load(), 0);
  }
  // Engine errors pile up across all cases, so one check after the loop covers every run.
  EXPECT_TRUE(engine_.Errors().empty());
}

TEST_F(ContractTest, RangeCallsCarryJobIndexAndRecord) {
  // Recording must be turned on before the run for RangeCalls to list its requests.
  engine_.RecordRangeCalls(true);
  std::vector<std::atomic<int32_t>> visits(1);
  CountData data{visits.data()};
  // With a count of 0 and three threads, no index is visited, but each worker still asks for a
  // range.
  engine_.RunParallelFor(reinterpret_cast<void*>(&CountJob), &data, 0, {.threads = 3});
  const auto calls = engine_.RangeCalls();
  ASSERT_EQ(calls.size(), 3u);  // an empty run: each job index asks once and gets nothing
  std::set<int32_t> indexes;
  for (const auto& call : calls) {
    indexes.insert(call.job_index);
    // Every call must carry the same WorkRanges pointer; only the job index tells the workers
    // apart.
    EXPECT_EQ(call.ranges, calls[0].ranges);
  }
  EXPECT_EQ(indexes, (std::set<int32_t>{0, 1, 2}));
}

TEST_F(ContractTest, TransformLoopWritesAtUserIndexes) {
  // There are nine transforms whose x position equals the user index, so a live user u ends with
  // 10 * u + u = 11u. For example, user 7 gets 77.
  engine::TransformArrayFake transforms(9);
  for (int32_t u = 0; u < 9; ++u)
    transforms.at(u).position = {float(u), 0, 0};
  ASSERT_NE(transforms.sorted_to_user()[0], 0);  // the sorted order differs from the user order
  // User 4 is dead, so the loop must skip it and out[4] keeps its -1.
  transforms.MarkDead(4);
  // Mode 1 and then mode 0 run over the same transforms and must give the same outputs.
  for (int32_t mode : {1, 0}) {
    // A new output buffer for each mode keeps one mode's writes from hiding the other's misses.
    std::vector<float> out(9, -1.0f);
    TransformData data{out.data()};
    // Fixed mode: job index 0 takes sorted [0, 5), 1 an empty pair, 2 sorted [5, 9).
    const auto abort = engine_.RunTransform(reinterpret_cast<void*>(&TransformJob), &data, transforms, mode,
                                            {.threads = 3, .chunk = 2}, {{0, 5}, {7, 3}, {5, 9}});
    EXPECT_FALSE(abort);
    for (int32_t u = 0; u < 9; ++u) {
      EXPECT_EQ(out[u], u == 4 ? -1.0f : 11.0f * float(u)) << "mode " << mode << " user " << u;
    }
  }
}

// The pair {3, 1} has its begin after its end and {2, 2} is empty, so no transform is visited and
// every output keeps -1.
TEST_F(ContractTest, FixedPairWithBeginAfterEndDoesNothing) {
  engine::TransformArrayFake transforms(4);
  std::vector<float> out(4, -1.0f);
  TransformData data{out.data()};
  EXPECT_FALSE(
      engine_.RunTransform(reinterpret_cast<void*>(&TransformJob), &data, transforms, 0, {}, {{3, 1}, {2, 2}}));
  EXPECT_EQ(out, std::vector<float>(4, -1.0f));
}

// An allocator word packs the index into its low 16 bits and the version into its high 16, as the
// static_assert pins: 0x41 and 0x1234 give 0x12340041.
TEST(AllocatorWord, SplitsIntoIndexAndVersion) {
  constexpr AllocatorRef word = MakeAllocatorRef(0x41, 0x1234);
  static_assert(word == 0x12340041u);
  EXPECT_EQ(AllocatorIndex(word), 0x41);
  EXPECT_EQ(AllocatorVersion(word), 0x1234);
  // AllocatorIsReal reads the whole word as signed and wants it above 1, so 0 and 1 fail, and a
  // word with the top bit set fails too.
  EXPECT_FALSE(AllocatorIsReal(0));
  EXPECT_FALSE(AllocatorIsReal(1));
  EXPECT_TRUE(AllocatorIsReal(2));
  EXPECT_TRUE(AllocatorIsReal(0x00010001));   // index 1 with a version counts as a whole word above 1
  EXPECT_FALSE(AllocatorIsReal(0x80000040));  // negative as a signed word
}

// Capacities are powers of two from 16. A length past 0x40000000 cannot double within int32, so it
// is clamped to 0x7fffffff.
TEST(GrowableListCapacity, PowersOfTwoFromSixteen) {
  const std::pair<int32_t, int32_t> cases[] = {{0, 16},
                                               {1, 16},
                                               {16, 16},
                                               {17, 32},
                                               {33, 64},
                                               {0x40000000, 0x40000000},
                                               {0x40000001, 0x7fffffff},
                                               {0x7fffffff, 0x7fffffff}};
  for (auto [length, capacity] : cases)
    EXPECT_EQ(GrowableListCapacityFor(length), capacity) << length;
}

// The arguments after the list are the new length, the bytes per item and the log2 of the item
// alignment. The allocator word is index 4 with version 7.
TEST_F(ContractTest, GrowableListGrowsThroughTrackedAllocator) {
  GrowableList list = {nullptr, 0, 0, MakeAllocatorRef(4, 7), 0};
  // A length of 1 gets capacity 16, so the block is 16 * 4 = 64 bytes. The block is aligned to 64
  // bytes, not to the item's 4.
  GrowableListResize(&list, 1, 4, 2);
  EXPECT_EQ(list.capacity, 16);
  EXPECT_EQ(list.length, 1);
  ASSERT_NE(list.elements, nullptr);
  const auto first = engine_.allocators().Find(list.elements);
  EXPECT_EQ(first.size, 64u);
  EXPECT_EQ(first.alignment, 64u);
  EXPECT_EQ(first.allocator_word, 4u);  // lists pass the index alone
  // The item is written before the grow so that the copy into the new block can be checked.
  static_cast<int32_t*>(list.elements)[0] = 42;

  void* old = list.elements;
  // A length of 17 exceeds 16, so the capacity doubles to 32. The old block must be freed and its
  // item carried over.
  GrowableListResize(&list, 17, 4, 2);
  EXPECT_EQ(list.capacity, 32);
  EXPECT_EQ(list.length, 17);
  EXPECT_FALSE(engine_.allocators().IsLive(old));
  EXPECT_EQ(static_cast<int32_t*>(list.elements)[0], 42);

  GrowableListSetCapacity(&list, 8, 4, 2);  // shrinking clamps the length
  EXPECT_EQ(list.capacity, 8);
  EXPECT_EQ(list.length, 8);
  // A capacity of 0 frees the buffer and leaves a null pointer with length and capacity 0.
  GrowableListSetCapacity(&list, 0, 4, 2);
  EXPECT_EQ(list.elements, nullptr);
  EXPECT_EQ(list.capacity, 0);
  EXPECT_EQ(list.length, 0);
  // No leak and no engine error show that each block was freed once, through the allocator that
  // gave it.
  EXPECT_TRUE(engine_.allocators().LeakReport().empty());
  EXPECT_TRUE(engine_.allocators().Errors().empty());
}

// A list handed over without a buffer but with a capacity has room for nothing: growing it takes a
// buffer instead of writing through the null pointer.
TEST_F(ContractTest, AListWithoutABufferGetsOneWhateverItsCapacitySays) {
  // With a null pointer the claimed capacity is ignored: length 3 always gets a new buffer of
  // capacity 16.
  for (const int32_t claimed : {16, 64, 0x7fffffff}) {
    GrowableList list = {nullptr, 5, claimed, MakeAllocatorRef(4, 0), 0};
    GrowableListResize(&list, 3, 4, 2);
    ASSERT_NE(list.elements, nullptr) << claimed;
    EXPECT_EQ(list.capacity, 16);
    EXPECT_EQ(list.length, 3);
    // Writing the last held item shows that the new buffer has room for it.
    static_cast<int32_t*>(list.elements)[2] = 7;
    // Each buffer is freed inside the loop so that the leak check at the end holds.
    GrowableListSetCapacity(&list, 0, 4, 2);
  }
  // Asking for the capacity the list already claims still allocates, because there is no buffer
  // behind the claim.
  GrowableList list = {nullptr, 0, 32, MakeAllocatorRef(4, 0), 0};
  GrowableListSetCapacity(&list, 32, 4, 2);
  ASSERT_NE(list.elements, nullptr);
  EXPECT_EQ(list.capacity, 32);
  GrowableListSetCapacity(&list, 0, 4, 2);
  EXPECT_TRUE(engine_.allocators().LeakReport().empty());
  EXPECT_TRUE(engine_.allocators().Errors().empty());
}

// What a list holds: up to its length, never past its capacity, nothing when either is below 1.
TEST(GrowableListRule, LengthWithinCapacityAndNothingBelowZero) {
  // ListLength only reads the fields, so a four-item buffer is enough whatever sizes a case
  // claims.
  int32_t buffer[4] = {};
  struct Case {
    int32_t length, capacity, held;
  };
  // In {4000, 4, 4} the length is clipped to the capacity. A negative length or capacity, or a
  // zero in either, holds 0 items.
  const Case cases[] = {{3, 4, 3}, {4000, 4, 4}, {3, -5, 0}, {-4, 16, 0}, {-4, -5, 0}, {0, 16, 0}, {5, 0, 0}};
  for (const Case& c : cases) {
    const GrowableList list = {buffer, c.length, c.capacity, 4, 0};
    EXPECT_EQ(ListLength(&list), c.held) << c.length << " of " << c.capacity;
  }
  // A null pointer holds nothing, even with a length and capacity that fit.
  const GrowableList no_buffer = {nullptr, 3, 4, 4, 0};
  EXPECT_EQ(ListLength(&no_buffer), 0);
}

// A new capacity keeps only the items the old buffer held: a length that lied past the old
// capacity (or below 0) never makes the uncopied tail of the new buffer count as items.
TEST_F(ContractTest, NewCapacityKeepsOnlyHeldItems) {
  struct Case {
    int32_t length, capacity, new_capacity, kept;
  };
  const Case cases[] = {{4000, 4, 16, 4}, {-3, 4, 16, 0}, {10, 16, 8, 8}, {4000, 16, 8, 8}};
  for (const Case& c : cases) {
    GrowableList list = {nullptr, 0, 0, MakeAllocatorRef(4, 0), 0};
    GrowableListSetCapacity(&list, c.capacity, 4, 2);
    // The length is overwritten after the first allocation to make the list inconsistent. For
    // example, {4000, 4, 16, 4} keeps only the 4 items the old 4-slot buffer held, and {10, 16, 8,
    // 8} clamps to the new capacity.
    list.length = c.length;
    GrowableListSetCapacity(&list, c.new_capacity, 4, 2);
    EXPECT_EQ(list.capacity, c.new_capacity);
    EXPECT_EQ(list.length, c.kept) << c.length << " of " << c.capacity;
    GrowableListSetCapacity(&list, 0, 4, 2);
  }
  EXPECT_TRUE(engine_.allocators().LeakReport().empty());
  EXPECT_TRUE(engine_.allocators().Errors().empty());
}

// A table allocator that records every request and serves from malloc.
std::vector<BlockRequest> g_requests;
// A request pointer of 0 means an allocation, served with count * bytes_per_item bytes and
// reported back as allocated_items. Any other pointer is freed. Each request is copied into
// g_requests before it is answered, and the answer is always kTryDone.
int32_t RecordingTry(void* state, BlockRequest* request) {
  g_requests.push_back(*request);
  if (request->pointer == 0) {
    request->pointer = reinterpret_cast<uint64_t>(::operator new(size_t(request->count) * request->bytes_per_item));
    request->allocated_items = request->count;
  } else {
    ::operator delete(reinterpret_cast<void*>(request->pointer));
  }
  return kTryDone;
}

TEST_F(ContractTest, TableAllocatorsGetBlockRequests) {
  // The table slot must exist before an entry can be registered in it.
  ASSERT_NE(AllocatorTableSlot, nullptr);
  // Index 70 now routes through RecordingTry with a null state.
  AllocatorTableSlot->entries[70] = {&RecordingTry, nullptr};
  g_requests.clear();
  // Version 3 is set here so that the check below shows the whole word, index and version,
  // reaching the request.
  GrowableList list = {nullptr, 0, 0, MakeAllocatorRef(70, 3), 0};
  GrowableListResize(&list, 5, 4, 2);
  GrowableListResize(&list, 20, 4, 2);
  GrowableListSetCapacity(&list, 0, 4, 2);
  // Resizing to 5 allocates 16 items. Resizing to 20 allocates 32 and then frees the 16. Capacity
  // 0 frees the 32. That makes four requests in this order.
  ASSERT_EQ(g_requests.size(), 4u);
  const BlockRequest& allocate = g_requests[0];
  EXPECT_EQ(allocate.pointer, 0u);
  EXPECT_EQ(allocate.count, 16);
  EXPECT_EQ(allocate.allocator_index, 70);
  EXPECT_EQ(allocate.allocator_version, 3);
  EXPECT_EQ(allocate.bytes_per_item, 4);
  EXPECT_EQ(allocate.allocated_items, 0);
  // The allocation asks for log2 6, a 64-byte alignment, while the frees below report the item's
  // own log2 alignment.
  EXPECT_EQ(allocate.log2_alignment, 6);
  EXPECT_EQ(g_requests[1].count, 32);
  const BlockRequest& free_old = g_requests[2];
  EXPECT_NE(free_old.pointer, 0u);
  EXPECT_EQ(free_old.count, 0);
  EXPECT_EQ(free_old.allocated_items, 16);  // the old capacity
  EXPECT_EQ(free_old.log2_alignment, 2);    // the element alignment
  EXPECT_EQ(g_requests[3].allocated_items, 32);
  for (const BlockRequest& r : g_requests) {
    // The seven padding bytes must arrive zeroed in every request, allocations and frees alike.
    for (uint8_t z : r.zero)
      EXPECT_EQ(z, 0);
  }
  // Clearing the entry leaves index 70 unregistered again after this test.
  AllocatorTableSlot->entries[70] = {};
}

// Each fixture starts with an empty error list, so the single error after the second call comes
// from that call alone.
TEST_F(ContractTest, FreeSkipsAllocatorOneOnlyWhenGivenTheIndex) {
  int dummy = 0;
  FreeItems(MakeAllocatorRef(1, 0), &dummy, 1, 4, 2);  // index alone: never reaches the engine
  EXPECT_TRUE(engine_.allocators().Errors().empty());
  FreeItems(MakeAllocatorRef(1, 0), &dummy, 1, 4, 2, /*pass_whole_word=*/true);
  EXPECT_EQ(engine_.allocators().Errors().size(), 1u);  // the engine saw a free of a block it never gave
}

// Records the size that reaches the engine and hands out a static block.
uint64_t g_malloc_size = 0;
// The block is 64-byte aligned so that it meets the log2 6 alignment the sizing test asks for.
alignas(64) char g_block[64];
// The signature matches the engine's tracked-malloc hook. Only the size is recorded, and every
// caller gets the same static block back.
void* RecordingMalloc(uint64_t size, uint32_t, uint32_t, int32_t, const void*) {
  g_malloc_size = size;
  return g_block;
}

// The test builds its own engine instead of using the fixture, because the hook must be set before
// Initialize.
TEST(ContractSizes, ItemArithmeticIsSixtyFourBit) {
  LinkedLibrary library(LinkedLibrary::Choice::X64Sse2);
  Engine engine(library);
  engine.SetHook(EngineCall::MallocTracked, reinterpret_cast<void*>(&RecordingMalloc));
  engine.Initialize();
  // 0x10000 items of 0x10001 bytes come to 0x100010000 bytes, which is past 32 bits, so the
  // product arrives whole only if it is computed in 64 bits.
  EXPECT_EQ(AllocateItems(MakeAllocatorRef(4, 0), 0x10000, 0x10001, 6), g_block);
  EXPECT_EQ(g_malloc_size, 0x10000ull * 0x10001ull);
}

TEST_F(ContractTest, FailedAllocationAborts) {
  // Only the next allocation fails; later ones succeed.
  engine_.allocators().FailNextAllocations(1);
  GrowableList list = {nullptr, 0, 0, MakeAllocatorRef(4, 0), 0};
  // Run returns the abort record when the call inside it aborts.
  const auto abort = engine_.Run([&] { GrowableListResize(&list, 3, 4, 2); });
  ASSERT_TRUE(abort);
  EXPECT_EQ(abort->exception_type, "System.InvalidOperationException");
  EXPECT_EQ(abort->message, "The engine returned no memory for an allocation.");
  // A failed grow leaves the list as it was, with no buffer and no capacity.
  EXPECT_EQ(list.elements, nullptr);
  EXPECT_EQ(list.capacity, 0);
}

TEST_F(ContractTest, MissingTableAllocatorAborts) {
  // Neither 99 nor 0xffff has a table entry, and each must abort with the same message.
  const AllocatorRef unregistered[] = {MakeAllocatorRef(99, 0), MakeAllocatorRef(0xffff, 0)};
  for (AllocatorRef word : unregistered) {
    const auto abort = engine_.Run([&] { AllocateItems(word, 1, 4, 2); });
    ASSERT_TRUE(abort);
    EXPECT_EQ(abort->message, "No allocator is registered in the allocator table for this index.");
  }
}

TEST(ContractMissingCalls, UnresolvedEngineCallAbortsWithItsName) {
  LinkedLibrary library(LinkedLibrary::Choice::X64Sse2);
  Engine engine(library);
  // AnswerNull leaves GetWorkStealingRange unresolved, so the first range request aborts and the
  // message names the call.
  engine.AnswerNull(EngineCall::GetWorkStealingRange);
  engine.Initialize();
  std::vector<std::atomic<int32_t>> visits(4);
  CountData data{visits.data()};
  const auto abort = engine.RunParallelFor(reinterpret_cast<void*>(&CountJob), &data, 4, {.threads = 2});
  ASSERT_TRUE(abort);
  EXPECT_EQ(abort->exception_type, "System.InvalidOperationException");
  EXPECT_EQ(abort->message,
            std::string("The engine did not provide \"") + Engine::CallName(EngineCall::GetWorkStealingRange) + "\".");
  EXPECT_EQ(engine.Aborts().size(), 2u);  // both workers stopped, neither visited anything
  for (auto& v : visits)
    EXPECT_EQ(v.load(), 0);
}

// Each text must come back exactly, including an empty message and printf-like markers, and code
// after Abort must never run.
TEST_F(ContractTest, AbortPassesItsTextsUnchanged) {
  const std::pair<const char*, const char*> texts[] = {
      {"System.InvalidOperationException", "RawBitArray has yet to be created or has been destroyed!"},
      {"System.InvalidOperationException",
       "The NativeBuffer can not be Disposed because it was allocated with a custom allocator, use the collection "
       "helper's Dispose of the collections package."},
      {"System.ArgumentException", "length"},
      {"System.IndexOutOfRangeException", ""},
      {"System.ArgumentException", "%s %d %%"},  // no formatting happens anywhere
  };
  for (const auto& text : texts) {
    const char* type = text.first;
    const char* message = text.second;
    // resumed stays false only if Abort leaves the lambda without returning.
    bool resumed = false;
    const auto abort = engine_.Run([&] {
      Abort(type, message);
      resumed = true;
    });
    ASSERT_TRUE(abort);
    EXPECT_EQ(abort->exception_type, type);
    EXPECT_EQ(abort->message, message);
    EXPECT_FALSE(resumed);
  }
}

TEST_F(ContractTest, RuntimeLogIsCaptured) {
  // RuntimeLog records this message with kind 1.
  RuntimeLog("a warning");
  ASSERT_EQ(engine_.Logs().size(), 1u);
  EXPECT_EQ(engine_.Logs()[0].kind, 1);
  EXPECT_EQ(engine_.Logs()[0].message, "a warning");
}

// A kAllocatorTemp block stays live until the arena resets, and LeakReport lists it only when
// passed true.
TEST_F(ContractTest, TemporaryArenaResets) {
  void* scratch = AllocateItems(MakeAllocatorRef(kAllocatorTemp, 0), 10, 4, 6);
  EXPECT_TRUE(engine_.allocators().IsLive(scratch));
  EXPECT_TRUE(engine_.allocators().LeakReport().empty());  // the arena is the engine's to reset
  EXPECT_EQ(engine_.allocators().LeakReport(true).size(), 1u);
  engine_.allocators().ResetTempArena();
  EXPECT_FALSE(engine_.allocators().IsLive(scratch));
  // Once the reset has released the block, freeing it again must be reported as a double free.
  FreeItems(MakeAllocatorRef(kAllocatorTemp, 0), scratch, 10, 4, 6);
  ASSERT_EQ(engine_.allocators().Errors().size(), 1u);
  EXPECT_NE(engine_.allocators().Errors()[0].find("double free"), std::string::npos);
}

}  // namespace
}  // namespace ks::jobs::contract_test
