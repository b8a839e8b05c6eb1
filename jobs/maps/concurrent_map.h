// The engine's chained hash map that many job threads fill at once.
//
// Slots live in parallel arrays (values, keys, next) inside one 64-byte-aligned block, followed by
// the bucket heads. A slot in use is linked into its bucket's chain through next; a free slot is
// linked into one of the per-thread free lists, whose heads sit one per 64-byte line after the
// record. Concurrent adds publish a slot by compare-and-swap on its bucket head and take free slots
// from their own list, refilled with a range cut off the never-used slots [allocated count,
// capacity). A range goes on its owner's list at once, where the other threads find its slots when
// they run out: no free slot is ever out of their reach while its owner is not running.
//
// The record does not say what its keys, values or hash are: every call site passes a key traits
// type (see map_keys.h) that gives the key type, the value size and the hash.
#pragma once

#include <stdint.h>

#include "frame/contract.h"
#include "maps/map_block.h"
#include "maps/map_keys.h"

namespace ks::jobs {

struct ConcurrentHashMapData {
  void* values;  // also the start of the storage block
  void* keys;
  int32_t* next;
  int32_t* buckets;
  int32_t capacity;
  int32_t bucket_mask;
  int32_t allocated_count;  // slots ever handed out of [0, capacity); adds never raise it past the capacity
  uint8_t reserved[20];
};
static_assert(sizeof(ConcurrentHashMapData) == 64);
static_assert(offsetof(ConcurrentHashMapData, keys) == 8 && offsetof(ConcurrentHashMapData, next) == 16 &&
              offsetof(ConcurrentHashMapData, buckets) == 24 && offsetof(ConcurrentHashMapData, capacity) == 32 &&
              offsetof(ConcurrentHashMapData, bucket_mask) == 36 &&
              offsetof(ConcurrentHashMapData, allocated_count) == 40);

// A set is the same record whose values pointer is unused.
using HashSetData = ConcurrentHashMapData;

// Free-list head states besides a slot number.
enum : int32_t {
  kFreeListEmpty = -1,
  kFreeListRefilling = -2,  // the owner is splitting a fresh range off the never-used slots
  kFreeListLocked = -3,     // a thread is taking the first slot
};

// Bytes of the record together with the free-list heads of thread_count thread indexes.
constexpr uint64_t ConcurrentMapRecordBytes(int32_t thread_count) { return 64ull * (uint64_t(thread_count) + 1); }

constexpr int32_t kNoSlot = -1;
constexpr int32_t kLargestGrowingCapacity = 0x3fffffff;
constexpr int64_t kLargestBucketCount = int64_t(1) << 30;  // the mask stays a positive int32

enum class AddResult : int32_t { kAdded, kPresent, kFull };

}  // namespace ks::jobs

namespace ks::jobs::KS_VARIANT_NS {

inline int32_t* FreeListHead(ConcurrentHashMapData* map, int32_t thread) {
  return reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(map) + 64 * (int64_t(thread) + 1));
}

inline void SpinPause() { __builtin_ia32_pause(); }

