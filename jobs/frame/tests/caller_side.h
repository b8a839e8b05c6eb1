// The runtime records as the engine lays them out, written from the caller's side alone: no job
// header is included, so a job whose reading of a record drifts from this one fails the tests that
// pass it. Shared by the tests that call the built library as the engine would.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ks::engine::caller {

// An array: pointer, length, allocator word.
struct ArrayView {
  void* pointer;
  int32_t length;
  int32_t allocator;
};
static_assert(sizeof(ArrayView) == 16 && offsetof(ArrayView, length) == 8 && offsetof(ArrayView, allocator) == 12);

// A list that grows: pointer, length, capacity, allocator word, reserved.
struct GrowableList {
  void* pointer;
  int32_t length;
  int32_t capacity;
  uint32_t allocator;
  uint32_t reserved;
};
static_assert(sizeof(GrowableList) == 24 && offsetof(GrowableList, capacity) == 12 &&
              offsetof(GrowableList, allocator) == 16);

// Elements `stride` bytes apart.
struct StridedView {
  void* pointer;
  int32_t count;
  int32_t stride;
};
static_assert(sizeof(StridedView) == 16);

// What an allocator's try function is asked: an allocation (count > 0) or a free (count 0).
struct BlockRequest {
  void* pointer;
  int32_t count;
  uint16_t index;
  uint16_t version;
  int32_t bytes_per_item;
  int32_t allocated_items;
  uint8_t log2_alignment;
  uint8_t zero[7];
};
static_assert(sizeof(BlockRequest) == 32 && offsetof(BlockRequest, index) == 12 &&
              offsetof(BlockRequest, bytes_per_item) == 16 && offsetof(BlockRequest, log2_alignment) == 24);

using TryFunction = int32_t (*)(void* state, BlockRequest* request);

// The concurrent map: a 64-byte header, then one 64-byte line per thread index, each starting with
// that thread's free-list head.
struct ConcurrentHashMapData {
  void* values;  // also the start of the storage block
  void* keys;
  int32_t* next;
  int32_t* buckets;
  int32_t capacity;
  int32_t bucket_mask;
  int32_t allocated;
  uint8_t header_rest[20];
  struct HeadLine {
    int32_t head;
    uint8_t rest[60];
  } heads[32];
};
static_assert(offsetof(ConcurrentHashMapData, capacity) == 32 && offsetof(ConcurrentHashMapData, allocated) == 40 &&
              offsetof(ConcurrentHashMapData, heads) == 64 && sizeof(ConcurrentHashMapData) == 64 * 33);

struct MapHandle {
  ConcurrentHashMapData* map;
  uint32_t allocator;
  uint32_t reserved;
};
static_assert(sizeof(MapHandle) == 16);

// The one-thread map, 64 bytes.
struct HashMapData {
  void* values;
  void* keys;
  int32_t* next;
  int32_t* buckets;
  int32_t count;
  int32_t capacity;
  uint8_t growth;
  uint8_t pad[3];
  int32_t bucket_count;
  int32_t allocated;
  int32_t first_free;
  int32_t value_size;
  uint32_t allocator;
};
static_assert(sizeof(HashMapData) == 64 && offsetof(HashMapData, growth) == 40 &&
              offsetof(HashMapData, bucket_count) == 44 && offsetof(HashMapData, allocator) == 60);

struct Edge {
  int32_t a, b;
  bool operator==(const Edge&) const = default;
};

// The integer hash of the maps keyed by id.
inline uint32_t JenkinsHash32(uint32_t h) {
  h = h + 0x7ed55d16u + (h << 12);
  h = h ^ 0xc761c23cu ^ (h >> 19);
  h = h + 0x165667b1u + (h << 5);
  h = (h + 0xd3a2646cu) ^ (h << 9);
  h = h + 0xfd7046c5u + (h << 3);
  h = h ^ 0xb55a4f09u ^ (h >> 16);
  return h;
}

}  // namespace ks::engine::caller
