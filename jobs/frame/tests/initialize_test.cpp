// native.initialize and the generated initialisers, driven by the stand-in engine with the jobs
// linked in.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#define KS_VARIANT_NS initialize_test
#include "engine.h"
#include "frame/frame.h"
#include "frame/variant.h"
#include "job_table.h"
#include "linked_library.h"

namespace ks::jobs {
namespace x64_sse2 {
extern const VariantTable kVariantTable;
}
namespace avx2 {
extern const VariantTable kVariantTable;
}
namespace {

using engine::Engine;
using engine::LinkedLibrary;

const std::string kAbortName = Engine::CallName(EngineCall::NativeAbort);

constexpr uint64_t kTableKeyLow = 0xcfaedc9a025d2d49ull;

size_t CountTableJobs() {
  return size_t(std::count_if(std::begin(kJobs), std::end(kJobs),
                              [](const JobInfo& j) { return j.statics == StaticsKind::AllocatorTable; }));
}

// Inserting every hash and every slot into a set and comparing the set sizes with kJobCount checks
// that no two rows share a hash or a slot. The pairwise loop then checks the slot order: a row
// whose hash sorts lower as a std::string must have the lower slot.
TEST(JobTable, RowsAreConsistent) {
  std::set<std::string> hashes;
  std::set<uint32_t> slots;
  for (const JobInfo& job : kJobs) {
    hashes.insert(job.hash);
    slots.insert(job.slot);
  }
  EXPECT_EQ(hashes.size(), kJobCount);
  EXPECT_EQ(slots.size(), kJobCount);
  // Slots follow the sorted export names.
  for (const JobInfo& a : kJobs) {
    for (const JobInfo& b : kJobs) {
      if (std::string(a.hash) < std::string(b.hash)) {
        EXPECT_LT(a.slot, b.slot);
      }
    }
  }
  // Pins the number of rows whose statics take the allocator table, which is the count of
  // shared-memory requests the initialise tests expect.
  EXPECT_EQ(CountTableJobs(), 41u);
  EXPECT_STREQ(kJobs[0].name, "NativeCodeProbe");
  // Indexing row 114 needs at least 115 rows, so this pins the table's length as well as that
  // row's export name.
  EXPECT_STREQ(kJobs[114].hash, "adceb2156d08d59afc9749dc2521fd2b");
}

// Parameterised over the build the linked library dispatches to: whatever the processor runs, the
// x64_sse2 build, or the avx2 build.
class InitializeTest : public ::testing::TestWithParam<LinkedLibrary::Choice> {
 protected:
  // Only the Avx2 choice is skipped, and only on a processor without AVX2. The Processor choice
  // always runs, because it takes whichever build the processor supports.
  bool Skip() const { return GetParam() == LinkedLibrary::Choice::Avx2 && !engine::ProcessorRunsAvx2(); }
};

TEST_P(InitializeTest, EveryInitialiserAsksForTheAbortFirst) {
  if (Skip()) GTEST_SKIP() << "no AVX2 on this processor";
  LinkedLibrary library(GetParam());
  Engine engine(library);
  engine.Initialize();
  const std::vector<std::string> names = engine.ResolvedNames();

  // Replay the table: each externals initialiser asks for "native_abort" and then its own names.
  std::vector<std::string> expected;
  // The comparison is order-sensitive. The externals initialisers must therefore run in kJobs
  // order, and each one must resolve its names in the order of its calls list.
  for (const JobInfo& job : kJobs) {
    expected.push_back(kAbortName);
    for (uint32_t c = 0; c < job.call_count; ++c)
      expected.push_back(kEngineCallNameList[job.calls[c]]);
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(std::count(names.begin(), names.end(), kAbortName), kJobCount);
  // Every resolved name must be one the engine knows, so no initialiser asks for a name outside
  // kEngineCallNameList.
  const std::set<std::string> known(std::begin(kEngineCallNameList), std::end(kEngineCallNameList));
  for (const std::string& name : names)
    EXPECT_TRUE(known.count(name)) << name;

  // One shared-memory request per statics initialiser that takes the table, all for the same block.
  const auto requests = engine.SharedMemoryRequests();
  EXPECT_EQ(requests.size(), CountTableJobs());
  for (const auto& r : requests) {
    EXPECT_EQ(r.key_low, kTableKeyLow);
    EXPECT_EQ(r.key_high, 0u);
    EXPECT_EQ(r.size, 0x80000u);
    EXPECT_EQ(r.alignment, 16u);
  }
  // The block is fetched by the same key the requests carried. It must exist and sit on the
  // 16-byte alignment that every request asked for.
  void* table = engine.SharedMemory(kTableKeyLow, 0);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(table) % 16, 0u);
}

TEST_P(InitializeTest, SlotsHoldTheChosenVariant) {
  if (Skip()) GTEST_SKIP() << "no AVX2 on this processor";
  LinkedLibrary library(GetParam());
  Engine engine(library);
  engine.Initialize();
  // The Processor choice counts as AVX2 only when CpuIsaLevel() reports 6. At any other level the
  // x64_sse2 table is expected.
  const bool avx2 = GetParam() == LinkedLibrary::Choice::Avx2 ||
                    (GetParam() == LinkedLibrary::Choice::Processor && CpuIsaLevel() == 6);
  const VariantTable& chosen = avx2 ? avx2::kVariantTable : x64_sse2::kVariantTable;
  const VariantTable& other = avx2 ? x64_sse2::kVariantTable : avx2::kVariantTable;
  for (const JobInfo& job : kJobs) {
    ASSERT_NE(ks_JobDispatchSlots[job.slot], nullptr) << job.name;
    EXPECT_EQ(ks_JobDispatchSlots[job.slot], reinterpret_cast<void*>(*chosen.entries[job.slot])) << job.name;
    // Each slot must differ from the unchosen table's entry, which shows that the two builds
    // supply different functions for every job.
    EXPECT_NE(ks_JobDispatchSlots[job.slot], reinterpret_cast<void*>(*other.entries[job.slot])) << job.name;
  }
  auto probe = engine.Entry<int32_t (*)()>("NativeCodeProbe");
  EXPECT_EQ(probe(), 1);
}

TEST_P(InitializeTest, NullAnswerDoesNotDisturbInitialisation) {
  if (Skip()) GTEST_SKIP() << "no AVX2 on this processor";
  LinkedLibrary library(GetParam());
  Engine engine(library);
  // Null answers are set before Initialize, since initialising is what binds the engine calls.
  engine.AnswerNull(EngineCall::GetWorkStealingRange);
  engine.AnswerNull(EngineCall::GetOrCreateSharedMemory);
  engine.Initialize();
  const std::vector<std::string> names = engine.ResolvedNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), kAbortName), kJobCount);
  EXPECT_EQ(EngineCallSlots[uint32_t(EngineCall::GetWorkStealingRange)], nullptr);
  EXPECT_EQ(EngineCallSlots[uint32_t(EngineCall::GetOrCreateSharedMemory)], nullptr);
  // No request is recorded because the shared-memory call itself resolved to null.
  // AllocatorTableSlot is therefore never filled.
  EXPECT_TRUE(engine.SharedMemoryRequests().empty());
  EXPECT_EQ(AllocatorTableSlot, nullptr);
  // Job dispatch slots are filled even with those calls unanswered, and the probe still runs.
  for (const JobInfo& job : kJobs)
    EXPECT_NE(ks_JobDispatchSlots[job.slot], nullptr);
  EXPECT_EQ(engine.Entry<int32_t (*)()>("NativeCodeProbe")(), 1);
}

