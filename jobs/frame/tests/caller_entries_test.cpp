// The direct-call entries as the engine calls them, written from the caller's side alone: records
// are laid out byte by byte in caller_side.h (no job header is included), every record argument
// goes by address (on x64 Windows a record over 8 bytes travels as a pointer to the caller's copy),
// and each case is chosen so that its result depends on where every argument sits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "caller_side.h"
#include "engine.h"
#include "library_fixture.h"

#if __has_include(<xxhash.h>)
#define XXH_INLINE_ALL
#include <xxhash.h>
// Set only when the xxHash header is present; the hash test then also compares its results with
// the reference functions, and otherwise checks only the copies and the length and destination
// rules.
#define KS_HAVE_REFERENCE_HASH 1
#endif

namespace ks::engine::caller {
namespace {

// A concurrent map with storage of its own (never grown by the cases that use it), or an empty one
// whose storage the job allocates through the handle's allocator.
struct OwnedMap {
  // An OwnedMap owns its map header and, for a nonzero capacity, the four arrays the header points
  // at; the vectors must outlive every job call that reads the map.
  std::unique_ptr<ConcurrentHashMapData> map = std::make_unique<ConcurrentHashMapData>();
  std::vector<int32_t> values, keys, next, buckets;
  explicit OwnedMap(int32_t capacity) {
    // Zeroing first leaves every header field not set below at 0, including allocated, which Add
    // uses as the next free slot.
    std::memset(map.get(), 0, sizeof(ConcurrentHashMapData));
    for (auto& line : map->heads)
      line.head = -1;
    // With capacity 0 the arrays stay null, so a job given this map has to allocate its storage;
    // tests then read it through map-> and free map->values themselves.
    if (capacity == 0) return;
    values.assign(capacity, 0);
    keys.assign(capacity, 0);
    // -1 ends a chain: Add links a new slot in front of its bucket's old head, and Find stops at
    // any negative link.
    next.assign(capacity, -1);
    buckets.assign(capacity, -1);
    map->values = values.data();
    map->keys = keys.data();
    map->next = next.data();
    map->buckets = buckets.data();
    map->capacity = capacity;
    // The cases pass 16, giving mask 15: buckets 0 to 15, all walked by Find.
    map->bucket_mask = capacity - 1;
  }
  void Add(int32_t key, int32_t value, bool jenkins) {
    // Takes the next slot with no bound check, so a caller adds at most capacity keys.
    const int32_t slot = map->allocated++;
    // With jenkins false, key 10 lands in bucket 10 & 15 = 10; with true the hashed key is masked
    // instead, and the choice has to match the rule of the job reading the map.
    const uint32_t bucket = (jenkins ? JenkinsHash32(static_cast<uint32_t>(key)) : static_cast<uint32_t>(key)) &
                            static_cast<uint32_t>(map->bucket_mask);
    keys[slot] = key;
    values[slot] = value;
    next[slot] = buckets[bucket];
    buckets[bucket] = slot;
  }
  // Looks a key up by walking every slot handed out (independent of the bucket rule).
  bool Find(int32_t key, int32_t* value) const {
    // Reads through map-> rather than the owned vectors, since for capacity 0 the job supplies the
    // arrays; the min keeps the scan inside them.
    for (int32_t s = 0; s < std::min(map->allocated, map->capacity); ++s) {
      if (static_cast<const int32_t*>(map->keys)[s] != key) continue;
      // A slot whose key matches but that no bucket chain reaches any more counts as removed and
      // is skipped.
      bool in_chain = false;  // still linked from its bucket
      for (int32_t b = 0; b <= map->bucket_mask && !in_chain; ++b)
        for (int32_t c = map->buckets[b]; c >= 0 && c < map->capacity; c = map->next[c])
          if (c == s) in_chain = true;
      if (!in_chain) continue;
      *value = static_cast<const int32_t*>(map->values)[s];
      return true;
    }
    return false;
  }
};

template <typename T>
ArrayView ViewOf(std::vector<T>& items) {
  // Length is the element count: a vector of four Edge records gives length 4, not 32.
  return {items.data(), static_cast<int32_t>(items.size()), 1};
}

template <typename T>
T At(const void* base, size_t offset) {
  // Copying through memcpy reads a value at any byte offset, such as the 8-byte pair at offset 20
  // of a 28-byte record, with no aligned load.
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof(T));
  return value;
}

// Filled by ClassifyTwo so a test can check how often the engine hook ran and the view lengths it
// received.
struct ClassifyCall {
  int calls = 0;
  int32_t lengths[4] = {};
};
// A global because the hook is a plain function pointer with no context; MaterialClassify resets
// it before use.
ClassifyCall classify_call;

// Keeps the first two materials for the first list, the rest go to the second and third.
int32_t ClassifyTwo(ArrayView* kept, ArrayView* first, ArrayView* second, ArrayView* third) {
  ++classify_call.calls;
  ArrayView* views[4] = {kept, first, second, third};
  for (int i = 0; i < 4; ++i)
    classify_call.lengths[i] = views[i]->length;
  const int32_t* ids = static_cast<const int32_t*>(kept->pointer);
  int32_t* a = static_cast<int32_t*>(first->pointer);
  int32_t* b = static_cast<int32_t*>(second->pointer);
  int32_t* c = static_cast<int32_t*>(third->pointer);
  // Writes fixed positions without checking the view lengths, so the job must pass views with room
  // for them; the offsets 1000, 2000 and 3000 show which list each value reached.
  a[0] = ids[0] + 1000;
  a[1] = ids[1] + 1000;
  b[0] = ids[2] + 2000;
  c[0] = ids[2] + 3000;
  return 2;
}

class CallerEntries : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    // A fixture that failed to start leaves no engine to hook, so set-up stops here; TearDown
    // tests engine_ for the same reason.
    if (HasFatalFailure()) return;
    // Engine calls are bound when the library initialises, so the hooks come first.
    engine_->SetHook("Engine.Rendering::ClassifyMaterials", reinterpret_cast<void*>(&ClassifyTwo));
    engine_->Initialize();
  }
  void TearDown() override {
    if (!engine_) return;
    // The streamed message is built only when the expectation fails, so front() is read only from
    // a non-empty list.
    EXPECT_TRUE(engine_->Errors().empty()) << engine_->Errors().front();
    EXPECT_TRUE(engine_->allocators().Errors().empty()) << engine_->allocators().Errors().front();
    EXPECT_TRUE(engine_->Aborts().empty()) << engine_->Aborts().front().message;
  }
  // Hands a job's output block back to the engine's allocator it came from.
  void Free(void* block) {
    // Skips null, so an output a job left empty can be passed through as well.
    if (block) engine_->allocators().Release(block);
  }
};

// ---- Probes ----

TEST_F(CallerEntries, Probes) {
  EXPECT_EQ(Entry<int32_t (*)()>("NativeCodeProbe")(), 1);
  Entry<void (*)()>("EmptyProbe")();
  auto set = Entry<void (*)(uint32_t)>("FloatControlSetProbe");
  auto get = Entry<uint32_t (*)()>("FloatControlGetProbe");
  // The starting control word is read first so it can be put back.
  const uint32_t original = get();
  set(original ^ 0x6000u);  // another rounding mode
  EXPECT_EQ(get(), original ^ 0x6000u);
  set(original);
  EXPECT_EQ(get(), original);
}

// ---- Hashing and copies ----

