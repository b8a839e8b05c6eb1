// The calling contract between the jobs and the engine: the records that cross it, the engine calls
// that jobs make through the shared slots, the memory rule and the abort.
//
// Every job source is compiled twice, once per instruction-set variant. KS_VARIANT_NS names the
// variant (x64_sse2 or avx2) and every function a job source defines, inline helpers included, lives
// in ks::jobs::KS_VARIANT_NS, so the linker can never let the avx2 copy of a helper serve the sse2
// variant. The records below hold no code and are shared by both variants.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "frame/job_info.h"
#include "frame/memory_routines.h"

#ifndef KS_VARIANT_NS
#error "job sources are compiled once per variant with KS_VARIANT_NS set (see jobs/CMakeLists.txt)"
#endif

namespace ks::jobs {

// ---- Records -----------------------------------------------------------------------------------

// The engine's range record. Jobs only hand it back to GetWorkStealingRange; transform jobs in
// fixed-range mode read the pair array at byte 16 (one {begin, end} pair per job index).
struct WorkRanges {
  uint8_t engine_private[16];
  const int32_t* fixed_pairs;
};
static_assert(offsetof(WorkRanges, fixed_pairs) == 16);

struct TransformArrayRef {
  uint64_t handle;
  int32_t mode;  // 1 = take ranges by work stealing, else the job's fixed pair
  uint32_t reserved;
};
static_assert(sizeof(TransformArrayRef) == 16 && offsetof(TransformArrayRef, mode) == 8);

// One entry of GetSortedTransformAccess; an entry whose first word is 0 is skipped.
struct TransformAccess {
  uint64_t words[2];
};
static_assert(sizeof(TransformAccess) == 16);

// Allocator word: index in the low 16 bits, version in the high 16 bits.
using AllocatorRef = uint32_t;

}  // namespace ks::jobs

// The word's helpers are code: each variant keeps its own copy, as an unoptimised build emits them
// as out-of-line functions. They stay reachable as ks::jobs::AllocatorIndex and so on.
namespace ks::jobs::KS_VARIANT_NS {
constexpr uint16_t AllocatorIndex(AllocatorRef word) { return uint16_t(word & 0xffffu); }
constexpr uint16_t AllocatorVersion(AllocatorRef word) { return uint16_t(word >> 16); }
constexpr AllocatorRef MakeAllocatorRef(uint16_t index, uint16_t version) {
  return AllocatorRef(index) | (AllocatorRef(version) << 16);
}
// True when the word is greater than 1, compared as a signed 32-bit integer.
constexpr bool AllocatorIsReal(AllocatorRef word) { return int32_t(word) > 1; }
}  // namespace ks::jobs::KS_VARIANT_NS

