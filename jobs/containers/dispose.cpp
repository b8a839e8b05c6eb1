// The container dispose jobs. Each frees the container's data with the allocator that owns it,
// marks the container empty and frees the container record; five of them first check that the
// container exists and abort otherwise.
#include "containers/dispose.h"

#include "frame/variant.h"
#include "maps/hash_map.h"

namespace ks::jobs::KS_VARIANT_NS {
namespace {

constexpr uint32_t kAlign1 = 0, kAlign4 = 2, kAlign8 = 3, kAlign64 = 6;
constexpr bool kWholeWord = true, kIndexAlone = false;

// Frees every node of a chain whose nodes begin with the pointer to the next one.
void free_chain(QueueNode* node, AllocatorRef allocator) {
  while (node) {
    QueueNode* const next = node->next;  // read before the node is gone
    FreeItems(allocator, node, 1, sizeof(QueueNode), kAlign64, kWholeWord);
    node = next;
  }
}

// Releases a block described by a descriptor: below index 64 through FreeTracked with the index
// alone (allocator 1 holds nothing), from index 64 by handing the descriptor itself to the table.
void release_described(BlockRequest* descriptor) {
  descriptor->count = 0;
  const uint16_t index = descriptor->allocator_index;
  if (index < kFirstTableAllocator) {
    if (index != kAllocatorNone) FreeTracked(reinterpret_cast<void*>(descriptor->pointer), index);
    return;
  }
  CallTableAllocator(descriptor);
}

// Lists and texts: a buffer of `capacity` items with pointer, length, capacity and word. The buffer
// is freed (index alone) only when its word is a real allocator; the fields are cleared whenever
// there was a buffer.
void release_sized_buffer(void** elements, int32_t* length, int32_t* capacity, AllocatorRef* word, int32_t item_size,
                          uint32_t log2_alignment) {
  if (!*elements) return;
  if (AllocatorIsReal(*word)) {
    FreeItems(*word, *elements, *capacity, item_size, log2_alignment, kIndexAlone);
    *word = kAllocatorInvalid;
  }
  *elements = nullptr;
  *length = 0;
  *capacity = 0;
}

void dispose_held_buffer(OwnedRecordData* data) {
  auto* holder = static_cast<void**>(data->record);
  if (!holder) return;
  if (*holder) FreeItems(data->allocator, *holder, 1, 1, kAlign64, kWholeWord);
  FreeItems(data->allocator, holder, 1, 48, kAlign64, kWholeWord);
}

void dispose_block_list(BlockRequest* descriptor) {
  auto* container = reinterpret_cast<BlockListContainer*>(descriptor->pointer);
  if (!container) return;
  // The slot count is read again after each slot; a count of 0 or less frees no block.
  for (int32_t i = 0; container->slot_heads && i < container->slot_count; ++i) {
    auto* block = container->slot_heads[i];
    while (block) {
      uint8_t* next;
      CopyBytes(&next, block, sizeof next);
      FreeItems(container->blocks_allocator, block, kBlockListBlockSize, 1, kAlign64, kWholeWord);
      block = next;
    }
  }
  BlockRequest& heads = container->slot_heads_descriptor;
  release_described(&heads);
  heads.pointer = 0;
  heads.allocated_items = 0;
  release_described(descriptor);
  FillBytes(descriptor, 0, sizeof *descriptor);
}

}  // namespace

void BitArrayDisposeJob(OwnedRecordData* data) {
  auto* record = static_cast<BitArrayRecord*>(data->record);
  if (!record) Abort(kInvalidOperation, kBitArrayMissing);
  if (record->words) {
    if (AllocatorIsReal(record->allocator)) {
      FreeItems(record->allocator, record->words, 1, 8, kAlign64, kWholeWord);
      record->allocator = kAllocatorInvalid;
    }
    record->words = nullptr;
    record->length = 0;
  }
  FreeItems(data->allocator, record, 1, sizeof(BitArrayRecord), kAlign64, kWholeWord);
}

void ListDisposeJob(GrowableList** data) {
  GrowableList* list = *data;
  if (!list) return;
  const AllocatorRef word = list->allocator;
  release_sized_buffer(&list->elements, &list->length, &list->capacity, &list->allocator, 4, kAlign4);
  FreeItems(word, list, 1, sizeof(GrowableList), kAlign8, kIndexAlone);
}

void TextDisposeJob(TextRecord** data) {
  TextRecord* text = *data;
  if (!text) Abort(kInvalidOperation, kTextMissing);
  const AllocatorRef word = text->allocator;
  release_sized_buffer(reinterpret_cast<void**>(&text->bytes), &text->length, &text->capacity, &text->allocator, 1,
                       kAlign1);
  FreeItems(word, text, 1, sizeof(TextRecord), kAlign64, kWholeWord);
}

void QueueDisposeJob(QueueRecord** data) {
  QueueRecord* queue = *data;
  if (!queue) Abort(kInvalidOperation, kQueueMissing);
  if (queue->holder) {
    free_chain(*queue->holder, queue->allocator);
    FreeItems(queue->allocator, queue->holder, 1, 32, kAlign64, kWholeWord);
    queue->holder = nullptr;
  }
  FreeItems(queue->allocator, queue, 1, sizeof(QueueRecord), kAlign64, kWholeWord);
}

void RingQueueDisposeJob(RingQueueRecord** data) {
  RingQueueRecord* ring = *data;
  if (!ring) Abort(kInvalidOperation, kRingQueueMissing);
  const AllocatorRef word = ring->allocator;
  if (ring->buffer && AllocatorIsReal(word)) {
    FreeItems(word, ring->buffer, 1, 4, kAlign64, kWholeWord);
    ring->allocator = kAllocatorInvalid;
  }
  ring->buffer = nullptr;
  FreeItems(word, ring, 1, sizeof(RingQueueRecord), kAlign64, kWholeWord);
}

void HashMapDisposeJob(HashMapData** data) {
  HashMapData* map = *data;
  if (!map) Abort(kInvalidOperation, kHashMapMissing);
  const AllocatorRef word = map->allocator;
  // The block runs from the values to the end of the buckets (layout in hash_map.h), described as
  // its allocation was.
  if (map->values) {
    const auto* start = static_cast<const uint8_t*>(map->values);
    const auto* buckets = reinterpret_cast<const uint8_t*>(map->buckets);
    const uint64_t bytes = buckets > start ? uint64_t(buckets - start) + uint64_t(uint32_t(map->bucket_count)) * 4 : 0;
    FreeMapBlock(word, map->values, bytes);
  }
  map->bucket_count = 0;
  map->values = nullptr;
  map->keys = nullptr;
  map->next = nullptr;
  map->buckets = nullptr;
  map->count = 0;
  FreeItems(word, map, 1, sizeof(HashMapData), kAlign64, kWholeWord);
}

void HeldBufferDisposeJob(OwnedRecordData* data) { dispose_held_buffer(data); }
void HeldBufferDispose2Job(OwnedRecordData* data) { dispose_held_buffer(data); }

void NodeChainDisposeJob(OwnedRecordData* data) {
  auto* holder = static_cast<QueueNode**>(data->record);
  if (!holder) return;
  free_chain(*holder, data->allocator);
  FreeItems(data->allocator, holder, 1, 32, kAlign64, kWholeWord);
}

void AllocationFreeJob(OwnedRecordData* data) {
  if (data->record) FreeItems(data->allocator, data->record, 1, 1, kAlign64, kWholeWord);
}

void AllocationFree2Job(AllocationData* data) {
  if (data->block) FreeItems(data->allocator, data->block, 1, 1, kAlign1, kIndexAlone);
}

void BlockListDisposeJob(BlockRequest* descriptor) { dispose_block_list(descriptor); }
void BlockListDispose2Job(BlockRequest* descriptor) { dispose_block_list(descriptor); }

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(BitArrayDisposeJob)
KS_JOB_ENTRY(ListDisposeJob)
KS_JOB_ENTRY(TextDisposeJob)
KS_JOB_ENTRY(QueueDisposeJob)
KS_JOB_ENTRY(RingQueueDisposeJob)
KS_JOB_ENTRY(HashMapDisposeJob)
KS_JOB_ENTRY(HeldBufferDisposeJob)
KS_JOB_ENTRY(HeldBufferDispose2Job)
KS_JOB_ENTRY(NodeChainDisposeJob)
KS_JOB_ENTRY(AllocationFreeJob)
KS_JOB_ENTRY(AllocationFree2Job)
KS_JOB_ENTRY(BlockListDisposeJob)
KS_JOB_ENTRY(BlockListDispose2Job)