TEST_F(CallerEntries, HashesTakeInputDestinationLengthSecretAndOutput) {
  using Hash64 = uint64_t (*)(const void* input, void* destination, uint64_t length, const void* secret);
  using Hash128 =
      uint64_t* (*)(const void* input, void* destination, uint64_t length, const void* secret, uint64_t* output);
  auto hash64 = Entry<Hash64>("Hash64Job");
  auto hash128 = Entry<Hash128>("Hash128Job");

  // Both patterns vary along their buffers, so a copy of the wrong length or offset, or a hash
  // that ignored part of the input or secret, would show.
  std::vector<uint8_t> input(1500), secret(192);
  for (size_t i = 0; i < input.size(); ++i)
    input[i] = static_cast<uint8_t>(i * 7 + 3);
  for (size_t i = 0; i < secret.size(); ++i)
    secret[i] = static_cast<uint8_t>(i * 31 + 11);

  // The length decides how much is read and copied: a copy of exactly 1000 bytes, the rest untouched.
  std::vector<uint8_t> copy(input.size(), 0xee);
  // The 0xee fill marks bytes the job must leave alone; byte 1000 is the first of them.
  const uint64_t h1000 = hash64(input.data(), copy.data(), 1000, secret.data());
  EXPECT_TRUE(std::equal(input.begin(), input.begin() + 1000, copy.begin()));
  EXPECT_EQ(copy[1000], 0xee);
  // A null destination gives the same hash, so copying is optional and does not change the result;
  // one more input byte does.
  EXPECT_EQ(hash64(input.data(), nullptr, 1000, secret.data()), h1000);
  EXPECT_NE(hash64(input.data(), nullptr, 1001, secret.data()), h1000);

  // out[2] is a sentinel: the 128-bit entry writes two words and returns the output pointer it was
  // given.
  uint64_t out[3] = {0, 0, 0x5555};
  std::vector<uint8_t> copy128(input.size(), 0xee);
  EXPECT_EQ(hash128(input.data(), copy128.data(), 1000, secret.data(), out), out);
  EXPECT_EQ(out[0], h1000);
  EXPECT_NE(out[1], 0u);
  EXPECT_EQ(out[2], 0x5555u);
  EXPECT_TRUE(std::equal(input.begin(), input.begin() + 1000, copy128.begin()));
  EXPECT_EQ(copy128[1000], 0xee);
#ifdef KS_HAVE_REFERENCE_HASH
  // Above 240 bytes the published algorithm takes the long-input path with the caller's secret.
  EXPECT_EQ(h1000, XXH3_64bits_withSecret(input.data(), 1000, secret.data(), secret.size()));
  // The low half matches out[0], which also equals the 64-bit result h1000, and the high half
  // matches out[1].
  const XXH128_hash_t wide = XXH3_128bits_withSecret(input.data(), 1000, secret.data(), secret.size());
  EXPECT_EQ(out[0], wide.low64);
  EXPECT_EQ(out[1], wide.high64);
#endif
}

TEST_F(CallerEntries, ChunkedCopyTakesDestinationSourceSizeCount) {
  auto copy = Entry<void (*)(void* destination, const void* source, int32_t size, int32_t count)>("ChunkedCopyJob");
  std::vector<uint8_t> source(24), destination(24, 0xee);
  for (int i = 0; i < 24; ++i)
    source[i] = static_cast<uint8_t>(i + 1);
  copy(destination.data(), source.data(), 4, 3);  // 12 bytes
  // Only size x count bytes are copied: 4 x 3 = 12, leaving bytes 12 to 23 at 0xee.
  for (int i = 0; i < 24; ++i)
    EXPECT_EQ(destination[i], i < 12 ? source[i] : 0xee) << i;
  copy(destination.data(), source.data(), 5, 0);  // nothing
  EXPECT_EQ(destination[12], 0xee);
}

TEST_F(CallerEntries, StridedGatherTakesBaseIndexListDestinationStride) {
  auto gather = Entry<void (*)(const void* base, GrowableList* indices, ArrayView* destination, int32_t stride)>(
      "StridedRecordGatherJob");
  // Source records of 20 bytes: an 8-byte word, a 4-byte word, 8 bytes of other data.
  std::vector<uint8_t> source(20 * 5);
  for (uint32_t i = 0; i < 5; ++i) {
    // Each word has bits above 32 and each small value differs, so a job that copied only 4 bytes
    // of the word, or read records at the wrong stride, fails.
    const uint64_t word = 0x1000000000ull + i;
    const uint32_t small = 700 + i;
    std::memcpy(&source[20 * i], &word, 8);
    std::memcpy(&source[20 * i + 8], &small, 4);
  }
  std::vector<int32_t> indices = {3, 1};
  // An index list of length 2 that selects source records 3 and 1.
  GrowableList index_list = {indices.data(), 2, 2, 1, 0};
  std::vector<uint8_t> destination(12 * 5, 0xee);
  ArrayView destination_view = {destination.data(), 5, 1};
  gather(source.data(), &index_list, &destination_view, 20);
  // Each picked record lands at its own index in the 12-byte destination records, holding the
  // 8-byte word then the 4-byte word; records 0, 2 and 4 keep their fill.
  for (uint32_t i = 0; i < 5; ++i) {
    if (i == 1 || i == 3) {
      EXPECT_EQ(At<uint64_t>(destination.data(), 12 * i), 0x1000000000ull + i);
      EXPECT_EQ(At<uint32_t>(destination.data(), 12 * i + 8), 700 + i);
    } else {
      EXPECT_EQ(At<uint32_t>(destination.data(), 12 * i), 0xeeeeeeeeu) << i;
    }
  }
}

// ---- Allocator try functions: (state, request) ----

BlockRequest Allocation(int32_t count, int32_t bytes, uint8_t log2_alignment = 2) {
  // Zeroing leaves pointer and allocated_items at 0 for a new request; a request copied from an
  // earlier result with count 0 is how these tests ask for a free.
  BlockRequest request = {};
  request.count = count;
  request.index = 70;
  request.bytes_per_item = bytes;
  // The default log2 of 2 asks for 4-byte alignment.
  request.log2_alignment = log2_alignment;
  return request;
}

TEST_F(CallerEntries, BumpAllocatorTakesStateThenRequest) {
  auto bump = Entry<TryFunction>("BumpAllocatorTry");
  // Static so the region stays in place; only the words the job reads are set: the base at 8, and
  // 16 and 8 at offsets 16 and 24, whose product is the 128-byte size.
  alignas(64) static uint8_t region[256];
  alignas(16) uint8_t state[48] = {};
  void* base = region;
  std::memcpy(state + 8, &base, 8);
  const int32_t first = 16, second = 8;  // 128 bytes
  std::memcpy(state + 16, &first, 4);
  std::memcpy(state + 24, &second, 4);

  // Trace: 3 x 8 = 24 bytes at the base, then 2 x 8 = 16 at base + 24, leaving 40 used at offset
  // 40; 12 x 8 = 96 more would need 136.
  BlockRequest a = Allocation(3, 8);
  EXPECT_EQ(bump(state, &a), 0);
  EXPECT_EQ(a.pointer, region);
  EXPECT_EQ(a.allocated_items, 3);
  BlockRequest b = Allocation(2, 8);
  EXPECT_EQ(bump(state, &b), 0);
  EXPECT_EQ(b.pointer, region + 24);
  EXPECT_EQ(At<int64_t>(state, 40), 40);
  BlockRequest big = Allocation(12, 8);  // 40 + 96 > 128
  EXPECT_EQ(bump(state, &big), -1);

  // Only the newest block can be freed: freeing a fails, while freeing b succeeds, clears its
  // pointer and takes the used size back to 24.
  BlockRequest free_old = a;  // not the newest
  free_old.count = 0;
  EXPECT_EQ(bump(state, &free_old), -1);
  BlockRequest free_new = b;
  free_new.count = 0;
  EXPECT_EQ(bump(state, &free_new), 0);
  EXPECT_EQ(free_new.pointer, nullptr);
  EXPECT_EQ(At<int64_t>(state, 40), 24);
}

