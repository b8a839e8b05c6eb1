// Renderer update and the material and instance collectors through the stand-in engine: material
// id lists inline and on the heap (tracked blocks balance), flip bits, world bounds, culling flags,
// secondary keys, the classification call, and the collectors' selection rules.
#include <algorithm>
#include <cmath>
#include <random>

#include "draw/materials.h"
#include "instances/instance_rows.h"
#include "draw_test_support.h"

namespace ks::jobs::test {
namespace {

// 64 instance rows fit one 64-bit word per bit column, and there are 64 shared rows.
constexpr int32_t kRows = 64;

// Instance and shared-instance tables: handle h (even) has row h / 2; renderer r's instances share
// slot r, whose shared row is (kRows - 1 - r) so that slots and rows differ.
struct RendererWorld {
  Scene scene;
  int32_t count = kRows, shared_count = kRows, byte_count = kRows;
  std::vector<int32_t> handle_to_row, row_to_handle, row_to_slot_of_instance, column_i32;
  std::vector<uint64_t> bits[4];
  std::vector<Bounds> world_bounds;
  std::vector<RendererLodRecord> instance_lod;
  std::vector<int32_t> slot_to_row, row_to_slot, row_to_key, mesh_ids, secondary, group, refcount;
  std::vector<MaterialIdList> materials;
  std::vector<Bounds> local_bounds_out;
  std::vector<uint16_t> culling;
  std::vector<MeshLodRecord> mesh_lod_out;
  std::vector<uint8_t> fade[2];
  GrowableList fade_lists[2];
  InstanceTables instances = {};
  SharedInstanceTables shared = {};
  InstanceByteColumns byte_columns = {};
  ConcurrentHashMapData* byte_map = nullptr;
  MapHandle secondary_map = {};
  // Extra renderer columns.
  std::vector<Bounds> local_bounds;
  std::vector<int32_t> secondary_keys;
  std::vector<RendererLodRecord> renderer_lod;
  std::vector<InstanceMatrix> matrices;
  Engine& engine;

  // Handle 2 x row maps to that row and odd handles to -1, so handle 6 is row 3; shared slot s
  // sits at row 63 - s, so slot 0 is row 63. The integer column starts at 5 and the LOD records at
  // {9, 9}, so any write shows.
  explicit RendererWorld(Engine& e) : engine(e) {
    handle_to_row.assign(2 * kRows, -1);
    row_to_handle.assign(kRows, -1);
    for (int32_t row = 0; row < kRows; ++row)
      handle_to_row[size_t(2 * row)] = row, row_to_handle[size_t(row)] = 2 * row;
    row_to_slot_of_instance.assign(kRows, -1);
    column_i32.assign(kRows, 5);
    // Each bit column is one word, with bit n for row n.
    for (auto& b : bits)
      b.assign(1, 0);
    world_bounds.assign(kRows, Bounds{});
    instance_lod.assign(kRows, RendererLodRecord{9, 9});
    slot_to_row.resize(kRows), row_to_slot.resize(kRows);
    for (int32_t s = 0; s < kRows; ++s)
      slot_to_row[size_t(s)] = kRows - 1 - s, row_to_slot[size_t(kRows - 1 - s)] = s;
    row_to_key.assign(kRows, 0), mesh_ids.assign(kRows, 0), secondary.assign(kRows, 0), group.assign(kRows, 0);
    refcount.assign(kRows, 1);
    materials.assign(kRows, MaterialIdList{});
    local_bounds_out.assign(kRows, Bounds{});
    culling.assign(kRows, 0);
    mesh_lod_out.assign(kRows, MeshLodRecord{});
    // Each view's length and capacity are the full vector size, so the job may reach every row;
    // one test later shrinks them.
    instances = {&count,
                 {handle_to_row.data(), 2 * kRows, 2 * kRows, 0, 0},
                 row_to_handle.data(),
                 row_to_slot_of_instance.data(),
                 bits[0].data(),
                 reinterpret_cast<uint8_t(*)[24]>(world_bounds.data()),
                 column_i32.data(),
                 bits[1].data(),
                 bits[2].data(),
                 bits[3].data(),
                 reinterpret_cast<int32_t(*)[2]>(instance_lod.data())};
    shared = {&shared_count,
              {slot_to_row.data(), kRows, kRows, 0, 0},
              row_to_slot.data(),
              row_to_key.data(),
              materials.data(),
              mesh_ids.data(),
              reinterpret_cast<uint8_t(*)[24]>(local_bounds_out.data()),
              culling.data(),
              secondary.data(),
              reinterpret_cast<uint8_t(*)[12]>(mesh_lod_out.data()),
              group.data(),
              refcount.data()};
    // The cross-fade lists reach the job through the byte map: view 3 maps to the pair of byte
    // lists over fade[0] and fade[1], each row starting at 7.
    byte_map = NewMap(engine);
    for (int k = 0; k < 2; ++k) {
      fade[k].assign(kRows, 7);
      fade_lists[k] = GrowableList{fade[k].data(), kRows, kRows, 0, 0};
    }
    const int32_t view = 3;
    using ByteListKeys = IdentityKeys<int32_t, 48>;
    EXPECT_TRUE(ConcurrentMapAddGrowing<ByteListKeys>(byte_map, view, fade_lists, kAllocatorPersistent, kThreads));
    byte_columns = {&byte_count, 0, byte_map};
    secondary_map = {NewMap(engine), kAllocatorPersistent, 0};
    // Mesh index 0 is id 41 with 3 levels and mesh 1 is id 42 with 1, each with one sub-mesh;
    // material_ids 200 to 239 make material index k name id 200 + k.
    scene.meshes.push_back(MeshSpec{.id = 41, .levels = 3, .sub_meshes = 1, .topologies = {}});
    scene.meshes.push_back(MeshSpec{.id = 42, .levels = 1, .sub_meshes = 1, .topologies = {}});
    for (int32_t m = 0; m < 40; ++m)
      scene.material_ids.push_back(200 + m);
  }

