// Records of the box projector jobs as the engine lays them out. The records hold no code and are
// shared by both variants.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "frame/contract.h"

namespace ks::jobs::projectors {

struct Float2 {
  float v[2];
};
struct Float3 {
  float v[3];
};
struct Float4 {
  float v[4];
};
struct Matrix4 {
  float m[16];  // column-major
};
static_assert(sizeof(Float3) == 12 && sizeof(Float4) == 16 && sizeof(Matrix4) == 64);

struct BoundingSphere {
  float center[3];
  float radius;
};
static_assert(sizeof(BoundingSphere) == 16);

// Arrays hold one entry per transform user index.
struct BoxProjectorTransformData {
  ArrayView positions;  // Float3, cached
  ArrayView rotations;  // Float4 quaternion (x, y, z, w), cached
  ArrayView scales;     // Float3, cached
  ArrayView dirty;      // uint8_t; bit 0
  int32_t mode;         // 1 = build from the local-to-world matrix
  uint8_t unread[12];
  ArrayView box_matrices;        // Matrix4, input P
  ArrayView projector_matrices;  // Matrix4, output W × P
  ArrayView world_matrices;      // Matrix4, output W
  ArrayView spheres;             // BoundingSphere, output
  float threshold;               // compared with squared differences
};
static_assert(sizeof(BoxProjectorTransformData) == 152);
static_assert(offsetof(BoxProjectorTransformData, rotations) == 16 &&
              offsetof(BoxProjectorTransformData, scales) == 32 && offsetof(BoxProjectorTransformData, dirty) == 48 &&
              offsetof(BoxProjectorTransformData, mode) == 64 &&
              offsetof(BoxProjectorTransformData, box_matrices) == 80 &&
              offsetof(BoxProjectorTransformData, projector_matrices) == 96 &&
              offsetof(BoxProjectorTransformData, world_matrices) == 112 &&
              offsetof(BoxProjectorTransformData, spheres) == 128 &&
              offsetof(BoxProjectorTransformData, threshold) == 144);

struct DrawDistance {
  float own;         // the projector's own draw distance
  float fade_start;  // fraction of the limit where fading begins
};

struct SubRange {
  int32_t start;
  int32_t end;  // exclusive
};

// Per-projector arrays are indexed by projector index; outputs by drawn item.
struct BoxProjectorDrawListData {
  ArrayView first_matrices;   // Matrix4
  ArrayView second_matrices;  // Matrix4
  ArrayView unread0;
  ArrayView distances;  // DrawDistance
  ArrayView params2;    // Float2, moved into the second output matrix
  ArrayView params4;    // Float4, moved into the second output matrix
  ArrayView layers;     // uint32_t; the low 5 bits are the layer
  ArrayView unread1;
  ArrayView fade_factors;  // float
  ArrayView spheres;       // BoundingSphere
  ArrayView ids;           // int32_t
  float camera_position[3];
  uint8_t unread2[12];
  uint32_t camera_layer_mask;
  uint8_t unread3[4];
  ArrayView candidates;  // int32_t projector indexes
  int32_t candidate_count;
  float distance_limit;
  ArrayView out_first;      // Matrix4 per drawn item
  ArrayView out_second;     // Matrix4 per drawn item
  ArrayView out_ids;        // int32_t per drawn item
  ArrayView out_subranges;  // SubRange
  int32_t* out_subrange_count;
};
static_assert(sizeof(BoxProjectorDrawListData) == 304);
static_assert(
    offsetof(BoxProjectorDrawListData, distances) == 48 && offsetof(BoxProjectorDrawListData, params2) == 64 &&
    offsetof(BoxProjectorDrawListData, params4) == 80 && offsetof(BoxProjectorDrawListData, layers) == 96 &&
    offsetof(BoxProjectorDrawListData, fade_factors) == 128 && offsetof(BoxProjectorDrawListData, spheres) == 144 &&
    offsetof(BoxProjectorDrawListData, ids) == 160 && offsetof(BoxProjectorDrawListData, camera_position) == 176 &&
    offsetof(BoxProjectorDrawListData, camera_layer_mask) == 200 &&
    offsetof(BoxProjectorDrawListData, candidates) == 208 &&
    offsetof(BoxProjectorDrawListData, candidate_count) == 224 &&
    offsetof(BoxProjectorDrawListData, distance_limit) == 228 && offsetof(BoxProjectorDrawListData, out_first) == 232 &&
    offsetof(BoxProjectorDrawListData, out_second) == 248 && offsetof(BoxProjectorDrawListData, out_ids) == 264 &&
    offsetof(BoxProjectorDrawListData, out_subranges) == 280 &&
    offsetof(BoxProjectorDrawListData, out_subrange_count) == 296);

constexpr int32_t kSubRangeItems = 250;

}  // namespace ks::jobs::projectors