TEST_F(CallerEntries, SlabAllocatorTakesStateThenRequest) {
  auto slab = Entry<TryFunction>("SlabAllocatorTry");
  alignas(64) static uint8_t region[64 * 32];
  alignas(16) static uint8_t state[4160];
  // Static storage keeps its bytes between repeated runs of the test, so the state is cleared each
  // time.
  std::memset(state, 0, sizeof(state));
  void* base = region;
  std::memcpy(state + 8, &base, 8);
  // Slabs of 1 << 6 = 64 bytes; the 200-byte budget sits at 4144 and the bytes charged so far at
  // 4152.
  const uint32_t log2_size = 6;
  std::memcpy(state + 40, &log2_size, 4);
  const uint16_t words = 1;
  std::memcpy(state + 48, &words, 2);
  const int64_t budget = 200;
  std::memcpy(state + 4144, &budget, 8);

  // An allocation is charged what its free gives back: bytes per item x the items a slab holds.
  BlockRequest a = Allocation(4, 8);  // 32 bytes in slab 0, charged 64
  EXPECT_EQ(slab(state, &a), 0);
  EXPECT_EQ(a.pointer, region);
  // allocated_items is what the whole slab holds: 64 / 8 = 8 here, and 64 / 4 = 16 for b.
  EXPECT_EQ(a.allocated_items, 8);
  EXPECT_EQ(At<int64_t>(state, 4152), 64);
  BlockRequest too_big = Allocation(17, 4);  // 68 bytes: within budget, larger than a slab
  EXPECT_EQ(slab(state, &too_big), -1);
  BlockRequest b = Allocation(2, 4);  // slab 1
  EXPECT_EQ(slab(state, &b), 0);
  EXPECT_EQ(b.pointer, region + 64);
  EXPECT_EQ(b.allocated_items, 16);
  BlockRequest over = Allocation(20, 4);  // 128 + 80 > 200: the budget is checked before the slab size
  EXPECT_EQ(slab(state, &over), -2);
  // The refused request charged nothing: still 64 + 64 = 128.
  EXPECT_EQ(At<int64_t>(state, 4152), 128);

  BlockRequest free_a = a;
  free_a.count = 0;
  EXPECT_EQ(slab(state, &free_a), 0);
  EXPECT_EQ(free_a.pointer, nullptr);
  // Freeing a returns its 64 bytes of charge, down from 128.
  EXPECT_EQ(At<int64_t>(state, 4152), 64);
  EXPECT_EQ(At<uint32_t>(state, 52), 2u);  // slab 0 clear, slab 1 taken
}

TEST_F(CallerEntries, BlockAllocatorTakesStateThenRequest) {
  auto block = Entry<TryFunction>("BlockAllocatorTry");
  alignas(64) static uint8_t first_block[4096];
  // Block entries as the job reads them: pointer, byte size and a packed use word, 24 bytes each.
  struct Block {
    void* pointer;
    int64_t size;
    uint64_t packed;
  };
  Block blocks[4] = {{first_block, 4096, 0}, {}, {}, {}};
  alignas(16) uint8_t state[40] = {};
  Block* block_array = blocks;
  // The state holds the block array's address at 8; the index of the block in use is read at 24
  // below.
  std::memcpy(state + 8, &block_array, 8);
  state[32] = 1;  // frees accepted

  BlockRequest a = Allocation(10, 4);  // reserves 64 bytes
  EXPECT_EQ(block(state, &a), 0);
  EXPECT_EQ(a.pointer, first_block);
  BlockRequest b = Allocation(10, 4);
  EXPECT_EQ(block(state, &b), 0);
  EXPECT_EQ(b.pointer, first_block + 64);
  // After two 64-byte reservations the packed word holds 2 from bit 40 up and 128 below; releasing
  // both brings it back to 0.
  EXPECT_EQ(blocks[0].packed, (uint64_t{2} << 40) | 128);
  for (BlockRequest* r : {&a, &b}) {
    BlockRequest release = *r;
    release.count = 0;
    EXPECT_EQ(block(state, &release), 0);
  }
  EXPECT_EQ(blocks[0].packed, 0u);

  BlockRequest big = Allocation(2000, 4);  // no room: a second block of twice the size
  EXPECT_EQ(block(state, &big), 0);
  // 2000 x 4 = 8000 bytes do not fit in 4096, so block 1 of 8192 bytes is made and the index at 24
  // moves to 1.
  EXPECT_EQ(At<int32_t>(state, 24), 1);
  EXPECT_EQ(blocks[1].size, 8192);
  EXPECT_EQ(big.pointer, blocks[1].pointer);
  // Block 1 came from the engine's allocators, so the test hands it back.
  engine_->allocators().Free(blocks[1].pointer, 4);
}

TEST_F(CallerEntries, ChainedBlockAllocatorTakesStateThenRequest) {
  auto chained = Entry<TryFunction>("ChainedBlockAllocatorTry");
  void* allocation_slots[4] = {};
  void* free_slots[4] = {};
  alignas(16) uint8_t state[72] = {};
  // Each log: a uint16 of 4 at its start, log2 entries 3 at +12, 4 slots at +16 and the slot
  // array's address at +24; the allocation log starts at 0 and the free log at 32.
  auto set_log = [&](size_t at, void** slots) {
    const uint16_t index = 4;
    std::memcpy(state + at, &index, 2);
    const uint32_t log2_entries = 3;
    std::memcpy(state + at + 12, &log2_entries, 4);
    const int32_t slot_count = 4;
    std::memcpy(state + at + 16, &slot_count, 4);
    std::memcpy(state + at + 24, &slots, 8);
  };
  set_log(0, allocation_slots);
  set_log(32, free_slots);
  const uint16_t backing = 4;
  std::memcpy(state + 68, &backing, 2);

  BlockRequest a = Allocation(3, 16);
  EXPECT_EQ(chained(state, &a), 0);
  ASSERT_NE(a.pointer, nullptr);
  EXPECT_EQ(a.allocated_items, 3);
  // The allocation log's count at 4 is 1, and its first page, placed in slot 0, lists a's pointer.
  EXPECT_EQ(At<int32_t>(state, 4), 1);
  ASSERT_NE(allocation_slots[0], nullptr);
  EXPECT_EQ(static_cast<void**>(allocation_slots[0])[0], a.pointer);

  BlockRequest wrong = a;  // a free carries no count
  wrong.count = 1;
  EXPECT_EQ(chained(state, &wrong), -1);
  BlockRequest release = a;
  release.count = 0;
  // The free is logged, not performed: the free log's count becomes 1 and its first page lists a's
  // pointer, so the test releases the block and both log pages itself.
  EXPECT_EQ(chained(state, &release), 0);
  EXPECT_EQ(release.pointer, nullptr);
  EXPECT_EQ(At<int32_t>(state, 32 + 4), 1);
  ASSERT_NE(free_slots[0], nullptr);
  EXPECT_EQ(static_cast<void**>(free_slots[0])[0], a.pointer);

  engine_->allocators().Free(a.pointer, 4);
  engine_->allocators().Free(allocation_slots[0], 4);
  engine_->allocators().Free(free_slots[0], 4);
}

