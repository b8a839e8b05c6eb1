// Draw command count, output and emit through the stand-in engine, both variants.
#include <cstdio>
#include <random>
#include <set>
#include <string>

#include "command_fixtures.h"
#include "maps/concurrent_map.h"

namespace ks::jobs::test {
namespace {

using namespace KS_VARIANT_NS;

template <typename T>
std::string Hex(const T& record) {
  std::string text;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  for (size_t i = 0; i < sizeof(T); ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

class Commands : public VariantTest {
 protected:
  std::optional<engine::AbortRecord> Run(CommandScene& scene, ParallelOptions options = ParallelOptions::Stress()) {
    return RunCommands(engine(), scene, options);
  }
};

TEST_P(Commands, CulledBatchEmitsNothingAndFlipSplitsCommands) {
  CommandScene scene;
  const int32_t range = scene.AddRange();
  const int32_t empty_range = scene.AddRange();
  scene.AddBatch(range, {1, 2, 3, 4});
  scene.AddBatch(empty_range, {5, 6});  // every instance culled
  scene.Show(1, 0b1);
  scene.Show(2, 0b1, 0, 255, true);
  scene.Show(3, 0b1);
  scene.Show(4, 0);
  ASSERT_FALSE(Run(scene));
  EXPECT_EQ(scene.first_command[1], 0);
  EXPECT_EQ(scene.command_count[1], 0);
  EXPECT_EQ(scene.command_count[0], 2);
  EXPECT_EQ(scene.command_counter, 2);
  ASSERT_EQ(scene.output.direct_count, 2);
  EXPECT_EQ(scene.output.range_count, 1);  // the culled batch's range gives no range record
  EXPECT_EQ(scene.output.indirect, nullptr);
  EXPECT_EQ(scene.output.indirect_count, 0);
  const auto commands = scene.Direct();
  EXPECT_EQ(commands[0].flags, 0x60);
  EXPECT_EQ(commands[1].flags, 0x61);  // the flipped instance
  EXPECT_EQ(commands[0].visible_count, 2);
  EXPECT_EQ(commands[1].visible_count, 1);
  EXPECT_EQ(commands[0].split_mask, 1);
  EXPECT_EQ(scene.Visible(), (std::vector<uint32_t>{1000, 1001, 1}));  // handles 1 and 3 (odd: base 1000), then 2
  scene.FreeOutputs(engine());
}

TEST_P(Commands, FadeAndChangedBitsInKeysAndFlags) {
  CommandScene scene;
  scene.fade_bit = true;
  scene.changed_bit = true;
  scene.split_count = 2;
  const int32_t mode1 = scene.AddRange(false, 1);
  const int32_t mode3 = scene.AddRange(false, 3);
  scene.AddBatch(mode1, {2, 4});
  scene.AddBatch(mode3, {6});
  // Visibility bytes: fade bit 0, changed bit 1, splits from bit 2.
  scene.Show(2, 0b0111, 0, 100);  // split 0, changed, fading
  scene.Show(4, 0b1000);          // split 1
  scene.Show(6, 0b0110);          // split 0, changed
  ASSERT_FALSE(Run(scene, ParallelOptions::Deterministic()));
  EXPECT_EQ(scene.keys[0], 0b01110);  // batch 0's keys in ascending order
  EXPECT_EQ(scene.keys[1], 0b10000);
  const auto commands = scene.Direct();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].split_mask, 0b01);
  EXPECT_EQ(commands[0].flags, 0x60 | 0x10 | 0x02);  // fading, changed with mode A 1
  EXPECT_EQ(commands[1].split_mask, 0b10);
  EXPECT_EQ(commands[1].flags, 0x60);
  EXPECT_EQ(commands[2].split_mask, 0b01);
  EXPECT_EQ(commands[2].flags, 0x60);  // changed, but mode A 3
  EXPECT_EQ(scene.Visible()[0], uint32_t(1 | ((100 - 127) << 24)));
}

TEST_P(Commands, NeighbourLevelsAndCrossFadeBytes) {
  CommandScene scene;
  const int32_t range = scene.AddRange();
  scene.AddBatch(range, {2, 4, 6, 8, 10}, 2, 0x60 | 0x10);  // level 2, takes neighbours
  scene.AddBatch(range, {12}, 2);                           // level 2 without neighbours
  scene.Show(2, 1, 2, 255);                                 // own level, no fade
  scene.Show(4, 1, 2, 200);                                 // own level fading: 200 - 127 = 73
  scene.Show(6, 1, 0x43, 100);                              // level 3 fading down to 2: neighbour, 127 - 100 = 27
  scene.Show(8, 1, 0xc1, 150);                              // level 1 fading up to 2: neighbour, 127 - 150 = -23
  scene.Show(10, 1, 0x42, 90);  // level 2 going to 1: not this batch's neighbour rule (2 + 1 - 2 = 1)
  scene.Show(12, 1, 0x43, 100);
  ASSERT_FALSE(Run(scene, ParallelOptions::Deterministic()));
  EXPECT_EQ(scene.command_count[1], 0);
  const auto visible = scene.Visible();
  ASSERT_EQ(visible.size(), 5u);
  EXPECT_EQ(visible[0], 1u);
  EXPECT_EQ(visible[1], 2u | (73u << 24));
  EXPECT_EQ(visible[2], 3u | (27u << 24));
  EXPECT_EQ(visible[3], 4u | (uint32_t(-23) << 24));
  EXPECT_EQ(visible[4], 5u | (uint32_t(90 - 127) << 24));  // LOD byte 0x42: its own level 2
}

TEST_P(Commands, IndirectCommandsAndTheDirectFallback) {
  CommandScene scene;
  const int32_t indirect = scene.AddRange(true);
  const int32_t direct = scene.AddRange(false);
  scene.AddBatch(indirect, {1, 3, 5}).topology = 3;
  scene.AddBatch(direct, {7});
  for (int32_t h : {1, 3, 5, 7})
    scene.Show(h, 1);
  scene.Show(5, 1, 0, 255, true);
  scene.indirect_instance_capacity = 100;
  scene.indirect_command_capacity = 10;
  scene.indirect_counters[0] = 20;  // another view went first
  scene.indirect_counters[1] = 4;
  scene.args.resize(10);
  scene.indirect_instances.resize(100);
  ASSERT_FALSE(Run(scene, ParallelOptions::Deterministic()));
  EXPECT_EQ(scene.indirect_result.first_command, 4);
  EXPECT_EQ(scene.indirect_result.command_count, 2);
  EXPECT_EQ(scene.indirect_result.first_instance, 20);
  EXPECT_EQ(scene.indirect_result.instance_count, 3);
  ASSERT_EQ(scene.output.indirect_count, 2);
  ASSERT_EQ(scene.output.direct_count, 1);
  EXPECT_EQ(scene.range_outputs[0].draw_kind, 1);
  EXPECT_EQ(scene.range_outputs[0].kind_bits, 0x1c);
  EXPECT_EQ(scene.range_outputs[1].kind_bits, 0x1d);
  const IndirectDrawCommandRecord& second = scene.output.indirect[1];
  EXPECT_EQ(second.first_visible, 22);
  EXPECT_EQ(second.args_offset, 5 * 20);
  EXPECT_EQ(second.topology, 3);
  EXPECT_EQ(second.words[0], 0x11111111u);
  EXPECT_EQ(second.words[3], 0x22222222u);
  EXPECT_EQ(scene.args[5].first_instance, 22u);
  EXPECT_EQ(scene.args[5].count_and_topology, 1u << 3 | 3u);
  EXPECT_EQ(scene.indirect_instances[22].command_and_splits, 1u << 8 | 1u);
  EXPECT_EQ(scene.indirect_instances[22].visible, 2u + 1000u);  // handle 5: (5 >> 1) + base[1]
  EXPECT_EQ(scene.indirect_instances[20].visible, 1000u);
  scene.FreeOutputs(engine());

  // Not enough room: the whole view draws directly, the result reads zero, and the counters keep
  // the reservation so that the engine sees the overflow.
  scene.indirect_counters[0] = 99;
  scene.indirect_counters[1] = 4;
  ASSERT_FALSE(Run(scene, ParallelOptions::Deterministic()));
  EXPECT_EQ(scene.indirect_result.command_count, 0);
  EXPECT_EQ(scene.indirect_result.first_instance, 0);
  EXPECT_EQ(scene.output.indirect_count, 0);
  EXPECT_EQ(scene.output.indirect, nullptr);
  EXPECT_EQ(scene.output.direct_count, 3);
  EXPECT_EQ(scene.output.visible_count, 4);
  EXPECT_EQ(scene.indirect_counters[0], 99 + 3);
  EXPECT_EQ(scene.indirect_counters[1], 4 + 2);
  EXPECT_EQ(scene.range_outputs[0].draw_kind, 0);
  scene.FreeOutputs(engine());
}

TEST_P(Commands, ViewWithoutCommandsWritesNullsAndZeros) {
  CommandScene scene;
  scene.AddBatch(scene.AddRange(), {1, 2});
  ASSERT_FALSE(Run(scene));
  EXPECT_EQ(scene.output.direct, nullptr);
  EXPECT_EQ(scene.output.visible, nullptr);
  EXPECT_EQ(scene.output.sorting_positions, nullptr);
  EXPECT_EQ(scene.output.direct_count, 0);
  EXPECT_EQ(scene.output.visible_count, 0);
  EXPECT_EQ(scene.output.range_count, 0);
  EXPECT_EQ(scene.output.kept0[0], 0xcd);  // the engine's own bytes stay
  EXPECT_TRUE(engine().allocators().LeakReport().empty());
}

TEST_P(Commands, SortedBatchesWriteEveryPosition) {
  CommandScene scene;
  scene.AddBatch(scene.AddRange(), {1, 2, 3}, -1, 0x60 | 0x08);
  scene.Show(1, 1);
  scene.Show(2, 1, 0, 255, true);
  scene.Show(3, 1);
  ASSERT_FALSE(Run(scene, ParallelOptions::Deterministic()));
  const auto commands = scene.Direct();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].sorting_position, 0);
  EXPECT_EQ(commands[1].sorting_position, 3);
  // Both commands carry the centre of the batch's last visible instance (handle 3).
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(scene.output.sorting_positions[3 * c + 0], 3.0f);
    EXPECT_EQ(scene.output.sorting_positions[3 * c + 1], 6.0f);
    EXPECT_EQ(scene.output.sorting_positions[3 * c + 2], 9.0f);
  }
  scene.FreeOutputs(engine());
}

