// Batch registration and release through the exported entries: the registration scenarios, the
// field derivations, the engine's hostile inputs, and random add/release runs against a model.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "draw_test_support.h"

namespace ks::jobs::test {
namespace {

// Fixture for these tests; it passes false to DrawTablesTest and adds helpers that build scenes
// and count log lines.
class Registration : public DrawTablesTest {
 protected:
  Registration() : DrawTablesTest(false) {}

  // Counts the engine's log entries of kind 1 whose message equals text, so a test can check how
  // often one warning was appended.
  int32_t LogCount(const char* text) {
    int32_t count = 0;
    for (const auto& log : engine().Logs())
      count += log.message == text && log.kind == 1;
    return count;
  }

  // A scene of one mesh with `levels` LOD levels and `sub_meshes` sub-meshes, materials 1.. with ids 100+.
  Scene OneMesh(int32_t levels, int16_t sub_meshes, int32_t materials = 4) {
    // Mesh id 5 is the only mesh, so renderers that keep the default mesh index reach it; whether
    // its key is 77 or 0 depends on a mesh_map entry for id 5.
    Scene scene;
    scene.meshes.push_back(MeshSpec{.id = 5, .levels = levels, .sub_meshes = sub_meshes, .topologies = {}});
    // Material m gets id 100 + m and flags 0, so material index 3 has id 103 and index 1 has id
    // 101, the ids the map entries in later tests use.
    for (int32_t m = 0; m < materials; ++m) {
      scene.material_ids.push_back(100 + m);
      scene.material_flags.push_back(0);
    }
    return scene;
  }
};

TEST_F(Registration, FourInstancesOfAThreeLevelMeshWithTwoSlotsGiveSixBatchesAnd24Records) {
  Scene scene = OneMesh(3, 2);
  // first_instance 1 with instance_count 4 picks handles[1..4], which are 10, 12, 14 and 16;
  // handle 9 is never used.
  scene.handles = {9, 10, 12, 14, 16};
  scene.renderers.push_back(RendererSpec{.material_indices = {0, 1}, .first_instance = 1, .instance_count = 4});
  tables().AddInt(tables().mesh_map, 5, 77);
  tables().Register(0, scene);

  const auto batches = tables().Batches();
  const auto ranges = tables().Ranges();
  const auto records = tables().Instances();
  // 2 slots times 3 levels give 6 batches, and each holds the renderer's 4 instances, so 6 * 4 =
  // 24 records.
  ASSERT_EQ(batches.size(), 6u);
  ASSERT_EQ(records.size(), 24u);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].batch_count, 6);
  // Batches come slot by slot, with levels inside each slot. For example b = 4 gives slot 1 and
  // level 1, so first_index 5101, index_count 31 and base_vertex 7.
  for (int32_t b = 0; b < 6; ++b) {
    const DrawBatchRecord& batch = batches[size_t(b)];
    const int32_t slot = b / 3, level = b % 3;
    EXPECT_EQ(batch.key.mesh_key, 77);
    EXPECT_EQ(batch.key.sub_mesh, slot);
    EXPECT_EQ(batch.key.lod_level, level);
    EXPECT_EQ(batch.instance_count, 4);
    EXPECT_EQ(batch.instance_offset, 0);
    EXPECT_EQ(batch.first_index, uint32_t(5000 + 100 * slot + level)) << "descriptor of (sub-mesh, level)";
    EXPECT_EQ(batch.index_count, uint32_t(30 + level));
    EXPECT_EQ(batch.base_vertex, uint32_t(7 * slot));
    for (int32_t k = 0; k < 4; ++k) {
      // Records are grouped by batch in batch order, so batch b owns records 4b to 4b+3.
      const DrawInstanceRecord& record = records[size_t(4 * b + k)];
      EXPECT_EQ(std::memcmp(&record.key, &batch.key, sizeof(DrawKey)), 0);
      EXPECT_EQ(record.handle, scene.handles[size_t(1 + k)]) << "handles in order";
    }
  }
  tables().ExpectMapsMatchLists();
}

// With a single level the key's lod_level is -1. No mesh_map entry is added, so mesh_key reads 0.
TEST_F(Registration, AOneLevelMeshGivesLevelMinusOneAndOneBatchPerSlot) {
  Scene scene = OneMesh(1, 2);
  scene.handles = {4};
  scene.renderers.push_back(RendererSpec{.material_indices = {0, 1}});
  tables().Register(0, scene);
  const auto batches = tables().Batches();
  ASSERT_EQ(batches.size(), 2u);
  for (const auto& batch : batches)
    EXPECT_EQ(batch.key.lod_level, -1);
  EXPECT_EQ(batches[0].key.mesh_key, 0) << "absent mesh id reads as key 0";
}

// Both renderers give the same keys, so their instances add up in the shared batches: 2 + 3 = 5
// per batch, 2 batches * 5 = 10 records. The range is counted once, with 2 batches.
TEST_F(Registration, IdenticalRenderersShareBatchesAndCountTheirRangeOnce) {
  Scene scene = OneMesh(1, 2);
  scene.handles = {2, 4, 6, 8, 10};
  scene.renderers.push_back(RendererSpec{.material_indices = {0, 1}, .first_instance = 0, .instance_count = 2});
  scene.renderers.push_back(RendererSpec{.material_indices = {0, 1}, .first_instance = 2, .instance_count = 3});
  tables().Register(0, scene);
  const auto batches = tables().Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].instance_count, 5);
  EXPECT_EQ(batches[1].instance_count, 5);
  ASSERT_EQ(tables().Ranges().size(), 1u);
  EXPECT_EQ(tables().Ranges()[0].batch_count, 2);
  EXPECT_EQ(tables().Instances().size(), 10u);
}

