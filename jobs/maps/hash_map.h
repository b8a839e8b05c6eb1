// The plain chained hash map that one job builds and uses on its own thread, or that the engine
// hands in as an output set. Values, keys, next links and buckets share one 64-byte-aligned block
// with nothing between them; freed slots form one list through next.
#pragma once

#include <stdint.h>

#include "frame/contract.h"
#include "maps/map_block.h"
#include "maps/map_keys.h"

namespace ks::jobs {

struct HashMapData {
  void* values;  // also the start of the storage block
  void* keys;
  int32_t* next;
  int32_t* buckets;
  int32_t count;
  int32_t capacity;
  uint8_t growth;  // log2 of the smallest growth step
  uint8_t reserved0[3];
  int32_t bucket_count;
  int32_t allocated_index;  // slots [0, allocated index) have been used at least once
  int32_t first_free;
  int32_t value_size;
  AllocatorRef allocator;
};
static_assert(sizeof(HashMapData) == 64);
static_assert(offsetof(HashMapData, count) == 32 && offsetof(HashMapData, capacity) == 36 &&
              offsetof(HashMapData, growth) == 40 && offsetof(HashMapData, bucket_count) == 44 &&
              offsetof(HashMapData, allocated_index) == 48 && offsetof(HashMapData, first_free) == 52 &&
              offsetof(HashMapData, value_size) == 56 && offsetof(HashMapData, allocator) == 60);

constexpr int32_t kLargestHashMapCapacity = 0x20000000;

// HashMapAdd results besides a slot.
enum : int32_t { kHashMapPresent = -1, kHashMapFull = -2 };

}  // namespace ks::jobs