inline int32_t LoadAcquire(const int32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

// Storage layout: values, keys and next each rounded up to 64 bytes, then the buckets. Sizes are
// 64-bit so that large capacities cannot wrap.
struct ConcurrentMapLayout {
  uint64_t keys_offset;
  uint64_t next_offset;
  uint64_t buckets_offset;
  uint64_t total_bytes;
};

constexpr uint64_t RoundUp64(uint64_t bytes) { return (bytes + 63) & ~uint64_t(63); }

constexpr ConcurrentMapLayout ConcurrentMapLayoutFor(int64_t capacity, int64_t bucket_count, uint64_t key_size,
                                                     uint64_t value_size) {
  ConcurrentMapLayout layout = {};
  layout.keys_offset = RoundUp64(uint64_t(capacity) * value_size);
  layout.next_offset = layout.keys_offset + RoundUp64(uint64_t(capacity) * key_size);
  layout.buckets_offset = layout.next_offset + RoundUp64(uint64_t(capacity) * 4);
  layout.total_bytes = layout.buckets_offset + RoundUp64(uint64_t(bucket_count) * 4);
  return layout;
}

template <typename Keys>
inline typename Keys::Key* MapKeys(const ConcurrentHashMapData* map) {
  return static_cast<typename Keys::Key*>(map->keys);
}

template <typename Keys>
inline uint8_t* MapValue(const ConcurrentHashMapData* map, int32_t slot) {
  return static_cast<uint8_t*>(map->values) + uint64_t(slot) * Keys::kValueSize;
}

template <typename Keys>
inline int32_t* BucketOf(const ConcurrentHashMapData* map, const typename Keys::Key& key) {
  return &map->buckets[Keys::Hash(key) & uint32_t(map->bucket_mask)];
}

// Brings the bucket head of a key toward this core for writing, ahead of an add of that key: with
// several threads adding, the line of a bucket head was most likely last written by another core,
// and an add loop that announces a few keys ahead overlaps those transfers.
template <typename Keys>
inline void ConcurrentMapPrefetchBucket(const ConcurrentHashMapData* map, const typename Keys::Key& key) {
  __builtin_prefetch(BucketOf<Keys>(map, key), 1, 3);
}

// Walks a chain from slot; a slot outside [0, capacity) ends it, and so does a walk longer than the
// capacity (a chain through memory that was never filled must not spin forever). Next links of
// published slots never change while adds run, so only the bucket head needs an acquire load (done
// by the caller).
template <typename Keys>
inline int32_t WalkChain(const ConcurrentHashMapData* map, const typename Keys::Key& key, int32_t slot) {
  const typename Keys::Key* keys = MapKeys<Keys>(map);
  const int32_t capacity = map->capacity;
  for (int32_t steps = 0; slot >= 0 && slot < capacity && steps < capacity; ++steps) {
    if (Keys::Equal(keys[slot], key)) return slot;
    slot = map->next[slot];
  }
  return kNoSlot;
}

template <typename Keys>
inline int32_t ConcurrentMapFind(const ConcurrentHashMapData* map, const typename Keys::Key& key) {
  if (map->allocated_count <= 0) return kNoSlot;
  return WalkChain<Keys>(map, key, LoadAcquire(BucketOf<Keys>(map, key)));
}

// The next slot with the same key after slot in its chain.
template <typename Keys>
inline int32_t ConcurrentMapFindNext(const ConcurrentHashMapData* map, const typename Keys::Key& key, int32_t slot) {
  if (slot < 0 || slot >= map->capacity) return kNoSlot;
  return WalkChain<Keys>(map, key, map->next[slot]);
}

// Takes the first slot of a list whose head was seen as slot. Locking the head (-3) while its
// successor is read keeps a concurrent pop and push of the same slot from confusing the list. Only
// the thread that locked a head writes it until it is released, so a plain release store unlocks it.
inline bool PopLockedHead(ConcurrentHashMapData* map, int32_t* head, int32_t slot) {
  if (!__atomic_compare_exchange_n(head, &slot, kFreeListLocked, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    return false;
  }
  __atomic_store_n(head, map->next[slot], __ATOMIC_RELEASE);
  map->next[slot] = -1;
  return true;
}

// Whether a free-list head may be followed: every listed slot was handed out of the never-used
// range once, so it lies below the allocated count (and the capacity). A map that never held a key
// has no list at all, whatever its heads hold.
inline bool TrustedFreeSlot(const ConcurrentHashMapData* map, int32_t slot) {
  return slot >= 0 && slot < map->capacity && slot < __atomic_load_n(&map->allocated_count, __ATOMIC_RELAXED);
}

// Pops the first slot of a head, waiting out a locked head. Returns kNoSlot when the list is empty;
// *refilling tells whether its owner was splitting off a fresh range.
inline int32_t PopFreeList(ConcurrentHashMapData* map, int32_t* head, bool* refilling) {
  for (;;) {
    int32_t first = LoadAcquire(head);
    if (first == kFreeListLocked) {
      SpinPause();
      continue;
    }
    if (first >= 0) {
      if (!TrustedFreeSlot(map, first)) return kNoSlot;  // a head that no refill wrote is not followed
      if (PopLockedHead(map, head, first)) return first;
      continue;
    }
    if (first == kFreeListRefilling) *refilling = true;
    return kNoSlot;
  }
}

// Never-used slots taken at once: a quarter of a thread's share of what is left, so that the ranges
// shrink as the map fills, between these bounds. Every add reads the record's line, which holds the
// allocated count: large ranges keep that line from moving between cores at every refill.
constexpr int32_t kSmallestFreshRange = 16;
constexpr int32_t kLargestFreshRange = 4096;

// Cuts a range [*first, *first + count) off the never-used slots of a map in use and returns count;
// 0 when none is left. Compare-and-swap rather than an add, so that the count never passes the
// capacity (an add could carry it past the int32 range for a map close to that size).
inline int32_t TakeFreshRange(ConcurrentHashMapData* map, int32_t capacity, int32_t thread_count, int32_t* first) {
  int32_t start = __atomic_load_n(&map->allocated_count, __ATOMIC_RELAXED);
  const int64_t share = 4 * int64_t(thread_count > 1 ? thread_count : 1);
  while (start > 0 && start < capacity) {
    const int32_t left = capacity - start;
    int32_t count = int32_t(left / share);
    if (count < kSmallestFreshRange) count = kSmallestFreshRange;
    if (count > kLargestFreshRange) count = kLargestFreshRange;
    if (count > left) count = left;
    if (__atomic_compare_exchange_n(&map->allocated_count, &start, start + count, false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED)) {
      *first = start;
      return count;
    }
  }
  return 0;
}

// Hands out slot first of a fresh range [first, first + count) cut from the never-used slots; the
// rest of the range becomes the list of head. The head is the caller's own.
inline int32_t SplitFreshRange(ConcurrentHashMapData* map, int32_t* head, int32_t first, int32_t count) {
  if (count <= 1) {
    __atomic_store_n(head, kFreeListEmpty, __ATOMIC_RELEASE);
    return first;
  }
  int32_t* next = map->next;
  for (int32_t i = 1; i < count - 1; ++i)
    next[first + i] = first + i + 1;
  next[first + count - 1] = -1;
  next[first] = -1;
  __atomic_store_n(head, first + 1, __ATOMIC_RELEASE);
  return first;
}

// The allocated count while the first add prepares a map that never held a key.
constexpr int32_t kMapPreparing = INT32_MIN;

// A map that never held a key (allocated count 0 or less) may come with anything in its buckets and
// free-list heads (the engine creates it zeroed), and none of it is followed. The first thread to
// take a slot claims the map by moving the count to kMapPreparing, empties the buckets and every
// head, and takes the first fresh range for itself; the count it then publishes is above 0, so the
// map is prepared once. Threads that meet the claim wait for it. Returns false when the map was in
// use already (nothing done), true with *slot set (kNoSlot for a map without slots) otherwise.
inline bool TakeFirstSlotOfNeverUsedMap(ConcurrentHashMapData* map, int32_t thread, int32_t thread_count,
                                        int32_t* slot) {
  int32_t count = LoadAcquire(&map->allocated_count);
  for (;;) {
    if (count > 0) return false;
    if (count == kMapPreparing) {
      SpinPause();
      count = LoadAcquire(&map->allocated_count);
      continue;
    }
    if (__atomic_compare_exchange_n(&map->allocated_count, &count, kMapPreparing, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_ACQUIRE)) {
      break;
    }
  }
  if (map->capacity > 0 && map->buckets) FillBytes(map->buckets, 0xff, (uint64_t(uint32_t(map->bucket_mask)) + 1) * 4);
  for (int32_t t = 0; t < thread_count; ++t)
    __atomic_store_n(FreeListHead(map, t), kFreeListEmpty, __ATOMIC_RELAXED);
  const int32_t first_range = map->capacity < kSmallestFreshRange ? map->capacity : kSmallestFreshRange;
  *slot = first_range > 0 ? SplitFreshRange(map, FreeListHead(map, thread), 0, first_range) : kNoSlot;
  __atomic_store_n(&map->allocated_count, first_range > 0 ? first_range : 0, __ATOMIC_RELEASE);
  return true;
}

// One try at the first slot of another thread's list. A head that is being refilled or locked, or
// a race for it that was lost, may still yield a slot: *incomplete is set and the caller moves on to
// the next list rather than wait here, so a thread descheduled while it holds its head keeps no
// other list out of reach.
inline int32_t TryStealFirstSlot(ConcurrentHashMapData* map, int32_t* head, bool* incomplete) {
  const int32_t first = LoadAcquire(head);
  if (first == kFreeListRefilling || first == kFreeListLocked) {
    *incomplete = true;
    return kNoSlot;
  }
  if (!TrustedFreeSlot(map, first)) return kNoSlot;  // empty, or a head that no refill wrote
  if (PopLockedHead(map, head, first)) return first;
  *incomplete = true;
  return kNoSlot;
}

// Takes a slot from the other threads' lists, visiting them in order from thread + 1. A pass that
// met a list which may still yield a slot looks again. kNoSlot when none has a slot.
inline int32_t StealFreeSlot(ConcurrentHashMapData* map, int32_t thread, int32_t thread_count) {
  for (;;) {
    bool incomplete = false;
    for (int32_t i = 1; i < thread_count; ++i) {
      const int32_t other = (thread + i) % thread_count;
      const int32_t slot = TryStealFirstSlot(map, FreeListHead(map, other), &incomplete);
      if (slot >= 0) return slot;
    }
    if (!incomplete) return kNoSlot;
    SpinPause();
  }
}

// ConcurrentMapTakeSlot once its own list was found empty or being refilled: a fresh range of
// never-used slots, then the other threads' lists. Out of line, so that the pop stays small.
__attribute__((noinline)) inline int32_t RefillOrStealSlot(ConcurrentHashMapData* map, int32_t* head, int32_t thread,
                                                           int32_t thread_count, bool refilling) {
  for (;;) {
    if (refilling) {
      // Another worker on this thread index is refilling it: wait for its slots as a steal pass
      // waits for another thread's refill, taking from the other lists meanwhile.
      const int32_t slot = StealFreeSlot(map, thread, thread_count);
      if (slot >= 0) return slot;
      SpinPause();
    } else {
      // Workers may share a thread index: the head goes to -2 by compare-and-swap from what was
      // seen empty, so one of them refills, and as no one else writes a -2 head, the plain stores
      // that end the refill overwrite nothing. A head that changed meanwhile is popped again.
      int32_t seen = LoadAcquire(head);
      if (seen == kFreeListEmpty || (seen >= 0 && !TrustedFreeSlot(map, seen))) {
        if (__atomic_compare_exchange_n(head, &seen, kFreeListRefilling, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
          int32_t first = 0;
          const int32_t count = TakeFreshRange(map, map->capacity, thread_count, &first);
          if (count > 0) return SplitFreshRange(map, head, first, count);
          __atomic_store_n(head, kFreeListEmpty, __ATOMIC_RELEASE);
          return StealFreeSlot(map, thread, thread_count);
        }
      }
    }
    refilling = false;
    const int32_t slot = PopFreeList(map, head, &refilling);
    if (slot >= 0) return slot;
  }
}

// Takes a free slot for thread index thread: its own list first, then a fresh range of never-used
// slots, then the other threads' lists. kNoSlot when the map is full.
inline int32_t ConcurrentMapTakeSlot(ConcurrentHashMapData* map, int32_t thread, int32_t thread_count) {
  if (thread < 0 || thread >= thread_count) return kNoSlot;
  int32_t slot = kNoSlot;
  if (TakeFirstSlotOfNeverUsedMap(map, thread, thread_count, &slot)) return slot;
  int32_t* head = FreeListHead(map, thread);
  bool refilling = false;
  slot = PopFreeList(map, head, &refilling);
  if (slot >= 0) return slot;
  return RefillOrStealSlot(map, head, thread, thread_count, refilling);
}

// Pushes the chain first .. last (linked through next) on thread's own list.
inline void PushFreeChain(ConcurrentHashMapData* map, int32_t thread, int32_t first, int32_t last) {
  int32_t* head = FreeListHead(map, thread);
  for (;;) {
    int32_t old_first = LoadAcquire(head);
    // A -2 head is written only by the worker refilling it (another one on a shared thread index).
    if (old_first == kFreeListLocked || old_first == kFreeListRefilling) {
      SpinPause();
      continue;
    }
    map->next[last] = old_first < 0 ? -1 : old_first;
    if (__atomic_compare_exchange_n(head, &old_first, first, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) return;
  }
}

// Pushes a slot that was taken but not published back on thread's own list.
inline void ConcurrentMapGiveBack(ConcurrentHashMapData* map, int32_t thread, int32_t slot) {
  PushFreeChain(map, thread, slot, slot);
}

// How long an add keeps looking for a slot after a pass over every list found none (passes, with
// 64 pauses between them). A thread that lost a race for the same key holds a slot until it gives
// it back, so a map sized exactly to its distinct keys can look full for as long as such a thread is
// descheduled between the two; a map that stays full for the whole wait is reported full.
constexpr int32_t kFullMapRetries = 1 << 14;

// The adds of one thread index to one map over a whole job. The fields that stay fixed while adds
// run (storage pointers, capacity, mask) are read once. Every slot is taken as ConcurrentMapTakeSlot
// takes it: the rest of a range cut off the never-used slots waits on the thread's own list, popped
// one slot per add by a compare-and-swap on the thread's own line, and the other threads take from
// it when they run out. So an adder holds no free slot privately: only the slot of the add under
// way is out of the others' reach. In bulk mode the adder also asks for the lines of the slots it
// will most likely take a few adds later.
template <typename Keys>
class ConcurrentMapAdder {
 public:
  using Key = typename Keys::Key;

  ConcurrentMapAdder(ConcurrentHashMapData* map, int32_t thread, int32_t thread_count, bool bulk)
      : map_(map),
        keys_(MapKeys<Keys>(map)),
        values_(static_cast<uint8_t*>(map->values)),
        next_(map->next),
        buckets_(map->buckets),
        capacity_(map->capacity),
        bucket_mask_(uint32_t(map->bucket_mask)),
        thread_(thread),
        thread_count_(thread_count),
        bulk_(bulk) {}
  ConcurrentMapAdder(const ConcurrentMapAdder&) = delete;
  ConcurrentMapAdder& operator=(const ConcurrentMapAdder&) = delete;

  // Brings the bucket head of a key toward this core for writing, ahead of its add: with several
  // threads adding, the line was most likely last written by another core. Always inlined: GCC
  // finds an out-of-line body that only prefetches free of side effects and deletes its calls.
  __attribute__((always_inline)) void Prefetch(const Key& key) const {
    __builtin_prefetch(&buckets_[Keys::Hash(key) & bucket_mask_], 1, 3);
  }

  // Brings the first key of a key's chain toward this core, for a key whose bucket head was
  // announced a few adds before (Prefetch): the add compares it next. Not before the map has held a
  // key: until then the first add may be emptying the buckets.
  void PrefetchChain(const Key& key) {
    if (!InUse()) return;
    const int32_t first = __atomic_load_n(&buckets_[Keys::Hash(key) & bucket_mask_], __ATOMIC_RELAXED);
    if (first >= 0 && first < capacity_) __builtin_prefetch(&keys_[first], 0, 3);
  }

  // Adds (key, value) unless the key is present; see ConcurrentMapAdd.
  AddResult Add(const Key& key, const void* value, int32_t full_retries = kFullMapRetries) {
    int32_t* bucket = &buckets_[Keys::Hash(key) & bucket_mask_];
    // A map that never held a key has no chain to walk (its buckets are emptied by the first slot).
    if (InUse() && Walk(key, LoadAcquire(bucket)) >= 0) return AddResult::kPresent;

    int32_t slot = TakeSlot();
    for (int32_t retry = 0; slot < 0; ++retry) {
      if (InUse() && Walk(key, LoadAcquire(bucket)) >= 0) return AddResult::kPresent;
      if (retry >= full_retries) return AddResult::kFull;
      for (int32_t i = 0; i < 64; ++i)
        SpinPause();
      slot = TakeSlot();
    }

    keys_[slot] = key;
    __builtin_memcpy(values_ + uint64_t(slot) * Keys::kValueSize, value, Keys::kValueSize);
    next_[slot] = -1;
    int32_t first = -1;
    if (__atomic_compare_exchange_n(bucket, &first, slot, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
      return AddResult::kAdded;
    }
    for (;;) {
      first = LoadAcquire(bucket);
      next_[slot] = first;
      if (Walk(key, first) >= 0) {
        ConcurrentMapGiveBack(map_, thread_, slot);
        return AddResult::kPresent;
      }
      if (__atomic_compare_exchange_n(bucket, &first, slot, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
        return AddResult::kAdded;
      }
    }
  }

 private:
  // Whether the map has held a key (it never goes back while adds run, so once seen it stays seen).
  bool InUse() {
    if (!in_use_) in_use_ = LoadAcquire(&map_->allocated_count) > 0;
    return in_use_;
  }

  // Walks a chain as WalkChain does, with the fields read once.
  int32_t Walk(const Key& key, int32_t slot) const {
    for (int32_t steps = 0; slot >= 0 && slot < capacity_ && steps < capacity_; ++steps) {
      if (Keys::Equal(keys_[slot], key)) return slot;
      slot = next_[slot];
    }
    return kNoSlot;
  }

  // A range hands its slots out in order, so the slot after the next few is most likely this
  // thread's too: its lines are asked for now, while it still sits on the list.
  int32_t TakeSlot() {
    constexpr int32_t kAhead = 32;
    const int32_t slot = ConcurrentMapTakeSlot(map_, thread_, thread_count_);
    if (bulk_ && slot >= 0 && slot < capacity_ - kAhead) {
      __builtin_prefetch(&keys_[slot + kAhead], 1, 3);
      __builtin_prefetch(values_ + uint64_t(slot + kAhead) * Keys::kValueSize, 1, 3);
    }
    return slot;
  }

  ConcurrentHashMapData* map_;
  Key* keys_;
  uint8_t* values_;
  int32_t* next_;
  int32_t* buckets_;
  int32_t capacity_;
  uint32_t bucket_mask_;
  int32_t thread_;
  int32_t thread_count_;
  bool bulk_;
  bool in_use_ = false;
};

// Adds (key, value) unless the key is present. Safe from many threads at once, each with its own
// thread index. kFull when no slot is left: nothing is stored then. full_retries bounds the wait
// for a slot that another thread may still give back (a caller that already met a full map passes
// 0 so that a full map costs each further add only one pass).
template <typename Keys>
inline AddResult ConcurrentMapAdd(ConcurrentHashMapData* map, const typename Keys::Key& key, const void* value,
                                  int32_t thread, int32_t thread_count, int32_t full_retries = kFullMapRetries) {
  ConcurrentMapAdder<Keys> adder(map, thread, thread_count, false);
  return adder.Add(key, value, full_retries);
}

// True when the pair was added; false for a present key and for a full map.
template <typename Keys>
inline bool ConcurrentMapTryAdd(ConcurrentHashMapData* map, const typename Keys::Key& key, const void* value,
                                int32_t thread, int32_t thread_count) {
  return ConcurrentMapAdd<Keys>(map, key, value, thread, thread_count) == AddResult::kAdded;
}

// ---- Single-thread operations (the calling job owns the map) ------------------------------------

inline void PushFreeSlot(ConcurrentHashMapData* map, int32_t slot) {
  int32_t* head = FreeListHead(map, 0);
  map->next[slot] = *head;
  *head = slot;
}

// Removes the first entry with the key, or every entry with it when all is set; returns how many.
// Freed slots go on thread 0's list.
template <typename Keys>
inline int32_t ConcurrentMapRemove(ConcurrentHashMapData* map, const typename Keys::Key& key, bool all) {
  if (map->capacity <= 0 || map->allocated_count <= 0) return 0;
  const typename Keys::Key* keys = MapKeys<Keys>(map);
  int32_t* bucket = BucketOf<Keys>(map, key);
  int32_t previous = -1;
  int32_t slot = *bucket;
  int32_t removed = 0;
  // At most capacity steps: a chain that loops ends the walk.
  for (int32_t steps = 0; slot >= 0 && slot < map->capacity && steps < map->capacity; ++steps) {
    const int32_t successor = map->next[slot];  // saved before the push below rewrites it
    if (Keys::Equal(keys[slot], key)) {
      if (previous < 0) {
        *bucket = successor;
      } else {
        map->next[previous] = successor;
      }
      PushFreeSlot(map, slot);
      ++removed;
      if (!all) break;
    } else {
      previous = slot;
    }
    slot = successor;
  }
  return removed;
}

// Removes the first entry whose key and value both match; returns whether one was removed.
template <typename Keys>
inline bool ConcurrentMapRemovePair(ConcurrentHashMapData* map, const typename Keys::Key& key, const void* value) {
  if (map->capacity <= 0 || map->allocated_count <= 0) return false;
  const typename Keys::Key* keys = MapKeys<Keys>(map);
  int32_t* bucket = BucketOf<Keys>(map, key);
  int32_t previous = -1;
  int32_t steps = 0;
  for (int32_t slot = *bucket; slot >= 0 && slot < map->capacity && steps < map->capacity;
       slot = map->next[slot], ++steps) {
    if (Keys::Equal(keys[slot], key) && __builtin_memcmp(MapValue<Keys>(map, slot), value, Keys::kValueSize) == 0) {
      if (previous < 0) {
        *bucket = map->next[slot];
      } else {
        map->next[previous] = map->next[slot];
      }
      PushFreeSlot(map, slot);
      return true;
    }
    previous = slot;
  }
  return false;
}

// Rebuilds the storage block for capacity slots and at least bucket_request buckets, then re-chains
// every entry with the map's own hash. Entries never go past the new capacity.
template <typename Keys>
inline void ConcurrentMapResize(ConcurrentHashMapData* map, int32_t capacity, int64_t bucket_request,
                                AllocatorRef allocator) {
  if (capacity < 0) capacity = 0;
  int64_t bucket_count = 1;
  while (bucket_count < bucket_request && bucket_count < kLargestBucketCount)
    bucket_count <<= 1;
  const int32_t old_capacity = map->capacity > 0 ? map->capacity : 0;
  if (capacity == old_capacity && bucket_count == int64_t(map->bucket_mask) + 1) return;

  const ConcurrentMapLayout layout =
      ConcurrentMapLayoutFor(capacity, bucket_count, sizeof(typename Keys::Key), Keys::kValueSize);
  auto* block = static_cast<uint8_t*>(AllocateMapBlock(allocator, layout.total_bytes));
  auto* values = block;
  auto* keys = reinterpret_cast<typename Keys::Key*>(block + layout.keys_offset);
  auto* next = reinterpret_cast<int32_t*>(block + layout.next_offset);
  auto* buckets = reinterpret_cast<int32_t*>(block + layout.buckets_offset);

  const int32_t kept = old_capacity < capacity ? old_capacity : capacity;
  if (kept > 0 && map->values) {
    CopyBytes(values, map->values, uint64_t(kept) * Keys::kValueSize);
    CopyBytes(keys, map->keys, uint64_t(kept) * sizeof(typename Keys::Key));
    CopyBytes(next, map->next, uint64_t(kept) * 4);
  }
  FillBytes(next + kept, 0xff, (uint64_t(capacity) - uint64_t(kept)) * 4);
  FillBytes(buckets, 0xff, uint64_t(bucket_count) * 4);

  // A map that never held a key may have unfilled buckets: nothing to re-chain then.
  if (map->allocated_count > 0 && map->buckets) {
    const uint32_t new_mask = uint32_t(bucket_count - 1);
    for (int64_t i = 0; i <= int64_t(uint32_t(map->bucket_mask)); ++i) {
      int32_t slot = map->buckets[i];
      for (int32_t steps = 0; slot >= 0 && slot < old_capacity && steps < old_capacity; ++steps) {
        const int32_t successor = map->next[slot];
        if (slot < kept) {  // entries beyond a smaller block are dropped, the rest of the chain is not
          int32_t* bucket = &buckets[Keys::Hash(keys[slot]) & new_mask];
          next[slot] = *bucket;
          *bucket = slot;
        }
        slot = successor;
      }
    }
  }

  if (map->values) {
    const ConcurrentMapLayout old_layout = ConcurrentMapLayoutFor(old_capacity, int64_t(uint32_t(map->bucket_mask)) + 1,
                                                                  sizeof(typename Keys::Key), Keys::kValueSize);
    FreeMapBlock(allocator, map->values, old_layout.total_bytes);
  }
  if (map->allocated_count > old_capacity) map->allocated_count = old_capacity;
  if (map->allocated_count > capacity) map->allocated_count = capacity;
  map->values = values;
  map->keys = keys;
  map->next = next;
  map->buckets = buckets;
  map->capacity = capacity;
  map->bucket_mask = int32_t(bucket_count - 1);
}

// Single-thread add that grows the map when no slot is free. With unique set, a present key is
// refused; without it the entry is added beside the key's other entries (multi-value maps). Growth
// doubles the capacity, and goes on doubling in the same rebuild while it stays below growth_target
// (a caller that knows how many keys are coming saves the rebuilds in between).
template <typename Keys>
inline AddResult ConcurrentMapAddGrowingEx(ConcurrentHashMapData* map, const typename Keys::Key& key, const void* value,
                                           AllocatorRef allocator, int32_t thread_count, bool unique,
                                           int64_t growth_target = 0) {
  if (map->allocated_count <= 0) {
    // Never held a key: its buckets and free-list heads may hold anything (zeroes, as the engine
    // creates the record), and none of them is followed.
    if (map->capacity > 0 && map->buckets)
      FillBytes(map->buckets, 0xff, (uint64_t(uint32_t(map->bucket_mask)) + 1) * 4);
    for (int32_t t = 0; t < thread_count; ++t)
      *FreeListHead(map, t) = kFreeListEmpty;
    map->allocated_count = 0;
  }
  if (unique && ConcurrentMapFind<Keys>(map, key) >= 0) return AddResult::kPresent;

  int32_t* head0 = FreeListHead(map, 0);
  if (*head0 >= 0 && !TrustedFreeSlot(map, *head0)) *head0 = kFreeListEmpty;  // never follow a stray list
  if (map->allocated_count >= map->capacity && *head0 < 0) {
    for (int32_t t = 1; t < thread_count; ++t) {
      int32_t* head = FreeListHead(map, t);
      const int32_t slot = *head;
      if (TrustedFreeSlot(map, slot)) {
        *head = map->next[slot];
        map->next[slot] = -1;
        *head0 = slot;
        break;
      }
    }
    if (*head0 < 0) {
      if (map->capacity >= kLargestGrowingCapacity) return AddResult::kFull;
      int64_t capacity = map->capacity > 0 ? int64_t(map->capacity) * 2 : 1;
      while (capacity < growth_target && capacity < kLargestGrowingCapacity)
        capacity *= 2;
      ConcurrentMapResize<Keys>(map, int32_t(capacity), capacity * 2, allocator);
    }
  }

  int32_t slot = *head0;
  if (slot >= 0) {
    *head0 = map->next[slot];
  } else {
    slot = map->allocated_count++;
  }
  MapKeys<Keys>(map)[slot] = key;
  __builtin_memcpy(MapValue<Keys>(map, slot), value, Keys::kValueSize);
  int32_t* bucket = BucketOf<Keys>(map, key);
  map->next[slot] = *bucket;
  *bucket = slot;
  return AddResult::kAdded;
}

template <typename Keys>
inline bool ConcurrentMapAddGrowing(ConcurrentHashMapData* map, const typename Keys::Key& key, const void* value,
                                    AllocatorRef allocator, int32_t thread_count) {
  return ConcurrentMapAddGrowingEx<Keys>(map, key, value, allocator, thread_count, true) == AddResult::kAdded;
}

// The multi-value form: one more entry for the key, present or not.
template <typename Keys>
inline bool ConcurrentMapAddGrowingMulti(ConcurrentHashMapData* map, const typename Keys::Key& key, const void* value,
                                         AllocatorRef allocator, int32_t thread_count) {
  return ConcurrentMapAddGrowingEx<Keys>(map, key, value, allocator, thread_count, false) == AddResult::kAdded;
}

}  // namespace ks::jobs::KS_VARIANT_NS