TEST_P(InitializeTest, StaticsStoreTheProjectorRotation) {
  if (Skip()) GTEST_SKIP() << "no AVX2 on this processor";
  LinkedLibrary library(GetParam());
  Engine engine(library);
  engine.Initialize();
  // The comparisons use exact float equality, so the stored bits must match these literals
  // exactly, not just approximately.
  EXPECT_EQ(BoxProjectorRotation[0], -0.70710677f);
  EXPECT_EQ(BoxProjectorRotation[1], 0.0f);
  EXPECT_EQ(BoxProjectorRotation[2], 0.0f);
  EXPECT_EQ(BoxProjectorRotation[3], 0.70710677f);
}

TEST_P(InitializeTest, ProbesRoundTripTheControlRegister) {
  if (Skip()) GTEST_SKIP() << "no AVX2 on this processor";
  LinkedLibrary library(GetParam());
  Engine engine(library);
  engine.Initialize();
  auto set = engine.Entry<void (*)(uint32_t)>("FloatControlSetProbe");
  auto get = engine.Entry<uint32_t (*)()>("FloatControlGetProbe");
  auto empty = engine.Entry<void (*)()>("EmptyProbe");
  const uint32_t original = get();
  const uint32_t flushing = (original & ~0x6000u) | 0x8040u | 0x6000u;  // flush to zero, round toward zero
  set(flushing);
  EXPECT_EQ(get(), flushing);
  set(original);
  EXPECT_EQ(get(), original);
  empty();
}

