// Records of the skinning chain: the per-skin record, the upload command, the skin bounds and the
// job records, laid out as the engine passes them. The records hold no code and are shared by
// both variants.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "frame/contract.h"

namespace ks::jobs {

struct HashMapData;

namespace skinning {

struct StridedView {
  const uint8_t* pointer;
  int32_t count;
  int32_t stride;  // bytes from one element to the next
};
static_assert(sizeof(StridedView) == 16 && offsetof(StridedView, count) == 8 && offsetof(StridedView, stride) == 12);

// One weight record: four weights, then the four bone indexes they apply to.
struct BoneWeights {
  float weight[4];
  int32_t bone[4];
};
static_assert(sizeof(BoneWeights) == 32 && offsetof(BoneWeights, bone) == 16);

struct SkinRecord {
  StridedView positions;   // 3 floats per vertex
  StridedView weights;     // BoneWeights per vertex
  StridedView bind_poses;  // 4x4 matrices; the count is the skin's number of bone matrices
  StridedView normals;     // 3 floats per vertex, then a value carried over unchanged
  uint8_t has_normals;
  uint8_t unread0[3];
  int32_t output_stride;
  int32_t vertex_count;
  int32_t normal_offset;    // byte offset of the normal inside an output vertex
  int32_t output_offset;    // assigned this run, -1 when none
  int32_t previous_offset;  // where last run's result lies; negative when there is none
  int32_t root_id;
  uint8_t unread1[4];
  StridedView bone_ids;  // i32 transform ids
};
static_assert(sizeof(SkinRecord) == 112);
static_assert(offsetof(SkinRecord, weights) == 16 && offsetof(SkinRecord, bind_poses) == 32 &&
              offsetof(SkinRecord, normals) == 48 && offsetof(SkinRecord, has_normals) == 64 &&
              offsetof(SkinRecord, output_stride) == 68 && offsetof(SkinRecord, vertex_count) == 72 &&
              offsetof(SkinRecord, normal_offset) == 76 && offsetof(SkinRecord, output_offset) == 80 &&
              offsetof(SkinRecord, previous_offset) == 84 && offsetof(SkinRecord, root_id) == 88 &&
              offsetof(SkinRecord, bone_ids) == 96);

struct SkinUploadCommand {
  int32_t byte_offset;  // of the skin's vertices in the output
  int32_t first_bone;   // first skinning matrix
  int32_t end_bone;     // exclusive
  int32_t first_vertex;
  int32_t end_vertex;  // exclusive
};
static_assert(sizeof(SkinUploadCommand) == 20);

struct SkinBounds {
  float center[3];
  float extents[3];
};
static_assert(sizeof(SkinBounds) == 24);

struct Matrix4 {
  float m[16];  // column-major
};
static_assert(sizeof(Matrix4) == 64);

// ---- Job records -------------------------------------------------------------------------------

struct LocalToWorldGatherData {
  ArrayView matrices;  // Matrix4 per transform user index
  ArrayView changed;   // uint8_t per transform user index
};
static_assert(sizeof(LocalToWorldGatherData) == 32 && offsetof(LocalToWorldGatherData, changed) == 16);

struct WorldToLocalGatherData {
  ArrayView matrices;
};
static_assert(sizeof(WorldToLocalGatherData) == 16);

struct SkinBonesChangedData {
  ArrayView changed;  // uint8_t per transform user index
  ArrayView skins;    // SkinRecord
  const HashMapData* bone_map;
  ArrayView flags;  // uint8_t per skin
};
static_assert(sizeof(SkinBonesChangedData) == 56);
static_assert(offsetof(SkinBonesChangedData, skins) == 16 && offsetof(SkinBonesChangedData, bone_map) == 32 &&
              offsetof(SkinBonesChangedData, flags) == 40);

struct SkinUploadPlanData {
  SkinUploadCommand
      state;  // byte total, first bone of the last skin, bone total, first vertex of the last skin, vertex total
  uint8_t unread0[4];
  ArrayView flags;  // uint8_t per skin
  SkinRecord* skins;
  uint32_t skin_count;
  uint8_t unread1[4];
  ArrayView commands;  // SkinUploadCommand per skin
  SkinUploadCommand* summary;
};
static_assert(sizeof(SkinUploadPlanData) == 80);
static_assert(offsetof(SkinUploadPlanData, flags) == 24 && offsetof(SkinUploadPlanData, skins) == 40 &&
              offsetof(SkinUploadPlanData, skin_count) == 48 && offsetof(SkinUploadPlanData, commands) == 56 &&
              offsetof(SkinUploadPlanData, summary) == 72);

struct RangeRecord {
  int32_t unread;
  int32_t start;
  int32_t end;  // exclusive
};
static_assert(sizeof(RangeRecord) == 12);

struct RangeExpandData {
  ArrayView records;  // RangeRecord
  int32_t record_count;
  uint8_t unread[4];
  ArrayView pairs;  // uint64_t: owner in the low word, position in the high word
};
static_assert(sizeof(RangeExpandData) == 40);
static_assert(offsetof(RangeExpandData, record_count) == 16 && offsetof(RangeExpandData, pairs) == 24);

struct SkinBonePair {
  int32_t skin;
  int32_t bone;  // position in the skin's bone ids
};
static_assert(sizeof(SkinBonePair) == 8);

struct SkinMatrixData {
  ArrayView local_to_world;  // Matrix4 per transform user index (table A)
  ArrayView world_to_local;  // Matrix4 per transform user index (table B)
  ArrayView pairs;           // SkinBonePair
  ArrayView skins;           // SkinRecord
  const HashMapData* root_map;
  const HashMapData* bone_map;
  ArrayView output;  // Matrix4 per pair
};
static_assert(sizeof(SkinMatrixData) == 96);
static_assert(offsetof(SkinMatrixData, world_to_local) == 16 && offsetof(SkinMatrixData, pairs) == 32 &&
              offsetof(SkinMatrixData, skins) == 48 && offsetof(SkinMatrixData, root_map) == 64 &&
              offsetof(SkinMatrixData, bone_map) == 72 && offsetof(SkinMatrixData, output) == 80);

struct SkinMatrixRangeData {
  ArrayView flags;     // uint8_t per skin
  ArrayView skins;     // SkinRecord
  ArrayView commands;  // SkinUploadCommand per skin
  uint64_t base;
  ArrayView addresses;  // uint64_t per skin
  ArrayView counts;     // int32_t per skin
};
static_assert(sizeof(SkinMatrixRangeData) == 88);
static_assert(offsetof(SkinMatrixRangeData, commands) == 32 && offsetof(SkinMatrixRangeData, base) == 48 &&
              offsetof(SkinMatrixRangeData, addresses) == 56 && offsetof(SkinMatrixRangeData, counts) == 72);

struct SkinVertexRangeData {
  ArrayView flags;  // uint8_t per skin
  ArrayView skins;  // SkinRecord
  uint64_t base;
  ArrayView addresses;  // uint64_t per skin
  ArrayView sizes;      // int32_t per skin
};
static_assert(sizeof(SkinVertexRangeData) == 72);
static_assert(offsetof(SkinVertexRangeData, base) == 32 && offsetof(SkinVertexRangeData, addresses) == 40 &&
              offsetof(SkinVertexRangeData, sizes) == 56);

struct VertexSkinningData {
  ArrayView output;    // bytes
  ArrayView cache;     // bytes: last run's output
  ArrayView skins;     // SkinRecord
  ArrayView commands;  // SkinUploadCommand per skin
  ArrayView matrices;  // Matrix4: the skinning matrices
  ArrayView work;      // uint8_t per skin
  ArrayView dirty;     // uint8_t per skin
  ArrayView bounds;    // SkinBounds per skin
  ArrayView stamps;    // int32_t per skin
  uint32_t stamp;
};
static_assert(sizeof(VertexSkinningData) == 152);
static_assert(offsetof(VertexSkinningData, cache) == 16 && offsetof(VertexSkinningData, skins) == 32 &&
              offsetof(VertexSkinningData, commands) == 48 && offsetof(VertexSkinningData, matrices) == 64 &&
              offsetof(VertexSkinningData, work) == 80 && offsetof(VertexSkinningData, dirty) == 96 &&
              offsetof(VertexSkinningData, bounds) == 112 && offsetof(VertexSkinningData, stamps) == 128 &&
              offsetof(VertexSkinningData, stamp) == 144);

struct BoxBounds {
  float center[3];
  float extents[3];
};
static_assert(sizeof(BoxBounds) == 24);

struct BoxTransformBoundsData {
  ArrayView ids_x;       // int32_t per item
  ArrayView ids_y;       // int32_t per item
  ArrayView matrices_x;  // Matrix4
  ArrayView matrices_y;  // Matrix4
  const HashMapData* map_x;
  const HashMapData* map_y;
  ArrayView boxes;           // BoxBounds per item
  BoxBounds* const* output;  // where the engine keeps the output array (BoxBounds per item)
};
static_assert(sizeof(BoxTransformBoundsData) == 104);
static_assert(offsetof(BoxTransformBoundsData, ids_y) == 16 && offsetof(BoxTransformBoundsData, matrices_x) == 32 &&
              offsetof(BoxTransformBoundsData, matrices_y) == 48 && offsetof(BoxTransformBoundsData, map_x) == 64 &&
              offsetof(BoxTransformBoundsData, map_y) == 72 && offsetof(BoxTransformBoundsData, boxes) == 80 &&
              offsetof(BoxTransformBoundsData, output) == 96);

}  // namespace skinning
}  // namespace ks::jobs