  // Only heap lists their row owns are freed; inline lists and heaps the row does not own are left
  // alone.
  ~RendererWorld() {
    for (MaterialIdList& list : materials) {
      if (list.heap && list.owns_heap) engine.allocators().Free(list.heap, AllocatorIndex(list.heap_allocator));
    }
    FreeMap(engine, byte_map);
    FreeMap(engine, secondary_map.map);
  }

  // Renderer r with n materials and the given instance handles (all even, rows handle / 2).
  void AddRenderer(int32_t materials_count, std::vector<int32_t> instance_handles, uint32_t flags = 0,
                   int32_t lightmap = 0xffff, int32_t mesh = 0) {
    // Renderer r gets sort id 500 + r, group 0x1234 + r, secondary key 70 + r and LOD record {r,
    // 0.25 r}; its k-th slot uses material index (r + k) % 40, so renderer 1's ids start at 201.
    const int32_t r = int32_t(scene.renderers.size());
    RendererSpec spec;
    spec.sort_id = 500 + r;
    spec.group = 0x1234 + r;
    spec.flags = flags;
    spec.lightmap = lightmap;
    spec.mesh = mesh;
    for (int32_t k = 0; k < materials_count; ++k)
      spec.material_indices.push_back((r + k) % 40);
    spec.first_instance = int32_t(scene.handles.size());
    spec.instance_count = int32_t(instance_handles.size());
    for (int32_t h : instance_handles) {
      scene.handles.push_back(h);
      // Each of the renderer's instance rows goes to slot r, which is why ListOf(r) reads row 63 -
      // r; each instance gets an identity matrix.
      row_to_slot_of_instance[size_t(h / 2)] = r;
      matrices.push_back(Identity());
    }
    scene.renderers.push_back(spec);
    local_bounds.push_back(Bounds{{1, 0, 0}, {1, 2, 3}});
    secondary_keys.push_back(70 + r);
    renderer_lod.push_back(RendererLodRecord{r, 0.25f * r});
  }

  static InstanceMatrix Identity() {
    InstanceMatrix m = {};
    m.m[0] = m.m[5] = m.m[10] = m.m[15] = 1;
    return m;
  }

  // The four extra columns point at this world's vectors after Build; the job then runs once per
  // renderer, with stress scheduling unless options say otherwise.
  void Update(uint8_t mode = 0, ParallelOptions options = ParallelOptions::Stress()) {
    const RendererDrawTables* tables = scene.Build();
    scene.tables.columns[kColumnLocalBounds] = ViewOf(local_bounds);
    scene.tables.columns[kColumnSecondaryKey] = ViewOf(secondary_keys);
    scene.tables.columns[kColumnRendererLod] = ViewOf(renderer_lod);
    scene.tables.columns[kColumnInstanceMatrices] = ViewOf(matrices);
    RendererInstanceUpdateJobData data = {mode,       {},      tables,        ViewOf(scene.handles),
                                          &instances, &shared, secondary_map, &byte_columns};
    auto abort = engine.RunParallelFor(engine.EntryAddress("RendererInstanceUpdateJob"), &data,
                                       int32_t(scene.renderers.size()), options);
    EXPECT_FALSE(abort.has_value());
  }

  // The pair of cross-fade byte lists as the byte-column map holds it.
  GrowableList* FadeListsInMap() { return static_cast<GrowableList*>(byte_map->values); }

