// Instance collection for the engine: instances whose key (reached through an index chain) is in a
// sorted list, and instances newly selected in a word of selection bits. Each range builds a 64-bit
// mask and publishes it with one atomic add.
#include "draw/materials.h"
#include "frame/variant.h"

namespace ks::jobs::KS_VARIANT_NS {

namespace {

// Pieces never cross a multiple of 64, so each lies in one selection word, and the body gets that
// word's index as first >> 6. For example, the range [100, 200) yields [100, 128) in word 1, [128,
// 192) in word 2 and [192, 200) in word 3.
template <typename Body>
void ForEachStolenWordPiece(WorkRanges* ranges, int32_t job_index, Body&& body) {
  ForEachStolenPiece(ranges, job_index, 64, true, [&](int32_t first, int32_t end) { body(first >> 6, first, end); });
}

// Reads as false for a negative bit or a word outside the view, so an out-of-range handle simply
// counts as not a member.
bool BitAt(const ArrayView& words, int64_t bit) {
  uint64_t word = 0;
  return bit >= 0 && ViewAt(words, bit >> 6, &word) && ((word >> (bit & 63)) & 1);
}

}  // namespace

void CollectInstancesByKeyJob(CollectInstancesByKeyJobData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const int32_t* handles = ViewElements<const int32_t>(data->handles);
  const int32_t item_count = ViewLength(data->handles);
  // With no keys to match, no handle can be collected.
  if (ViewLength(data->sorted_keys) == 0) return;
  ForEachStolenWordPiece(ranges, job_index, [&](int32_t, int32_t first, int32_t end) {
    uint64_t mask = 0;
    for (int32_t i = first; i < end && i < item_count; ++i) {
      int32_t key = 0;
      if (FollowChain(data->chain, 3, handles[i], &key) && SortedContains<int32_t>(data->sorted_keys, key)) {
        // i - first stays below 64 because every piece holds at most 64 items.
        mask |= uint64_t(1) << (i - first);
      }
    }
    int32_t buffer[64];
    int32_t count = 0;
    // Draining from the lowest bit publishes the matching handles in index order, with one atomic
    // add per piece.
    for (; mask; mask &= mask - 1)
      buffer[count++] = handles[first + LowestBit(mask)];
    PublishInts(data->output, buffer, count);
  });
}

void MarkAndCollectJob(MarkAndCollectJobData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const int32_t* handles = ViewElements<const int32_t>(data->handles);
  const int32_t item_count = ViewLength(data->handles);
  ForEachStolenWordPiece(ranges, job_index, [&](int32_t word, int32_t first, int32_t end) {
    uint64_t* marked = word < ViewLength(data->marked) ? ViewElements<uint64_t>(data->marked) + word : nullptr;
    uint64_t selection = 0;
    if (!marked || !ViewAt(data->selection, word, &selection)) return;
    if (data->invert) selection = ~selection;
    // Bits already marked in this word are skipped, so an instance is selected only once.
    const uint64_t already = __atomic_load_n(marked, __ATOMIC_RELAXED);
    uint64_t selected = 0;
    for (int32_t i = first; i < end && i < item_count; ++i) {
      const int32_t h = handles[i];
      const uint64_t bit = uint64_t(1) << (i & 63);
      // Odd handles only; -1 is odd but names no instance.
      if (h < 0 || (h & 1) == 0 || (already & bit) || !(selection & bit) || !BitAt(data->membership, h)) continue;
      selected |= bit;
    }
    if (!selected) return;
    // An atomic OR is needed because another range's piece can share this word and set its bits at
    // the same time.
    __atomic_fetch_or(marked, selected, __ATOMIC_RELAXED);
    if (!data->counter) return;
    // One add reserves a slot for every newly selected bit; slot then advances in the same
    // low-to-high bit order.
    int64_t slot = ReserveSlots(data->counter, Popcount64(selected));
    for (; selected; selected &= selected - 1, ++slot) {
      const int32_t h = handles[(int64_t(word) << 6) + LowestBit(selected)];
      int32_t value = 0;
      if (!FollowChain(data->chain, 4, h, &value)) value = -1;
      // A reserved slot past either output's length is left unwritten.
      if (slot >= 0 && slot < ViewLength(data->out_values) && slot < ViewLength(data->out_handles)) {
        ViewElements<int32_t>(data->out_values)[slot] = value;
        ViewElements<int32_t>(data->out_handles)[slot] = h;
      }
    }
  });
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(CollectInstancesByKeyJob)
KS_JOB_ENTRY(MarkAndCollectJob)
