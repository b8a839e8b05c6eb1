// Screen-tile rasterisation of lights and probe boxes into span blocks: word 0 holds the first
// and last tile row an item covers, word 1 + r the first and last tile column of row r.
#pragma once

#include <cstdint>

#include "jobs/lighting/records.h"

namespace ks::lighting {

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

// Engine services the box path needs: tracked scratch memory and a matrix's rotation.
struct BoxRasterCalls {
  void* (*mallocTracked)(int64_t size, int32_t alignment, int32_t allocator, int32_t one, void* unused);
  void (*freeTracked)(void* block, int32_t allocator);
  void (*matrixRotation)(const float* matrix, float* quaternion);
};

// Sets every word of a block to the empty span.
void ClearSpanBlock(TileRowSpan* block, int32_t words);

// Rasterises one light into a cleared block of at least rows + 1 words.
void RasterizeLight(const TileRasterView& view, const LightRecord& light, TileRowSpan* block);

// Rasterises one box into a cleared block of at least rows + 1 words. Returns false when the
// scratch memory could not be had; the block then stays empty.
bool RasterizeBox(const TileRasterView& view, const ProbeBoxRecord& box, bool rotate, const BoxRasterCalls& calls,
                  TileRowSpan* block);

}  // namespace ks::lighting
