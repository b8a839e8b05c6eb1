// Screen-tile rasterisation of lights and probe boxes into span blocks: word 0 holds the first
// and last tile row an item covers, word 1 + r the first and last tile column of row r.
#pragma once

#include <cstdint>

#include "lighting/records.h"

namespace ks::jobs::KS_VARIANT_NS::lighting {

// What the raster paths read of one view.
struct TileRasterView {
  const float* worldToView;            // 16 floats, column-major
  float scaleX, scaleY, biasX, biasY;  // viewport scale and bias
  float tileScaleX, tileScaleY;        // viewport units to tile units
  float invTileScaleY;
  float bottom, top;  // row boundary 0 and the far end of the row-boundary interpolation
  float nearPlane;
  int32_t cols, rows;
  bool orthographic;
};

// Sets every word of a block to the empty span.
void ClearSpanBlock(TileRowSpan* block, int32_t words);

// Rasterises one light into a cleared block of at least rows + 1 words.
void RasterizeLight(const TileRasterView& view, const LightRecord& light, TileRowSpan* block);

// Rasterises one box into a cleared block of at least rows + 1 words, with scratch memory from
// the engine's temporary allocator and, when `rotate` is set, the rotation of the box's matrix
// from the engine. Returns false when the scratch memory could not be had; the block then stays
// empty.
bool RasterizeBox(const TileRasterView& view, const ProbeBoxRecord& box, bool rotate, TileRowSpan* block);

}  // namespace ks::jobs::KS_VARIANT_NS::lighting
