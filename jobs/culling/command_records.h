// Draw command records: what the count, output and emit jobs hand to the engine, and their job
// data as the engine lays it out (byte offsets fixed; the gaps hold engine fields these jobs do not
// read). Arrays come as 16-byte views whose lengths bound every write.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "draw/draw_records.h"
#include "frame/contract.h"

namespace ks::jobs {

struct DrawCommandRecord {
  int32_t flags;
  int32_t batch_id;
  int32_t material_key;
  uint16_t split_mask;
  uint16_t lightmap;
  int32_t sorting_position;  // 3 x the command's sorting position, or 0
  int32_t first_visible;
  int32_t visible_count;
  int32_t mesh_key;
  uint16_t sub_mesh;
  uint16_t lod_level;
};
static_assert(sizeof(DrawCommandRecord) == 36);
static_assert(offsetof(DrawCommandRecord, split_mask) == 12 && offsetof(DrawCommandRecord, sorting_position) == 16 &&
              offsetof(DrawCommandRecord, first_visible) == 20 && offsetof(DrawCommandRecord, mesh_key) == 28 &&
              offsetof(DrawCommandRecord, sub_mesh) == 32 && offsetof(DrawCommandRecord, lod_level) == 34);

struct IndirectDrawCommandRecord {
  int32_t flags;
  int32_t batch_id;
  int32_t material_key;
  uint16_t split_mask;
  uint16_t lightmap;
  int32_t sorting_position;
  int32_t first_visible;  // already offset by the indirect instance base
  int32_t mesh_key;
  int32_t topology;
  uint32_t words[4];    // {first indirect word, 0, 0, second indirect word}
  int32_t args_offset;  // byte offset of the command's IndirectDrawArgs
};
static_assert(sizeof(IndirectDrawCommandRecord) == 52);
static_assert(offsetof(IndirectDrawCommandRecord, first_visible) == 20 &&
              offsetof(IndirectDrawCommandRecord, topology) == 28 && offsetof(IndirectDrawCommandRecord, words) == 32 &&
              offsetof(IndirectDrawCommandRecord, args_offset) == 48);

struct IndirectDrawArgs {
  uint32_t index_count;
  uint32_t first_index;
  uint32_t base_vertex;
  uint32_t first_instance;
  uint32_t count_and_topology;  // instance count << 3 | topology
};
static_assert(sizeof(IndirectDrawArgs) == 20);

struct IndirectInstanceEntry {
  uint32_t command_and_splits;  // indirect command index << 8 | split mask
  uint32_t visible;             // the visible-instance entry
};
static_assert(sizeof(IndirectInstanceEntry) == 8);

struct DrawRangeOutputRecord {
  int32_t draw_kind;  // 1 indirect, 0 direct
  int32_t first_command;
  int32_t command_count;
  int32_t zero0;
  uint32_t mask;
  int32_t priority;
  uint64_t zero1;
  uint8_t group;
  uint8_t kind_bits;  // 0x1c | 1 when direct
  uint8_t mode_a;
  uint8_t mode_b;
  uint8_t one;
  uint8_t flag_bit;
  uint16_t zero2;
};
static_assert(sizeof(DrawRangeOutputRecord) == 40);
static_assert(offsetof(DrawRangeOutputRecord, mask) == 16 && offsetof(DrawRangeOutputRecord, zero1) == 24 &&
              offsetof(DrawRangeOutputRecord, group) == 32 && offsetof(DrawRangeOutputRecord, flag_bit) == 37);

// The engine's draw output of one view.
struct DrawOutputRecord {
  DrawCommandRecord* direct;
  IndirectDrawCommandRecord* indirect;
  uint8_t kept0[16];
  uint32_t* visible;
  DrawRangeOutputRecord* ranges;  // preallocated by the engine, one per draw range
  float* sorting_positions;       // 3 floats per command, direct commands first
  uint8_t kept1[8];
  int32_t direct_count;
  int32_t indirect_count;
  uint8_t kept2[8];
  int32_t visible_count;
  int32_t range_count;
  uint8_t kept3[8];
};
static_assert(sizeof(DrawOutputRecord) == 96);
static_assert(offsetof(DrawOutputRecord, visible) == 32 && offsetof(DrawOutputRecord, ranges) == 40 &&
              offsetof(DrawOutputRecord, sorting_positions) == 48 && offsetof(DrawOutputRecord, direct_count) == 64 &&
              offsetof(DrawOutputRecord, visible_count) == 80 && offsetof(DrawOutputRecord, range_count) == 84);

struct SplitStatistics {
  int32_t instances;
  int32_t primitives;
  int32_t commands;
};
static_assert(sizeof(SplitStatistics) == 12);

struct IndirectResult {
  int32_t first_command;
  int32_t command_count;
  int32_t first_instance;
  int32_t instance_count;
};
static_assert(sizeof(IndirectResult) == 16);

struct DrawCommandCountData {
  int32_t split_count;
  uint8_t fade_bit;
  uint8_t changed_bit;
  uint8_t unread0[2];
  GrowableList* batches;     // 8: DrawBatchRecord
  ArrayView instance_lists;  // 16: i32 handles, per batch from its instance offset
  ArrayView handle_to_row;   // 32: i32
  uint8_t unread1[40];
  ArrayView flip_bits;  // 88: u64 words by instance row
  uint8_t unread2[160];
  ArrayView visibility;         // 264: u8 by handle
  ArrayView lod;                // 280: u8 by handle
  ArrayView first_command;      // 296: i32 per batch (written)
  ArrayView command_count;      // 312: i32 per batch (written)
  ArrayView command_counter;    // 328: one i32, atomic
  ArrayView command_keys;       // 344: i16 per command (written)
  ArrayView command_instances;  // 360: i32 per command (written)
  int32_t statistics_base;      // 376: negative = no statistics
  uint8_t unread3[4];
  ArrayView statistics;  // 384: SplitStatistics
};
static_assert(sizeof(DrawCommandCountData) == 400);
static_assert(offsetof(DrawCommandCountData, batches) == 8 && offsetof(DrawCommandCountData, instance_lists) == 16 &&
              offsetof(DrawCommandCountData, handle_to_row) == 32 && offsetof(DrawCommandCountData, flip_bits) == 88 &&
              offsetof(DrawCommandCountData, visibility) == 264 && offsetof(DrawCommandCountData, lod) == 280 &&
              offsetof(DrawCommandCountData, first_command) == 296 &&
              offsetof(DrawCommandCountData, command_count) == 312 &&
              offsetof(DrawCommandCountData, command_counter) == 328 &&
              offsetof(DrawCommandCountData, command_keys) == 344 &&
              offsetof(DrawCommandCountData, command_instances) == 360 &&
              offsetof(DrawCommandCountData, statistics_base) == 376 &&
              offsetof(DrawCommandCountData, statistics) == 384);

struct DrawCommandOutputData {
  GrowableList* ranges;             // 0: DrawRangeRecord
  ArrayView range_ordered_batches;  // 8: i32
  ArrayView first_command;          // 24: i32 per batch (count job)
  ArrayView command_count;          // 40: i32 per batch (count job)
  ArrayView command_instances;      // 56: i32 per command (count job)
  ArrayView first_output_command;   // 72: i32 per batch (written)
  ArrayView first_visible_slot;     // 88: i32 per command (written)
  DrawOutputRecord* output;         // 104
  uint8_t unread0[8];
  int32_t indirect_instance_capacity;  // 120: below 1 = no indirect drawing
  int32_t indirect_command_capacity;   // 124
  IndirectResult* indirect_result;     // 128
  uint8_t unread1[8];
  int32_t* indirect_counters;  // 144: {instances, commands}, shared by views, atomic
};
static_assert(sizeof(DrawCommandOutputData) == 152);
static_assert(offsetof(DrawCommandOutputData, range_ordered_batches) == 8 &&
              offsetof(DrawCommandOutputData, command_instances) == 56 &&
              offsetof(DrawCommandOutputData, first_output_command) == 72 &&
              offsetof(DrawCommandOutputData, first_visible_slot) == 88 &&
              offsetof(DrawCommandOutputData, output) == 104 &&
              offsetof(DrawCommandOutputData, indirect_instance_capacity) == 120 &&
              offsetof(DrawCommandOutputData, indirect_result) == 128 &&
              offsetof(DrawCommandOutputData, indirect_counters) == 144);

struct DrawCommandEmitData {
  int32_t split_count;  // 0
  uint8_t fade_bit;     // 4
  uint8_t changed_bit;  // 5
  uint8_t unread0[2];
  MapHandle batch_ids;      // 8: DrawKey component flags -> batch id (identity hash)
  int32_t handle_bases[2];  // 24
  uint8_t unread1[8];
  GrowableList* batches;     // 40
  ArrayView instance_lists;  // 48
  ArrayView handle_to_row;   // 64
  uint8_t unread2[40];
  ArrayView flip_bits;  // 120
  uint8_t unread3[8];
  ArrayView world_bounds;  // 144: Bounds by instance row
  uint8_t unread4[136];
  ArrayView visibility;            // 296
  ArrayView lod;                   // 312
  ArrayView fade;                  // 328
  ArrayView first_command;         // 344
  ArrayView command_count;         // 360
  ArrayView first_output_command;  // 376
  ArrayView command_keys;          // 392
  ArrayView first_visible_slot;    // 408
  ArrayView command_instances;     // 424
  DrawOutputRecord* output;        // 440
  uint8_t unread5[12];
  int32_t indirect_instance_capacity;  // 460
  uint32_t indirect_words[2];          // 464
  IndirectResult* indirect_result;     // 472
  uint8_t unread6[8];
  ArrayView indirect_args;       // 488: IndirectDrawArgs
  ArrayView indirect_instances;  // 504: IndirectInstanceEntry
};
static_assert(sizeof(DrawCommandEmitData) == 520);
static_assert(offsetof(DrawCommandEmitData, batch_ids) == 8 && offsetof(DrawCommandEmitData, handle_bases) == 24 &&
              offsetof(DrawCommandEmitData, batches) == 40 && offsetof(DrawCommandEmitData, instance_lists) == 48 &&
              offsetof(DrawCommandEmitData, handle_to_row) == 64 && offsetof(DrawCommandEmitData, flip_bits) == 120 &&
              offsetof(DrawCommandEmitData, world_bounds) == 144 && offsetof(DrawCommandEmitData, visibility) == 296 &&
              offsetof(DrawCommandEmitData, fade) == 328 && offsetof(DrawCommandEmitData, first_command) == 344 &&
              offsetof(DrawCommandEmitData, first_output_command) == 376 &&
              offsetof(DrawCommandEmitData, command_keys) == 392 &&
              offsetof(DrawCommandEmitData, command_instances) == 424 && offsetof(DrawCommandEmitData, output) == 440 &&
              offsetof(DrawCommandEmitData, indirect_instance_capacity) == 460 &&
              offsetof(DrawCommandEmitData, indirect_words) == 464 &&
              offsetof(DrawCommandEmitData, indirect_result) == 472 &&
              offsetof(DrawCommandEmitData, indirect_args) == 488 &&
              offsetof(DrawCommandEmitData, indirect_instances) == 504);

// Keys of one view: flip bit, then the visibility byte; at most 2^9 of them.
constexpr int32_t kMaxCommandKeys = 512;

}  // namespace ks::jobs
