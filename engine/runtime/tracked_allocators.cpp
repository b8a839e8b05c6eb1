/*
 * Records every block handed to a job in a map keyed by address. Allocate checks the alignment and
 * the allocator index before taking memory from AlignedAlloc. Free, ResetTempArena and Release all
 * move blocks from live_ to freed_ through FreeLocked and then return the memory. Remembering
 * freed addresses lets a later free be reported as a double free rather than an unknown one.
 * Misuse is recorded as text in errors_ instead of stopping the program. One mutex guards all the
 * state, and FreeLocked expects it to be held.
 */
#include "tracked_allocators.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ks::engine {

namespace {

// The allocator index is the low 16 bits of the word, and the full word is shown in hex. The text
// is cut to fit 160 bytes.
std::string Describe(const void* block, const LiveBlock& info) {
  char text[160];
  std::snprintf(text, sizeof text, "block %p of %llu bytes (alignment %u) from allocator %u (word 0x%08x)", block,
                static_cast<unsigned long long>(info.size), info.alignment, info.allocator_word & 0xffffu,
                info.allocator_word);
  return text;
}

}  // namespace

// Sizes are rounded up to a multiple of the alignment because aligned_alloc requires that. For
// example, 100 bytes at alignment 64 becomes 128, and 0 bytes becomes one unit of 64.
void* AlignedAlloc(uint64_t size, uint32_t alignment) {
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  uint64_t rounded = (size + alignment - 1) / alignment * alignment;
  if (rounded == 0) rounded = alignment;
#if defined(_WIN32)
  return _aligned_malloc(rounded, alignment);
#else
  return std::aligned_alloc(alignment, rounded);
#endif
}

// Blocks must come from AlignedAlloc, because on Windows aligned blocks go back through
// _aligned_free.
void AlignedFree(void* block) {
#if defined(_WIN32)
  _aligned_free(block);
#else
  std::free(block);
#endif
}

// Blocks still live are returned to the runtime here without being reported.
TrackedAllocators::~TrackedAllocators() {
  for (auto& [block, info] : live_)
    AlignedFree(const_cast<void*>(block));
}

// An injected failure is checked first, so it consumes one of the count even for a bad request and
// records no error. A runtime out-of-memory also returns null without an error.
void* TrackedAllocators::Allocate(uint64_t size, uint32_t alignment, uint32_t allocator_word) {
  std::lock_guard lock(mutex_);
  const uint32_t index = allocator_word & 0xffffu;
  if (fail_next_ > 0) {
    --fail_next_;
    return nullptr;
  }
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    errors_.push_back("allocation with alignment " + std::to_string(alignment) + " that is not a power of two");
    return nullptr;
  }
  if (index <= 1 || index >= 64) {
    errors_.push_back("allocation through allocator " + std::to_string(index) + ", which is not a tracked allocator");
    return nullptr;
  }
  void* block = AlignedAlloc(size, alignment);
  if (!block) return nullptr;
  // Fresh memory is filled with a pattern so that jobs relying on zeroed memory show up.
  if (size <= fill_limit_) std::memset(block, 0xcd, size);
  // Erasing from freed_ keeps each address in at most one map once the runtime reuses it.
  live_[block] = LiveBlock{size, alignment, allocator_word};
  freed_.erase(block);
  ++allocations_;
  return block;
}

void TrackedAllocators::SetPatternFillLimit(uint64_t size) {
  std::lock_guard lock(mutex_);
  fill_limit_ = size;
}

// Only the low 16 bits of the two words are compared, so version differences are ignored. A free
// through the wrong allocator is recorded but still releases the block.
void TrackedAllocators::Free(void* block, uint32_t allocator_word) {
  if (!block) return;
  std::lock_guard lock(mutex_);
  auto it = live_.find(block);
  if (it == live_.end()) {
    char text[96];
    std::snprintf(text, sizeof text, "%s of block %p through allocator %u",
                  freed_.count(block) ? "double free" : "free of unknown block", block, allocator_word & 0xffffu);
    errors_.push_back(text);
    return;
  }
  if ((it->second.allocator_word & 0xffffu) != (allocator_word & 0xffffu)) {
    errors_.push_back("free through allocator " + std::to_string(allocator_word & 0xffffu) + " of " +
                      Describe(block, it->second));
  }
  FreeLocked(block);
}

// The caller holds the mutex, and the block must be in live_. Its record moves to freed_ so that a
// later free counts as a double free.
void TrackedAllocators::FreeLocked(void* block) {
  auto it = live_.find(block);
  freed_[block] = it->second;
  live_.erase(it);
  AlignedFree(block);
}

void TrackedAllocators::FailNextAllocations(int count) {
  std::lock_guard lock(mutex_);
  fail_next_ = count;
}

// Blocks are collected first because FreeLocked erases from live_, which would invalidate the
// loop's iterator.
void TrackedAllocators::ResetTempArena() {
  std::lock_guard lock(mutex_);
  std::vector<void*> temp;
  for (auto& [block, info] : live_) {
    if ((info.allocator_word & 0xffffu) == 2) temp.push_back(const_cast<void*>(block));
  }
  for (void* block : temp)
    FreeLocked(block);
}

// Ignores unknown blocks, does not look at the allocator, and records no error.
void TrackedAllocators::Release(void* block) {
  std::lock_guard lock(mutex_);
  if (live_.count(block)) FreeLocked(block);
}

size_t TrackedAllocators::LiveCount(uint16_t allocator_index) const {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  for (auto& [block, info] : live_)
    count += (info.allocator_word & 0xffffu) == allocator_index;
  return count;
}

size_t TrackedAllocators::LiveCount() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

bool TrackedAllocators::IsLive(const void* block) const {
  std::lock_guard lock(mutex_);
  return live_.count(block) != 0;
}

// Returns a value-initialised record, whose size is 0, for an address that is not live.
LiveBlock TrackedAllocators::Find(const void* block) const {
  std::lock_guard lock(mutex_);
  auto it = live_.find(block);
  return it == live_.end() ? LiveBlock{} : it->second;
}

std::vector<std::string> TrackedAllocators::LeakReport(bool include_temp_arena) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> report;
  for (auto& [block, info] : live_) {
    if (!include_temp_arena && (info.allocator_word & 0xffffu) == 2) continue;
    report.push_back("leaked " + Describe(block, info));
  }
  return report;
}

// Returns a copy so that callers can read it without holding the lock.
std::vector<std::string> TrackedAllocators::Errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

uint64_t TrackedAllocators::AllocationCount() const {
  std::lock_guard lock(mutex_);
  return allocations_;
}

}  // namespace ks::engine
