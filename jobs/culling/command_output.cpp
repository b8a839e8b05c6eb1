// Draw command output of one view: walks the ranges in order, gives every batch its first output
// command and every command its first visible-instance slot, chooses direct or indirect drawing
// per range, reserves the shared indirect space and allocates the output arrays.
#include "culling/command_records.h"
#include "culling/views.h"
#include "frame/variant.h"

namespace ks::jobs::KS_VARIANT_NS {

using namespace culling;

namespace {

struct Totals {
  int64_t commands[2];   // direct, indirect
  int64_t instances[2];  // direct, indirect
  int32_t ranges;
  bool refused;  // the totals leave 32 bits: the view gets no commands
};

int32_t ReadInt(const ArrayView& view, int64_t index) {
  return index >= 0 && index < view.length ? Elements<const int32_t>(view)[index] : 0;
}

DrawRangeOutputRecord RangeOutput(const RangeKey& key, bool indirect, int64_t first, int64_t count) {
  DrawRangeOutputRecord record = {};
  record.draw_kind = indirect ? 1 : 0;
  record.first_command = int32_t(first);
  record.command_count = int32_t(count);
  record.mask = key.mask;
  record.priority = key.priority;
  record.group = key.group;
  record.kind_bits = uint8_t(0x1c | (indirect ? 0 : 1));
  record.mode_a = uint8_t(key.mode_a);
  record.mode_b = uint8_t(key.mode_b);
  record.one = 1;
  record.flag_bit = key.flag_bit;
  return record;
}

// Steps 2 to 4: offsets for every batch and command, and the range records.
Totals Walk(const DrawCommandOutputData& data, bool indirect_allowed) {
  Totals totals = {};
  const auto* ranges = static_cast<const DrawRangeRecord*>(data.ranges->elements);
  const int32_t* ordered = Elements<const int32_t>(data.range_ordered_batches);
  auto* first_output = Elements<int32_t>(data.first_output_command);
  auto* first_slot = Elements<int32_t>(data.first_visible_slot);
  const int32_t range_count = ListLength(data.ranges);
  for (int32_t r = 0; r < range_count; ++r) {
    const DrawRangeRecord& range = ranges[r];
    if (range.batch_count <= 0) continue;
    const int kind = indirect_allowed && range.key.indirect_allowed ? 1 : 0;
    const int64_t commands_before = totals.commands[kind];
    int32_t first = range.first_slot, count = range.batch_count;
    if (!InView(first, count, data.range_ordered_batches.length)) continue;  // a range the list does not hold
    for (int32_t slot = first; slot < first + count; ++slot) {
      const int32_t b = ordered[slot];
      if (b < 0 || b >= data.first_output_command.length) continue;
      const int32_t command_first = ReadInt(data.first_command, b);
      const int32_t command_count = ReadInt(data.command_count, b);
      first_output[b] = int32_t(totals.commands[kind]);
      for (int32_t j = 0; j < command_count; ++j) {
        const int64_t c = int64_t(command_first) + j;
        if (c < 0 || c >= data.first_visible_slot.length) continue;
        first_slot[c] = int32_t(totals.instances[kind]);
        const int32_t instances = ReadInt(data.command_instances, c);
        totals.instances[kind] += instances > 0 ? instances : 0;
      }
      totals.commands[kind] += command_count > 0 ? command_count : 0;
    }
    if (totals.commands[kind] > 0x7fffffff || totals.instances[kind] > 0x7fffffff) {
      totals.refused = true;
      return totals;
    }
    if (totals.commands[kind] > commands_before) {
      data.output->ranges[totals.ranges++] =
          RangeOutput(range.key, kind == 1, commands_before, totals.commands[kind] - commands_before);
    }
  }
  return totals;
}

}  // namespace

void DrawCommandOutputJob(DrawCommandOutputData* data) {
  // Batches that no range reaches keep -1 and are not emitted.
  const uint64_t first_output_bytes =
      uint64_t(data->first_output_command.length < 0 ? 0 : data->first_output_command.length) * 4;
  FillBytes(data->first_output_command.elements, 0xff, first_output_bytes);
  bool indirect_allowed = data->indirect_instance_capacity >= 1;
  // Counts past 32 bits: no batch is emitted and the view draws nothing.
  auto refuse = [&] {
    FillBytes(data->first_output_command.elements, 0xff, first_output_bytes);
    if (indirect_allowed) *data->indirect_result = IndirectResult{0, 0, 0, 0};
    indirect_allowed = false;
    return Totals{};
  };
  Totals totals = Walk(*data, indirect_allowed);
  if (totals.refused) totals = refuse();
  if (indirect_allowed) {
    int32_t* counters = data->indirect_counters;
    const int32_t instances = int32_t(totals.instances[1]), commands = int32_t(totals.commands[1]);
    const int32_t first_instance = __atomic_fetch_add(&counters[0], instances, __ATOMIC_RELAXED);
    const int32_t first_command = __atomic_fetch_add(&counters[1], commands, __ATOMIC_RELAXED);
    if (int64_t(first_instance) + instances > data->indirect_instance_capacity ||
        int64_t(first_command) + commands > data->indirect_command_capacity) {
      // The counters keep what was added: an engine that sizes the next frame's indirect buffers
      // from them sees how far this frame overran.
      *data->indirect_result = IndirectResult{0, 0, 0, 0};
      indirect_allowed = false;
      totals = Walk(*data, false);
      if (totals.refused) totals = refuse();
    } else {
      *data->indirect_result = IndirectResult{first_command, commands, first_instance, instances};
    }
  }

  DrawOutputRecord& out = *data->output;
  const int32_t direct = int32_t(totals.commands[0]), indirect = int32_t(totals.commands[1]);
  // A view without commands of a kind gets null pointers, never the last frame's freed arrays.
  out.direct = direct ? static_cast<DrawCommandRecord*>(Malloc(uint64_t(direct) * sizeof(DrawCommandRecord))) : nullptr;
  out.visible = direct ? static_cast<uint32_t*>(Malloc(uint64_t(totals.instances[0]) * 4)) : nullptr;
  out.indirect =
      indirect ? static_cast<IndirectDrawCommandRecord*>(Malloc(uint64_t(indirect) * sizeof(IndirectDrawCommandRecord)))
               : nullptr;
  out.sorting_positions = direct + indirect ? static_cast<float*>(Malloc(uint64_t(direct + indirect) * 12)) : nullptr;
  out.direct_count = direct;
  out.indirect_count = indirect;
  out.visible_count = direct ? int32_t(totals.instances[0]) : 0;
  out.range_count = totals.ranges;
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(DrawCommandOutputJob)
