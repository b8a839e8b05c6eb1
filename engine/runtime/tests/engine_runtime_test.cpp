// The stand-in engine's own services, which job tests rely on to find faults.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "engine.h"
#include "linked_library.h"

namespace ks::engine {
namespace {

using jobs::EngineCall;

// Packs an allocator index into the low 16 bits and a version into the high 16 bits, which is the
// split TrackedAllocators reads with `& 0xffff`. For example, MakeWord(5, 9) is 0x00090005.
constexpr uint32_t MakeWord(uint16_t index, uint16_t version) { return uint32_t(version) << 16 | index; }

// The cases run in order, and each must add exactly one error. The "wrong allocator" case records
// an error but still frees b. That is why the next free of b, now through its own allocator 5, is
// reported as a double free rather than an unknown block.
TEST(TrackedAllocators, DetectMisuse) {
  TrackedAllocators allocators;
  void* a = allocators.Allocate(100, 64, 4);
  // Find returns the whole word, so the version 9 is kept even though only index 5 decides which
  // allocator the block belongs to.
  void* b = allocators.Allocate(8, 16, MakeWord(5, 9));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
  EXPECT_EQ(allocators.LiveCount(4), 1u);
  EXPECT_EQ(allocators.Find(b).allocator_word, MakeWord(5, 9));

  struct Case {
    const char* what;
    std::function<void()> misuse;
    const char* error;
  };
  int stack_value = 0;
  // 24 is not a power of two, since 24 & 23 is 16. Indexes 1 and 64 fall outside the accepted
  // range of 2 to 63. The stack address was never in the live or freed sets.
  const Case cases[] = {
      {"bad alignment", [&] { EXPECT_EQ(allocators.Allocate(8, 24, 4), nullptr); }, "not a power of two"},
      {"allocator 1", [&] { EXPECT_EQ(allocators.Allocate(8, 8, 1), nullptr); }, "not a tracked allocator"},
      {"allocator 64", [&] { EXPECT_EQ(allocators.Allocate(8, 8, 64), nullptr); }, "not a tracked allocator"},
      {"unknown free", [&] { allocators.Free(&stack_value, 4); }, "free of unknown block"},
      {"wrong allocator", [&] { allocators.Free(b, 4); }, "free through allocator 4"},
      {"double free", [&] { allocators.Free(b, 5); }, "double free"},
  };
  for (const Case& c : cases) {
    const size_t before = allocators.Errors().size();
    c.misuse();
    ASSERT_EQ(allocators.Errors().size(), before + 1) << c.what;
    EXPECT_NE(allocators.Errors().back().find(c.error), std::string::npos) << allocators.Errors().back();
  }
  // Only a is still live at this point, and it belongs to allocator 4, which is not the temporary
  // arena, so the report has exactly one line.
  const auto leaks = allocators.LeakReport();
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_NE(leaks[0].find("100 bytes"), std::string::npos) << leaks[0];
  allocators.Free(a, 4);
  EXPECT_TRUE(allocators.LeakReport().empty());
}

// Injected failures are consumed before any request is checked, so these two nulls record no
// error, and the error list is still empty at the end.
TEST(TrackedAllocators, FailureInjectionAndArena) {
  TrackedAllocators allocators;
  allocators.FailNextAllocations(2);
  EXPECT_EQ(allocators.Allocate(8, 8, 4), nullptr);
  EXPECT_EQ(allocators.Allocate(8, 8, 2), nullptr);
  // Allocator 2 is the temporary arena, so ResetTempArena frees scratch but leaves kept, which
  // came from allocator 4.
  void* scratch = allocators.Allocate(8, 8, 2);
  void* kept = allocators.Allocate(8, 8, 4);
  ASSERT_NE(scratch, nullptr);
  allocators.ResetTempArena();
  EXPECT_FALSE(allocators.IsLive(scratch));
  EXPECT_TRUE(allocators.IsLive(kept));
  // Release frees a block without checking which allocator it came from and records no error, so
  // nothing stays live.
  allocators.Release(kept);
  EXPECT_EQ(allocators.LiveCount(), 0u);
  EXPECT_TRUE(allocators.Errors().empty());
}

TEST(StandInEngine, SharedMemoryIsOneZeroedBlockPerKey) {
  LinkedLibrary library;
  Engine engine(library);
  using Fn = void* (*)(const uint64_t*, uint64_t, uint32_t);
  // The call is resolved by name and called through a raw pointer with a two-word key, a size and
  // an alignment.
  auto shared = reinterpret_cast<Fn>(Engine::Resolve(Engine::CallName(EngineCall::GetOrCreateSharedMemory)));
  const uint64_t key_a[2] = {1, 2}, key_b[2] = {1, 3};
  auto* a = static_cast<uint8_t*>(shared(key_a, 4096, 64));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
  for (int i = 0; i < 4096; ++i)
    ASSERT_EQ(a[i], 0);
  a[7] = 9;
  // The same key gives back the same block, even after a byte was written to it. Every call is
  // recorded, repeats included, which is why three requests are expected.
  EXPECT_EQ(shared(key_a, 4096, 64), a);
  EXPECT_NE(shared(key_b, 16, 16), a);
  EXPECT_EQ(engine.SharedMemoryRequests().size(), 3u);
  EXPECT_EQ(engine.SharedMemory(1, 2), a);
}

TEST(StandInEngine, ResolverRecordsAndAnswersNullOnRequest) {
  LinkedLibrary library;
  Engine engine(library);
  // After AnswerNull, resolving that call yields null. The name is still recorded, just as the
  // unknown name is.
  engine.AnswerNull(EngineCall::Malloc);
  EXPECT_NE(Engine::Resolve(Engine::CallName(EngineCall::NativeAbort)), nullptr);
  EXPECT_EQ(Engine::Resolve(Engine::CallName(EngineCall::Malloc)), nullptr);
  EXPECT_EQ(Engine::Resolve("Engine.Unknown::Call"), nullptr);
  EXPECT_EQ(engine.ResolvedNames(),
            (std::vector<std::string>{Engine::CallName(EngineCall::NativeAbort), Engine::CallName(EngineCall::Malloc),
                                      "Engine.Unknown::Call"}));
  // The pointer is resolved before the count is set and still returns 3, so the call reads the
  // count at call time.
  auto count = reinterpret_cast<uint16_t (*)()>(Engine::Resolve(Engine::CallName(EngineCall::GetThreadIndexCount)));
  engine.SetThreadIndexCount(3);
  EXPECT_EQ(count(), 3);
}

TEST(StandInEngine, CallWithoutHookAbortsTheJob) {
  LinkedLibrary library;
  Engine engine(library);
  auto clip = reinterpret_cast<void (*)()>(Engine::Resolve(Engine::CallName(EngineCall::ClipExecute)));
  // Calling into the engine without a hook ends the job inside Run. Run then returns an abort
  // record whose message is the call's name, and one error is recorded.
  const auto abort = engine.Run([&] { clip(); });
  ASSERT_TRUE(abort);
  EXPECT_EQ(abort->message, Engine::CallName(EngineCall::ClipExecute));
  EXPECT_EQ(engine.Errors().size(), 1u);
}

// What a parallel run hands out, seen from the job: which indexes each worker took, on which
// threads, under which job indexes.
struct RunMarks {
  // There are 64 indexes to hand out, and Complete requires that each was hit exactly once.
  static constexpr int32_t kCount = 64;
  // These counters are atomic because several workers mark their ranges at the same time.
  std::atomic<int32_t> hits[kCount] = {};
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::set<int32_t> job_indexes;
  int32_t abort_index = -1;  // this job index aborts before taking a range
  bool nest = false;         // job index 0 starts a run of its own first
  bool nested_complete = false;

