// Per-bin and per-tile item bit sets: which lights and probe boxes reach each depth bin and
// each screen tile of a view. Items are numbered per view, lights first, then boxes.
#pragma once

#include <cstdint>

#include "lighting/records.h"

namespace ks::jobs::KS_VARIANT_NS::lighting {

constexpr int32_t kBinsPerBatch = 128;
constexpr int32_t kMaxItemsPerView = 32768;  // item indices are 16-bit
constexpr uint32_t kNoItemRange = 0x0000ffffu;

struct DepthBinParams {
  uint32_t* bins;
  int64_t binWords;
  const ItemDepthRange* ranges;
  int64_t rangeCount;
  float scale, bias;
  int32_t binsPerView;
  int32_t maskWords;  // M
  int32_t lightCount, boxCount;
  int32_t batchesPerView;
  int32_t viewCount;
  bool orthographic;
};

// Bin of a depth: its base-2 logarithm (or the depth itself in orthographic views) scaled and
// biased, truncated; NaN gives -2147483648 and a value past the top saturates.
int32_t DepthBin(float depth, float scale, float bias, bool orthographic);

// Fills the bins of one batch (index = view × batches per view + batch). Writes nothing when the
// record is inconsistent (masks too small for the items, arrays too short, no batches).
void FillDepthBinBatch(const DepthBinParams& params, int32_t index);

struct TileExpandParams {
  const TileRowSpan* spans;
  int64_t spanWords;
  uint32_t* masks;
  int64_t maskWords;
  int32_t wordsPerItem;      // W
  int32_t itemsPerView;      // n
  int32_t maskWordsPerTile;  // g
  int32_t cols, rows;
};

// Sets the bits of every item in the tiles of one row (index = view × rows + row). Returns false
// when it wrote nothing because the record is inconsistent or scratch memory was refused. The
// item list is compacted in scratch memory from the engine's temporary allocator.
bool ExpandTileRow(const TileExpandParams& params, int32_t index);

}  // namespace ks::jobs::KS_VARIANT_NS::lighting
