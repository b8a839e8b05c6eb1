/*
 * Tests the two list builders against brute-force references. FillDepthBinBatch writes a light
 * index range and a box index range per depth bin, followed by a bitmask of items. ExpandTileRow
 * turns each item's per-row column spans into per-tile bitmasks. Random rounds compare whole
 * arrays. Worked cases pin exact words. Refusal cases fill the buffers with a pattern and expect
 * it to be left unchanged. The tile tests also use the StandIn engine's allocators to check that
 * every row releases its temporary scratch, even when an allocation fails.
 */
#include "lighting/light_lists.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "lighting_fixtures.h"

namespace ks::jobs::KS_VARIANT_NS::lighting {
namespace {

// Brute force: every bin of every view against every item, straight from the definition.
std::vector<uint32_t> ReferenceBins(const DepthBinParams& p, const std::vector<ItemDepthRange>& ranges) {
  // Each bin holds two header words (light index range and box index range) followed by its mask
  // words.
  const int64_t stride = p.maskWords + 2;
  std::vector<uint32_t> bins(size_t(p.viewCount) * p.binsPerView * stride, 0);
  for (int v = 0; v < p.viewCount; ++v) {
    for (int b = 0; b < p.binsPerView; ++b) {
      // Bins beyond the last batch are left zero, because no call of FillDepthBinBatch writes
      // them.
      if (b >= p.batchesPerView * kBinsPerBatch) continue;  // no batch covers it
      uint32_t* bin = &bins[(size_t(v) * p.binsPerView + b) * stride];
      // The min/max merge below assumes that kNoItemRange's low half is no smaller, and its high
      // half no larger, than any item index.
      bin[0] = bin[1] = kNoItemRange;
      for (int i = 0; i < p.lightCount + p.boxCount; ++i) {
        bool light = i < p.lightCount;
        // Ranges hold every view's lights view-major, then every view's boxes. Box b of view v is
        // item lightCount + b.
        ItemDepthRange r =
            light ? ranges[size_t(v) * p.lightCount + i]
                  : ranges[size_t(p.viewCount) * p.lightCount + size_t(v) * p.boxCount + (i - p.lightCount)];
        // An inverted range, such as a light without range (FLT_MAX, 0), reaches no bin.
        if (r.min > r.max) continue;
        auto binOf = [&](float t) {
          // In perspective mode a depth of 0 gives -infinity and a negative depth gives NaN. Both
          // end up as INT32_MIN below.
          double key = p.orthographic ? t : (t == 0 ? -INFINITY : std::log2(double(t)));
          double x = key * p.scale + p.bias;
          if (std::isnan(x)) return -2147483648.0;
          // The value saturates to the int32 range before truncating toward zero, which matches
          // DepthBin's tested behaviour.
          return std::trunc(std::clamp(x, -2147483648.0, 2147483647.0));
        };
        if (binOf(r.min) <= b && b <= binOf(r.max)) {
          uint32_t& word = bin[light ? 0 : 1];
          // A header word packs the first index in its low 16 bits and the last in its high 16
          // bits. For example, lights 3 and 7 give 0x00070003.
          uint32_t first = std::min<uint32_t>(word & 0xffff, i), last = std::max<uint32_t>(word >> 16, i);
          word = first | last << 16;
          // Item i sets bit i % 32 of mask word i / 32.
          bin[2 + i / 32] |= 1u << (i % 32);
        }
      }
    }
  }
  return bins;
}

TEST(LightDepthBins, EqualBruteForceOnRandomRanges) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> depth(0.0f, 60.0f), u01(0, 1);
  for (int round = 0; round < 60; ++round) {
    DepthBinParams p{};
    p.viewCount = 1 + round % 2;
    p.lightCount = int32_t(rng() % 90);
    p.boxCount = int32_t(rng() % 40);
    // Enough mask words for all items, sometimes with one spare word.
    p.maskWords = (p.lightCount + p.boxCount + 31) / 32 + int32_t(rng() % 2);
    p.binsPerView = 1 + int32_t(rng() % 400);
    p.batchesPerView = (p.binsPerView + kBinsPerBatch - 1) / kBinsPerBatch;
    p.orthographic = round % 3 == 0;
    p.scale = p.orthographic ? p.binsPerView / 60.0f : p.binsPerView / 6.0f;
    // The bias equals the scale, so bin = scale·(log2 t + 1). For example, depth 0.5 falls in bin
    // 0.
    p.bias = p.orthographic ? 0.0f : -p.scale * -1.0f;
    std::vector<ItemDepthRange> ranges(size_t(p.viewCount) * (p.lightCount + p.boxCount));
    for (auto& r : ranges) {
      float a = depth(rng), b = depth(rng);
      r = {std::min(a, b), std::max(a, b)};
      if (u01(rng) < 0.1f) r = {3.4028235e38f, 0.0f};  // a light without range
      if (u01(rng) < 0.05f) r.min = 0.0f;
      if (u01(rng) < 0.05f) r.min = -2.0f;  // a box around the eye
    }
    std::vector<uint32_t> bins(size_t(p.viewCount) * p.binsPerView * (p.maskWords + 2), 0);
    p.bins = bins.data();
    p.binWords = int64_t(bins.size());
    p.ranges = ranges.data();
    p.rangeCount = int64_t(ranges.size());
    // Batch indices run over views × batches per view.
    for (int i = 0; i < p.viewCount * p.batchesPerView; ++i)
      FillDepthBinBatch(p, i);
    ASSERT_EQ(bins, ReferenceBins(p, ranges)) << "round " << round;
  }
}

TEST(LightDepthBins, WorkedCases) {
  // Lights 3 and 7 reach bin 1 only; light 5 has no range; box 8 (item 8) reaches bin 0.
  std::vector<ItemDepthRange> ranges(9, ItemDepthRange{3.4028235e38f, 0.0f});
  ranges[3] = {1.0f, 1.5f};
  ranges[7] = {1.2f, 1.9f};
  ranges[8] = {-1.0f, 0.5f};
  std::vector<uint32_t> bins(4 * 3, 0);
  // Fields in order: 9 ranges, scale 1, bias 0, 4 bins, 1 mask word, 8 lights, 1 box, 1 batch, 1
  // view, orthographic. Box 8 (-1, 0.5) truncates to bins -1..0, so it marks bin 0 only.
  DepthBinParams p{bins.data(), int64_t(bins.size()), ranges.data(), 9, 1.0f, 0.0f, 4, 1, 8, 1, 1, 1, true};
  FillDepthBinBatch(p, 0);
  EXPECT_EQ(bins[0 * 3 + 0], kNoItemRange);
  EXPECT_EQ(bins[0 * 3 + 1], 0x00080008u);
  EXPECT_EQ(bins[0 * 3 + 2], 1u << 8);
  EXPECT_EQ(bins[1 * 3 + 0], 0x00070003u);
  EXPECT_EQ(bins[1 * 3 + 2], (1u << 3) | (1u << 7));
  EXPECT_EQ(bins[2 * 3 + 0], kNoItemRange);
  EXPECT_EQ(bins[2 * 3 + 2], 0u);

  // Perspective: a range from depth 0 starts at the batch's first bin; (FLT_MAX, 0) reaches none.
  std::vector<ItemDepthRange> perspective = {{0.0f, 1.0f}, {3.4028235e38f, 0.0f}};
  std::vector<uint32_t> pbins(200 * 3, 0);
  DepthBinParams pp{pbins.data(), int64_t(pbins.size()), perspective.data(), 2, 10.0f, 150.0f, 200, 1, 2, 0, 2, 1,
                    false};
  // Depth 0 maps to INT32_MIN. Depth 1 gives log2 1 · 10 + 150 = 150, so item 0 covers bins 128 to
  // 150.
  FillDepthBinBatch(pp, 1);  // bins 128..199
  for (int b = 128; b < 200; ++b) {
    EXPECT_EQ(pbins[b * 3 + 0], b <= 150 ? 0x00000000u : kNoItemRange) << b;
    EXPECT_EQ(pbins[b * 3 + 2], b <= 150 ? 1u : 0u) << b;
  }
  EXPECT_EQ(pbins[0], 0u) << "batch 1 leaves batch 0 alone";
}

TEST(LightDepthBins, RefusesInconsistentRecordsAndSaturates) {
  // The arguments are depth, scale, bias and the orthographic flag. 1e40 saturates to INT32_MAX.
  EXPECT_EQ(DepthBin(1e30f, 1e10f, 0.0f, true), 2147483647);
  EXPECT_EQ(DepthBin(-1e30f, 1e10f, 0.0f, true), INT32_MIN);
  EXPECT_EQ(DepthBin(0.0f, 1.0f, 0.0f, false), INT32_MIN);
  EXPECT_EQ(DepthBin(-1.0f, 1.0f, 0.0f, false), INT32_MIN);
  // log2 8 = 3, and 3 · 2 + 1 = 7.
  EXPECT_EQ(DepthBin(8.0f, 2.0f, 1.0f, false), 7);

  std::vector<ItemDepthRange> ranges(40, ItemDepthRange{0.0f, 100.0f});
  // The extra last word is a canary. The 0xdeadbeef fill shows any word that gets written.
  std::vector<uint32_t> bins(8 * 3 + 1, 0xdeadbeef);
  DepthBinParams p{bins.data(), 8 * 3, ranges.data(), 40, 1.0f, 0.0f, 8, 1, 40, 0, 1, 1, true};
  // 40 items need two mask words but only one is given, so the whole batch is refused.
  FillDepthBinBatch(p, 0);  // 40 items do not fit one mask word
  for (uint32_t w : bins)
    EXPECT_EQ(w, 0xdeadbeefu);
  p.lightCount = 32;
  p.batchesPerView = 0;  // no batches: no division by zero, nothing written
  FillDepthBinBatch(p, 0);
  for (uint32_t w : bins)
    EXPECT_EQ(w, 0xdeadbeefu);
  p.batchesPerView = 1;
  p.binWords = 8 * 3 - 1;  // the array is one word short of the batch
  FillDepthBinBatch(p, 0);
  for (uint32_t w : bins)
    EXPECT_EQ(w, 0xdeadbeefu);
  p.binWords = 8 * 3;
  FillDepthBinBatch(p, 0);
  EXPECT_EQ(bins[8 * 3], 0xdeadbeefu) << "canary after the last bin";
  // In bin 7, lights 0..31 all reach the last bin, giving first 0 and last 31.
  EXPECT_EQ(bins[7 * 3 + 0], 0x001f0000u);
}

// Brute force: every tile of every row against every item's span.
std::vector<uint32_t> ReferenceMasks(const TileExpandParams& p, int views) {
  // Masks are laid out view, row, column, then maskWordsPerTile words per tile.
  std::vector<uint32_t> masks(size_t(views) * p.rows * p.cols * p.maskWordsPerTile, 0);
  for (int v = 0; v < views; ++v)
    for (int r = 0; r < p.rows; ++r)
      for (int x = 0; x < p.cols; ++x)
        for (int j = 0; j < p.itemsPerView; ++j) {
          // Word 0 of an item's block is its row range, so row r reads word 1 + r.
          TileRowSpan s = p.spans[(size_t(v) * p.itemsPerView + j) * p.wordsPerItem + 1 + r];
          // The span is inclusive. The empty span (32767, -32768) matches no column, and
          // out-of-grid ends are simply never reached by x.
          if (s.min <= x && x <= s.max) {
            masks[((size_t(v) * p.rows + r) * p.cols + x) * p.maskWordsPerTile + j / 32] |= 1u << (j % 32);
          }
        }
  return masks;
}

TEST(LightTileLists, EqualBruteForceAndBalanceTheirScratch) {
  // The StandIn engine's allocators count live temporary allocations and record errors.
  test::StandIn standIn;
  std::mt19937 rng(9);
  for (int round = 0; round < 40; ++round) {
    TileExpandParams p{};
    const int views = 1 + round % 2;
    p.cols = 1 + int32_t(rng() % 70);
    p.rows = 1 + int32_t(rng() % 40);
    p.itemsPerView = 1 + int32_t(rng() % 100);
    p.wordsPerItem = p.rows + 1 + int32_t(rng() % 3);
    p.maskWordsPerTile = (p.itemsPerView + 31) / 32;
    std::vector<TileRowSpan> spans(size_t(views) * p.itemsPerView * p.wordsPerItem, kEmptySpan);
    for (auto& s : spans) {
      if (rng() % 3 == 0) continue;
      // Span ends may fall up to two columns outside the grid on either side.
      int a = int(rng() % (p.cols + 4)) - 2, b = int(rng() % (p.cols + 4)) - 2;
      s = {int16_t(std::min(a, b)), int16_t(std::max(a, b))};
    }
    std::vector<uint32_t> masks(size_t(views) * p.rows * p.cols * p.maskWordsPerTile + 1, 0);
    masks.back() = 0xfeedface;
    p.spans = spans.data();
    p.spanWords = int64_t(spans.size());
    p.masks = masks.data();
    // maskWords leaves out the canary, so any write past the stated size would overwrite it.
    p.maskWords = int64_t(masks.size()) - 1;
    for (int i = 0; i < views * p.rows; ++i)
      ASSERT_TRUE(ExpandTileRow(p, i));
    EXPECT_EQ(masks.back(), 0xfeedfaceu);
    masks.pop_back();
    ASSERT_EQ(masks, ReferenceMasks(p, views)) << "round " << round;
    // Every call releases its temporary scratch.
    EXPECT_EQ(standIn.engine.allocators().LiveCount(kAllocatorTemp), 0u);
  }
  EXPECT_TRUE(standIn.engine.allocators().Errors().empty());
}

TEST(LightTileLists, RefusesBadRecordsAndFailedScratch) {
  test::StandIn standIn;
  std::vector<TileRowSpan> spans(3 * 5, TileRowSpan{0, 3});
  std::vector<uint32_t> masks(4 * 4, 0);
  // Fields in order: 15 span words, 16 mask words, 5 words per item, 3 items, 1 mask word per
  // tile, 4 columns, 4 rows. Every span {0, 3} covers the whole row.
  TileExpandParams p{spans.data(), 15, masks.data(), 16, 5, 3, 1, 4, 4};
  struct Case {
    const char* what;
    void (*spoil)(TileExpandParams&);
  } cases[] = {
      {"no items", [](TileExpandParams& q) { q.itemsPerView = 0; }},
      {"no rows", [](TileExpandParams& q) { q.rows = 0; }},
      {"blocks shorter than the rows", [](TileExpandParams& q) { q.wordsPerItem = 4; }},
      {"masks too small for the items", [](TileExpandParams& q) { q.itemsPerView = 40, q.maskWordsPerTile = 1; }},
      {"span array too short", [](TileExpandParams& q) { q.spanWords = 14; }},
      {"mask array too short", [](TileExpandParams& q) { q.maskWords = 15; }},
  };
  for (const Case& c : cases) {
    TileExpandParams q = p;
    c.spoil(q);
    EXPECT_FALSE(ExpandTileRow(q, 3)) << c.what;  // the last row: the one a short mask array cuts off
    for (uint32_t w : masks)
      ASSERT_EQ(w, 0u) << c.what;
  }
  // The next allocation fails, so the row must be refused with nothing written and any scratch
  // already taken must be released.
  standIn.engine.allocators().FailNextAllocations(1);
  EXPECT_FALSE(ExpandTileRow(p, 0));
  for (uint32_t w : masks)
    EXPECT_EQ(w, 0u);
  EXPECT_EQ(standIn.engine.allocators().LiveCount(kAllocatorTemp), 0u) << "the scratch that was had is released";
  EXPECT_TRUE(ExpandTileRow(p, 3));
  // Tile (row 3, column 0) holds items 0, 1 and 2, which is bits 0 to 2 = 7.
  EXPECT_EQ(masks[3 * 4 + 0], 7u);
}

}  // namespace
}  // namespace ks::jobs::KS_VARIANT_NS::lighting
