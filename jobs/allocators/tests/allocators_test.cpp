// The allocator try functions one request at a time: the cases of each allocator, its refusals and
// the mended behaviours (bounded block array, refused stray frees, budget bookkeeping, alignment).
#define KS_VARIANT_NS allocators_test
#include <cstring>

#include "allocator_test_support.h"

namespace allocator_test {
namespace {

using ks::jobs::BlockAllocatorState;
using ks::jobs::BumpAllocatorState;
using ks::jobs::ChainedBlockAllocatorState;
using ks::jobs::SlabAllocatorState;

class Allocators : public VariantEngine {};

TEST_P(Allocators, BlockAllocatorRewindsABlockWhenItsLastAllocationIsFreed) {
  auto block_try = Try<BlockAllocatorState>("BlockAllocatorTry");
  BlockAllocator allocator(engine_.get(), 8, true, 4096);
  BlockRequest a = AllocationRequest(10, 8), b = AllocationRequest(3, 100);
  ASSERT_EQ(block_try(&allocator.state, &a), 0);
  ASSERT_EQ(block_try(&allocator.state, &b), 0);
  EXPECT_EQ(a.allocated_items, 10);
  EXPECT_EQ(b.pointer % 64, 0u);
  EXPECT_GE(b.pointer, a.pointer + 80);
  EXPECT_EQ(allocator.state.last_block, 0);
  EXPECT_EQ(allocator.state.highest_used_block, 0);
  EXPECT_EQ(allocator.blocks[0].packed >> 40, 2u);

  BlockRequest free_a = FreeRequest(a), free_b = FreeRequest(b);
  EXPECT_EQ(block_try(&allocator.state, &free_a), 0);
  EXPECT_NE(allocator.blocks[0].packed, 0u);
  EXPECT_EQ(block_try(&allocator.state, &free_b), 0);
  EXPECT_EQ(allocator.blocks[0].packed, 0u);
  BlockRequest again = AllocationRequest(1, 4);
  ASSERT_EQ(block_try(&allocator.state, &again), 0);
  EXPECT_EQ(again.pointer, uint64_t(reinterpret_cast<uintptr_t>(allocator.blocks[0].pointer)));
  BlockRequest free_again = FreeRequest(again);
  EXPECT_EQ(block_try(&allocator.state, &free_again), 0);
}

TEST_P(Allocators, BlockAllocatorGrowsByDoublingThenLinearly) {
  auto block_try = Try<BlockAllocatorState>("BlockAllocatorTry");
  engine_->allocators().SetPatternFillLimit(1 << 20);  // the 64 and 128 MiB blocks are never read
  BlockAllocator allocator(engine_.get(), 8);
  std::vector<BlockRequest> live;
  // The first block is exactly the reservation; a request larger than twice the last block gets a
  // block of exactly its reservation.
  live.push_back(AllocationRequest(1, 4096));
  ASSERT_EQ(block_try(&allocator.state, &live.back()), 0);
  EXPECT_EQ(allocator.blocks[0].size, 4096);
  live.push_back(AllocationRequest(1, 20000));
  ASSERT_EQ(block_try(&allocator.state, &live.back()), 0);
  EXPECT_EQ(allocator.blocks[1].size, 20032);  // rounded up to 64
  live.push_back(AllocationRequest(1, 30000));
  ASSERT_EQ(block_try(&allocator.state, &live.back()), 0);
  EXPECT_EQ(allocator.blocks[2].size, 40064);  // twice the last block
  // A block of 0x4000000 bytes or more switches to linear growth.
  live.push_back(AllocationRequest(1, 0x4000000));
  ASSERT_EQ(block_try(&allocator.state, &live.back()), 0);
  EXPECT_EQ(allocator.blocks[3].size, 0x4000000);
  EXPECT_EQ(allocator.state.linear_growth, 1);
  live.push_back(AllocationRequest(1, 0x4000000));
  ASSERT_EQ(block_try(&allocator.state, &live.back()), 0);
  EXPECT_EQ(allocator.blocks[4].size, 2 * 0x4000000);
  EXPECT_EQ(allocator.state.highest_used_block, 4);
  for (auto& request : live) {
    BlockRequest f = FreeRequest(request);
    EXPECT_EQ(block_try(&allocator.state, &f), 0);
  }
}

TEST_P(Allocators, BlockAllocatorRefusesWhatItCannotDo) {
  auto block_try = Try<BlockAllocatorState>("BlockAllocatorTry");
  BlockAllocator allocator(engine_.get(), 2);
  BlockRequest a = AllocationRequest(1, 1000), b = AllocationRequest(1, 5000), c = AllocationRequest(1, 50000);
  ASSERT_EQ(block_try(&allocator.state, &a), 0);
  ASSERT_EQ(block_try(&allocator.state, &b), 0);
  // The block array is full: no write past it.
  EXPECT_EQ(block_try(&allocator.state, &c), -1);
  EXPECT_EQ(c.pointer, 0u);
  EXPECT_EQ(allocator.state.last_block, 1);

  // A pointer no block holds, a free with a count, and a second free of the same block.
  int outside = 0;
  BlockRequest stray = {};
  stray.pointer = reinterpret_cast<uintptr_t>(&outside);
  EXPECT_EQ(block_try(&allocator.state, &stray), -1);
  BlockRequest counted = a;
  EXPECT_EQ(block_try(&allocator.state, &counted), -1);
  BlockRequest free_a = FreeRequest(a);
  EXPECT_EQ(block_try(&allocator.state, &free_a), 0);
  free_a = FreeRequest(a);
  EXPECT_EQ(block_try(&allocator.state, &free_a), -1);
  EXPECT_EQ(allocator.blocks[0].packed, 0u);

  // The engine has no memory for a new block.
  BlockAllocator starved(engine_.get(), 4);
  engine_->allocators().FailNextAllocations(1);
  BlockRequest d = AllocationRequest(1, 64);
  EXPECT_EQ(block_try(&starved.state, &d), -1);
  EXPECT_EQ(starved.state.last_block, -1);
  EXPECT_EQ(starved.state.lock, 0u);
  BlockRequest free_b = FreeRequest(b);
  EXPECT_EQ(block_try(&allocator.state, &free_b), 0);
}

// The engine creates the state with 0 in bytes 16-23: no bound on the block array, which it sized
// for every block it allows.
TEST_P(Allocators, BlockAllocatorStateAsTheEngineCreatesIt) {
  auto block_try = Try<BlockAllocatorState>("BlockAllocatorTry");
  BlockAllocator allocator(engine_.get(), 6);
  allocator.state.block_capacity = 0;
  uint64_t bytes_16_to_23;
  std::memcpy(&bytes_16_to_23, reinterpret_cast<const uint8_t*>(&allocator.state) + 16, 8);
  ASSERT_EQ(bytes_16_to_23, 0u);
  std::vector<BlockRequest> live;
  for (int32_t i = 0; i < 5; ++i) {  // each request larger than the blocks so far: a new block
    live.push_back(AllocationRequest(1, 4096 << (2 * i)));
    ASSERT_EQ(block_try(&allocator.state, &live.back()), 0) << i;
  }
  EXPECT_EQ(allocator.state.last_block, 4);
  for (auto& request : live) {
    BlockRequest f = FreeRequest(request);
    EXPECT_EQ(block_try(&allocator.state, &f), 0);
  }
  // A negative value is no bound either.
  allocator.state.block_capacity = -1;
  BlockRequest more = AllocationRequest(1, 1 << 24);
  ASSERT_EQ(block_try(&allocator.state, &more), 0);
  EXPECT_EQ(allocator.state.last_block, 5);
  BlockRequest f = FreeRequest(more);
  EXPECT_EQ(block_try(&allocator.state, &f), 0);
}

// An engine that did not bind its allocation call aborts the request that needs a new block; the
// lock that serialises adding blocks is free again (the process goes on after an abort, and every
// later request that takes the lock would spin on it for good), so the next one aborts the same way
// and requests that fit a block still succeed.
TEST_P(Allocators, BlockAllocatorAbortsWithItsLockFree) {
  auto block_try = Try<BlockAllocatorState>("BlockAllocatorTry");
  BlockAllocator allocator(engine_.get(), 4, true, 4096);
  const char* call = ks::engine::Engine::CallName(ks::jobs::EngineCall::MallocTracked);
  engine_->AnswerNull(call);
  engine_->Initialize();
  BlockRequest small = AllocationRequest(1, 64);
  ASSERT_EQ(block_try(&allocator.state, &small), 0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    BlockRequest large = AllocationRequest(1, 8192);
    const auto abort = engine_->Run([&] { block_try(&allocator.state, &large); });
    ASSERT_TRUE(abort);
    EXPECT_EQ(abort->message, std::string("The engine did not provide \"") + call + "\".");
    ASSERT_EQ(allocator.state.lock, 0u) << attempt;
    EXPECT_EQ(allocator.state.last_block, 0);
    EXPECT_EQ(large.pointer, 0u);
  }
  BlockRequest fits = AllocationRequest(2, 64);
  ASSERT_EQ(block_try(&allocator.state, &fits), 0);
  for (BlockRequest* r : {&small, &fits}) {
    BlockRequest f = FreeRequest(*r);
    EXPECT_EQ(block_try(&allocator.state, &f), 0);
  }
  EXPECT_EQ(allocator.blocks[0].packed, 0u);
}

TEST_P(Allocators, BlockAllocatorWithFreesDisabledAcceptsAndIgnoresThem) {
  auto block_try = Try<BlockAllocatorState>("BlockAllocatorTry");
  BlockAllocator allocator(engine_.get(), 2, false);
  BlockRequest a = AllocationRequest(4, 4);
  ASSERT_EQ(block_try(&allocator.state, &a), 0);
  const uint64_t packed = allocator.blocks[0].packed;
  BlockRequest free_a = FreeRequest(a);
  EXPECT_EQ(block_try(&allocator.state, &free_a), 0);
  EXPECT_EQ(allocator.blocks[0].packed, packed);
}

TEST_P(Allocators, BlockAllocatorHonoursLargeAlignments) {
  auto block_try = Try<BlockAllocatorState>("BlockAllocatorTry");
  BlockAllocator allocator(engine_.get(), 8);
  std::vector<BlockRequest> live;
  for (uint8_t log2 : {0, 6, 7, 12, 14, 15, 16}) {
    live.push_back(AllocationRequest(3, 33, log2));
    ASSERT_EQ(block_try(&allocator.state, &live.back()), 0);
    EXPECT_EQ(live.back().pointer % (uint64_t(1) << std::max<int>(log2, 6)), 0u) << int(log2);
  }
  for (auto& request : live) {
    BlockRequest f = FreeRequest(request);
    EXPECT_EQ(block_try(&allocator.state, &f), 0);
  }
}

struct Slab {
  SlabAllocatorState state = {};
  Region region;
  Slab(uint32_t log2_slab, uint16_t words, int64_t budget) : region((size_t(words) * 32) << log2_slab) {
    state.base = region.get();
    state.log2_slab_size = log2_slab;
    state.bitmap_words = words;
    state.budget = budget;
  }
};

TEST_P(Allocators, SlabAllocatorKeepsItsBudgetAndSlabs) {
  auto slab_try = Try<SlabAllocatorState>("SlabAllocatorTry");
  Slab slab(8, 1, 512);                        // 32 slabs of 256 bytes, budget 512
  BlockRequest a = AllocationRequest(16, 16);  // exactly one slab
  ASSERT_EQ(slab_try(&slab.state, &a), 0);
  EXPECT_EQ(a.pointer, reinterpret_cast<uintptr_t>(slab.region.get()));
  EXPECT_EQ(a.allocated_items, 16);
  BlockRequest b = AllocationRequest(256, 1);  // exactly at the budget
  ASSERT_EQ(slab_try(&slab.state, &b), 0);
  EXPECT_EQ(b.pointer, reinterpret_cast<uintptr_t>(slab.region.get()) + 256);
  EXPECT_EQ(slab.state.bytes_in_use, 512);
  BlockRequest c = AllocationRequest(1, 1);  // one byte over
  EXPECT_EQ(slab_try(&slab.state, &c), -2);

  BlockRequest free_a = FreeRequest(a);
  free_a.count = 1;
  ASSERT_EQ(slab_try(&slab.state, &free_a), -1);  // a free carries no item count * size
  free_a = FreeRequest(a);
  ASSERT_EQ(slab_try(&slab.state, &free_a), 0);
  EXPECT_EQ(free_a.pointer, 0u);
  EXPECT_EQ(slab.state.bytes_in_use, 256);
  // A slab smaller than its items' capacity: the free gives back what the allocation charged.
  BlockRequest d = AllocationRequest(3, 50);
  ASSERT_EQ(slab_try(&slab.state, &d), 0);
  EXPECT_EQ(d.allocated_items, 5);
  BlockRequest free_d = FreeRequest(d);
  ASSERT_EQ(slab_try(&slab.state, &free_d), 0);
  EXPECT_EQ(slab.state.bytes_in_use, 256);

  // A request smaller than a slab is checked against the budget as it is; the charge is what its
  // free gives back.
  Slab tight(8, 1, 100);
  BlockRequest at_budget = AllocationRequest(25, 4);  // 100 bytes, exactly the budget
  ASSERT_EQ(slab_try(&tight.state, &at_budget), 0);
  EXPECT_EQ(at_budget.allocated_items, 64);
  EXPECT_EQ(tight.state.bytes_in_use, 256);
  BlockRequest over = AllocationRequest(1, 1);
  EXPECT_EQ(slab_try(&tight.state, &over), -2);
  BlockRequest free_at_budget = FreeRequest(at_budget);
  ASSERT_EQ(slab_try(&tight.state, &free_at_budget), 0);
  EXPECT_EQ(tight.state.bytes_in_use, 0);
  BlockRequest over_by_one = AllocationRequest(101, 1);
  EXPECT_EQ(slab_try(&tight.state, &over_by_one), -2);

  BlockRequest too_big = AllocationRequest(1, 257);
  Slab roomy(8, 1, 1 << 20);
  EXPECT_EQ(slab_try(&roomy.state, &too_big), -1);
  BlockRequest zero_size = AllocationRequest(4, 0);
  EXPECT_EQ(slab_try(&roomy.state, &zero_size), -1);
  EXPECT_EQ(roomy.state.bitmap[0], 0u);
}

TEST_P(Allocators, SlabAllocatorRefusesWhenFullAndStrayFrees) {
  auto slab_try = Try<SlabAllocatorState>("SlabAllocatorTry");
  Slab slab(6, 2, 1 << 30);  // 64 slabs of 64 bytes
  std::vector<BlockRequest> live;
  for (int i = 0; i < 64; ++i) {
    live.push_back(AllocationRequest(1, 64));
    ASSERT_EQ(slab_try(&slab.state, &live.back()), 0);
    EXPECT_EQ(live.back().pointer, reinterpret_cast<uintptr_t>(slab.region.get()) + 64u * i);
  }
  BlockRequest full = AllocationRequest(1, 8);
  EXPECT_EQ(slab_try(&slab.state, &full), -1);
  // Past the bitmap in use, below the base, and a second free of one slab.
  BlockRequest stray = {};
  stray.pointer = reinterpret_cast<uintptr_t>(slab.region.get()) + 64 * 64;
  stray.allocated_items = 1;
  EXPECT_EQ(slab_try(&slab.state, &stray), -1);
  stray.pointer = reinterpret_cast<uintptr_t>(slab.region.get()) - 64;
  EXPECT_EQ(slab_try(&slab.state, &stray), -1);
  const int64_t in_use = slab.state.bytes_in_use;
  BlockRequest f = FreeRequest(live[5]);
  ASSERT_EQ(slab_try(&slab.state, &f), 0);
  f = FreeRequest(live[5]);
  EXPECT_EQ(slab_try(&slab.state, &f), -1);
  EXPECT_EQ(slab.state.bytes_in_use, in_use - 64);
  // The freed slab is the first one taken again.
  BlockRequest again = AllocationRequest(1, 64);
  ASSERT_EQ(slab_try(&slab.state, &again), 0);
  EXPECT_EQ(again.pointer, live[5].pointer);
}

struct Bump {
  BumpAllocatorState state = {};
  Region region;
  Bump(int32_t a, int32_t b) : region(size_t(a) * b) {
    state.base = region.get();
    state.capacity_factor_a = a;
    state.capacity_factor_b = b;
  }
};

TEST_P(Allocators, BumpAllocatorFreesOnlyTheNewestAndHonoursAlignment) {
  auto bump_try = Try<BumpAllocatorState>("BumpAllocatorTry");
  Bump bump(64, 64);
  const uintptr_t base = reinterpret_cast<uintptr_t>(bump.region.get());
  BlockRequest a = AllocationRequest(3, 5);
  ASSERT_EQ(bump_try(&bump.state, &a), 0);
  EXPECT_EQ(a.pointer, base);
  BlockRequest b = AllocationRequest(2, 8, 6);
  ASSERT_EQ(bump_try(&bump.state, &b), 0);
  EXPECT_EQ(b.pointer, base + 64);
  EXPECT_EQ(bump.state.bytes_used, 80);

  BlockRequest free_a = FreeRequest(a);
  EXPECT_EQ(bump_try(&bump.state, &free_a), -1);  // not the newest
  EXPECT_EQ(bump.state.bytes_used, 80);
  BlockRequest free_b = FreeRequest(b);
  EXPECT_EQ(bump_try(&bump.state, &free_b), 0);
  EXPECT_EQ(bump.state.bytes_used, 64);
  EXPECT_EQ(free_b.pointer, 0u);

  BlockRequest too_big = AllocationRequest(1, 64 * 64);
  EXPECT_EQ(bump_try(&bump.state, &too_big), -1);
  BlockRequest rest = AllocationRequest(1, 64 * 63);
  EXPECT_EQ(bump_try(&bump.state, &rest), 0);
  EXPECT_EQ(bump.state.bytes_used, 64 * 64);
}

struct Chained {
  ChainedBlockAllocatorState state = {};
  std::vector<uint64_t*> allocation_chunks, free_chunks;
  Chained(uint16_t backing, uint16_t chunk_allocator, uint32_t log2_entries, int32_t slots)
      : allocation_chunks(slots, nullptr), free_chunks(slots, nullptr) {
    for (auto* log : {&state.allocations, &state.frees}) {
      log->allocator_index = chunk_allocator;
      log->log2_chunk_entries = log2_entries;
      log->chunk_slots = slots;
    }
    state.allocations.chunks = allocation_chunks.data();
    state.frees.chunks = free_chunks.data();
    state.backing_index = backing;
  }
  static std::vector<uint64_t> Entries(const ks::jobs::PointerLog& log) {
    std::vector<uint64_t> entries;
    const int64_t per_chunk = int64_t(1) << log.log2_chunk_entries;
    EXPECT_LE(log.count, per_chunk * log.chunk_slots);
    for (int64_t e = 0; e < log.count; ++e)
      entries.push_back(log.chunks[e / per_chunk][e % per_chunk]);
    return entries;
  }
  void Release(ks::engine::Engine& engine, uint16_t chunk_allocator) {
    for (auto* chunks : {&allocation_chunks, &free_chunks}) {
      for (uint64_t* chunk : *chunks) {
        if (chunk) engine.allocators().Free(chunk, chunk_allocator);
      }
    }
  }
};

TEST_P(Allocators, ChainedAllocatorLogsAllocationsAndFrees) {
  auto chained_try = Try<ChainedBlockAllocatorState>("ChainedBlockAllocatorTry");
  Chained chained(4, 4, 2, 4);  // chunks of 4 entries, 4 slots
  std::vector<uint64_t> allocated;
  for (int i = 0; i < 6; ++i) {
    BlockRequest r = AllocationRequest(3, 100, uint8_t(i % 2 ? 9 : 0));
    ASSERT_EQ(chained_try(&chained.state, &r), 0);
    EXPECT_EQ(r.allocated_items, 3);
    EXPECT_EQ(r.pointer % (i % 2 ? 512 : 64), 0u);
    const auto block = engine_->allocators().Find(reinterpret_cast<void*>(r.pointer));
    EXPECT_EQ(block.size, 300u);
    allocated.push_back(r.pointer);
  }
  EXPECT_EQ(Chained::Entries(chained.state.allocations), allocated);
  BlockRequest f = {};
  f.pointer = allocated[2];
  EXPECT_EQ(chained_try(&chained.state, &f), 0);
  EXPECT_EQ(f.pointer, 0u);
  EXPECT_TRUE(engine_->allocators().IsLive(reinterpret_cast<void*>(allocated[2])));  // only logged
  EXPECT_EQ(Chained::Entries(chained.state.frees), std::vector<uint64_t>{allocated[2]});

  BlockRequest counted = {};
  counted.pointer = allocated[1];
  counted.count = 1;
  EXPECT_EQ(chained_try(&chained.state, &counted), -1);
  BlockRequest empty = AllocationRequest(0, 100);
  EXPECT_EQ(chained_try(&chained.state, &empty), 0);
  EXPECT_EQ(empty.pointer, 0u);

  for (uint64_t p : allocated)
    engine_->allocators().Free(reinterpret_cast<void*>(p), 4);
  chained.Release(*engine_, 4);
  EXPECT_TRUE(engine_->allocators().LeakReport().empty());
}

TEST_P(Allocators, ChainedAllocatorFailsWithoutBackingMemoryOrLogRoom) {
  auto chained_try = Try<ChainedBlockAllocatorState>("ChainedBlockAllocatorTry");
  Chained chained(4, 4, 0, 1);  // room for one log entry
  engine_->allocators().FailNextAllocations(1);
  BlockRequest starved = AllocationRequest(1, 64);
  EXPECT_EQ(chained_try(&chained.state, &starved), -1);
  EXPECT_EQ(starved.pointer, 0u);

  EXPECT_EQ(chained.state.allocations.count, 0);

  BlockRequest a = AllocationRequest(1, 64);
  ASSERT_EQ(chained_try(&chained.state, &a), 0);
  // The log is full now: the block is given back, the request refused, and the count stays at
  // the one entry that was written.
  for (int i = 0; i < 3; ++i) {
    BlockRequest b = AllocationRequest(1, 64);
    EXPECT_EQ(chained_try(&chained.state, &b), -1);
    EXPECT_EQ(b.pointer, 0u);
  }
  EXPECT_EQ(chained.state.allocations.count, 1);
  EXPECT_EQ(Chained::Entries(chained.state.allocations), std::vector<uint64_t>{a.pointer});
  BlockRequest free_a = FreeRequest(a);
  ASSERT_EQ(chained_try(&chained.state, &free_a), 0);
  BlockRequest free_again = FreeRequest(a);
  EXPECT_EQ(chained_try(&chained.state, &free_again), -1);  // the free log is full too
  EXPECT_EQ(chained.state.frees.count, 1);
  engine_->allocators().Free(reinterpret_cast<void*>(a.pointer), 4);
  chained.Release(*engine_, 4);
  EXPECT_TRUE(engine_->allocators().LeakReport().empty());
}

// A chunk allocator that has no memory: the block is given back, nothing is logged, and the count
// covers no entry that was never written.
int32_t RefuseEverything(void*, BlockRequest*) { return -1; }

TEST_P(Allocators, ChainedAllocatorWhoseLogCannotGetAChunk) {
  auto chained_try = Try<ChainedBlockAllocatorState>("ChainedBlockAllocatorTry");
  ASSERT_NE(Table(), nullptr);
  Table()->entries[66] = {&RefuseEverything, nullptr};
  Chained chained(4, 66, 2, 4);
  for (int i = 0; i < 3; ++i) {
    BlockRequest r = AllocationRequest(2, 32);
    EXPECT_EQ(chained_try(&chained.state, &r), -1);
    EXPECT_EQ(r.pointer, 0u);
  }
  EXPECT_EQ(chained.state.allocations.count, 0);
  EXPECT_EQ(chained.allocation_chunks, std::vector<uint64_t*>(4, nullptr));
  EXPECT_TRUE(engine_->allocators().LeakReport().empty());

  // Once chunks come, they arrive zeroed: entries past the count read as null.
  Table()->entries[66] = {};
  Chained logged(4, 4, 3, 2);
  BlockRequest r = AllocationRequest(1, 16);
  ASSERT_EQ(chained_try(&logged.state, &r), 0);
  EXPECT_EQ(logged.state.allocations.count, 1);
  for (int e = 1; e < 8; ++e)
    EXPECT_EQ(logged.allocation_chunks[0][e], 0u) << e;
  engine_->allocators().Free(reinterpret_cast<void*>(r.pointer), 4);
  logged.Release(*engine_, 4);
}

// A chained allocator whose backing allocator is a table entry (a block allocator at index 64).
TEST_P(Allocators, ChainedAllocatorOverATableAllocator) {
  auto chained_try = Try<ChainedBlockAllocatorState>("ChainedBlockAllocatorTry");
  BlockAllocator backing(engine_.get(), 8);
  ASSERT_NE(Table(), nullptr);
  Table()->entries[64] = {reinterpret_cast<ks::jobs::AllocatorTryFn>(engine_->EntryAddress("BlockAllocatorTry")),
                          &backing.state};
  Chained chained(64, 64, 3, 4);
  std::vector<uint64_t> allocated;
  for (int i = 0; i < 10; ++i) {
    BlockRequest r = AllocationRequest(2, 48);
    ASSERT_EQ(chained_try(&chained.state, &r), 0);
    allocated.push_back(r.pointer);
  }
  EXPECT_EQ(Chained::Entries(chained.state.allocations), allocated);
  Table()->entries[64] = {};
}

// A table entry without a try function is a missing allocator wherever a request meets it: the
// job aborts with the same message, it does not skip the request and leak.
TEST_P(Allocators, MissingTryFunctionAbortsEverywhere) {
  auto chained_try = Try<ChainedBlockAllocatorState>("ChainedBlockAllocatorTry");
  ASSERT_NE(Table(), nullptr);
  Table()->entries[67] = {};
  const std::string missing = "No allocator is registered in the allocator table for this index.";

  Chained chunks_missing(2, 67, 2, 4);  // the backing block comes from the temporary arena
  BlockRequest r = AllocationRequest(1, 16);
  auto abort = engine_->Run([&] { chained_try(&chunks_missing.state, &r); });
  ASSERT_TRUE(abort);
  EXPECT_EQ(abort->message, missing);
  engine_->allocators().ResetTempArena();

  Chained backing_missing(67, 4, 2, 4);
  BlockRequest s = AllocationRequest(1, 16);
  abort = engine_->Run([&] { chained_try(&backing_missing.state, &s); });
  ASSERT_TRUE(abort);
  EXPECT_EQ(abort->message, missing);

  int32_t length = 3;
  alignas(8) uint8_t target[64] = {};
  ks::jobs::DeferredArrayData data = {target, 0, ks::jobs::MakeAllocatorRef(67, 0), {}, &length};
  // The entry is looked up before the run: the abort leaves the job without running destructors.
  auto deferred = engine_->Entry<void (*)(ks::jobs::DeferredArrayData*)>("DeferredArrayAllocateJob");
  abort = engine_->Run([&] { deferred(&data); });
  ASSERT_TRUE(abort);
  EXPECT_EQ(abort->message, missing);
  EXPECT_TRUE(engine_->allocators().LeakReport().empty());
}

KS_BOTH_VARIANTS(Allocators);

}  // namespace
}  // namespace allocator_test
