// A view's draw command inputs for the count, output and emit jobs: batches grouped in ranges, the
// per-handle bytes culling wrote, and every output array, with the three jobs run in order.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "culling/command_records.h"
#include "culling_fixtures.h"

namespace ks::jobs::test {

// Holds one view's inputs and every output array for the count, output and emit jobs. The Data
// builders point the jobs at its own vectors, so the scene must outlive each run, and vectors must
// not grow between building the data and running the job.
struct CommandScene {
  int32_t split_count = 1;
  bool fade_bit = false, changed_bit = false;
  // Passed unchanged to the emit job. The tests expect odd handles to come out as (h >> 1) + 1000:
  // for example, handle 5 gives 1002.
  int32_t handle_bases[2] = {0, 1000};
  std::vector<DrawRangeRecord> ranges;
  std::vector<DrawBatchRecord> batches;
  std::vector<std::vector<int32_t>> batch_handles;
  // Per handle (handle h lives on instance row h).
  std::vector<uint8_t> visibility, lod, fade;
  std::vector<int32_t> handle_to_row;
  std::vector<uint64_t> flip;
  std::vector<Bounds> bounds;

  // Outputs.
  GrowableList batch_list = {}, range_list = {};
  std::vector<int32_t> ordered, lists, first_command, command_count, first_output, first_slot;
  std::vector<int16_t> keys;
  std::vector<int32_t> command_instances;
  int32_t command_counter = 0;
  std::vector<SplitStatistics> statistics;
  int32_t statistics_base = -1;
  std::vector<DrawRangeOutputRecord> range_outputs;
  DrawOutputRecord output = {};
  IndirectResult indirect_result = {};
  int32_t indirect_counters[2] = {0, 0};
  int32_t indirect_instance_capacity = 0, indirect_command_capacity = 0;
  std::vector<IndirectDrawArgs> args;
  std::vector<IndirectInstanceEntry> indirect_instances;
  uint32_t indirect_words[2] = {0x11111111u, 0x22222222u};

  // Each handle starts invisible with LOD 0 and fade 255, and sits on row h. Its bounds are
  // centred at (h, 2h, 3h) with unit extents, so handle 3's centre is (3, 6, 9).
  explicit CommandScene(int32_t handles = 64) {
    visibility.assign(handles, 0);
    lod.assign(handles, 0);
    fade.assign(handles, 255);
    handle_to_row.resize(handles);
    for (int32_t h = 0; h < handles; ++h)
      handle_to_row[h] = h;
    // Holds one 64-bit flip word per 64 handles, rounded up: 64 handles need 1 word and 65 need 2.
    flip.assign((handles + 63) / 64, 0);
    bounds.resize(handles);
    for (int32_t h = 0; h < handles; ++h)
      bounds[h] = {{float(h), float(2 * h), float(3 * h)}, {1, 1, 1}};
  }

  int32_t AddRange(bool indirect_allowed = false, int32_t mode_a = 0) {
    DrawRangeRecord range = {};
    range.key.indirect_allowed = indirect_allowed;
    // The mask differs for each range, so no two range keys are byte-equal. Without this, Order's
    // memcmp would give a batch to every range that shares the same settings.
    range.key.mask = 0xa0 + uint32_t(ranges.size());
    range.key.priority = 7;
    range.key.group = 3;
    range.key.mode_a = mode_a;
    range.key.mode_b = 2;
    range.key.flag_bit = 1;
    ranges.push_back(range);
    return int32_t(ranges.size()) - 1;
  }

  // Returns a reference into `batches`, which the next AddBatch may invalidate, so set fields on
  // it at once. The mesh key is 40 plus the batch index.
  DrawBatchRecord& AddBatch(int32_t range, std::vector<int32_t> handles, int32_t lod_level = -1, int32_t flags = 0x60) {
    DrawBatchRecord batch = {};
    batch.key.mesh_key = 40 + int32_t(batches.size());
    batch.key.sub_mesh = 2;
    batch.key.lod_level = lod_level;
    batch.key.material_key = 9;
    batch.key.command_flags = flags;
    batch.key.component_flags = 5;
    // The batch is tied to its range only by this copied key. Changing the range key after
    // AddBatch means Order places the batch in no range.
    batch.key.range = ranges[range].key;
    batch.key.lightmap = 0x12345678;
    batch.instance_count = int32_t(handles.size());
    batch.topology = 0;
    batch.base_vertex = 100;
    batch.first_index = 30;
    batch.index_count = 36;
    batches.push_back(batch);
    batch_handles.push_back(std::move(handles));
    return batches.back();
  }