// Mode 1 gives each renderer one instance, taken from the handle at the renderer's own position.
// The third renderer therefore gets handles[2] = 35, even though instance_count 0 would be skipped
// in mode 0.
TEST_F(Registration, OneInstancePerRendererInMode1) {
  Scene scene = OneMesh(1, 1);
  scene.handles = {31, 33, 35};
  for (int r = 0; r < 3; ++r)
    scene.renderers.push_back(RendererSpec{.material_indices = {0}, .instance_count = 0});
  tables().Register(1, scene);  // counts and first instances are not read in mode 1
  const auto records = tables().Instances();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].handle, 35);
  EXPECT_EQ(tables().Batches()[0].instance_count, 3);
}

TEST_F(Registration, WarningsAppendOncePerExcessSlotAndPassAndOncePerNullMaterial) {
  Scene scene = OneMesh(1, 1);
  // Material id 0 makes material index 2 a null material.
  scene.material_ids[2] = 0;
  scene.handles = {2, 4};
  // Slots 1 and 2 exceed the single sub-mesh: two lines each (one per pass).
  scene.renderers.push_back(RendererSpec{.material_indices = {0, 1, 1}, .first_instance = 0});
  // A null material on its only slot: one line, and its range is still made.
  scene.renderers.push_back(RendererSpec{.priority = 3, .material_indices = {2}, .first_instance = 1});
  tables().Register(0, scene);
  // 2 excess slots * 2 lines = 4, plus 1 null-material line, gives the 5 log entries. Only slot 0
  // of the first renderer yields a batch. The priority-3 renderer still adds its own range, with 0
  // batches.
  EXPECT_EQ(LogCount(kMoreSlotsThanSubMeshes), 4);
  EXPECT_EQ(LogCount(kNullMaterial), 1);
  EXPECT_EQ(engine().Logs().size(), 5u);
  EXPECT_EQ(tables().Batches().size(), 1u);
  ASSERT_EQ(tables().Ranges().size(), 2u);
  EXPECT_EQ(tables().Ranges()[1].batch_count, 0);
}

TEST_F(Registration, ZeroSlotsStillMakeARange) {
  Scene scene = OneMesh(2, 1);
  scene.handles = {2};
  // A renderer with no slots still makes a range. The range keeps the mask, and indirect drawing
  // is allowed because no slot forbids it.
  scene.renderers.push_back(RendererSpec{.mask = 0xf0, .material_indices = {}});
  tables().Register(0, scene);
  ASSERT_EQ(tables().Ranges().size(), 1u);
  EXPECT_EQ(tables().Ranges()[0].batch_count, 0);
  EXPECT_EQ(tables().Ranges()[0].key.mask, 0xf0u);
  EXPECT_EQ(tables().Ranges()[0].key.indirect_allowed, 1) << "no slot forbids indirect drawing";
  EXPECT_TRUE(tables().Batches().empty());
  tables().ExpectMapsMatchLists();
}

TEST_F(Registration, KeyFieldsDeriveFromTheRendererAndMaterialColumns) {
  // Command flags from material flags: bit 1 <- bit 1, bit 3 <- bit 0, bit 4 <- bit 3, 0x60 always.
  const std::vector<std::pair<int32_t, int32_t>> command_cases = {{0, 0x60}, {1, 0x68},   {2, 0x62}, {4, 0x60},
                                                                  {8, 0x70}, {0xb, 0x7a}, {-1, 0x7a}};
  // Component flags from (lightmap, renderer flags).
  const std::vector<std::tuple<int32_t, uint32_t, uint32_t>> component_cases = {
      {0xffff, 0, 1},        {0xfffe, 0x1000, 5}, {0x1ffff, 0x1000, 5},   {5, 0x1000, 9}, {0xffff, 0x3000, 1},
      {0xffff, 1u << 19, 3}, {0, 0, 9},           {0x7fff0000, 0x1000, 9}};
  // The scene has one material per command case, so material index m carries the flags of case m.
  Scene scene = OneMesh(1, 1, int32_t(command_cases.size()));
  for (size_t m = 0; m < command_cases.size(); ++m)
    scene.material_flags[m] = command_cases[m].first;
  for (size_t m = 0; m < command_cases.size(); ++m)
    scene.renderers.push_back(RendererSpec{.sort_id = 40 + int32_t(m), .material_indices = {int32_t(m)}});
  for (auto [lightmap, flags, expected] : component_cases)
    scene.renderers.push_back(
        RendererSpec{.lightmap = lightmap, .flags = flags, .material_indices = {0}, .first_instance = 0});
  scene.handles = {2};
  // Only material id 103, which is index 3, has a key in the map; every other material's key reads
  // 0.
  tables().AddInt(tables().material_key_map, 103, 55);
  tables().Register(0, scene);

  // Each renderer adds exactly one record. The first records belong to the command cases in order
  // and the rest to the component cases in order.
  const auto records = tables().Instances();
  ASSERT_EQ(records.size(), command_cases.size() + component_cases.size());
  for (size_t m = 0; m < command_cases.size(); ++m) {
    const DrawKey& key = records[m].key;
    EXPECT_EQ(key.command_flags, command_cases[m].second) << "material flags " << command_cases[m].first;
    // The renderer's sort id enters the key only when material flag bit 0 is set. For example,
    // case 1 (flags 1) expects sort value 41 and case 2 (flags 2) expects 0.
    EXPECT_EQ(key.sort_value, (command_cases[m].first & 1) ? 40 + int32_t(m) : 0);
    EXPECT_EQ(key.material_key, m == 3 ? 55 : 0);
  }
  for (size_t c = 0; c < component_cases.size(); ++c) {
    const DrawKey& key = records[command_cases.size() + c].key;
    EXPECT_EQ(key.component_flags, std::get<2>(component_cases[c])) << "case " << c;
    EXPECT_EQ(key.lightmap, std::get<0>(component_cases[c]));
  }
}