TEST_P(Commands, PrimitivesPerTopologyInStatistics) {
  struct Case {
    int32_t topology;
    uint32_t index_count;
    int32_t primitives;
  };
  const Case cases[] = {{0, 36, 12}, {2, 10, 4}, {3, 9, 4}, {4, 1, 0}, {4, 7, 6}, {5, 5, 5}, {1, 36, 0}};
  for (const Case& c : cases) {
    CommandScene scene;
    scene.split_count = 2;
    scene.statistics.assign(6, SplitStatistics{0, 0, 0});
    scene.statistics_base = 3;
    DrawBatchRecord& batch = scene.AddBatch(scene.AddRange(), {1, 2, 3});
    batch.topology = c.topology;
    batch.index_count = c.index_count;
    scene.Show(1, 0b11);
    scene.Show(2, 0b01);
    scene.Show(3, 0b10, 0, 255, true);
    ASSERT_FALSE(Run(scene));
    // Split 0: keys of instances 1 and 2 (two commands, two instances); split 1: instances 1 and 3.
    EXPECT_EQ(scene.statistics[3].commands, 2);
    EXPECT_EQ(scene.statistics[3].instances, 2);
    EXPECT_EQ(scene.statistics[3].primitives, 2 * c.primitives) << c.topology << " " << c.index_count;
    EXPECT_EQ(scene.statistics[4].commands, 2);
    EXPECT_EQ(scene.statistics[4].instances, 2);
    EXPECT_EQ(scene.statistics[2].commands, 0);
    scene.FreeOutputs(engine());
  }
}