  bool Complete() const {
    for (const auto& hit : hits)
      if (hit.load() != 1) return false;
    return true;
  }
};

// Matches the job signature that RunParallelFor calls. data is the RunMarks and ranges is the
// work-stealing state. The job records its thread and job index under the mutex, may abort or
// start a nested run, and then takes ranges until the steal call returns 0.
void MarkRanges(void* data, void*, void*, void* ranges, int32_t job_index) {
  auto& marks = *static_cast<RunMarks*>(data);
  {
    std::lock_guard lock(marks.mutex);
    marks.threads.insert(std::this_thread::get_id());
    marks.job_indexes.insert(job_index);
  }
  // Job index 3 is recorded before it aborts. The test still expects every index to be covered in
  // that run, so the other job indexes must take the ranges this one never takes.
  if (job_index == marks.abort_index) {
    auto abort = reinterpret_cast<void (*)(const char*, const char*)>(
        Engine::Resolve(Engine::CallName(EngineCall::NativeAbort)));
    abort("Test.WorkerAbort", "one worker stops");
  }
  if (marks.nest && job_index == 0) {
    auto inner = std::make_unique<RunMarks>();
    // A falsy result means the nested run did not abort. The nested run uses 4 threads and a chunk
    // of 1, and it must report job indexes 0 to 3.
    const bool clean = !Engine::Current()->RunParallelFor(reinterpret_cast<void*>(&MarkRanges), inner.get(),
                                                          RunMarks::kCount, ParallelOptions{.threads = 4, .chunk = 1});
    marks.nested_complete = clean && inner->Complete() && inner->job_indexes.size() == 4;
  }
  auto steal = reinterpret_cast<uint8_t (*)(void*, int32_t, int32_t*, int32_t*)>(
      Engine::Resolve(Engine::CallName(EngineCall::GetWorkStealingRange)));
  int32_t begin = 0, end = 0;
  // Each range is half-open, running from begin up to but not including end.
  while (steal(ranges, job_index, &begin, &end)) {
    for (int32_t i = begin; i < end; ++i)
      marks.hits[i].fetch_add(1);
  }
}

// Runs reuse the engine's worker threads: after a run in which one worker aborted, the next run
// and a run started inside a job still get a thread per job index and cover every index once.
TEST(StandInEngine, ParallelRunsGiveEachJobIndexAThreadAcrossRuns) {
  LinkedLibrary library;
  Engine engine(library);
  const std::set<int32_t> all_job_indexes = {0, 1, 2, 3, 4, 5, 6, 7};
  // With these options, the test expects job indexes 0 to 7, each on its own thread and never on
  // the test's thread.
  const ParallelOptions options = ParallelOptions::Stress();
  for (int32_t run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    auto marks = std::make_unique<RunMarks>();
    // Only run 0 aborts, and only run 1 starts a nested run. Run 2 checks that both effects are
    // gone.
    marks->abort_index = run == 0 ? 3 : -1;
    marks->nest = run == 1;
    const auto abort =
        engine.RunParallelFor(reinterpret_cast<void*>(&MarkRanges), marks.get(), RunMarks::kCount, options);
    if (run == 0) {
      ASSERT_TRUE(abort);
      EXPECT_EQ(*abort, (AbortRecord{"Test.WorkerAbort", "one worker stops"}));
    } else {
      EXPECT_FALSE(abort);
    }
    EXPECT_TRUE(marks->Complete());
    EXPECT_EQ(marks->job_indexes, all_job_indexes);
    EXPECT_EQ(marks->threads.size(), all_job_indexes.size());
    EXPECT_EQ(marks->threads.count(std::this_thread::get_id()), 0u);
    if (run == 1) {
      EXPECT_TRUE(marks->nested_complete);
    }
  }
  // Only run 0 aborted, and the worker abort was not counted as an error.
  EXPECT_EQ(engine.Aborts().size(), 1u);
  EXPECT_TRUE(engine.Errors().empty());
}

TEST(TransformFake, SortedOrderDiffersAndMatricesInvert) {
  TransformArrayFake transforms(5);
  // The expected sorted-to-user values are 1, 2, 3, 4, 0, so no transform keeps its position.
  for (int32_t i = 0; i < 5; ++i)
    EXPECT_NE(transforms.sorted_to_user()[i], i);
  FakeTransform& t = transforms.at(2);
  t.position = {1, -2, 3};
  const float half = std::sqrt(0.5f);
  t.rotation = {0, half, 0, half};  // 90 degrees about y
  t.scale = {2, 3, 4};
  float l2w[16], w2l[16];
  TransformArrayFake::LocalToWorld(t, l2w);
  TransformArrayFake::WorldToLocal(t, w2l);
  // Element (row, col) of w2l times l2w, read column-major. An identity result within 1e-5 shows
  // that WorldToLocal inverts LocalToWorld even with non-uniform scale.
  for (int row = 0; row < 4; ++row) {
    for (int col = 0; col < 4; ++col) {
      float sum = 0;
      for (int k = 0; k < 4; ++k)
        sum += w2l[4 * k + row] * l2w[4 * col + k];
      EXPECT_NEAR(sum, row == col ? 1.0f : 0.0f, 1e-5f) << row << "," << col;
    }
  }
  float q[4];
  // The columns are normalised, so the scale of 2, 3, 4 drops out. The diagonal is 0, 1, 0, giving
  // a trace of 1, so the trace branch is taken. There s is 2√2, w is s/4 ≈ 0.7071, and y is (1 -
  // (-1))/s ≈ 0.7071.
  MatrixToQuaternion(l2w, q);
  EXPECT_NEAR(q[0], 0, 1e-6f);
  EXPECT_NEAR(q[1], half, 1e-6f);
  EXPECT_NEAR(q[2], 0, 1e-6f);
  EXPECT_NEAR(q[3], half, 1e-6f);
}

}  // namespace
}  // namespace ks::engine
