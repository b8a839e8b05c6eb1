// Batch registration: every renderer, material slot and mesh LOD level gets (or joins) its draw
// batch and draw range, and every instance gets one instance record per level.
#include "draw/draw_access.h"
#include "frame/variant.h"

namespace ks::jobs::KS_VARIANT_NS {

namespace {

struct PendingBatches;

using MaterialKeys = JenkinsKeys<4>;

// Material flags of a slot live in a fixed buffer for the first slots; later slots look them up again.
constexpr int32_t kKeptSlotFlags = 32;

// Device type on which materials with flag bit 2 may not draw indirectly.
constexpr int32_t kDeviceWithoutIndirect = 16;
constexpr int32_t kTopologyWithoutIndirect = 2;

struct Registration {
  uint32_t mode;
  const ArrayView* handles;
  const RendererDrawTables* tables;
  const MapHandle* mesh_map;
  const MapHandle* material_key_map;
  const MapHandle* material_flags_map;
  const MapHandle* range_map;
  GrowableList* ranges;
  const MapHandle* batch_map;
  GrowableList* batches;
  GrowableList* instances;
  int32_t thread_count;
  PendingBatches* pending;  // new batches held aside while the batch map started empty; null otherwise
};

const ArrayView& Column(const Registration& job, RendererColumn column) { return job.tables->columns[column]; }

template <typename T>
T ColumnValue(const Registration& job, RendererColumn column, int64_t index, T absent) {
  T value = absent;
  return ViewAt(Column(job, column), index, &value) ? value : absent;
}

int32_t MapValueOr0(const MapHandle* handle, int32_t key) {
  int32_t value = 0;
  return MapValueOf<MaterialKeys>(handle->map, key, &value) ? value : 0;
}

uint32_t ComponentFlags(int32_t lightmap, uint32_t flags) {
  uint32_t component = 1u | (((flags >> 19) & 1u) << 1);
  const uint32_t low = uint32_t(lightmap) & 0xffffu;
  if (low != 0xfffeu && low != 0xffffu) {
    component |= 1u << 3;
  } else if ((flags & 0x7000u) == 0x1000u) {
    component |= 1u << 2;
  }
  return component;
}

int32_t CommandFlags(int32_t material_flags) {
  const uint32_t m = uint32_t(material_flags);
  return int32_t(kCommandFlagsAlways | (((m >> 1) & 1u) << 1) | ((m & 1u) << 3) | (((m >> 3) & 1u) << 4));
}

// Material flags of material index k: its column when the engine gives one, else the flags map.
int32_t MaterialFlags(const Registration& job, int32_t material_index) {
  if (ViewLength(Column(job, kColumnMaterialFlags)) > 0) {
    return ColumnValue<int32_t>(job, kColumnMaterialFlags, material_index, 0);
  }
  const int32_t material_id = ColumnValue<int32_t>(job, kColumnMaterialId, material_index, 0);
  return MapValueOr0(job.material_flags_map, material_id);
}

// List index of a key; a key not listed yet gets a zeroed record holding it at the end of the list
// (*added points at it, else null). -1 when the map is full. The map and the list grow only when
// full, by doubling: tables kept across frames hold what the keys added need, not a guess.
template <typename Keys, typename Record>
int32_t GetOrAppendRecord(const Registration& job, const MapHandle& map, GrowableList* list,
                          const typename Keys::Key& key, Record** added) {
  *added = nullptr;
  const int32_t length = ListLength(list);
  bool appended = false;
  const int32_t index = MapGetOrAppend<Keys>(map, key, length, job.thread_count, &appended);
  if (index < 0 || !appended) return index;
  GrowableListResize(list, length + 1, sizeof(Record), 2);
  Record* record = &ListElements<Record>(list)[length];
  FillBytes(record, 0, sizeof(*record));
  record->key = key;
  *added = record;
  return length;
}

// Range index of a key; a new range is appended with zero counters. -1 when the map is full.
int32_t GetOrAddRange(Registration& job, const RangeKey& key) {
  DrawRangeRecord* added;
  return GetOrAppendRecord<RangeKeys>(job, *job.range_map, job.ranges, key, &added);
}

// ---- New batches of a call that finds the batch map empty ------------------------------------------
//
// Added one at a time, a fresh batch map and list go through every doubling, each one a new block,
// a copy and (for the map) a re-hash of every key. When the call starts on a map that never held a
// key, the new batches are kept aside instead (records in chunks that never move, an index by hash)
// and written once at the end into the map and list that the doublings would have left: the same
// capacities, records, values and bucket chains, byte for byte.

// Chunk c holds 256 << c records, so a small call sets little aside and a large one few chunks.
constexpr int32_t kFirstChunkLog2 = 8;
constexpr int32_t kPendingChunks = 17;
constexpr int32_t kMostPending = 1 << 24;  // past 16M new batches the call goes on step by step
constexpr int32_t kFirstPendingIndexSize = 1024;

struct PendingBatch {
  DrawBatchRecord record;
  uint32_t hash;  // the key's hash, so that the map's chains are built without reading keys again
};
static_assert(sizeof(PendingBatch) == 88, "a pending batch is its record and its key hash");

struct PendingBatches {
  int32_t first;  // list index of the first new batch: the list's length when the call began
  int32_t count;
  PendingBatch* chunks[kPendingChunks];
  uint64_t* index;  // open addressing: hash << 32 | (pending index + 1); 0 = empty
  int32_t index_mask;
};

// The map can take the fast path when its chains would come out of plain doublings: it never held a
// key, and a block it already has either holds every new key or gives way to one whose buckets each
// draw on one of its own.
bool MapStartsEmpty(const ConcurrentHashMapData* map) {
  if (map->allocated_count > 0) return false;
  if (map->capacity <= 0) return true;
  const int64_t buckets = int64_t(map->bucket_mask) + 1;
  return map->values && map->buckets && map->bucket_mask >= 0 && (buckets & (buckets - 1)) == 0 &&
         buckets <= int64_t(map->capacity) * 4;
}

uint32_t PendingSlot(uint32_t hash, int32_t mask) { return (hash * 0x9e3779b1u >> 7) & uint32_t(mask); }

int32_t ChunkOf(int32_t k) { return 31 - __builtin_clz(uint32_t(k) + (1u << kFirstChunkLog2)) - kFirstChunkLog2; }

PendingBatch& Pending(const PendingBatches& pending, int32_t k) {
  const int32_t c = ChunkOf(k);
  return pending.chunks[c][uint32_t(k) + (1u << kFirstChunkLog2) - (1u << (kFirstChunkLog2 + c))];
}

void FreePending(PendingBatches* pending) {
  for (int32_t c = 0; c < kPendingChunks && pending->chunks[c]; ++c) {
    FreeTracked(pending->chunks[c], kAllocatorTemp);
    pending->chunks[c] = nullptr;
  }
  if (pending->index) FreeTracked(pending->index, kAllocatorTemp);
  pending->index = nullptr;
}

// Doubles the index (1024 entries at first). False when the engine gives no memory for it.
bool GrowPendingIndex(PendingBatches* pending) {
  const int64_t size = pending->index ? (int64_t(pending->index_mask) + 1) * 2 : kFirstPendingIndexSize;
  auto* index = static_cast<uint64_t*>(MallocTrackedRaw(uint64_t(size) * 8, 64, kAllocatorTemp));
  if (!index) return false;
  FillBytes(index, 0, uint64_t(size) * 8);
  const int32_t mask = int32_t(size - 1);
  for (int32_t k = 0; k < pending->count; ++k) {
    const uint32_t hash = Pending(*pending, k).hash;
    uint32_t at = PendingSlot(hash, mask);
    while (index[at] != 0)
      at = (at + 1) & uint32_t(mask);
    index[at] = uint64_t(hash) << 32 | uint32_t(k + 1);
  }
  if (pending->index) FreeTracked(pending->index, kAllocatorTemp);
  pending->index = index;
  pending->index_mask = mask;
  return true;
}

// Pushes map slots [first, end) on their bucket chains, in rising or falling slot order. Each slot's
// next entry holds its key hash until the slot is pushed.
void PushSlots(ConcurrentHashMapData* map, int32_t first, int32_t end, bool rising) {
  const uint32_t mask = uint32_t(map->bucket_mask);
  for (int32_t k = 0; k < end - first; ++k) {
    const int32_t slot = rising ? first + k : end - 1 - k;
    int32_t* bucket = &map->buckets[uint32_t(map->next[slot]) & mask];
    map->next[slot] = *bucket;
    *bucket = slot;
  }
}

// Writes the pending batches into the batch list and map as adding them one by one would have left
// them, and frees what held them.
void FlushPending(Registration& job) {
  PendingBatches& pending = *job.pending;
  job.pending = nullptr;
  const int32_t count = pending.count;
  if (count > 0) {
    GrowableListResize(job.batches, pending.first + count, sizeof(DrawBatchRecord), 2);
    DrawBatchRecord* records = ListElements<DrawBatchRecord>(job.batches) + pending.first;

    // The first add resets the never-used map; it grows only when a key finds every slot taken,
    // each time to twice the capacity (1 from none).
    ConcurrentHashMapData* map = job.batch_map->map;
    if (map->capacity > 0 && map->buckets)
      FillBytes(map->buckets, 0xff, (uint64_t(uint32_t(map->bucket_mask)) + 1) * 4);
    for (int32_t t = 0; t < job.thread_count; ++t)
      *FreeListHead(map, t) = kFreeListEmpty;
    map->allocated_count = 0;
    const int64_t first_capacity = map->capacity > 0 ? map->capacity : 1;
    if (count > map->capacity) {
      int64_t capacity = first_capacity;
      while (capacity < count)
        capacity *= 2;
      ConcurrentMapResize<DrawKeys>(map, int32_t(capacity), capacity * 2, job.batch_map->allocator);
    }
    // One pass over the pending batches: records, keys, values, and each hash parked in next.
    auto* keys = MapKeys<DrawKeys>(map);
    for (int32_t k = 0; k < count; ++k) {
      const PendingBatch& batch = Pending(pending, k);
      records[k] = batch.record;
      keys[k] = batch.record.key;
      const int32_t value = pending.first + k;
      __builtin_memcpy(MapValue<DrawKeys>(map, k), &value, 4);
      map->next[k] = int32_t(batch.hash);
    }
    // Slots [0, first_capacity) went in before the first doubling, each later doubling's share after
    // it. A doubling pops every chain and pushes it again, reversing it; adds push on the head. So a
    // chain ends as: the last share newest first, every second share before it newest first, then
    // the other shares oldest first from the earliest on. Pushed in the reverse of that order:
    int32_t shares = 0;  // doublings after the first share
    for (int64_t end = first_capacity; end < count; end *= 2)
      ++shares;
    auto share = [&](int32_t s, int32_t* first, int32_t* end) {
      const int64_t begin = s == 0 ? 0 : first_capacity << (s - 1);
      const int64_t stop = first_capacity << s;
      *first = int32_t(begin);
      *end = int32_t(stop < count ? stop : count);
    };
    for (int32_t s = shares - 1; s >= 0; s -= 2) {
      int32_t first, end;
      share(s, &first, &end);
      PushSlots(map, first, end, false);
    }
    for (int32_t s = shares % 2; s <= shares; s += 2) {
      int32_t first, end;
      share(s, &first, &end);
      PushSlots(map, first, end, true);
    }
    map->allocated_count = count;
  }
  FreePending(&pending);
}

// Pending index of a key, or -1 when absent.
int32_t FindPending(const PendingBatches& pending, const DrawKey& key, uint32_t hash, uint32_t* at) {
  if (!pending.index) return -1;
  *at = PendingSlot(hash, pending.index_mask);
  for (;;) {
    const uint64_t entry = pending.index[*at];
    if (entry == 0) return -1;
    if (uint32_t(entry >> 32) == hash) {
      const int32_t k = int32_t(uint32_t(entry)) - 1;
      if (DrawKeysEqual(Pending(pending, k).record.key, key)) return k;
    }
    *at = (*at + 1) & uint32_t(pending.index_mask);
  }
}

// Batch index of a key among the pending batches, adding it when absent (*added points at the new
// record). False when the call must go on step by step: more batches than kept aside, a list that
// could not index another one, or no memory to set it aside (the tables themselves then decide).
bool GetOrAddPending(Registration& job, const DrawKey& key, int32_t* index, DrawBatchRecord** added) {
  PendingBatches& pending = *job.pending;
  const uint32_t hash = DrawKeyHash(key);
  uint32_t at;
  const int32_t found = FindPending(pending, key, hash, &at);
  *added = nullptr;
  if (found >= 0) {
    *index = pending.first + found;
    return true;
  }
  const int32_t k = pending.count;
  if (k >= kMostPending || int64_t(pending.first) + k >= 0x7fffffff) return false;
  const int32_t chunk = ChunkOf(k);
  if (!pending.chunks[chunk]) {
    const uint64_t records = uint64_t(1) << (kFirstChunkLog2 + chunk);
    pending.chunks[chunk] =
        static_cast<PendingBatch*>(MallocTrackedRaw(records * sizeof(PendingBatch), 64, kAllocatorTemp));
    if (!pending.chunks[chunk]) return false;
  }
  if (int64_t(k + 1) * 2 > int64_t(pending.index_mask) + 1) {
    if (!GrowPendingIndex(&pending)) return false;
    FindPending(pending, key, hash, &at);
  }
  PendingBatch& entry = Pending(pending, k);
  FillBytes(&entry.record, 0, sizeof(entry.record));
  entry.record.key = key;
  entry.hash = hash;
  pending.index[at] = uint64_t(hash) << 32 | uint32_t(k + 1);
  pending.count = k + 1;
  *index = pending.first + k;
  *added = &entry.record;
  return true;
}

DrawBatchRecord& BatchRecord(const Registration& job, int32_t index) {
  if (job.pending && index >= job.pending->first) return Pending(*job.pending, index - job.pending->first).record;
  return ListElements<DrawBatchRecord>(job.batches)[index];
}

// Batch index of a key; a new batch copies its draw data from the descriptor.
int32_t GetOrAddBatch(Registration& job, const DrawKey& key, const SubMeshDrawDescriptor& descriptor) {
  DrawBatchRecord* record = nullptr;
  int32_t index;
  if (!job.pending || !GetOrAddPending(job, key, &index, &record)) {
    if (job.pending) FlushPending(job);
    index = GetOrAppendRecord<DrawKeys>(job, *job.batch_map, job.batches, key, &record);
  }
  if (record) {
    record->topology = descriptor.topology;
    record->base_vertex = uint32_t(descriptor.base_vertex);
    record->first_index = uint32_t(descriptor.first_index);
    record->index_count = uint32_t(descriptor.index_count);
  }
  return index;
}

void AppendInstances(Registration& job, const DrawKey& key, const int32_t* handles, int32_t count) {
  const int32_t length = ListLength(job.instances);
  GrowableListResize(job.instances, length + count, sizeof(DrawInstanceRecord), 2);
  DrawInstanceRecord* records = ListElements<DrawInstanceRecord>(job.instances) + length;
  for (int32_t k = 0; k < count; ++k) {
    records[k].key = key;
    records[k].handle = handles[k];
  }
}

struct Mesh {
  int32_t key;
  int32_t levels;        // as the mesh record gives it: the descriptor stride
  int32_t drawn_levels;  // levels registered: at least 1, at most what culling can draw
  int32_t sub_meshes;
  int32_t first_descriptor;
};

bool ReadMesh(const Registration& job, int32_t renderer, Mesh* mesh) {
  const int32_t m = ColumnValue<int32_t>(job, kColumnMeshIndex, renderer, -1);
  int32_t mesh_id = 0;
  MeshLodRecord lod = {};
  int16_t sub_meshes = 0;
  int32_t first_descriptor = 0;
  if (!ViewAt(Column(job, kColumnMeshId), m, &mesh_id) || !ViewAt(Column(job, kColumnMeshLod), m, &lod) ||
      !ViewAt(Column(job, kColumnSubMeshCount), m, &sub_meshes) ||
      !ViewAt(Column(job, kColumnFirstDescriptor), m, &first_descriptor)) {
    return false;
  }
  mesh->key = MapValueOr0(job.mesh_map, mesh_id);
  mesh->levels = lod.level_count;
  mesh->drawn_levels = lod.level_count < 1                   ? 1
                       : lod.level_count > kMaxMeshLodLevels ? kMaxMeshLodLevels
                                                             : lod.level_count;
  mesh->sub_meshes = sub_meshes;
  mesh->first_descriptor = first_descriptor;
  return true;
}

// Descriptor of (sub-mesh, level); false when the sub-mesh lies outside the mesh or the
// descriptor outside its column.
bool ReadDescriptor(const Registration& job, const Mesh& mesh, int32_t sub_mesh, int32_t level,
                    SubMeshDrawDescriptor* descriptor) {
  if (sub_mesh < 0 || sub_mesh >= mesh.sub_meshes) return false;
  const int64_t stride = mesh.levels > 1 ? mesh.levels : 1;
  return ViewAt(Column(job, kColumnDescriptors), int64_t(mesh.first_descriptor) + sub_mesh * stride + level,
                descriptor);
}

// How many drawn levels of a sub-mesh have their descriptor inside the descriptor column.
int64_t LevelsWithDescriptors(const Registration& job, const Mesh& mesh, int32_t sub_mesh) {
  const int64_t stride = mesh.levels > 1 ? mesh.levels : 1;
  const int64_t first = int64_t(mesh.first_descriptor) + sub_mesh * stride;
  const int64_t column_end = ViewLength(Column(job, kColumnDescriptors));
  const int64_t begin = first > 0 ? first : 0;
  const int64_t end = first + mesh.drawn_levels < column_end ? first + mesh.drawn_levels : column_end;
  return end > begin ? end - begin : 0;
}

// A renderer's instance run, mesh and slot columns; false when it registers nothing.
struct RendererDraws {
  int64_t instance_count;
  const int32_t* handles;
  Mesh mesh;
  int32_t slot_count;
  int32_t first_slot;
  int32_t first_sub_mesh;
};

bool ReadRendererDraws(const Registration& job, int32_t r, RendererDraws* draws) {
  // Instances: the handles are a run of the handle array that must lie inside it.
  int64_t first_instance = r, instance_count = 1;
  if ((job.mode & 1u) == 0) {
    instance_count = ColumnValue<int32_t>(job, kColumnInstanceCount, r, 0);
    first_instance = ColumnValue<int32_t>(job, kColumnFirstInstance, r, -1);
    if (instance_count < 1) return false;
  }
  if (!ViewHolds(*job.handles, first_instance, instance_count)) return false;
  if (!ReadMesh(job, r, &draws->mesh)) return false;
  draws->instance_count = instance_count;
  draws->handles = ViewElements<const int32_t>(*job.handles) + first_instance;
  draws->slot_count = ColumnValue<int16_t>(job, kColumnMaterialSlotCount, r, 0);
  draws->first_slot = ColumnValue<int32_t>(job, kColumnFirstMaterialSlot, r, 0);
  draws->first_sub_mesh = ColumnValue<int16_t>(job, kColumnFirstSubMesh, r, 0);
  return true;
}

// Sub-mesh and material index of a renderer's slot i; false when the mesh has no such sub-mesh.
bool SlotOf(const Registration& job, const RendererDraws& draws, int32_t i, int32_t* sub_mesh,
            int32_t* material_index) {
  *sub_mesh = draws.first_sub_mesh + i;
  if (*sub_mesh < 0 || *sub_mesh >= draws.mesh.sub_meshes) return false;
  *material_index = ColumnValue<int32_t>(job, kColumnSlotMaterial, int64_t(draws.first_slot) + i, -1);
  return true;
}

// The same, logging a slot past the mesh's sub-meshes.
bool ReadSlot(const Registration& job, const RendererDraws& draws, int32_t i, int32_t* sub_mesh,
              int32_t* material_index) {
  if (SlotOf(job, draws, i, sub_mesh, material_index)) return true;
  RuntimeLog(kMoreSlotsThanSubMeshes);
  return false;
}

// Instance records the call appends at most: the registration's own skips, without its maps. Sizes
// the instance list once.
int64_t CountRecords(const Registration& job, int32_t renderer_count) {
  int64_t records = 0;
  for (int32_t r = 0; r < renderer_count; ++r) {
    RendererDraws draws;
    if (!ReadRendererDraws(job, r, &draws)) continue;
    for (int32_t i = 0; i < draws.slot_count; ++i) {
      int32_t sub_mesh, material_index;
      if (!SlotOf(job, draws, i, &sub_mesh, &material_index)) continue;
      if (ColumnValue<int32_t>(job, kColumnMaterialId, material_index, 0) == 0) continue;
      records += LevelsWithDescriptors(job, draws.mesh, sub_mesh) * draws.instance_count;
    }
  }
  return records;
}

void RegisterRenderer(Registration& job, int32_t r) {
  RendererDraws draws;
  if (!ReadRendererDraws(job, r, &draws)) return;
  const Mesh& mesh = draws.mesh;
  const int64_t instance_count = draws.instance_count;
  const int32_t slot_count = draws.slot_count;
  const int32_t lightmap = ColumnValue<int32_t>(job, kColumnLightmap, r, 0);
  const uint32_t flags = ColumnValue<uint32_t>(job, kColumnFlags, r, 0);
  const uint32_t component_flags = ComponentFlags(lightmap, flags);
  const int32_t device_type = EngineCallAs<int32_t (*)()>(EngineCall::GetGraphicsDeviceType)();

  // First pass: which slots allow indirect drawing.
  int32_t kept_flags[kKeptSlotFlags] = {};
  bool indirect_allowed = true;
  for (int32_t i = 0; i < slot_count; ++i) {
    int32_t sub_mesh, material_index;
    if (!ReadSlot(job, draws, i, &sub_mesh, &material_index)) continue;
    const int32_t material_flags = MaterialFlags(job, material_index);
    if (i < kKeptSlotFlags) kept_flags[i] = material_flags;
    SubMeshDrawDescriptor descriptor;
    if (!ReadDescriptor(job, mesh, sub_mesh, 0, &descriptor)) continue;  // outside the descriptor column
    const bool allows =
        (material_flags & 4) ? device_type != kDeviceWithoutIndirect : descriptor.topology != kTopologyWithoutIndirect;
    indirect_allowed = indirect_allowed && allows;
  }

  RangeKey range_key = {};
  range_key.group = uint8_t(ColumnValue<int32_t>(job, kColumnGroup, r, 0));
  range_key.mask = ColumnValue<uint32_t>(job, kColumnMask, r, 0);
  range_key.mode_a = int32_t((flags >> 15) & 3u);
  range_key.mode_b = int32_t((flags >> 10) & 3u);
  range_key.flag_bit = uint8_t((flags >> 1) & 1u);
  range_key.priority = ColumnValue<int32_t>(job, kColumnPriority, r, 0);
  range_key.indirect_allowed = indirect_allowed ? 1 : 0;
  const int32_t range = GetOrAddRange(job, range_key);
  if (range < 0) return;  // the range map is full: the renderer is not drawn
  if (slot_count < 1) return;

  // Second pass: one batch per slot and LOD level.
  const int32_t sort_id = ColumnValue<int32_t>(job, kColumnSortId, r, 0);
  for (int32_t i = 0; i < slot_count; ++i) {
    int32_t sub_mesh, material_index;
    if (!ReadSlot(job, draws, i, &sub_mesh, &material_index)) continue;
    const int32_t material_id = ColumnValue<int32_t>(job, kColumnMaterialId, material_index, 0);
    if (material_id == 0) {
      RuntimeLog(kNullMaterial);
      continue;
    }
    const int32_t material_flags = i < kKeptSlotFlags ? kept_flags[i] : MaterialFlags(job, material_index);

    DrawKey key = {};
    key.mesh_key = mesh.key;
    key.sub_mesh = sub_mesh;
    key.material_key = MapValueOr0(job.material_key_map, material_id);
    key.command_flags = CommandFlags(material_flags);
    key.sort_value = (material_flags & 1) ? sort_id : 0;
    key.component_flags = component_flags;
    key.range = range_key;
    key.lightmap = lightmap;
    for (int32_t level = 0; level < mesh.drawn_levels; ++level) {
      SubMeshDrawDescriptor descriptor;
      if (!ReadDescriptor(job, mesh, sub_mesh, level, &descriptor)) continue;
      key.lod_level = mesh.levels >= 2 ? level : -1;
      if (int64_t(ListLength(job.instances)) + instance_count > 0x7fffffff) return;  // the list cannot hold more
      const int32_t batch = GetOrAddBatch(job, key, descriptor);
      if (batch < 0) continue;  // the batch map is full: the job goes on
      DrawBatchRecord* record = &BatchRecord(job, batch);
      if (record->instance_count == 0) ++ListElements<DrawRangeRecord>(job.ranges)[range].batch_count;
      record->instance_count =
          int32_t(uint32_t(record->instance_count) + uint32_t(instance_count));  // wraps, never traps
      AppendInstances(job, key, draws.handles, int32_t(instance_count));
    }
  }
}

}  // namespace

void DrawBatchRegistrationJob(uint32_t mode, const ArrayView* handles, const RendererDrawTables* tables,
                              const MapHandle* mesh_map, const MapHandle* material_key_map,
                              const MapHandle* material_flags_map, const MapHandle* range_map, GrowableList* ranges,
                              const MapHandle* batch_map, GrowableList* batches, GrowableList* instances) {
  if (!handles || !tables || !mesh_map || !material_key_map || !material_flags_map || !range_map || !range_map->map ||
      !ranges || !batch_map || !batch_map->map || !batches || !instances) {
    return;
  }
  Registration job = {mode,      handles, tables,    mesh_map, material_key_map, material_flags_map,
                      range_map, ranges,  batch_map, batches,  instances,        GetThreadIndexCount(),
                      nullptr};
  const int32_t renderer_count = ViewLength(tables->columns[kColumnSortId]);
  // The list ends where step-by-step growth would take it (unless a full map refuses batches). A
  // length past the capacity is clamped to it first, so no record is made up.
  const int64_t length = ListLength(instances) + CountRecords(job, renderer_count);
  if (length <= 0x7fffffff && ListCapacity(instances) < length) {
    GrowableListSetCapacity(instances, GrowableListCapacityFor(int32_t(length)), sizeof(DrawInstanceRecord), 2);
  }
  PendingBatches pending;
  if (MapStartsEmpty(batch_map->map)) {
    pending.first = ListLength(batches);
    pending.count = 0;
    for (PendingBatch*& chunk : pending.chunks)
      chunk = nullptr;
    pending.index = nullptr;
    pending.index_mask = -1;
    job.pending = &pending;
  }
  for (int32_t r = 0; r < renderer_count; ++r)
    RegisterRenderer(job, r);
  if (job.pending) FlushPending(job);
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(DrawBatchRegistrationJob)
