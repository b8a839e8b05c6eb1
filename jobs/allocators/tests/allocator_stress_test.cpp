// The allocators under 8 threads x 100,000 random allocations and frees: every block carries its
// own tag over all its bytes, so two live blocks that overlap show up as a damaged tag; at the end
// every block word of the block allocator is back to 0.
#define KS_VARIANT_NS allocator_stress_test
#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "allocator_test_support.h"

namespace allocator_test {
namespace {

using ks::jobs::BlockAllocatorState;
using ks::jobs::ChainedBlockAllocatorState;

// Eight threads share one block allocator state, so any slip in its lock-free claims shows up as
// overlap between blocks of different threads.
constexpr int kThreads = 8;

// Keeps the request as the allocation returned it, so it can later be turned into the matching
// free, together with the byte its block was filled with.
struct Live {
  BlockRequest request;
  uint8_t tag;
};

// Fills only count * bytes_per_item bytes, the size asked for. The extra room the allocator
// reserves for alignment stays untouched.
void Fill(const BlockRequest& r, uint8_t tag) {
  std::fill_n(reinterpret_cast<uint8_t*>(r.pointer), size_t(r.count) * r.bytes_per_item, tag);
}
// A single byte that differs from the tag means another live block overlapped this one and wrote
// its own tag. A block of 0 bytes always passes.
bool Intact(const Live& live) {
  const auto* p = reinterpret_cast<const uint8_t*>(live.request.pointer);
  const size_t size = size_t(live.request.count) * live.request.bytes_per_item;
  return std::all_of(p, p + size, [&](uint8_t b) { return b == live.tag; });
}

class AllocatorStress : public VariantEngine {};

TEST_P(AllocatorStress, BlockAllocatorKeepsLiveBlocksApartAndRewindsEveryBlock) {
  auto block_try = Try<BlockAllocatorState>("BlockAllocatorTry");
  // Forty block slots and no first block, so every block is added by BlockAllocatorTry itself.
  // Freeing is enabled by default.
  BlockAllocator allocator(engine_.get(), 40);
  const int operations = 100000;
  std::vector<int> damaged(kThreads, 0), refused(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      std::vector<Live> live;
      // Each thread starts its tags at t * 31, wrapping at 256. For example, thread 1 uses 32, 33
      // and so on.
      uint8_t next_tag = uint8_t(t * 31);
      auto release = [&](size_t i) {
        if (!Intact(live[i])) ++damaged[t];
        BlockRequest f = FreeRequest(live[i].request);
        if (block_try(&allocator.state, &f) != 0) ++refused[t];
        // Swap-and-pop removes the entry in constant time. The order of live blocks does not
        // matter.
        live[i] = live.back();
        live.pop_back();
      };
      for (int op = 0; op < operations; ++op) {
        // Frees about half the time, and always once more than 200 blocks are live. This bounds
        // each thread to about 201 live blocks.
        if (!live.empty() && (rng() % 2 == 0 || live.size() > 200)) {
          release(rng() % live.size());
          continue;
        }
        // Count is 1 to 16, item size 1 to 96, and log2 alignment 0 to 8, so at most 1536 bytes
        // aligned to at most 256. An alignment of 256 is above 64, so the allocator reserves 1536
        // + 256 bytes.
        BlockRequest r = AllocationRequest(int32_t(1 + rng() % 16), int32_t(1 + rng() % 96), uint8_t(rng() % 9));
        if (block_try(&allocator.state, &r) != 0) {
          ++refused[t];
          continue;
        }
        const uint8_t tag = ++next_tag;
        Fill(r, tag);
        live.push_back({r, tag});
      }
      // Draining every remaining block brings each live count to zero. The last free in a block
      // rewinds its packed word to 0.
      while (!live.empty())
        release(live.size() - 1);
    });
  }
  for (auto& thread : threads)
    thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(damaged[t], 0) << "thread " << t;
    EXPECT_EQ(refused[t], 0) << "thread " << t;
  }
  for (int32_t b = 0; b <= allocator.state.last_block; ++b)
    EXPECT_EQ(allocator.blocks[b].packed, 0u) << "block " << b;
  // Every path through BlockAllocatorTry that takes the lock releases it, including those where
  // add_block fails.
  EXPECT_EQ(allocator.state.lock, 0u);
}

TEST_P(AllocatorStress, ChainedAllocatorLogsEveryPointerOnce) {
  auto chained_try = Try<ChainedBlockAllocatorState>("ChainedBlockAllocatorTry");
  const int per_thread = 5000;
  const int32_t slots = 64;
  // At most 8 * 5000 = 40000 entries go into each log.
  const uint32_t log2_entries = 10;  // 64 chunks of 1024 entries: room for 65536 pointers
  ks::jobs::ChainedBlockAllocatorState state = {};
  std::vector<uint64_t*> allocation_chunks(slots), free_chunks(slots);
  for (auto* log : {&state.allocations, &state.frees}) {
    // Index 4 is below the table allocators, so log chunks and backing blocks come from the
    // engine's tracked allocator 4. For that reason the cleanup below frees them with 4.
    log->allocator_index = 4;
    log->log2_chunk_entries = log2_entries;
    log->chunk_slots = slots;
  }
  state.allocations.chunks = allocation_chunks.data();
  state.frees.chunks = free_chunks.data();
  state.backing_index = 4;

  std::vector<std::vector<uint64_t>> allocated(kThreads), freed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(99 + t);
      for (int i = 0; i < per_thread; ++i) {
        BlockRequest r = AllocationRequest(1, int32_t(1 + rng() % 200));
        ASSERT_EQ(chained_try(&state, &r), 0);
        allocated[t].push_back(r.pointer);
        if (rng() % 2) {
          BlockRequest f = FreeRequest(r);
          ASSERT_EQ(chained_try(&state, &f), 0);
          freed[t].push_back(r.pointer);
        }
      }
    });
  }
  for (auto& thread : threads)
    thread.join();

  // Entry e lies in chunk e >> 10 at slot e & 1023. For example, entry 1500 is in chunk 1, slot
  // 476.
  auto entries = [&](const ks::jobs::PointerLog& log) {
    std::multiset<uint64_t> set;
    for (int64_t e = 0; e < log.count; ++e)
      set.insert(log.chunks[e >> log2_entries][e & 1023]);
    return set;
  };
  std::multiset<uint64_t> want_allocated, want_freed;
  for (int t = 0; t < kThreads; ++t) {
    want_allocated.insert(allocated[t].begin(), allocated[t].end());
    want_freed.insert(freed[t].begin(), freed[t].end());
  }
  EXPECT_EQ(entries(state.allocations), want_allocated);
  EXPECT_EQ(entries(state.frees), want_freed);
  // Frees are only logged and no memory is given back, so every allocation gets a fresh pointer.
  EXPECT_EQ(std::set<uint64_t>(want_allocated.begin(), want_allocated.end()).size(), want_allocated.size());

  // The test releases every block and chunk itself. An empty leak report shows that each chunk
  // that lost an install race was given back.
  for (uint64_t p : want_allocated)
    engine_->allocators().Free(reinterpret_cast<void*>(p), 4);
  for (auto* chunks : {&allocation_chunks, &free_chunks}) {
    for (uint64_t* chunk : *chunks) {
      if (chunk) engine_->allocators().Free(chunk, 4);
    }
  }
  EXPECT_TRUE(engine_->allocators().LeakReport().empty());
}

KS_BOTH_VARIANTS(AllocatorStress);

}  // namespace
}  // namespace allocator_test