TEST_P(Commands, BatchIdsComeFromTheMap) {
  EmptyMap map;
  CommandScene scene;
  scene.AddBatch(scene.AddRange(), {1});
  scene.Show(1, 1);
  ASSERT_FALSE(engine().Run([&] {
    const int32_t id = 777;
    ConcurrentMapAddGrowing<IdentityKeys<int32_t, 4>>(map.map(), 5, &id, kAllocatorPersistent, 8);
  }));
  ASSERT_FALSE(RunCommands(engine(), scene, ParallelOptions::Stress(), map.map()));
  EXPECT_EQ(scene.Direct()[0].batch_id, 777);
  scene.FreeOutputs(engine());
  engine().allocators().Free(map.map()->values, kAllocatorPersistent);
}

// Byte-exact records: one scene, its four kinds of output record.
TEST_P(Commands, GoldenRecords) {
  CommandScene scene;
  scene.AddBatch(scene.AddRange(false, 1), {3}, 2, 0x60 | 0x08 | 0x02);
  scene.AddBatch(scene.AddRange(true, 2), {5}).topology = 2;
  scene.Show(3, 1, 2);
  scene.Show(5, 1);
  scene.indirect_instance_capacity = 8;
  scene.indirect_command_capacity = 8;
  scene.args.resize(8);
  scene.indirect_instances.resize(8);
  ASSERT_FALSE(Run(scene, ParallelOptions::Deterministic()));
  EXPECT_EQ(Hex(scene.output.direct[0]),
            "6a000000000000000900000001007856000000000000000001000000280000000200"
            "0200");
  EXPECT_EQ(Hex(scene.output.indirect[0]),
            "60000000000000000900000001007856000000000000000029000000020000001111111100000000000000002222222200000000");
  EXPECT_EQ(Hex(scene.args[0]),
            "240000001e0000006400000000000000"
            "0a000000");
  EXPECT_EQ(Hex(scene.range_outputs[0]),
            "000000000000000001000000000000"
            "00a0000000070000000000000000000000031d010201010000");
  EXPECT_EQ(Hex(scene.range_outputs[1]),
            "010000000000000001000000000000"
            "00a1000000070000000000000000000000031c020201010000");
  scene.FreeOutputs(engine());
}

