// SegmentSortJob and SegmentMergeJob (and their second instances) against std::sort.
#define KS_VARIANT_NS segment_sort_test
#include "sort_test_support.h"
#include "sorting/sort_jobs.h"

namespace sorting_test {
namespace {

using ks::jobs::SegmentSortData;

class SegmentSort : public VariantEngine {
 protected:
  // Sorts the segments on 8 threads (a few indexes past the end included), then merges them.
  void SortAndMerge(const char* sort_job, const char* merge_job, SegmentSortData* data, int32_t segments) {
    auto sort_abort =
        engine_->RunParallelFor(engine_->EntryAddress(sort_job), data, segments + 3, {.threads = 8, .chunk = 1});
    EXPECT_FALSE(sort_abort.has_value());
    auto merge = engine_->Entry<void (*)(SegmentSortData*)>(merge_job);
    EXPECT_FALSE(engine_->Run([&] { merge(data); }).has_value());
  }
};

TEST_P(SegmentSort, EqualsStdSortOverSizesSegmentLengthsAndPatterns) {
  const int32_t sizes[] = {0, 1, 2, 3, 17, 100, 1000, 4099, 50000};
  const int32_t lengths[] = {1, 3, 16, 17, 64, 1000, 1 << 20};
  uint32_t seed = 1;
  for (int32_t n : sizes) {
    for (int32_t length : lengths) {
      for (Pattern pattern : kAllPatterns) {
        SCOPED_TRACE(testing::Message() << "n " << n << " L " << length << " pattern " << int(pattern));
        const auto keys = MakeKeys(pattern, n, seed++);
        GuardedKeys guarded(keys);
        SegmentSortData data = {};
        data.keys = guarded.data();
        data.count = n;
        data.segment_length = length;
        const int32_t segments = (n + length - 1) / length;
        // Eight threads for the large arrays; the small ones run their job indexes one after another.
        const ks::engine::ParallelOptions options = {.threads = 8, .chunk = 1, .deterministic = n < 4000};
        auto sort_abort =
            engine_->RunParallelFor(engine_->EntryAddress("SegmentSortJob"), &data, segments + 3, options);
        ASSERT_FALSE(sort_abort.has_value());
        // Every segment on its own is what std::sort makes of it.
        auto expected = keys;
        for (int64_t start = 0; start < n; start += length) {
          std::sort(expected.begin() + start, expected.begin() + std::min<int64_t>(n, start + length));
        }
        ASSERT_EQ(guarded.keys(), expected);
        auto merge = engine_->Entry<void (*)(SegmentSortData*)>("SegmentMergeJob");
        ASSERT_FALSE(engine_->Run([&] { merge(&data); }).has_value());
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(guarded.keys(), expected);
        ASSERT_TRUE(guarded.GuardsIntact());
      }
    }
  }
  EXPECT_TRUE(engine_->allocators().LeakReport().empty());
}

TEST_P(SegmentSort, SecondInstancesBehaveTheSame) {
  const auto keys = MakeKeys(Pattern::Random, 3000, 9);
  GuardedKeys first(keys), second(keys);
  SegmentSortData a = {first.data(), 0, {}, 3000, 37, 0};
  SegmentSortData b = {second.data(), 0, {}, 3000, 37, 0};
  SortAndMerge("SegmentSortJob", "SegmentMergeJob", &a, (3000 + 36) / 37);
  SortAndMerge("SegmentSort2Job", "SegmentMerge2Job", &b, (3000 + 36) / 37);
  auto expected = keys;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(first.keys(), expected);
  EXPECT_EQ(second.keys(), expected);
}

// A segment length of 0 or less describes no segments: nothing moves and nothing is allocated.
TEST_P(SegmentSort, RefusesSegmentLengthsOfZeroOrLess) {
  for (int32_t length : {0, -1, INT_MIN}) {
    const auto keys = MakeKeys(Pattern::Reversed, 100, 3);
    GuardedKeys guarded(keys);
    SegmentSortData data = {guarded.data(), 0, {}, 100, length, 0};
    const uint64_t before = engine_->allocators().AllocationCount();
    SortAndMerge("SegmentSortJob", "SegmentMergeJob", &data, 10);
    EXPECT_EQ(guarded.keys(), keys);
    EXPECT_TRUE(guarded.GuardsIntact());
    EXPECT_EQ(engine_->allocators().AllocationCount(), before);
  }
}

// Sizes 2, 3, 4-16 and 17+ take the pair swap, the three-element network, the insertion sort and the
// partition path; equal keys must never keep the partition from moving on.
TEST_P(SegmentSort, IntrosortPathsSortSmallAndHostileRanges) {
  auto introsort =
      GetParam() == LinkedLibrary::Choice::Avx2 ? ks::jobs::avx2::IntrosortRange : ks::jobs::x64_sse2::IntrosortRange;
  for (int32_t n : {2, 3, 4, 15, 16, 17, 18, 33, 1000}) {
    for (Pattern pattern : kAllPatterns) {
      auto keys = MakeKeys(pattern, n, n);
      auto expected = keys;
      std::sort(expected.begin(), expected.end());
      introsort(keys.data(), 0, n - 1);
      EXPECT_EQ(keys, expected) << "n " << n << " pattern " << int(pattern);
    }
  }
}

KS_BOTH_VARIANTS(SegmentSort);

}  // namespace
}  // namespace sorting_test