namespace ks::jobs::KS_VARIANT_NS {

template <typename Keys>
inline typename Keys::Key* HashMapKeys(const HashMapData* map) {
  return static_cast<typename Keys::Key*>(map->keys);
}

inline uint8_t* HashMapValue(const HashMapData* map, int32_t slot) {
  return static_cast<uint8_t*>(map->values) + int64_t(slot) * map->value_size;
}

// Block bytes for a capacity and bucket count, in 64 bits.
template <typename Keys>
constexpr uint64_t HashMapBlockBytes(int64_t capacity, int64_t bucket_count, int32_t value_size) {
  return uint64_t(capacity) * (uint64_t(value_size) + sizeof(typename Keys::Key) + 4) + uint64_t(bucket_count) * 4;
}

template <typename Keys>
inline int32_t HashMapFind(const HashMapData* map, const typename Keys::Key& key) {
  if (map->allocated_index <= 0 || map->bucket_count <= 0) return -1;
  const typename Keys::Key* keys = HashMapKeys<Keys>(map);
  int32_t slot = map->buckets[Keys::Hash(key) & uint32_t(map->bucket_count - 1)];
  // At most capacity steps: a chain that loops ends the walk.
  for (int32_t steps = 0; slot >= 0 && slot < map->capacity && steps < map->capacity; ++steps) {
    if (Keys::Equal(keys[slot], key)) return slot;
    slot = map->next[slot];
  }
  return -1;
}

template <typename Keys>
inline int32_t HashMapAdd(HashMapData* map, const typename Keys::Key& key);

// Rebuilds the storage block for capacity slots and bucket_count buckets (a power of two) and
// re-adds every entry with its value.
template <typename Keys>
inline void HashMapResize(HashMapData* map, int32_t capacity, int32_t bucket_count) {
  HashMapData old = *map;
  const uint64_t bytes = HashMapBlockBytes<Keys>(capacity, bucket_count, map->value_size);
  auto* block = static_cast<uint8_t*>(AllocateMapBlock(map->allocator, bytes));
  map->values = block;
  map->keys = block + uint64_t(capacity) * uint64_t(map->value_size);
  map->next =
      reinterpret_cast<int32_t*>(static_cast<uint8_t*>(map->keys) + uint64_t(capacity) * sizeof(typename Keys::Key));
  map->buckets = map->next + capacity;
  map->capacity = capacity;
  map->bucket_count = bucket_count;
  FillBytes(map->next, 0xff, uint64_t(capacity) * 4);
  FillBytes(map->buckets, 0xff, uint64_t(bucket_count) * 4);
  map->count = 0;
  map->allocated_index = 0;
  map->first_free = -1;

  if (old.allocated_index > 0 && old.buckets) {
    const typename Keys::Key* old_keys = HashMapKeys<Keys>(&old);
    for (int32_t b = 0; b < old.bucket_count; ++b) {
      int32_t steps = 0;
      for (int32_t slot = old.buckets[b]; slot >= 0 && slot < old.capacity && steps < old.capacity;
           slot = old.next[slot], ++steps) {
        const int32_t added = HashMapAdd<Keys>(map, old_keys[slot]);
        if (added < 0) continue;  // a duplicate or a shrink that no longer holds the entry
        CopyBytes(HashMapValue(map, added), HashMapValue(&old, slot), uint64_t(old.value_size));
      }
    }
  }
  if (old.values) {
    const uint64_t old_bytes = HashMapBlockBytes<Keys>(old.capacity, old.bucket_count, old.value_size);
    FreeMapBlock(map->allocator, old.values, old_bytes);
  }
}

// Adds a key and returns its slot (the caller writes the value), kHashMapPresent when the key is
// there already, kHashMapFull when the map is at its largest capacity with no slot left.
template <typename Keys>
inline int32_t HashMapAdd(HashMapData* map, const typename Keys::Key& key) {
  if (map->allocated_index <= 0) {
    // Never used: buckets and the free list may hold anything.
    if (map->buckets && map->bucket_count > 0) FillBytes(map->buckets, 0xff, uint64_t(map->bucket_count) * 4);
    map->allocated_index = 0;
    map->first_free = -1;
    map->count = 0;
  } else if (HashMapFind<Keys>(map, key) >= 0) {
    return kHashMapPresent;
  }

  if (map->allocated_index >= map->capacity && map->first_free < 0) {
    if (map->capacity >= kLargestHashMapCapacity) return kHashMapFull;
    const int64_t step = int64_t(1) << (map->growth < 29 ? map->growth : 29);
    int64_t wanted = int64_t(map->capacity) + step;
    if (wanted < map->count) wanted = map->count;
    if (wanted < step) wanted = step;
    int64_t capacity = 1;
    while (capacity < wanted)
      capacity <<= 1;
    if (capacity < map->count) capacity = map->count;
    if (capacity > kLargestHashMapCapacity) capacity = kLargestHashMapCapacity;
    int64_t buckets = 1;
    while (buckets < 2 * capacity - 1)
      buckets <<= 1;
    if (capacity != map->capacity || buckets != map->bucket_count) {
      HashMapResize<Keys>(map, int32_t(capacity), int32_t(buckets));
    }
  }

  int32_t slot = map->first_free;
  if (slot >= 0 && slot < map->capacity) {
    map->first_free = map->next[slot];
  } else {
    slot = map->allocated_index++;
  }
  HashMapKeys<Keys>(map)[slot] = key;
  int32_t* bucket = &map->buckets[Keys::Hash(key) & uint32_t(map->bucket_count - 1)];
  map->next[slot] = *bucket;
  *bucket = slot;
  ++map->count;
  return slot;
}

// The slot of a new key, or -1 when the key is present or the map cannot grow.
template <typename Keys>
inline int32_t HashMapTryAdd(HashMapData* map, const typename Keys::Key& key) {
  const int32_t slot = HashMapAdd<Keys>(map, key);
  return slot >= 0 ? slot : -1;
}

template <typename Keys>
inline bool HashMapRemove(HashMapData* map, const typename Keys::Key& key) {
  if (map->capacity <= 0 || map->allocated_index <= 0 || map->bucket_count <= 0) return false;
  const typename Keys::Key* keys = HashMapKeys<Keys>(map);
  int32_t* link = &map->buckets[Keys::Hash(key) & uint32_t(map->bucket_count - 1)];
  for (int32_t steps = 0; *link >= 0 && *link < map->capacity && steps < map->capacity; ++steps) {
    const int32_t slot = *link;
    if (Keys::Equal(keys[slot], key)) {
      *link = map->next[slot];
      map->next[slot] = map->first_free;
      map->first_free = slot;
      --map->count;
      return true;
    }
    link = &map->next[slot];
  }
  return false;
}

// Sets up an empty map for n items the way the 2D jobs do: capacity max(256, power of two >= n),
// twice as many buckets, growth 8, with the given allocator.
template <typename Keys>
inline void HashMapCreate(HashMapData* map, int32_t items, int32_t value_size, AllocatorRef allocator) {
  *map = HashMapData{};
  map->value_size = value_size;
  map->allocator = allocator;
  map->growth = 8;
  map->first_free = -1;
  int64_t capacity = 256;
  while (capacity < items)
    capacity <<= 1;
  if (capacity > kLargestHashMapCapacity) capacity = kLargestHashMapCapacity;
  HashMapResize<Keys>(map, int32_t(capacity), int32_t(capacity * 2));
}

}  // namespace ks::jobs::KS_VARIANT_NS
