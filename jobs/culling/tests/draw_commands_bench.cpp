// Draw command generation and transform changes against their plain references:
//   count + output + emit of one view (10k batches, a million instance entries, four splits with fade
//   and changed bits) against std::sort of (batch, key, instance) with a run-length pass and a prefix
//   sum; TransformChangeBoundsJob over 100k moving instances against a scalar loop of the same work.
// The view's output arrays come from a frame arena, as an engine's per-frame memory would: fresh
// pages on every frame would measure the system's page faults instead of the jobs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "culling/command_records.h"
#include "culling/lod_records.h"
#include "engine.h"
#include "linked_library.h"

namespace ks::jobs::KS_VARIANT_NS {
namespace {

// The engine's per-frame output memory: one arena, touched once and handed out again every frame,
// so the benchmark measures the jobs rather than fresh pages.
struct FrameArena {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(size_t(256) << 20, 1);
  size_t used = 0;
};
// Constructed on first call and shared by every benchmark. The 256 MiB buffer is filled with 1
// rather than left empty, so each page is written once at construction and later frames reuse
// pages that are already resident.
FrameArena& Arena() {
  static FrameArena arena;
  return arena;
}
// A bump allocator with no per-allocation free: it rounds `used` up to `alignment`, for example
// used 10 and alignment 16 give start 16, then advances past the block. It returns nullptr once
// the arena would overflow. Memory only comes back when a caller sets `used` to 0. `alignment`
// must be nonzero because it is a divisor. The last two parameters are ignored.
void* ArenaMalloc(uint64_t size, uint32_t alignment, uint32_t, int32_t) {
  FrameArena& arena = Arena();
  const size_t start = (arena.used + alignment - 1) / alignment * alignment;
  if (start + size > arena.bytes.size()) return nullptr;
  arena.used = start + size;
  return arena.bytes.data() + start;
}

// The static locals are built in order on the first call: library, then engine. The comma
// expression then sets the Malloc hook before Initialize, and because it is a static initializer
// this runs exactly once, even when several benchmarks call in.
engine::Engine& StandIn() {
  static engine::LinkedLibrary library(engine::LinkedLibrary::Choice::Processor);
  static engine::Engine engine(library);
  static const bool initialized =
      (engine.SetHook("Engine.Memory::Malloc", reinterpret_cast<void*>(&ArenaMalloc)), engine.Initialize(), true);
  (void)initialized;
  return engine;
}

// Wraps the vector's storage without copying it, narrowing the size to int32_t. The view is only
// valid while the vector is not resized.
template <typename T>
ArrayView View(std::vector<T>& v) {
  return ArrayView{v.data(), int32_t(v.size()), 0};
}

// Must stay divisible by 4, because the scene splits the batches evenly into four ranges of 2500.
constexpr int32_t kBatches = 10000;
// 10000 batches × 100 gives the million instance entries, which is also the output capacity used
// below.
constexpr int32_t kPerBatch = 100;
constexpr int32_t kHandles = 400000;  // each handle sits in a few batches (LOD levels, material slots)

struct CommandBenchScene {
  std::vector<DrawBatchRecord> batches = std::vector<DrawBatchRecord>(kBatches);
  std::vector<DrawRangeRecord> ranges = std::vector<DrawRangeRecord>(4);
  std::vector<int32_t> ordered, lists, handle_to_row;
  std::vector<uint8_t> visibility, lod, fade;
  std::vector<uint64_t> flip;
  std::vector<Bounds> bounds;
  GrowableList batch_list = {}, range_list = {};