  // Holds only while renderer r's instances sit in slot r, as AddRenderer arranges.
  MaterialIdList& ListOf(int32_t renderer) { return materials[size_t(kRows - 1 - renderer)]; }
  int32_t SharedRowOf(int32_t renderer) const { return kRows - 1 - renderer; }
};

class Materials : public testing::Test {
 protected:
  void SetUp() override { draw_ = std::make_unique<DrawEngine>(LinkedLibrary::Choice::X64Sse2); }
  // TearDown runs after the test body, so each RendererWorld's destructor has freed its blocks
  // before the leak check.
  void TearDown() override {
    EXPECT_TRUE(engine().allocators().LeakReport().empty());
    EXPECT_TRUE(engine().allocators().Errors().empty());
    EXPECT_TRUE(engine().Errors().empty());
  }
  Engine& engine() { return draw_->engine(); }
  std::unique_ptr<DrawEngine> draw_;
};

TEST_F(Materials, ListsAreInlineBelowEightIdsAndOnTheHeapWithCapacities16And32Above) {
  RendererWorld world(engine());
  world.AddRenderer(7, {0});
  world.AddRenderer(8, {2});
  world.AddRenderer(17, {4});
  world.Update();
  const MaterialIdList& seven = world.ListOf(0);
  EXPECT_EQ(seven.inline_count, 7);
  EXPECT_EQ(seven.is_inline, 1);
  EXPECT_EQ(seven.heap, nullptr);
  EXPECT_EQ(seven.heap_capacity, 0);
  EXPECT_EQ(seven.id_count, 7);
  for (int32_t k = 0; k < 7; ++k)
    EXPECT_EQ(seven.inline_ids[k], 200 + k);
  const MaterialIdList& eight = world.ListOf(1);
  EXPECT_EQ(eight.is_inline, 0);
  EXPECT_EQ(eight.owns_heap, 1);
  EXPECT_EQ(eight.heap_capacity, 16);
  EXPECT_EQ(eight.heap_length, 8);
  EXPECT_EQ(eight.heap_allocator, MakeAllocatorRef(kAllocatorPersistent, 0));
  EXPECT_EQ(eight.inline_count, 0);
  // Renderer 1's eighth id is material index (1 + 7) % 40 = 8, which names 208.
  EXPECT_EQ(eight.heap[7], 208);
  EXPECT_EQ(world.ListOf(2).heap_capacity, 32);
  EXPECT_EQ(engine().allocators().Find(eight.heap).alignment, 64u);
  EXPECT_EQ(engine().allocators().LiveCount(kAllocatorPersistent), 2u + 3u) << "two lists and three map blocks";

  // A later update replaces the lists and frees the old heap buffers.
  world.scene.renderers[1].material_indices.resize(2);
  world.scene.renderers[2].material_indices.resize(20);
  world.Update();
  EXPECT_EQ(world.ListOf(1).is_inline, 1);
  EXPECT_EQ(world.ListOf(2).heap_capacity, 32);
  EXPECT_EQ(engine().allocators().LiveCount(kAllocatorPersistent), 1u + 3u);
}

TEST_F(Materials, RenderersThatNameOneRowLeaveOneRenderersWholeRecordAndNoLeakedList) {
  // 32 renderers of 20 materials each whose instances all lead to shared slot 0 (records that lie).
  RendererWorld world(engine());
  for (int32_t r = 0; r < 32; ++r)
    world.AddRenderer(20, {2 * r});
  // Rows 0 to 31 now all claim shared slot 0, so 32 renderers contend for shared row 63 while each
  // still owns its own instance row r.
  for (int32_t r = 0; r < 32; ++r)
    world.row_to_slot_of_instance[size_t(r)] = 0;
  // Four rounds repeat the contention under stress scheduling, resetting the instance columns so
  // each round's writes show.
  for (int round = 0; round < 4; ++round) {
    world.column_i32.assign(kRows, 5);
    world.instance_lod.assign(kRows, RendererLodRecord{99, 9});
    world.Update();
    for (int32_t q = 0; q < 32; ++q) {
      EXPECT_EQ(world.column_i32[size_t(q)], -1) << q;
      EXPECT_EQ(world.instance_lod[size_t(q)].forced_level, q) << "each renderer writes its own instance, "
                                                                  "whichever renderer wrote the shared row";
    }
    const MaterialIdList& list = world.ListOf(0);
    // The renderer that wrote the row is read back from its sort id 500 + r; its list must then be
    // ids 200 + (r + k) % 40 and its group 0x1234 + r, all from that one renderer.
    const int32_t r = world.row_to_key[size_t(world.SharedRowOf(0))] - 500;
    ASSERT_TRUE(r >= 0 && r < 32);
    ASSERT_EQ(list.id_count, 20);
    ASSERT_NE(list.heap, nullptr);
    for (int32_t k = 0; k < 20; ++k)
      EXPECT_EQ(list.heap[k], 200 + (r + k) % 40) << "the list and the sort id come from one renderer";
    EXPECT_EQ(world.group[size_t(world.SharedRowOf(0))], 0x1234 + r);
    // This must hold after every round: no list built by another renderer outlives the round.
    EXPECT_EQ(engine().allocators().LiveCount(kAllocatorPersistent), 1u + 3u) << "one list and three map blocks";
  }
}

TEST_F(Materials, InstancesGetWorldBoundsFlipBitsAndTheRenderersLodRecord) {
  RendererWorld world(engine());
  world.AddRenderer(1, {6, 8});
  // Instance 0: a quarter turn about z and a translation; instance 1: mirrored in x.
  InstanceMatrix& turn = world.matrices[0];
  turn = InstanceMatrix{};
  turn.m[1] = 1, turn.m[4] = -1, turn.m[10] = 1, turn.m[15] = 1;
  turn.m[12] = 10, turn.m[13] = 20, turn.m[14] = 30;
  world.matrices[1].m[0] = -1;
  world.Update();
  // Handles 6 and 8 are rows 3 and 4. Row 3's centre (1, 0, 0) turns to (0, 1, 0) and moves by
  // (10, 20, 30), and extents (1, 2, 3) swap their first two to (2, 1, 3).
  const Bounds& a = world.world_bounds[3];
  EXPECT_EQ(std::vector<float>(a.center, a.center + 3), (std::vector<float>{10, 21, 30}));
  EXPECT_EQ(std::vector<float>(a.extents, a.extents + 3), (std::vector<float>{2, 1, 3}));
  const Bounds& b = world.world_bounds[4];
  EXPECT_EQ(std::vector<float>(b.center, b.center + 3), (std::vector<float>{-1, 0, 0}));
  // The mirror m[0] = -1 reverses orientation and the quarter turn does not; row 4 is bit 4 of the
  // single flip word.
  EXPECT_EQ(world.bits[0][0], 1ull << 4) << "only the mirrored instance's row";
  EXPECT_EQ(world.column_i32[3], -1);
  EXPECT_EQ(world.instance_lod[4].forced_level, 0);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(world.fade[k][3], 255);
    EXPECT_EQ(world.fade[k][4], 255);
    EXPECT_EQ(world.fade[k][5], 7) << "other rows keep their state";
  }
  // A 45 degree turn: extents are |M| e.
  const float c = std::sqrt(0.5f);
  // turn still refers to matrices[0], so the translation set above is kept.
  turn.m[0] = c, turn.m[1] = c, turn.m[4] = -c, turn.m[5] = c;
  world.matrices[1] = RendererWorld::Identity();
  world.Update();
  EXPECT_EQ(world.world_bounds[3].extents[0], c * 1 + c * 2);
  EXPECT_EQ(world.world_bounds[3].extents[1], c * 1 + c * 2);
  EXPECT_EQ(world.bits[0][0], 0u) << "re-updating with a normal matrix clears the flip bit";
}

// Each instance row is written by one renderer per call: the renderer whose shared row the instance
// belongs to, whichever order the renderers run in.
TEST_F(Materials, AnInstanceInTwoRenderersRunsIsWrittenByItsOwnRendererOnly) {
  for (ParallelOptions options : {ParallelOptions::Deterministic(), ParallelOptions::Stress()}) {
    RendererWorld world(engine());
    // Renderer 0 has rows 0, 1 and 2 and renderer 1 rows 3 and 2; AddRenderer gave row 2 to
    // renderer 1, and the next line gives it back to renderer 0.
    world.AddRenderer(1, {0, 2, 4});
    world.AddRenderer(1, {6, 4});  // handle 4 again: its row belongs to renderer 0's shared row
    world.row_to_slot_of_instance[2] = 0;
    // Renderer 1's bounds are centred at x = 50, so its writes can be told from renderer 0's
    // centre of 1.
    world.local_bounds[1] = Bounds{{50, 0, 0}, {1, 1, 1}};
    world.Update(0, options);
    EXPECT_EQ(world.instance_lod[2].forced_level, 0) << "renderer 0's record";
    EXPECT_EQ(world.world_bounds[2].center[0], 1.0f);
    EXPECT_EQ(world.instance_lod[3].forced_level, 1);
    EXPECT_EQ(world.world_bounds[3].center[0], 50.0f);
    EXPECT_EQ(world.row_to_key[size_t(world.SharedRowOf(1))], 501);
  }
}

// The values the engine left in the columns the job writes are data, whatever they are: none
// reads as a claim. Every row gets its centre, its -1, its LOD record and its cross-fade reset, and
// a shared row whose list holds a heap pointer it does not own gets its new list.
TEST_F(Materials, NoValueInTheWrittenColumnsKeepsARowFromBeingWritten) {
  // Seven edge values, one per row: renderer i's only instance is row i.
  const std::vector<int32_t> values = {INT32_MIN, INT32_MIN + 1, -2, -1, 0, 1, INT32_MAX};
  for (ParallelOptions options : {ParallelOptions::Deterministic(), ParallelOptions::Stress()}) {
    RendererWorld world(engine());
    for (size_t i = 0; i < values.size(); ++i) {
      world.AddRenderer(1, {int32_t(2 * i)});
      world.column_i32[i] = values[i];
    }
    // Renderers 0 and 1 (rows 63 and 62) start with heap pointers that name no block and are not
    // owned; each renderer has one material, so both must end inline with a null heap.
    world.ListOf(0).heap = reinterpret_cast<int32_t*>(uintptr_t(1));
    world.ListOf(1).heap = reinterpret_cast<int32_t*>(~uintptr_t(0));
    for (int round = 0; round < 2; ++round) {
      world.Update(0, options);
      for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(world.column_i32[i], -1) << values[i];
        EXPECT_EQ(world.world_bounds[i].center[0], 1.0f) << values[i];
        EXPECT_EQ(world.instance_lod[i].forced_level, int32_t(i)) << values[i];
        EXPECT_EQ(world.fade[0][i], 255) << values[i];
        EXPECT_EQ(world.row_to_key[size_t(world.SharedRowOf(int32_t(i)))], 500 + int32_t(i)) << values[i];
      }
      for (int32_t r : {0, 1}) {
        EXPECT_EQ(world.ListOf(r).heap, nullptr) << r;
        EXPECT_EQ(world.ListOf(r).is_inline, 1) << r;
      }
      // Round two puts back the same values and resets every written column, so its checks cannot
      // pass on the first round's results.
      world.column_i32.assign(values.begin(), values.end());  // the engine's values again
      world.column_i32.resize(kRows, 5);
      world.world_bounds.assign(kRows, Bounds{});
      world.instance_lod.assign(kRows, RendererLodRecord{99, 9});
      world.fade[0].assign(kRows, 7);
      world.row_to_key.assign(kRows, 0);
    }
  }
}