  void Show(int32_t handle, uint8_t vis, uint8_t lod_byte = 0, uint8_t fade_byte = 255, bool flipped = false) {
    visibility[handle] = vis;
    lod[handle] = lod_byte;
    fade[handle] = fade_byte;
    // Bits are only ever set here, never cleared. Handle 70 sets bit 6 of word 1.
    if (flipped) flip[handle >> 6] |= 1ull << (handle & 63);
  }

  // Lays the batches out range by range, as batch ordering would.
  void Order() {
    // Visits ranges in index order, and batches in insertion order within each range. For example,
    // batches {1,2,3,4} in range 0 and {5,6} in range 1 give ordered [0,1], offsets 0 and 4, and
    // lists six long. A batch whose key matches no range gets no slot and keeps its old offset.
    ordered.clear();
    lists.clear();
    for (auto& r : ranges)
      r.batch_count = 0;
    for (int32_t r = 0; r < int32_t(ranges.size()); ++r) {
      ranges[r].first_slot = int32_t(ordered.size());
      for (int32_t b = 0; b < int32_t(batches.size()); ++b) {
        if (std::memcmp(&batches[b].key.range, &ranges[r].key, sizeof(RangeKey)) != 0) continue;
        ordered.push_back(b);
        ranges[r].batch_count++;
        batches[b].instance_offset = int32_t(lists.size());
        lists.insert(lists.end(), batch_handles[b].begin(), batch_handles[b].end());
      }
    }
  }

  DrawCommandCountData CountData() {
    DrawCommandCountData d;
    std::memset(&d, 0xcd, sizeof d);  // bytes the job does not read
    d.split_count = split_count;
    d.fade_bit = fade_bit;
    d.changed_bit = changed_bit;
    // Rebuilt on every call over `batches`, with both counts set to the batch count. EmitData
    // reuses this list, so CountData must come first.
    batch_list = {batches.data(), int32_t(batches.size()), int32_t(batches.size()), 0, 0};
    d.batches = &batch_list;
    d.instance_lists = View(lists);
    d.handle_to_row = View(handle_to_row);
    d.flip_bits = View(flip);
    d.visibility = View(visibility);
    d.lod = View(lod);
    // The -9 fill marks slots that no job touched. The tests look for it after a batch list is cut
    // short.
    first_command.assign(batches.size(), -9);
    command_count.assign(batches.size(), -9);
    keys.assign(kMaxCommandKeys, -9);
    command_instances.assign(kMaxCommandKeys, -9);
    d.first_command = View(first_command);
    d.command_count = View(command_count);
    // This is a one-element view over the member counter. CountData does not reset it.
    d.command_counter = ArrayView{&command_counter, 1, 0};
    d.command_keys = View(keys);
    d.command_instances = View(command_instances);
    d.statistics_base = statistics_base;
    d.statistics = View(statistics);
    return d;
  }

  // Reads first_command, command_count and command_instances as the count job left them. It must
  // therefore follow CountData and that job.
  DrawCommandOutputData OutputData() {
    DrawCommandOutputData d;
    std::memset(&d, 0xcd, sizeof d);
    range_list = {ranges.data(), int32_t(ranges.size()), int32_t(ranges.size()), 0, 0};
    d.ranges = &range_list;
    d.range_ordered_batches = View(ordered);
    d.first_command = View(first_command);
    d.command_count = View(command_count);
    d.command_instances = View(command_instances);
    // Uses the same -9 marker, so untouched per-batch and per-key slots show.
    first_output.assign(batches.size(), -9);
    first_slot.assign(kMaxCommandKeys, -9);
    d.first_output_command = View(first_output);
    d.first_visible_slot = View(first_slot);
    range_outputs.assign(ranges.size(), DrawRangeOutputRecord{});
    // The 0xcd fill lets tests see which output bytes the job leaves alone. For example, kept0
    // stays 0xcd for a view without commands.
    std::memset(range_outputs.data(), 0xcd, range_outputs.size() * sizeof(DrawRangeOutputRecord));
    // This overwrites the previous output pointers. Call FreeOutputs before building the next
    // OutputData, or the earlier blocks can no longer be released.
    std::memset(&output, 0xcd, sizeof output);
    output.ranges = range_outputs.data();
    d.output = &output;
    d.indirect_instance_capacity = indirect_instance_capacity;
    d.indirect_command_capacity = indirect_command_capacity;
    d.indirect_result = &indirect_result;
    // The tests read slot 0 as the shared instance count and slot 1 as the command count. The
    // first_instance and first_command results start from these.
    d.indirect_counters = indirect_counters;
    return d;
  }

