// Shared by the allocator tests: the stand-in engine with one variant linked in, the try functions
// reached through their exported entries, and states the way the engine would create them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "allocators/allocators.h"
#include "allocators/tests/variant_engine_fixture.h"

namespace allocator_test {

using jobs_test::LinkedLibrary;
using ks::jobs::BlockRequest;

template <typename State>
using TryFn = int32_t (*)(State*, BlockRequest*);

class VariantEngine : public jobs_test::VariantEngine {
 protected:
  template <typename State>
  TryFn<State> Try(const char* name) {
    return engine_->Entry<TryFn<State>>(name);
  }
  ks::jobs::AllocatorTable* Table() {
    return static_cast<ks::jobs::AllocatorTable*>(
        engine_->SharedMemory(ks::jobs::kAllocatorTableKey.low, ks::jobs::kAllocatorTableKey.high));
  }
};

inline BlockRequest AllocationRequest(int32_t count, int32_t bytes_per_item, uint8_t log2_alignment = 0) {
  BlockRequest request = {};
  request.count = count;
  request.bytes_per_item = bytes_per_item;
  request.log2_alignment = log2_alignment;
  return request;
}

inline BlockRequest FreeRequest(const BlockRequest& allocation) {
  BlockRequest request = allocation;
  request.count = 0;
  return request;
}

// A block allocator state with a block array of `capacity` slots and no block yet (or a first block
// of the given size); blocks come
// from the engine's allocator 4 and go back to it in the destructor.
struct BlockAllocator {
  ks::jobs::BlockAllocatorState state = {};
  std::vector<ks::jobs::AllocatorBlock> blocks;
  ks::engine::Engine* engine;
  BlockAllocator(ks::engine::Engine* e, int32_t capacity, bool free_enabled = true, int64_t first_block = 0)
      : blocks(capacity), engine(e) {
    state.blocks = blocks.data();
    state.block_capacity = capacity;
    state.last_block = -1;
    state.highest_used_block = -1;
    state.free_enabled = free_enabled;
    if (first_block > 0) {
      blocks[0] = {static_cast<uint8_t*>(engine->allocators().Allocate(first_block, 16384, 4)), first_block, 0};
      state.last_block = 0;
    }
  }
  ~BlockAllocator() {
    for (int32_t b = 0; b <= state.last_block; ++b)
      engine->allocators().Free(blocks[b].pointer, 4);
  }
};

// A caller-owned region for the slab and bump allocators.
struct Region {
  std::vector<uint8_t> storage;
  uint8_t* start;
  explicit Region(size_t size) : storage(size + 4096) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(storage.data());
    start = storage.data() + ((4096 - address % 4096) % 4096);  // 4096-aligned
  }
  uint8_t* get() const { return start; }
};

}  // namespace allocator_test
