/*
 * Turns per-item depth ranges and per-row tile spans into bit sets. Each depth bin of a view is a
 * block of maskWords + 2 words: a packed first/last light index, a packed first/last box index,
 * then one bit per item. FillDepthBinBatch fills up to 128 bins per call and ExpandTileRow one
 * tile row, so different indices write disjoint words.
 */
#include "lighting/light_lists.h"

#include "math/float_math.h"

namespace ks::jobs::KS_VARIANT_NS::lighting {

int32_t DepthBin(float depth, float scale, float bias, bool orthographic) {
  float key = orthographic ? depth : fmath::Log2(depth);
  float bin = key * scale + bias;
  if (bin >= 2147483648.0f) return 2147483647;
  return fmath::Trunc(bin);
}

namespace {

// The low 16 bits hold the first item and the high 16 the last; from kNoItemRange (first 0xffff,
// last 0), adding item 5 gives first = last = 5.
void AddToRange(uint32_t& word, uint32_t item) {
  uint32_t first = word & 0xffffu, last = word >> 16;
  if (item < first) first = item;
  if (item > last) last = item;
  word = first | (last << 16);
}

}  // namespace

void FillDepthBinBatch(const DepthBinParams& p, int32_t index) {
  if (p.batchesPerView <= 0 || p.binsPerView <= 0 || p.lightCount < 0 || p.boxCount < 0 || p.maskWords < 0) return;
  const int64_t items = int64_t{p.lightCount} + p.boxCount;
  // Every item needs a mask bit, so 40 items need maskWords of at least 2.
  if (items > kMaxItemsPerView || items > int64_t{p.maskWords} * 32) return;
  const int32_t view = index / p.batchesPerView;
  const int32_t batch = index % p.batchesPerView;
  if (view < 0 || view >= p.viewCount || batch < 0) return;
  const int64_t stride = int64_t{p.maskWords} + 2;
  const int64_t h = int64_t{batch} * kBinsPerBatch;
  // This is the batch's last bin, cut at the view's end: with 300 bins per view, batch 2 covers
  // bins 256 to 299.
  const int64_t e = (h + kBinsPerBatch < p.binsPerView ? h + kBinsPerBatch : p.binsPerView) - 1;
  if (e < h) return;
  if ((int64_t{view} * p.binsPerView + e + 1) * stride > p.binWords) return;
  // The ranges hold every view's lights first, then every view's boxes, as the box offset below
  // assumes.
  if (int64_t{p.viewCount} * items > p.rangeCount) return;

  uint32_t* viewBins = p.bins + int64_t{view} * p.binsPerView * stride;
  for (int64_t b = h; b <= e; ++b) {
    viewBins[b * stride] = kNoItemRange;
    viewBins[b * stride + 1] = kNoItemRange;
  }
  auto add = [&](const ItemDepthRange& range, int32_t item, int rangeWord) {
    if (range.min > range.max) return;  // the empty range reaches no bin
    int64_t first = DepthBin(range.min, p.scale, p.bias, p.orthographic);
    int64_t last = DepthBin(range.max, p.scale, p.bias, p.orthographic);
    // Clipping to this batch keeps the batches of one view off each other's bins.
    if (first < h) first = h;
    if (last > e) last = e;
    for (int64_t b = first; b <= last; ++b) {
      uint32_t* bin = viewBins + b * stride;
      AddToRange(bin[rangeWord], static_cast<uint32_t>(item));
      bin[2 + item / 32] |= 1u << (item % 32);
    }
  };
  for (int32_t i = 0; i < p.lightCount; ++i)
    add(p.ranges[int64_t{view} * p.lightCount + i], i, 0);
  const ItemDepthRange* boxRanges = p.ranges + int64_t{p.viewCount} * p.lightCount + int64_t{view} * p.boxCount;
  for (int32_t i = 0; i < p.boxCount; ++i)
    add(boxRanges[i], p.lightCount + i, 1);
}

bool ExpandTileRow(const TileExpandParams& p, int32_t index) {
  const int32_t n = p.itemsPerView;
  // Each item's span block is a leading word followed by one span per row, hence the minimum of
  // rows + 1 words.
  if (p.rows <= 0 || p.cols < 0 || n <= 0 || n > kMaxItemsPerView || p.wordsPerItem < p.rows + 1) return false;
  if (p.maskWordsPerTile < 0 || int64_t{n} > int64_t{p.maskWordsPerTile} * 32) return false;
  const int32_t view = index / p.rows;
  const int32_t row = index % p.rows;
  if (index < 0) return false;
  if ((int64_t{view} + 1) * n * p.wordsPerItem > p.spanWords) return false;
  const int64_t tileBase = (int64_t{view} * p.rows + row) * p.cols;
  if ((tileBase + p.cols) * p.maskWordsPerTile > p.maskWords) return false;

  auto* listed = static_cast<uint16_t*>(MallocTrackedRaw(2 * uint64_t(n), 2, kAllocatorTemp));
  auto* spans = static_cast<TileRowSpan*>(MallocTrackedRaw(4 * uint64_t(n), 2, kAllocatorTemp));
  bool ok = listed && spans;
  if (ok) {
    int32_t count = 0;
    const TileRowSpan* block = p.spans + int64_t{view} * n * p.wordsPerItem + 1 + row;
    for (int32_t j = 0; j < n; ++j) {
      TileRowSpan s = block[int64_t{j} * p.wordsPerItem];
      // A span with max below min means the item misses this row; dropping it keeps the column
      // loop short.
      if (s.max >= s.min) {
        listed[count] = static_cast<uint16_t>(j);
        spans[count] = s;
        ++count;
      }
    }
    for (int32_t x = 0; x < p.cols && count > 0; ++x) {
      uint32_t* mask = p.masks + (tileBase + x) * p.maskWordsPerTile;
      for (int32_t k = 0; k < count; ++k) {
        if (spans[k].min <= x && x <= spans[k].max) mask[listed[k] / 32] |= 1u << (listed[k] % 32);
      }
    }
  }
  // Frees whichever buffer was obtained, even when the other allocation failed.
  if (listed) FreeTracked(listed, kAllocatorTemp);
  if (spans) FreeTracked(spans, kAllocatorTemp);
  return ok;
}

}  // namespace ks::jobs::KS_VARIANT_NS::lighting
