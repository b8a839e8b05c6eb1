// Word jobs: each works on 64-item words of a bit set. The engine hands out one word per range;
// a range that does not start on a word boundary or spans two words is still handled word by
// word, with bits placed by their absolute item index and shared words changed atomically.
#include "draw/draw_access.h"
#include "draw/selection.h"
#include "frame/variant.h"

namespace ks::jobs::KS_VARIANT_NS {

namespace {

template <typename Body>
void ForEachStolenWordPiece(WorkRanges* ranges, int32_t job_index, Body&& body) {
  // Each piece lies inside one word. The word index is first >> 6, so first 130 gives word 2,
  // which covers items 128 to 191.
  ForEachStolenPiece(ranges, job_index, 64, true,
                     [&](int32_t first, int32_t end) { body(int64_t(first) >> 6, int64_t(first), int64_t(end)); });
}

// Mask of the bits [first, end) of word, all inside it.
constexpr uint64_t PieceMask(int64_t word, int64_t first, int64_t end) {
  // low is the piece's offset inside the word. Word 2 with [130, 150) gives low 2 and count 20, a
  // mask of 0xfffff << 2. A count of 64 is handled apart because shifting by 64 is undefined.
  const int64_t low = first - (word << 6), count = end - first;
  return (count >= 64 ? ~uint64_t(0) : ((uint64_t(1) << count) - 1)) << low;
}

inline uint64_t* WordAt(const ArrayView& words, int64_t word) {
  // Words past the view give null, and the jobs then skip the piece.
  return word >= 0 && word < ViewLength(words) ? ViewElements<uint64_t>(words) + word : nullptr;
}

}  // namespace

void PackFlagBytesJob(PackFlagBytesJobData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const uint8_t* bytes = ViewElements<const uint8_t>(data->flag_bytes);
  const int64_t byte_count = ViewLength(data->flag_bytes);
  ForEachStolenWordPiece(ranges, job_index, [&](int64_t word, int64_t first, int64_t end) {
    uint64_t* target = WordAt(data->words, word);
    if (!target) return;
    uint64_t bits = 0;
    // Items at or past byte_count add no bit. With 300 bytes, bits 44 to 63 of word 4 are left as
    // they were.
    for (int64_t i = first; i < end && i < byte_count; ++i)
      bits |= uint64_t(bytes[i] != 0) << (i & 63);
    // Two pieces of one word may run on different threads, so the bits are ORed in with a
    // compare-exchange. On failure old is reloaded and the loop retries, which also covers
    // spurious failures of the weak form.
    uint64_t old = __atomic_load_n(target, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(target, &old, old | bits, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
  });
}

void BitGatherJob(BitGatherJobData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const uint64_t* source = ViewElements<const uint64_t>(data->source_words);
  const int64_t source_bits = int64_t(ViewLength(data->source_words)) * 64;
  const int32_t* indices = ViewElements<const int32_t>(data->indices);
  const int64_t index_count = ViewLength(data->indices);
  ForEachStolenWordPiece(ranges, job_index, [&](int64_t word, int64_t first, int64_t end) {
    uint64_t* target = WordAt(data->output_words, word);
    if (!target) return;
    uint64_t bits = 0;
    for (int64_t i = first; i < end && i < index_count; ++i) {
      const int64_t bit = indices[i];
      // An index outside the source reads as a clear bit.
      if (bit >= 0 && bit < source_bits && ((source[bit >> 6] >> (bit & 63)) & 1)) bits |= uint64_t(1) << (i & 63);
    }
    // Whole words are stored: a piece holding every item of its word stores it plainly, and the
    // piece holding the last item also clears the bits above it, so no stale bits stay.
    const int64_t word_first = word << 6;
    // The last word ends at index_count. With 100 indices, word 1 covers items 64 to 99.
    const int64_t word_end = word_first + 64 < index_count ? word_first + 64 : index_count;
    if (first == word_first && end >= word_end) {
      *target = bits;
      return;
    }
    uint64_t mask = PieceMask(word, first, end);
    // For the piece ending the last word, the mask also takes the bits above it. With 100 indices,
    // word 1 gets ~0 << 36, so bits 36 to 63 are cleared.
    if (end >= word_end && word_end > first && word_end - word_first < 64)
      mask |= ~uint64_t(0) << (word_end - word_first);
    uint64_t old = __atomic_load_n(target, __ATOMIC_RELAXED);
    // Only masked bits are replaced, so bits written by the word's other pieces stay.
    while (!__atomic_compare_exchange_n(target, &old, (old & ~mask) | bits, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
  });
}

void CompactFlaggedJob(CompactFlaggedJobData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const int32_t* items = ViewElements<const int32_t>(data->items);
  const int64_t item_count = ViewLength(data->items);
  ForEachStolenWordPiece(ranges, job_index, [&](int64_t, int64_t first, int64_t end) {
    uint64_t selected = 0;
    // A piece lies in one word, so it holds at most 64 items, and bit i - first and rows[i -
    // first] both stay in range.
    int32_t rows[64];
    for (int64_t i = first; i < end && i < item_count; ++i) {
      const int32_t handle = items[i];
      if (handle == -1) continue;
      int32_t row = -1, slot = -1, shared_row = -1;
      CullingFlags flags = {};
      // Follows handle to row, row to shared slot, slot to shared row, then shared row to flags.
      // Any failed lookup, or missing bounds or value for the row, drops the item.
      if (!ViewAt(data->handle_to_row, handle, &row) || !ViewAt(data->row_to_shared_slot, row, &slot) ||
          !ViewAt(data->shared_slot_to_row, slot, &shared_row) || !ViewAt(data->culling_flags, shared_row, &flags) ||
          !ViewHolds(data->world_bounds, row, 1) || !ViewHolds(data->row_values, row, 1)) {
        continue;
      }
      if ((flags.byte0 & kCullProbeLit) == 0) continue;
      selected |= uint64_t(1) << (i - first);
      rows[i - first] = row;
    }
    if (!selected || !data->counter) return;
    // One reservation per piece gives a run of consecutive slots, filled in ascending item order.
    int64_t slot = ReserveSlots(data->counter, Popcount64(selected));
    const Bounds* bounds = ViewElements<const Bounds>(data->world_bounds);
    const int32_t* values = ViewElements<const int32_t>(data->row_values);
    for (; selected; selected &= selected - 1, ++slot) {
      // Each step takes the lowest set bit and clears it. 0b1010 yields k = 1, then k = 3.
      const int32_t k = LowestBit(selected);
      // A slot outside an output is skipped but still used up.
      if (slot < 0 || !ViewHolds(data->out_indices, slot, 1) || !ViewHolds(data->out_values, slot, 1) ||
          !ViewHolds(data->out_positions, slot, 1)) {
        continue;
      }
      ViewElements<int32_t>(data->out_indices)[slot] = items[first + k];
      ViewElements<int32_t>(data->out_values)[slot] = values[rows[k]];
      CopyBytes(ViewElements<float>(data->out_positions) + slot * 3, bounds[rows[k]].center, 12);
    }
  });
}

void BitSetDiffJob(BitSetDiffJobData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  // A null or negative count counts as 0, so every word is masked to nothing.
  int64_t count = data->count ? *data->count : 0;
  if (count < 0) count = 0;
  const int32_t* values = ViewElements<const int32_t>(data->values);
  const int64_t value_count = ViewLength(data->values);
  ForEachStolenIndex(ranges, job_index, [&](int32_t i) {
    uint64_t* current = WordAt(data->current, i);
    uint64_t* previous = WordAt(data->previous, i);
    if (!current || !previous) return;
    const int64_t remaining = count - int64_t(i) * 64;
    // With count 100, word 1 has 36 remaining and keeps its low 36 bits. Word 2 has -28 remaining
    // and gets mask 0.
    const uint64_t valid = remaining >= 64 ? ~uint64_t(0) : remaining <= 0 ? 0 : (uint64_t(1) << remaining) - 1;
    // Both words are read before either is written. current is cleared and previous keeps this
    // run's valid bits, ready for the next comparison.
    const uint64_t d = *current, e = *previous;
    *current = 0;
    *previous = valid & d;
    // Bits set last time but clear now, limited to the valid items.
    uint64_t removed = valid & ~d & e;
    if (!removed || !data->counter) return;
    // Slots are counted from data->base.
    int64_t slot = int64_t(data->base) + ReserveSlots(data->counter, Popcount64(removed));
    for (; removed; removed &= removed - 1, ++slot) {
      // Item index is word times 64 plus the bit. Items past the values and slots outside the
      // output are dropped.
      const int64_t item = int64_t(i) * 64 + LowestBit(removed);
      if (item < value_count && slot >= 0 && slot < ViewLength(data->output)) {
        ViewElements<int32_t>(data->output)[slot] = values[item];
      }
    }
  });
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(PackFlagBytesJob)
KS_JOB_ENTRY(BitGatherJob)
KS_JOB_ENTRY(CompactFlaggedJob)
KS_JOB_ENTRY(BitSetDiffJob)
