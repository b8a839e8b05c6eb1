// The x64_sse2 and avx2 variants give identical outputs on the same inputs, for every job of the
// hashing, sorting, allocator and container families. Each scenario runs once per variant on a
// fresh stand-in engine and writes a transcript (results, output words, offsets of the blocks it
// got relative to their region); the transcripts must be equal. These jobs do no floating-point
// arithmetic, so integer and byte inputs cover them. A scenario whose jobs are not built in this
// configuration (KS_JOB_FAMILIES) is skipped.
#define KS_VARIANT_NS variant_agreement_test
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <span>
#include <vector>

#include "allocators/allocators.h"
#include "containers/dispose.h"
#include "engine.h"
#include "hashing/hash_jobs.h"
#include "job_table.h"
#include "linked_library.h"
#include "sorting/sort_jobs.h"

namespace {

using ks::engine::Engine;
using ks::engine::LinkedLibrary;
using namespace ks::jobs;
using Transcript = std::vector<uint64_t>;
using Scenario = std::function<void(Engine&, Transcript&)>;

// A new library and engine for each run means that nothing one variant did is left for the other.
// The engine must report no errors once the scenario finishes.
Transcript RunScenario(LinkedLibrary::Choice choice, const Scenario& scenario) {
  LinkedLibrary library(choice);
  Engine engine(library);
  engine.Initialize();
  Transcript transcript;
  scenario(engine, transcript);
  EXPECT_TRUE(engine.Errors().empty());
  return transcript;
}

// The first of the jobs that is not built in this configuration, or null.
const char* FirstNotBuilt(std::initializer_list<const char*> jobs) {
  for (const char* name : jobs) {
    for (const JobInfo& job : kJobs) {
      if (std::strcmp(job.name, name) == 0 && !job.built) return name;
    }
  }
  return nullptr;
}

// The AVX2 check comes first because the avx2 run needs the processor. Requiring a non-empty
// transcript keeps a scenario that records nothing from passing vacuously.
void ExpectVariantsAgree(std::initializer_list<const char*> jobs, const Scenario& scenario) {
  if (!ks::engine::ProcessorRunsAvx2()) GTEST_SKIP() << "no AVX2";
  if (const char* job = FirstNotBuilt(jobs)) GTEST_SKIP() << job << " is not built in this configuration";
  const Transcript sse2 = RunScenario(LinkedLibrary::Choice::X64Sse2, scenario);
  const Transcript avx2 = RunScenario(LinkedLibrary::Choice::Avx2, scenario);
  EXPECT_FALSE(sse2.empty());
  EXPECT_EQ(sse2, avx2);
}

// Each byte is the low 8 bits of a 64-bit draw. Each scenario seeds its own generator, so both
// runs see identical bytes.
std::vector<uint8_t> Bytes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes)
    b = uint8_t(rng());
  return bytes;
}

// The size is rounded up to whole words, with the unused bytes of the last word left zero. For
// example, 13 bytes become (13 + 7) / 8 = 2 words, and the last 3 bytes of the second word stay
// zero.
void Append(Transcript& t, const void* data, size_t size) {
  std::vector<uint64_t> words((size + 7) / 8, 0);
  std::memcpy(words.data(), data, size);
  t.insert(t.end(), words.begin(), words.end());
}

