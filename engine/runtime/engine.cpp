#include "engine.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "job_table.h"

#if defined(_WIN32)
// Jumps without unwinding: the frames between the jump point and the abort belong to the job
// library, which has no unwind handlers to run.
using JumpBuffer = void* [5];
// On both platforms KS_SET_JUMP returns 0 on the direct call and nonzero when KS_LONG_JUMP lands
// on it.
#define KS_SET_JUMP(buffer)  __builtin_setjmp(buffer)
#define KS_LONG_JUMP(buffer) __builtin_longjmp(buffer, 1)
#else
#include <csetjmp>
using JumpBuffer = std::jmp_buf;
#define KS_SET_JUMP(buffer)  setjmp(buffer)
#define KS_LONG_JUMP(buffer) std::longjmp(buffer, 1)
#endif

namespace ks::engine {

// Threads kept across parallel runs: starting threads for every run costs more than the jobs
// themselves, most of all under wine. Run(count, ...) hands task index i to pool thread i, so a
// job index stays on one thread for the whole run as it did with a thread per run.
class WorkerPool {
 public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      // stopping_ is set under the lock so that a worker checking its wait predicate cannot miss
      // it; a worker still inside a task finishes that task before it sees the flag and returns.
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_)
      thread.join();
  }

  // Runs task(context, i) for every i in [0, count), each on its own thread; returns when all ended.
  void Run(int count, void (*task)(void*, int), void* context) {
    std::unique_lock lock(mutex_);
    if (busy_) {
      // A run started inside a job or beside another run: it gets threads of its own, as every
      // run did before the pool.
      lock.unlock();
      std::vector<std::thread> threads;
      for (int i = 0; i < count; ++i)
        threads.emplace_back(task, context, i);
      for (std::thread& thread : threads)
        thread.join();
      return;
    }
    busy_ = true;
    // Threads are added only up to the largest count seen and are never removed: a run of 3 after
    // a run of 8 wakes all 8 threads, and threads 3 to 7 skip it.
    while (int(threads_.size()) < count) {
      const int index = int(threads_.size());
      threads_.emplace_back([this, index] { Serve(index); });
    }
    task_ = task;
    context_ = context;
    active_ = count;
    pending_ = count;
    // Each thread compares generation_ with the last generation it served, so a spurious wakeup
    // never reruns an old task.
    ++generation_;
    wake_.notify_all();
    // busy_ stays true until all count tasks have ended, so any Run called in the meantime takes
    // the separate-thread path above.
    done_.wait(lock, [this] { return pending_ == 0; });
    busy_ = false;
  }

 private:
  void Serve(int index) {
    uint64_t served = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || generation_ != served; });
      if (stopping_) return;
      served = generation_;
      // A thread beyond this run's count marks the generation as served without touching pending_.
      if (index >= active_) continue;
      void (*const task)(void*, int) = task_;
      void* const context = context_;
      // task_ and context_ were read while locked; the lock is dropped so that the tasks run at
      // the same time.
      lock.unlock();
      task(context, index);
      lock.lock();
      // Only the last task to finish wakes Run.
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  void (*task_)(void*, int) = nullptr;
  void* context_ = nullptr;
  int active_ = 0;
  int pending_ = 0;
  uint64_t generation_ = 0;  // one per run; a thread serves each run at most once
  bool busy_ = false;        // a run is using the pool's threads
  bool stopping_ = false;
};

// One State is shared by every worker of a single run; callers set chunk and workers to at least
// 1, and after_range may point to an empty function.
struct State {
  std::atomic<int32_t> cursor{0};
  int32_t count = 0;
  int32_t chunk = 1;
  int32_t workers = 1;
  const std::function<void(int32_t, bool, int32_t, int32_t)>* after_range = nullptr;
};

