// Container dispose jobs: each returns one container's memory and then the container record.
// Records as the engine lays them out; functions declared for both variants.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "frame/contract.h"

namespace ks::jobs {

struct HashMapData;

struct BitArrayRecord {
  uint64_t* words;
  int32_t length;
  uint32_t pad0;
  AllocatorRef allocator;  // of the word buffer
  uint32_t pad1;
};
static_assert(sizeof(BitArrayRecord) == 24 && offsetof(BitArrayRecord, allocator) == 16);

struct TextRecord {
  uint8_t* bytes;
  int32_t length;
  int32_t capacity;
  AllocatorRef allocator;
  uint32_t pad0;
};
static_assert(sizeof(TextRecord) == 24 && offsetof(TextRecord, capacity) == 12 &&
              offsetof(TextRecord, allocator) == 16);

// A queue's holder (32 bytes) starts with the first node; each node (16 bytes) with the next one.
struct QueueNode {
  QueueNode* next;
  uint64_t payload;
};
static_assert(sizeof(QueueNode) == 16);

struct QueueRecord {
  QueueNode** holder;  // the holder's first word is the first node
  AllocatorRef allocator;
  uint32_t pad0;
};
static_assert(sizeof(QueueRecord) == 16 && offsetof(QueueRecord, allocator) == 8);

struct RingQueueRecord {
  void* buffer;
  AllocatorRef allocator;
  uint8_t rest[20];
};
static_assert(sizeof(RingQueueRecord) == 32 && offsetof(RingQueueRecord, allocator) == 8);

// Job data of the jobs that are handed a record and the word it was allocated with.
struct OwnedRecordData {
  void* record;
  AllocatorRef allocator;
  uint32_t pad0;
};
static_assert(sizeof(OwnedRecordData) == 16 && offsetof(OwnedRecordData, allocator) == 8);

// Job data of AllocationFree2Job.
struct AllocationData {
  void* block;
  AllocatorRef allocator;
  uint32_t pad0;
};
static_assert(offsetof(AllocationData, allocator) == 8);

// A per-thread block list: every slot head starts a chain of 4096-byte blocks, each beginning with
// the pointer to the next block. The slot head array's own allocation is described at byte 24.
struct BlockListContainer {
  AllocatorRef blocks_allocator;
  uint32_t pad0;
  uint8_t** slot_heads;
  int32_t slot_count;
  uint32_t pad1;
  BlockRequest slot_heads_descriptor;
};
static_assert(offsetof(BlockListContainer, slot_heads) == 8 && offsetof(BlockListContainer, slot_count) == 16 &&
              offsetof(BlockListContainer, slot_heads_descriptor) == 24);

constexpr int32_t kBlockListBlockSize = 4096;

// Abort messages of the existence checks.
constexpr const char* kBitArrayMissing = "RawBitArray has yet to be created or has been destroyed!";
constexpr const char* kQueueMissing = "RawQueue has yet to be created or has been destroyed!";
constexpr const char* kHashMapMissing = "Hash based container has yet to be created or has been destroyed!";
constexpr const char* kRingQueueMissing = "RawRingQueue has yet to be created or has been destroyed!";
constexpr const char* kTextMissing = "RawText has yet to be created or has been destroyed!";

}  // namespace ks::jobs

#define KS_DECLARE_DISPOSE_JOBS(ns)                    \
  namespace ks::jobs::ns {                             \
  void BitArrayDisposeJob(OwnedRecordData* data);      \
  void ListDisposeJob(GrowableList** data);            \
  void TextDisposeJob(TextRecord** data);              \
  void QueueDisposeJob(QueueRecord** data);            \
  void RingQueueDisposeJob(RingQueueRecord** data);    \
  void HashMapDisposeJob(HashMapData** data);          \
  void HeldBufferDisposeJob(OwnedRecordData* data);    \
  void HeldBufferDispose2Job(OwnedRecordData* data);   \
  void NodeChainDisposeJob(OwnedRecordData* data);     \
  void AllocationFreeJob(OwnedRecordData* data);       \
  void AllocationFree2Job(AllocationData* data);       \
  void BlockListDisposeJob(BlockRequest* descriptor);  \
  void BlockListDispose2Job(BlockRequest* descriptor); \
  }

KS_DECLARE_DISPOSE_JOBS(x64_sse2)
KS_DECLARE_DISPOSE_JOBS(avx2)