TEST_P(Commands, HostileInputs) {
  // A flat index of 2^24 or more (or below 0) has no room for a cross-fade value: the entry keeps
  // the whole index and goes without the value, and the view is written in full.
  struct FlatCase {
    int32_t base;
    uint8_t fade;
    uint32_t entry;
  };
  for (const FlatCase& c : std::vector<FlatCase>{{(1 << 24) - 1, 200, 0x49ffffffu},
                                                 {1 << 24, 200, 1u << 24},
                                                 {1 << 24, 255, 1u << 24},
                                                 {INT32_MAX, 0, 0x7fffffffu},
                                                 {-5, 200, 0xfffffffbu}}) {
    CommandScene scene;
    scene.handle_bases[1] = c.base;
    scene.AddBatch(scene.AddRange(), {1, 0});
    scene.Show(1, 1, 0, c.fade);
    scene.Show(0, 1, 0, 200);  // flat index 0: fade 200 at its own level gives 73
    ASSERT_FALSE(Run(scene)) << c.base;
    EXPECT_EQ(scene.Visible(), (std::vector<uint32_t>{c.entry, 0x49000000u})) << c.base;
    scene.FreeOutputs(engine());
  }

  // Too many splits for the visibility byte: the view is skipped, without an abort of its own.
  CommandScene wide;
  wide.split_count = 8;
  wide.fade_bit = true;
  wide.AddBatch(wide.AddRange(), {1});
  wide.Show(1, 1);
  ASSERT_FALSE(Run(wide));
  EXPECT_EQ(wide.output.direct_count + wide.output.indirect_count, 0);
  wide.FreeOutputs(engine());

  // Visibility bits beyond the view's splits are masked off; instance lists that lie are skipped;
  // a batch that no range reaches is not emitted.
  CommandScene lying;
  const int32_t range = lying.AddRange();
  lying.AddBatch(range, {1, 2});
  lying.AddBatch(range, {3});
  lying.Show(1, 0xff);
  lying.Show(2, 1);
  lying.Show(3, 1);
  lying.Order();
  lying.batches[1].instance_count = 1000;
  DrawCommandCountData count = lying.CountData();
  ASSERT_FALSE(engine().RunParallelFor(engine().EntryAddress("DrawCommandCountJob"), &count, 2));
  EXPECT_EQ(lying.command_count[0], 1);  // 0xff masked to split 0
  EXPECT_EQ(lying.keys[lying.first_command[0]], 0b10);
  EXPECT_EQ(lying.command_count[1], 0);

  // A batch list whose length exceeds its capacity is read up to the capacity.
  lying.batches[1].instance_count = 1;
  count = lying.CountData();  // fills the counts with -9
  lying.batch_list.capacity = 1;
  ASSERT_FALSE(engine().RunParallelFor(engine().EntryAddress("DrawCommandCountJob"), &count, 2));
  EXPECT_EQ(lying.command_count[0], 1);
  EXPECT_EQ(lying.command_count[1], -9) << "batch 1 lies past the capacity: untouched";
}

