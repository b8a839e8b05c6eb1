// Shared fixtures of the culling family's tests: the stand-in engine per variant, engine-owned maps
// and lists, and small record builders.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "culling/lod_records.h"
#include "engine.h"
#include "linked_library.h"

namespace ks::jobs::test {

using engine::Engine;
using engine::LinkedLibrary;
using engine::ParallelOptions;

// Every test runs once per variant.
class VariantTest : public ::testing::TestWithParam<LinkedLibrary::Choice> {
 protected:
  void SetUp() override {
    if (GetParam() == LinkedLibrary::Choice::Avx2 && !engine::ProcessorRunsAvx2()) GTEST_SKIP();
    library_ = std::make_unique<LinkedLibrary>(GetParam());
    engine_ = std::make_unique<Engine>(*library_);
    engine_->Initialize();
  }
  void TearDown() override {
    if (engine_) {
      EXPECT_TRUE(engine_->Errors().empty());
      EXPECT_TRUE(engine_->allocators().Errors().empty());
    }
    engine_.reset();
    library_.reset();
  }
  Engine& engine() { return *engine_; }

  std::optional<engine::AbortRecord> Parallel(const char* job, void* data, int32_t count,
                                              ParallelOptions options = ParallelOptions::Stress()) {
    return engine_->RunParallelFor(engine_->EntryAddress(job), data, count, options);
  }

 private:
  std::unique_ptr<LinkedLibrary> library_;
  std::unique_ptr<Engine> engine_;
};

inline std::string VariantName(const ::testing::TestParamInfo<LinkedLibrary::Choice>& info) {
  return info.param == LinkedLibrary::Choice::Avx2 ? "avx2" : "x64_sse2";
}

#define KS_CULLING_VARIANTS(Suite) \
  INSTANTIATE_TEST_SUITE_P(        \
      Variants, Suite, ::testing::Values(LinkedLibrary::Choice::X64Sse2, LinkedLibrary::Choice::Avx2), VariantName)

template <typename T>
ArrayView View(std::vector<T>& items) {
  return ArrayView{items.data(), int32_t(items.size()), 0};
}

// An empty engine map (no storage yet) with its free-list heads for eight thread indexes.
struct EmptyMap {
  alignas(64) uint8_t bytes[64 * 9];
  EmptyMap() {
    std::memset(bytes, 0, sizeof bytes);
    for (int t = 0; t < 8; ++t) {
      int32_t empty = -1;
      std::memcpy(bytes + 64 * (t + 1), &empty, 4);
    }
  }
  ConcurrentHashMapData* map() { return reinterpret_cast<ConcurrentHashMapData*>(bytes); }
};

// A list whose buffer comes from the engine (allocator 4), freed by Release.
struct EngineList {
  GrowableList list = {nullptr, 0, 0, kAllocatorPersistent, 0};
  void Release(Engine& engine) {
    if (list.elements) engine.allocators().Free(list.elements, kAllocatorPersistent);
    list = {nullptr, 0, 0, kAllocatorPersistent, 0};
  }
  template <typename T>
  T* As() {
    return static_cast<T*>(list.elements);
  }
};

}  // namespace ks::jobs::test
