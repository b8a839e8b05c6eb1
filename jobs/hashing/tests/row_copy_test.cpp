// RowCopyJob on 8 threads: rows land at the slice base plus row times pitch, permuted or not, and
// the padding between destination rows is left alone.
#define KS_VARIANT_NS row_copy_test
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "allocators/tests/variant_engine_fixture.h"
#include "hashing/hash_jobs.h"

namespace {

// The fixture adds nothing to VariantEngine. KS_BOTH_VARIANTS(RowCopy) at the end instantiates
// each TEST_P once per variant.
class RowCopy : public jobs_test::VariantEngine {};

TEST_P(RowCopy, CopiesEveryRowToItsPlace) {
  std::mt19937 rng(8);
  for (bool permute : {false, true}) {
    for (int32_t row_length : {1, 3, 8, 17, 64}) {
      const int32_t rows = 200;
      // Pitch exceeds the row length by 5, so 5 padding words follow each destination row and must
      // keep 0xdeadbeef. For row_length 3 the pitch is 8, and rows start at 11, 19, 27, and so on.
      const uint32_t pitch = uint32_t(row_length) + 5;
      std::vector<uint32_t> source(size_t(rows) * row_length);
      for (auto& v : source)
        v = rng();
      std::vector<int32_t> permutation(rows);
      std::iota(permutation.begin(), permutation.end(), 0);
      std::shuffle(permutation.begin(), permutation.end(), rng);
      // With data.slice = 1 the expected layout starts every row at slice_base[1] = 11, so a job
      // that used entry 0 would fail the comparison.
      const int32_t slice_base[2] = {0, 11};
      // The vector holds 11 leading words, rows × pitch words and 8 trailing words, all prefilled.
      // Any write outside a row's place therefore shows up as a changed canary.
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
      // There is one work item per row, 200 in all. ASSERT_FALSE requires that the run returns no
      // abort.
      ASSERT_FALSE(engine_->RunParallelFor(engine_->EntryAddress("RowCopyJob"), &data, rows,
                                           ks::engine::ParallelOptions::Stress()));
      std::vector<uint32_t> expected(destination.size(), 0xdeadbeef);
      for (int32_t r = 0; r < rows; ++r) {
        // With permute, destination row r takes source row permutation[r]; without it, row r takes
        // row r.
        const int32_t s = permute ? permutation[r] : r;
        std::copy_n(source.begin() + size_t(s) * row_length, row_length, expected.begin() + 11 + size_t(r) * pitch);
      }
      EXPECT_EQ(destination, expected) << "permute " << permute << " row length " << row_length;
    }
  }
}

KS_BOTH_VARIANTS(RowCopy);

}  // namespace