TEST(VariantAgreement, HashAndCopyJobs) {
  ExpectVariantsAgree({"Hash64Job", "Hash128Job", "ChunkedCopyJob", "RowCopyJob"}, [](Engine& engine, Transcript& t) {
    auto hash64 = engine.Entry<uint64_t (*)(const void*, void*, uint64_t, const void*)>("Hash64Job");
    auto hash128 = engine.Entry<uint64_t* (*)(const void*, void*, uint64_t, const void*, uint64_t*)>("Hash128Job");
    auto chunked = engine.Entry<void (*)(void*, const void*, int32_t, int32_t)>("ChunkedCopyJob");
    std::mt19937_64 rng(42);
    for (size_t length : {0, 1, 17, 63, 64, 65, 239, 240, 241, 1024, 1025, 4096, 33333}) {
      // A fresh secret of kLongHashSecretSize bytes is drawn for each length, after that length's
      // input.
      const auto input = Bytes(rng, length), secret = Bytes(rng, kLongHashSecretSize);
      // Eight spare bytes past the length are recorded with the buffer, so any write beyond length
      // shows in the transcript.
      std::vector<uint8_t> copy(length + 8, 0);
      t.push_back(hash64(input.data(), copy.data(), length, secret.data()));
      uint64_t h[2];
      // hash128 gets nullptr where hash64 got a buffer, and returns its two words through h.
      hash128(input.data(), nullptr, length, secret.data(), h);
      t.insert(t.end(), {h[0], h[1]});
      Append(t, copy.data(), copy.size());
      std::vector<uint8_t> chunks(length + 8, 0);
      // Called with length / 3 and 3, for example 5 and 3 when length is 17. The whole buffer,
      // spare bytes included, is recorded.
      chunked(chunks.data(), input.data(), int32_t(length / 3), 3);
      Append(t, chunks.data(), chunks.size());
    }
    std::vector<uint32_t> source(64 * 33);
    for (auto& v : source)
      v = uint32_t(rng());
    std::vector<int32_t> permutation(64);
    // Filling through reverse iterators gives the permutation 63, 62, ..., 0.
    std::iota(permutation.rbegin(), permutation.rend(), 0);
    const int32_t base[1] = {3};
    std::vector<uint32_t> destination(3 + 64 * 40, 0);
    // The buffers are sized from the 33 and 40 here: 64 rows of 33 source words, and 3 + 64 × 40
    // destination words.
    RowCopyData rows = {1, {}, 0, 33, 40, base, 0, permutation.data(), 0, source.data(), 0, destination.data()};
    // Stress options are the same in both runs. The whole destination is recorded, so any variant
    // difference in the rows written would show.
    engine.RunParallelFor(engine.EntryAddress("RowCopyJob"), &rows, 64, ks::engine::ParallelOptions::Stress());
    Append(t, destination.data(), destination.size() * 4);
  });
}

TEST(VariantAgreement, SortingJobs) {
  ExpectVariantsAgree(
      {"SegmentSortJob", "SegmentSort2Job", "SegmentMergeJob", "SegmentMerge2Job", "RadixHistogramJob",
       "RadixPrefixSumJob", "RadixOffsetsJob", "RadixScatterJob"},
      [](Engine& engine, Transcript& t) {
        std::mt19937 rng(7);
        std::vector<int32_t> keys(20000);
        for (auto& k : keys)
          k = int32_t(rng()) >> (rng() % 24);
        keys[5] = INT32_MIN;
        keys[6] = INT32_MAX;
        // Segment sort, recorded between the two jobs, then the merge.
        for (const char* job : {"SegmentSortJob", "SegmentSort2Job"}) {
          // Each sort job works on its own copy of the keys, so the second job does not start from
          // the first job's output.
          std::vector<int32_t> a = keys;
          SegmentSortData data = {a.data(), 0, {}, int32_t(a.size()), 333, 0};
          engine.RunParallelFor(engine.EntryAddress(job), &data, 70, ks::engine::ParallelOptions::Stress());
          Append(t, a.data(), a.size() * 4);
          // Character 11 is 'J' in "SegmentSortJob" and '2' in "SegmentSort2Job", so each sort is
          // followed by its matching merge.
          engine.Entry<void (*)(SegmentSortData*)>(job[11] == '2' ? "SegmentMerge2Job" : "SegmentMergeJob")(&data);
          Append(t, a.data(), a.size() * 4);
        }
        // One radix pass with every intermediate table recorded.
        const int32_t chunk = 1000, chunks = 20;
        std::vector<int32_t> histogram(chunks * 256, 0), offsets(chunks * 256, 0), out(keys.size(), 0);
        // totals and counter are declared outside the loop, so they carry over across all four
        // passes.
        int32_t totals[16] = {}, counter = 0;
        for (int32_t pass = 0; pass < 4; ++pass) {
          RadixHistogramData h = {pass, 0, chunk, 0, keys.data(), int32_t(keys.size()), 0, histogram.data()};
          engine.RunParallelFor(engine.EntryAddress("RadixHistogramJob"), &h, chunks,
                                ks::engine::ParallelOptions::Stress());
          Append(t, histogram.data(), histogram.size() * 4);
          RadixPrefixSumData p = {};
          p.pass = pass, p.chunk_count = chunks, p.finish_counter = &counter, p.batch_totals = totals;
          p.histogram = histogram.data(), p.offsets = offsets.data();
          engine.RunParallelFor(engine.EntryAddress("RadixPrefixSumJob"), &p, 16,
                                ks::engine::ParallelOptions::Stress());
          Append(t, totals, sizeof totals);
          RadixOffsetsData o = {chunks, 0, totals, 0, offsets.data()};
          engine.RunParallelFor(engine.EntryAddress("RadixOffsetsJob"), &o, 16, ks::engine::ParallelOptions::Stress());
          Append(t, offsets.data(), offsets.size() * 4);
          RadixScatterData s = {pass, chunk, keys.data(), int32_t(keys.size()), 0, offsets.data(), 0, out.data()};
          engine.RunParallelFor(engine.EntryAddress("RadixScatterJob"), &s, chunks,
                                ks::engine::ParallelOptions::Stress());
          Append(t, out.data(), out.size() * 4);
          // Each pass's output becomes the next pass's input.
          keys.swap(out);
        }
      });
}