TEST_F(Registration, IndirectDrawingFollowsMaterialBit2TheTopologyAndTheDevice) {
  struct Case {
    int32_t material_flags, topology, device;
    bool allowed;
  };
  // Each row is (material flags of slot 1, topology of sub-mesh 1, device type, expected
  // indirect_allowed). Slot 0 always uses topology 0 and flags 0, so slot 1 decides the outcome.
  const std::vector<Case> cases = {{0, 0, 18, true},  {0, 2, 18, false}, {4, 2, 18, true},
                                   {4, 0, 16, false}, {0, 2, 16, false}, {0, 0, 16, true}};
  for (const Case& c : cases) {
    // Each case uses its own DrawTables, named tables, which hides the fixture's tables() inside
    // this loop, so no state carries over from case to case.
    DrawTables tables(engine());
    engine().SetGraphicsDeviceType(c.device);
    Scene scene = OneMesh(1, 2);
    scene.meshes[0].topologies = {0, c.topology};
    scene.material_flags[1] = c.material_flags;
    scene.handles = {2};
    // This packed renderer flags word must appear in every case's range as mode_a 2, mode_b 1 and
    // flag_bit 1, whatever the indirect result.
    scene.renderers.push_back(RendererSpec{.flags = (2u << 15) | (1u << 10) | 2u, .material_indices = {0, 1}});
    tables.Register(0, scene);
    ASSERT_EQ(tables.Ranges().size(), 1u);
    const RangeKey range = tables.Ranges()[0].key;
    EXPECT_EQ(range.indirect_allowed, c.allowed ? 1 : 0)
        << "flags " << c.material_flags << " topology " << c.topology << " device " << c.device;
    EXPECT_EQ(range.mode_a, 2);
    EXPECT_EQ(range.mode_b, 1);
    EXPECT_EQ(range.flag_bit, 1);
    for (const auto& batch : tables.Batches())
      EXPECT_EQ(std::memcmp(&batch.key.range, &range, sizeof(range)), 0) << "every key of the renderer holds its range";
  }
}

TEST_F(Registration, MaterialFlagsComeFromTheMapWhenTheirColumnIsEmpty) {
  Scene scene = OneMesh(1, 1);
  // An empty material flags column makes registration read each material's flags from
  // material_flags_map, keyed by material id.
  scene.material_flags.clear();
  scene.handles = {2};
  scene.renderers.push_back(RendererSpec{.material_indices = {1}});
  // Material index 1 has id 101. Its flags of 1 set bit 0, so the command flags become 0x60 | 8 =
  // 0x68 and the sort id enters the key.
  tables().AddInt(tables().material_flags_map, 101, 1);
  tables().Register(0, scene);
  ASSERT_EQ(tables().Batches().size(), 1u);
  EXPECT_EQ(tables().Batches()[0].key.command_flags, 0x68);
  EXPECT_EQ(tables().Batches()[0].key.sort_value, 7);
}

TEST_F(Registration, SlotsBeyondTheKeptFlagsAreDerivedAlike) {
  constexpr int32_t kSlots = 40;
  // 40 slots and 40 materials, so slot i uses material i with flags i & 0xb.
  Scene scene = OneMesh(1, kSlots, kSlots);
  std::vector<int32_t> slots;
  for (int32_t i = 0; i < kSlots; ++i) {
    scene.material_flags[size_t(i)] = i & 0xb;
    slots.push_back(i);
  }
  scene.handles = {2};
  scene.renderers.push_back(RendererSpec{.material_indices = slots});
  tables().Register(0, scene);
  const auto batches = tables().Batches();
  ASSERT_EQ(batches.size(), size_t(kSlots));
  for (int32_t i = 0; i < kSlots; ++i) {
    const int32_t f = i & 0xb;
    // Same mapping as the column cases. For example, i = 9 gives f = 9, so 0x60 | 8 | 0x10 = 0x78.
    EXPECT_EQ(batches[size_t(i)].key.command_flags, 0x60 | (f & 2) | ((f & 1) << 3) | ((f & 8) << 1)) << i;
  }
}

