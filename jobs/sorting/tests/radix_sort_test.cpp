// The radix chain (histogram, prefix sums, offsets, scatter; four passes) against std::sort.
#define KS_VARIANT_NS radix_sort_test
#include "sort_test_support.h"
#include "sorting/sort_jobs.h"

namespace sorting_test {
namespace {

using ks::jobs::kRadixBatches;
using ks::jobs::kRadixDigits;

// Runs the four passes as the engine does and returns the sorted keys; checks after every pass
// that the finish counter is back to 0 and the histogram is zero again.
class RadixSort : public VariantEngine {
 protected:
  // Each pass runs the four jobs in order on the same histogram, offsets and totals, which are
  // never cleared by the test itself, and then flips which buffer is read. With an even number of
  // passes, the sorted keys end in `a`.
  std::vector<int32_t> Sort(const std::vector<int32_t>& keys, int32_t chunk_size, int threads) {
    const int32_t n = int32_t(keys.size());
    // Rounds the chunk count up, with at least one chunk. For example, n 1000 with chunk_size 256
    // gives 4 chunks. n 0 still gives 1 chunk, so the tables keep one full row.
    const int32_t chunks = std::max(1, (n + chunk_size - 1) / chunk_size);
    // `a` holds the input and `b` the zero-filled scatter target of the same length. Both carry
    // canaries, so a scatter write past either end shows up in GuardsIntact.
    GuardedKeys a(keys), b(std::vector<int32_t>(keys.size(), 0));
    // One row of kRadixDigits counters per chunk, and one offset per counter.
    std::vector<int32_t> histogram(size_t(chunks) * kRadixDigits, 0), offsets(histogram.size(), 0);
    int32_t totals[kRadixBatches] = {};
    int32_t finish_counter = 0;
    int32_t* in = a.data();
    int32_t* out = b.data();
    // Job order is only fixed at one thread. At eight threads the same chain must give the same
    // result without it.
    const ks::engine::ParallelOptions options = {.threads = threads, .chunk = 1, .deterministic = threads == 1};
    for (int32_t pass = 0; pass < 4; ++pass) {
      ks::jobs::RadixHistogramData histogram_data = {};
      histogram_data.pass = pass;
      histogram_data.chunk_size = chunk_size;
      histogram_data.keys = in;
      histogram_data.count = n;
      histogram_data.histogram = histogram.data();
      // An empty result from RunParallelFor means no job aborted; the segment tests read the same
      // result through has_value.
      EXPECT_FALSE(
          engine_->RunParallelFor(engine_->EntryAddress("RadixHistogramJob"), &histogram_data, chunks, options));

      ks::jobs::RadixPrefixSumData prefix = {};
      prefix.pass = pass;
      prefix.chunk_count = chunks;
      prefix.finish_counter = &finish_counter;
      prefix.batch_totals = totals;
      prefix.histogram = histogram.data();
      prefix.offsets = offsets.data();
      EXPECT_FALSE(
          engine_->RunParallelFor(engine_->EntryAddress("RadixPrefixSumJob"), &prefix, kRadixBatches, options));
      // The prefix-sum job must hand back a zero counter and a zeroed histogram. The next pass
      // counts into the same arrays without clearing them, so leftovers would corrupt its digits.
      EXPECT_EQ(finish_counter, 0);
      EXPECT_TRUE(std::all_of(histogram.begin(), histogram.end(), [](int32_t v) { return v == 0; }));

      ks::jobs::RadixOffsetsData offsets_data = {};
      offsets_data.chunk_count = chunks;
      // The per-batch totals written by the prefix-sum job are read back here as the base of each
      // batch.
      offsets_data.batch_bases = totals;
      offsets_data.offsets = offsets.data();
      EXPECT_FALSE(
          engine_->RunParallelFor(engine_->EntryAddress("RadixOffsetsJob"), &offsets_data, kRadixBatches, options));

      ks::jobs::RadixScatterData scatter = {};
      scatter.pass = pass;
      scatter.chunk_size = chunk_size;
      scatter.keys = in;
      scatter.count = n;
      scatter.offsets = offsets.data();
      scatter.output = out;
      EXPECT_FALSE(engine_->RunParallelFor(engine_->EntryAddress("RadixScatterJob"), &scatter, chunks, options));
      // The output of this pass becomes the input of the next one.
      std::swap(in, out);
    }
    EXPECT_TRUE(a.GuardsIntact());
    EXPECT_TRUE(b.GuardsIntact());
    return a.keys();  // four passes: the result is back in the first buffer
  }
};

TEST_P(RadixSort, EqualsStdSortAtOneAndEightThreads) {
  struct Case {
    int threads;
    std::vector<int32_t> sizes, chunks;
    std::vector<Pattern> patterns;
  };
  const Case cases[] = {
      {1, {0, 1, 2, 255, 256, 1000, 65537}, {1, 7, 256, 4096}, {std::begin(kAllPatterns), std::end(kAllPatterns)}},
      {8, {1000, 65537}, {61, 4096}, {Pattern::Random, Pattern::AllEqual, Pattern::Extremes}},
  };
  // The seed advances for every case, so no two arrays in the loop share random data.
  uint32_t seed = 5;
  for (const Case& c : cases) {
    for (int32_t n : c.sizes) {
      for (int32_t chunk : c.chunks) {
        // With one thread, 1000 keys at chunk 7 gives 142 chunks and runs, while 65537 at chunk 7
        // gives 9362 and is skipped. With eight threads, 65537 at chunk 61 gives 1074 and is
        // skipped.
        if (n / chunk > 300) continue;  // keeps the tables small
        for (Pattern pattern : c.patterns) {
          SCOPED_TRACE(testing::Message()
                       << c.threads << " threads, n " << n << " chunk " << chunk << " pattern " << int(pattern));
          auto keys = MakeKeys(pattern, n, seed++);
          // INT_MAX first and INT_MIN last: every array of two or more keys holds both extremes,
          // each at the end it must leave.
          if (n >= 2) {
            keys[0] = INT_MAX;
            keys[n - 1] = INT_MIN;
          }
          auto expected = keys;
          std::sort(expected.begin(), expected.end());
          // ASSERT stops the test at the first mismatch, and the trace names its case.
          ASSERT_EQ(Sort(keys, chunk, c.threads), expected);
        }
      }
    }
  }
}

// Offsets that do not belong to the keys (a histogram of other keys) must not send a write
// outside the output.
TEST_P(RadixSort, ScatterKeepsWritesInsideTheOutput) {
  const std::vector<int32_t> keys = {5, 6, 7, 8};
  GuardedKeys output(std::vector<int32_t>(4, 0));
  std::vector<int32_t> offsets(kRadixDigits, 0);
  // With pass left at 0, each key here reads offsets at its own value. Key 5 points before the
  // output, key 6 one past its end, and key 7 far beyond it. Only key 8, at 3, lands inside.
  offsets[5] = -3;
  offsets[6] = 4;
  offsets[7] = 1 << 30;
  offsets[8] = 3;
  ks::jobs::RadixScatterData scatter = {};
  scatter.chunk_size = 4;
  scatter.keys = keys.data();
  scatter.count = 4;
  scatter.offsets = offsets.data();
  scatter.output = output.data();
  EXPECT_FALSE(engine_->RunParallelFor(engine_->EntryAddress("RadixScatterJob"), &scatter, 1, {.threads = 1}));
  EXPECT_TRUE(output.GuardsIntact());
  // Only the in-range write is kept; the three stray keys must leave their slots at zero and the
  // canaries untouched.
  EXPECT_EQ(output.keys(), (std::vector<int32_t>{0, 0, 0, 8}));
}

KS_BOTH_VARIANTS(RadixSort);

}  // namespace
}  // namespace sorting_test
