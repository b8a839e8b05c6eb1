/*
 * Clears span blocks and hands each light to the orthographic or perspective raster path, chosen
 * by the view's projection flag.
 */
#include "lighting/tile_raster.h"

#include "lighting/span_block.h"

namespace ks::jobs::KS_VARIANT_NS::lighting {

void ClearSpanBlock(TileRowSpan* block, int32_t words) {
  for (int32_t i = 0; i < words; ++i)
    block[i] = kEmptySpan;
}

void RasterizeLight(const TileRasterView& view, const LightRecord& light, TileRowSpan* block) {
  // Only the view's flag picks the path; the light's type is not looked at here.
  if (view.orthographic) {
    RasterizeOrthographicLight(view, light, block);
  } else {
    RasterizePerspectiveLight(view, light, block);
  }
}

}  // namespace ks::jobs::KS_VARIANT_NS::lighting
