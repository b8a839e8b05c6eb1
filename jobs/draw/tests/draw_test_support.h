// Test support for the draw jobs: an engine per variant, maps laid out as the engine creates them,
// and a scene of renderers, meshes and materials that builds the renderer columns.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "draw/draw_access.h"
#include "draw/draw_records.h"
#include "engine.h"
#include "linked_library.h"
#include "renderer_columns.h"

namespace ks::jobs::test {

using namespace KS_VARIANT_NS;
using engine::Engine;
using engine::LinkedLibrary;
using engine::ParallelOptions;

// kThreads sizes every map record made here and is the thread count passed whenever these tests
// add to a map.
constexpr int32_t kThreads = 8;
using IntKeys = JenkinsKeys<4>;

// A map record with its per-thread free-list heads, never yet holding a key (as the engine makes it).
inline ConcurrentHashMapData* NewMap(Engine& engine) {
  // The record is 64-byte aligned from the persistent allocator; zeroing it first leaves every
  // other field empty before the heads and bucket_mask are set.
  const uint64_t bytes = ConcurrentMapRecordBytes(kThreads);
  auto* map = static_cast<ConcurrentHashMapData*>(engine.allocators().Allocate(bytes, 64, kAllocatorPersistent));
  std::memset(map, 0, bytes);
  for (int32_t t = 0; t < kThreads; ++t)
    *FreeListHead(map, t) = kFreeListEmpty;
  map->bucket_mask = -1;
  return map;
}

inline void FreeMap(Engine& engine, ConcurrentHashMapData* map) {
  // Takes null; frees the value block only if the map got one, then the record.
  if (!map) return;
  if (map->values) engine.allocators().Free(map->values, kAllocatorPersistent);
  engine.allocators().Free(map, kAllocatorPersistent);
}

inline void FreeList(Engine& engine, GrowableList& list) {
  // The allocator is kept so a freed list can be grown again from the same allocator.
  if (list.elements) engine.allocators().Free(list.elements, AllocatorIndex(list.allocator));
  list = GrowableList{nullptr, 0, 0, list.allocator, 0};
}

inline GrowableList NewList() { return GrowableList{nullptr, 0, 0, kAllocatorPersistent, 0}; }

template <typename T>
std::vector<T> Elements(const GrowableList& list) {
  auto* p = static_cast<const T*>(list.elements);
  // A null buffer gives an empty vector whatever the length says.
  return p ? std::vector<T>(p, p + list.length) : std::vector<T>();
}

// One engine with the library linked in, for one variant.
class DrawEngine {
 public:
  // Hooks are engine calls the test answers itself (bound when the library initialises).
  explicit DrawEngine(LinkedLibrary::Choice choice, const std::vector<std::pair<std::string, void*>>& hooks = {})
      : library_(choice), engine_(library_) {
    // The thread index count and the hooks are set before Initialize.
    engine_.SetThreadIndexCount(kThreads);
    for (const auto& [name, function] : hooks)
      engine_.SetHook(name, function);
    engine_.Initialize();
  }
  Engine& engine() { return engine_; }

 private:
  // Declared before engine_, which is constructed from it; members are initialised in declaration
  // order.
  LinkedLibrary library_;
  Engine engine_;
};

struct MeshSpec {
  int32_t id = 1;
  int32_t levels = 1;
  int16_t sub_meshes = 2;
  std::vector<int32_t> topologies;  // per sub-mesh; 0 when not given
  int32_t stated_levels = 0;        // level count of the mesh record when not `levels` (descriptors are for `levels`)
};

struct RendererSpec {
  int32_t sort_id = 7;
  int32_t group = 0;
  uint32_t mask = 1;
  int32_t lightmap = 0xffff;
  uint32_t flags = 0;
  int32_t priority = 0;
  int32_t mesh = 0;
  int16_t first_sub_mesh = 0;
  std::vector<int32_t> material_indices;  // one per slot
  int32_t first_instance = 0;
  int32_t instance_count = 1;
};

// Renderer columns built from specs; the views point into vectors the scene owns.
struct Scene : RendererColumns {
  std::vector<MeshSpec> meshes;
  std::vector<RendererSpec> renderers;

