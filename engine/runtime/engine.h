// The stand-in engine for tests, demos and benchmarks: it answers the library's name resolver,
// provides the engine calls the jobs make, runs parallel-for and transform jobs on worker threads,
// and records what the jobs asked for. One Engine is active at a time (the library's resolver and
// engine calls are plain functions without context).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "frame_table.h"
#include "job_library.h"
#include "tracked_allocators.h"
#include "transform_array_fake.h"

namespace ks::engine {

struct AbortRecord {
  std::string exception_type;
  std::string message;
  bool operator==(const AbortRecord&) const = default;
};

struct LogRecord {
  int32_t kind;
  std::string message;
};

struct SharedMemoryRequest {
  uint64_t key_low, key_high, size;
  uint32_t alignment;
};

struct RangeCall {
  const void* ranges;
  int32_t job_index;
};

struct ParallelOptions {
  int threads = 4;             // job indexes 0 .. threads-1, one per worker
  int chunk = 16;              // indexes handed out per GetWorkStealingRange call
  bool deterministic = false;  // one job index (0) on the calling thread, ranges in order
  // As the engine does for jobs with thread-index fields: each worker gets its own copy of the
  // first data_bytes of the job data, with its thread index (job index modulo the thread index
  // count) written as an int32 at each of these offsets. Empty: every worker shares the data.
  std::vector<int32_t> thread_index_offsets = {};
  size_t data_bytes = 0;
  // Called on the worker after each GetWorkStealingRange decision, before the job sees it
  // (handed_out false: no range left). A test may block here, as a scheduler may stop a worker.
  std::function<void(int32_t job_index, bool handed_out, int32_t begin, int32_t end)> after_range = {};

  static ParallelOptions Deterministic() { return {.threads = 1, .chunk = 16, .deterministic = true}; }
  static ParallelOptions Stress() { return {.threads = 8, .chunk = 1, .deterministic = false}; }
};

// The engine's range record as the stand-in lays it out; the library sees a WorkRanges.
struct StandInRanges {
  struct State* state;         // bytes 0-7: the stand-in's cursor
  uint64_t reserved;           // bytes 8-15
  const int32_t* fixed_pairs;  // byte 16: one {begin, end} pair per job index (transform jobs)
};
static_assert(sizeof(StandInRanges) == 24);

class WorkerPool;

class Engine {
 public:
  explicit Engine(JobLibrary& library);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  static Engine* Current();

  // Runs native.initialize with the stand-in's resolver.
  void Initialize();
  // The resolver handed to the library (usable directly, e.g. with a single initialiser).
  static void* Resolve(const char* name);
  // The name the library asks the resolver for (from the job table's generator).
  static const char* CallName(jobs::EngineCall call);
  // The resolver answers null for these names from now on.
  void AnswerNull(const std::string& name) { null_names_.insert(name); }
  void AnswerNull(jobs::EngineCall call) { AnswerNull(CallName(call)); }
  // Every name the library asked for, in order.
  std::vector<std::string> ResolvedNames() const;
  void ClearResolvedNames();

  // The exported entry of a job by job name (from the job table) or by export name.
  void* EntryAddress(const std::string& job_or_export_name) const;
  template <typename Fn>
  Fn Entry(const std::string& job_or_export_name) const {
    return reinterpret_cast<Fn>(EntryAddress(job_or_export_name));
  }

  // Runs `body` on this thread; returns the abort a job raised in it (the job does not resume).
  std::optional<AbortRecord> Run(const std::function<void()>& body);

  // Runs a parallel-for entry over [0, count). Returns the first abort raised, if any.
  using ParallelEntry = void (*)(void* data, void*, void*, void* ranges, int32_t job_index);
  std::optional<AbortRecord> RunParallelFor(void* entry, void* data, int32_t count,
                                            const ParallelOptions& options = {});
  // Runs a transform entry over a fake transform array; mode 1 steals work, any other mode gives
  // job index j the fixed pair fixed_pairs[j] (threads = number of pairs).
  std::optional<AbortRecord> RunTransform(void* entry, void* data, TransformArrayFake& transforms, int32_t mode,
                                          const ParallelOptions& options = {},
                                          const std::vector<std::pair<int32_t, int32_t>>& fixed_pairs = {});

  // What the engine recorded.
  std::vector<AbortRecord> Aborts() const;
  std::vector<LogRecord> Logs() const;
  std::vector<SharedMemoryRequest> SharedMemoryRequests() const;
  std::vector<RangeCall> RangeCalls() const;
  void RecordRangeCalls(bool on) { record_range_calls_ = on; }
  // Errors of the stand-in itself (an engine call without a hook, a bad range record).
  std::vector<std::string> Errors() const;

  TrackedAllocators& allocators() { return allocators_; }
  void* SharedMemory(uint64_t key_low, uint64_t key_high) const;  // null when never requested

  void SetThreadIndexCount(uint16_t count) { thread_index_count_ = count; }
  void SetGraphicsDeviceType(int32_t type) { device_type_ = type; }

  // Hooks for engine calls whose behaviour a test decides (the stand-in reports an error and
  // aborts the job when the hook is missing). Stored as addresses of plain functions.
  void SetHook(const std::string& name, void* function) { hooks_[name] = function; }
  void SetHook(jobs::EngineCall call, void* function) { SetHook(CallName(call), function); }

 private:
  friend struct EngineCalls;
  void RecordAbort(const char* type, const char* message);
  void RecordError(const std::string& error);
  std::optional<AbortRecord> RunWorkers(void* entry, void* data, void* second, StandInRanges* ranges,
                                        const ParallelOptions& options, int workers);

  JobLibrary& library_;
  mutable std::mutex mutex_;
  std::set<std::string> null_names_;
  std::vector<std::string> resolved_;
  std::vector<AbortRecord> aborts_;
  std::vector<LogRecord> logs_;
  std::vector<SharedMemoryRequest> shared_requests_;
  std::vector<RangeCall> range_calls_;
  std::vector<std::string> errors_;
  std::map<std::pair<uint64_t, uint64_t>, void*> shared_blocks_;
  std::map<std::string, void*> hooks_;
  TrackedAllocators allocators_;
  uint16_t thread_index_count_ = 8;
  int32_t device_type_ = 18;
  bool record_range_calls_ = false;
  // Worker threads for parallel runs, started on first need and kept for the engine's life.
  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace ks::engine