TEST_F(Registration, MeshLodLevelsPastWhatCullingDrawsAreNotRegistered) {
  Scene scene = OneMesh(100, 1);
  // A level count no mesh has, with descriptors for the levels culling can draw.
  scene.meshes.push_back(
      MeshSpec{.id = 6, .levels = 64, .sub_meshes = 1, .topologies = {}, .stated_levels = 0x7fffffff});
  scene.handles = {2};
  scene.renderers.push_back(RendererSpec{.mesh = 0, .material_indices = {0}});
  scene.renderers.push_back(RendererSpec{.mesh = 1, .material_indices = {0}});
  tables().AddInt(tables().mesh_map, 5, 77);
  tables().AddInt(tables().mesh_map, 6, 78);
  tables().Register(0, scene);
  const auto batches = tables().Batches();
  // Each mesh registers 64 levels, so there are 128 batches. For example, b = 70 gives mesh key 78
  // and level 6.
  ASSERT_EQ(batches.size(), 128u);
  for (int32_t b = 0; b < 128; ++b) {
    EXPECT_EQ(batches[size_t(b)].key.mesh_key, 77 + b / 64) << b;
    EXPECT_EQ(batches[size_t(b)].key.lod_level, b % 64) << b;
  }
  EXPECT_EQ(tables().Instances().size(), 128u);
  tables().ExpectMapsMatchLists();
}

TEST_F(Registration, TheBatchTablesEndAtTheCapacityTheirDoublingsReach) {
  // 3000 batches (the sort value differs per renderer): the map and list grow ahead in fewer steps,
  // to the capacities that doubling whenever they are full gives.
  Scene scene = OneMesh(1, 1);
  // Material flag bit 0 makes each renderer's distinct sort id part of the key, so every renderer
  // makes a batch of its own.
  scene.material_flags[0] = 1;
  scene.handles = {2};
  for (int32_t r = 0; r < 3000; ++r)
    scene.renderers.push_back(RendererSpec{.sort_id = r, .material_indices = {0}});
  tables().Register(0, scene);
  EXPECT_EQ(tables().Batches().size(), 3000u);
  // 3000 keys fit only once capacity reaches 4096, the first power of two at or above 3000 that
  // doubling reaches.
  EXPECT_EQ(tables().batch_map.map->capacity, 4096);
  EXPECT_EQ(tables().batches.capacity, 4096);
  EXPECT_EQ(tables().Instances().size(), 3000u);
  EXPECT_EQ(tables().instances.capacity, 4096) << "the list sized once, as growth step by step would";
  tables().ExpectMapsMatchLists();
}

TEST_F(Registration, TablesGrowByDoublingForTheKeysActuallyAdded) {
  // 20,000 renderers of which only the first 1,100 add a batch (sort values repeat after them): the
  // map and the list end where doubling for 1,100 keys takes them, not where the early rate of new
  // keys would have.
  Scene scene = OneMesh(1, 1);
  scene.material_flags[0] = 1;
  scene.handles = {2};
  // r % 1100 makes only renderers 0 to 1099 add new keys. The rest find existing batches and just
  // add records, 20000 in all.
  for (int32_t r = 0; r < 20000; ++r)
    scene.renderers.push_back(RendererSpec{.sort_id = r % 1100, .material_indices = {0}});
  tables().Register(0, scene);
  EXPECT_EQ(tables().Batches().size(), 1100u);
  // 1100 keys end at capacity 2048, the first doubling at or above 1100.
  EXPECT_EQ(tables().batch_map.map->capacity, 2048);
  EXPECT_EQ(tables().batches.capacity, 2048);
  EXPECT_EQ(tables().Instances().size(), 20000u);
  tables().ExpectMapsMatchLists();
}

// A map laid out as the engine may hand it over, never yet holding a key: no block (capacity 0), or
// a block of `capacity` slots and `buckets` buckets.
void GiveEmptyBlock(ConcurrentHashMapData* map, int32_t capacity, int32_t buckets) {
  // A capacity of 0 leaves the map with no block at all; otherwise it is resized to an empty block
  // of the given size.
  if (capacity > 0) ConcurrentMapResize<DrawKeys>(map, capacity, buckets, kAllocatorPersistent);
}

// Two maps hold the same: capacity, buckets, chains, values, keys in use and free-list heads.
void ExpectSameMap(const ConcurrentHashMapData* map, const ConcurrentHashMapData* expected) {
  // These are ASSERTs because the byte comparisons below use these counts as lengths.
  ASSERT_EQ(map->capacity, expected->capacity);
  ASSERT_EQ(map->bucket_mask, expected->bucket_mask);
  ASSERT_EQ(map->allocated_count, expected->allocated_count);
  for (int32_t t = 0; t < kThreads; ++t) {
    EXPECT_EQ(*FreeListHead(const_cast<ConcurrentHashMapData*>(map), t),
              *FreeListHead(const_cast<ConcurrentHashMapData*>(expected), t));
  }
  // A negative allocated_count or capacity is clamped to 0, so the memcmp lengths below are never
  // negative.
  const int32_t used = map->allocated_count > 0 ? map->allocated_count : 0;
  const int32_t slots = map->capacity > 0 ? map->capacity : 0;
  // A length of 0 skips memcmp, because the pointers of an empty map may be null.
  const auto same = [](const void* a, const void* b, size_t bytes) { return bytes == 0 || !memcmp(a, b, bytes); };
  EXPECT_TRUE(same(map->values, expected->values, size_t(used) * 4));
  EXPECT_TRUE(same(map->keys, expected->keys, size_t(used) * sizeof(DrawKey)));
  EXPECT_TRUE(same(map->next, expected->next, size_t(slots) * 4));
  // Buckets are compared only when some key is in use. There are bucket_mask + 1 entries of 4
  // bytes each, for example 16 when the mask is 15.
  if (used > 0) EXPECT_TRUE(same(map->buckets, expected->buckets, (size_t(uint32_t(map->bucket_mask)) + 1) * 4));
}