  // The fixed seed makes the scene identical in every run. The ranges cover consecutive blocks of
  // batches: range r starts at slot r·2500. Batch b takes the key of range b/2500, so batch 7499
  // falls in range 2. Each batch owns a contiguous block of 100 list entries, drawn uniformly from
  // 400k handles.
  CommandBenchScene() {
    std::mt19937 rng(5);
    for (int32_t r = 0; r < 4; ++r) {
      ranges[r] = {};
      ranges[r].key.mask = r;
      ranges[r].first_slot = r * (kBatches / 4);
      ranges[r].batch_count = kBatches / 4;
    }
    for (int32_t b = 0; b < kBatches; ++b) {
      DrawBatchRecord& batch = batches[b];
      std::memset(&batch, 0, sizeof batch);
      batch.key.range = ranges[b / (kBatches / 4)].key;
      // lod_level cycles -1, 1, 2, so a third of the batches have a negative level, which the
      // reference loop treats as accepting every LOD.
      batch.key.lod_level = b % 3 == 0 ? -1 : b % 3;
      // Odd batches get 0x10 set, which is the flag the reference loop checks before its second
      // LOD test.
      batch.key.command_flags = 0x60 | (b % 2 ? 0x10 : 0);
      batch.instance_offset = b * kPerBatch;
      batch.instance_count = kPerBatch;
      batch.index_count = 36;
      ordered.push_back(b);
      for (int32_t i = 0; i < kPerBatch; ++i)
        lists.push_back(int32_t(rng() % kHandles));
    }
    for (int32_t h = 0; h < kHandles; ++h) {
      handle_to_row.push_back(h);
      // Four splits, fade and changed bits: about a third culled.
      visibility.push_back(rng() % 3 == 0 ? 0 : uint8_t((rng() % 15 + 1) << 2 | rng() % 4));
      lod.push_back(uint8_t(rng() % 3 | (rng() % 8 == 0 ? 0x40 : 0)));
      fade.push_back(rng() % 4 == 0 ? uint8_t(rng() % 255) : 255);
    }
    // 400000/64 + 1 = 6251 words, enough for one bit per handle row.
    flip.resize(kHandles / 64 + 1);
    for (uint64_t& w : flip)
      w = uint64_t(rng()) << 32 | rng();
    bounds.resize(kHandles);
    // Both lists point into this scene's vectors, so the scene must outlive every job that reads
    // them. The static accessor below guarantees this.
    batch_list = {batches.data(), kBatches, kBatches, 0, 0};
    range_list = {ranges.data(), 4, 4, 0, 0};
  }
};

CommandBenchScene& CommandScene() {
  static CommandBenchScene scene;
  return scene;
}

void BM_CountOutputEmit(benchmark::State& state) {
  CommandBenchScene& s = CommandScene();
  engine::Engine& e = StandIn();
  const engine::ParallelOptions options = {.threads = int(state.range(0)), .chunk = 64};
  // One slot per instance entry, so the per-command key and instance arrays can hold every entry
  // even if none is culled.
  const int32_t capacity = kBatches * kPerBatch;
  // Scratch arrays are allocated once, outside the timed loop. Each iteration overwrites them
  // through the three jobs.
  std::vector<int32_t> first_command(kBatches), command_count(kBatches), first_output(kBatches);
  std::vector<int16_t> keys(capacity);
  std::vector<int32_t> instances(capacity), first_slot(capacity);
  std::vector<DrawRangeOutputRecord> range_outputs(4);
  // Forces the 256 MiB arena to be built and touched before timing starts, so that cost does not
  // land in the first iteration.
  Arena();
  for (auto _ : state) {
    // Reset every iteration, because the count job accumulates into it through command_counter.
    int32_t counter = 0;
    DrawCommandCountData count = {};
    count.split_count = 4;
    count.fade_bit = count.changed_bit = 1;
    count.batches = &s.batch_list;
    count.instance_lists = View(s.lists);
    count.handle_to_row = View(s.handle_to_row);
    count.flip_bits = View(s.flip);
    count.visibility = View(s.visibility);
    count.lod = View(s.lod);
    count.first_command = View(first_command);
    count.command_count = View(command_count);
    count.command_counter = ArrayView{&counter, 1, 0};
    count.command_keys = View(keys);
    count.command_instances = View(instances);
    count.statistics_base = -1;
    // Count runs in parallel over batches. The output job reads its first_command and
    // command_count, and emit reads the output job's first_output_command and first_visible_slot.
    // So the three phases must run in this order.
    e.RunParallelFor(e.EntryAddress("DrawCommandCountJob"), &count, kBatches, options);

    DrawOutputRecord output = {};
    output.ranges = range_outputs.data();
    DrawCommandOutputData out = {};
    out.ranges = &s.range_list;
    out.range_ordered_batches = View(s.ordered);
    out.first_command = View(first_command);
    out.command_count = View(command_count);
    out.command_instances = View(instances);
    out.first_output_command = View(first_output);
    out.first_visible_slot = View(first_slot);
    out.output = &output;
    auto output_job = e.Entry<void (*)(DrawCommandOutputData*)>("DrawCommandOutputJob");
    // The output job runs as one call rather than a parallel-for. It is reached through a typed
    // entry and run inside e.Run.
    e.Run([&] { output_job(&out); });

    DrawCommandEmitData emit = {};
    emit.split_count = 4;
    emit.fade_bit = emit.changed_bit = 1;
    emit.batches = &s.batch_list;
    emit.instance_lists = View(s.lists);
    emit.handle_to_row = View(s.handle_to_row);
    emit.flip_bits = View(s.flip);
    emit.world_bounds = View(s.bounds);
    emit.visibility = View(s.visibility);
    emit.lod = View(s.lod);
    emit.fade = View(s.fade);
    emit.first_command = View(first_command);
    emit.command_count = View(command_count);
    emit.first_output_command = View(first_output);
    emit.command_keys = View(keys);
    emit.first_visible_slot = View(first_slot);
    emit.command_instances = View(instances);
    emit.output = &output;
    IndirectResult none = {};
    emit.indirect_result = &none;
    e.RunParallelFor(e.EntryAddress("DrawCommandEmitJob"), &emit, kBatches, options);
    // Keeps the emitted result observable, so the three jobs' work cannot be dropped as unused.
    benchmark::DoNotOptimize(output.visible[0]);
    // The next frame reuses the same arena bytes from offset 0.
    Arena().used = 0;  // the engine takes the frame's output back
  }
  // The rate counts all million entries per iteration, culled ones included, so it matches the
  // reference benchmark's counter.
  state.counters["instance_entries_per_s"] =
      benchmark::Counter(double(kBatches) * kPerBatch * state.iterations(), benchmark::Counter::kIsRate);
}

// The textbook way: one (batch, key, instance) tuple per accepted instance, sorted; runs give the
// commands, a prefix sum their first slots, and the sorted tuples the entries.
void BM_SortRunLengthPrefixSum(benchmark::State& state) {
  CommandBenchScene& s = CommandScene();
  std::vector<std::tuple<int32_t, int32_t, int32_t>> tuples;
  std::vector<int32_t> command_first, command_count;
  std::vector<uint32_t> entries;
  for (auto _ : state) {
    // clear keeps capacity, so after the first iteration the tuple vector no longer reallocates.
    tuples.clear();
    for (int32_t b = 0; b < kBatches; ++b) {
      const DrawBatchRecord& batch = s.batches[b];
      for (int32_t i = 0; i < batch.instance_count; ++i) {
        const int32_t h = s.lists[batch.instance_offset + i];
        const uint32_t v = s.visibility[h];
        if (!v) continue;
        const int32_t c = s.lod[h], t = batch.key.lod_level;
        // An entry passes when the batch accepts all levels (t < 0) or the low six bits of lod
        // equal t. Otherwise a 0x10 batch also accepts lod ≥ 64 when (c&0x3f)+(c>>6)-2 equals t.
        // For example, c = 0x42 gives 2+1-2 = 1 and passes a level-1 batch.
        if (t >= 0 && (c & 0x3f) != t &&
            (!(batch.key.command_flags & 0x10) || c < 64 || (c & 0x3f) + (c >> 6) - 2 != t)) {
          continue;
        }
        const int32_t row = s.handle_to_row[h];  // the flip bit belongs to the instance row
        // The key shifts visibility left one bit and puts the row's flip bit at bit 0. For
        // example, v = 53 with flip set gives 107, and the mask keeps 7 bits.
        const uint32_t key = (v << 1 | uint32_t(s.flip[row >> 6] >> (row & 63) & 1)) & 127;
        tuples.emplace_back(b, int32_t(key), h);
      }
    }
    // Sorting orders tuples by batch, then key, then handle, so equal (batch, key) pairs become
    // adjacent runs.
    std::sort(tuples.begin(), tuples.end());
    command_first.clear();
    command_count.clear();
    for (size_t i = 0; i < tuples.size(); ++i) {
      // A new command starts at index 0 or wherever the batch or key changes. Each entry then
      // increments the current run's count.
      if (i == 0 || std::get<0>(tuples[i]) != std::get<0>(tuples[i - 1]) ||
          std::get<1>(tuples[i]) != std::get<1>(tuples[i - 1])) {
        command_first.push_back(int32_t(i));
        command_count.push_back(0);
      }
      command_count.back()++;
    }
    int32_t sum = 0;
    // The run starts are rewritten from the counts. Runs of 3 and 5 give firsts 0 and 3 either
    // way. The count index comes from the pointer difference into command_first.
    for (int32_t& first : command_first) {  // prefix sum of the counts gives the same first slots
      first = sum;
      sum += command_count[&first - command_first.data()];
    }
    entries.resize(tuples.size());
    for (size_t i = 0; i < tuples.size(); ++i)
      entries[i] = uint32_t(std::get<2>(tuples[i]) >> 1);
    benchmark::DoNotOptimize(entries.data());
  }
  state.counters["instance_entries_per_s"] =
      benchmark::Counter(double(kBatches) * kPerBatch * state.iterations(), benchmark::Counter::kIsRate);
}

// ---- Transform changes ----------------------------------------------------------------------------

constexpr int32_t kMoving = 100000;

struct TransformBenchScene {
  // row_to_slot maps four consecutive rows to one slot, and slot_to_row is the identity over 25000
  // slots. So the shared local bounds of row 13 are local[3].
  std::vector<int32_t> items, handle_to_row, row_to_slot, slot_to_row, out;
  std::vector<InstanceMatrix> matrices;
  std::vector<CullingFlags> flags;
  std::vector<Bounds> local, world;
  std::vector<uint64_t> changed, flip;
  std::vector<PackedMatrix> out_matrices;
  std::vector<std::array<float, 4>> spheres;