TEST_P(InitializeTest, JobsNotBuiltYetAbortWithTheirName) {
  if (Skip()) GTEST_SKIP() << "no AVX2 on this processor";
  LinkedLibrary library(GetParam());
  Engine engine(library);
  engine.Initialize();
  const JobInfo* not_built = nullptr;
  for (const JobInfo& job : kJobs) {
    // The loop keeps overwriting, so the last unbuilt row in table order is the one tested.
    if (!job.built) not_built = &job;
  }
  if (!not_built) GTEST_SKIP() << "every job is built";
  auto entry = engine.Entry<void (*)(void*)>(not_built->name);
  auto abort = engine.Run([&] { entry(nullptr); });
  ASSERT_TRUE(abort.has_value());
  EXPECT_EQ(abort->exception_type, "System.NotImplementedException");
  // The message is the job's table name followed by " is not built yet".
  EXPECT_EQ(abort->message, std::string(not_built->name) + " is not built yet");
}

// Not parameterised: the Processor choice runs on any machine, so the test never needs a skip.
TEST(InitializeAgain, RepeatsEveryStepWithTheSameResult) {
  LinkedLibrary library(LinkedLibrary::Choice::Processor);
  Engine engine(library);
  engine.Initialize();
  const uint32_t vendor = ks_CpuVendorCode, features = ks_CpuFeatureWord;
  std::vector<void*> slots(std::begin(ks_JobDispatchSlots), std::end(ks_JobDispatchSlots));
  engine.Initialize();
  const auto names = engine.ResolvedNames();
  // ResolvedNames and SharedMemoryRequests accumulate over both Initialize calls rather than being
  // reset, so every count doubles.
  EXPECT_EQ(std::count(names.begin(), names.end(), kAbortName), 2 * kJobCount);
  EXPECT_EQ(engine.SharedMemoryRequests().size(), 2 * CountTableJobs());
  // A second pass must rewrite the same dispatch addresses and detect the same vendor and feature
  // word as the first.
  EXPECT_EQ(std::vector<void*>(std::begin(ks_JobDispatchSlots), std::end(ks_JobDispatchSlots)), slots);
  EXPECT_EQ(ks_CpuVendorCode, vendor);
  EXPECT_EQ(ks_CpuFeatureWord, features);
}

INSTANTIATE_TEST_SUITE_P(Variants, InitializeTest,
                         ::testing::Values(LinkedLibrary::Choice::Processor, LinkedLibrary::Choice::X64Sse2,
                                           LinkedLibrary::Choice::Avx2),
                         [](const auto& info) {
                           switch (info.param) {
                             case LinkedLibrary::Choice::Processor:
                               return std::string("Processor");
                             case LinkedLibrary::Choice::X64Sse2:
                               return std::string("X64Sse2");
                             default:
                               return std::string("Avx2");
                           }
                         });

}  // namespace
}  // namespace ks::jobs