template <typename T>
bool SameBytes(const std::vector<T>& a, const std::vector<T>& b) {
  // The memcmp is skipped for empty vectors, whose data() may be null.
  return a.size() == b.size() && (a.empty() || !memcmp(a.data(), b.data(), a.size() * sizeof(T)));
}

// The batch map and list must end exactly as adding the new keys one by one leaves them (capacity,
// buckets, chains, values, free-list heads), whatever the call's size, the map's starting block and
// batches already listed, so each case replays the job's new batches, in list order, into a second map
// through the map's own growing add and compares the two byte for byte.
TEST_F(Registration, NewBatchesLeaveTheMapAndListThatAddingThemOneByOneGives) {
  struct Case {
    // Each case gives the renderer count, the number of distinct sort ids, the mesh levels, the
    // starting map block (capacity and buckets) and how many batches are listed before the call.
    int32_t renderers, distinct_sort_ids, levels, capacity, buckets, listed;
  };
  const Case cases[] = {
      {0, 1, 1, 0, 0, 0},       {1, 1, 1, 0, 0, 0},      {1, 1, 2, 0, 0, 0},     {3, 3, 1, 0, 0, 0},
      {2, 2, 2, 0, 0, 0},       {5, 5, 1, 0, 0, 0},      {30, 30, 1, 0, 0, 0},   {16, 16, 2, 0, 0, 0},
      {64, 64, 1, 0, 0, 0},     {65, 65, 1, 0, 0, 0},    {700, 300, 3, 0, 0, 0}, {5000, 5000, 1, 0, 0, 0},
      {2100, 2100, 2, 0, 0, 0}, {40, 40, 1, 64, 128, 0}, {40, 40, 1, 10, 16, 0}, {90, 90, 1, 10, 32, 0},
      {90, 90, 1, 10, 64, 0},   {90, 90, 1, 3, 2, 0},    {33, 33, 1, 0, 0, 5},   {200, 150, 2, 12, 16, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.renderers << " renderers, " << c.distinct_sort_ids << " sort ids, " << c.levels
                                    << " levels, capacity " << c.capacity << ", buckets " << c.buckets << ", "
                                    << c.listed << " listed");
    // Both tables are rebuilt for each case, so every case starts from its own map block and list.
    tables_ = std::make_unique<DrawTables>(engine());
    DrawTables replay(engine());
    for (DrawTables* t : {tables_.get(), &replay}) {
      GiveEmptyBlock(t->batch_map.map, c.capacity, c.buckets);
      if (c.listed > 0) {
        GrowableListResize(&t->batches, c.listed, sizeof(DrawBatchRecord), 2);
        // The pre-listed batches are filled with 0x5a bytes; they are in the list only and not in
        // the map.
        std::memset(t->batches.elements, 0x5a, size_t(c.listed) * sizeof(DrawBatchRecord));
      }
    }
    Scene scene = OneMesh(c.levels, 2);
    // Slot 0 keys differ by sort id and priority, while slot 1 keys differ only by priority, since
    // material 1 has flags 0.
    scene.material_flags[0] = 1;  // the sort id enters the key
    scene.handles = {2};
    for (int32_t r = 0; r < c.renderers; ++r) {
      scene.renderers.push_back(
          RendererSpec{.sort_id = r % c.distinct_sort_ids, .priority = r % 3, .material_indices = {0, 1}});
    }
    tables().Register(0, scene);

    const auto batches = tables().Batches();
    // Only the batches after the pre-listed ones are new to this call. For example, 0 renderers
    // add 0 and leave both maps as they started.
    const int32_t added = int32_t(batches.size()) - c.listed;
    ConcurrentHashMapData* expected = replay.batch_map.map;
    for (int32_t k = 0; k < added; ++k) {
      // Each new key is replayed with its list position as its value, in list order, through the
      // map's own growing add.
      const int32_t value = c.listed + k;
      ASSERT_TRUE(ConcurrentMapAddGrowing<DrawKeys>(expected, batches[size_t(value)].key, &value, kAllocatorPersistent,
                                                    kThreads));
    }
    ExpectSameMap(tables().batch_map.map, expected);
    const int32_t start_capacity = c.listed > 0 ? GrowableListCapacityFor(c.listed) : 0;
    const int32_t length = c.listed + added;
    // The list keeps the capacity it started with unless the new length exceeds it, and then it
    // reaches GrowableListCapacityFor(length).
    EXPECT_EQ(tables().batches.capacity, length > start_capacity ? GrowableListCapacityFor(length) : start_capacity);
    // The map check runs only without pre-listed batches, because the 0x5a entries have no map
    // keys.
    if (c.listed == 0) tables().ExpectMapsMatchLists();
    // The loop stops at the first failing case, so that one case's trace is the one reported.
    if (HasFailure()) return;
  }
}