namespace {

// The library calls engine functions as plain functions with no context argument, so they reach
// the engine through this pointer, which the constructor sets and the destructor clears.
Engine* g_current = nullptr;
// Each thread has its own innermost guard, so an abort on a pool thread jumps back within that
// same thread.
thread_local JumpBuffer* t_abort_target = nullptr;

// Calls fn(context); returns false when a job aborted inside it.
__attribute__((noinline)) bool CallGuarded(void (*fn)(void*), void* context) {
  JumpBuffer buffer;
  // The previous target is saved and restored on both paths, so guards can nest.
  JumpBuffer* const previous = t_abort_target;
  t_abort_target = &buffer;
  // After a jump lands here, the frames of fn are gone without any destructors having run.
  if (KS_SET_JUMP(buffer) == 0) {
    fn(context);
    t_abort_target = previous;
    return true;
  }
  t_abort_target = previous;
  return false;
}

[[noreturn]] void LeaveJob() {
  // With no guard on this thread there is nowhere to jump, so the process stops.
  if (t_abort_target) KS_LONG_JUMP(*t_abort_target);
  std::fprintf(stderr, "job aborted outside Engine::Run; stopping\n");
  std::abort();
}

// A zeroed block for shared memory.
void* ZeroedBlock(uint64_t size, uint32_t alignment) {
  // The alignment is raised to at least 16: a request for 4 gets 16, and 64 stays 64; the block is
  // zeroed only if the allocation succeeded.
  void* block = AlignedAlloc(size, std::max<uint32_t>(alignment, 16));
  if (block) std::memset(block, 0, size);
  return block;
}

}  // namespace

// The engine calls as plain functions, as the library calls them.
struct EngineCalls {
  // Valid only while an Engine exists.
  static Engine& E() { return *g_current; }

  [[noreturn]] static void NativeAbort(const char* type, const char* message) {
    E().RecordAbort(type, message);
    LeaveJob();
  }
  // Each call claims the next chunk: with count 10 and chunk 4, calls return [0,4), [4,8), [8,10)
  // and then 0. The cursor keeps growing past count, but any first at or above count yields no
  // range. after_range also sees the empty calls, with last equal to first.
  static uint8_t GetWorkStealingRange(void* ranges, int32_t job_index, int32_t* begin, int32_t* end) {
    State* state = static_cast<StandInRanges*>(ranges)->state;
    if (E().record_range_calls_) {
      std::lock_guard lock(E().mutex_);
      E().range_calls_.push_back({ranges, job_index});
    }
    // An index outside the run is recorded as an error and gets no range, so that worker's loop
    // ends.
    if (job_index < 0 || job_index >= state->workers) {
      E().RecordError("GetWorkStealingRange with job index " + std::to_string(job_index) + " outside the run");
      return 0;
    }
    // Each fetch_add yields a distinct first, so no two calls share a range.
    const int32_t first = state->cursor.fetch_add(state->chunk, std::memory_order_relaxed);
    const bool handed_out = first < state->count;
    const int32_t last = handed_out ? std::min(first + state->chunk, state->count) : first;
    if (state->after_range && *state->after_range) (*state->after_range)(job_index, handed_out, first, last);
    if (!handed_out) return 0;
    *begin = first;
    *end = last;
    return 1;
  }
  static uint16_t GetThreadIndexCount() { return E().thread_index_count_; }
  static void* MallocTracked(uint64_t size, uint32_t alignment, uint32_t allocator, int32_t one, const void* extra) {
    // Unexpected arguments are recorded as an error, but the allocation still goes ahead.
    if (one != 1 || extra) E().RecordError("MallocTracked with unexpected arguments");
    return E().allocators_.Allocate(size, alignment, allocator);
  }
  static void FreeTracked(void* block, uint32_t allocator) { E().allocators_.Free(block, allocator); }
  static void* Malloc(uint64_t size, uint32_t alignment, uint32_t allocator, int32_t) {
    return E().allocators_.Allocate(size, alignment, allocator);
  }
  // The first request for a key creates a zeroed block; later requests with the same key get that
  // block whatever size they ask for. Every request is logged, and the blocks are freed in
  // ~Engine.
  static void* GetOrCreateSharedMemory(const uint64_t* key, uint64_t size, uint32_t alignment) {
    Engine& e = E();
    std::lock_guard lock(e.mutex_);
    e.shared_requests_.push_back({key[0], key[1], size, alignment});
    void*& block = e.shared_blocks_[{key[0], key[1]}];
    if (!block) block = ZeroedBlock(size, alignment);
    return block;
  }
  static void RuntimeLog(int32_t, int32_t kind, const char* message, int32_t, int32_t) {
    std::lock_guard lock(E().mutex_);
    // The message text is copied, and a null message is stored as an empty string.
    E().logs_.push_back({kind, message ? message : ""});
  }
  static const void* GetSortedTransformAccess(uint64_t handle) {
    // The handle is the address of a TransformArrayFake, cast to an integer.
    return reinterpret_cast<TransformArrayFake*>(handle)->access_records();
  }
  static const int32_t* GetSortedToUserIndex(uint64_t handle) {
    return reinterpret_cast<TransformArrayFake*>(handle)->sorted_to_user();
  }
  static void GetLocalToWorldMatrix(const void* access, float* out) {
    TransformArrayFake::LocalToWorld(TransformArrayFake::FromAccess(access), out);
  }
  static void GetWorldToLocalMatrix(const void* access, float* out) {
    TransformArrayFake::WorldToLocal(TransformArrayFake::FromAccess(access), out);
  }
  static void GetPosition(const void* access, float* out) {
    // Position and scale are three floats (12 bytes) and rotation is four (16 bytes).
    std::memcpy(out, TransformArrayFake::FromAccess(access).position.data(), 12);
  }
  static void GetRotation(const void* access, float* out) {
    std::memcpy(out, TransformArrayFake::FromAccess(access).rotation.data(), 16);
  }
  static void GetLocalScale(const void* access, float* out) {
    std::memcpy(out, TransformArrayFake::FromAccess(access).scale.data(), 12);
  }
  static void MatrixGetRotation(const float* matrix, float* quaternion) { MatrixToQuaternion(matrix, quaternion); }
  static uint8_t OcclusionTestAABB(uint64_t, const void*) { return 1; }  // everything visible
  static int32_t GetGraphicsDeviceType() { return E().device_type_; }

