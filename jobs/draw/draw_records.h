// Records of the draw path: the keys that group instances into draws, the persistent batch, range
// and instance tables, the renderer columns the engine hands over, and the per-renderer records
// (material id lists, culling flags, bounds, LOD records) that culling and draw commands read.
// Every record is laid out byte for byte as the engine keeps it; the asserts pin sizes and offsets.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "frame/contract.h"
#include "instances/instance_tables.h"  // MaterialIdList: one per shared-instance row
#include "maps/concurrent_map.h"

namespace ks::jobs {

// A map handed over by the engine, with the allocator used when the map must grow.
struct MapHandle {
  ConcurrentHashMapData* map;
  AllocatorRef allocator;
  uint32_t reserved;
};
static_assert(sizeof(MapHandle) == 16 && offsetof(MapHandle, allocator) == 8 && offsetof(MapHandle, reserved) == 12);

// Which filter range of the engine's draw output a draw falls into. Padding bytes are zero in keys
// the jobs build; keys compare field by field, so padding never decides equality.
struct RangeKey {
  uint8_t group;  // low byte of the renderer's group column
  uint8_t zero0[3];
  uint32_t mask;
  int32_t mode_a;    // (renderer flags >> 15) & 3
  int32_t mode_b;    // (renderer flags >> 10) & 3
  uint8_t flag_bit;  // renderer flags bit 1
  uint8_t zero1[3];
  int32_t priority;
  uint8_t indirect_allowed;  // every material slot allows indirect drawing
  uint8_t zero2[3];
};
static_assert(sizeof(RangeKey) == 28);
static_assert(offsetof(RangeKey, mask) == 4 && offsetof(RangeKey, mode_a) == 8 && offsetof(RangeKey, mode_b) == 12 &&
              offsetof(RangeKey, flag_bit) == 16 && offsetof(RangeKey, priority) == 20 &&
              offsetof(RangeKey, indirect_allowed) == 24);

// What one draw is.
struct DrawKey {
  int32_t mesh_key;
  int32_t sub_mesh;   // first sub-mesh + material slot
  int32_t lod_level;  // -1 when the mesh has fewer than 2 LOD levels
  int32_t material_key;
  int32_t command_flags;
  int32_t sort_value;
  uint32_t component_flags;
  RangeKey range;
  int32_t lightmap;
};
static_assert(sizeof(DrawKey) == 60);
static_assert(offsetof(DrawKey, sub_mesh) == 4 && offsetof(DrawKey, lod_level) == 8 &&
              offsetof(DrawKey, material_key) == 12 && offsetof(DrawKey, command_flags) == 16 &&
              offsetof(DrawKey, sort_value) == 20 && offsetof(DrawKey, component_flags) == 24 &&
              offsetof(DrawKey, range) == 28 && offsetof(DrawKey, lightmap) == 56);

// One per distinct DrawKey.
struct DrawBatchRecord {
  DrawKey key;
  int32_t instance_count;
  int32_t instance_offset;  // first element in the per-batch instance lists (batch ordering)
  int32_t topology;
  uint32_t base_vertex;
  uint32_t first_index;
  uint32_t index_count;
};
static_assert(sizeof(DrawBatchRecord) == 84);
static_assert(offsetof(DrawBatchRecord, instance_count) == 60 && offsetof(DrawBatchRecord, instance_offset) == 64 &&
              offsetof(DrawBatchRecord, topology) == 68 && offsetof(DrawBatchRecord, base_vertex) == 72 &&
              offsetof(DrawBatchRecord, first_index) == 76 && offsetof(DrawBatchRecord, index_count) == 80);

// One per distinct RangeKey.
struct DrawRangeRecord {
  RangeKey key;
  int32_t batch_count;
  int32_t first_slot;  // where this range's batches begin in the range-ordered batch list
};
static_assert(sizeof(DrawRangeRecord) == 36);
static_assert(offsetof(DrawRangeRecord, batch_count) == 28 && offsetof(DrawRangeRecord, first_slot) == 32);

// One per registered instance and mesh LOD level.
struct DrawInstanceRecord {
  DrawKey key;
  int32_t handle;
};
static_assert(sizeof(DrawInstanceRecord) == 64 && offsetof(DrawInstanceRecord, handle) == 60);

// The engine's renderer columns: 30 consecutive views. The renderer count is the length of the
// sort id column.
enum RendererColumn : int32_t {
  kColumnSortId = 0,              // i32 per renderer
  kColumnLocalBounds = 1,         // Bounds per renderer
  kColumnGroup = 3,               // i32 per renderer, low byte used
  kColumnMask = 4,                // u32 per renderer
  kColumnSecondaryKey = 6,        // i32 per renderer
  kColumnLightmap = 7,            // i32 per renderer
  kColumnFlags = 8,               // u32 per renderer
  kColumnPriority = 9,            // i32 per renderer
  kColumnMeshIndex = 10,          // i32 per renderer
  kColumnFirstSubMesh = 11,       // i16 per renderer
  kColumnFirstMaterialSlot = 12,  // i32 per renderer, into kColumnSlotMaterial
  kColumnMaterialSlotCount = 13,  // i16 per renderer
  kColumnFirstInstance = 14,      // i32 per renderer, into the handle array
  kColumnInstanceCount = 15,      // i32 per renderer
  kColumnRendererLod = 17,        // RendererLodRecord per renderer
  kColumnInstanceMatrices = 19,   // InstanceMatrix per instance
  kColumnMeshId = 22,             // i32 per mesh
  kColumnMeshLod = 23,            // MeshLodRecord per mesh
  kColumnSubMeshCount = 24,       // i16 per mesh
  kColumnFirstDescriptor = 25,    // i32 per mesh
  kColumnDescriptors = 26,        // SubMeshDrawDescriptor
  kColumnSlotMaterial = 27,       // i32 per material slot: material index
  kColumnMaterialId = 28,         // i32 per material index (0 = no material)
  kColumnMaterialFlags = 29,      // i32 per material index; used only when not empty
  kRendererColumnCount = 30,
};

struct RendererDrawTables {
  ArrayView columns[kRendererColumnCount];
};
static_assert(sizeof(RendererDrawTables) == 480);

// Draw data of one (sub-mesh, LOD level): descriptor of (s, l) = first descriptor + s * L + l.
struct SubMeshDrawDescriptor {
  uint8_t unread0[24];
  int32_t topology;
  int32_t first_index;
  int32_t index_count;
  int32_t base_vertex;
  uint8_t unread1[8];
};
static_assert(sizeof(SubMeshDrawDescriptor) == 48);
static_assert(offsetof(SubMeshDrawDescriptor, topology) == 24 && offsetof(SubMeshDrawDescriptor, first_index) == 28 &&
              offsetof(SubMeshDrawDescriptor, index_count) == 32 && offsetof(SubMeshDrawDescriptor, base_vertex) == 36);

// Mesh LOD record (per mesh in the renderer columns, per shared-instance row in the outputs).
struct MeshLodRecord {
  int32_t level_count;
  float slope;
  float bias;
};
static_assert(sizeof(MeshLodRecord) == 12 && offsetof(MeshLodRecord, slope) == 4 && offsetof(MeshLodRecord, bias) == 8);

// Mesh LOD levels any job takes from a level count: culling keeps the level in six bits of its LOD
// byte, so no later level is ever drawn (and none is registered).
constexpr int32_t kMaxMeshLodLevels = 64;

// Per-renderer LOD record, copied to each of its instances: forced mesh LOD level and LOD bias.
struct RendererLodRecord {
  int32_t forced_level;  // negative = none
  float bias;
};
static_assert(sizeof(RendererLodRecord) == 8 && offsetof(RendererLodRecord, bias) == 4);

// Axis-aligned box: centre then extents.
struct Bounds {
  float center[3];
  float extents[3];
};
static_assert(sizeof(Bounds) == 24 && offsetof(Bounds, extents) == 12);

// Column-major 4 x 4 instance matrix; the fourth column is the translation.
struct InstanceMatrix {
  float m[16];
};
static_assert(sizeof(InstanceMatrix) == 64);

// Culling flags of a shared-instance row (two bytes).
enum CullingFlags0 : uint8_t {
  kCullProbeLit = 1u << 0,  // no lightmap and (flags & 0x7000) == 0x1000
  kCullFlag17 = 1u << 1,    // renderer flags bit 17
};
enum CullingFlags1 : uint8_t {
  kCullHasLightmapWord = 1u << 0,  // lightmap low 16 bits != 0xffff
  kCullShadowModeOff = 1u << 1,    // ((flags >> 10) & 3) == 0
  kCullShadowModeOnly = 1u << 2,   // ((flags >> 10) & 3) == 3
  kCullMeshHasLods = 1u << 3,      // mesh LOD level count >= 2
  kCullFlag20 = 1u << 4,           // renderer flags bit 20
};
struct CullingFlags {
  uint8_t byte0;
  uint8_t byte1;
};
static_assert(sizeof(CullingFlags) == 2 && offsetof(CullingFlags, byte1) == 1);

// Material id lists: inline below this many ids, else on the heap.
constexpr int32_t kMaterialIdsInline = 7;
static_assert(offsetof(MaterialIdList, inline_count) == 0 && offsetof(MaterialIdList, inline_ids) == 4 &&
              offsetof(MaterialIdList, heap) == 32 && offsetof(MaterialIdList, heap_length) == 40 &&
              offsetof(MaterialIdList, heap_capacity) == 44 && offsetof(MaterialIdList, heap_allocator) == 48 &&
              offsetof(MaterialIdList, is_inline) == 56 && offsetof(MaterialIdList, owns_heap) == 57 &&
              offsetof(MaterialIdList, id_count) == 60);

// Command flags of a DrawKey: bits 5 and 6 are always set.
constexpr int32_t kCommandFlagsAlways = 0x60;

// The two warnings of the batch registration.
constexpr const char* kMoreSlotsThanSubMeshes =
    "Material count in the shared material list is higher than sub mesh count for the mesh. Object may be "
    "corrupted.";
constexpr const char* kNullMaterial =
    "Material in the shared materials list is null. Object will be partially rendered.";

}  // namespace ks::jobs