TEST(VariantAgreement, AllocatorJobs) {
  ExpectVariantsAgree(
      {"SlabAllocatorTry", "BumpAllocatorTry", "BlockAllocatorTry", "DeferredArrayAllocateJob",
       "DeferredArrayAllocate2Job", "DeferredArrayAllocate3Job", "DeferredArrayAllocate4Job"},
      [](Engine& engine, Transcript& t) {
        std::mt19937 rng(3);
        // Aligned, so that the offsets the bump allocator's alignment gives do not depend on the run.
        alignas(4096) static uint8_t region_bytes[1 << 16];
        const std::span<uint8_t> region(region_bytes);
        // Pointers are recorded as offsets from this base, so the transcript does not depend on
        // the region's address.
        const uint64_t base = reinterpret_cast<uint64_t>(region.data());
        SlabAllocatorState slab = {};
        slab.base = region.data();
        // Slabs of 2^9 = 512 bytes.
        slab.log2_slab_size = 9;
        slab.bitmap_words = 2;
        slab.budget = 20000;
        BumpAllocatorState bump = {};
        bump.base = region.data();
        bump.capacity_factor_a = 256;
        bump.capacity_factor_b = 256;
        auto slab_try = engine.Entry<int32_t (*)(SlabAllocatorState*, BlockRequest*)>("SlabAllocatorTry");
        auto bump_try = engine.Entry<int32_t (*)(BumpAllocatorState*, BlockRequest*)>("BumpAllocatorTry");
        auto block_try = engine.Entry<int32_t (*)(BlockAllocatorState*, BlockRequest*)>("BlockAllocatorTry");
        std::vector<BlockRequest> slab_live, bump_live, block_live;
        std::vector<AllocatorBlock> blocks(16);
        BlockAllocatorState block = {};
        block.blocks = blocks.data();
        block.block_capacity = 16;
        block.last_block = -1;
        block.free_enabled = 1;
        // Maps an address to its block index shifted left by 40, plus its offset inside that
        // block. For example, 24 bytes into block 2 gives (2 << 40) | 24. An address in no block
        // gives all ones. This keeps the transcript free of the engine-chosen block addresses.
        auto block_offset = [&](uint64_t p) {
          for (int b = 0; b <= block.last_block; ++b) {
            const uint64_t start = reinterpret_cast<uint64_t>(blocks[b].pointer);
            if (p >= start && p < start + uint64_t(blocks[b].size)) return (uint64_t(b) << 40) | (p - start);
          }
          return ~uint64_t(0);
        };
        for (int op = 0; op < 3000; ++op) {
          BlockRequest r = {};
          // Counts from 0 to 5, item sizes from 0 to 89 bytes and log2 alignments from 0 to 7, so
          // zero-sized requests occur too.
          r.count = int32_t(rng() % 6);
          r.bytes_per_item = int32_t(rng() % 90);
          r.log2_alignment = uint8_t(rng() % 8);
          // About a third of operations release. The allocator's most recent live request is
          // resubmitted with count 0, so releases run in last-in, first-out order.
          const bool release = rng() % 3 == 0;
          BlockRequest s = r, b = r, k = r;
          if (release && !slab_live.empty()) {
            s = slab_live.back(), s.count = 0, slab_live.pop_back();
          }
          if (release && !bump_live.empty()) {
            b = bump_live.back(), b.count = 0, bump_live.pop_back();
          }
          if (release && !block_live.empty()) {
            k = block_live.back(), k.count = 0, block_live.pop_back();
          }
          // A request still has a null pointer when it is an allocation, either because no release
          // was drawn or because that allocator had nothing live.
          const bool slab_alloc = s.pointer == 0, bump_alloc = b.pointer == 0, block_alloc = k.pointer == 0;
          // The result is sign-extended to 64 bits so negative returns stay distinguishable in the
          // transcript.
          t.push_back(uint64_t(int64_t(slab_try(&slab, &s))));
          t.push_back(s.pointer ? s.pointer - base : 0);
          t.push_back(uint64_t(s.allocated_items));
          t.push_back(uint64_t(slab.bytes_in_use));
          // Only allocations that returned a pointer become live, so a failed allocation is never
          // released later.
          if (slab_alloc && s.pointer) slab_live.push_back(s);
          t.push_back(uint64_t(int64_t(bump_try(&bump, &b))));
          t.push_back(b.pointer ? b.pointer - base : 0);
          t.push_back(uint64_t(bump.bytes_used));
          if (bump_alloc && b.pointer) bump_live.push_back(b);
          t.push_back(uint64_t(int64_t(block_try(&block, &k))));
          t.push_back(k.pointer ? block_offset(k.pointer) : 0);
          if (block_alloc && k.pointer) block_live.push_back(k);
        }
        // After the loop, every block's size and packed word are recorded. Each block is then
        // freed through the engine's allocators with 4, the same value later given to
        // MakeAllocatorRef.
        for (int b = 0; b <= block.last_block; ++b) {
          t.insert(t.end(), {uint64_t(blocks[b].size), blocks[b].packed});
          engine.allocators().Free(blocks[b].pointer, 4);
        }
        // Deferred arrays: the descriptor as written, pointer aside.
        for (const char* job : {"DeferredArrayAllocateJob", "DeferredArrayAllocate2Job", "DeferredArrayAllocate3Job",
                                "DeferredArrayAllocate4Job"}) {
          int32_t source[4] = {12, 0, 7, 0};
          alignas(8) uint8_t target[64] = {};
          DeferredArrayData data = {target, 0, MakeAllocatorRef(4, 0), {}, source};
          engine.Entry<void (*)(DeferredArrayData*)>(job)(&data);
          BlockRequest d;
          // The descriptor the job writes is read from byte 24 of the target, and the 4 bytes at
          // 56 are recorded as well.
          std::memcpy(&d, target + 24, sizeof d);
          // The block is freed and its pointer zeroed before recording, since its address differs
          // between runs.
          engine.allocators().Free(reinterpret_cast<void*>(d.pointer), 4);
          d.pointer = 0;
          Append(t, &d, sizeof d);
          Append(t, target + 56, 4);
        }
      });
}

