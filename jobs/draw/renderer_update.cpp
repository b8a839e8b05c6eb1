// Renderer update: copies added or changed renderers into their shared-instance rows (material id
// list, bounds, culling flags, LOD record) and updates each of their instances (world bounds, flip
// bit, LOD record, cross-fade state).
#include "draw/materials.h"
#include "frame/variant.h"
#include "instances/instance_rows.h"

namespace ks::jobs::KS_VARIANT_NS {

namespace {

using SecondaryKeys = IdentityKeys<int32_t, 4>;

struct RendererInput {
  const RendererDrawTables* tables;
  template <typename T>
  T Value(RendererColumn column, int64_t index, T absent) const {
    T value = absent;
    return ViewAt(tables->columns[column], index, &value) ? value : absent;
  }
};

CullingFlags CullingFlagsOf(uint32_t flags, int32_t lightmap, int32_t mesh_levels) {
  const uint32_t low = uint32_t(lightmap) & 0xffffu;
  const uint32_t shadow_mode = (flags >> 10) & 3u;
  CullingFlags culling = {};
  if (low >= 0xfffeu && (flags & 0x7000u) == 0x1000u) culling.byte0 |= kCullProbeLit;
  if ((flags >> 17) & 1u) culling.byte0 |= kCullFlag17;
  if (low != 0xffffu) culling.byte1 |= kCullHasLightmapWord;
  if (shadow_mode == 0) culling.byte1 |= kCullShadowModeOff;
  if (shadow_mode == 3) culling.byte1 |= kCullShadowModeOnly;
  if (mesh_levels >= 2) culling.byte1 |= kCullMeshHasLods;
  if ((flags >> 20) & 1u) culling.byte1 |= kCullFlag20;
  return culling;
}

// Builds the renderer's list: inline below 8 ids, else a heap buffer the list owns. False when the
// engine gives no buffer: nothing is held then.
bool BuildMaterialList(const RendererInput& in, int32_t r, MaterialIdList* list) {
  *list = MaterialIdList{};
  int32_t count = in.Value<int16_t>(kColumnMaterialSlotCount, r, 0);
  if (count < 0) count = 0;
  const int64_t first_slot = in.Value<int32_t>(kColumnFirstMaterialSlot, r, 0);
  int32_t* ids = list->inline_ids;
  if (count > kMaterialIdsInline) {
    int32_t capacity = kMaterialHeapMinimum;
    while (capacity < count)
      capacity <<= 1;
    ids = static_cast<int32_t*>(MallocTrackedRaw(uint64_t(capacity) * 4, 64, kAllocatorPersistent));
    if (!ids) return false;
    list->heap = ids;
    list->heap_length = count;
    list->heap_capacity = capacity;
    list->heap_allocator = MakeAllocatorRef(kAllocatorPersistent, 0);
    list->owns_heap = 1;
  } else {
    list->inline_count = uint16_t(count);
    list->is_inline = 1;
  }
  for (int32_t k = 0; k < count; ++k) {
    const int32_t material_index = in.Value<int32_t>(kColumnSlotMaterial, first_slot + k, -1);
    ids[k] = in.Value<int32_t>(kColumnMaterialId, material_index, 0);
  }
  list->id_count = count;
  return true;
}

// Two renderers whose records lead to one row (records that lie) must not write it at the same
// time: the first to claim the row writes it whole and the other leaves it. Claims are kept here,
// never in the engine's columns, where any value is the engine's to hold. A claim is the address
// of the row's record in the table word its address selects; it is held across plain stores only
// (no engine call, nothing that can abort), so every claim ends with the write it guards and the
// table is empty between calls. Two rows whose claims meet in one word are written in turn: the
// second waits out the first's few stores.
constexpr uint32_t kClaimWordBits = 12;
alignas(64) uint64_t RowClaims[1u << kClaimWordBits];

uint64_t* ClaimWordOf(uint64_t row) {
  return &RowClaims[((row >> 2) * 0x9e3779b97f4a7c15ull) >> (64 - kClaimWordBits)];
}

// False when another renderer is writing the same row.
bool ClaimRow(const void* row_record) {
  const uint64_t row = reinterpret_cast<uint64_t>(row_record);
  uint64_t* word = ClaimWordOf(row);
  for (;;) {
    uint64_t seen = 0;
    if (__atomic_compare_exchange_n(word, &seen, row, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return true;
    while (seen != row && seen != 0) {
      __builtin_ia32_pause();
      seen = __atomic_load_n(word, __ATOMIC_RELAXED);
    }
    if (seen == row) return false;
  }
}

void EndRowClaim(const void* row_record) {
  __atomic_store_n(ClaimWordOf(reinterpret_cast<uint64_t>(row_record)), uint64_t(0), __ATOMIC_RELEASE);
}

void FreeListBuffer(const MaterialIdList& list) {
  if (list.heap && list.owns_heap && AllocatorIsReal(list.heap_allocator)) {
    FreeItems(list.heap_allocator, list.heap, list.heap_capacity, 4, 2);
  }
}

void WorldBounds(const InstanceMatrix& matrix, const Bounds& local, Bounds* world) {
  const float* m = matrix.m;
  for (int32_t i = 0; i < 3; ++i) {
    float center = m[i] * local.center[0];
    center = center + m[4 + i] * local.center[1];
    center = center + m[8 + i] * local.center[2];
    world->center[i] = center + m[12 + i];
    float extent = __builtin_fabsf(m[i]) * local.extents[0];
    extent = extent + __builtin_fabsf(m[4 + i]) * local.extents[1];
    extent = extent + __builtin_fabsf(m[8 + i]) * local.extents[2];
    world->extents[i] = extent;
  }
}

bool Mirrored(const InstanceMatrix& matrix) {
  const float* m = matrix.m;  // column-major: element (row i, column j) is m[4 j + i]
  const float det =
      m[0] * (m[5] * m[10] - m[9] * m[6]) - m[4] * (m[1] * m[10] - m[9] * m[2]) + m[8] * (m[1] * m[6] - m[5] * m[2]);
  return det < 0.0f;
}

// Both cross-fade state bytes of an instance row, in every view's pair of byte lists.
void ResetCrossFade(const InstanceByteColumns* columns, int32_t row) {
  const ConcurrentHashMapData* lists = columns ? columns->lists : nullptr;
  if (MapIsEmpty(lists)) return;
  for (int64_t b = 0; b <= int64_t(uint32_t(lists->bucket_mask)); ++b) {
    int32_t slot = lists->buckets[b];
    for (int32_t steps = 0; slot >= 0 && slot < lists->capacity && steps < lists->capacity; ++steps) {
      auto* pair = reinterpret_cast<GrowableList*>(static_cast<uint8_t*>(lists->values) + int64_t(slot) * 48);
      for (int32_t k = 0; k < 2; ++k) {
        if (row < ListLength(&pair[k])) static_cast<uint8_t*>(pair[k].elements)[row] = 255;
      }
      slot = lists->next[slot];
    }
  }
}

// An instance row is written by the renderer whose shared row the instance belongs to; renderers
// that reach one shared row with overlapping instance runs (records that lie) write a row in turn,
// each under the row's claim.
void UpdateInstance(const RendererInstanceUpdateJobData* data, const RendererInput& in, int32_t r, int64_t index,
                    int32_t shared_slot, const Bounds& local) {
  int32_t handle = -1;
  if (!ViewAt(data->handles, index, &handle)) return;
  InstanceTables* tables = data->instances;
  const int32_t row = LiveRow(tables, handle);
  if (row < 0 || tables->row_to_shared_slot[row] != shared_slot) return;  // another renderer's instance
  InstanceMatrix matrix;
  const bool placed = ViewAt(in.tables->columns[kColumnInstanceMatrices], index, &matrix);
  Bounds world = {};
  bool mirrored = false;
  if (placed) {
    WorldBounds(matrix, local, &world);
    mirrored = Mirrored(matrix);
  }
  const RendererLodRecord lod = in.Value<RendererLodRecord>(kColumnRendererLod, r, RendererLodRecord{-1, 0.0f});

  int32_t* claim = &tables->column_i32[row];
  if (!ClaimRow(claim)) return;
  ResetCrossFade(data->byte_columns, row);
  if (placed) {
    CopyBytes(tables->column_24[row], &world, sizeof(world));
    StoreBit(tables->bits_a, row, mirrored);
  }
  CopyBytes(tables->column_pair[row], &lod, sizeof(lod));
  tables->column_i32[row] = -1;
  EndRowClaim(claim);
}

// The renderer's columns of its shared row, read before the row is claimed.
struct SharedRowValues {
  int32_t sort_id, mesh_id, secondary, group;
  Bounds local;
  CullingFlags culling;
  MeshLodRecord mesh_lod;
};

SharedRowValues SharedRowValuesOf(const RendererInstanceUpdateJobData* data, const RendererInput& in, int32_t r,
                                  const Bounds& local) {
  const uint32_t flags = in.Value<uint32_t>(kColumnFlags, r, 0);
  const int32_t m = in.Value<int32_t>(kColumnMeshIndex, r, -1);
  SharedRowValues values = {};
  values.mesh_lod = in.Value<MeshLodRecord>(kColumnMeshLod, m, MeshLodRecord{0, 0.0f, 0.0f});
  int32_t secondary_value = 0;
  values.secondary = -1;
  if ((flags & 0x3fcu) != 0 &&
      MapValueOf<SecondaryKeys>(data->secondary_map.map, in.Value<int32_t>(kColumnSecondaryKey, r, 0),
                                &secondary_value)) {
    values.secondary = int32_t(((flags >> 2) & 0xffu) | (uint32_t(secondary_value) << 8));
  }
  values.culling = CullingFlagsOf(flags, in.Value<int32_t>(kColumnLightmap, r, 0), values.mesh_lod.level_count);
  values.sort_id = in.Value<int32_t>(kColumnSortId, r, 0);
  values.mesh_id = in.Value<int32_t>(kColumnMeshId, m, 0);
  values.local = local;
  values.group = in.Value<int32_t>(kColumnGroup, r, 0);
  return values;
}

// Writes shared row t whole under its claim; the old list comes back in *old for the caller to
// free once the claim has ended. False when another renderer is writing the row.
bool StoreSharedRow(SharedInstanceTables* shared, int32_t t, const MaterialIdList& list, const SharedRowValues& values,
                    MaterialIdList* old) {
  MaterialIdList* target = &shared->materials[t];
  if (!ClaimRow(target)) return false;
  *old = *target;
  *target = list;
  shared->row_to_key[t] = values.sort_id;
  shared->column_a[t] = values.mesh_id;
  CopyBytes(shared->column_b[t], &values.local, sizeof(values.local));
  CopyBytes(&shared->column_c[t], &values.culling, sizeof(values.culling));
  shared->column_d[t] = values.secondary;
  CopyBytes(shared->column_e[t], &values.mesh_lod, sizeof(values.mesh_lod));
  shared->column_f[t] = values.group;
  EndRowClaim(target);
  return true;
}

void UpdateRenderer(const RendererInstanceUpdateJobData* data, int32_t r) {
  const RendererInput in = {data->renderers};
  int64_t first = r, count = 1;
  if ((data->mode & 1u) == 0) {
    count = in.Value<int32_t>(kColumnInstanceCount, r, 0);
    first = in.Value<int32_t>(kColumnFirstInstance, r, -1);
    if (count < 1) return;
  }
  if (!ViewHolds(data->handles, first, count)) return;

  // The renderer's shared row, reached from its first instance.
  InstanceTables* tables = data->instances;
  SharedInstanceTables* shared = data->shared;
  const int32_t first_row = LiveRow(tables, ViewElements<const int32_t>(data->handles)[first]);
  if (first_row < 0) return;
  const int32_t shared_slot = tables->row_to_shared_slot[first_row];
  const int32_t t = SharedRow(shared, shared_slot);
  if (t < 0) return;
  const Bounds local = in.Value<Bounds>(kColumnLocalBounds, r, Bounds{});

  // A renderer whose list gets no buffer from the engine leaves its shared row as it was (the old
  // list stays valid and owned) until a later update; one that loses the row's claim leaves the row
  // to the renderer writing it. Either way its instances are still its to write.
  MaterialIdList fresh;
  if (BuildMaterialList(in, r, &fresh)) {
    MaterialIdList old;
    if (StoreSharedRow(shared, t, fresh, SharedRowValuesOf(data, in, r, local), &old)) {
      FreeListBuffer(old);
    } else {
      FreeListBuffer(fresh);
    }
  }
  for (int64_t k = 0; k < count; ++k)
    UpdateInstance(data, in, r, first + k, shared_slot, local);
}

}  // namespace

void RendererInstanceUpdateJob(RendererInstanceUpdateJobData* data, void*, void*, WorkRanges* ranges,
                               int32_t job_index) {
  if (!data->renderers || !data->instances || !data->shared) return;
  const int32_t renderer_count = ViewLength(data->renderers->columns[kColumnSortId]);
  ForEachStolenIndex(ranges, job_index, [&](int32_t r) {
    if (r >= 0 && r < renderer_count) UpdateRenderer(data, r);
  });
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(RendererInstanceUpdateJob)
