// The container dispose jobs: with the engine's tracked allocators every job returns the live set
// to its baseline without a double free; through a recording table allocator every free request
// carries the item size, count and alignment of its buffer; null records abort with their texts.
#define KS_VARIANT_NS dispose_test
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "containers/dispose.h"
#include "allocators/tests/variant_engine_fixture.h"
#include "maps/hash_map.h"

namespace {

using namespace ks::jobs;

// Free requests seen by the recording allocator installed at table index 100.
std::vector<BlockRequest> g_requests;
// Installed at table index kRecording: each request is copied into g_requests before it is
// changed, and a request with count 0 gets its pointer cleared. The job then sees a completed free
// while no memory is returned, which is why the table tests can pass stack buffers.
int32_t RecordingTry(void*, BlockRequest* request) {
  g_requests.push_back(*request);
  if (request->count == 0) request->pointer = 0;
  return 0;
}
constexpr uint16_t kRecording = 100;

// A comparable view of one recorded free. The defaulted equality lets whole vectors be checked
// with EXPECT_EQ, and operator<< prints them when they differ.
struct Freed {
  const void* pointer;
  int32_t bytes_per_item;
  int32_t allocated_items;
  uint8_t log2_alignment;
  bool operator==(const Freed&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Freed& f) {
  return os << "{" << f.pointer << ", " << f.bytes_per_item << " x " << f.allocated_items << ", log2 "
            << int(f.log2_alignment) << "}";
}
// Every recorded request is expected to be a free (count 0) routed to kRecording. An allocation,
// or a request sent to another table index, fails the test here and not only in the vector
// comparison.
std::vector<Freed> Recorded() {
  std::vector<Freed> freed;
  for (const BlockRequest& r : g_requests) {
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.allocator_index, kRecording);
    freed.push_back({reinterpret_cast<const void*>(r.pointer), r.bytes_per_item, r.allocated_items, r.log2_alignment});
  }
  return freed;
}

// SetUp puts RecordingTry into the engine's shared allocator table and stores the tracked live
// count. TearDown requires that count again, so a block allocated through Alloc and not freed by a
// job fails the test.
class Dispose : public jobs_test::VariantEngine {
 protected:
  void SetUp() override {
    jobs_test::VariantEngine::SetUp();
    // A skipped variant has no engine to configure, so nothing below may run.
    if (IsSkipped()) return;
    // The table is found by the two halves of its key; a missing table ends SetUp through
    // ASSERT_NE before the entry is written.
    auto* table = static_cast<AllocatorTable*>(engine_->SharedMemory(kAllocatorTableKey.low, kAllocatorTableKey.high));
    ASSERT_NE(table, nullptr);
    table->entries[kRecording] = {&RecordingTry, nullptr};
    // Cleared so each test sees only its own requests.
    g_requests.clear();
    baseline_ = engine_->allocators().LiveCount();
  }
  void TearDown() override {
    // engine_ is null when SetUp did not create one; there is then no live count to compare.
    if (!engine_) return;
    EXPECT_EQ(engine_->allocators().LiveCount(), baseline_);
    jobs_test::VariantEngine::TearDown();
  }
  // Blocks come from the engine's tracked allocators under the given word, so each one counts
  // toward LiveCount until a job frees it.
  template <typename T = void>
  T* Alloc(uint64_t size, uint32_t alignment, AllocatorRef word) {
    return static_cast<T*>(engine_->allocators().Allocate(size, alignment, word));
  }
  // Looks up the job by name in the current variant and calls it inside the engine's Run. An abort
  // comes back as a record and a normal return as an empty optional, so EXPECT_FALSE means the job
  // did not abort.
  template <typename Data>
  std::optional<ks::engine::AbortRecord> Run(const char* job, Data* data) {
    auto entry = engine_->Entry<void (*)(Data*)>(job);
    return engine_->Run([&] { entry(data); });
  }
  // A chain of n nodes from the engine, first node returned.
  QueueNode* Chain(int n, AllocatorRef word) {
    QueueNode* head = nullptr;
    // Each node is pushed in front of the previous one, so the last node allocated is the head. n
    // = 0 returns null, which is an empty queue.
    for (int i = 0; i < n; ++i) {
      auto* node = Alloc<QueueNode>(16, 64, word);
      node->next = head;
      head = node;
    }
    return head;
  }
  // Live count taken after SetUp's own setup, compared in TearDown.
  size_t baseline_ = 0;
};

// Records use this word and the buffers they own use kDataWord, so each free must use the word
// stored for that block.
constexpr AllocatorRef kRecordWord = MakeAllocatorRef(5, 2);
constexpr AllocatorRef kDataWord = MakeAllocatorRef(6, 7);

// Every block allocated below is released only by the job under test; TearDown's live count check
// covers all of them together.
TEST_P(Dispose, EveryJobReturnsTheEngineLiveSetToItsBaseline) {
  {
    auto* record = Alloc<BitArrayRecord>(24, 64, kRecordWord);
    *record = {Alloc<uint64_t>(8, 64, kDataWord), 64, 0, kDataWord, 0};
    OwnedRecordData data = {record, kRecordWord, 0};
    EXPECT_FALSE(Run("BitArrayDisposeJob", &data));
  }
  {
    auto* list = Alloc<GrowableList>(24, 8, 8);
    *list = {Alloc(4 * 32, 4, 8), 20, 32, 8, 0};
    EXPECT_FALSE(Run("ListDisposeJob", &list));
  }
  {
    auto* text = Alloc<TextRecord>(24, 64, MakeAllocatorRef(9, 3));
    *text = {Alloc<uint8_t>(100, 1, 9), 10, 100, MakeAllocatorRef(9, 3), 0};
    EXPECT_FALSE(Run("TextDisposeJob", &text));
  }
  // Covers an empty holder, a single node and a longer chain.
  for (int nodes : {0, 1, 5}) {
    auto* queue = Alloc<QueueRecord>(16, 64, kRecordWord);
    queue->holder = Alloc<QueueNode*>(32, 64, kRecordWord);
    *queue->holder = Chain(nodes, kRecordWord);
    queue->allocator = kRecordWord;
    EXPECT_FALSE(Run("QueueDisposeJob", &queue));
  }
  {
    auto* ring = Alloc<RingQueueRecord>(32, 64, kRecordWord);
    ring->buffer = Alloc(4, 64, kRecordWord);
    ring->allocator = kRecordWord;
    EXPECT_FALSE(Run("RingQueueDisposeJob", &ring));
  }
  {
    auto* map = Alloc<HashMapData>(64, 64, kRecordWord);
    // Zeroed so that values is the map's only live block.
    std::memset(map, 0, sizeof *map);
    map->values = Alloc(256, 64, kRecordWord);
    map->allocator = kRecordWord;
    EXPECT_FALSE(Run("HashMapDisposeJob", &map));
  }
  // In both jobs, the holder's first word owns a 77-byte buffer, and the holder itself goes back
  // through the data's word.
  for (const char* job : {"HeldBufferDisposeJob", "HeldBufferDispose2Job"}) {
    auto* holder = Alloc<void*>(48, 64, kRecordWord);
    holder[0] = Alloc(77, 64, kRecordWord);
    OwnedRecordData data = {holder, kRecordWord, 0};
    EXPECT_FALSE(Run(job, &data));
  }
  {
    auto* holder = Alloc<QueueNode*>(32, 64, kRecordWord);
    *holder = Chain(4, kRecordWord);
    OwnedRecordData data = {holder, kRecordWord, 0};
    EXPECT_FALSE(Run("NodeChainDisposeJob", &data));
  }
  {
    OwnedRecordData data = {Alloc(10, 64, kRecordWord), kRecordWord, 0};
    EXPECT_FALSE(Run("AllocationFreeJob", &data));
    // The block is taken from raw word 11, while the job is handed the word built from index 11.
    AllocationData data2 = {Alloc(10, 1, 11), MakeAllocatorRef(11, 4), 0};
    EXPECT_FALSE(Run("AllocationFree2Job", &data2));
  }
  for (const char* job : {"BlockListDisposeJob", "BlockListDispose2Job"}) {
    // 0, 1 and 3 slots: no chains, one chain, and several chains of different lengths.
    for (int32_t slots : {0, 1, 3}) {
      auto* container = Alloc<BlockListContainer>(sizeof(BlockListContainer), 64, 12);
      std::memset(container, 0, sizeof *container);
      container->blocks_allocator = kDataWord;
      container->slot_count = slots;
      // One extra entry keeps the allocation non-empty when slots is 0; the descriptor still lists
      // only slots items of 8 bytes with log2 alignment 6.
      container->slot_heads = Alloc<uint8_t*>(8 * (slots + 1), 64, 13);
      container->slot_heads_descriptor = {
          reinterpret_cast<uintptr_t>(container->slot_heads), 1, 13, 0, 8, slots, 6, {}};
      // Slot s gets s + 1 blocks, so 3 slots hold 1 + 2 + 3 = 6 blocks.
      for (int32_t s = 0; s < slots; ++s) {
        uint8_t* head = nullptr;
        for (int b = 0; b <= s; ++b) {
          auto* block = Alloc<uint8_t>(4096, 64, kDataWord);
          // The previous head is stored in the block's first 8 bytes. This forms the chain the job
          // walks, and the first block's null word ends it.
          std::memcpy(block, &head, sizeof head);
          head = block;
        }
        container->slot_heads[s] = head;
      }
      // Describes the container as one item of its own size from word 12 with log2 alignment 6.
      BlockRequest descriptor = {
          reinterpret_cast<uintptr_t>(container), 1, 12, 0, int32_t(sizeof *container), 1, 6, {}};
      EXPECT_FALSE(Run(job, &descriptor));
      // After freeing, the job leaves the descriptor it was handed all zero.
      const BlockRequest zero = {};
      EXPECT_EQ(std::memcmp(&descriptor, &zero, sizeof zero), 0);
    }
  }
}

// Through a table allocator: the exact requests, in order, and the state the record is left in.
TEST_P(Dispose, TableFreesCarryItemSizeCountAndAlignment) {
  // A word with index kRecording sends every free through RecordingTry, so stack memory stands in
  // for the buffers.
  const AllocatorRef word = MakeAllocatorRef(kRecording, 1);
  {
    uint64_t words[4];
    BitArrayRecord record = {words, 256, 0, word, 0};
    OwnedRecordData data = {&record, word, 0};
    EXPECT_FALSE(Run("BitArrayDisposeJob", &data));
    // The buffer is freed first, then the record, both with log2 alignment 6. The record's
    // pointer, length and allocator word are cleared afterwards.
    EXPECT_EQ(Recorded(), (std::vector<Freed>{{words, 8, 1, 6}, {&record, 24, 1, 6}}));
    EXPECT_EQ(record.words, nullptr);
    EXPECT_EQ(record.length, 0);
    EXPECT_EQ(record.allocator, 0u);
  }
  {
    g_requests.clear();
    int32_t elements[64];
    GrowableList list = {elements, 10, 64, word, 0};
    GrowableList* pointer = &list;
    EXPECT_FALSE(Run("ListDisposeJob", &pointer));
    // Elements go as 4-byte items times the capacity 64 (not the length 10), with log2 alignment
    // 2. The list record goes as 24 bytes with log2 alignment 3.
    EXPECT_EQ(Recorded(), (std::vector<Freed>{{elements, 4, 64, 2}, {&list, 24, 1, 3}}));
    EXPECT_EQ(list.elements, nullptr);
    EXPECT_EQ(list.capacity, 0);
    EXPECT_EQ(list.allocator, 0u);
  }
  {
    g_requests.clear();
    uint8_t bytes[40];
    TextRecord text = {bytes, 3, 40, word, 0};
    TextRecord* pointer = &text;
    EXPECT_FALSE(Run("TextDisposeJob", &pointer));
    // Text bytes are described by capacity: 40 one-byte items, alignment 0.
    EXPECT_EQ(Recorded(), (std::vector<Freed>{{bytes, 1, 40, 0}, {&text, 24, 1, 6}}));
  }
  {
    g_requests.clear();
    QueueNode nodes[2] = {{&nodes[1], 0}, {nullptr, 0}};
    QueueNode* holder[4] = {&nodes[0]};
    QueueRecord queue = {holder, word, 0};
    QueueRecord* pointer = &queue;
    EXPECT_FALSE(Run("QueueDisposeJob", &pointer));
    // Nodes go in chain order, then the 32-byte holder, then the record, each as one 16- or
    // 32-byte item with log2 alignment 6.
    EXPECT_EQ(Recorded(), (std::vector<Freed>{
                              {&nodes[0], 16, 1, 6}, {&nodes[1], 16, 1, 6}, {holder, 32, 1, 6}, {&queue, 16, 1, 6}}));
    EXPECT_EQ(queue.holder, nullptr);
  }
  {
    g_requests.clear();
    uint64_t storage[8];
    HashMapData map = {};
    map.values = storage;
    map.keys = storage + 1;
    map.next = reinterpret_cast<int32_t*>(storage + 2);
    map.buckets = reinterpret_cast<int32_t*>(storage + 3);
    map.count = 3;
    map.bucket_count = 16;
    map.allocator = word;
    HashMapData* pointer = &map;
    EXPECT_FALSE(Run("HashMapDisposeJob", &pointer));
    // The storage block is described as it was allocated: 64-byte items covering values, keys and
    // next (24 bytes here) and the 16 buckets.
    EXPECT_EQ(Recorded(), (std::vector<Freed>{{storage, 64, 2, 6}, {&map, 64, 1, 6}}));
    // Pointers and both counts are cleared, so the map reads as empty after disposal.
    EXPECT_EQ(map.values, nullptr);
    EXPECT_EQ(map.buckets, nullptr);
    EXPECT_EQ(map.count, 0);
    EXPECT_EQ(map.bucket_count, 0);
  }
  {
    g_requests.clear();
    uint8_t block[16];
    AllocationData data = {block, word, 0};
    EXPECT_FALSE(Run("AllocationFree2Job", &data));
    // AllocationFree2Job describes its block as one 1-byte item with alignment 0, whatever the
    // block's real size.
    EXPECT_EQ(Recorded(), (std::vector<Freed>{{block, 1, 1, 0}}));
  }
  {
    // A block list whose container, slot heads and blocks all come from the table: the slot head
    // descriptor and the job descriptor themselves are the last two free requests.
    g_requests.clear();
    // blocks[0] links to blocks[1], whose zeroed first word ends the chain; heads[1] is a slot
    // with no blocks.
    alignas(8) uint8_t blocks[2][16] = {};
    uint8_t* second = blocks[1];
    std::memcpy(blocks[0], &second, sizeof second);
    uint8_t* heads[2] = {blocks[0], nullptr};
    BlockListContainer container = {};
    container.blocks_allocator = word;
    container.slot_heads = heads;
    container.slot_count = 2;
    container.slot_heads_descriptor = {reinterpret_cast<uintptr_t>(heads), 1, kRecording, 1, 8, 2, 6, {}};
    BlockRequest descriptor = {reinterpret_cast<uintptr_t>(&container), 1, kRecording, 1, 56, 1, 6, {}};
    EXPECT_FALSE(Run("BlockListDisposeJob", &descriptor));
    // Each block is described as 4096 one-byte items with log2 alignment 6, whatever memory is
    // really there. After the blocks come the slot heads from their descriptor, and then the
    // container.
    EXPECT_EQ(Recorded(),
              (std::vector<Freed>{
                  {blocks[0], 1, 4096, 6}, {blocks[1], 1, 4096, 6}, {heads, 8, 2, 6}, {&container, 56, 1, 6}}));
    // The container's slot head descriptor is cleared as well as the job's own.
    EXPECT_EQ(container.slot_heads_descriptor.pointer, 0u);
    EXPECT_EQ(container.slot_heads_descriptor.allocated_items, 0);
    const BlockRequest zero = {};
    EXPECT_EQ(std::memcmp(&descriptor, &zero, sizeof zero), 0);
  }
}

// Words of 0 or 1 (or negative) own no buffer: it stays, only the pointers are cleared.
TEST_P(Dispose, BuffersWithoutARealAllocatorAreKept) {
  const AllocatorRef word = MakeAllocatorRef(kRecording, 1);
  // 0x80000040 is negative as an int32.
  for (AllocatorRef buffer_word : {AllocatorRef(0), AllocatorRef(1), AllocatorRef(0x80000040u)}) {
    g_requests.clear();
    uint64_t words[2];
    BitArrayRecord record = {words, 128, 0, buffer_word, 0};
    OwnedRecordData data = {&record, word, 0};
    EXPECT_FALSE(Run("BitArrayDisposeJob", &data));
    // Only the record is freed; the buffer gets no request.
    EXPECT_EQ(Recorded(), (std::vector<Freed>{{&record, 24, 1, 6}}));
    EXPECT_EQ(record.words, nullptr);
    EXPECT_EQ(record.length, 0);
    // The words pointer and length are cleared, but the buffer's word is left as it was.
    EXPECT_EQ(record.allocator, buffer_word);
  }
  // AllocationFree2Job with index 1 does nothing; null blocks are nothing to free.
  int untouched = 0;
  // The block must stay untouched and produce no request.
  AllocationData data2 = {&untouched, MakeAllocatorRef(1, 9), 0};
  EXPECT_FALSE(Run("AllocationFree2Job", &data2));
  OwnedRecordData none = {nullptr, kRecordWord, 0};
  EXPECT_FALSE(Run("AllocationFreeJob", &none));
  // An all-zero descriptor names no container.
  BlockRequest no_container = {};
  EXPECT_FALSE(Run("BlockListDisposeJob", &no_container));
}

// FreeTracked calls as the engine sees them, for the allocators below 64 that hold nothing.
std::vector<std::pair<const void*, uint32_t>> g_tracked_frees;
// Replaces the engine's FreeTracked call so the test can see the block and word passed.
void RecordFreeTracked(void* block, uint32_t allocator) { g_tracked_frees.push_back({block, allocator}); }

// A ring queue whose word is 0 or 1 keeps its buffer; the record still goes to FreeTracked with
// that word.
TEST_P(Dispose, RingQueueWithoutARealAllocatorKeepsItsBuffer) {
  // The slot is swapped here and restored after the loop. Only EXPECTs run in between, so the
  // restore always happens and later tests get the engine's FreeTracked back.
  void*& slot = ks::jobs::EngineCallSlots[uint32_t(ks::jobs::EngineCall::FreeTracked)];
  void* const engine_free = slot;
  slot = reinterpret_cast<void*>(&RecordFreeTracked);
  for (AllocatorRef word : {AllocatorRef(0), AllocatorRef(1)}) {
    g_tracked_frees.clear();
    uint32_t buffer[4];
    RingQueueRecord ring = {buffer, word, {}};
    RingQueueRecord* pointer = &ring;
    EXPECT_FALSE(Run("RingQueueDisposeJob", &pointer));
    EXPECT_EQ(ring.buffer, nullptr);
    EXPECT_EQ(ring.allocator, word);
    // Exactly one call is made, for the record with the ring's own word; no call is made for the
    // buffer.
    EXPECT_EQ(g_tracked_frees, (std::vector<std::pair<const void*, uint32_t>>{{&ring, word}}));
  }
  slot = engine_free;
}

// A block list whose slot count is negative frees no block; its slot heads and the container are
// still released.
TEST_P(Dispose, BlockListWithANegativeSlotCount) {
  // The container, the slot heads (at 512) and a fake block (at 640) share one stack arena. A
  // wrong free would hit stack memory, which RecordingTry only records.
  alignas(64) uint8_t arena[1024] = {};
  auto* container = reinterpret_cast<BlockListContainer*>(arena);
  auto** heads = reinterpret_cast<uint8_t**>(arena + 512);
  heads[0] = arena + 640;  // a block that must not be freed
  container->blocks_allocator = MakeAllocatorRef(kRecording, 1);
  container->slot_heads = heads;
  container->slot_count = -3;
  container->slot_heads_descriptor = {reinterpret_cast<uintptr_t>(heads), 1, kRecording, 1, 8, 4, 6, {}};
  BlockRequest descriptor = {reinterpret_cast<uintptr_t>(container), 1, kRecording, 1, 56, 1, 6, {}};
  EXPECT_FALSE(Run("BlockListDisposeJob", &descriptor));
  // The heads go as the descriptor's 4 items of 8 bytes, then the container, and nothing for the
  // block at heads[0].
  EXPECT_EQ(Recorded(), (std::vector<Freed>{{heads, 8, 4, 6}, {container, 56, 1, 6}}));
}

// Null holders: the jobs that require a record are not called without one by the engine, and a
// null one still does nothing rather than crash.
TEST_P(Dispose, NullHoldersDoNothing) {
  GrowableList* no_list = nullptr;
  EXPECT_FALSE(Run("ListDisposeJob", &no_list));
  OwnedRecordData no_holder = {nullptr, MakeAllocatorRef(kRecording, 1), 0};
  for (const char* job : {"HeldBufferDisposeJob", "HeldBufferDispose2Job", "NodeChainDisposeJob"})
    EXPECT_FALSE(Run(job, &no_holder)) << job;
  // None of the null cases reached the allocator table.
  EXPECT_TRUE(g_requests.empty());
}

TEST_P(Dispose, MissingContainersAbortWithTheirTexts) {
  const struct {
    const char* job;
    const char* message;
  } cases[] = {
      {"BitArrayDisposeJob", "RawBitArray has yet to be created or has been destroyed!"},
      {"QueueDisposeJob", "RawQueue has yet to be created or has been destroyed!"},
      {"HashMapDisposeJob", "Hash based container has yet to be created or has been destroyed!"},
      {"RingQueueDisposeJob", "RawRingQueue has yet to be created or has been destroyed!"},
      {"TextDisposeJob", "RawText has yet to be created or has been destroyed!"},
  };
  for (const auto& c : cases) {
    // The zeroed, 8-aligned data puts a null record pointer where each job reads it first.
    alignas(8) uint8_t data[16] = {};
    const auto abort = Run(c.job, data);
    ASSERT_TRUE(abort.has_value()) << c.job;
    EXPECT_EQ(abort->exception_type, "System.InvalidOperationException");
    EXPECT_EQ(abort->message, c.message);
  }
  // Each job aborted before any free request was made.
  EXPECT_TRUE(g_requests.empty());
}

KS_BOTH_VARIANTS(Dispose);

}  // namespace