  // Reads what both earlier jobs wrote, including first_output and first_slot, so it must be built
  // after the output job has run.
  DrawCommandEmitData EmitData() {
    DrawCommandEmitData d;
    std::memset(&d, 0xcd, sizeof d);
    d.split_count = split_count;
    d.fade_bit = fade_bit;
    d.changed_bit = changed_bit;
    // EmitData always writes a null map here. RunCommands attaches a map afterwards when it is
    // given one.
    d.batch_ids = MapHandle{nullptr, 0, 0};
    d.handle_bases[0] = handle_bases[0];
    d.handle_bases[1] = handle_bases[1];
    d.batches = &batch_list;
    d.instance_lists = View(lists);
    d.handle_to_row = View(handle_to_row);
    d.flip_bits = View(flip);
    d.world_bounds = View(bounds);
    d.visibility = View(visibility);
    d.lod = View(lod);
    d.fade = View(fade);
    d.first_command = View(first_command);
    d.command_count = View(command_count);
    d.first_output_command = View(first_output);
    d.command_keys = View(keys);
    d.first_visible_slot = View(first_slot);
    d.command_instances = View(command_instances);
    d.output = &output;
    d.indirect_instance_capacity = indirect_instance_capacity;
    d.indirect_words[0] = indirect_words[0];
    d.indirect_words[1] = indirect_words[1];
    d.indirect_result = &indirect_result;
    d.indirect_args = View(args);
    d.indirect_instances = View(indirect_instances);
    return d;
  }

  // Both copies are valid only before FreeOutputs. A null array with a count of 0 gives an empty
  // vector.
  std::vector<DrawCommandRecord> Direct() const { return {output.direct, output.direct + output.direct_count}; }
  std::vector<uint32_t> Visible() const { return {output.visible, output.visible + output.visible_count}; }

  // Hands the view's output arrays back to the engine.
  void FreeOutputs(Engine& engine) {
    // Releases only the blocks that exist, then nulls all four pointers, so a second call releases
    // nothing.
    for (void* block : {static_cast<void*>(output.direct), static_cast<void*>(output.indirect),
                        static_cast<void*>(output.visible), static_cast<void*>(output.sorting_positions)}) {
      if (block) engine.allocators().Release(block);
    }
    output.direct = nullptr, output.indirect = nullptr, output.visible = nullptr, output.sorting_positions = nullptr;
  }
};

// Runs count, output and emit over a scene; the first abort, if any.
inline std::optional<engine::AbortRecord> RunCommands(Engine& engine, CommandScene& scene,
                                                      ParallelOptions options = ParallelOptions::Stress(),
                                                      void* batch_id_map = nullptr) {
  // Order runs first so that ranges, offsets and lists match the current batches.
  scene.Order();
  DrawCommandCountData count = scene.CountData();
  const int32_t batches = int32_t(scene.batches.size());
  // Count and emit both run one index per batch. Each job's data is built only after the previous
  // job succeeds, and the first abort returns at once, skipping the later jobs.
  if (auto abort = engine.RunParallelFor(engine.EntryAddress("DrawCommandCountJob"), &count, batches, options)) {
    return abort;
  }
  DrawCommandOutputData out = scene.OutputData();
  auto output_job = engine.Entry<void (*)(DrawCommandOutputData*)>("DrawCommandOutputJob");
  if (auto abort = engine.Run([&] { output_job(&out); })) return abort;
  DrawCommandEmitData emit = scene.EmitData();
  // This must be set after EmitData, because EmitData clears the map pointer.
  if (batch_id_map) emit.batch_ids.map = static_cast<ConcurrentHashMapData*>(batch_id_map);
  return engine.RunParallelFor(engine.EntryAddress("DrawCommandEmitJob"), &emit, batches, options);
}

}  // namespace ks::jobs::test