namespace ks::jobs {

using KS_VARIANT_NS::AllocatorIndex;
using KS_VARIANT_NS::AllocatorIsReal;
using KS_VARIANT_NS::AllocatorVersion;
using KS_VARIANT_NS::MakeAllocatorRef;

// The engine's built-in allocator ids as the jobs use them.
enum BuiltInAllocatorIds : uint16_t {
  kAllocatorInvalid = 0,
  kAllocatorNone = 1,
  kAllocatorTemp = 2,         // scratch memory for one run, alignment 64
  kAllocatorEngineOwned = 3,  // output that the engine frees
  kAllocatorPersistent = 4,   // long-lived blocks and 2D geometry output
};
constexpr uint16_t kFirstTableAllocator = 64;

struct BlockRequest {
  uint64_t pointer;  // 0 to allocate; the block to free; written on success
  int32_t count;     // n > 0 allocates n items, 0 frees
  uint16_t allocator_index;
  uint16_t allocator_version;
  int32_t bytes_per_item;
  int32_t allocated_items;  // capacity written on allocation, passed back on free
  uint8_t log2_alignment;
  uint8_t zero[7];
};
static_assert(sizeof(BlockRequest) == 32);
static_assert(offsetof(BlockRequest, count) == 8 && offsetof(BlockRequest, allocator_index) == 12 &&
              offsetof(BlockRequest, allocator_version) == 14 && offsetof(BlockRequest, bytes_per_item) == 16 &&
              offsetof(BlockRequest, allocated_items) == 20 && offsetof(BlockRequest, log2_alignment) == 24);

// Result codes of a try function.
enum : int32_t { kTryDone = 0, kTryRefused = -1, kTryOverBudget = -2 };

using AllocatorTryFn = int32_t (*)(void* state, BlockRequest* request);

struct AllocatorTableEntry {
  AllocatorTryFn try_function;
  void* state;
};
static_assert(sizeof(AllocatorTableEntry) == 16 && offsetof(AllocatorTableEntry, state) == 8);

constexpr uint32_t kAllocatorTableEntries = 32768;
struct AllocatorTable {
  AllocatorTableEntry entries[kAllocatorTableEntries];
};
static_assert(sizeof(AllocatorTable) == 0x80000);

// Shared-memory key of the allocator table (low 64 bits first) and how it is requested.
struct SharedMemoryKey {
  uint64_t low;
  uint64_t high;
};
static_assert(sizeof(SharedMemoryKey) == 16);
constexpr SharedMemoryKey kAllocatorTableKey = {0xcfaedc9a025d2d49ull, 0};
constexpr uint64_t kAllocatorTableSize = sizeof(AllocatorTable);
constexpr uint32_t kAllocatorTableAlignment = 16;

struct GrowableList {
  void* elements;
  int32_t length;
  int32_t capacity;
  AllocatorRef allocator;
  uint32_t reserved;
};
static_assert(sizeof(GrowableList) == 24);
static_assert(offsetof(GrowableList, length) == 8 && offsetof(GrowableList, capacity) == 12 &&
              offsetof(GrowableList, allocator) == 16);
constexpr uint32_t kGrowableListLog2Alignment = 6;  // elements aligned to 64 bytes

struct ArrayView {
  void* elements;
  int32_t length;
  int32_t allocator;
};
static_assert(sizeof(ArrayView) == 16 && offsetof(ArrayView, length) == 8 && offsetof(ArrayView, allocator) == 12);

// ---- Engine calls ------------------------------------------------------------------------------
// EngineCall, kEngineCallNames and kEngineCallMissingMessages are generated (frame_table.h).

using EngineResolver = void* (*)(const char* name);

// Process-wide slots, null at load, written only by native.initialize (see frame.cpp).
extern void* EngineCallSlots[kEngineCallCount];
extern AllocatorTable* AllocatorTableSlot;
extern float BoxProjectorRotation[4];

// Abort texts.
constexpr const char* kInvalidOperation = "System.InvalidOperationException";
constexpr const char* kArgumentException = "System.ArgumentException";
constexpr const char* kIndexOutOfRange = "System.IndexOutOfRangeException";
// Messages of the frame's own checks (not in the jobs' abort table: they replace a crash); the
// missing engine call texts are kEngineCallMissingMessages (frame_table.h).
constexpr const char* kAllocationFailedMessage = "The engine returned no memory for an allocation.";
constexpr const char* kAllocatorMissingMessage = "No allocator is registered in the allocator table for this index.";
constexpr const char* kAllocatorTableMissingMessage = "The allocator table was not obtained from the engine.";

}  // namespace ks::jobs

