// The built library file (Faldrin.so, or Faldrin.dll under wine) loaded by the stand-in engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "engine.h"
#include "hashing/hash_jobs.h"  // RowCopyJob, a simple parallel-for job over rows
#include "job_table.h"

namespace ks::engine {
namespace {

using jobs::EngineCall;
using jobs::kJobCount;
const std::string kAbortName = Engine::CallName(EngineCall::NativeAbort);

std::unique_ptr<LoadedLibrary> OpenFaldrin() {
  std::string error;
  auto library = LoadedLibrary::Open(KS_FALDRIN_PATH, &error);
  EXPECT_TRUE(library) << error;
  return library;
}

// A copy of the library file under a name of its own: loading it gives a module whose slots are
// still empty, whatever the tests before it did with the library (a loader keeps a module it has
// loaded once, and its slots with it).
struct FreshCopy {
  std::filesystem::path path;
  FreshCopy() {
    const std::filesystem::path original(KS_FALDRIN_PATH);
    path = std::filesystem::temp_directory_path() /
           ("Faldrin_fresh_" + std::to_string(std::random_device{}()) + original.extension().string());
    std::filesystem::copy_file(original, path, std::filesystem::copy_options::overwrite_existing);
  }
  ~FreshCopy() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

TEST(LoadedLibrary, EntryBeforeInitializeAbortsWithAMessage) {
  FreshCopy copy;
  std::string error;
  auto library = LoadedLibrary::Open(copy.path.string(), &error);
  ASSERT_TRUE(library) << error;
  Engine engine(*library);
  // One externals initialiser binds "native_abort", as the engine might have done before a faulty call.
  const std::string externals = std::string("native.initialize.externals.") + jobs::kJobs[0].hash + "_x64_sse2";
  auto bind = reinterpret_cast<void (*)(NameResolver)>(library->Lookup(externals.c_str()));
  ASSERT_NE(bind, nullptr);
  bind(&Engine::Resolve);
  auto probe = engine.Entry<int32_t (*)()>("NativeCodeProbe");
  ASSERT_NE(probe, nullptr);
  const auto abort = engine.Run([&] { probe(); });
  ASSERT_TRUE(abort);
  EXPECT_EQ(abort->exception_type, "System.InvalidOperationException");
  EXPECT_EQ(abort->message, "A job entry was called before native.initialize; call native.initialize first.");
}

TEST(LoadedLibrary, InitializesAndRunsProbes) {
  auto library = OpenFaldrin();
  ASSERT_TRUE(library);
  Engine engine(*library);
  engine.Initialize();
  const auto names = engine.ResolvedNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), kAbortName), kJobCount);
  EXPECT_EQ(engine.Entry<int32_t (*)()>("NativeCodeProbe")(), 1);

  auto set = engine.Entry<void (*)(uint32_t)>("FloatControlSetProbe");
  auto get = engine.Entry<uint32_t (*)()>("FloatControlGetProbe");
  const uint32_t original = get();
  set(original | 0x8040u);
  EXPECT_EQ(get(), original | 0x8040u);
  set(original);
  EXPECT_EQ(get(), original);
}

TEST(LoadedLibrary, ParallelEntryCallsBackForRanges) {
  const jobs::JobInfo* row_copy = nullptr;
  for (const jobs::JobInfo& job : jobs::kJobs) {
    if (std::string(job.name) == "RowCopyJob" && job.built) row_copy = &job;
  }
  if (!row_copy) GTEST_SKIP() << "RowCopyJob is not built yet";
  auto library = OpenFaldrin();
  ASSERT_TRUE(library);
  Engine engine(*library);
  engine.Initialize();
  engine.RecordRangeCalls(true);

  const int32_t slice_base[1] = {0};
  const uint32_t source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint32_t destination[8] = {};
  jobs::RowCopyData record = {};
  record.row_length = 1;
  record.destination_pitch = 1;
  record.slice_base = slice_base;
  record.source = source;
  record.destination = destination;
  const auto abort = engine.RunParallelFor(engine.EntryAddress("RowCopyJob"), &record, 8, {.threads = 4, .chunk = 1});
  ASSERT_FALSE(abort) << abort->message;
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(destination[i], source[i]);

  // Eight ranges handed out, and one empty answer per job index.
  const auto calls = engine.RangeCalls();
  EXPECT_EQ(calls.size(), 12u);
  std::set<int32_t> indexes;
  for (const auto& call : calls) {
    indexes.insert(call.job_index);
    EXPECT_EQ(call.ranges, calls[0].ranges);
  }
  EXPECT_EQ(indexes, (std::set<int32_t>{0, 1, 2, 3}));
}

TEST(LoadedLibrary, ExportsEveryName) {
  auto library = OpenFaldrin();
  ASSERT_TRUE(library);
  EXPECT_NE(library->Lookup("native.initialize"), nullptr);
  for (const jobs::JobInfo& job : jobs::kJobs) {
    EXPECT_NE(library->Lookup(job.hash), nullptr) << job.name;
    for (const char* kind : {"externals", "statics"}) {
      for (const char* variant : {"x64_sse2", "avx2"}) {
        const std::string name = std::string("native.initialize.") + kind + "." + job.hash + "_" + variant;
        EXPECT_NE(library->Lookup(name.c_str()), nullptr) << name;
      }
    }
  }
  EXPECT_EQ(library->Lookup("ks_NativeInitialize"), nullptr);  // nothing beyond the list
}

}  // namespace
}  // namespace ks::engine