// ---- Skinning ----

TEST_F(CallerEntries, BoneWeightValidateTakesViewThenBoneCount) {
  auto validate = Entry<uint8_t (*)(StridedView * weights, int32_t bone_count)>("BoneWeightValidateJob");
  // Two records 48 bytes apart: 4 weights, then 4 bone indices.
  std::vector<uint8_t> records(96, 0);
  const int32_t first[4] = {0, 1, 2, 3}, second[4] = {3, 2, 1, 0};
  const float weights_of_second[4] = {0.25f, 0.25f, 0.25f, 0.25f};
  std::memcpy(&records[16], first, 16);
  std::memcpy(&records[48], weights_of_second, 16);
  std::memcpy(&records[48 + 16], second, 16);
  StridedView weights = {records.data(), 2, 48};
  // All eight indices are below 4, so bone count 4 passes and 3 fails on the indices equal to 3.
  EXPECT_EQ(validate(&weights, 4), 1);
  EXPECT_EQ(validate(&weights, 3), 0);
  weights.stride = 32;  // now the second record's weights are read as its bone indices
  EXPECT_EQ(validate(&weights, 4), 0);
  weights.count = 0;
  // An empty view passes even with a bone count of 0.
  EXPECT_EQ(validate(&weights, 0), 1);
}

// ---- 2D outlines ----

TEST_F(CallerEntries, EdgeToggleTakesEndsThenMap) {
  auto toggle = Entry<void (*)(int32_t a, int32_t b, HashMapData * map)>("EdgeToggleJob");
  // Storage starts empty, so the first toggle allocates it; map.values is freed at the end.
  HashMapData map = {};
  map.growth = 8;
  map.first_free = -1;
  map.value_size = 8;
  map.allocator = 4;
  // Returns the first slot still linked from a bucket; a removed slot keeps its old key and value,
  // so reading slots alone would find stale entries.
  auto only_value = [&]() {
    for (int32_t s = 0; s < map.allocated; ++s) {
      const uint64_t key = static_cast<const uint64_t*>(map.keys)[s];
      const Edge value = static_cast<const Edge*>(map.values)[s];
      bool linked = false;
      for (int32_t b = 0; b < map.bucket_count && !linked; ++b)
        for (int32_t c = map.buckets[b]; c >= 0 && c < map.capacity; c = map.next[c])
          linked |= c == s;
      if (linked) return std::make_pair(key, value);
    }
    return std::make_pair(uint64_t{0}, Edge{-1, -1});
  };
  toggle(7, 3, &map);
  ASSERT_EQ(map.count, 1);
  // The stored value keeps the ends in the order given, 7 then 3.
  EXPECT_EQ(only_value().first, (uint64_t{3} << 32) | 7);
  EXPECT_EQ(only_value().second, (Edge{7, 3}));
  toggle(3, 7, &map);  // the same undirected edge
  EXPECT_EQ(map.count, 0);
  // After the removal the new edge is found through the chains, though the freed slot may still
  // hold the old pair.
  toggle(2, 5, &map);
  ASSERT_EQ(map.count, 1);
  EXPECT_EQ(only_value().second, (Edge{2, 5}));
  engine_->allocators().Free(map.values, 4);
}

TEST_F(CallerEntries, ReverseContourTakesStartsThenEdges) {
  auto reverse = Entry<void (*)(ArrayView * starts, ArrayView * edges)>("ReverseContourJob");
  // Edges 0 to 2 form the first contour and edge 3 the second; each contour is reversed in order
  // and every edge flipped, so (0,1), (1,2), (2,0) become (0,2), (2,1), (1,0) and (5,6) becomes
  // (6,5).
  std::vector<int32_t> starts = {0, 3, -1};
  std::vector<Edge> edges = {{0, 1}, {1, 2}, {2, 0}, {5, 6}};
  ArrayView starts_view = ViewOf(starts), edges_view = ViewOf(edges);
  reverse(&starts_view, &edges_view);
  EXPECT_EQ(edges, (std::vector<Edge>{{0, 2}, {2, 1}, {1, 0}, {6, 5}}));
}

TEST_F(CallerEntries, ContourSplitTakesPairsThenThreeOutputViews) {
  auto split =
      Entry<void (*)(ArrayView * pairs, ArrayView * out_edges, ArrayView * out_starts, ArrayView * out_closed)>(
          "ContourSplitJob");
  std::vector<int32_t> pairs = {0, 1, 1, 2, 2, 0, 3, 4, 4, 5};  // 2k int32 for k = 5 edges
  ArrayView input = ViewOf(pairs);
  ArrayView out_edges = {}, out_starts = {}, out_closed = {};
  split(&input, &out_edges, &out_starts, &out_closed);
  // Edges 0-1, 1-2, 2-0 close a loop and 3-4, 4-5 do not: two contours starting at edges 0 and 3
  // with closed flags 1 and 0, and the edges copied unchanged, 5 x 8 = 40 bytes.
  ASSERT_EQ(out_edges.length, 5);
  ASSERT_EQ(out_starts.length, 2);
  ASSERT_EQ(out_closed.length, 2);
  EXPECT_EQ(std::memcmp(out_edges.pointer, pairs.data(), 40), 0);
  EXPECT_EQ(static_cast<int32_t*>(out_starts.pointer)[0], 0);
  EXPECT_EQ(static_cast<int32_t*>(out_starts.pointer)[1], 3);
  EXPECT_EQ(static_cast<uint8_t*>(out_closed.pointer)[0], 1);
  EXPECT_EQ(static_cast<uint8_t*>(out_closed.pointer)[1], 0);
  // All three outputs were allocated by the job and go back through Free.
  Free(out_edges.pointer);
  Free(out_starts.pointer);
  Free(out_closed.pointer);
}

TEST_F(CallerEntries, EdgeVertexUsageTakesIgnoredEdgesCountFlagCountOutput) {
  auto usage = Entry<void (*)(void* ignored, ArrayView* edges, int32_t vertex_count, uint8_t* out_flag,
                              int32_t* out_count, ArrayView* out_records)>("EdgeVertexUsageJob");
  std::vector<Edge> edges = {{0, 1}, {0, 2}};
  ArrayView edges_view = ViewOf(edges);
  uint8_t flag = 0xee;
  int32_t count = -7;
  ArrayView records = {};
  // The first argument is not read; any address will do.
  int dummy = 0;
  usage(&dummy, &edges_view, 4, &flag, &count, &records);
  EXPECT_EQ(flag, 1);   // vertex 0 starts two edges
  EXPECT_EQ(count, 4);  // two uses of 0, one each for the ends 1 and 2
  ASSERT_EQ(records.length, 4);
  const int32_t* r = static_cast<const int32_t*>(records.pointer);
  // Per vertex, field 0 is its use count and field 1 the sum of the counts before it, or -1 for an
  // unused vertex: 0 gives (2, 0), 1 gives (1, 2), 2 gives (1, 3), 3 gives (0, -1).
  const int32_t want[4][4] = {{2, 0, 0, 0}, {1, 2, 0, 0}, {1, 3, 0, 0}, {0, -1, 0, 0}};
  for (int v = 0; v < 4; ++v)
    for (int f = 0; f < 4; ++f)
      EXPECT_EQ(r[4 * v + f], want[v][f]) << v << "," << f;
  Free(records.pointer);
}

