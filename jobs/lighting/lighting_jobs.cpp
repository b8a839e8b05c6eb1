// The five lighting jobs: depth ranges of lights and probe boxes, tile rasterisation, depth bins
// and per-tile item lists. Each job index writes only its own output, so no job takes a lock.
#include "frame/variant.h"
#include "lighting/depth_range.h"
#include "lighting/light_lists.h"
#include "lighting/records.h"
#include "lighting/tile_raster.h"

namespace ks::jobs::KS_VARIANT_NS {

using jobs::lighting::LightDepthBinData;
using jobs::lighting::LightDepthRangeData;
using jobs::lighting::LightTileExpandData;
using jobs::lighting::LightTileRasterData;
using jobs::lighting::ProbeBoxDepthRangeData;
using namespace lighting;

namespace {

// Splits job index i into (view, item); false when the index or the item count is unusable.
bool SplitIndex(int32_t i, int32_t items, int32_t& view, int32_t& item) {
  // A zero or negative item count would divide by zero below, so it is refused first.
  if (items <= 0 || i < 0) return false;
  // Example: 10 items per view and i = 23 give view 2, item 3.
  view = i / items;
  item = i % items;
  // Views at or past kMaxViews are rejected before any per-view array is indexed.
  return view < jobs::lighting::kMaxViews;
}

}  // namespace

// Output slot i is view × lights + item, the per-view light layout that FillDepthBinBatch reads;
// each index that ForEachStolenIndex hands this job is handled on its own.
void LightDepthRangeJob(LightDepthRangeData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const auto* lights = static_cast<const LightRecord*>(data->lights.elements);
  auto* output = static_cast<ItemDepthRange*>(data->output.elements);
  ForEachStolenIndex(ranges, job_index, [&](int32_t i) {
    int32_t view, item;
    // Indices past the output array are dropped rather than written.
    if (!SplitIndex(i, data->lights.length, view, item) || i >= data->output.length) return;
    output[i] = LightDepthRange(lights[item], data->worldToView[view]);
  });
}

// Box ranges go to their own output in the same view-major order, view × boxes + item.
void ProbeBoxDepthRangeJob(ProbeBoxDepthRangeData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const auto* boxes = static_cast<const ProbeBoxRecord*>(data->boxes.elements);
  auto* output = static_cast<ItemDepthRange*>(data->output.elements);
  ForEachStolenIndex(ranges, job_index, [&](int32_t i) {
    int32_t view, item;
    if (!SplitIndex(i, data->boxes.length, view, item) || i >= data->output.length) return;
    // The identity rotation (x, y, z, w) is used unless boxRotation is set; in that case w is
    // zeroed and q is passed to GetMatrixRotation with a local copy of the box's matrix.
    float q[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    if (data->boxRotation) {
      float matrix[16];
      CopyBytes(matrix, boxes[item].matrix, sizeof matrix);
      q[3] = 0.0f;
      GetMatrixRotation(matrix, q);
    }
    output[i] = ProbeBoxDepthRange(boxes[item], data->worldToView[view], q);
  });
}

// Each item owns a block of wordsPerItem spans at i × wordsPerItem, the layout ExpandTileRow reads
// per row; the grid check is made once for all indices.
void LightTileRasterJob(LightTileRasterData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const auto* lights = static_cast<const LightRecord*>(data->lights.elements);
  const auto* boxes = static_cast<const ProbeBoxRecord*>(data->boxes.elements);
  auto* spans = static_cast<TileRowSpan*>(data->spans.elements);
  const int32_t words = data->wordsPerItem;
  const int32_t cols = data->tileCount[0], rows = data->tileCount[1];
  // A block must hold the row range and one word per row; tile indices are 16-bit.
  const bool gridUsable = rows > 0 && cols > 0 && rows <= 32767 && cols <= 32767 && words >= rows + 1;
  ForEachStolenIndex(ranges, job_index, [&](int32_t i) {
    int32_t view, item;
    if (words <= 0 || !SplitIndex(i, data->itemsPerView, view, item)) return;
    // Example: 4 words per item and i = 5 put the block at spans 20 to 23.
    const int64_t start = int64_t{i} * words;
    if (start + words > data->spans.length) return;  // the block would not fit: leave the array alone
    TileRowSpan* block = spans + start;
    // The block is cleared before the grid check, so an unusable grid still leaves it cleared
    // rather than holding older contents.
    ClearSpanBlock(block, words);
    if (!gridUsable) return;
    // Per-view values are picked by view; the scales, near plane and orthographic flag are shared
    // by all views.
    const TileRasterView rasterView = {data->worldToView[view],
                                       data->viewport[view][0],
                                       data->viewport[view][1],
                                       data->viewport[view][2],
                                       data->viewport[view][3],
                                       data->tileScale[0],
                                       data->tileScale[1],
                                       data->inverseTileScale[1],
                                       data->viewPlaneBottom[view],
                                       data->viewPlaneTop[view],
                                       data->nearPlane,
                                       cols,
                                       rows,
                                       data->orthographic != 0};
    // Items are lights first, then boxes: with 4 lights, item 6 is box 2.
    if (item >= data->lights.length) {
      // An item past the boxes array (a view with more items than lights and boxes) stays empty.
      const int64_t box = int64_t(item) - data->lights.length;
      if (box >= data->boxes.length) return;
      RasterizeBox(rasterView, boxes[box], data->boxRotation != 0, block);
    } else {
      RasterizeLight(rasterView, lights[item], block);
    }
  });
}

// There is one index per depth-bin batch; FillDepthBinBatch checks every size itself, so an
// inconsistent record writes nothing.
void LightDepthBinJob(LightDepthBinData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const DepthBinParams params = {static_cast<uint32_t*>(data->bins.elements),
                                 data->bins.length,
                                 static_cast<const ItemDepthRange*>(data->ranges.elements),
                                 data->ranges.length,
                                 data->binScale,
                                 data->binBias,
                                 data->binsPerView,
                                 data->maskWordsPerBin,
                                 data->lightCount,
                                 data->boxCount,
                                 data->batchesPerView,
                                 data->viewCount,
                                 data->orthographic != 0};
  // FillDepthBinBatch splits the index into view and batch itself, so no SplitIndex is needed
  // here.
  ForEachStolenIndex(ranges, job_index, [&](int32_t i) { FillDepthBinBatch(params, i); });
}

void LightTileExpandJob(LightTileExpandData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const TileExpandParams params = {static_cast<const TileRowSpan*>(data->spans.elements),
                                   data->spans.length,
                                   static_cast<uint32_t*>(data->masks.elements),
                                   data->masks.length,
                                   data->wordsPerItem,
                                   data->itemsPerView,
                                   data->maskWordsPerTile,
                                   data->cols,
                                   data->rows};
  // There is one index per view tile row; a row that fails ExpandTileRow's checks or its scratch
  // allocation keeps its masks unchanged.
  ForEachStolenIndex(ranges, job_index, [&](int32_t i) { ExpandTileRow(params, i); });
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(LightDepthRangeJob)
KS_JOB_ENTRY(ProbeBoxDepthRangeJob)
KS_JOB_ENTRY(LightTileRasterJob)
KS_JOB_ENTRY(LightDepthBinJob)
KS_JOB_ENTRY(LightTileExpandJob)
