// The engine's tracked allocators 0 to 63 as the stand-in provides them: a live set per allocator,
// alignment checks, detection of double and unknown frees, a leak report, allocator 2 as a
// temporary arena that can be reset, and failure injection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ks::engine {

// Aligned blocks from the C runtime (alignment at least pointer size; size 0 gives one unit).
void* AlignedAlloc(uint64_t size, uint32_t alignment);
void AlignedFree(void* block);

struct LiveBlock {
  uint64_t size;
  uint32_t alignment;
  uint32_t allocator_word;  // as the job passed it
};

class TrackedAllocators {
 public:
  TrackedAllocators() = default;
  ~TrackedAllocators();
  TrackedAllocators(const TrackedAllocators&) = delete;
  TrackedAllocators& operator=(const TrackedAllocators&) = delete;

  // Serves MallocTracked and Malloc. Returns null (and records an error) for a bad alignment or
  // allocator, or when a failure was injected.
  void* Allocate(uint64_t size, uint32_t alignment, uint32_t allocator_word);
  // Serves FreeTracked. A null block is ignored, as the engine does.
  void Free(void* block, uint32_t allocator_word);

  // Fresh blocks larger than `size` are left as the C runtime gives them, for tests that need huge
  // blocks and never read them (the fill would cost them seconds).
  void SetPatternFillLimit(uint64_t size);
  // The next `count` allocations fail (return null).
  void FailNextAllocations(int count);
  // Frees every block of allocator 2 (the temporary arena).
  void ResetTempArena();
  // Frees a block that a job handed to the engine (for example Malloc output, allocator 3).
  void Release(void* block);

  size_t LiveCount(uint16_t allocator_index) const;
  size_t LiveCount() const;
  bool IsLive(const void* block) const;
  LiveBlock Find(const void* block) const;  // size 0 when unknown
  // One line per block still live, outside the temporary arena unless asked.
  std::vector<std::string> LeakReport(bool include_temp_arena = false) const;
  // Misuse seen so far: double or unknown frees, frees through the wrong allocator, bad alignment.
  std::vector<std::string> Errors() const;
  uint64_t AllocationCount() const;

 private:
  void FreeLocked(void* block);
  mutable std::mutex mutex_;
  std::map<const void*, LiveBlock> live_;
  std::map<const void*, LiveBlock> freed_;  // remembered to tell a double free from an unknown one
  std::vector<std::string> errors_;
  int fail_next_ = 0;
  uint64_t fill_limit_ = UINT64_MAX;
  uint64_t allocations_ = 0;
};

}  // namespace ks::engine