TEST_F(CallerEntries, EdgeQuadPointsTakesPointsEdgesTwoIgnoredOutput) {
  using Fn = int32_t (*)(ArrayView * points, ArrayView * edges, void* ignored1, void* ignored2, ArrayView* output);
  auto quad = Entry<Fn>("EdgeQuadPointsJob");
  std::vector<uint64_t> points = {100, 101, 102};
  std::vector<Edge> edges = {{0, 2}, {2, 1}};
  std::vector<uint64_t> output(3 + 8, 0xee);
  ArrayView points_view = ViewOf(points), edges_view = ViewOf(edges), output_view = ViewOf(output);
  int a = 0, b = 0;  // the ignored arguments hold something that is no edge list
  // Returns 8, four per edge. Trace: edge (0,2) sets out[0] = 102 and edge (2,1) sets out[2] =
  // 101, leaving out[1] at 0xee; from out[3] follow 102, 100, 102, 102 for the first edge and 101,
  // 102, 101, 101 for the second.
  EXPECT_EQ(quad(&points_view, &edges_view, &a, &b, &output_view), 8);
  // out[a] = point[b] for each edge, then four per edge: b, a, b, b.
  EXPECT_EQ(output, (std::vector<uint64_t>{102, 0xee, 101, 102, 100, 102, 102, 101, 102, 101, 101}));
  // A point view without elements has no points for the edges to name: nothing is written.
  std::vector<uint64_t> untouched(11, 0xee);
  ArrayView no_points = {nullptr, 3, 1}, untouched_view = ViewOf(untouched);
  EXPECT_EQ(quad(&no_points, &edges_view, &a, &b, &untouched_view), 0);
  EXPECT_EQ(untouched, std::vector<uint64_t>(11, 0xee));
}

TEST_F(CallerEntries, PointRecordBuildTakesPointsEdgesPairsOutput) {
  auto build = Entry<void (*)(ArrayView * points, ArrayView * edges, ArrayView * pairs, ArrayView * output)>(
      "PointRecordBuildJob");
  struct Point {
    float x, y, z;
  };
  // z is 9 in every point and never reaches the output, whose third float stays 0.
  std::vector<Point> points = {{1, 2, 9}, {3, 4, 9}, {5, 6, 9}};
  std::vector<Edge> edges = {{0, 2}};
  std::vector<uint64_t> pairs(7);
  for (int i = 0; i < 7; ++i)
    pairs[i] = 0x5000 + i;
  std::vector<uint8_t> output(28 * 7, 0xee);
  ArrayView points_view = ViewOf(points), edges_view = ViewOf(edges), pairs_view = ViewOf(pairs);
  // Seven 28-byte records, one per pair: pairs[i] lands at offset 20 of record i.
  ArrayView output_view = {output.data(), 7, 1};
  build(&points_view, &edges_view, &pairs_view, &output_view);
  struct Want {
    float x, y, w0;
  };
  // The first three records copy the points with -1; the rest come from edge (0, 2): its two ends
  // with 0, then point 0 twice with 1 and 3.
  const Want want[7] = {{1, 2, -1}, {3, 4, -1}, {5, 6, -1}, {1, 2, 0}, {5, 6, 0}, {1, 2, 1}, {1, 2, 3}};
  for (int i = 0; i < 7; ++i) {
    const uint8_t* v = &output[28 * i];
    EXPECT_EQ(At<float>(v, 0), want[i].x) << i;
    EXPECT_EQ(At<float>(v, 4), want[i].y) << i;
    EXPECT_EQ(At<float>(v, 8), 0.0f) << i;
    EXPECT_EQ(At<float>(v, 12), want[i].w0) << i;
    EXPECT_EQ(At<uint32_t>(v, 16), 0u) << i;
    EXPECT_EQ(At<uint64_t>(v, 20), 0x5000u + i) << i;
  }
}

TEST_F(CallerEntries, ContourIndexTakesVerticesEdgesStartsIgnoredOutput) {
  using Fn = void (*)(ArrayView * vertices, ArrayView * edges, ArrayView * starts, void* ignored, ArrayView* output);
  auto index = Entry<Fn>("ContourIndexJob");
  struct Case {
    int32_t vertex_count;
    std::vector<Edge> edges;
    std::vector<int32_t> starts;
    std::vector<int32_t> want;
  };
  const Case cases[] = {
      // Indices past 16 bits: d wraps in the first pass, d + 2 and d + 3 do not in the second.
      {65535, {{0, 1}}, {0}, {0, 65535, 0, 0, 1, 0, 0, 65537, 65538}},
      {0x7fffffff, {{0, 1}}, {0}, {0, 65535, 0, 0, 1, 0, 0, 65537, 65538}},  // the count itself wraps alike
      // Two contours: pass 1 and pass 2 per contour, d running over the whole edge list.
      {10, {{1, 2}, {2, 1}, {4, 5}}, {0, 2, -1}, {1,  10, 11, 11, 2, 1,  2,  14, 15, 15, 1, 2,  1, 12,
                                                  13, 2,  16, 17, 4, 18, 19, 19, 5,  4,  4, 20, 21}},
  };
  for (const Case& c : cases) {
    std::vector<Edge> edges = c.edges;
    std::vector<int32_t> starts = c.starts;
    // Two extra -99 entries catch any write past the expected indices; want gets the same tail so
    // the whole buffer is compared.
    std::vector<int32_t> output(c.want.size() + 2, -99);
    ArrayView vertices = {nullptr, c.vertex_count, 1};  // only the count is read
    ArrayView edges_view = ViewOf(edges), starts_view = ViewOf(starts), output_view = ViewOf(output);
    int ignored = 0;
    index(&vertices, &edges_view, &starts_view, &ignored, &output_view);
    std::vector<int32_t> want = c.want;
    want.push_back(-99);
    want.push_back(-99);
    EXPECT_EQ(output, want) << c.vertex_count;
  }
}

TEST_F(CallerEntries, PointBoundsTakesPointsThenRecord) {
  auto bounds = Entry<void (*)(ArrayView * points, float* out)>("PointBoundsJob");
  struct Point {
    float x, y, z;
  };
  std::vector<Point> points = {{1, 2, 9}, {5, -2, 7}};
  ArrayView points_view = ViewOf(points);
  float out[7] = {-1, -1, -1, -1, -1, -1, 42};
  bounds(&points_view, out);
  // x runs 1 to 5 and y -2 to 2: centre (3, 0) and half sizes (2, 2), with both z outputs 0 though
  // the points' z differ; out[6] stays 42, so six floats are written.
  const float want[7] = {3, 0, 0, 2, 2, 0, 42};
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(out[i], want[i]) << i;
}