  // Clears and refills every column it fills, so a scene can be changed and rebuilt; handles and
  // material_ids are not cleared here, since callers fill them directly and they carry over
  // between builds.
  const RendererDrawTables* Build() {
    sort_id.clear(), group.clear(), lightmap.clear(), priority.clear(), mesh_index.clear(), first_slot.clear();
    first_instance.clear(), instance_count.clear(), mask.clear(), flags.clear(), first_sub_mesh.clear();
    slot_count.clear(), sub_mesh_count.clear(), mesh_id.clear(), first_descriptor.clear(), slot_material.clear();
    mesh_lod.clear(), descriptors.clear();
    for (const RendererSpec& r : renderers) {
      sort_id.push_back(r.sort_id), group.push_back(r.group), lightmap.push_back(r.lightmap);
      priority.push_back(r.priority), mesh_index.push_back(r.mesh), mask.push_back(r.mask), flags.push_back(r.flags);
      first_sub_mesh.push_back(r.first_sub_mesh), slot_count.push_back(int16_t(r.material_indices.size()));
      first_slot.push_back(int32_t(slot_material.size()));
      for (int32_t m : r.material_indices)
        slot_material.push_back(m);
      first_instance.push_back(r.first_instance), instance_count.push_back(r.instance_count);
    }
    for (const MeshSpec& m : meshes) {
      mesh_id.push_back(m.id);
      // stated_levels lets the mesh record claim a level count other than the one its descriptors
      // were made for.
      mesh_lod.push_back(MeshLodRecord{m.stated_levels != 0 ? m.stated_levels : m.levels, 1.0f, 0.5f});
      sub_mesh_count.push_back(m.sub_meshes);
      first_descriptor.push_back(int32_t(descriptors.size()));
      // Descriptors are laid out sub-mesh by sub-mesh, one per level, at first_descriptor + s x
      // levels + l; a mesh with 0 levels still gets one per sub-mesh.
      const int32_t levels = m.levels > 1 ? m.levels : 1;
      for (int32_t s = 0; s < m.sub_meshes; ++s) {
        for (int32_t l = 0; l < levels; ++l) {
          SubMeshDrawDescriptor d;
          // Filled with 0xee first so fields not set below hold a non-zero pattern rather than
          // zero.
          std::memset(&d, 0xee, sizeof(d));
          d.topology = s < int32_t(m.topologies.size()) ? m.topologies[size_t(s)] : 0;
          // Each value traces back to its source: mesh 41, sub-mesh 0, level 2 gives first_index
          // 41002 and index_count 32, and base_vertex is 7 x sub-mesh.
          d.first_index = 1000 * m.id + 100 * s + l;
          d.index_count = 30 + l;
          d.base_vertex = 7 * s;
          descriptors.push_back(d);
        }
      }
    }
    return PointTables();
  }
};

// The draw tables the engine keeps between frames: maps and lists, and the job entries.
class DrawTables {
 public:
  // Five fresh map records; ranges, batches and instances start as empty persistent lists.
  explicit DrawTables(Engine& engine) : engine_(engine) {
    for (MapHandle* h : {&mesh_map, &material_key_map, &material_flags_map, &range_map, &batch_map})
      *h = MapHandle{NewMap(engine), kAllocatorPersistent, 0};
  }
  // Frees the five maps with their value blocks and the three lists, so a leak report taken
  // afterwards sees none of them.
  ~DrawTables() {
    for (MapHandle* h : {&mesh_map, &material_key_map, &material_flags_map, &range_map, &batch_map})
      FreeMap(engine_, h->map);
    for (GrowableList* l : {&ranges, &batches, &instances})
      FreeList(engine_, *l);
  }

  void AddInt(MapHandle& handle, int32_t key, int32_t value) {
    ASSERT_TRUE(ConcurrentMapAddGrowing<IntKeys>(handle.map, key, &value, handle.allocator, kThreads));
  }

  // Build runs first, then the registration job with the maps and lists in the order it takes
  // them; the abort's message is read only when the expectation fails, because gtest streams only
  // on a failure.
  void Register(uint32_t mode, Scene& scene) {
    const RendererDrawTables* tables = scene.Build();
    ArrayView handles = ViewOf(scene.handles);
    using Fn =
        void (*)(uint32_t, const ArrayView*, const RendererDrawTables*, const MapHandle*, const MapHandle*,
                 const MapHandle*, const MapHandle*, GrowableList*, const MapHandle*, GrowableList*, GrowableList*);
    auto job = engine_.Entry<Fn>("DrawBatchRegistrationJob");
    auto abort = engine_.Run([&] {
      job(mode, &handles, tables, &mesh_map, &material_key_map, &material_flags_map, &range_map, &ranges, &batch_map,
          &batches, &instances);
    });
    EXPECT_FALSE(abort.has_value()) << abort->message;
  }