  // An engine call that needs a test's hook and has none: the job cannot continue. NativeAbort
  // jumps out without unwinding, so no object with a destructor may live in this frame when it
  // is called; the error text is a temporary, gone at the end of its statement.
  template <jobs::EngineCall Call>
  static void MissingHook() {
    // The call name becomes both the error text and the abort message.
    E().RecordError(std::string("the engine call ") + Engine::CallName(Call) + " has no hook in this test");
    NativeAbort("StandIn.MissingHook", Engine::CallName(Call));
  }
};

namespace {

using jobs::EngineCall;

struct BuiltIn {
  EngineCall call;
  void* function;
};

template <typename Fn>
void* Address(Fn fn) {
  // Turns a function pointer into the untyped address that Resolve returns.
  return reinterpret_cast<void*>(fn);
}

// The stand-in's answer for each engine call; the names are the job table's.
const BuiltIn kBuiltIns[] = {
    {EngineCall::NativeAbort, Address(&EngineCalls::NativeAbort)},
    {EngineCall::GetWorkStealingRange, Address(&EngineCalls::GetWorkStealingRange)},
    {EngineCall::GetThreadIndexCount, Address(&EngineCalls::GetThreadIndexCount)},
    {EngineCall::MallocTracked, Address(&EngineCalls::MallocTracked)},
    {EngineCall::FreeTracked, Address(&EngineCalls::FreeTracked)},
    {EngineCall::Malloc, Address(&EngineCalls::Malloc)},
    {EngineCall::GetOrCreateSharedMemory, Address(&EngineCalls::GetOrCreateSharedMemory)},
    {EngineCall::RuntimeLog, Address(&EngineCalls::RuntimeLog)},
    {EngineCall::GetSortedTransformAccess, Address(&EngineCalls::GetSortedTransformAccess)},
    {EngineCall::GetSortedToUserIndex, Address(&EngineCalls::GetSortedToUserIndex)},
    {EngineCall::GetLocalToWorldMatrix, Address(&EngineCalls::GetLocalToWorldMatrix)},
    {EngineCall::GetWorldToLocalMatrix, Address(&EngineCalls::GetWorldToLocalMatrix)},
    {EngineCall::GetPosition, Address(&EngineCalls::GetPosition)},
    {EngineCall::GetTransformRotation, Address(&EngineCalls::GetRotation)},
    {EngineCall::GetLocalScale, Address(&EngineCalls::GetLocalScale)},
    {EngineCall::GetMatrixRotation, Address(&EngineCalls::MatrixGetRotation)},
    {EngineCall::CalculateInterpolatedLightAndOcclusionProbes,
     Address(&EngineCalls::MissingHook<EngineCall::CalculateInterpolatedLightAndOcclusionProbes>)},
    {EngineCall::OcclusionTestAABB, Address(&EngineCalls::OcclusionTestAABB)},
    {EngineCall::ClassifyMaterials, Address(&EngineCalls::MissingHook<EngineCall::ClassifyMaterials>)},
    {EngineCall::GetGraphicsDeviceType, Address(&EngineCalls::GetGraphicsDeviceType)},
    {EngineCall::ClipExecute, Address(&EngineCalls::MissingHook<EngineCall::ClipExecute>)},
    {EngineCall::ClipCleanup, Address(&EngineCalls::MissingHook<EngineCall::ClipCleanup>)},
    {EngineCall::OffsetExecute, Address(&EngineCalls::MissingHook<EngineCall::OffsetExecute>)},
    {EngineCall::OffsetCleanup, Address(&EngineCalls::MissingHook<EngineCall::OffsetCleanup>)},
};
// The table needs exactly one row per engine call; Resolve matches rows by name, so their order
// does not matter.
static_assert(sizeof(kBuiltIns) / sizeof(kBuiltIns[0]) == jobs::kEngineCallCount);

}  // namespace