TEST_P(Commands, ThreadsAndVariantsAgree) {
  // Many batches and instances: the set of (command key, visible entries) per batch is the same on
  // one thread and on eight.
  auto build = [](CommandScene& scene) {
    std::mt19937 rng(7);
    scene.split_count = 3;
    scene.fade_bit = true;
    const int32_t ranges = 3;
    for (int32_t r = 0; r < ranges; ++r)
      scene.AddRange(r == 1);
    for (int32_t b = 0; b < 40; ++b) {
      std::vector<int32_t> handles;
      for (int32_t i = 0; i < 25; ++i)
        handles.push_back(int32_t(rng() % 1000));
      scene.AddBatch(int32_t(rng() % ranges), handles, int32_t(rng() % 3) - 1, 0x60 | (b % 2 ? 0x10 : 0));
    }
    for (int32_t h = 0; h < 1000; ++h)
      scene.Show(h, uint8_t(rng() % 16), uint8_t(rng() % 256), uint8_t(rng() % 2 ? 255 : rng() % 255), rng() % 4 == 0);
    scene.indirect_instance_capacity = 4000;
    scene.indirect_command_capacity = 400;
    scene.args.resize(400);
    scene.indirect_instances.resize(4000);
  };
  auto collect = [](const CommandScene& scene) {
    std::multiset<std::pair<int32_t, uint32_t>> entries;  // (mesh key, entry)
    for (const DrawCommandRecord& c : scene.Direct())
      for (int32_t i = 0; i < c.visible_count; ++i)
        entries.insert(
            {c.mesh_key << 16 | c.split_mask << 1 | (c.flags & 0x11), scene.output.visible[c.first_visible + i]});
    for (int32_t k = 0; k < scene.output.indirect_count; ++k) {
      const IndirectDrawCommandRecord& c = scene.output.indirect[k];
      const uint32_t n = scene.args[scene.indirect_result.first_command + k].count_and_topology >> 3;
      for (uint32_t i = 0; i < n; ++i)
        entries.insert({c.mesh_key << 16 | c.split_mask << 1 | (c.flags & 0x11),
                        scene.indirect_instances[c.first_visible + i].visible});
    }
    return entries;
  };
  CommandScene one(1000), eight(1000);
  build(one);
  build(eight);
  ASSERT_FALSE(Run(one, ParallelOptions::Deterministic()));
  ASSERT_FALSE(Run(eight, {.threads = 8, .chunk = 1}));
  EXPECT_GT(one.output.direct_count, 10);
  EXPECT_GT(one.output.indirect_count, 5);
  EXPECT_EQ(collect(one), collect(eight));
  one.FreeOutputs(engine());
  eight.FreeOutputs(engine());
  EXPECT_TRUE(engine().allocators().LeakReport().empty());
}

KS_BOTH_VARIANTS(Commands);

}  // namespace
}  // namespace ks::jobs::test
