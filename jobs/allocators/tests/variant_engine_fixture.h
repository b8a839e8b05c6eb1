// Shared by the tests of the hashing, sorting, allocator and container jobs: a fixture that runs each
// test once per variant on a fresh stand-in engine with the jobs linked in.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine.h"
#include "linked_library.h"

namespace jobs_test {

using ks::engine::LinkedLibrary;

class VariantEngine : public testing::TestWithParam<LinkedLibrary::Choice> {
 protected:
  void SetUp() override {
    if (GetParam() == LinkedLibrary::Choice::Avx2 && !ks::engine::ProcessorRunsAvx2()) {
      GTEST_SKIP() << "no AVX2";
    }
    library_ = std::make_unique<LinkedLibrary>(GetParam());
    engine_ = std::make_unique<ks::engine::Engine>(*library_);
    engine_->Initialize();
  }
  void TearDown() override {
    if (engine_) {
      EXPECT_TRUE(engine_->Errors().empty());
      EXPECT_TRUE(engine_->allocators().Errors().empty());
    }
  }
  std::unique_ptr<LinkedLibrary> library_;
  std::unique_ptr<ks::engine::Engine> engine_;
};

inline std::string VariantName(const testing::TestParamInfo<LinkedLibrary::Choice>& info) {
  return info.param == LinkedLibrary::Choice::Avx2 ? "avx2" : "x64_sse2";
}

}  // namespace jobs_test

// Runs every TEST_P of a VariantEngine suite in both variants.
#define KS_BOTH_VARIANTS(Suite)                                                                               \
  INSTANTIATE_TEST_SUITE_P(                                                                                   \
      Variants, Suite,                                                                                        \
      testing::Values(::jobs_test::LinkedLibrary::Choice::X64Sse2, ::jobs_test::LinkedLibrary::Choice::Avx2), \
      ::jobs_test::VariantName)