Engine::Engine(JobLibrary& library) : library_(library) {
  if (g_current) {
    std::fprintf(stderr, "only one stand-in Engine may be active at a time\n");
    std::abort();
  }
  g_current = this;
}

Engine::~Engine() {
  // Resetting the pool joins its threads, so no job can touch the shared blocks or g_current once
  // they are freed or cleared below.
  pool_.reset();  // no job runs past here
  for (auto& [key, block] : shared_blocks_)
    AlignedFree(block);
  g_current = nullptr;
}

Engine* Engine::Current() { return g_current; }

// Must be called after construction, since Resolve reads g_current.
void Engine::Initialize() { library_.Initialize(&Engine::Resolve); }

void* Engine::Resolve(const char* name) {
  Engine& e = *g_current;
  std::lock_guard lock(e.mutex_);
  e.resolved_.push_back(name ? name : "");
  // A null name, or one listed in null_names_, resolves to null; otherwise a test hook takes
  // precedence over a built-in of the same name.
  if (!name || e.null_names_.count(name)) return nullptr;
  if (auto hook = e.hooks_.find(name); hook != e.hooks_.end()) return hook->second;
  for (const BuiltIn& builtin : kBuiltIns) {
    if (std::strcmp(CallName(builtin.call), name) == 0) return builtin.function;
  }
  return nullptr;
}

const char* Engine::CallName(jobs::EngineCall call) { return jobs::kEngineCallNameList[uint32_t(call)]; }

std::vector<std::string> Engine::ResolvedNames() const {
  std::lock_guard lock(mutex_);
  return resolved_;
}

void Engine::ClearResolvedNames() {
  std::lock_guard lock(mutex_);
  resolved_.clear();
}

void* Engine::EntryAddress(const std::string& name) const {
  for (const jobs::JobInfo& job : jobs::kJobs) {
    // A known job name is looked up by its hash; any other name is looked up as given.
    if (name == job.name) return library_.Lookup(job.hash);
  }
  return library_.Lookup(name.c_str());
}

std::optional<AbortRecord> Engine::Run(const std::function<void()>& body) {
  size_t before;
  {
    std::lock_guard lock(mutex_);
    before = aborts_.size();
  }
  // The lambda captures nothing, so it converts to the plain function pointer that CallGuarded
  // takes; body travels through the context pointer.
  auto call = [](void* context) { (*static_cast<const std::function<void()>*>(context))(); };
  // A normal return gives nullopt. After an abort, the result is the first abort recorded since
  // the start, or an empty record if none was recorded.
  if (CallGuarded(call, const_cast<std::function<void()>*>(&body))) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (aborts_.size() > before) return aborts_[before];
  return AbortRecord{"", ""};
}

