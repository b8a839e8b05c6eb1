// Records the engine hands to the lighting jobs: lights, probe boxes, the two per-item outputs
// (depth ranges and tile row spans) and the job records. Offsets are fixed by the engine's layout.
// The records hold no code and are shared by both variants.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "frame/contract.h"

namespace ks::jobs::lighting {

enum LightType : int32_t { kLightSpot = 0, kLightPoint = 2 };

struct LightRecord {
  int32_t type;  // 0 spot, 2 point; anything else is not rasterised
  uint8_t unread0[0x40];
  float axis[3];  // forward direction, world space
  uint8_t unread1[4];
  float position[3];  // world space
  uint8_t unread2[4];
  float range;      // world units
  float spotAngle;  // full opening angle, degrees
  uint8_t unread3[0x14];
};
static_assert(sizeof(LightRecord) == 128);
static_assert(offsetof(LightRecord, axis) == 0x44);
static_assert(offsetof(LightRecord, position) == 0x54);
static_assert(offsetof(LightRecord, range) == 0x64);
static_assert(offsetof(LightRecord, spotAngle) == 0x68);

struct ProbeBoxRecord {
  float center[3];
  float halfExtents[3];
  float matrix[16];  // handed to the engine for its rotation
  uint8_t unread[0x30];
};
static_assert(sizeof(ProbeBoxRecord) == 136);
static_assert(offsetof(ProbeBoxRecord, halfExtents) == 0x0c);
static_assert(offsetof(ProbeBoxRecord, matrix) == 0x18);

struct ItemDepthRange {
  float min;
  float max;
};
static_assert(sizeof(ItemDepthRange) == 8);

// Inclusive range of tile indices; the empty span reads as the word 0x80007fff.
struct TileRowSpan {
  int16_t min;
  int16_t max;
};
static_assert(sizeof(TileRowSpan) == 4);

constexpr TileRowSpan kEmptySpan = {32767, -32768};
constexpr uint32_t kEmptySpanWord = 0x80007fffu;
constexpr int32_t kMaxViews = 2;

// Record of LightDepthRangeJob.
struct LightDepthRangeData {
  float worldToView[kMaxViews][16];  // column-major, per view
  ArrayView lights;                  // LightRecord; its length is the light count
  ArrayView output;                  // ItemDepthRange, views × lights, view-major
};
static_assert(offsetof(LightDepthRangeData, lights) == 0x80 && offsetof(LightDepthRangeData, output) == 0x90);

// Record of ProbeBoxDepthRangeJob.
struct ProbeBoxDepthRangeData {
  float worldToView[kMaxViews][16];  // only the third row is read
  ArrayView boxes;                   // ProbeBoxRecord; its length is the box count
  uint8_t boxRotation;               // nonzero rotates the corners by each box's matrix
  uint8_t pad[7];
  ArrayView output;  // ItemDepthRange, views × boxes, view-major
};
static_assert(offsetof(ProbeBoxDepthRangeData, boxes) == 0x80 &&
              offsetof(ProbeBoxDepthRangeData, boxRotation) == 0x90 &&
              offsetof(ProbeBoxDepthRangeData, output) == 0x98);

// Record of LightTileRasterJob.
struct LightTileRasterData {
  ArrayView lights;  // LightRecord; items below its length are lights
  ArrayView boxes;   // ProbeBoxRecord; item i at or above the light count is box i - light count
  uint8_t boxRotation;
  uint8_t pad0[7];
  ArrayView spans;  // TileRowSpan, W words per (view, item)
  int32_t itemsPerView;
  int32_t wordsPerItem;  // W
  float worldToView[kMaxViews][16];
  float tileScale[2];
  float inverseTileScale[2];  // only y is read
  float viewPlaneBottom[kMaxViews];
  float viewPlaneTop[kMaxViews];
  float viewport[kMaxViews][4];  // scale x, scale y, bias x, bias y
  int32_t tileCount[2];          // cols, rows
  float nearPlane;
  uint8_t orthographic;
  uint8_t pad1;
  TileRowSpan workingRows;  // the job keeps its working state in locals; these are never written
  int32_t workingBlockStart;
  int32_t workingView;
};
static_assert(offsetof(LightTileRasterData, boxes) == 0x10 && offsetof(LightTileRasterData, boxRotation) == 0x20 &&
              offsetof(LightTileRasterData, spans) == 0x28 && offsetof(LightTileRasterData, itemsPerView) == 0x38 &&
              offsetof(LightTileRasterData, wordsPerItem) == 0x3c &&
              offsetof(LightTileRasterData, worldToView) == 0x40 && offsetof(LightTileRasterData, tileScale) == 0xc0 &&
              offsetof(LightTileRasterData, inverseTileScale) == 0xc8 &&
              offsetof(LightTileRasterData, viewPlaneBottom) == 0xd0 &&
              offsetof(LightTileRasterData, viewPlaneTop) == 0xd8 && offsetof(LightTileRasterData, viewport) == 0xe0 &&
              offsetof(LightTileRasterData, tileCount) == 0x100 && offsetof(LightTileRasterData, nearPlane) == 0x108 &&
              offsetof(LightTileRasterData, orthographic) == 0x10c &&
              offsetof(LightTileRasterData, workingRows) == 0x10e &&
              offsetof(LightTileRasterData, workingBlockStart) == 0x114 &&
              offsetof(LightTileRasterData, workingView) == 0x118);

// Record of LightDepthBinJob.
struct LightDepthBinData {
  ArrayView bins;    // u32: per bin, light range, box range, then M mask words
  ArrayView ranges;  // ItemDepthRange: views × lights, then views × boxes, each view-major
  float binScale;
  float binBias;
  int32_t binsPerView;
  int32_t maskWordsPerBin;  // M
  int32_t lightCount;
  int32_t boxCount;
  int32_t batchesPerView;
  int32_t viewCount;
  uint8_t orthographic;  // nonzero bins the raw depth instead of its logarithm
};
static_assert(offsetof(LightDepthBinData, ranges) == 0x10 && offsetof(LightDepthBinData, binScale) == 0x20 &&
              offsetof(LightDepthBinData, binsPerView) == 0x28 && offsetof(LightDepthBinData, lightCount) == 0x30 &&
              offsetof(LightDepthBinData, batchesPerView) == 0x38 && offsetof(LightDepthBinData, orthographic) == 0x40);

// Record of LightTileExpandJob.
struct LightTileExpandData {
  ArrayView spans;           // TileRowSpan blocks of LightTileRasterJob
  ArrayView masks;           // u32, g words per tile
  int32_t wordsPerItem;      // W
  int32_t itemsPerView;      // n
  int32_t maskWordsPerTile;  // g
  int32_t cols;
  int32_t rows;
};
static_assert(offsetof(LightTileExpandData, masks) == 0x10 && offsetof(LightTileExpandData, wordsPerItem) == 0x20 &&
              offsetof(LightTileExpandData, maskWordsPerTile) == 0x28 && offsetof(LightTileExpandData, rows) == 0x30);

}  // namespace ks::jobs::lighting

namespace ks::jobs::KS_VARIANT_NS::lighting {

using jobs::lighting::ItemDepthRange;
using jobs::lighting::kEmptySpan;
using jobs::lighting::kLightPoint;
using jobs::lighting::kLightSpot;
using jobs::lighting::LightRecord;
using jobs::lighting::ProbeBoxRecord;
using jobs::lighting::TileRowSpan;

inline void MergeValue(TileRowSpan& s, int32_t c) {
  if (c < s.min) s.min = static_cast<int16_t>(c);
  if (c > s.max) s.max = static_cast<int16_t>(c);
}

inline void MergeSpan(TileRowSpan& t, TileRowSpan s) {
  if (s.min < t.min) t.min = s.min;
  if (s.max > t.max) t.max = s.max;
}

}  // namespace ks::jobs::KS_VARIANT_NS::lighting