TEST_F(CallerEntries, PolygonTriangulateTakesSevenArguments) {
  using Fn = void (*)(ArrayView * vertices, ArrayView * indices, ArrayView * edges, ArrayView * out_vertices,
                      ArrayView * out_indices, int32_t * first_new, int32_t * new_count);
  auto triangulate = Entry<Fn>("PolygonTriangulateJob");
  // The unit square, with one more vertex than the outline uses and two existing indices.
  std::vector<uint8_t> vertices(28 * 5, 0);
  // Vertex 4 at (9, 9) lies outside the outline and must come through unchanged.
  const float xy[5][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {9, 9}};
  for (int i = 0; i < 5; ++i)
    std::memcpy(&vertices[28 * i], xy[i], 8);
  std::vector<int32_t> indices = {7, 8};
  std::vector<Edge> edges = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
  ArrayView vertices_view = {vertices.data(), 5, 1};
  ArrayView indices_view = ViewOf(indices), edges_view = ViewOf(edges);
  ArrayView out_vertices = {}, out_indices = {};
  int32_t first_new = -1, new_count = -1;
  triangulate(&vertices_view, &indices_view, &edges_view, &out_vertices, &out_indices, &first_new, &new_count);
  // Two triangles give six new indices after the two existing ones, from position 2; they name
  // vertices 5 to 8 appended after the five inputs, and the last, vertex 8, copies outline point 3
  // with -1 at byte 12.
  EXPECT_EQ(first_new, 2);
  EXPECT_EQ(new_count, 6);
  ASSERT_EQ(out_indices.length, 8);
  const int32_t* got = static_cast<const int32_t*>(out_indices.pointer);
  EXPECT_EQ(std::vector<int32_t>(got, got + 8), (std::vector<int32_t>{7, 8, 5, 8, 6, 6, 8, 7}));
  ASSERT_EQ(out_vertices.length, 9);
  const uint8_t* v = static_cast<const uint8_t*>(out_vertices.pointer);
  EXPECT_EQ(std::memcmp(v, vertices.data(), vertices.size()), 0);
  EXPECT_EQ(At<float>(v, 28 * 8), 0.0f);  // copied point 3 = (0, 1)
  EXPECT_EQ(At<float>(v, 28 * 8 + 4), 1.0f);
  EXPECT_EQ(At<float>(v, 28 * 8 + 12), -1.0f);
  Free(out_vertices.pointer);
  Free(out_indices.pointer);
}

// ---- Id maps ----

TEST_F(CallerEntries, CollectChangedIdsTakesIdsValuesMapSet) {
  auto collect =
      Entry<int32_t (*)(ArrayView * ids, ArrayView * values, ConcurrentHashMapData * map, HashMapData * set)>(
          "CollectChangedIdsJob");
  OwnedMap map(16);
  map.Add(10, 9, true);
  map.Add(11, 8, true);
  std::vector<int32_t> ids = {10, 11, 12, 12};
  std::vector<int32_t> values = {8, 16, 1, 1};  // 10 changed in its low bits, 11 not, 12 is new
  ArrayView ids_view = ViewOf(ids), values_view = ViewOf(values);
  HashMapData set = {};
  set.growth = 8;
  set.first_free = -1;
  set.value_size = 4;
  set.allocator = 4;
  // The result 4 equals the number of ids; 12 appears twice but the set holds it once, so its
  // count is 2.
  EXPECT_EQ(collect(&ids_view, &values_view, map.map.get(), &set), 4);
  EXPECT_EQ(set.count, 2);
  std::vector<int32_t> keys;
  // Slots are read directly, which holds only because nothing was removed; sorting makes the check
  // independent of the job's insertion order.
  for (int32_t s = 0; s < set.allocated; ++s)
    keys.push_back(static_cast<const int32_t*>(set.keys)[s]);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<int32_t>{10, 12}));
  engine_->allocators().Free(set.values, 4);
}

// ---- Materials ----

// The MaterialIdList of one shared-instance row (64 bytes).
struct MaterialIds {
  uint8_t bytes[64] = {};
  MaterialIds(std::vector<int32_t> ids, std::vector<int32_t>* heap) {
    const int32_t count = static_cast<int32_t>(ids.size());
    // Up to seven ids fit inline: bytes 4 to 31 are 28 bytes, seven int32; a count of 8 or more
    // takes the heap form.
    if (count < 8) {
      const uint16_t inline_count = static_cast<uint16_t>(count);
      std::memcpy(bytes, &inline_count, 2);
      std::memcpy(bytes + 4, ids.data(), 4 * ids.size());
      bytes[56] = 1;
    } else {
      *heap = ids;
      // Sized 16 to match the capacity written at 44; the heap vector must outlive the list.
      heap->resize(16);
      void* pointer = heap->data();
      std::memcpy(bytes + 32, &pointer, 8);
      std::memcpy(bytes + 40, &count, 4);
      const int32_t capacity = 16;
      std::memcpy(bytes + 44, &capacity, 4);
      const uint32_t allocator = 4;
      std::memcpy(bytes + 48, &allocator, 4);
    }
    // Offset 60 carries the id count in both forms.
    std::memcpy(bytes + 60, &count, 4);
  }
};
static_assert(sizeof(MaterialIds) == 64);

TEST_F(CallerEntries, CollectRenderersByMaterialTakesIdsListsRendererIdsOutput) {
  auto collect =
      Entry<void (*)(ArrayView * material_ids, ArrayView * lists, int32_t * renderer_ids, GrowableList * output)>(
          "CollectRenderersByMaterialJob");
  std::vector<int32_t> heap, unused;
  std::vector<MaterialIds> lists = {MaterialIds({1, 2}, &unused), MaterialIds({3}, &unused),
                                    MaterialIds({20, 21, 22, 23, 24, 25, 26, 9}, &heap), MaterialIds({4}, &unused)};
  std::vector<int32_t> material_ids = {9, 3};
  std::vector<int32_t> renderer_ids = {100, 200, 300, 400};
  ArrayView ids_view = ViewOf(material_ids), lists_view = ViewOf(lists);
  GrowableList output = {nullptr, 0, 0, 4, 0};
  // Rows 1 (id 3) and 2 (id 9) match, so renderers 200 and 300 come out in row order although 9 is
  // asked for first; the list grows from empty to a capacity of at least 16.
  collect(&ids_view, &lists_view, renderer_ids.data(), &output);
  ASSERT_EQ(output.length, 2);
  EXPECT_GE(output.capacity, 16);
  EXPECT_EQ(static_cast<int32_t*>(output.pointer)[0], 200);
  EXPECT_EQ(static_cast<int32_t*>(output.pointer)[1], 300);
  engine_->allocators().Free(output.pointer, 4);
}

TEST_F(CallerEntries, MaterialClassifyTakesIdsSetThenSecondFirstThirdLists) {
  auto classify = Entry<void (*)(ArrayView * ids, ConcurrentHashMapData * registered, GrowableList * second,
                                 GrowableList * first, GrowableList * third)>("MaterialClassifyJob");
  classify_call = {};
  OwnedMap registered(16);
  // Only 5, 7 and 8 are registered, so the hook should see 3 kept ids.
  for (int32_t id : {5, 7, 8})
    registered.Add(id, 0, true);
  std::vector<int32_t> ids = {5, 6, 7, 8};
  ArrayView ids_view = ViewOf(ids);
  GrowableList second = {nullptr, 0, 0, 4, 0}, first = {nullptr, 0, 0, 4, 0}, third = {nullptr, 0, 0, 4, 0};
  // Run reports an abort instead of letting it end the test; the lists go in as second, first,
  // third, the order the entry takes them.
  const auto abort = engine_->Run([&] { classify(&ids_view, registered.map.get(), &second, &first, &third); });
  ASSERT_FALSE(abort) << abort->exception_type << ": " << abort->message;
  ASSERT_EQ(classify_call.calls, 1);
  EXPECT_EQ(classify_call.lengths[0], 3);
  ASSERT_EQ(first.length, 2);
  ASSERT_EQ(second.length, 1);
  ASSERT_EQ(third.length, 1);
  // The values show ids 5 and 7 reached the first list and 8 the second and third: kept ids arrive
  // in input order.
  EXPECT_EQ(static_cast<int32_t*>(first.pointer)[0], 1005);
  EXPECT_EQ(static_cast<int32_t*>(first.pointer)[1], 1007);
  EXPECT_EQ(static_cast<int32_t*>(second.pointer)[0], 2008);
  EXPECT_EQ(static_cast<int32_t*>(third.pointer)[0], 3008);
  for (GrowableList* list : {&first, &second, &third})
    engine_->allocators().Free(list->pointer, 4);
}