// Free requests that the dispose jobs send to a recording table allocator, as offsets into one arena.
std::vector<BlockRequest> g_recorded;
// A free function over a global list, so a plain function pointer can be stored in the allocator
// table. It records a copy of each request and always returns 0.
int32_t Record(void*, BlockRequest* request) {
  g_recorded.push_back(*request);
  return 0;
}

TEST(VariantAgreement, DisposeJobs) {
  ExpectVariantsAgree({"BitArrayDisposeJob", "ListDisposeJob", "QueueDisposeJob", "BlockListDispose2Job"},
                      [](Engine& engine, Transcript& t) {
                        // Entry 90 of the engine's shared allocator table is routed to Record.
                        // MakeAllocatorRef(90, 5) then sends every dispose job's frees there.
                        auto* table = static_cast<AllocatorTable*>(
                            engine.SharedMemory(kAllocatorTableKey.low, kAllocatorTableKey.high));
                        table->entries[90] = {&Record, nullptr};
                        const AllocatorRef word = MakeAllocatorRef(90, 5);
                        alignas(64) static uint8_t arena[4096];
                        // The static arena is zeroed and the record list cleared at the start of
                        // each run, so nothing from the other variant's run leaks in.
                        std::memset(arena, 0, sizeof arena);
                        g_recorded.clear();
                        auto at = [&](size_t offset) { return arena + offset; };
                        auto* bits = reinterpret_cast<BitArrayRecord*>(at(0));
                        *bits = {reinterpret_cast<uint64_t*>(at(64)), 9, 0, word, 0};
                        OwnedRecordData bit_data = {bits, word, 0};
                        engine.Entry<void (*)(OwnedRecordData*)>("BitArrayDisposeJob")(&bit_data);
                        // Each record and the memory it points to are placed at fixed arena
                        // offsets, so recorded pointers reduce to offsets that match between runs.
                        auto* list = reinterpret_cast<GrowableList*>(at(128));
                        *list = {at(192), 3, 16, word, 0};
                        engine.Entry<void (*)(GrowableList**)>("ListDisposeJob")(&list);
                        auto* queue = reinterpret_cast<QueueRecord*>(at(256));
                        auto** holder = reinterpret_cast<QueueNode**>(at(320));
                        auto* node = reinterpret_cast<QueueNode*>(at(384));
                        *node = {nullptr, 0};
                        *holder = node;
                        *queue = {holder, word, 0};
                        engine.Entry<void (*)(QueueRecord**)>("QueueDisposeJob")(&queue);
                        auto* blocks = reinterpret_cast<BlockListContainer*>(at(512));
                        auto** heads = reinterpret_cast<uint8_t**>(at(640));
                        heads[0] = at(704);
                        *blocks = {};
                        blocks->blocks_allocator = word;
                        blocks->slot_heads = heads;
                        blocks->slot_count = 1;
                        blocks->slot_heads_descriptor = {reinterpret_cast<uintptr_t>(heads), 1, 90, 5, 8, 1, 6, {}};
                        // The descriptor's pointer is the block-list container at arena offset
                        // 512, and it uses the same table entry 90 and value 5 as the slot-heads
                        // descriptor.
                        BlockRequest descriptor = {reinterpret_cast<uintptr_t>(blocks), 1, 90, 5, 56, 1, 6, {}};
                        engine.Entry<void (*)(BlockRequest*)>("BlockListDispose2Job")(&descriptor);
                        for (BlockRequest r : g_recorded) {
                          // Freed pointers are recorded as offsets into the arena.
                          r.pointer -= reinterpret_cast<uintptr_t>(arena);
                          Append(t, &r, sizeof r);
                        }
                        // The whole arena is recorded, so any write a dispose job makes, not only
                        // its frees, must agree between the variants.
                        Append(t, arena, sizeof arena);
                        // Entry 90 is cleared before the scenario ends, so the table no longer
                        // points at Record.
                        table->entries[90] = {};
                      });
}

}  // namespace
