// Draw command emission: per batch, its direct or indirect commands, the indirect arguments, the
// visible-instance entries of every command and the sorting position of a sorted batch.
#include "culling/command_keys.h"
#include "frame/variant.h"
#include "maps/concurrent_map.h"

namespace ks::jobs::KS_VARIANT_NS {

using namespace culling;

namespace {

using BatchIdKeys = IdentityKeys<int32_t, 4>;

// The cross-fade value takes the entry's top byte, so only indexes below this carry one.
constexpr int64_t kLargestFadedIndex = int64_t(1) << 24;

// A missing map or an absent component_flags key gives batch id 0.
int32_t BatchId(const MapHandle& map, uint32_t component_flags) {
  if (!map.map) return 0;
  const int32_t slot = ConcurrentMapFind<BatchIdKeys>(map.map, int32_t(component_flags));
  return slot < 0 ? 0 : static_cast<const int32_t*>(map.map->values)[slot];
}

// Clears the batch's 0x10 and ORs key bit 0 into flag bit 0. With fade, key bit 1 sets 0x10. The
// changed bit sits at key bit 2 with fade and bit 1 without, and sets 0x02 only when mode_a is 1
// or 2. For example, key 5 with both fade and changed gives bit 0, no 0x10, and 0x02 for mode_a 1.
int32_t CommandFlags(const KeyLayout& layout, const DrawBatchRecord& batch, uint32_t key) {
  int32_t flags = (batch.key.command_flags & ~0x10) | int32_t(key & 1);
  if (layout.fade && (key >> 1 & 1)) flags |= 0x10;
  const uint32_t changed_bit = 1 + (layout.fade ? 1 : 0);
  const int32_t mode_a = batch.key.range.mode_a;
  if (layout.changed && (key >> changed_bit & 1) && (mode_a == 1 || mode_a == 2)) flags |= 0x02;
  return flags;
}

// The fields a direct and an indirect command share.
template <typename CommandRecord>
void SetCommandFields(CommandRecord& record, int32_t flags, int32_t batch_id, const DrawBatchRecord& batch,
                      uint16_t split_mask, int32_t sorting) {
  record.flags = flags;
  record.batch_id = batch_id;
  record.material_key = batch.key.material_key;
  record.split_mask = split_mask;
  record.lightmap = uint16_t(batch.key.lightmap);
  record.sorting_position = sorting;
}

// Where each key of the batch writes its instances.
struct KeySlots {
  // Per key: next is the key's next free visible slot, end is one past its last, and command is
  // its output index.
  int32_t next[kMaxCommandKeys];
  int32_t end[kMaxCommandKeys];
  int32_t command[kMaxCommandKeys];  // output index of the key's command
  // Marks the keys that have a command in this batch; the other three arrays are read only for
  // marked keys.
  uint64_t present[kMaxCommandKeys / 64];
};

// Writes one direct or indirect command per key counted by the count job, then places each visible
// instance in its key's slot range. For a sorted batch it then fills every command's sorting
// position.
void EmitBatch(const DrawCommandEmitData& data, const KeyLayout& layout, const InstanceKeyInputs& keys, int32_t b) {
  const int32_t count = Elements<const int32_t>(data.command_count)[b];
  const int32_t first_command = Elements<const int32_t>(data.first_command)[b];
  const int32_t first_output = Elements<const int32_t>(data.first_output_command)[b];
  if (count < 1 || first_output < 0 || !InView(first_command, count, data.command_keys.length) ||
      !InView(first_command, count, data.first_visible_slot.length) ||
      !InView(first_command, count, data.command_instances.length)) {
    return;
  }
  const DrawBatchRecord& batch = static_cast<const DrawBatchRecord*>(data.batches->elements)[b];
  const DrawOutputRecord& out = *data.output;
  const IndirectResult& granted = *data.indirect_result;
  // The indirect path is used only when there is indirect instance capacity, at least one granted
  // command, and the batch allows it.
  const bool indirect =
      data.indirect_instance_capacity >= 1 && granted.command_count >= 1 && batch.key.range.indirect_allowed;
  // The output range is checked against the count of the path that was chosen.
  if (!InView(first_output, count, indirect ? out.indirect_count : out.direct_count)) return;

  KeySlots slots;
  // Only present is cleared; the other arrays are read only for keys marked here.
  FillBytes(slots.present, 0, sizeof slots.present);
  const int32_t batch_id = BatchId(data.batch_ids, batch.key.component_flags);
  // Indirect sorting positions follow the direct ones. For example, direct_count 10 and o 2 give
  // sorting 36, the start of floats 36 to 38.
  const int32_t sorting_base = indirect ? out.direct_count : 0;
  const int32_t visible_limit = indirect ? data.indirect_instances.length : out.visible_count;
  const int32_t instance_base = indirect ? granted.first_instance : 0;
  for (int32_t j = 0; j < count; ++j) {
    const int32_t c = first_command + j;
    const int32_t o = first_output + j;
    // Read as uint16 before masking so a negative int16 does not sign-extend into the key.
    const uint32_t key = uint32_t(uint16_t(Elements<const int16_t>(data.command_keys)[c])) & layout.key_mask;
    const int32_t first_visible = Elements<const int32_t>(data.first_visible_slot)[c];
    const int32_t instances = Elements<const int32_t>(data.command_instances)[c];
    const int32_t flags = CommandFlags(layout, batch, key);
    const uint16_t split_mask = uint16_t(SplitMaskOfKey(layout, key));
    // Only commands with 0x08 get a sorting position; the others carry 0.
    const int32_t sorting = (flags & 0x08) ? 3 * (sorting_base + o) : 0;
    if (indirect) {
      // args_offset is the byte offset of argument granted.first_command + o. It is stored even
      // when the argument is out of range and its arguments are not written.
      const int64_t argument = int64_t(granted.first_command) + o;
      IndirectDrawCommandRecord& record = out.indirect[o];
      SetCommandFields(record, flags, batch_id, batch, split_mask, sorting);
      record.first_visible = first_visible + instance_base;
      record.mesh_key = batch.key.mesh_key;
      record.topology = batch.topology;
      record.words[0] = data.indirect_words[0];
      record.words[1] = 0;
      record.words[2] = 0;
      record.words[3] = data.indirect_words[1];
      record.args_offset = int32_t(argument * int64_t(sizeof(IndirectDrawArgs)));
      if (argument >= 0 && argument < data.indirect_args.length) {
        IndirectDrawArgs& args = Elements<IndirectDrawArgs>(data.indirect_args)[argument];
        args.index_count = batch.index_count;
        args.first_index = batch.first_index;
        args.base_vertex = batch.base_vertex;
        args.first_instance = uint32_t(first_visible + instance_base);
        // The instance count sits above the low 3 bits and the topology is ORed in. For example, 5
        // instances and topology 2 give 42.
        args.count_and_topology = uint32_t(instances) << 3 | uint32_t(batch.topology);
      }
    } else {
      DrawCommandRecord& record = out.direct[o];
      SetCommandFields(record, flags, batch_id, batch, split_mask, sorting);
      record.first_visible = first_visible;
      record.visible_count = instances;
      record.mesh_key = batch.key.mesh_key;
      record.sub_mesh = uint16_t(batch.key.sub_mesh);
      record.lod_level = uint16_t(batch.key.lod_level);
    }
    // The key's slots start at instance_base + first_visible; a non-positive instance count gives
    // an empty range.
    slots.next[key] = instance_base + first_visible;
    slots.end[key] = instance_base + first_visible + (instances > 0 ? instances : 0);
    slots.command[key] = o;
    slots.present[key >> 6] |= uint64_t(1) << (key & 63);
  }

  // Visible instances, each at its key's next slot.
  if (!InView(batch.instance_offset, batch.instance_count, data.instance_lists.length)) return;
  const int32_t* handles = Elements<const int32_t>(data.instance_lists) + batch.instance_offset;
  const uint8_t* fades = Elements<const uint8_t>(data.fade);
  int32_t last_row = -1;
  for (int32_t i = 0; i < batch.instance_count; ++i) {
    const int32_t handle = handles[i];
    const InstanceKey k = KeyOfInstance(keys, layout, batch, handle);
    // Instances whose key has no command in this batch are skipped.
    if (k.key < 0 || !(slots.present[k.key >> 6] >> (k.key & 63) & 1)) continue;
    const int32_t slot = slots.next[k.key];
    if (slot >= slots.end[k.key] || slot < 0 || slot >= visible_limit) continue;  // more than the count job saw
    slots.next[k.key] = slot + 1;
    // The handle's low bit picks the base and the remaining bits add to it. For example, handle 9
    // gives 4 + handle_bases[1].
    const int64_t flat = int64_t(handle >> 1) + data.handle_bases[handle & 1];
    uint32_t entry = uint32_t(flat);
    // Handles beyond the fade array read as 255, which adds no value.
    const int32_t fade = handle < data.fade.length ? fades[handle] : 255;
    // An index of 2^24 or more (or below 0) leaves no room for the value: it is written whole and
    // without one, never mixed with it, and the view's output is still written in full.
    if (fade != 255 && flat >= 0 && flat < kLargestFadedIndex) {
      // For example, fade 100 gives 27 for a neighbour and -27 otherwise; -27 puts 0xE5 in the top
      // byte.
      const int32_t value = k.neighbour ? 127 - fade : fade - 127;
      entry |= uint32_t(value) << 24;
    }
    if (indirect) {
      IndirectInstanceEntry& target = Elements<IndirectInstanceEntry>(data.indirect_instances)[slot];
      // The command index is shifted above the low byte and ORed with the instance's visibility
      // bits above layout.low_bits.
      target.command_and_splits = uint32_t(slots.command[k.key]) << 8 | (keys.visibility[handle] >> layout.low_bits);
      target.visible = entry;
    } else {
      out.visible[slot] = entry;
    }
    // The row of the last instance written supplies the sorting centre below.
    last_row = k.row;
  }

  // A sorted batch: every command carries the centre of the batch's last visible instance.
  if (batch.key.command_flags & 0x08) {
    // With no instance written, or a row outside world_bounds, every position is set to zero.
    const bool known = last_row >= 0 && last_row < data.world_bounds.length;
    const float* center = known ? Elements<const Bounds>(data.world_bounds)[last_row].center : nullptr;
    for (int32_t j = 0; j < count; ++j) {
      // Matches the sorting value 3 * (sorting_base + o) that CommandFlags' 0x08 gave each
      // command.
      float* position = out.sorting_positions + 3 * (int64_t(sorting_base) + first_output + j);
      for (int axis = 0; axis < 3; ++axis)
        position[axis] = center ? center[axis] : 0.0f;
    }
  }
}

}  // namespace

// Uses the same layout and key inputs as the count job so the instance keys agree. It also limits
// batches by first_output_command.
void DrawCommandEmitJob(DrawCommandEmitData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const KeyLayout layout = MakeKeyLayout(data->split_count, data->fade_bit, data->changed_bit);
  if (!layout.usable) return;
  const InstanceKeyInputs keys = MakeKeyInputs(data->visibility, data->lod, data->handle_to_row, data->flip_bits);
  int32_t batch_limit = ListLength(data->batches);
  if (batch_limit > data->first_command.length) batch_limit = data->first_command.length;
  if (batch_limit > data->command_count.length) batch_limit = data->command_count.length;
  if (batch_limit > data->first_output_command.length) batch_limit = data->first_output_command.length;
  int32_t begin = 0, end = 0;
  while (GetWorkStealingRange(ranges, job_index, &begin, &end)) {
    for (int32_t b = begin < 0 ? 0 : begin; b < end && b < batch_limit; ++b)
      EmitBatch(*data, layout, keys, b);
  }
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(DrawCommandEmitJob)
