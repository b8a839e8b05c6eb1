// The deferred-array jobs: allocate a zeroed array of 24-byte items whose length is known only when
// the job runs, and store its block descriptor and length in the target record.
#include "allocators/allocators.h"
#include "frame/variant.h"

namespace ks::jobs::KS_VARIANT_NS {
namespace {

constexpr uint8_t kLog2Alignment = 6;

void allocate_deferred(DeferredArrayData* data, int32_t length) {
  // A negative length allocates nothing, like a length of 0.
  const int32_t n = length > 0 ? length : 0;
  const AllocatorRef word = data->allocator;
  BlockRequest descriptor = {};
  descriptor.count = n;
  descriptor.allocator_index = AllocatorIndex(word);
  descriptor.allocator_version = AllocatorVersion(word);
  descriptor.bytes_per_item = kDeferredItemSize;
  descriptor.log2_alignment = kLog2Alignment;
  if (AllocatorIndex(word) < kFirstTableAllocator) {
    descriptor.pointer = reinterpret_cast<uint64_t>(
        MallocTrackedRaw(uint64_t(n) * kDeferredItemSize, 1u << kLog2Alignment, AllocatorIndex(word)));
    descriptor.allocated_items = n;
  } else {
    CallTableAllocator(&descriptor);
  }
  // No block, no items: nothing to zero, and the descriptor says so.
  if (descriptor.pointer == 0 || descriptor.allocated_items < 0) descriptor.allocated_items = 0;
  CopyBytes(data->target + kDeferredDescriptorOffset, &descriptor, sizeof descriptor);
  CopyBytes(data->target + kDeferredLengthOffset, &n, sizeof n);
  if (descriptor.pointer != 0) {
    FillBytes(reinterpret_cast<void*>(descriptor.pointer), 0, uint64_t(descriptor.allocated_items) * kDeferredItemSize);
  }
}

int32_t length_value(const DeferredArrayData* data) { return data->length_source[0]; }
int32_t list_length(const DeferredArrayData* data) {
  int32_t n;
  CopyBytes(&n, reinterpret_cast<const uint8_t*>(data->length_source) + 8, sizeof n);
  return n;
}

}  // namespace

void DeferredArrayAllocateJob(DeferredArrayData* data) { allocate_deferred(data, length_value(data)); }
void DeferredArrayAllocate2Job(DeferredArrayData* data) { allocate_deferred(data, list_length(data)); }
void DeferredArrayAllocate3Job(DeferredArrayData* data) { allocate_deferred(data, list_length(data)); }
void DeferredArrayAllocate4Job(DeferredArrayData* data) { allocate_deferred(data, length_value(data)); }

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(DeferredArrayAllocateJob)
KS_JOB_ENTRY(DeferredArrayAllocate2Job)
KS_JOB_ENTRY(DeferredArrayAllocate3Job)
KS_JOB_ENTRY(DeferredArrayAllocate4Job)