// Without memory to set new batches aside, the call registers them step by step and ends with the
// same tables; the engine's refusal of that scratch memory is no abort.
TEST_F(Registration, NoMemoryToSetNewBatchesAsideGivesTheSameTables) {
  // This scene has no slots, so registering it adds only a range and no batch.
  Scene ranges_only = OneMesh(2, 2);
  ranges_only.handles = {2};
  ranges_only.renderers.push_back(RendererSpec{.material_indices = {}});
  Scene scene = OneMesh(2, 2);
  scene.material_flags[0] = 1;
  scene.handles = {2};
  for (int32_t r = 0; r < 40; ++r)
    scene.renderers.push_back(RendererSpec{.sort_id = r, .material_indices = {0, 1}});
  DrawTables without_memory(engine());
  for (DrawTables* t : {tables_.get(), &without_memory}) {
    // The range and a large enough instance list exist already: the call's first request is the scratch.
    t->Register(0, ranges_only);
    // Both tables get instance capacity 1024, so the scene's records never need a new list block.
    GrowableListSetCapacity(&t->instances, 1024, sizeof(DrawInstanceRecord), 2);
    // Only the second table has its next allocation refused; the first registers normally and
    // serves as the reference.
    if (t == &without_memory) engine().allocators().FailNextAllocations(1);
    t->Register(0, scene);
  }
  // Slot 0 makes 40 sort ids * 2 levels = 80 batches. Slot 1 keys do not vary by sort id, since
  // material 1 has flags 0, so they add just 2: 82 in all.
  ASSERT_EQ(tables().Batches().size(), 80u + 2u);
  EXPECT_TRUE(SameBytes(without_memory.Batches(), tables().Batches()));
  EXPECT_TRUE(SameBytes(without_memory.Instances(), tables().Instances()));
  EXPECT_TRUE(SameBytes(without_memory.Ranges(), tables().Ranges()));
  EXPECT_EQ(without_memory.batches.capacity, tables().batches.capacity);
  ExpectSameMap(without_memory.batch_map.map, tables().batch_map.map);
  without_memory.ExpectMapsMatchLists();
}

// A list whose capacity is below 0 holds nothing: registration starts it afresh (its old buffer
// freed) instead of dropping the renderer or counting made-up records.
TEST_F(Registration, ListsWithANegativeCapacityHoldNothing) {
  // Each pass breaks one of the three lists, ranges, batches or instances, and leaves the other
  // two as a fresh table has them.
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    tables_ = std::make_unique<DrawTables>(engine());
    GrowableList* list = which == 0 ? &tables().ranges : which == 1 ? &tables().batches : &tables().instances;
    *list = GrowableList{engine().allocators().Allocate(16 * sizeof(DrawBatchRecord), 64, kAllocatorPersistent), 3, -5,
                         kAllocatorPersistent, 0};
    Scene scene = OneMesh(1, 1);
    scene.handles = {2};
    scene.renderers.push_back(RendererSpec{.material_indices = {0}});
    tables().Register(0, scene);
    EXPECT_EQ(tables().Ranges().size(), 1u);
    EXPECT_EQ(tables().Batches().size(), 1u);
    ASSERT_EQ(tables().Instances().size(), 1u);
    EXPECT_EQ(tables().Instances()[0].handle, 2);
    // The broken list is rebuilt at capacity 16; its 3 stated entries are not kept.
    EXPECT_EQ(list->capacity, 16);
    tables().ExpectMapsMatchLists();
  }
}

// An instance list whose length lies past its capacity: the records it really holds stay, and the
// new ones follow them with nothing made up in between.
TEST_F(Registration, AnInstanceListLengthPastItsCapacityKeepsOnlyItsRecords) {
  auto* held = static_cast<DrawInstanceRecord*>(
      engine().allocators().Allocate(4 * sizeof(DrawInstanceRecord), 64, kAllocatorPersistent));
  for (int32_t k = 0; k < 4; ++k) {
    held[k] = DrawInstanceRecord{};
    held[k].handle = 1000 + k;
  }
  // The list states a length of 4000 but a capacity of 4, and only those 4 records are real.
  tables().instances = GrowableList{held, 4000, 4, kAllocatorPersistent, 0};
  Scene scene = OneMesh(1, 1);
  scene.handles = {2, 4, 6, 8, 10, 12, 14, 16, 18, 20};
  scene.renderers.push_back(RendererSpec{.material_indices = {0}, .instance_count = 10});
  tables().Register(0, scene);
  const auto records = tables().Instances();
  // The 4 held records stay first and are followed by the 10 new ones (handles 2 to 20), with
  // nothing in between, so 14 records in all.
  ASSERT_EQ(records.size(), 14u);
  for (int32_t k = 0; k < 4; ++k)
    EXPECT_EQ(records[size_t(k)].handle, 1000 + k);
  for (int32_t k = 0; k < 10; ++k)
    EXPECT_EQ(records[size_t(4 + k)].handle, 2 + 2 * k);
  EXPECT_EQ(tables().instances.capacity, 16);
}