// A list whose buffer the engine refuses is a result, not an abort: the renderer's shared row keeps
// its whole old record, whose list stays valid and owned, its instances are still written, and a
// later update writes the row; removing the row then frees only buffers the engine handed out.
TEST_F(Materials, ARefusedListBufferLeavesTheRowAsItWasUntilALaterUpdate) {
  RendererWorld world(engine());
  world.AddRenderer(20, {0});
  world.AddRenderer(20, {2});
  world.Update(0, ParallelOptions::Deterministic());
  const int32_t* old_heap = world.ListOf(0).heap;
  ASSERT_NE(old_heap, nullptr);

  // Renderer 0 changes its sort id, drops to 9 ids and moves its instance by 5 in x, so the kept
  // part and the written part can be told apart.
  world.scene.renderers[0].sort_id = 600;
  world.scene.renderers[0].material_indices.resize(9);
  world.matrices[0].m[12] = 5;
  world.scene.renderers[1].sort_id = 601;
  engine().allocators().FailNextAllocations(1);  // renderer 0's list, the first to be built
  world.Update(0, ParallelOptions::Deterministic());
  const MaterialIdList& list = world.ListOf(0);
  EXPECT_EQ(list.heap, old_heap);
  EXPECT_TRUE(engine().allocators().IsLive(list.heap));
  EXPECT_EQ(list.id_count, 20);
  EXPECT_EQ(world.row_to_key[size_t(world.SharedRowOf(0))], 500) << "the row keeps its whole old record";
  // The centre is 1 from the bounds plus the translation 5.
  EXPECT_EQ(world.world_bounds[0].center[0], 6.0f) << "its instance is still written";
  EXPECT_EQ(world.column_i32[0], -1);
  EXPECT_EQ(world.row_to_key[size_t(world.SharedRowOf(1))], 601) << "other renderers are written";
  EXPECT_EQ(engine().allocators().LiveCount(kAllocatorPersistent), 2u + 3u) << "two lists and three map blocks";

  // Set back to 5 so the -1 after the next update shows a fresh write.
  world.column_i32[0] = 5;
  world.Update(0, ParallelOptions::Stress());
  EXPECT_EQ(world.row_to_key[size_t(world.SharedRowOf(0))], 600);
  // list is a reference to row 63's record, so it now reads the new 9-id list; 9 ids need the
  // heap, and the ninth is index (0 + 8) % 40 = 8, which names 208.
  EXPECT_EQ(list.id_count, 9);
  ASSERT_TRUE(engine().allocators().IsLive(list.heap));
  EXPECT_EQ(list.heap[8], 208);
  EXPECT_EQ(world.column_i32[0], -1);
  EXPECT_EQ(engine().allocators().LiveCount(kAllocatorPersistent), 2u + 3u) << "the old list was freed";

  // The engine removes the row (the last one): its list is freed, and nothing else.
  EXPECT_FALSE(engine().Run([&] { SharedRowRemove(&world.shared, 0, world.SharedRowOf(0)); }).has_value());
  EXPECT_EQ(engine().allocators().LiveCount(kAllocatorPersistent), 1u + 3u);
  EXPECT_TRUE(engine().allocators().Errors().empty());
}

