// Moved transforms: the changed and flip bits of their instances, new world bounds, and the
// matrices (and spheres) to upload.
#include "culling/views.h"
#include "frame/variant.h"
#include "math/float_math.h"

namespace ks::jobs::KS_VARIANT_NS {

using namespace culling;

namespace {

// World box of a local box under a matrix: centre = M3 c + t, extents = |M3| e.
Bounds TransformBounds(const InstanceMatrix& matrix, const Bounds& local) {
  const float* m = matrix.m;
  Bounds world;
  for (int row = 0; row < 3; ++row) {
    world.center[row] =
        m[row] * local.center[0] + m[4 + row] * local.center[1] + m[8 + row] * local.center[2] + m[12 + row];
    world.extents[row] = fmath::Abs(m[row]) * local.extents[0] + fmath::Abs(m[4 + row]) * local.extents[1] +
                         fmath::Abs(m[8 + row]) * local.extents[2];
  }
  return world;
}

PackedMatrix Pack(const InstanceMatrix& matrix) {
  PackedMatrix packed;
  for (int column = 0; column < 4; ++column) {
    for (int row = 0; row < 3; ++row)
      packed.m[column * 3 + row] = matrix.m[column * 4 + row];
  }
  return packed;
}

float Determinant3(const float* m) {
  return m[0] * (m[5] * m[10] - m[9] * m[6]) - m[4] * (m[1] * m[10] - m[9] * m[2]) + m[8] * (m[1] * m[6] - m[5] * m[2]);
}

struct ItemRows {
  int32_t row = -1;
  int32_t shared = -1;
};

// The item's instance rows, or row -1 when the item has no usable instance.
ItemRows RowsOf(const TransformChangeBoundsData& data, int32_t instance) {
  ItemRows rows;
  if (instance < 0) return rows;
  const int32_t row = RowOfHandle(data.chain, instance);
  const int32_t shared = SharedRowOfRow(data.chain, row);
  if (row < 0 || row >= data.world_bounds.length || !BitsHold(data.changed_bits, row) ||
      !BitsHold(data.flip_bits, row) || shared < 0 || shared >= data.culling_flags.length ||
      shared >= data.local_bounds.length) {
    return rows;
  }
  rows.row = row;
  rows.shared = shared;
  return rows;
}

// Other ranges may be updating the word.
bool BitIsSet(const ArrayView& words, int32_t bit) {
  const uint64_t word = __atomic_load_n(Elements<const uint64_t>(words) + (bit >> 6), __ATOMIC_RELAXED);
  return (word >> (bit & 63)) & 1;
}

// Bit updates of consecutive rows gathered per 64-bit word: neighbouring items usually share a
// word, and other ranges may share it too, so each word takes one atomic update per run.
struct WordUpdate {
  uint64_t* words;
  int64_t index = -1;
  uint64_t set = 0, clear = 0;

  void Store(int64_t bit, bool value) {
    if ((bit >> 6) != index) Flush();
    index = bit >> 6;
    const uint64_t mask = uint64_t(1) << (bit & 63);
    if (value) {
      set |= mask;
      clear &= ~mask;
    } else {
      clear |= mask;
      set &= ~mask;
    }
  }
  void Flush() {
    if (index < 0) return;
    if (set) __atomic_fetch_or(&words[index], set, __ATOMIC_RELAXED);
    if (clear) __atomic_fetch_and(&words[index], ~clear, __ATOMIC_RELAXED);
    index = -1;
    set = clear = 0;
  }
};

void EmitItem(const TransformChangeBoundsData& data, int32_t item, int32_t instance, ItemRows rows, int32_t slot,
              WordUpdate& changed, WordUpdate& flip) {
  // An item the outputs cannot take changes nothing: its move is left for a later call.
  if (slot >= data.output_capacity) return;
  const CullingFlags flags = Elements<const CullingFlags>(data.culling_flags)[rows.shared];
  const bool keeps_changed_clear = (flags.byte0 & kCullFlag17) != 0;
  changed.Store(rows.row, !keeps_changed_clear);

  const InstanceMatrix& matrix = data.matrices[item];
  const Bounds world = TransformBounds(matrix, Elements<const Bounds>(data.local_bounds)[rows.shared]);
  Elements<Bounds>(data.world_bounds)[rows.row] = world;

  data.out_instances[slot] = instance;
  if (data.all_items) {
    data.out_matrices[2 * int64_t(slot)] = Pack(matrix);
    data.out_matrices[2 * int64_t(slot) + 1] = Pack(data.second_matrices[item]);
  } else {
    data.out_matrices[slot] = Pack(matrix);
    flip.Store(rows.row, Determinant3(matrix.m) < 0.0f);
  }
  if (data.spheres) {
    const float* e = world.extents;
    float* sphere = data.out_spheres[slot];
    sphere[0] = world.center[0];
    sphere[1] = world.center[1];
    sphere[2] = world.center[2];
    sphere[3] = fmath::Sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
  }
}

// Up to 64 items: mark, reserve one slot per marked item, emit in ascending order.
void RunBlock(const TransformChangeBoundsData& data, int32_t begin, int32_t end) {
  const int32_t* instances = Elements<const int32_t>(data.item_instances);
  ItemRows rows[64];
  uint64_t marked = 0;
  for (int32_t i = begin; i < end; ++i) {
    rows[i - begin] = RowsOf(data, instances[i]);
    if (rows[i - begin].row < 0) continue;
    const CullingFlags flags = Elements<const CullingFlags>(data.culling_flags)[rows[i - begin].shared];
    // Without the all-items switch an instance whose changed bit is already set was emitted by an
    // earlier move this frame.
    if (data.all_items || (!(flags.byte0 & kCullFlag17) && !BitIsSet(data.changed_bits, rows[i - begin].row))) {
      marked |= uint64_t(1) << (i - begin);
    }
  }
  if (!marked) return;
  int32_t slot = __atomic_fetch_add(data.output_counter, __builtin_popcountll(marked), __ATOMIC_RELAXED);
  WordUpdate changed = {Elements<uint64_t>(data.changed_bits)};
  WordUpdate flip = {Elements<uint64_t>(data.flip_bits)};
  while (marked) {
    const int bit = __builtin_ctzll(marked);
    marked &= marked - 1;
    const int32_t item = begin + bit;
    EmitItem(data, item, instances[item], rows[bit], slot < 0 ? data.output_capacity : slot, changed, flip);
    ++slot;
  }
  changed.Flush();
  flip.Flush();
}

}  // namespace

void TransformChangeBoundsJob(TransformChangeBoundsData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  int32_t begin = 0, end = 0;
  while (GetWorkStealingRange(ranges, job_index, &begin, &end)) {
    if (begin < 0) begin = 0;
    if (end > data->item_instances.length) end = data->item_instances.length;
    for (int32_t block = begin; block < end; block += 64)
      RunBlock(*data, block, end - block < 64 ? end : block + 64);
  }
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(TransformChangeBoundsJob)
