// RowCopyJob on 8 threads: rows land at the slice base plus row times pitch, permuted or not, and
// the padding between destination rows is left alone.
#define KS_VARIANT_NS row_copy_test
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "engine.h"
#include "hashing/hash_jobs.h"
#include "linked_library.h"

namespace {

using ks::engine::LinkedLibrary;

class RowCopy : public testing::TestWithParam<LinkedLibrary::Choice> {
 protected:
  void SetUp() override {
    if (GetParam() == LinkedLibrary::Choice::Avx2 && !ks::engine::ProcessorRunsAvx2()) {
      GTEST_SKIP() << "no AVX2";
    }
    library_ = std::make_unique<LinkedLibrary>(GetParam());
    engine_ = std::make_unique<ks::engine::Engine>(*library_);
    engine_->Initialize();
  }
  std::unique_ptr<LinkedLibrary> library_;
  std::unique_ptr<ks::engine::Engine> engine_;
};

TEST_P(RowCopy, CopiesEveryRowToItsPlace) {
  std::mt19937 rng(8);
  for (bool permute : {false, true}) {
    for (int32_t row_length : {1, 3, 8, 17, 64}) {
      const int32_t rows = 200;
      const uint32_t pitch = uint32_t(row_length) + 5;
      std::vector<uint32_t> source(size_t(rows) * row_length);
      for (auto& v : source) v = rng();
      std::vector<int32_t> permutation(rows);
      std::iota(permutation.begin(), permutation.end(), 0);
      std::shuffle(permutation.begin(), permutation.end(), rng);
      const int32_t slice_base[2] = {0, 11};
      std::vector<uint32_t> destination(11 + size_t(rows) * pitch + 8, 0xdeadbeef);

      ks::jobs::RowCopyData data = {};
      data.permute = permute;
      data.slice = 1;
      data.row_length = row_length;
      data.destination_pitch = pitch;
      data.slice_base = slice_base;
      data.row_permutation = permutation.data();
      data.source = source.data();
      data.destination = destination.data();
      ASSERT_FALSE(engine_->RunParallelFor(engine_->EntryAddress("RowCopyJob"), &data, rows,
                                           ks::engine::ParallelOptions::Stress()));
      std::vector<uint32_t> expected(destination.size(), 0xdeadbeef);
      for (int32_t r = 0; r < rows; ++r) {
        const int32_t s = permute ? permutation[r] : r;
        std::copy_n(source.begin() + size_t(s) * row_length, row_length, expected.begin() + 11 + size_t(r) * pitch);
      }
      EXPECT_EQ(destination, expected) << "permute " << permute << " row length " << row_length;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, RowCopy, testing::Values(LinkedLibrary::Choice::X64Sse2, LinkedLibrary::Choice::Avx2),
                         [](const testing::TestParamInfo<LinkedLibrary::Choice>& info) {
                           return std::string(info.param == LinkedLibrary::Choice::Avx2 ? "avx2" : "x64_sse2");
                         });

}  // namespace