namespace ks::jobs::KS_VARIANT_NS {

// Does not return. Falls back to a trap when the engine gave no abort function, so a missing
// binding never becomes a jump to address 0.
[[noreturn]] inline void Abort(const char* exception_type, const char* message) {
  using Fn = void (*)(const char*, const char*);
  if (auto fn = reinterpret_cast<Fn>(EngineCallSlots[uint32_t(EngineCall::NativeAbort)])) fn(exception_type, message);
  __builtin_trap();
}

// The slot of an engine call; aborts with the call's name when the engine did not provide it.
template <typename Fn>
inline Fn EngineFunction(EngineCall call) {
  void* address = __atomic_load_n(&EngineCallSlots[uint32_t(call)], __ATOMIC_RELAXED);
  if (!address) [[unlikely]] {
    Abort(kInvalidOperation, kEngineCallMissingMessages[uint32_t(call)]);
  }
  return reinterpret_cast<Fn>(address);
}

inline bool GetWorkStealingRange(WorkRanges* ranges, int32_t job_index, int32_t* begin, int32_t* end) {
  using Fn = uint8_t (*)(WorkRanges*, int32_t, int32_t*, int32_t*);
  return EngineFunction<Fn>(EngineCall::GetWorkStealingRange)(ranges, job_index, begin, end) != 0;
}

inline uint16_t GetThreadIndexCount() { return EngineFunction<uint16_t (*)()>(EngineCall::GetThreadIndexCount)(); }

// Raw engine allocation: no result check (some callers test for null themselves).
inline void* MallocTrackedRaw(uint64_t size, uint32_t alignment, uint32_t allocator) {
  using Fn = void* (*)(uint64_t, uint32_t, uint32_t, int32_t, const void*);
  return EngineFunction<Fn>(EngineCall::MallocTracked)(size, alignment, allocator, 1, nullptr);
}

// Engine allocation that aborts instead of handing a null block to the caller.
inline void* MallocTracked(uint64_t size, uint32_t alignment, uint32_t allocator) {
  void* block = MallocTrackedRaw(size, alignment, allocator);
  if (!block && size != 0) [[unlikely]]
    Abort(kInvalidOperation, kAllocationFailedMessage);
  return block;
}

inline void FreeTracked(void* block, uint32_t allocator) {
  EngineFunction<void (*)(void*, uint32_t)>(EngineCall::FreeTracked)(block, allocator);
}

// Plain engine allocation for output that the engine frees (alignment 4, allocator 3).
inline void* Malloc(uint64_t size) {
  using Fn = void* (*)(uint64_t, uint32_t, uint32_t, int32_t);
  void* block = EngineFunction<Fn>(EngineCall::Malloc)(size, 4, kAllocatorEngineOwned, 0);
  if (!block && size != 0) [[unlikely]]
    Abort(kInvalidOperation, kAllocationFailedMessage);
  return block;
}

inline void* GetOrCreateSharedMemory(const SharedMemoryKey* key, uint64_t size, uint32_t alignment) {
  using Fn = void* (*)(const SharedMemoryKey*, uint64_t, uint32_t);
  return EngineFunction<Fn>(EngineCall::GetOrCreateSharedMemory)(key, size, alignment);
}

inline void RuntimeLog(const char* message) {
  using Fn = void (*)(int32_t, int32_t, const char*, int32_t, int32_t);
  EngineFunction<Fn>(EngineCall::RuntimeLog)(0, 1, message, 0, 0);
}

inline const TransformAccess* GetSortedTransformAccess(uint64_t handle) {
  return EngineFunction<const TransformAccess* (*)(uint64_t)>(EngineCall::GetSortedTransformAccess)(handle);
}

inline const int32_t* GetSortedToUserIndex(uint64_t handle) {
  return EngineFunction<const int32_t* (*)(uint64_t)>(EngineCall::GetSortedToUserIndex)(handle);
}

inline void GetLocalToWorldMatrix(const TransformAccess* access, float* matrix16) {
  EngineFunction<void (*)(const TransformAccess*, float*)>(EngineCall::GetLocalToWorldMatrix)(access, matrix16);
}
inline void GetWorldToLocalMatrix(const TransformAccess* access, float* matrix16) {
  EngineFunction<void (*)(const TransformAccess*, float*)>(EngineCall::GetWorldToLocalMatrix)(access, matrix16);
}
inline void GetPosition(const TransformAccess* access, float* xyz) {
  EngineFunction<void (*)(const TransformAccess*, float*)>(EngineCall::GetPosition)(access, xyz);
}
inline void GetRotation(const TransformAccess* access, float* quaternion) {
  EngineFunction<void (*)(const TransformAccess*, float*)>(EngineCall::GetTransformRotation)(access, quaternion);
}
inline void GetLocalScale(const TransformAccess* access, float* xyz) {
  EngineFunction<void (*)(const TransformAccess*, float*)>(EngineCall::GetLocalScale)(access, xyz);
}
inline void GetMatrixRotation(const float* matrix16, float* quaternion) {
  EngineFunction<void (*)(const float*, float*)>(EngineCall::GetMatrixRotation)(matrix16, quaternion);
}

// Calls whose arguments depend on the job (probes, occlusion, materials, polygons): the typed slot.
template <typename Fn>
inline Fn EngineCallAs(EngineCall call) {
  return EngineFunction<Fn>(call);
}

// ---- Memory rule -------------------------------------------------------------------------------

inline AllocatorTableEntry& TableEntry(uint16_t index) {
  if (!AllocatorTableSlot) [[unlikely]]
    Abort(kInvalidOperation, kAllocatorTableMissingMessage);
  if (index >= kAllocatorTableEntries) [[unlikely]]
    Abort(kInvalidOperation, kAllocatorMissingMessage);
  return AllocatorTableSlot->entries[index];
}

// Hands a request to the try function of its allocator's table entry and returns the result. An
// entry without a try function is a missing allocator: the job aborts, as for an index past the
// table, wherever a request is made.
inline int32_t CallTableAllocator(BlockRequest* request) {
  AllocatorTableEntry& entry = TableEntry(request->allocator_index);
  if (!entry.try_function) [[unlikely]]
    Abort(kInvalidOperation, kAllocatorMissingMessage);
  return entry.try_function(entry.state, request);
}

// Allocates count items of item_size bytes aligned to 2^log2_alignment through an allocator word.
// Below index 64 the engine's tracked allocator serves it; pass_whole_word selects whether the
// engine sees the whole word (allocator functions) or the index alone (lists and arrays).
// From index 64 the allocator table's try function serves it; allocated_items receives the capacity.
inline void* AllocateItems(AllocatorRef allocator, int64_t count, int64_t item_size, uint32_t log2_alignment,
                           bool pass_whole_word = false, int32_t* allocated_items = nullptr) {
  const uint16_t index = AllocatorIndex(allocator);
  if (index < kFirstTableAllocator) {
    const uint64_t size = uint64_t(count) * uint64_t(item_size);
    if (allocated_items) *allocated_items = int32_t(count);
    return MallocTracked(size, 1u << log2_alignment, pass_whole_word ? allocator : index);
  }
  if (count <= 0) return nullptr;  // a request with count 0 would read as a free
  BlockRequest request = {};
  request.count = int32_t(count);
  request.allocator_index = index;
  request.allocator_version = AllocatorVersion(allocator);
  request.bytes_per_item = int32_t(item_size);
  request.log2_alignment = uint8_t(log2_alignment);
  CallTableAllocator(&request);
  if (request.pointer == 0 && count != 0) [[unlikely]]
    Abort(kInvalidOperation, kAllocationFailedMessage);
  if (allocated_items) *allocated_items = request.allocated_items;
  return reinterpret_cast<void*>(request.pointer);
}

// Frees a block of allocated_items items through an allocator word (see AllocateItems). Call sites
// that pass the index alone skip allocator 1 ("no allocation").
inline void FreeItems(AllocatorRef allocator, void* block, int32_t allocated_items, int64_t item_size,
                      uint32_t log2_alignment, bool pass_whole_word = false) {
  const uint16_t index = AllocatorIndex(allocator);
  if (index < kFirstTableAllocator) {
    if (pass_whole_word) {
      FreeTracked(block, allocator);
    } else if (index != kAllocatorNone) {
      FreeTracked(block, index);
    }
    return;
  }
  BlockRequest request = {};
  request.pointer = reinterpret_cast<uint64_t>(block);
  request.allocator_index = index;
  request.allocator_version = AllocatorVersion(allocator);
  request.bytes_per_item = int32_t(item_size);
  request.allocated_items = allocated_items;
  request.log2_alignment = uint8_t(log2_alignment);
  CallTableAllocator(&request);
}

// Our own byte copies: the library links no C runtime. A size known at compile time becomes a few
// moves in place; any other size goes to the library's own routines (memory_routines.h).
inline void CopyBytes(void* destination, const void* source, uint64_t size) {
  if (__builtin_constant_p(size)) {
    __builtin_memcpy(destination, source, size);
  } else {
    memory::Copy(destination, source, size);
  }
}
inline void FillBytes(void* destination, int value, uint64_t size) {
  if (__builtin_constant_p(size)) {
    __builtin_memset(destination, value, size);
  } else {
    memory::Fill(destination, uint8_t(value), size);
  }
}

// Items of a list the engine hands over: up to its length and never past its capacity; a list
// whose length or capacity is below 1 holds nothing (one rule for every list a job reads or writes).
inline int32_t ListLength(const GrowableList* list) {
  if (!list || !list->elements || list->length <= 0 || list->capacity <= 0) return 0;
  return list->length < list->capacity ? list->length : list->capacity;
}

// Items the list's buffer has room for: a list without a buffer has none, whatever its capacity says.
inline int32_t ListCapacity(const GrowableList* list) {
  return list->elements && list->capacity > 0 ? list->capacity : 0;
}

// GrowableList capacity for a requested length: next power of two at or above max(n, 16), capped.
constexpr int32_t GrowableListCapacityFor(int32_t length) {
  uint64_t wanted = length < 16 ? 16 : uint64_t(length);
  uint64_t capacity = 16;
  while (capacity < wanted)
    capacity <<= 1;
  return capacity > 0x7fffffffull ? 0x7fffffff : int32_t(capacity);
}

// Sets the capacity of a list whose elements are element_size bytes (log2 alignment of the element
// passed to table allocators on free). A capacity of 0 or less frees the buffer.
inline void GrowableListSetCapacity(GrowableList* list, int32_t capacity, int32_t element_size,
                                    uint32_t element_log2_alignment) {
  if (capacity == list->capacity && capacity == ListCapacity(list)) return;
  // A length past the old capacity (or below 0) names items the buffer never held: only the
  // items it holds stay, so the new buffer's uncopied tail never reads as records.
  const int32_t held = ListLength(list);
  void* old_elements = list->elements;
  const int32_t old_capacity = list->capacity;
  void* elements = nullptr;
  if (capacity > 0) {
    elements = AllocateItems(list->allocator, capacity, element_size, kGrowableListLog2Alignment);
    const int32_t keep = capacity < old_capacity ? capacity : old_capacity;
    if (old_elements && keep > 0) CopyBytes(elements, old_elements, uint64_t(keep) * uint64_t(element_size));
  } else {
    capacity = 0;
  }
  if (old_elements) FreeItems(list->allocator, old_elements, old_capacity, element_size, element_log2_alignment);
  list->elements = elements;
  list->capacity = capacity;
  list->length = held < capacity ? held : capacity;
}

// Resizes a list to length n, growing its buffer when the capacity is below n.
inline void GrowableListResize(GrowableList* list, int32_t length, int32_t element_size,
                               uint32_t element_log2_alignment) {
  if (ListCapacity(list) < length) {
    GrowableListSetCapacity(list, GrowableListCapacityFor(length), element_size, element_log2_alignment);
  }
  list->length = length;
}

// ---- Loops -------------------------------------------------------------------------------------

// Parallel-for loop: body(index) for every index of every range the engine hands to this job index.
template <typename Body>
inline void ForEachStolenIndex(WorkRanges* ranges, int32_t job_index, Body&& body) {
  int32_t begin = 0, end = 0;
  while (GetWorkStealingRange(ranges, job_index, &begin, &end)) {
    for (int32_t i = begin; i < end; ++i)
      body(i);
  }
}

// Transform loop: body(user_index, access) for every sorted transform of this job's ranges whose
// access record is live.
template <typename Body>
inline void ForEachTransform(const TransformArrayRef* transforms, WorkRanges* ranges, int32_t job_index, Body&& body) {
  const int32_t* sorted_to_user = GetSortedToUserIndex(transforms->handle);
  const TransformAccess* access = GetSortedTransformAccess(transforms->handle);
  auto run = [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      if (access[i].words[0] == 0) continue;
      body(sorted_to_user[i], &access[i]);
    }
  };
  if (transforms->mode == 1) {
    int32_t begin = 0, end = 0;
    while (GetWorkStealingRange(ranges, job_index, &begin, &end))
      run(begin, end);
  } else {
    const int32_t* pair = ranges->fixed_pairs + 2 * int64_t(job_index);
    run(pair[0], pair[1]);
  }
}

}  // namespace ks::jobs::KS_VARIANT_NS