TEST_F(Registration, HostileRendererColumnsSkipOnlyWhatTheyCorrupt) {
  Scene scene = OneMesh(2, 2);
  scene.handles = {2, 4, 6};
  // These first five renderers are all skipped. Together with the two ranges counted at the end,
  // this shows that none of them adds a range.
  scene.renderers.push_back(RendererSpec{.material_indices = {0}, .instance_count = 0});   // no instances
  scene.renderers.push_back(RendererSpec{.material_indices = {0}, .instance_count = -3});  // below 1
  // First instance 2 with count 2 would need handles[2..3], but only 3 handles exist.
  scene.renderers.push_back(RendererSpec{.material_indices = {0}, .first_instance = 2, .instance_count = 2});
  scene.renderers.push_back(RendererSpec{.material_indices = {0}, .first_instance = -1});
  scene.renderers.push_back(RendererSpec{.mesh = 3, .material_indices = {0}});  // no such mesh
  // First sub-mesh 1 + slot 1 lies past the two sub-meshes: that slot is skipped with the warning.
  scene.renderers.push_back(RendererSpec{.priority = 9, .first_sub_mesh = 1, .material_indices = {0, 1}});
  // A material index outside the material columns reads as no material.
  scene.renderers.push_back(RendererSpec{.priority = 10, .material_indices = {99}});
  tables().Register(0, scene);
  // Slot 1 maps to sub-mesh 2, which lies past both sub-meshes, giving one line per pass, so 2
  // lines. The material index 99 gives the single null-material line.
  EXPECT_EQ(LogCount(kMoreSlotsThanSubMeshes), 2);
  EXPECT_EQ(LogCount(kNullMaterial), 1);
  const auto batches = tables().Batches();
  ASSERT_EQ(batches.size(), 2u) << "only the sub-mesh 1 slot registers, at two levels";
  EXPECT_EQ(batches[0].key.sub_mesh, 1);
  EXPECT_EQ(tables().Instances().size(), 2u);
  // Only the priority-9 and priority-10 renderers add ranges.
  EXPECT_EQ(tables().Ranges().size(), 2u);
}

TEST_F(Registration, AMapThatCannotGrowTakesNoKeyAndNoRecordIsAppended) {
  // A batch map at the largest capacity with no free slot: every add fails.
  ConcurrentHashMapData* map = tables().batch_map.map;
  std::vector<int32_t> buckets(16, -1), next(1, -1);
  std::vector<DrawKey> keys(1);
  std::vector<int32_t> values(1);
  // The map points into the test's own one-slot vectors. It claims the largest capacity with every
  // slot taken, so it can neither place a key nor grow.
  map->values = values.data();
  map->keys = keys.data();
  map->next = next.data();
  map->buckets = buckets.data();
  map->capacity = kLargestGrowingCapacity;
  map->bucket_mask = 15;
  map->allocated_count = kLargestGrowingCapacity;
  Scene scene = OneMesh(1, 1);
  scene.handles = {2};
  scene.renderers.push_back(RendererSpec{.material_indices = {0}});
  tables().Register(0, scene);
  EXPECT_TRUE(tables().Batches().empty());
  // The renderer still gets its range, with 0 batches, because the key was never added.
  EXPECT_TRUE(tables().Instances().empty()) << "no record may resolve to batch 0 later";
  ASSERT_EQ(tables().Ranges().size(), 1u);
  EXPECT_EQ(tables().Ranges()[0].batch_count, 0);
  EXPECT_TRUE(engine().Logs().empty()) << "the job goes on without a warning of its own";
  *map = ConcurrentHashMapData{};  // the storage above is the test's
}

// ---- Release ------------------------------------------------------------------------------------

TEST_F(Registration, ReleasingIndices2And5OfSixRecordsMovesRecord4IntoPosition2) {
  Scene scene = OneMesh(1, 1);
  // Six records in one batch, holding handles 10 to 15 in order.
  scene.handles = {10, 11, 12, 13, 14, 15};
  scene.renderers.push_back(RendererSpec{.material_indices = {0}, .instance_count = 6});
  tables().Register(0, scene);
  // Index 5 is the last record and simply goes. Record 4 (handle 14) then moves into position 2,
  // leaving 10, 11, 14, 13.
  tables().Release({2, 5});
  std::vector<int32_t> handles;
  for (const auto& record : tables().Instances())
    handles.push_back(record.handle);
  EXPECT_EQ(handles, (std::vector<int32_t>{10, 11, 14, 13}));
  EXPECT_EQ(tables().Batches()[0].instance_count, 4);
}

TEST_F(Registration, ReleasingABatchsOnlyInstanceMovesTheLastBatchAndRangeIntoTheHoles) {
  Scene scene = OneMesh(1, 1);
  scene.handles = {2, 4, 6};
  // Each renderer has its own priority, so each owns one range and one batch with a single
  // instance, using handle r.
  for (int32_t r = 0; r < 3; ++r)
    scene.renderers.push_back(RendererSpec{.priority = r, .material_indices = {0}, .first_instance = r});
  tables().Register(0, scene);
  ASSERT_EQ(tables().Batches().size(), 3u);
  // Batch 0 loses its only instance, so the last batch (priority 2) and its range move into the
  // freed positions.
  tables().Release({0});
  const auto batches = tables().Batches();
  const auto ranges = tables().Ranges();
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(batches[0].key.range.priority, 2) << "the last batch takes the freed position";
  EXPECT_EQ(ranges[0].key.priority, 2);
  tables().ExpectMapsMatchLists();
  // Releasing both remaining records empties the batch and range lists too.
  tables().Release({0, 1});
  EXPECT_TRUE(tables().Batches().empty());
  EXPECT_TRUE(tables().Ranges().empty());
  tables().ExpectMapsMatchLists();
}

TEST_F(Registration, InvalidIndexListsRemoveNothing) {
  Scene scene = OneMesh(1, 1);
  scene.handles = {10, 11, 12, 13};
  scene.renderers.push_back(RendererSpec{.material_indices = {0}, .instance_count = 4});
  tables().Register(0, scene);
  for (const std::vector<int32_t>& indices :
       std::vector<std::vector<int32_t>>{{2, 1}, {1, 1}, {0, 4}, {-1, 2}, {3, 0x7fffffff}}) {
    tables().Release(indices);
    EXPECT_EQ(tables().Instances().size(), 4u);
    EXPECT_EQ(tables().Batches()[0].instance_count, 4);
  }
}

