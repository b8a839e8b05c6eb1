// The command key of a visible instance, shared by the count and the emit job so both see the same
// commands: the LOD filter of the batch, then flip bit | visibility byte << 1, masked to the keys the
// view can have.
#pragma once

#include <stdint.h>

#include "culling/command_records.h"
#include "culling/views.h"

namespace ks::jobs::KS_VARIANT_NS::culling {

// How the view packs its keys: bit 0 flip, bit 1 fade (when present), then the changed bit (when
// present), then one bit per split.
struct KeyLayout {
  int32_t split_count;
  int32_t low_bits;  // fade and changed bits present (0 to 2)
  bool fade;
  bool changed;
  uint32_t key_mask;  // 2^(split_count + low_bits + 1) - 1
  bool usable;        // false: the bits do not fit the visibility byte, and the view is skipped
};

// The visibility byte holds every split, fade and changed bit: a view that needs more is skipped.
inline KeyLayout MakeKeyLayout(int32_t split_count, uint8_t fade, uint8_t changed) {
  KeyLayout layout = {};
  layout.fade = fade != 0;
  layout.changed = changed != 0;
  layout.low_bits = int32_t(layout.fade) + int32_t(layout.changed);
  layout.split_count = split_count;
  layout.usable = split_count >= 0 && split_count + layout.low_bits <= 8;
  if (!layout.usable) return layout;
  layout.key_mask = (uint32_t(1) << (split_count + layout.low_bits + 1)) - 1;
  return layout;
}

// The instance data both jobs read, with the lengths that bound every read.
struct InstanceKeyInputs {
  const uint8_t* visibility;
  const uint8_t* lod;
  int32_t handle_limit;  // handles with both bytes
  const int32_t* handle_to_row;
  int32_t row_map_length;
  const uint64_t* flip_bits;
  int64_t flip_bit_count;
};

inline InstanceKeyInputs MakeKeyInputs(const ArrayView& visibility, const ArrayView& lod,
                                       const ArrayView& handle_to_row, const ArrayView& flip_bits) {
  InstanceKeyInputs in;
  in.visibility = Elements<const uint8_t>(visibility);
  in.lod = Elements<const uint8_t>(lod);
  in.handle_limit = visibility.length < lod.length ? visibility.length : lod.length;
  in.handle_to_row = Elements<const int32_t>(handle_to_row);
  in.row_map_length = handle_to_row.length;
  in.flip_bits = Elements<const uint64_t>(flip_bits);
  in.flip_bit_count = int64_t(flip_bits.length < 0 ? 0 : flip_bits.length) * 64;
  return in;
}

struct InstanceKey {
  int32_t key;  // -1 when the batch does not draw the instance
  int32_t row;  // instance row, -1 when the handle has none
  bool neighbour;
};

// The batch's LOD filter: a negative level takes every visible instance; otherwise the instance's
// own level, or with command flag bit 4 an instance cross-fading from the neighbouring level.
inline InstanceKey KeyOfInstance(const InstanceKeyInputs& in, const KeyLayout& layout, const DrawBatchRecord& batch,
                                 int32_t handle) {
  InstanceKey result = {-1, -1, false};
  if (handle < 0 || handle >= in.handle_limit) return result;
  const uint32_t visibility = in.visibility[handle];
  if (!visibility) return result;
  const int32_t level = batch.key.lod_level;
  if (level >= 0) {
    const int32_t c = in.lod[handle];
    if ((c & 0x3f) != level) {
      if (!(batch.key.command_flags & 0x10) || c < 64 || (c & 0x3f) + (c >> 6) - 2 != level) return result;
      result.neighbour = true;
    }
  }
  const int32_t row = handle < in.row_map_length ? in.handle_to_row[handle] : -1;
  uint32_t flip = 0;
  if (row >= 0 && row < in.flip_bit_count) flip = uint32_t(in.flip_bits[row >> 6] >> (row & 63)) & 1;
  result.row = row;
  result.key = int32_t((visibility << 1 | flip) & layout.key_mask);
  return result;
}

inline uint32_t SplitMaskOfKey(const KeyLayout& layout, uint32_t key) { return key >> (1 + layout.low_bits); }

}  // namespace ks::jobs::KS_VARIANT_NS::culling
