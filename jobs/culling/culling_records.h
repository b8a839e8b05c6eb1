// Culling records: the engine's view description, what the set-up makes of it (facing and
// silhouette planes, split spheres, plane packets, LOD scales) and the job data of instance culling
// and of the cross-fade update.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "culling/lod_records.h"
#include "draw/draw_records.h"
#include "frame/contract.h"

namespace ks::jobs {

// n.x + d >= 0 is inside.
struct Plane {
  float normal[3];
  float distance;
};
static_assert(sizeof(Plane) == 16);

struct CullingSplitRecord {
  float sphere_center[3];
  float sphere_radius;
  int32_t first_plane;  // within the view's planes
  int32_t plane_count;
  float blend_factor;
  float unread;
  float culling_matrix[16];  // column-major
};
static_assert(sizeof(CullingSplitRecord) == 96);
static_assert(offsetof(CullingSplitRecord, first_plane) == 16 && offsetof(CullingSplitRecord, blend_factor) == 24 &&
              offsetof(CullingSplitRecord, culling_matrix) == 32);

constexpr int32_t kLightViewKind = 2;
constexpr int32_t kViewKindOne = 1;

// The engine's view description.
struct CullingViewContext {
  ArrayView planes;  // Plane
  ArrayView splits;  // CullingSplitRecord
  int32_t orthographic;
  float camera[3];
  float field_of_view;  // degrees
  float orthographic_size;
  int32_t pixel_height;
  float view_matrix[16];  // column-major: column 2 = forward axis, column 3 = position
  int32_t view_kind;      // 2 = light view
  int32_t extra_first_plane;
  int32_t extra_plane_count;
};
static_assert(sizeof(CullingViewContext) == 136);
static_assert(offsetof(CullingViewContext, orthographic) == 32 && offsetof(CullingViewContext, camera) == 36 &&
              offsetof(CullingViewContext, field_of_view) == 48 && offsetof(CullingViewContext, pixel_height) == 56 &&
              offsetof(CullingViewContext, view_matrix) == 60 && offsetof(CullingViewContext, view_kind) == 124 &&
              offsetof(CullingViewContext, extra_first_plane) == 128);

// Four planes in structure-of-arrays form, with the absolute normals for the box test.
struct PlanePacket {
  float x[4], y[4], z[4], d[4];
  float abs_x[4], abs_y[4], abs_z[4];
};
static_assert(sizeof(PlanePacket) == 112);

struct SplitSphereRecord {
  float center[3];  // rotated into the view's orientation
  float radius;
  float blend_factor;
};
static_assert(sizeof(SplitSphereRecord) == 20);

struct SplitSphereSet {
  GrowableList* spheres;  // SplitSphereRecord
  float rotation[9];      // the view matrix's upper-left 3 x 3, row by row
  uint32_t zero;
};
static_assert(sizeof(SplitSphereSet) == 48 && offsetof(SplitSphereSet, rotation) == 8);

struct CullingPlanesResult {
  GrowableList* planes;  // Plane
  int32_t facing_count;  // planes appended before the silhouette planes
  int32_t zero;
};
static_assert(sizeof(CullingPlanesResult) == 16);

struct CullingPacketsResult {
  GrowableList* packets;        // PlanePacket
  GrowableList* packet_counts;  // i32 per split
};
static_assert(sizeof(CullingPacketsResult) == 16);

// Splits, fade bit and changed bit share the visibility byte.
constexpr int32_t kVisibilityBits = 8;

// InstanceCullingJob's job data. The engine lays it out in this order:
//   switches; the view; the frustum (packets with their per-split counts, extra planes, split
//   spheres); per instance row (its output position, i.e. handle, and the chain to its shared row,
//   bounds, changed bits, LOD record and the view's two cross-fade state bytes); per shared row
//   (culling flags, LOD group word, mesh LOD record, layer); the LOD group states and the occlusion
//   handle; the three output bytes by handle.
struct InstanceCullingInputs {
  uint8_t fade_bit;             // the visibility byte gets a low cross-fade bit
  uint8_t changed_bit;          // the split mask gets a low changed bit
  uint8_t mesh_lod_cross_fade;  // keep the per-instance cross-fade state
  uint8_t orthographic;
  uint8_t exclusion;  // cull renderers with flag bit 0
  uint8_t unused0[3];

  int32_t view_kind;  // 2 = light view; below 4 allows per-renderer LOD fading
  float camera[3];
  float mesh_lod_distance_scale;
  float lod_distance_scale;
  float renderer_lod_size_factor;
  int32_t lowest_lod_level;
  uint32_t layer_mask;
  uint32_t unused1;

  ArrayView packets;              // PlanePacket, split after split
  ArrayView split_packet_counts;  // i32 per split; its length is the split count
  ArrayView extra_planes;         // Plane
  ArrayView spheres;              // SplitSphereRecord; empty = no spheres
  float sphere_rotation[9];       // as SplitSphereSet
  uint32_t unused2;

  ArrayView row_to_handle;       // i32 per instance row: the output position
  ArrayView row_to_shared_slot;  // i32 per instance row
  ArrayView slot_to_shared_row;  // i32 per shared slot
  ArrayView world_bounds;        // Bounds per instance row
  ArrayView changed_bits;        // u64 words by instance row
  ArrayView instance_lod;        // RendererLodRecord per instance row
  ArrayView level_state;         // u8 per instance row (255 = none yet)
  ArrayView fade_state;          // u8 per instance row (255 = idle)

  ArrayView culling_flags;    // CullingFlags per shared row (byte 1 = renderer flags)
  ArrayView lod_group_words;  // u32 per shared row: -1, or group << 8 | level mask
  ArrayView mesh_lod;         // MeshLodRecord per shared row
  ArrayView layers;           // 4 bytes per shared row, byte 0 = layer

  ArrayView lod_group_states;  // LodGroupState
  uint64_t occlusion;          // 0 = no occlusion test

  ArrayView visibility;  // u8 by handle
  ArrayView lod;         // u8 by handle
  ArrayView fade;        // u8 by handle
};
static_assert(sizeof(InstanceCullingInputs) == 416);
static_assert(offsetof(InstanceCullingInputs, view_kind) == 8 && offsetof(InstanceCullingInputs, layer_mask) == 40 &&
              offsetof(InstanceCullingInputs, packets) == 48 &&
              offsetof(InstanceCullingInputs, sphere_rotation) == 112 &&
              offsetof(InstanceCullingInputs, row_to_handle) == 152 &&
              offsetof(InstanceCullingInputs, culling_flags) == 280 &&
              offsetof(InstanceCullingInputs, lod_group_states) == 344 &&
              offsetof(InstanceCullingInputs, occlusion) == 360 && offsetof(InstanceCullingInputs, visibility) == 368);

// Renderer flags (culling flags byte 1) as culling reads them.
enum RendererCullFlags : uint8_t {
  kRendererExcluded = 1u << 0,
  kRendererNotInKind2 = 1u << 1,
  kRendererNotInKind1 = 1u << 2,
  kRendererMeshLod = 1u << 3,
  kRendererLodFade = 1u << 4,
};

struct LodCrossFadeData {
  float elapsed;
  uint32_t unused;
  uint8_t* fade_state;
};
static_assert(sizeof(LodCrossFadeData) == 16);

// LOD fade values: 9 significant bits.
constexpr int32_t kFadeHidden = 127;
constexpr int32_t kFadeFull = 255;
constexpr int32_t kFadeAnimatedBit = 0x100;
constexpr uint8_t kStateNone = 255;

}  // namespace ks::jobs
