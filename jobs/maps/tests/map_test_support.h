// Test support for the map jobs: a small engine side (tracked allocations, thread index count) bound
// into the engine call slots, and builders for maps with a canary line after every block.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <vector>

#include "frame/contract.h"
#include "maps/concurrent_map.h"
#include "maps/hash_map.h"

namespace ks::jobs::test {

// Fill byte of the canary line. Any other byte found there when the block is freed or checked
// counts as a write past the block's end.
constexpr uint8_t kCanaryByte = 0xa5;
constexpr uint64_t kCanaryBytes = 64;

// Tracked engine memory: every block carries a canary line after its end, checked on free.
class TestEngine {
 public:
  // One engine for the whole process, because the static call-slot functions below are plain
  // function pointers with no object and reach the engine through here.
  static TestEngine& Get() {
    static TestEngine engine;
    return engine;
  }

  // Call this before any map touches the engine. ThreadIndexCount reports the count set here,
  // truncated to 16 bits.
  void Bind(int32_t thread_index_count) {
    thread_index_count_ = thread_index_count;
    EngineCallSlots[uint32_t(EngineCall::MallocTracked)] = reinterpret_cast<void*>(&MallocTracked);
    EngineCallSlots[uint32_t(EngineCall::FreeTracked)] = reinterpret_cast<void*>(&FreeTracked);
    EngineCallSlots[uint32_t(EngineCall::GetThreadIndexCount)] = reinterpret_cast<void*>(&ThreadIndexCount);
  }

  // The requested size plus the canary line is rounded up to whole alignment units. For example,
  // 100 bytes at alignment 64 gives (100 + 64 + 63) / 64 * 64 = 192, so the canary at bytes 100 to
  // 163 fits.
  void* Allocate(uint64_t size, uint32_t alignment) {
    if (alignment < 64) alignment = 64;
    const uint64_t padded = (size + kCanaryBytes + alignment - 1) / alignment * alignment;
    void* block = nullptr;
#ifdef _WIN32
    block = _aligned_malloc(padded, alignment);
#else
    if (posix_memalign(&block, alignment, padded) != 0) block = nullptr;
#endif
    memset(static_cast<uint8_t*>(block) + size, kCanaryByte, kCanaryBytes);
    std::lock_guard<std::mutex> lock(mutex_);
    // The requested size, not the padded one, is recorded, since that is where the canary starts.
    live_[block] = size;
    return block;
  }

  // A null block is ignored. A block not in live_ is reported and left unfreed. The canary is
  // checked under the lock before the entry goes.
  void Free(void* block) {
    if (!block) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = live_.find(block);
      if (it == live_.end()) {
        ADD_FAILURE() << "free of a block the engine never handed out";
        return;
      }
      CheckCanary(block, it->second);
      live_.erase(it);
    }
#ifdef _WIN32
    _aligned_free(block);
#else
    free(block);
#endif
  }

  // Checks the canary of every live block.
  void CheckAllCanaries() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [block, size] : live_)
      CheckCanary(block, size);
  }

  size_t LiveBlocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
  }

  int32_t thread_index_count() const { return thread_index_count_; }

 private:
  // Reports at most one failure per block, at the first bad byte.
  static void CheckCanary(void* block, uint64_t size) {
    const uint8_t* canary = static_cast<const uint8_t*>(block) + size;
    for (uint64_t i = 0; i < kCanaryBytes; ++i) {
      if (canary[i] != kCanaryByte) {
        ADD_FAILURE() << "write past the end of a block of " << size << " bytes";
        return;
      }
    }
  }
  // The last three engine arguments are ignored; only size and alignment matter here.
  static void* MallocTracked(uint64_t size, uint32_t alignment, uint32_t, int32_t, const void*) {
    return Get().Allocate(size, alignment);
  }
  static void FreeTracked(void* block, uint32_t) { Get().Free(block); }
  static uint16_t ThreadIndexCount() { return uint16_t(Get().thread_index_count_); }

  std::mutex mutex_;
  std::map<void*, uint64_t> live_;
  int32_t thread_index_count_ = 1;
};

// A concurrent map record with its free-list heads and storage, as the engine would create it.
template <typename Keys>
struct TestConcurrentMap {
  ConcurrentHashMapData* map = nullptr;
  int32_t threads = 0;

  // The record is zeroed and every thread's free-list head set to kFreeListEmpty. Values, keys,
  // next links and buckets share one block split at the layout's offsets. Filling next and buckets
  // with 0xff bytes makes every int32 entry read -1, which the chain walks treat as the end.
  // bucket_mask is bucket_count - 1, so 8 buckets give mask 7.
  TestConcurrentMap(int32_t capacity, int32_t bucket_count, int32_t thread_count) : threads(thread_count) {
    auto& engine = TestEngine::Get();
    map = static_cast<ConcurrentHashMapData*>(engine.Allocate(ConcurrentMapRecordBytes(thread_count), 64));
    memset(map, 0, ConcurrentMapRecordBytes(thread_count));
    for (int32_t t = 0; t < thread_count; ++t)
      *KS_VARIANT_NS::FreeListHead(map, t) = kFreeListEmpty;
    map->capacity = capacity;
    map->bucket_mask = bucket_count - 1;
    // With no capacity and no buckets there is no storage block. values stays null from the
    // memset, and the destructor's Free(null) returns at once.
    if (capacity > 0 || bucket_count > 0) {
      const auto layout =
          KS_VARIANT_NS::ConcurrentMapLayoutFor(capacity, bucket_count, sizeof(typename Keys::Key), Keys::kValueSize);
      auto* block = static_cast<uint8_t*>(engine.Allocate(layout.total_bytes, 64));
      map->values = block;
      map->keys = block + layout.keys_offset;
      map->next = reinterpret_cast<int32_t*>(block + layout.next_offset);
      map->buckets = reinterpret_cast<int32_t*>(block + layout.buckets_offset);
      memset(map->next, 0xff, uint64_t(capacity) * 4);
      memset(map->buckets, 0xff, uint64_t(bucket_count) * 4);
    }
  }
  ~TestConcurrentMap() {
    // Storage goes first through values, which points at the start of the shared block, and then
    // the record.
    TestEngine::Get().Free(map->values);
    TestEngine::Get().Free(map);
  }
  TestConcurrentMap(const TestConcurrentMap&) = delete;
  TestConcurrentMap& operator=(const TestConcurrentMap&) = delete;

  // Returns a reference so a test can set a head directly, for example to kFreeListRefilling.
  int32_t& head(int32_t t) { return *KS_VARIANT_NS::FreeListHead(map, t); }
};

// The slots of a free list in order (at most limit of them, to stop on a cycle).
inline std::vector<int32_t> FreeListSlots(ConcurrentHashMapData* map, int32_t thread, size_t limit = 1u << 20) {
  std::vector<int32_t> slots;
  // Walks next from the thread's head until a negative index. The limit ends the walk if the links
  // form a cycle.
  for (int32_t s = *KS_VARIANT_NS::FreeListHead(map, thread); s >= 0 && slots.size() < limit; s = map->next[s]) {
    slots.push_back(s);
  }
  return slots;
}

}  // namespace ks::jobs::test