// Lists are read and written only within both their length and their capacity: a handle-to-row
// list and cross-fade byte lists whose lengths lie past their capacities.
TEST_F(Materials, RendererUpdateKeepsWithinListCapacities) {
  RendererWorld world(engine());
  world.AddRenderer(1, {0});
  world.AddRenderer(1, {6});
  std::vector<int32_t> short_rows = {0, -1, -1, -1};  // a buffer of four handles: 6 lies past it
  // Fields are elements, length, capacity: a length of 100000 over a capacity of 4.
  world.instances.handle_to_row = GrowableList{short_rows.data(), 100000, 4, 0, 0};
  std::vector<uint8_t> short_fade(1, 7);  // a buffer of one byte: row 0 only
  GrowableList* fade = world.FadeListsInMap();
  // Only the first cross-fade list is shortened; the second still covers all 64 rows, and row 0
  // lies within both.
  fade[0] = GrowableList{short_fade.data(), kRows, 1, 0, 0};
  world.Update();
  EXPECT_EQ(short_fade[0], 255);
  EXPECT_EQ(world.fade[1][0], 255);
  EXPECT_EQ(world.instance_lod[0].forced_level, 0);
  EXPECT_EQ(world.instance_lod[3].forced_level, 9) << "handle 6 lies past the list";
  // Renderer 1's only instance handle cannot be read, and its shared row stays unwritten with key
  // 0.
  EXPECT_EQ(world.row_to_key[size_t(world.SharedRowOf(1))], 0);

  // A renderer whose instance row lies past a byte list's capacity leaves that list alone.
  world.instances.handle_to_row = GrowableList{world.handle_to_row.data(), 2 * kRows, 2 * kRows, 0, 0};
  world.Update();
  // With the full handle list renderer 1 reaches row 3 and writes its LOD record and the second
  // fade list; row 3 lies past the first list's one-byte capacity.
  EXPECT_EQ(world.instance_lod[3].forced_level, 1);
  EXPECT_EQ(world.fade[1][3], 255);
}