  TransformBenchScene() {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int32_t i = 0; i < kMoving; ++i) {
      items.push_back(i);
      handle_to_row.push_back(i);
      row_to_slot.push_back(i / 4);
      InstanceMatrix m;
      for (float& v : m.m)
        v = u(rng);
      // The matrices are column-major with translation at 12..14. This clears the projective row
      // so each matrix is affine.
      m.m[3] = m.m[7] = m.m[11] = 0, m.m[15] = 1;
      matrices.push_back(m);
    }
    for (int32_t r = 0; r < kMoving / 4; ++r) {
      slot_to_row.push_back(r);
      flags.push_back({0, 0});
      local.push_back({{u(rng), u(rng), u(rng)}, {1, 2, 3}});
    }
    world.resize(kMoving);
    // 100000/64 + 1 = 1563 words, covering one bit per row.
    changed.resize(kMoving / 64 + 1);
    flip.resize(kMoving / 64 + 1);
    out.resize(kMoving);
    out_matrices.resize(kMoving);
    spheres.resize(kMoving);
  }
};

TransformBenchScene& TransformScene() {
  static TransformBenchScene scene;
  return scene;
}

void BM_TransformChangeBoundsJob(benchmark::State& state) {
  TransformBenchScene& s = TransformScene();
  engine::Engine& e = StandIn();
  for (auto _ : state) {
    // Reset every iteration. output_capacity equals kMoving, so every item has room.
    int32_t counter = 0;
    TransformChangeBoundsData data = {};
    data.spheres = 1;
    data.item_instances = View(s.items);
    data.matrices = data.second_matrices = s.matrices.data();
    data.output_counter = &counter;
    data.output_capacity = kMoving;
    data.chain = {View(s.handle_to_row), View(s.row_to_slot), View(s.slot_to_row)};
    data.culling_flags = View(s.flags);
    data.local_bounds = View(s.local);
    data.world_bounds = View(s.world);
    data.changed_bits = View(s.changed);
    data.flip_bits = View(s.flip);
    data.out_instances = s.out.data();
    data.out_matrices = s.out_matrices.data();
    // Reinterprets the array<float,4> storage as rows of four floats for the job's output pointer.
    data.out_spheres = reinterpret_cast<float(*)[4]>(s.spheres.data());
    e.RunParallelFor(e.EntryAddress("TransformChangeBoundsJob"), &data, kMoving,
                     {.threads = int(state.range(0)), .chunk = 64});
    // Forces the job's writes to count as observable, so the timed loop is not elided.
    benchmark::ClobberMemory();
  }
  state.counters["items_per_s"] = benchmark::Counter(double(kMoving) * state.iterations(), benchmark::Counter::kIsRate);
}

// The same work in one plain loop: bounds, packed matrix, sphere, changed and flip bits.
void BM_TransformScalarLoop(benchmark::State& state) {
  TransformBenchScene& s = TransformScene();
  for (auto _ : state) {
    for (int32_t i = 0; i < kMoving; ++i) {
      // This follows the same handle → row → slot → row chain that the job receives, to find the
      // shared local bounds.
      const int32_t row = s.handle_to_row[s.items[i]];
      const int32_t shared = s.slot_to_row[s.row_to_slot[row]];
      const float* m = s.matrices[i].m;
      const Bounds& l = s.local[shared];
      Bounds& w = s.world[row];
      for (int r = 0; r < 3; ++r) {
        // The center is the affine transform of the local center. The extents are the sum of
        // |column entry| × local extent, which bounds the rotated box. For example, m[0] = -0.5,
        // m[4] = 0.2, m[8] = 0 with extents {1,2,3} give 0.9.
        w.center[r] = m[r] * l.center[0] + m[4 + r] * l.center[1] + m[8 + r] * l.center[2] + m[12 + r];
        w.extents[r] =
            std::fabs(m[r]) * l.extents[0] + std::fabs(m[4 + r]) * l.extents[1] + std::fabs(m[8 + r]) * l.extents[2];
      }
      // Packs each of the 4 columns into 3 floats, dropping the projective row, for 12 floats in
      // all.
      for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 3; ++r)
          s.out_matrices[i].m[c * 3 + r] = m[c * 4 + r];
      s.out[i] = s.items[i];
      // The sphere's radius is the length of the world extents, so the sphere encloses the box.
      s.spheres[i] = {
          w.center[0], w.center[1], w.center[2],
          std::sqrt(w.extents[0] * w.extents[0] + w.extents[1] * w.extents[1] + w.extents[2] * w.extents[2])};
      // Determinant of the upper 3×3. A negative value sets the row's flip bit, and otherwise the
      // bit is cleared. The changed bit is set for every row. Row 130 lands in word 2, bit 2.
      const float det = m[0] * (m[5] * m[10] - m[9] * m[6]) - m[4] * (m[1] * m[10] - m[9] * m[2]) +
                        m[8] * (m[1] * m[6] - m[5] * m[2]);
      const uint64_t bit = uint64_t(1) << (row & 63);
      s.changed[row >> 6] |= bit;
      s.flip[row >> 6] = det < 0 ? s.flip[row >> 6] | bit : s.flip[row >> 6] & ~bit;
    }
    benchmark::ClobberMemory();
  }
  state.counters["items_per_s"] = benchmark::Counter(double(kMoving) * state.iterations(), benchmark::Counter::kIsRate);
}

// The argument is the thread count read by state.range(0). Real time is measured because the work
// spreads over threads, and the main thread's CPU time would miss the workers.
#define KS_THREADS ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_CountOutputEmit) KS_THREADS;
// The reference loops take no thread argument and always run on one thread.
BENCHMARK(BM_SortRunLengthPrefixSum)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransformChangeBoundsJob) KS_THREADS;
BENCHMARK(BM_TransformScalarLoop)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ks::jobs::KS_VARIANT_NS

// Supplies main, which runs every registered benchmark.
BENCHMARK_MAIN();
