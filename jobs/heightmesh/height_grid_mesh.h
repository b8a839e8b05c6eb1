// The record of HeightGridMeshJob as the engine lays it out. Array lengths count elements:
// heights (floats), flags (bytes), positions and normals (3 floats each), texture coordinates
// (2 floats each), indices (i32).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "frame/contract.h"

namespace ks::jobs::heightmesh {

struct HeightGridMeshData {
  ArrayView heights;  // row-major: point (x, z) at x + width × z
  ArrayView flags;    // one byte per cell, cell (x, z) at x + (width - 1) × z; bit 0 = has triangles
  int32_t width;
  int32_t height;
  float scale[3];  // x, y (heights), z
  uint8_t unread[4];
  ArrayView positions;
  ArrayView uvs;
  ArrayView normals;
  ArrayView indices;  // six per cell
};
static_assert(sizeof(HeightGridMeshData) == 120);
static_assert(offsetof(HeightGridMeshData, flags) == 16 && offsetof(HeightGridMeshData, width) == 32 &&
              offsetof(HeightGridMeshData, height) == 36 && offsetof(HeightGridMeshData, scale) == 40 &&
              offsetof(HeightGridMeshData, positions) == 56 && offsetof(HeightGridMeshData, uvs) == 72 &&
              offsetof(HeightGridMeshData, normals) == 88 && offsetof(HeightGridMeshData, indices) == 104);

}  // namespace ks::jobs::heightmesh
