// Transforms, light probes and LOD groups through the stand-in engine, in both variants.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "culling_fixtures.h"

namespace ks::jobs::test {
namespace {

// ---- LOD groups ----------------------------------------------------------------------------------

class LodGroups : public VariantTest {
 protected:
  EngineList records, states;
  int32_t fade_total = 0;
  int32_t clamped = 0;

  void TearDown() override {
    records.Release(engine());
    states.Release(engine());
    VariantTest::TearDown();
  }

  // Lists of `slots` slots, every byte 0xcd so unwritten bytes show.
  void Slots(int32_t slots) {
    GrowableList* lists[] = {&records.list, &states.list};
    const int32_t sizes[] = {int32_t(sizeof(LodGroupRecord)), int32_t(sizeof(LodGroupState))};
    for (int k = 0; k < 2; ++k) {
      lists[k]->elements = engine().allocators().Allocate(uint64_t(slots) * sizes[k], 64, kAllocatorPersistent);
      std::memset(lists[k]->elements, 0xcd, uint64_t(slots) * sizes[k]);
      lists[k]->length = lists[k]->capacity = slots;
    }
  }

  void RunData(std::vector<LodGroupInput> groups, std::vector<LodLevelInput> levels, bool global_fade = true) {
    LodGroupDataJobData data = {};
    data.groups = View(groups);
    data.levels = View(levels);
    data.global_fade = global_fade;
    data.records = &records.list;
    data.states = &states.list;
    data.fade_total = &fade_total;
    data.clamped_groups = &clamped;
    ASSERT_FALSE(Parallel("LodGroupDataJob", &data, int32_t(groups.size())));
  }
  LodGroupRecord& Record(int slot) { return records.As<LodGroupRecord>()[slot]; }
  LodGroupState& State(int slot) { return states.As<LodGroupState>()[slot]; }
};

LodGroupInput Group(int32_t slot, int32_t first, int32_t count, int32_t mode, float size, int16_t fade_count = 3) {
  LodGroupInput g = {};
  g.slot = slot;
  g.first_level = first;
  g.level_count = count;
  g.fade_mode = mode;
  g.reference[0] = 1, g.reference[1] = 2, g.reference[2] = 3;
  g.world_size = size;
  g.fade_count = fade_count;
  return g;
}

TEST_P(LodGroups, DistancesAndFadeBands) {
  Slots(4);
  // Slot 1: thresholds 0.5 and 0.1, no fading. Slot 2: cross-fade, width 0.2 on level 0.
  RunData({Group(1, 0, 2, kLodFadeNone, 10), Group(2, 2, 2, kLodFadeCrossFade, 10)},
          {{0, 0, 0.5f, 0.2f}, {0, 0, 0.1f, 0.2f}, {0, 0, 0.5f, 0.2f}, {0, 0, 0.1f, 0.5f}});
  EXPECT_FLOAT_EQ(State(1).squared_distances[0], 400.0f);
  EXPECT_FLOAT_EQ(State(1).squared_distances[1], 10000.0f);
  EXPECT_EQ(State(1).fade_distances[0], 0.0f);
  EXPECT_EQ(Record(1).fade_count, 0);
  EXPECT_EQ(Record(1).in_use, 1);
  EXPECT_NEAR(State(2).fade_distances[0], 20.0f - 10.0f / 0.6f, 1e-5f);  // 3.333...
  // Level 1: p = 0.5, (0.5 - 0.1) * 0.5 + 0.1 = 0.3 -> 100 - 33.33.
  EXPECT_NEAR(State(2).fade_distances[1], 100.0f - 10.0f / 0.3f, 1e-4f);
  EXPECT_EQ(Record(2).fade_count, 3);
  EXPECT_EQ(fade_total, 3);
  EXPECT_FLOAT_EQ(State(2).world_size, 10.0f);
  EXPECT_EQ(State(2).level_count, 2);
  EXPECT_EQ(State(2).reference[2], 3.0f);
  // Levels beyond the count and the bytes the jobs never write are left alone.
  uint32_t untouched;
  std::memcpy(&untouched, &State(1).squared_distances[2], 4);
  EXPECT_EQ(untouched, 0xcdcdcdcdu);
  EXPECT_EQ(Record(1).unwritten[0], 0xcd);
  EXPECT_EQ(State(1).unwritten[0], 0xcd);
  EXPECT_EQ(Record(0).in_use, 0xcd);  // other slots untouched
}

TEST_P(LodGroups, AnimatedLevelsAndGlobalSwitch) {
  Slots(3);
  // Three levels, the last of kind 1 with the switch set: only level 0 animates.
  LodGroupInput animated = Group(0, 0, 3, kLodFadeAnimated, 10);
  animated.last_level_switch = 1;
  LodGroupInput plain = Group(1, 0, 3, kLodFadeAnimated, 10);  // switch clear: levels 0, 1 animate
  std::vector<LodLevelInput> levels = {{0, 0, 0.5f, 0.2f}, {0, 0, 0.25f, 0.2f}, {1, 0, 0.1f, 0.2f}};
  RunData({animated, plain}, levels);
  EXPECT_EQ(State(0).animated[0], 1);
  EXPECT_EQ(State(0).animated[1], 0);
  EXPECT_EQ(State(0).animated[2], 0);
  EXPECT_EQ(State(0).fade_distances[0], 0.0f);
  EXPECT_GT(State(0).fade_distances[1], 0.0f);
  EXPECT_GT(State(0).fade_distances[2], 0.0f);
  EXPECT_EQ(State(1).animated[1], 1);
  EXPECT_EQ(State(1).animated[2], 0);
  EXPECT_EQ(fade_total, 6);

  // With the global switch off nothing fades, but the animated flags stay.
  fade_total = 0;
  RunData({animated}, levels, false);
  EXPECT_EQ(State(0).animated[0], 1);
  EXPECT_EQ(State(0).fade_distances[1], 0.0f);
  EXPECT_EQ(Record(0).fade_count, 0);
  EXPECT_EQ(fade_total, 0);
}

TEST_P(LodGroups, HostileInputsAreClampedOrSkipped) {
  Slots(2);
  std::vector<LodLevelInput> levels(12, LodLevelInput{0, 0, 0.5f, 0.1f});
  for (int l = 0; l < 12; ++l)
    levels[l].threshold = 1.0f / float(l + 2);
  RunData({Group(0, 0, 12, kLodFadeCrossFade, 10),   // twelve levels: eight kept, reported
           Group(5, 0, 2, kLodFadeCrossFade, 10),    // slot past the lists
           Group(-1, 0, 2, kLodFadeCrossFade, 10),   // negative slot
           Group(1, 10, 4, kLodFadeCrossFade, 10)},  // levels past the end
          levels);
  EXPECT_EQ(Record(0).level_count, 8);
  EXPECT_EQ(State(0).level_count, 8);
  EXPECT_FLOAT_EQ(State(0).squared_distances[7], 90.0f * 90.0f);
  EXPECT_EQ(clamped, 1);
  EXPECT_EQ(Record(1).in_use, 0xcd);
  EXPECT_EQ(fade_total, 3);

  // Lists whose length exceeds their capacity are read up to the capacity: slot 3 is past it.
  records.list.length = states.list.length = 4;
  RunData({Group(3, 0, 2, kLodFadeCrossFade, 10)}, levels);
  EXPECT_EQ(fade_total, 3);
  LodGroupUpdateJobData update = {};
  EmptyMap id_map;
  const int32_t id = 7, slot = 3;
  ASSERT_TRUE(culling_test::ConcurrentMapAddGrowing<culling_test::LodGroupIdKeys>(id_map.map(), id, &slot,
                                                                                  kAllocatorPersistent, 1));
  std::vector<int32_t> ids = {id};
  float references[1][3] = {{5, 6, 7}};
  float sizes[1] = {20};
  update.id_map = id_map.map();
  update.ids = View(ids);
  update.references = references;
  update.world_sizes = sizes;
  update.records = &records.list;
  update.states = &states.list;
  ASSERT_FALSE(Parallel("LodGroupUpdateJob", &update, 1));  // the address sanitizer sees any write
  records.list.length = states.list.length = 2;
  engine().allocators().Free(id_map.map()->values, kAllocatorPersistent);
}

TEST_P(LodGroups, AllocateTakesFreedSlotsLastFirst) {
  EmptyMap id_map;
  MapHandle handle = {id_map.map(), kAllocatorPersistent, 0};
  EngineList free_list;
  free_list.list.elements = engine().allocators().Allocate(64, 64, kAllocatorPersistent);
  free_list.list.capacity = 16;
  free_list.list.length = 2;
  free_list.As<int32_t>()[0] = 7;
  free_list.As<int32_t>()[1] = 3;
  Slots(8);
  for (int s = 0; s < 8; ++s)
    Record(s).fade_count = 10 * s;

  auto allocate = engine()
                      .Entry<int32_t (*)(const ArrayView*, GrowableList*, GrowableList*, const MapHandle*,
                                         GrowableList*, int32_t*)>("LodGroupAllocateJob");
  std::vector<int32_t> ids = {100, 200};
  std::vector<int32_t> slots(2, -5);
  ArrayView id_view = View(ids);
  int32_t sum = -1;
  ASSERT_FALSE(engine().Run(
      [&] { sum = allocate(&id_view, &records.list, &states.list, &handle, &free_list.list, slots.data()); }));
  EXPECT_EQ(slots, (std::vector<int32_t>{3, 7}));
  EXPECT_EQ(sum, 0);
  EXPECT_EQ(free_list.list.length, 0);
  EXPECT_EQ(records.list.length, 8);

  // Known ids keep their slots and report their fade counts; new ones go to the end of the lists.
  ids = {200, 300, 100, 400};
  slots.assign(4, -5);
  id_view = View(ids);
  ASSERT_FALSE(engine().Run(
      [&] { sum = allocate(&id_view, &records.list, &states.list, &handle, &free_list.list, slots.data()); }));
  EXPECT_EQ(slots, (std::vector<int32_t>{7, 8, 3, 9}));
  EXPECT_EQ(sum, 70 + 30);
  EXPECT_EQ(records.list.length, 10);
  EXPECT_EQ(states.list.length, 10);
  EXPECT_GE(states.list.capacity, 10);
  EXPECT_EQ(Record(3).fade_count, 30);  // growth keeps the records

  // A freed slot outside the lists is never handed out.
  free_list.list.length = 2;
  free_list.As<int32_t>()[0] = 4;
  free_list.As<int32_t>()[1] = 1000;
  ids = {500};
  slots.assign(1, -5);
  id_view = View(ids);
  ASSERT_FALSE(engine().Run(
      [&] { sum = allocate(&id_view, &records.list, &states.list, &handle, &free_list.list, slots.data()); }));
  EXPECT_EQ(slots[0], 4);
  EXPECT_EQ(free_list.list.length, 0);

  // A free list whose length exceeds its capacity is read up to the capacity.
  free_list.list.capacity = 2;
  free_list.list.length = 4;
  free_list.As<int32_t>()[0] = 5;
  free_list.As<int32_t>()[1] = 6;
  free_list.As<int32_t>()[3] = 2;  // past the capacity
  ids = {600};
  slots.assign(1, -5);
  id_view = View(ids);
  ASSERT_FALSE(engine().Run(
      [&] { sum = allocate(&id_view, &records.list, &states.list, &handle, &free_list.list, slots.data()); }));
  EXPECT_EQ(slots[0], 6);
  EXPECT_EQ(free_list.list.length, 1);
  free_list.list.capacity = 16;

  // A records list whose capacity is below 0 holds nothing: the new id gets slot 0 (the waiting
  // freed slot 5 lies outside it) and the lists end at length 1.
  records.list.capacity = -5;
  ids = {700};
  slots.assign(1, -5);
  id_view = View(ids);
  ASSERT_FALSE(engine().Run(
      [&] { sum = allocate(&id_view, &records.list, &states.list, &handle, &free_list.list, slots.data()); }));
  EXPECT_EQ(slots[0], 0);
  EXPECT_EQ(records.list.length, 1);
  EXPECT_EQ(records.list.capacity, 16);
  EXPECT_EQ(states.list.length, 1);

  free_list.Release(engine());
  engine().allocators().Free(id_map.map()->values, kAllocatorPersistent);
}

// The map cannot grow for the second new id of a call: the job aborts, and the first id's slot is
// off the free list, so no later id is given it as well.
TEST_P(LodGroups, AllocateAbortedPartWayHandsNoSlotOutTwice) {
  EmptyMap id_map;
  MapHandle handle = {id_map.map(), kAllocatorPersistent, 0};
  EngineList free_list;
  free_list.list.elements = engine().allocators().Allocate(64, 64, kAllocatorPersistent);
  free_list.list.capacity = 16;
  Slots(8);
  auto allocate = engine()
                      .Entry<int32_t (*)(const ArrayView*, GrowableList*, GrowableList*, const MapHandle*,
                                         GrowableList*, int32_t*)>("LodGroupAllocateJob");
  auto run = [&](std::vector<int32_t> ids) {
    std::vector<int32_t> slots(ids.size(), -5);
    ArrayView id_view = View(ids);
    const bool aborted =
        engine()
            .Run([&] { allocate(&id_view, &records.list, &states.list, &handle, &free_list.list, slots.data()); })
            .has_value();
    return std::make_pair(aborted, slots);
  };
  ASSERT_FALSE(run({100, 150, 160}).first);  // slots 8 to 10; the map holds 3 entries in 4
  free_list.list.length = 2;
  free_list.As<int32_t>()[0] = 6;
  free_list.As<int32_t>()[1] = 5;
  engine().allocators().FailNextAllocations(1);
  ASSERT_TRUE(run({200, 300}).first);  // 200 takes slot 5, the map is full for 300
  const int32_t found = culling_test::ConcurrentMapFind<culling_test::LodGroupIdKeys>(id_map.map(), 200);
  ASSERT_GE(found, 0);
  EXPECT_EQ(static_cast<const int32_t*>(id_map.map()->values)[found], 5);
  EXPECT_EQ(free_list.list.length, 1);
  EXPECT_LT(culling_test::ConcurrentMapFind<culling_test::LodGroupIdKeys>(id_map.map(), 300), 0);

  const auto again = run({300, 400, 200});
  ASSERT_FALSE(again.first);
  EXPECT_EQ(again.second, (std::vector<int32_t>{6, 11, 5}));
  EXPECT_EQ(records.list.length, 12);
  EXPECT_EQ(states.list.length, 12);
  EXPECT_EQ(free_list.list.length, 0);
  free_list.Release(engine());
  engine().allocators().Free(id_map.map()->values, kAllocatorPersistent);
}

TEST_P(LodGroups, UpdateRefreshesDistancesOfKnownIds) {
  Slots(2);
  RunData({Group(0, 0, 3, kLodFadeAnimated, 10), Group(1, 0, 1, kLodFadeCrossFade, 10)},
          {{0, 0, 0.5f, 0.2f}, {0, 0, 0.25f, 0.2f}, {0, 0, 0.1f, 0.2f}});
  // Slot 0: levels 0 and 1 animate, level 2 fades. Map ids 40 -> 0, 41 -> 1.
  EmptyMap id_map;
  // The allocate job fills the map, as the engine has it do.
  EngineList free_list;
  auto allocate = engine()
                      .Entry<int32_t (*)(const ArrayView*, GrowableList*, GrowableList*, const MapHandle*,
                                         GrowableList*, int32_t*)>("LodGroupAllocateJob");
  MapHandle handle = {id_map.map(), kAllocatorPersistent, 0};
  std::vector<int32_t> ids = {40, 41};
  std::vector<int32_t> slots(2);
  ArrayView id_view = View(ids);
  records.list.length = states.list.length = 0;  // the lists hand out slots 0 and 1 again
  ASSERT_FALSE(
      engine().Run([&] { allocate(&id_view, &records.list, &states.list, &handle, &free_list.list, slots.data()); }));
  ASSERT_EQ(slots, (std::vector<int32_t>{0, 1}));

  std::vector<int32_t> update_ids = {41, 99, 40};
  float references[3][3] = {{5, 6, 7}, {0, 0, 0}, {8, 9, 10}};
  std::vector<float> sizes = {20, 1, 20};
  LodGroupUpdateJobData data = {};
  data.id_map = id_map.map();
  data.ids = View(update_ids);
  data.references = references;
  data.world_sizes = sizes.data();
  data.fade = 1;
  data.records = &records.list;
  data.states = &states.list;
  ASSERT_FALSE(Parallel("LodGroupUpdateJob", &data, 3));
  EXPECT_EQ(State(1).reference[0], 5.0f);
  EXPECT_FLOAT_EQ(State(1).squared_distances[0], 1600.0f);
  EXPECT_NEAR(State(1).fade_distances[0], 40.0f - 20.0f / 0.6f, 1e-4f);
  EXPECT_EQ(State(0).world_size, 20.0f);
  EXPECT_FLOAT_EQ(State(0).squared_distances[2], 40000.0f);
  EXPECT_EQ(State(0).fade_distances[0], 0.0f);  // animated levels get no band
  EXPECT_NEAR(State(0).fade_distances[2], 200.0f - 20.0f / ((0.25f - 0.1f) * 0.2f + 0.1f), 1e-3f);

  data.fade = 0;
  ASSERT_FALSE(Parallel("LodGroupUpdateJob", &data, 3));
  EXPECT_EQ(State(0).fade_distances[2], 0.0f);
  engine().allocators().Free(id_map.map()->values, kAllocatorPersistent);
}

// ---- Transforms ----------------------------------------------------------------------------------

class Transforms : public VariantTest {};

InstanceMatrix Matrix(std::initializer_list<float> columns) {
  InstanceMatrix m;
  std::copy(columns.begin(), columns.end(), m.m);
  return m;
}

TEST_P(Transforms, BoundsMatricesBitsAndSecondMoves) {
  // Four instance handles 0..3 on rows 3..0; handle 2's renderer has culling flag bit 1 set.
  std::vector<int32_t> handle_to_row = {3, 2, 1, 0};
  std::vector<int32_t> row_to_slot = {0, 1, 0, 0};
  std::vector<int32_t> slot_to_row = {0, 1};
  std::vector<CullingFlags> flags = {{0, 0}, {kCullFlag17, 0}};
  std::vector<Bounds> local = {{{1, 0, 0}, {1, 2, 3}}, {{0, 0, 0}, {1, 1, 1}}};
  std::vector<Bounds> world(4, Bounds{{-1, -1, -1}, {-1, -1, -1}});
  std::vector<uint64_t> changed = {0}, flip = {0};
  // Item 0: handle 0 (row 3) rotated 90 degrees about z and moved; item 1: handle 2 (flag set);
  // item 2: handle -1; item 3: handle 1 (row 2), mirrored in x.
  std::vector<int32_t> items = {0, 2, -1, 1};
  std::vector<InstanceMatrix> matrices = {
      Matrix({0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1}),
      Matrix({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}),
      Matrix({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}),
      Matrix({-2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 0, 0, 1}),
  };
  std::vector<int32_t> out_instances(8, -7);
  std::vector<PackedMatrix> out_matrices(8);
  std::vector<std::array<float, 4>> out_spheres(8);
  int32_t counter = 0;
  TransformChangeBoundsData data = {};
  data.spheres = 1;
  data.item_instances = View(items);
  data.matrices = matrices.data();
  data.second_matrices = matrices.data();
  data.output_counter = &counter;
  data.output_capacity = 8;
  data.chain = {View(handle_to_row), View(row_to_slot), View(slot_to_row)};
  data.culling_flags = View(flags);
  data.local_bounds = View(local);
  data.world_bounds = View(world);
  data.changed_bits = View(changed);
  data.flip_bits = View(flip);
  data.out_instances = out_instances.data();
  data.out_matrices = out_matrices.data();
  data.out_spheres = reinterpret_cast<float(*)[4]>(out_spheres.data());
  ASSERT_FALSE(Parallel("TransformChangeBoundsJob", &data, 4, ParallelOptions::Deterministic()));

  ASSERT_EQ(counter, 2);
  EXPECT_EQ(out_instances[0], 0);
  EXPECT_EQ(out_instances[1], 1);
  // The packed matrix holds the upper three rows column by column.
  const float packed0[12] = {0, 1, 0, -1, 0, 0, 0, 0, 1, 10, 20, 30};
  EXPECT_EQ(std::memcmp(out_matrices[0].m, packed0, sizeof packed0), 0);
  // Centre (1,0,0) rotated -> (0,1,0) + (10,20,30); extents (1,2,3) -> (2,1,3).
  const Bounds& b = world[3];
  EXPECT_EQ(b.center[0], 10.0f);
  EXPECT_EQ(b.center[1], 21.0f);
  EXPECT_EQ(b.center[2], 30.0f);
  EXPECT_EQ(b.extents[0], 2.0f);
  EXPECT_EQ(b.extents[1], 1.0f);
  EXPECT_EQ(b.extents[2], 3.0f);
  EXPECT_FLOAT_EQ(out_spheres[0][3], std::sqrt(14.0f));
  EXPECT_EQ(world[2].center[0], 3.0f);  // mirrored: -2 * 1 + 5
  EXPECT_EQ(world[2].extents[0], 2.0f);
  EXPECT_EQ(world[1].center[0], -1.0f);  // flag bit 1: not marked, bounds untouched
  EXPECT_EQ(changed[0], (1ull << 3) | (1ull << 2));
  EXPECT_EQ(flip[0], 1ull << 2);

  // A second move in the same frame (changed bit still set) is not emitted again.
  matrices[0].m[12] = 11;
  items = {0};
  data.item_instances = View(items);
  ASSERT_FALSE(Parallel("TransformChangeBoundsJob", &data, 1));
  ASSERT_EQ(counter, 2);
  EXPECT_EQ(out_instances[2], -7);
  EXPECT_EQ(world[3].center[0], 10.0f);

  // All items: the flag-1 instance is emitted too, its changed bit cleared, two matrices per slot.
  changed[0] = ~0ull;
  items = {2, 1};
  data.item_instances = View(items);
  data.all_items = 1;
  counter = 0;
  matrices[0].m[13] = 4;  // item 0's matrix
  ASSERT_FALSE(Parallel("TransformChangeBoundsJob", &data, 2, ParallelOptions::Deterministic()));
  ASSERT_EQ(counter, 2);
  EXPECT_EQ(out_instances[0], 2);
  EXPECT_EQ(out_matrices[0].m[10], 4.0f);
  EXPECT_EQ(out_matrices[1].m[10], 4.0f);  // the second matrix (the same one here)
  EXPECT_EQ(out_instances[1], 1);
  EXPECT_EQ(changed[0] & (1ull << 1), 0u);
  EXPECT_NE(changed[0] & (1ull << 2), 0u);
  EXPECT_EQ(flip[0], 1ull << 2);  // flip bits are left alone with all items

  // An item past the output capacity changes nothing: no slot, bounds, changed or flip bit.
  changed[0] = flip[0] = 0;
  world[2] = Bounds{{-1, -1, -1}, {-1, -1, -1}};
  counter = 7;
  items = {0, 1};
  data.all_items = 0;
  data.item_instances = View(items);
  out_instances.assign(8, -7);
  ASSERT_FALSE(Parallel("TransformChangeBoundsJob", &data, 2, ParallelOptions::Deterministic()));
  EXPECT_EQ(counter, 9);
  EXPECT_EQ(out_instances[7], 0);
  EXPECT_EQ(changed[0], 1ull << 3);
  EXPECT_EQ(flip[0], 0u) << "the mirrored item past the capacity keeps its flip bit";
  EXPECT_EQ(world[2].center[0], -1.0f);

  // A chain that leaves the tables skips the item.
  changed[0] = 0;
  counter = 0;
  handle_to_row[1] = 40;
  ASSERT_FALSE(Parallel("TransformChangeBoundsJob", &data, 2, ParallelOptions::Deterministic()));
  EXPECT_EQ(counter, 1);
}

TEST_P(Transforms, ManyThreadsReserveDistinctSlots) {
  constexpr int32_t kItems = 5000;
  std::vector<int32_t> handle_to_row(kItems), row_to_slot(kItems, 0), slot_to_row = {0}, items(kItems);
  for (int32_t i = 0; i < kItems; ++i)
    handle_to_row[i] = items[i] = i;
  std::vector<CullingFlags> flags = {{0, 0}};
  std::vector<Bounds> local = {{{0, 0, 0}, {1, 1, 1}}};
  std::vector<Bounds> world(kItems);
  std::vector<uint64_t> changed((kItems + 63) / 64), flip((kItems + 63) / 64, ~0ull);
  std::vector<InstanceMatrix> matrices(kItems, Matrix({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
  std::vector<int32_t> out(kItems, -1);
  std::vector<PackedMatrix> out_matrices(kItems);
  int32_t counter = 0;
  TransformChangeBoundsData data = {};
  data.item_instances = View(items);
  data.matrices = data.second_matrices = matrices.data();
  data.output_counter = &counter;
  data.output_capacity = kItems;
  data.chain = {View(handle_to_row), View(row_to_slot), View(slot_to_row)};
  data.culling_flags = View(flags);
  data.local_bounds = View(local);
  data.world_bounds = View(world);
  data.changed_bits = View(changed);
  data.flip_bits = View(flip);
  data.out_instances = out.data();
  data.out_matrices = out_matrices.data();
  ASSERT_FALSE(Parallel("TransformChangeBoundsJob", &data, kItems, {.threads = 8, .chunk = 37}));
  EXPECT_EQ(counter, kItems);
  std::sort(out.begin(), out.end());
  for (int32_t i = 0; i < kItems; ++i)
    ASSERT_EQ(out[i], i);
  for (size_t w = 0; w < changed.size(); ++w) {
    const uint64_t items_in_word = w + 1 < changed.size() ? ~0ull : (1ull << (kItems % 64)) - 1;
    EXPECT_EQ(changed[w], items_in_word);
    EXPECT_EQ(flip[w], ~items_in_word);  // bits of other rows stay as they were
  }
}

// ---- Light probes --------------------------------------------------------------------------------

std::mutex g_probe_mutex;
std::vector<std::pair<int64_t, int32_t>> g_probe_calls;  // (first position index, count)
const float* g_probe_positions = nullptr;

void ProbeQuery(uint64_t query, const float* positions, const int32_t* indices, uint8_t* light, uint8_t* occlusion,
                int32_t count) {
  std::lock_guard lock(g_probe_mutex);
  g_probe_calls.push_back({(positions - g_probe_positions) / 3, count});
  EXPECT_EQ(query, 0x1234u);
  EXPECT_EQ(indices[0], int32_t((positions - g_probe_positions) / 3));
  light[0] = uint8_t(count);
  occlusion[0] = uint8_t(count);
}

class LightProbes : public VariantTest {};

TEST_P(LightProbes, GroupsOfEightWithinEveryView) {
  std::vector<float> positions(3 * 21);
  std::vector<int32_t> indices(21);
  for (int i = 0; i < 21; ++i)
    indices[i] = i;
  std::vector<uint8_t> light(108 * 21), occlusion(16 * 20);  // occlusion holds one instance less
  g_probe_positions = positions.data();
  g_probe_calls.clear();
  engine().SetHook("Engine.LightProbes::CalculateInterpolatedLightAndOcclusionProbes",
                   reinterpret_cast<void*>(&ProbeQuery));
  engine().Initialize();
  LightProbeSampleData data = {};
  data.instance_count = 21;
  data.query = 0x1234;
  data.positions = View(positions);
  data.positions.length = 21;
  data.indices = View(indices);
  data.light = View(light);
  data.light.length = 21;
  data.occlusion = View(occlusion);
  data.occlusion.length = 20;
  ASSERT_FALSE(Parallel("LightProbeSampleJob", &data, 4));  // one group more than needed
  std::sort(g_probe_calls.begin(), g_probe_calls.end());
  EXPECT_EQ(g_probe_calls, (std::vector<std::pair<int64_t, int32_t>>{{0, 8}, {8, 8}, {16, 4}}));
  EXPECT_EQ(light[108 * 16], 4);
}

KS_BOTH_VARIANTS(LodGroups);
KS_BOTH_VARIANTS(Transforms);
KS_BOTH_VARIANTS(LightProbes);

}  // namespace
}  // namespace ks::jobs::test