TEST_F(Registration, ARecordWhoseKeyIsAbsentGoesWithoutTouchingBatch0) {
  Scene scene = OneMesh(1, 2);
  scene.handles = {10, 11};
  scene.renderers.push_back(RendererSpec{.material_indices = {0, 1}, .instance_count = 2});
  tables().Register(0, scene);
  // Records 0 and 1 belong to batch 0 (slot 0) and records 2 and 3 to batch 1, one handle per
  // slot.
  auto* records = static_cast<DrawInstanceRecord*>(tables().instances.elements);
  records[3].key.mesh_key = 12345;                   // no batch holds this key
  std::memset(records[1].key.range.zero0, 0xab, 3);  // padding the engine may leave: still the same key
  tables().Release({1, 3});
  const auto batches = tables().Batches();
  ASSERT_EQ(batches.size(), 2u);
  // Record 1 still matched batch 0 despite its changed padding bytes, taking that batch from 2 to
  // 1.
  EXPECT_EQ(batches[0].instance_count, 1) << "the padded key still found batch 0";
  // Record 3 is removed from the list, but no batch count drops for it.
  EXPECT_EQ(batches[1].instance_count, 2) << "the absent key decremented nothing";
  EXPECT_EQ(tables().Instances().size(), 2u);
}

// Random registrations and releases; after every step the tables must equal what the instance
// records alone imply, and every map value must equal its record's position.
TEST_F(Registration, RandomAddAndReleaseKeepTablesEqualToTheModel) {
  // A fixed seed makes the 300 steps the same on every run.
  std::mt19937 rng(16);
  Scene scene;
  scene.meshes = {MeshSpec{.id = 1, .levels = 1, .sub_meshes = 2, .topologies = {}},
                  MeshSpec{.id = 2, .levels = 3, .sub_meshes = 1, .topologies = {}}};
  scene.material_ids = {100, 101, 102};
  scene.material_flags = {0, 1, 8};
  for (int32_t h = 0; h < 64; ++h)
    scene.handles.push_back(2 * h);
  std::vector<RendererSpec> pool;
  for (int32_t p = 0; p < 12; ++p) {
    // The pool mixes 3 sort ids, 4 priorities, both meshes and either one slot or two, so keys and
    // ranges both collide and differ between draws.
    pool.push_back(RendererSpec{.sort_id = p % 3,
                                .priority = p % 4,
                                .mesh = p % 2,
                                .material_indices = p % 2 ? std::vector<int32_t>{p % 3} : std::vector<int32_t>{0, 2}});
  }
  const int32_t steps = 300;
  for (int32_t step = 0; step < steps; ++step) {
    if (rng() % 2 || tables().Instances().empty()) {
      scene.renderers.clear();
      for (uint32_t n = rng() % 3 + 1; n > 0; --n) {
        RendererSpec spec = pool[rng() % pool.size()];
        spec.instance_count = int32_t(rng() % 4 + 1);
        // first_instance is below 64 - count, so the chosen handles stay within the 64 handles.
        spec.first_instance = int32_t(rng() % (64 - spec.instance_count));
        scene.renderers.push_back(spec);
      }
      tables().Register(0, scene);
    } else {
      const int32_t length = int32_t(tables().Instances().size());
      std::set<int32_t> chosen;
      // A std::set gives distinct indices in ascending order, each below the current length, which
      // is the only form a release accepts.
      for (uint32_t n = rng() % 6 + 1; n > 0; --n)
        chosen.insert(int32_t(rng() % uint32_t(length)));
      tables().Release(std::vector<int32_t>(chosen.begin(), chosen.end()));
    }

    // Model: batches are the distinct keys of the records, ranges the distinct ranges of the batches.
    std::map<std::vector<uint8_t>, int32_t> record_counts;
    for (const auto& record : tables().Instances()) {
      // Keys are compared as raw bytes, so two records share a batch only when their whole DrawKey
      // bytes match.
      const auto* b = reinterpret_cast<const uint8_t*>(&record.key);
      ++record_counts[std::vector<uint8_t>(b, b + sizeof(DrawKey))];
    }
    const auto batches = tables().Batches();
    ASSERT_EQ(batches.size(), record_counts.size()) << "step " << step;
    std::map<std::vector<uint8_t>, int32_t> range_batches;
    for (const auto& batch : batches) {
      const auto* b = reinterpret_cast<const uint8_t*>(&batch.key);
      // A batch's instance_count must equal the number of records that hold its exact key.
      EXPECT_EQ(batch.instance_count, record_counts[std::vector<uint8_t>(b, b + sizeof(DrawKey))]);
      const auto* r = reinterpret_cast<const uint8_t*>(&batch.key.range);
      ++range_batches[std::vector<uint8_t>(r, r + sizeof(RangeKey))];
    }
    const auto ranges = tables().Ranges();
    ASSERT_EQ(ranges.size(), range_batches.size()) << "step " << step;
    for (const auto& range : ranges) {
      const auto* r = reinterpret_cast<const uint8_t*>(&range.key);
      EXPECT_EQ(range.batch_count, range_batches[std::vector<uint8_t>(r, r + sizeof(RangeKey))]);
    }
    tables().ExpectMapsMatchLists();
    // The run stops at the first step with a failure, so later steps don't pile up follow-on
    // failures.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace ks::jobs::test