  // The indices are taken by value, so the view stays valid for the whole run.
  void Release(std::vector<int32_t> indices) {
    ArrayView view = ViewOf(indices);
    using Fn =
        void (*)(const ArrayView*, GrowableList*, const MapHandle*, const MapHandle*, GrowableList*, GrowableList*);
    auto job = engine_.Entry<Fn>("BatchKeyReleaseJob");
    auto abort = engine_.Run([&] { job(&view, &instances, &range_map, &batch_map, &ranges, &batches); });
    EXPECT_FALSE(abort.has_value()) << abort->message;
  }

  std::vector<DrawBatchRecord> Batches() const { return Elements<DrawBatchRecord>(batches); }
  std::vector<DrawRangeRecord> Ranges() const { return Elements<DrawRangeRecord>(ranges); }
  std::vector<DrawInstanceRecord> Instances() const { return Elements<DrawInstanceRecord>(instances); }

  // Map value of a key, -1 when absent.
  int32_t BatchSlot(const DrawKey& key) const {
    int32_t value = -1;
    return MapValueOf<DrawKeys>(batch_map.map, key, &value) ? value : -1;
  }
  int32_t RangeSlot(const RangeKey& key) const {
    int32_t value = -1;
    return MapValueOf<RangeKeys>(range_map.map, key, &value) ? value : -1;
  }

  // Every map value equals its record's list position, and the maps hold nothing else.
  void ExpectMapsMatchLists() const {
    const auto batch_list = Batches();
    const auto range_list = Ranges();
    for (size_t b = 0; b < batch_list.size(); ++b)
      EXPECT_EQ(BatchSlot(batch_list[b].key), int32_t(b)) << "batch " << b;
    for (size_t r = 0; r < range_list.size(); ++r)
      EXPECT_EQ(RangeSlot(range_list[r].key), int32_t(r)) << "range " << r;
    // Counting entries catches keys left in a map with no record in the lists.
    EXPECT_EQ(EntryCount(batch_map.map), int32_t(batch_list.size()));
    EXPECT_EQ(EntryCount(range_map.map), int32_t(range_list.size()));
  }

  // Walks every bucket chain, ending a chain at a slot outside [0, capacity). The loop reads
  // bucket_mask as unsigned, so the -1 that NewMap sets would span 2^32 buckets; the emptiness
  // check comes first.
  static int32_t EntryCount(const ConcurrentHashMapData* map) {
    if (MapIsEmpty(map)) return 0;
    int32_t count = 0;
    for (int64_t b = 0; b <= int64_t(uint32_t(map->bucket_mask)); ++b) {
      for (int32_t s = map->buckets[b]; s >= 0 && s < map->capacity; s = map->next[s])
        ++count;
    }
    return count;
  }

  MapHandle mesh_map, material_key_map, material_flags_map, range_map, batch_map;
  GrowableList ranges = NewList(), batches = NewList(), instances = NewList();

 private:
  Engine& engine_;
};

// A test on an x64_sse2 engine with the draw tables; at its end nothing leaked and nothing was misused.
class DrawTablesTest : public testing::Test {
 protected:
  // With `count_temp_arena`, blocks left in the temporary arena count as leaks too.
  explicit DrawTablesTest(bool count_temp_arena) : count_temp_arena_(count_temp_arena) {}
  // Each test gets its own engine and tables.
  void SetUp() override {
    draw_ = std::make_unique<DrawEngine>(LinkedLibrary::Choice::X64Sse2);
    tables_ = std::make_unique<DrawTables>(engine());
  }
  void TearDown() override {
    // The tables are released before the leak report so their maps and lists are not counted.
    tables_.reset();
    EXPECT_TRUE(engine().allocators().LeakReport(count_temp_arena_).empty());
    EXPECT_TRUE(engine().allocators().Errors().empty());
    EXPECT_TRUE(engine().Errors().empty());
  }
  Engine& engine() { return draw_->engine(); }
  DrawTables& tables() { return *tables_; }

  std::unique_ptr<DrawEngine> draw_;
  std::unique_ptr<DrawTables> tables_;

 private:
  const bool count_temp_arena_;
};

inline std::vector<LinkedLibrary::Choice> Variants() {
  // x64_sse2 is always in the list; Avx2 is added only on processors that run it.
  std::vector<LinkedLibrary::Choice> variants = {LinkedLibrary::Choice::X64Sse2};
  if (engine::ProcessorRunsAvx2()) variants.push_back(LinkedLibrary::Choice::Avx2);
  return variants;
}

}  // namespace ks::jobs::test