std::optional<AbortRecord> Engine::RunWorkers(void* entry, void* data, void* second, StandInRanges* ranges,
                                              const ParallelOptions& options, int workers) {
  size_t before;
  {
    std::lock_guard lock(mutex_);
    before = aborts_.size();
  }
  struct Worker {
    void* entry;
    void* data;
    void* second;
    StandInRanges* ranges;
    int32_t job_index;
  };
  // Static and capture-free so that the task lambda below can use it and still convert to a
  // function pointer.
  static constexpr auto call = [](void* context) {
    auto* w = static_cast<Worker*>(context);
    reinterpret_cast<ParallelEntry>(w->entry)(w->data, w->second, nullptr, w->ranges, w->job_index);
  };
  // Job data of each worker, with its thread index written in, when the job has such fields.
  std::vector<std::vector<uint64_t>> copies;
  // Each worker gets its own copy of the data so that writing its thread index causes no race.
  // data_bytes 20 gives 3 words; with 4 workers and a thread index count of 2, the indices are 0,
  // 1, 0, 1.
  if (!options.thread_index_offsets.empty()) {
    for (int j = 0; j < workers; ++j) {
      std::vector<uint64_t>& copy = copies.emplace_back((options.data_bytes + 7) / 8);
      std::memcpy(copy.data(), data, options.data_bytes);
      const int32_t thread_index = j % std::max<int32_t>(thread_index_count_, 1);
      for (int32_t offset : options.thread_index_offsets) {
        // Offsets that are negative or would write past data_bytes are skipped: with 20 bytes,
        // offset 16 is written and 17 is not.
        if (offset >= 0 && size_t(offset) + 4 <= options.data_bytes)
          std::memcpy(reinterpret_cast<uint8_t*>(copy.data()) + offset, &thread_index, 4);
      }
    }
  }
  // work is filled completely before anything runs, so the pointers handed to the tasks stay
  // valid.
  std::vector<Worker> work;
  for (int j = 0; j < workers; ++j)
    work.push_back({entry, copies.empty() ? data : copies[size_t(j)].data(), second, ranges, j});
  // Workers run one after another on the calling thread in job-index order; an abort in one worker
  // does not stop the next.
  if (options.deterministic || workers == 1) {
    for (Worker& w : work)
      CallGuarded(call, &w);
  } else {
    if (!pool_) pool_ = std::make_unique<WorkerPool>();
    auto task = [](void* context, int index) { CallGuarded(call, &static_cast<Worker*>(context)[index]); };
    pool_->Run(workers, task, work.data());
  }
  std::lock_guard lock(mutex_);
  // The first abort recorded by any worker during this run is the one returned.
  if (aborts_.size() > before) return aborts_[before];
  return std::nullopt;
}

std::optional<AbortRecord> Engine::RunParallelFor(void* entry, void* data, int32_t count,
                                                  const ParallelOptions& options) {
  State state;
  state.count = count;
  state.chunk = std::max(options.chunk, 1);
  // A deterministic run uses a single worker, whatever the thread count.
  state.workers = options.deterministic ? 1 : std::max(options.threads, 1);
  state.after_range = &options.after_range;
  StandInRanges ranges{&state, 0, nullptr};
  return RunWorkers(entry, data, nullptr, &ranges, options, state.workers);
}

std::optional<AbortRecord> Engine::RunTransform(void* entry, void* data, TransformArrayFake& transforms, int32_t mode,
                                                const ParallelOptions& options,
                                                const std::vector<std::pair<int32_t, int32_t>>& fixed_pairs) {
  struct {
    uint64_t handle;
    int32_t mode;
    uint32_t reserved;
  } ref{transforms.handle(), mode, 0};
  std::vector<int32_t> pairs;
  // The pairs are flattened as begin, end, begin, end.
  for (auto [begin, end] : fixed_pairs)
    pairs.push_back(begin), pairs.push_back(end);
  State state;
  state.count = transforms.size();
  state.chunk = std::max(options.chunk, 1);
  // Mode 1 sizes the run the way RunParallelFor does; any other mode gets one worker per fixed
  // pair, so 3 pairs give 3 workers. after_range is left null here, so no callback fires.
  state.workers = mode == 1 ? (options.deterministic ? 1 : std::max(options.threads, 1)) : int(fixed_pairs.size());
  StandInRanges ranges{&state, 0, pairs.data()};
  return RunWorkers(entry, data, &ref, &ranges, options, state.workers);
}

std::vector<AbortRecord> Engine::Aborts() const {
  std::lock_guard lock(mutex_);
  return aborts_;
}

std::vector<LogRecord> Engine::Logs() const {
  std::lock_guard lock(mutex_);
  return logs_;
}

std::vector<SharedMemoryRequest> Engine::SharedMemoryRequests() const {
  std::lock_guard lock(mutex_);
  return shared_requests_;
}

std::vector<RangeCall> Engine::RangeCalls() const {
  std::lock_guard lock(mutex_);
  return range_calls_;
}

std::vector<std::string> Engine::Errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

void* Engine::SharedMemory(uint64_t key_low, uint64_t key_high) const {
  std::lock_guard lock(mutex_);
  auto it = shared_blocks_.find({key_low, key_high});
  // Returns null for a key that was never requested.
  return it == shared_blocks_.end() ? nullptr : it->second;
}

void Engine::RecordAbort(const char* type, const char* message) {
  std::lock_guard lock(mutex_);
  aborts_.push_back({type ? type : "", message ? message : ""});
}

void Engine::RecordError(const std::string& error) {
  std::lock_guard lock(mutex_);
  errors_.push_back(error);
}

}  // namespace ks::engine