TEST_F(Materials, SharedRowsGetCullingFlagsSecondaryKeysAndMeshRecords) {
  RendererWorld world(engine());
  struct Case {
    uint32_t flags;
    int32_t lightmap, mesh;
    uint16_t culling;  // byte 0 | byte 1 << 8
  };
  // Case 0 uses mesh 0 (id 41, three levels) and the others mesh 1 (id 42, one level); renderer
  // i's secondary key is 70 + i.
  const std::vector<Case> cases = {
      {0x0000, 0xffff, 0, (kCullShadowModeOff | kCullMeshHasLods) << 8},
      {0x1000 | (3u << 10), 0xfffe, 1, kCullProbeLit | ((kCullHasLightmapWord | kCullShadowModeOnly) << 8)},
      {0x1000 | (1u << 10) | (1u << 17) | (1u << 20), 0x10005, 1,
       kCullFlag17 | ((kCullHasLightmapWord | kCullFlag20) << 8)},
      {(2u << 10) | 0x3fc, 0xffff, 1, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    world.AddRenderer(1, {int32_t(2 * i)}, cases[i].flags, cases[i].lightmap, cases[i].mesh);
  world.AddRenderer(1, {}, 0x4, 0xffff, 0);  // no instances: left unchanged
  int32_t value = 0x51;
  using SecondaryKeys = IdentityKeys<int32_t, 4>;
  // Only key 73 is in the secondary map, and that is renderer 3's key 70 + 3; its value 0x51 lands
  // above a low byte of 0xff, giving 0x51ff.
  ASSERT_TRUE(
      ConcurrentMapAddGrowing<SecondaryKeys>(world.secondary_map.map, 73, &value, kAllocatorPersistent, kThreads));
  world.Update();
  for (size_t i = 0; i < cases.size(); ++i) {
    const int32_t row = world.SharedRowOf(int32_t(i));
    EXPECT_EQ(world.culling[size_t(row)], cases[i].culling) << "case " << i;
    EXPECT_EQ(world.row_to_key[size_t(row)], 500 + int32_t(i));
    EXPECT_EQ(world.mesh_ids[size_t(row)], cases[i].mesh == 0 ? 41 : 42);
    EXPECT_EQ(world.mesh_lod_out[size_t(row)].level_count, cases[i].mesh == 0 ? 3 : 1);
    EXPECT_EQ(world.group[size_t(row)], 0x1234 + int32_t(i));
    EXPECT_EQ(world.local_bounds_out[size_t(row)].extents[2], 3);
  }
  EXPECT_EQ(world.secondary[size_t(world.SharedRowOf(3))], int32_t(0xff | (0x51 << 8)));
  EXPECT_EQ(world.secondary[size_t(world.SharedRowOf(0))], -1) << "key 70 is absent";
  EXPECT_EQ(world.row_to_key[size_t(world.SharedRowOf(4))], 0) << "a renderer without instances is not updated";
}

TEST_F(Materials, CollectRenderersByMaterialAppendsRenderersUsingAnyGivenId) {
  std::vector<MaterialIdList> lists(4, MaterialIdList{});
  lists[0].is_inline = 1, lists[0].id_count = lists[0].inline_count = 2, lists[0].inline_ids[1] = 5;
  std::vector<int32_t> heap(16, 1);
  heap[9] = 6;
  lists[1].heap = heap.data(), lists[1].heap_capacity = 16, lists[1].id_count = 10;
  lists[2].heap = heap.data(), lists[2].heap_capacity = 16, lists[2].id_count = 9;  // 6 lies past its count
  lists[3].is_inline = 1, lists[3].id_count = 1000, lists[3].inline_ids[6] = 6;     // a count that lies
  // Ids 6 and 5: renderer 10's list has 5 at inline index 1; renderer 11's heap has 6 at index 9,
  // within its count of 10; renderer 12 shares that heap but counts 9 ids, so its 6 is not read;
  // renderer 13 has 6 at inline index 6 under a count of 1000. Hence {10, 11, 13}.
  std::vector<int32_t> ids = {6, 5}, renderer_ids = {10, 11, 12, 13};
  GrowableList output = NewList();
  ArrayView id_view = ViewOf(ids), list_view = ViewOf(lists);
  using Fn = void (*)(const ArrayView*, const ArrayView*, const int32_t*, GrowableList*);
  auto job = engine().Entry<Fn>("CollectRenderersByMaterialJob");
  EXPECT_FALSE(engine().Run([&] { job(&id_view, &list_view, renderer_ids.data(), &output); }).has_value());
  EXPECT_EQ(Elements<int32_t>(output), (std::vector<int32_t>{10, 11, 13}));
  // Three ids appended to an empty list grow it to capacity 16.
  EXPECT_EQ(output.capacity, 16);
  FreeList(engine(), output);

  // An output list whose capacity is below 0 holds nothing: it starts afresh, its old buffer freed.
  output = GrowableList{engine().allocators().Allocate(64, 64, kAllocatorPersistent), 3, -5, kAllocatorPersistent, 0};
  EXPECT_FALSE(engine().Run([&] { job(&id_view, &list_view, renderer_ids.data(), &output); }).has_value());
  EXPECT_EQ(Elements<int32_t>(output), (std::vector<int32_t>{10, 11, 13}));
  EXPECT_EQ(output.capacity, 16);
  FreeList(engine(), output);
}

// The hook is a plain function pointer, so the count it reports comes from this global, set by the
// test.
int32_t g_classified = 0;
// Writes ten times each kept id into first, as far as both views reach, and returns the test's
// count so the job's clamping of it can be checked.
int32_t ClassifyHook(const ArrayView* kept, ArrayView* first, ArrayView* second, ArrayView* third) {
  for (int32_t k = 0; k < kept->length && k < first->length; ++k)
    static_cast<int32_t*>(first->elements)[k] = static_cast<const int32_t*>(kept->elements)[k] * 10;
  (void)second, (void)third;
  return g_classified;
}

TEST(MaterialClassify, KeepsRegisteredIdsAndClampsTheEnginesCount) {
  DrawEngine draw(LinkedLibrary::Choice::X64Sse2,
                  {{"Engine.Rendering::ClassifyMaterials", reinterpret_cast<void*>(&ClassifyHook)}});
  Engine& engine = draw.engine();
  // The registered set is {3, 5, 9}.
  ConcurrentHashMapData* set = NewMap(engine);
  for (int32_t id : {3, 5, 9}) {
    ASSERT_TRUE(ConcurrentMapAddGrowing<IntKeys>(set, id, &id, kAllocatorPersistent, kThreads));
  }
  using Fn = void (*)(const ArrayView*, const HashSetData*, GrowableList*, GrowableList*, GrowableList*);
  auto job = engine.Entry<Fn>("MaterialClassifyJob");
  struct Case {
    std::vector<int32_t> ids;
    int32_t engine_count;
    int32_t first, rest;
  };
  // The last case registers none of its ids: the outputs are left as they are.
  for (const Case& c :
       std::vector<Case>{{{1, 3, 4, 9, 5}, 2, 2, 1}, {{9, 3}, 99, 2, 0}, {{5}, -4, 0, 1}, {{1, 2}, 1, 3, 0}}) {
    // Case one keeps 3, 9 and 5 of its five ids and the hook claims 2, so two go first and 3 - 2 =
    // 1 to each other list; case two's 99 clamps to its two kept ids, leaving none; case three's
    // -4 clamps to 0, leaving its one id.
    g_classified = c.engine_count;
    GrowableList second = NewList(), first = NewList(), third = NewList();
    // first starts at length 3 so the last case, which keeps nothing, can show the outputs left
    // untouched.
    GrowableListResize(&first, 3, 4, 2);  // an earlier call's length
    std::vector<int32_t> ids = c.ids;
    ArrayView view = ViewOf(ids);
    // The test's second list is passed in the job's first output position, and first in its
    // second.
    EXPECT_FALSE(engine.Run([&] { job(&view, set, &second, &first, &third); }).has_value());
    EXPECT_EQ(first.length, c.first);
    EXPECT_EQ(second.length, c.rest);
    EXPECT_EQ(third.length, c.rest);
    if (c.engine_count == 2) {
      // The hook writes 3 x 10 and 9 x 10 for the first two kept ids, in their input order.
      EXPECT_EQ(Elements<int32_t>(first), (std::vector<int32_t>{30, 90}));
    }
    for (GrowableList* l : {&first, &second, &third})
      FreeList(engine, *l);
  }
  // Output lists whose capacity is below 0 hold nothing: each starts afresh at the kept count.
  g_classified = 1;
  // Three lists with capacity -5 and a live block each; two kept ids {3, 9} and a count of 1 put
  // 30 in lists[1], the job's second output, and one id in each of the others.
  GrowableList lists[3];
  for (GrowableList& l : lists)
    l = GrowableList{engine.allocators().Allocate(64, 64, kAllocatorPersistent), 3, -5, kAllocatorPersistent, 0};
  std::vector<int32_t> ids = {3, 9};
  ArrayView view = ViewOf(ids);
  EXPECT_FALSE(engine.Run([&] { job(&view, set, &lists[0], &lists[1], &lists[2]); }).has_value());
  EXPECT_EQ(Elements<int32_t>(lists[1]), (std::vector<int32_t>{30}));
  EXPECT_EQ(Elements<int32_t>(lists[0]), (std::vector<int32_t>{0}));
  EXPECT_EQ(lists[2].length, 1);
  for (GrowableList& l : lists) {
    EXPECT_EQ(l.capacity, 16);
    FreeList(engine, l);
  }
  FreeMap(engine, set);
  EXPECT_TRUE(engine.allocators().LeakReport(true).empty()) << "the temporary list is freed";
}

TEST_F(Materials, AffectedRenderersSplitByTypeThenByMaterialAndSkipListedIds) {
  HashMapData set;
  HashMapCreate<IntKeys>(&set, 4, 0, kAllocatorPersistent);
  for (int32_t id : {7, 8})
    HashMapTryAdd<IntKeys>(&set, id);
  const int32_t n = 300;
  std::vector<int32_t> types, ids, skip = {5, 100};
  std::vector<MaterialIdList> lists(n, MaterialIdList{});
  std::vector<int32_t> expected_a, expected_b;
  // Renderer i has type i % 4 and ids {0, 8} when i % 3 == 0, else {0, 1}; only 8 is in the set. A
  // listed type sends i to B first, so 6 goes to B and 3 to A; ids 5 and 100 are skipped.
  for (int32_t i = 0; i < n; ++i) {
    types.push_back(i % 4);
    ids.push_back(i);
    lists[size_t(i)].is_inline = 1;
    lists[size_t(i)].id_count = 2;
    lists[size_t(i)].inline_ids[1] = i % 3 == 0 ? 8 : 1;
    if (i == 5 || i == 100) continue;
    if (i % 4 == 2) {
      expected_b.push_back(i);
    } else if (i % 3 == 0) {
      expected_a.push_back(i);
    }
  }
  std::vector<int32_t> type_list = {2};
  // Both outputs have capacity 300 so neither grows; results are sorted before comparing because
  // threads append in any order.
  for (const ParallelOptions& options : {ParallelOptions::Deterministic(), ParallelOptions::Stress()}) {
    std::vector<int32_t> out_a(n), out_b(n);
    GrowableList a = {out_a.data(), 0, n, 0, 0}, b = {out_b.data(), 0, n, 0, 0};
    CollectAffectedRenderersJobData data = {
        &set, ViewOf(type_list), ViewOf(types), ViewOf(ids), ViewOf(skip), ViewOf(lists), &a, &b};
    EXPECT_FALSE(
        engine().RunParallelFor(engine().EntryAddress("CollectAffectedRenderersJob"), &data, n, options).has_value());
    std::vector<int32_t> got_a(out_a.begin(), out_a.begin() + a.length), got_b(out_b.begin(), out_b.begin() + b.length);
    std::sort(got_a.begin(), got_a.end());
    std::sort(got_b.begin(), got_b.end());
    EXPECT_EQ(got_a, expected_a);
    EXPECT_EQ(got_b, expected_b) << "a listed type goes to B even when its materials are affected";
  }
  engine().allocators().Free(set.values, kAllocatorPersistent);
}

TEST_F(Materials, CollectInstancesByKeyFollowsTheChainToASortedKey) {
  // handle -> a = h + 1 -> b = 2a -> key = b % 7 (steps outside their columns select nothing).
  std::vector<int32_t> handles, step_a, step_b, step_key, keys = {2, 5};
  // Handle 17 becomes 5000, past step_a's 200 entries, so it selects nothing. For h = 0: a = 1, b
  // = 2, key 2, selected; h = 1 gives key 4, not selected; h = 5 gives a = 6, b = 12, key 5,
  // selected.
  for (int32_t h = 0; h < 200; ++h)
    handles.push_back(h == 17 ? 5000 : h), step_a.push_back(h + 1);
  for (int32_t a = 0; a < 202; ++a)
    step_b.push_back(2 * a);
  for (int32_t b = 0; b < 404; ++b)
    step_key.push_back(b % 7);
  std::vector<int32_t> expected;
  for (int32_t h = 0; h < 200; ++h) {
    if (h != 17 && ((2 * (h + 1)) % 7 == 2 || (2 * (h + 1)) % 7 == 5)) expected.push_back(h);
  }
  for (const ParallelOptions& options : {ParallelOptions::Deterministic(), ParallelOptions::Stress()}) {
    std::vector<int32_t> out(200, -1);
    GrowableList output = {out.data(), 0, 200, 0, 0};
    CollectInstancesByKeyJobData data = {
        ViewOf(handles), {ViewOf(step_a), ViewOf(step_b), ViewOf(step_key)}, ViewOf(keys), &output};
    EXPECT_FALSE(
        engine().RunParallelFor(engine().EntryAddress("CollectInstancesByKeyJob"), &data, 200, options).has_value());
    std::vector<int32_t> got(out.begin(), out.begin() + output.length);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
  }
}

TEST_F(Materials, MarkAndCollectTakesOddMembersOnceAndNeverEvenOrNoHandles) {
  // Items 0..127: handle = item, except item 9 = -1; members: every handle but 21.
  std::vector<int32_t> handles, identity;
  for (int32_t i = 0; i < 128; ++i)
    handles.push_back(i == 9 ? -1 : i), identity.push_back(i * 100);
  // Bit 21 is clear, so handle 21 is not a member; the first selection word takes items 0 to 31
  // and the second 64 to 127; item 3 starts out marked.
  std::vector<uint64_t> membership = {~(1ull << 21), ~0ull, ~0ull};
  std::vector<uint64_t> selection = {0x00000000ffffffffull, ~0ull}, marked = {1ull << 3, 0};
  std::vector<int32_t> chain_ids(128);
  for (int32_t i = 0; i < 128; ++i)
    chain_ids[size_t(i)] = i;
  std::vector<int32_t> out_values(128, -9), out_handles(128, -9);
  int32_t counter = 0;
  // The chain takes each handle through three identity columns to identity[i] = 100 i, the value
  // collected with it.
  MarkAndCollectJobData data = {ViewOf(handles),
                                ViewOf(membership),
                                ViewOf(selection),
                                0,
                                {},
                                ViewOf(marked),
                                {ViewOf(chain_ids), ViewOf(chain_ids), ViewOf(chain_ids), ViewOf(identity)},
                                ViewOf(out_values),
                                ViewOf(out_handles),
                                &counter};
  EXPECT_FALSE(engine()
                   .RunParallelFor(engine().EntryAddress("MarkAndCollectJob"), &data, 128, ParallelOptions::Stress())
                   .has_value());
  std::vector<int32_t> expected;
  // Expected: odd items that are members, selected and unmarked, and not item 9, whose handle is
  // -1.
  for (int32_t i = 1; i < 128; i += 2) {
    if (i != 9 && i != 21 && i != 3 && (i < 32 || i >= 64)) expected.push_back(i);
  }
  std::vector<int32_t> got(out_handles.begin(), out_handles.begin() + counter);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  // Values and handles are written at the same counter slot, so slot k holds handle h and value
  // 100 h.
  for (int32_t k = 0; k < counter; ++k)
    EXPECT_EQ(out_values[size_t(k)], out_handles[size_t(k)] * 100);

  // Marks persist: a second run collects nothing; inverted selection takes the odd items 33..63.
  counter = 0;
  // The second run uses default options; the first run marked every item it took, so counter stays
  // 0.
  EXPECT_FALSE(engine().RunParallelFor(engine().EntryAddress("MarkAndCollectJob"), &data, 128).has_value());
  EXPECT_EQ(counter, 0);
  // Inverted, the selection takes items 32 to 63, whose 16 odd items 33 to 63 are unmarked
  // members.
  data.invert = 1;
  EXPECT_FALSE(engine().RunParallelFor(engine().EntryAddress("MarkAndCollectJob"), &data, 128).has_value());
  EXPECT_EQ(counter, 16);
}

}  // namespace
}  // namespace ks::jobs::test
