// Draw command counting: per batch, one command per distinct key among its visible instances, with
// its instance count, and optional per-split statistics.
#include "culling/command_keys.h"
#include "frame/variant.h"

namespace ks::jobs::KS_VARIANT_NS {

using namespace culling;

namespace {

// Primitives drawn by one instance of a batch.
int32_t PrimitivesPerInstance(int32_t topology, uint32_t index_count) {
  // Widened so the products and differences below are computed on int64. For example, 10 indices
  // give 3 for topology 0, 10 / 4 * 2 = 4 for topology 2, 5 for topology 3 and 9 for topology 4;
  // any other topology gives 0.
  const int64_t n = index_count;
  switch (topology) {
    case 0:
      return int32_t(n / 3);
    case 2:
      return int32_t(n / 4 * 2);
    case 3:
      return int32_t(n / 2);
    case 4:
      return n < 2 ? 0 : int32_t(n - 1);
    case 5:
      return int32_t(n);
    default:
      return 0;
  }
}

// For each used key, adds one command and the key's instance count to every split in that key's
// split mask. Then it adds these sums to the records at statistics_base + split with relaxed
// atomics, since other batches add to the same records at the same time.
void AddStatistics(const DrawCommandCountData& data, const KeyLayout& layout, const DrawBatchRecord& batch,
                   const uint64_t* used, const int32_t* histogram, int32_t words) {
  int32_t commands[8] = {}, instances[8] = {};
  for (int32_t w = 0; w < words; ++w) {
    // bits &= bits - 1 clears the lowest set bit, so each used key is visited once in ascending
    // order. For example, used[1] = 0b101 yields keys 64 and 66.
    for (uint64_t bits = used[w]; bits; bits &= bits - 1) {
      const uint32_t key = uint32_t(w * 64 + __builtin_ctzll(bits));
      for (uint32_t splits = SplitMaskOfKey(layout, key); splits; splits &= splits - 1) {
        const int s = __builtin_ctz(splits);
        commands[s] += 1;
        instances[s] += histogram[key];
      }
    }
  }
  auto* records = Elements<SplitStatistics>(data.statistics);
  const int32_t primitives = PrimitivesPerInstance(batch.topology, batch.index_count);
  for (int32_t s = 0; s < layout.split_count; ++s) {
    const int64_t index = int64_t(data.statistics_base) + s;
    // Splits without commands are skipped, and so are records past the end of the statistics
    // array.
    if (!commands[s] || index >= data.statistics.length) continue;
    SplitStatistics& record = records[index];
    __atomic_fetch_add(&record.commands, commands[s], __ATOMIC_RELAXED);
    __atomic_fetch_add(&record.instances, instances[s], __ATOMIC_RELAXED);
    // The multiply is done in uint32 and the result cast back. For example, 5 instances of 3
    // primitives add 15.
    __atomic_fetch_add(&record.primitives, int32_t(uint32_t(instances[s]) * uint32_t(primitives)), __ATOMIC_RELAXED);
  }
}

void CountBatch(const DrawCommandCountData& data, const KeyLayout& layout, const InstanceKeyInputs& keys, int32_t b) {
  int32_t& first_out = Elements<int32_t>(data.first_command)[b];
  int32_t& count_out = Elements<int32_t>(data.command_count)[b];
  // Zeroed first so that every early return below leaves the batch with no commands.
  first_out = 0;
  count_out = 0;
  const DrawBatchRecord& batch = static_cast<const DrawBatchRecord*>(data.batches->elements)[b];
  if (!InView(batch.instance_offset, batch.instance_count, data.instance_lists.length)) return;
  const int32_t* handles = Elements<const int32_t>(data.instance_lists) + batch.instance_offset;

  // key_mask + 1 keys, rounded up to 64-bit words. For example, key_mask 127 gives 128 keys and 2
  // words, and key_mask 7 gives 8 keys and 1 word.
  const int32_t key_count = int32_t(layout.key_mask) + 1;
  const int32_t words = (key_count + 63) / 64;
  int32_t histogram[kMaxCommandKeys];
  uint64_t used[kMaxCommandKeys / 64];
  FillBytes(histogram, 0, sizeof(int32_t) * key_count);
  FillBytes(used, 0, sizeof(uint64_t) * words);
  for (int32_t i = 0; i < batch.instance_count; ++i) {
    const InstanceKey k = KeyOfInstance(keys, layout, batch, handles[i]);
    // Instances with a negative key are left out of every count.
    if (k.key < 0) continue;
    histogram[k.key] += 1;
    used[k.key >> 6] |= uint64_t(1) << (k.key & 63);
  }
  int32_t distinct = 0;
  for (int32_t w = 0; w < words; ++w)
    distinct += __builtin_popcountll(used[w]);
  if (!distinct) return;

  // Reserves the range [first, first + distinct) in the counter shared by all batches. Only the
  // uniqueness of the ranges matters, so relaxed ordering is used.
  const int32_t first = __atomic_fetch_add(Elements<int32_t>(data.command_counter), distinct, __ATOMIC_RELAXED);
  const int32_t capacity = data.command_keys.length < data.command_instances.length ? data.command_keys.length
                                                                                    : data.command_instances.length;
  if (first < 0 || int64_t(first) + distinct > capacity) return;  // the per-command outputs hold no more
  auto* out_keys = Elements<int16_t>(data.command_keys);
  auto* out_instances = Elements<int32_t>(data.command_instances);
  int32_t n = first;
  // Keys come out in ascending order. For example, keys 3 and 9 with 4 and 1 instances write keys
  // {3, 9} and counts {4, 1} at first and first + 1.
  for (int32_t w = 0; w < words; ++w) {
    for (uint64_t bits = used[w]; bits; bits &= bits - 1) {
      const int32_t key = w * 64 + __builtin_ctzll(bits);
      out_keys[n] = int16_t(key);
      out_instances[n] = histogram[key];
      ++n;
    }
  }
  // Published only after every per-command output is written, so a batch whose range did not fit
  // keeps count 0.
  first_out = first;
  count_out = distinct;
  // A negative statistics_base turns statistics off.
  if (data.statistics_base >= 0) AddStatistics(data, layout, batch, used, histogram, words);
}

}  // namespace

// Builds the key layout and key inputs once per job. batch_limit is the smallest of the batch list
// and the two per-batch outputs, so every batch index is valid for all three.
void DrawCommandCountJob(DrawCommandCountData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const KeyLayout layout = MakeKeyLayout(data->split_count, data->fade_bit, data->changed_bit);
  const InstanceKeyInputs keys = MakeKeyInputs(data->visibility, data->lod, data->handle_to_row, data->flip_bits);
  int32_t batch_limit = ListLength(data->batches);
  if (batch_limit > data->first_command.length) batch_limit = data->first_command.length;
  if (batch_limit > data->command_count.length) batch_limit = data->command_count.length;
  if (!layout.usable || data->command_counter.length < 1) return;  // nothing to count into
  int32_t begin = 0, end = 0;
  // Claims ranges until none remain; each range is clamped to 0 and batch_limit.
  while (GetWorkStealingRange(ranges, job_index, &begin, &end)) {
    for (int32_t b = begin < 0 ? 0 : begin; b < end && b < batch_limit; ++b)
      CountBatch(*data, layout, keys, b);
  }
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(DrawCommandCountJob)
