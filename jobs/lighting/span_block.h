// The span operations shared by the three raster paths (perspective, orthographic, box).
#pragma once

#include "lighting/tile_raster.h"
#include "math/float_math.h"

namespace ks::jobs::KS_VARIANT_NS::lighting {

// One item's block while it is rasterised; the row range is the working state of the item.
struct SpanBlock {
  const TileRasterView& view;
  TileRowSpan* words;
  TileRowSpan rowRange = kEmptySpan;
  // Lowest and highest marked row position in tile units, before truncation and clamping.
  float lowestRow = fmath::kFloatMax;
  float highestRow = -fmath::kFloatMax;

  // Widens the row range by the point's row, clamped into the grid. A point on a grid row marks
  // its column clamped into the grid: an item that leaves the grid sideways still covers the
  // edge tile. A point above or below the grid marks no column; the sweep then takes the grid
  // edge's boundary instead.
  void MarkTilePoint(float u, float v) {
    float tileV = (v * view.scaleY + view.biasY) * view.tileScaleY;
    // Clamped in float first: a column far outside the grid would truncate to the integer minimum
    // and mark column 0 for a point far to the right.
    float tileU = (u * view.scaleX + view.biasX) * view.tileScaleX;
    const float lastColumn = static_cast<float>(view.cols - 1);
    tileU = tileU > lastColumn ? lastColumn : tileU;
    tileU = tileU < 0.0f ? 0.0f : tileU;
    int32_t c = fmath::Trunc(tileU);
    int32_t r = fmath::Trunc(tileV);
    if (tileV < lowestRow) lowestRow = tileV;
    if (tileV > highestRow) highestRow = tileV;
    int32_t clamped = r < view.rows - 1 ? r : view.rows - 1;
    MergeValue(rowRange, clamped > 0 ? clamped : 0);
    if (r >= 0 && r < view.rows) {
      int32_t cc = c < view.cols - 1 ? c : view.cols - 1;
      MergeValue(words[1 + r], cc > 0 ? cc : 0);
    }
  }

  // Column of u clamped into the grid; NaN takes the last column.
  int32_t PlaneColumn(float u) const {
    float t = (u * view.scaleX + view.biasX) * view.tileScaleX;
    float last = static_cast<float>(view.cols - 1);
    t = t < last ? t : last;
    t = t > 0.0f ? t : 0.0f;
    return fmath::Trunc(t);
  }

  // Adds the plane column of u to a boundary's span. A u that is not a number (the boundary plane
  // misses the item there, as a near-plane point of a sphere that does not reach the near plane)
  // adds nothing rather than the last column.
  void AddPlaneColumn(TileRowSpan& span, float u) const {
    if (!fmath::IsNaN(u)) MergeValue(span, PlaneColumn(u));
  }

  // Row boundary p separates row p - 1 from row p.
  float PlaneY(int32_t p) const {
    return (view.top - view.bottom) * (static_cast<float>(p) * view.invTileScaleY) + view.bottom;
  }

  // A boundary's span belongs to both rows that meet there.
  void MergePlaneSpan(int32_t p, TileRowSpan s) {
    MergeSpan(words[1 + p], s);
    MergeSpan(words[p], s);
  }

  // Clamps the row range into the grid.
  void ClampRows() {
    if (rowRange.min < 0) rowRange.min = 0;
    if (rowRange.max > view.rows - 1) rowRange.max = static_cast<int16_t>(view.rows - 1);
  }

  // Sweeps the row boundaries strictly inside the clamped row range, and the grid's bottom and
  // top edges when the item crosses them, merging spanAt(p) into the rows that meet at p.
  template <class SpanAt>
  void SweepRows(SpanAt&& spanAt) {
    ClampRows();
    if (rowRange.min > rowRange.max) return;
    for (int32_t p = rowRange.min + 1; p <= rowRange.max; ++p)
      MergePlaneSpan(p, spanAt(p));
    if (lowestRow < 0.0f && highestRow > 0.0f) MergeSpan(words[1], spanAt(0));
    const float rows = static_cast<float>(view.rows);
    if (lowestRow < rows && highestRow > rows) MergeSpan(words[view.rows], spanAt(view.rows));
  }

  void StoreRowRange() {
    ClampRows();
    words[0] = rowRange;
  }
};

// The two light paths behind RasterizeLight.
void RasterizePerspectiveLight(const TileRasterView& view, const LightRecord& light, TileRowSpan* words);
void RasterizeOrthographicLight(const TileRasterView& view, const LightRecord& light, TileRowSpan* words);

}  // namespace ks::jobs::KS_VARIANT_NS::lighting
