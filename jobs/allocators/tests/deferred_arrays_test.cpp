// The deferred-array jobs: descriptor and length in the target record, a zeroed buffer, and the
// lengths that allocate nothing.
#define KS_VARIANT_NS deferred_arrays_test
#include <cstring>

#include "allocator_test_support.h"

namespace allocator_test {
namespace {

using ks::jobs::DeferredArrayData;

struct Target {
  alignas(8) uint8_t bytes[64];
  Target() { std::memset(bytes, 0xee, sizeof bytes); }
  BlockRequest descriptor() const {
    BlockRequest d;
    std::memcpy(&d, bytes + 24, sizeof d);
    return d;
  }
  int32_t length() const {
    int32_t n;
    std::memcpy(&n, bytes + 56, sizeof n);
    return n;
  }
};

class DeferredArrays : public VariantEngine {
 protected:
  void Run(const char* job, DeferredArrayData* data) {
    auto entry = engine_->Entry<void (*)(DeferredArrayData*)>(job);
    EXPECT_FALSE(engine_->Run([&] { entry(data); }).has_value());
  }
};

// The four jobs: two read the length itself, two the length field at byte 8 of a list header.
TEST_P(DeferredArrays, AllocateAZeroedArrayOfTheLengthFound) {
  struct Case {
    const char* job;
    bool from_list;
  };
  for (const Case& c : {Case{"DeferredArrayAllocateJob", false}, Case{"DeferredArrayAllocate2Job", true},
                        Case{"DeferredArrayAllocate3Job", true}, Case{"DeferredArrayAllocate4Job", false}}) {
    SCOPED_TRACE(c.job);
    int32_t source[4] = {c.from_list ? -5 : 37, 0, c.from_list ? 37 : -5, 0};
    Target target;
    DeferredArrayData data = {};
    data.target = target.bytes;
    data.allocator = ks::jobs::MakeAllocatorRef(4, 0);
    data.length_source = source;
    Run(c.job, &data);
    const BlockRequest d = target.descriptor();
    EXPECT_EQ(target.length(), 37);
    EXPECT_EQ(d.count, 37);
    EXPECT_EQ(d.allocator_index, 4);
    EXPECT_EQ(d.bytes_per_item, 24);
    EXPECT_EQ(d.allocated_items, 37);
    EXPECT_EQ(d.log2_alignment, 6);
    ASSERT_NE(d.pointer, 0u);
    EXPECT_EQ(d.pointer % 64, 0u);
    const auto* items = reinterpret_cast<const uint8_t*>(d.pointer);
    EXPECT_TRUE(std::all_of(items, items + 37 * 24, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(engine_->allocators().Find(items).size, 37u * 24);
    EXPECT_EQ(target.bytes[0], 0xee);  // bytes before the descriptor are not the job's
    engine_->allocators().Free(reinterpret_cast<void*>(d.pointer), 4);
  }
}

// Through a table allocator, the descriptor is the request as the try function returned it, and
// the whole capacity it reports is zeroed.
TEST_P(DeferredArrays, TableAllocatorDescriptorAndZeroedCapacity) {
  std::vector<uint8_t> region(1 << 16, 0xab);
  ks::jobs::SlabAllocatorState slab = {};
  slab.base = region.data();
  slab.log2_slab_size = 11;  // 2048-byte slabs
  slab.bitmap_words = 1;
  slab.budget = 1 << 20;
  Table()->entries[70] = {reinterpret_cast<ks::jobs::AllocatorTryFn>(engine_->EntryAddress("SlabAllocatorTry")), &slab};
  int32_t length = 10;
  Target target;
  DeferredArrayData data = {};
  data.target = target.bytes;
  data.allocator = ks::jobs::MakeAllocatorRef(70, 3);
  data.length_source = &length;
  Run("DeferredArrayAllocateJob", &data);
  const BlockRequest d = target.descriptor();
  EXPECT_EQ(d.pointer, reinterpret_cast<uintptr_t>(region.data()));
  EXPECT_EQ(d.allocator_index, 70);
  EXPECT_EQ(d.allocator_version, 3);
  EXPECT_EQ(d.allocated_items, 2048 / 24);
  EXPECT_EQ(target.length(), 10);
  EXPECT_TRUE(std::all_of(region.begin(), region.begin() + 85 * 24, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(region[85 * 24], 0xab);
  Table()->entries[70] = {};
}

// Length 0 and negative lengths allocate no items and zero nothing; an engine without memory
// leaves a descriptor with no block and nothing written through it.
TEST_P(DeferredArrays, EmptyNegativeAndFailedAllocations) {
  for (int32_t length : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(length);
    Target target;
    DeferredArrayData data = {};
    data.target = target.bytes;
    data.allocator = ks::jobs::MakeAllocatorRef(4, 0);
    data.length_source = &length;
    Run("DeferredArrayAllocateJob", &data);
    EXPECT_EQ(target.length(), 0);
    EXPECT_EQ(target.descriptor().count, 0);
    EXPECT_EQ(target.descriptor().allocated_items, 0);
    if (target.descriptor().pointer) {
      engine_->allocators().Free(reinterpret_cast<void*>(target.descriptor().pointer), 4);
    }
  }
  int32_t length = 1000;
  Target target;
  DeferredArrayData data = {};
  data.target = target.bytes;
  data.allocator = ks::jobs::MakeAllocatorRef(4, 0);
  data.length_source = &length;
  engine_->allocators().FailNextAllocations(1);
  Run("DeferredArrayAllocateJob", &data);
  EXPECT_EQ(target.descriptor().pointer, 0u);
  EXPECT_EQ(target.descriptor().allocated_items, 0);
  EXPECT_EQ(target.length(), 1000);
  EXPECT_TRUE(engine_->allocators().LeakReport().empty());
}

KS_BOTH_VARIANTS(DeferredArrays);

}  // namespace
}  // namespace allocator_test
