// Records the engine hands to the lighting jobs: lights, probe boxes and the two per-item
// outputs (depth ranges and tile row spans). Offsets are fixed by the engine's layout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ks::lighting {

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

inline void MergeValue(TileRowSpan& s, int32_t c) {
  if (c < s.min) s.min = static_cast<int16_t>(c);
  if (c > s.max) s.max = static_cast<int16_t>(c);
}

inline void MergeSpan(TileRowSpan& t, TileRowSpan s) {
  if (s.min < t.min) t.min = s.min;
  if (s.max > t.max) t.max = s.max;
}

}  // namespace ks::lighting