// ---- LOD groups ----

TEST_F(CallerEntries, LodGroupAllocateTakesIdsRecordsStatesMapFreeListOutput) {
  using Fn = int32_t (*)(ArrayView * ids, GrowableList * records, GrowableList * states, MapHandle * id_map,
                         GrowableList * free_slots, int32_t * out);
  auto allocate = Entry<Fn>("LodGroupAllocateJob");
  std::vector<uint8_t> records(76 * 16, 0), states(96 * 16, 0);
  const int32_t fade_count = 5;
  // Only slot 3 gets a nonzero fade count, 5, at byte 8 of its 76-byte record.
  std::memcpy(&records[76 * 3 + 8], &fade_count, 4);
  GrowableList record_list = {records.data(), 10, 16, 1, 0};
  GrowableList state_list = {states.data(), 10, 16, 1, 0};
  OwnedMap map(0);
  // An empty map: the job allocates its storage through allocator 4, freed at the end.
  MapHandle handle = {map.map.get(), 4, 0};
  std::vector<int32_t> free_slots = {7, 3, 0, 0};
  GrowableList free_list = {free_slots.data(), 2, 4, 1, 0};

  std::vector<int32_t> ids = {40, 41};
  std::vector<int32_t> out(3, -9);
  ArrayView ids_view = ViewOf(ids);
  EXPECT_EQ(allocate(&ids_view, &record_list, &state_list, &handle, &free_list, out.data()), 0);
  // Free slots are taken from the list's end: 40 gets 3 and 41 gets 7; out[2] stays -9 and no
  // record is appended.
  EXPECT_EQ(out, (std::vector<int32_t>{3, 7, -9}));
  EXPECT_EQ(free_list.length, 0);
  EXPECT_EQ(record_list.length, 10);

  ids = {41, 42, 40};  // 40 had slot 3, whose fade count is 5
  ids_view = ViewOf(ids);
  EXPECT_EQ(allocate(&ids_view, &record_list, &state_list, &handle, &free_list, out.data()), 5);
  // 41 keeps 7, 42 finds no free slot and gets a new record at 10, growing both lists to 11, and
  // 40 keeps 3; the result is slot 3's fade count, while the first call, which also handed out
  // slot 3, returned 0.
  EXPECT_EQ(out, (std::vector<int32_t>{7, 10, 3}));
  EXPECT_EQ(record_list.length, 11);
  EXPECT_EQ(state_list.length, 11);
  int32_t slot = -1;
  EXPECT_TRUE(map.Find(42, &slot));
  EXPECT_EQ(slot, 10);
  engine_->allocators().Free(map.map->values, 4);
}

// ---- Culling set-up ----

TEST_F(CallerEntries, CullingSetupTakesTwoScalarsContextAndFiveOutputs) {
  using Fn = void (*)(float lod_bias, float mesh_lod_threshold, const void* context, void* planes_result,
                      void* sphere_set, void* packets_result, float* lod_scale, float* mesh_lod_scale);
  auto setup = Entry<Fn>("CullingContextSetupJob");
  // Five planes for one split; the view is no light view, so no facing planes are added.
  std::vector<float> planes;
  for (int k = 0; k < 5; ++k)
    planes.insert(planes.end(), {float(k), float(10 + k), float(20 + k), float(30 + k)});
  std::vector<uint8_t> split(96, 0);
  const float sphere[4] = {1, 2, 3, 4};
  std::memcpy(split.data(), sphere, 16);
  const int32_t plane_range[2] = {0, 5};
  std::memcpy(split.data() + 16, plane_range, 8);
  std::vector<uint8_t> context(136, 0);
  // Context layout as the job reads it: plane view at 0, split view at 16, field of view at 48,
  // pixel height at 56 and the 4 x 4 matrix at 60.
  const ArrayView plane_view = {planes.data(), 5, 1}, split_view = {split.data(), 1, 1};
  std::memcpy(context.data(), &plane_view, 16);
  std::memcpy(context.data() + 16, &split_view, 16);
  const float fov = 90.0f;
  std::memcpy(context.data() + 48, &fov, 4);
  const int32_t pixel_height = 100;
  std::memcpy(context.data() + 56, &pixel_height, 4);
  float matrix[16];
  for (int i = 0; i < 16; ++i)
    matrix[i] = float(i + 1);  // column-major: m_ij = matrix[4 j + i]
  std::memcpy(context.data() + 60, matrix, 64);

  uint8_t planes_result[16], sphere_set[48], packets_result[16];
  std::memset(planes_result, 0xee, 16);
  std::memset(sphere_set, 0xee, 48);
  std::memset(packets_result, 0xee, 16);
  float lod_scale = -1, mesh_lod_scale = -1;
  setup(4.0f, 3.0f, context.data(), planes_result, sphere_set, packets_result, &lod_scale, &mesh_lod_scale);

  EXPECT_FLOAT_EQ(lod_scale, 0.5f);        // 2 tan(45 degrees) / 4
  EXPECT_FLOAT_EQ(mesh_lod_scale, 0.06f);  // 3 x 2 / 100
  const GrowableList* facing = At<const GrowableList*>(planes_result, 0);
  ASSERT_NE(facing, nullptr);
  EXPECT_EQ(facing->length, 0);
  EXPECT_EQ(At<int32_t>(planes_result, 8), 0);
  const GrowableList* spheres = At<const GrowableList*>(sphere_set, 0);
  ASSERT_NE(spheres, nullptr);
  EXPECT_EQ(spheres->length, 0);  // one split uses no spheres
  // The upper-left 3 x 3 block of the column-major matrix, row by row: m00, m01, m02 = matrix[0],
  // [4], [8] = 1, 5, 9, and so on.
  const float rows[9] = {1, 5, 9, 2, 6, 10, 3, 7, 11};
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(At<float>(sphere_set, 8 + 4 * i), rows[i]) << i;
  EXPECT_EQ(At<int32_t>(sphere_set, 44), 0);
  const GrowableList* packets = At<const GrowableList*>(packets_result, 0);
  const GrowableList* counts = At<const GrowableList*>(packets_result, 8);
  ASSERT_NE(packets, nullptr);
  ASSERT_NE(counts, nullptr);
  // Five planes fill two packets, so the one split's packet count is 2.
  ASSERT_EQ(counts->length, 1);
  EXPECT_EQ(static_cast<const int32_t*>(counts->pointer)[0], 2);
  ASSERT_EQ(packets->length, 2);
  // Packets are 28 floats apart; in the second, x lanes start at 0 and d lanes at 12, and every
  // lane carries plane 4, the one left after the first four: x 4, d 30 + 4 = 34.
  const float* second_packet = static_cast<const float*>(packets->pointer) + 28;
  EXPECT_EQ(second_packet[0], 4.0f);  // x of plane 4, then plane 4 repeated
  EXPECT_EQ(second_packet[3], 4.0f);
  EXPECT_EQ(second_packet[12 + 1], 34.0f);  // d column
  // Each result is a list header the job allocated along with its items, so both go back.
  for (const GrowableList* list : {facing, spheres, packets, counts}) {
    Free(list->pointer);
    Free(const_cast<GrowableList*>(list));
  }
}

// ---- Draw batch registration and release ----

// One renderer with one material slot over a mesh of one LOD level, and its two instances.
struct DrawScene {
  std::vector<int32_t> handles = {50, 51, 52};
  std::vector<int32_t> sort_id = {3}, group = {6}, mask = {0xff}, lightmap = {0xffff}, flags = {0}, priority = {2},
                       mesh_index = {0}, first_slot = {0}, first_instance = {1}, instance_count = {2};
  std::vector<int16_t> first_sub_mesh = {1}, slot_count = {1};
  std::vector<int32_t> mesh_id = {77};
  std::vector<int32_t> mesh_lod = {1, 0, 0};  // one 12-byte record: LOD level count 1
  std::vector<int16_t> sub_mesh_count = {2};
  std::vector<int32_t> first_descriptor = {0};
  std::vector<int32_t> descriptors = std::vector<int32_t>(24, 0);  // two 48-byte descriptors
  std::vector<int32_t> material_index = {0}, material_id = {900};
  // Tables by position; the ones not set stay empty views.
  ArrayView tables[30] = {};
  DrawScene() {
    // Sub-mesh 1 is the second descriptor, 12 ints in; its fields 6 to 9 are what the batch should
    // copy.
    descriptors[12 + 6] = 0;   // second sub-mesh: topology 0
    descriptors[12 + 7] = 11;  // first index
    descriptors[12 + 8] = 12;  // index count
    descriptors[12 + 9] = 13;  // base vertex
    tables[0] = ViewOf(sort_id);
    tables[3] = ViewOf(group);
    tables[4] = ViewOf(mask);
    tables[7] = ViewOf(lightmap);
    tables[8] = ViewOf(flags);
    tables[9] = ViewOf(priority);
    tables[10] = ViewOf(mesh_index);
    tables[11] = ViewOf(first_sub_mesh);
    tables[12] = ViewOf(first_slot);
    tables[13] = ViewOf(slot_count);
    tables[14] = ViewOf(first_instance);
    tables[15] = ViewOf(instance_count);
    tables[22] = ViewOf(mesh_id);
    tables[23] = {mesh_lod.data(), 1, 1};
    tables[24] = ViewOf(sub_mesh_count);
    tables[25] = ViewOf(first_descriptor);
    tables[26] = {descriptors.data(), 2, 1};
    tables[27] = ViewOf(material_index);
    tables[28] = ViewOf(material_id);
  }
};

TEST_F(CallerEntries, BatchRegistrationAndReleaseTakeTheirListsInTheirOwnOrders) {
  using Register =
      void (*)(int32_t mode, ArrayView * handles, ArrayView * tables, MapHandle * mesh_map, MapHandle * material_keys,
               MapHandle * material_flags, MapHandle * range_map, GrowableList * range_list, MapHandle * batch_map,
               GrowableList * batch_list, GrowableList * instance_list);
  using Release = void (*)(ArrayView * indices, GrowableList * instance_list, MapHandle * range_map,
                           MapHandle * batch_map, GrowableList * range_list, GrowableList * batch_list);
  // The two entries order their lists differently: registration takes range map, range list, batch
  // map, batch list, instance list; release takes instance list, range map, batch map, range list,
  // batch list.
  auto add = Entry<Register>("DrawBatchRegistrationJob");
  auto remove = Entry<Release>("BatchKeyReleaseJob");

  DrawScene scene;
  OwnedMap mesh_map(0), key_map(0), flag_map(0), range_map(0), batch_map(0);
  MapHandle mesh = {mesh_map.map.get(), 4, 0}, keys = {key_map.map.get(), 4, 0}, flag = {flag_map.map.get(), 4, 0},
            ranges = {range_map.map.get(), 4, 0}, batches = {batch_map.map.get(), 4, 0};
  GrowableList range_list = {nullptr, 0, 0, 4, 0}, batch_list = {nullptr, 0, 0, 4, 0},
               instance_list = {nullptr, 0, 0, 4, 0};
  ArrayView handles = ViewOf(scene.handles);
  // Mode 0 over handles 50 to 52: the renderer's first instance 1 and count 2 pick handles 51 and
  // 52.
  add(0, &handles, scene.tables, &mesh, &keys, &flag, &ranges, &range_list, &batches, &batch_list, &instance_list);

  ASSERT_EQ(range_list.length, 1);
  ASSERT_EQ(batch_list.length, 1);
  ASSERT_EQ(instance_list.length, 2);
  const uint8_t* batch = static_cast<const uint8_t*>(batch_list.pointer);
  EXPECT_EQ(At<int32_t>(batch, 4), 1);    // sub-mesh: first sub-mesh 1 + slot 0
  EXPECT_EQ(At<int32_t>(batch, 8), -1);   // one LOD level
  EXPECT_EQ(At<int32_t>(batch, 20), 0);   // sort value (material flag bit 0 clear)
  EXPECT_EQ(At<int32_t>(batch, 60), 2);   // instance count
  EXPECT_EQ(At<int32_t>(batch, 76), 11);  // first index of the second sub-mesh's descriptor
  EXPECT_EQ(At<int32_t>(batch, 80), 12);  // index count
  EXPECT_EQ(At<int32_t>(batch, 72), 13);  // base vertex
  const uint8_t* range = static_cast<const uint8_t*>(range_list.pointer);
  EXPECT_EQ(range[0], 6);                // group byte
  EXPECT_EQ(At<int32_t>(range, 20), 2);  // priority
  EXPECT_EQ(At<int32_t>(range, 28), 1);  // batch count
  const uint8_t* instances = static_cast<const uint8_t*>(instance_list.pointer);
  EXPECT_EQ(At<int32_t>(instances, 60), 51);
  EXPECT_EQ(At<int32_t>(instances, 64 + 60), 52);

  std::vector<int32_t> first = {0};
  ArrayView indices = ViewOf(first);
  // Removing instance 0 moves the last record, 52, into its place and drops the batch's count from
  // 2 to 1; removing it again empties instances, batches and ranges.
  remove(&indices, &instance_list, &ranges, &batches, &range_list, &batch_list);
  ASSERT_EQ(instance_list.length, 1);
  EXPECT_EQ(At<int32_t>(instances, 60), 52);  // the last record moved into the hole
  ASSERT_EQ(batch_list.length, 1);
  EXPECT_EQ(At<int32_t>(batch, 60), 1);
  remove(&indices, &instance_list, &ranges, &batches, &range_list, &batch_list);
  EXPECT_EQ(instance_list.length, 0);
  EXPECT_EQ(batch_list.length, 0);
  EXPECT_EQ(range_list.length, 0);

  // Lists and map storage the job allocated go back to allocator 4.
  for (GrowableList* list : {&range_list, &batch_list, &instance_list})
    engine_->allocators().Free(list->pointer, 4);
  for (OwnedMap* map : {&range_map, &batch_map})
    engine_->allocators().Free(map->map->values, 4);
}

}  // namespace
}  // namespace ks::engine::caller
