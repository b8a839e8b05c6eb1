// Side by side in one run:
// - batch registration of 100k renderers x 2 slots x 3 LOD levels through the exported job, against
//   the same work (same columns, same keys, same hash and equality, the same three lists, the same
//   instance-list reserve) on std::unordered_map and absl::flat_hash_map, teardown untimed on both;
// - batch ordering plus the instance scatter of 1M records at 8 threads, against a sequential
//   counting sort that looks the batches up in the same map, and one that is handed the batch
//   indices.
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "draw/batch_order.h"
#include "draw/draw_access.h"
#include "engine.h"
#include "linked_library.h"
#include "renderer_columns.h"

namespace {

using namespace ks::jobs;
using namespace ks::jobs::KS_VARIANT_NS;
using ks::engine::Engine;
using ks::engine::LinkedLibrary;
using ks::jobs::test::RendererColumns;
using ks::jobs::test::ViewOf;

// kThreads is the engine's thread index count, the number of per-thread free-list heads in each
// map record made here, and the thread count passed when the scatter input fills its maps.
constexpr int32_t kThreads = 8;
// With these sizes each registration run makes 100000 x 2 x 3 x 1 = 600000 instance records, one
// per renderer, slot and level, which is the item count both registration benchmarks report.
constexpr int32_t kRenderers = 100000, kMeshes = 5000, kMaterials = 200, kLevels = 3, kSubMeshes = 2;

// The engine's tracked allocation as a release engine serves it: plain aligned blocks (the stand-in's
// own allocator fills every fresh block with a pattern, which a reference on std::allocator skips).
void* PlainMallocTracked(uint64_t size, uint32_t alignment, uint32_t, int32_t, const void*) {
  // Alignments under 16 are raised to 16, so every block is at least 16-byte aligned.
  if (alignment < 16) alignment = 16;
  // aligned_alloc takes a size that is a multiple of the alignment, so the size is rounded up: 100
  // bytes at alignment 64 become 128.
  return aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}
// Blocks from aligned_alloc go back through free; the second argument is not used.
void PlainFreeTracked(void* block, uint32_t) { free(block); }

Engine& TheEngine() {
  // The library and the engine are built on the first call only, and the engine is never deleted,
  // so every benchmark in the run shares one initialised engine.
  static LinkedLibrary library(LinkedLibrary::Choice::Processor);
  static Engine* engine = [] {
    auto* e = new Engine(library);
    e->SetThreadIndexCount(kThreads);
    // Both hooks are set before Initialize, which binds them; FreeMap and FreeList below release
    // blocks with plain free, matching these hooks.
    e->SetHook("Engine.Memory::MallocTracked", reinterpret_cast<void*>(&PlainMallocTracked));
    e->SetHook("Engine.Memory::FreeTracked", reinterpret_cast<void*>(&PlainFreeTracked));
    e->Initialize();
    return e;
  }();
  return *engine;
}

// 100k renderers of one instance each over 5000 meshes of 3 levels and 2 sub-meshes.
struct Columns : RendererColumns {
  // Renderer r uses mesh r % 5000 and materials (7r) % 200 and (13r + 1) % 200 for its two slots,
  // so renderer 1 draws mesh 1 with materials 7 and 14, and its one instance is handle 2.
  Columns() {
    for (int32_t r = 0; r < kRenderers; ++r) {
      sort_id.push_back(r);
      group.push_back(r % 3);
      lightmap.push_back(0xffff);
      priority.push_back(r % 8);
      mesh_index.push_back(r % kMeshes);
      mask.push_back(1);
      flags.push_back(0x1000);
      first_sub_mesh.push_back(0);
      slot_count.push_back(kSubMeshes);
      // first_slot is read before this renderer's two slot pushes, so renderer r's slots sit at 2r
      // and 2r + 1.
      first_slot.push_back(int32_t(slot_material.size()));
      slot_material.push_back((r * 7) % kMaterials);
      slot_material.push_back((r * 13 + 1) % kMaterials);
      first_instance.push_back(r);
      instance_count.push_back(1);
      handles.push_back(2 * r);
    }
    // Each mesh gets 2 x 3 = 6 descriptors with first_index 0 to 5 and three indices each; their
    // topology stays zero from the value-initialisation.
    for (int32_t m = 0; m < kMeshes; ++m) {
      mesh_id.push_back(1000 + m);
      mesh_lod.push_back(MeshLodRecord{kLevels, 1.0f, 0.0f});
      sub_mesh_count.push_back(kSubMeshes);
      first_descriptor.push_back(int32_t(descriptors.size()));
      for (int32_t d = 0; d < kSubMeshes * kLevels; ++d) {
        SubMeshDrawDescriptor descriptor = {};
        descriptor.first_index = d;
        descriptor.index_count = 3;
        descriptors.push_back(descriptor);
      }
    }
    // Material k has flags k % 16, so odd materials have bit 0 set and, in the reference, put the
    // renderer's sort id into their draw keys.
    for (int32_t k = 0; k < kMaterials; ++k) {
      material_ids.push_back(500 + k);
      material_flags.push_back(k % 16);
    }
    PointTables();
  }
};

const Columns& TheColumns() {
  static const Columns columns;
  return columns;
}

// The engine is brought up here so its hooks are in place before any job grows a map; the zeroed
// record, empty free-list heads and bucket_mask -1 leave the map holding no key.
ConcurrentHashMapData* NewMap() {
  const uint64_t bytes = ConcurrentMapRecordBytes(kThreads);
  TheEngine();
  auto* map = static_cast<ConcurrentHashMapData*>(PlainMallocTracked(bytes, 64, kAllocatorPersistent, 1, nullptr));
  std::memset(map, 0, bytes);
  for (int32_t t = 0; t < kThreads; ++t)
    *FreeListHead(map, t) = kFreeListEmpty;
  map->bucket_mask = -1;
  return map;
}

void FreeMap(ConcurrentHashMapData* map) {
  free(map->values);
  free(map);
}

void FreeList(GrowableList* list) {
  free(list->elements);
  *list = GrowableList{nullptr, 0, 0, kAllocatorPersistent, 0};
}

using RegistrationFn = void (*)(uint32_t, const ArrayView*, const RendererDrawTables*, const MapHandle*,
                                const MapHandle*, const MapHandle*, const MapHandle*, GrowableList*, const MapHandle*,
                                GrowableList*, GrowableList*);

// Each timed iteration starts from five fresh maps and three empty lists, so every run registers
// all 600000 records from scratch; maps[0] to maps[3] are the mesh, material-key, material-flags
// and range maps and maps[4] the batch map, in the job's argument order.
void BM_Registration_Job(benchmark::State& state) {
  Engine& engine = TheEngine();
  Columns& columns = const_cast<Columns&>(TheColumns());
  auto job = engine.Entry<RegistrationFn>("DrawBatchRegistrationJob");
  ArrayView handles = ViewOf(columns.handles);
  for (auto _ : state) {
    MapHandle maps[5];
    for (MapHandle& h : maps)
      h = MapHandle{NewMap(), kAllocatorPersistent, 0};
    GrowableList ranges = {nullptr, 0, 0, kAllocatorPersistent, 0}, batches = ranges, instances = ranges;
    job(0, &handles, &columns.tables, &maps[0], &maps[1], &maps[2], &maps[3], &ranges, &maps[4], &batches, &instances);
    benchmark::DoNotOptimize(instances.length);
    // Counters and teardown run with the clock paused, as in the reference, so only registration
    // and its own allocations are timed.
    state.PauseTiming();
    state.counters["batches"] = batches.length;
    state.counters["records"] = instances.length;
    state.counters["batch_map_capacity"] = maps[4].map->capacity;
    for (MapHandle& h : maps)
      FreeMap(h.map);
    FreeList(&ranges), FreeList(&batches), FreeList(&instances);
    state.ResumeTiming();
  }
  // One item per renderer, slot and level: 600000 per iteration, the same figure the reference
  // reports.
  state.SetItemsProcessed(state.iterations() * int64_t(kRenderers) * kSubMeshes * kLevels);
}

// Adapters so the standard maps hash and compare keys with the same functions the job's maps use.
struct DrawKeyHasher {
  size_t operator()(const DrawKey& key) const { return DrawKeyHash(key); }
};
struct DrawKeyEq {
  bool operator()(const DrawKey& a, const DrawKey& b) const { return DrawKeysEqual(a, b); }
};
struct RangeKeyHasher {
  size_t operator()(const RangeKey& key) const { return RangeKeyHash(key); }
};
struct RangeKeyEq {
  bool operator()(const RangeKey& a, const RangeKey& b) const { return RangeKeysEqual(a, b); }
};

// The registration's work on standard containers: the same column reads, keys and records
// (empty mesh, material-key and flags maps read as in the job: column 29 gives the flags). It gets
// the reserve the job gets: the instance list sized once from a counting pass over the renderers.
// Both sides stop the clock for their teardown.
template <template <typename...> class Map>
void BM_Registration_Reference(benchmark::State& state) {
  const Columns& c = TheColumns();
  struct Tables {
    Map<RangeKey, int32_t, RangeKeyHasher, RangeKeyEq> range_map;
    Map<DrawKey, int32_t, DrawKeyHasher, DrawKeyEq> batch_map;
    std::vector<DrawRangeRecord> ranges;
    std::vector<DrawBatchRecord> batches;
    std::vector<DrawInstanceRecord> instances;
  };
  for (auto _ : state) {
    // Tables is made inside the timed region and deleted with the clock paused, so building the
    // maps and vectors is timed but tearing them down is not.
    auto* t = new Tables;
    auto& [range_map, batch_map, ranges, batches, instances] = *t;
    int64_t records = 0;
    // Counting pass: the sum of slots x levels x instances over renderers is 100000 x 2 x 3 x 1 =
    // 600000, the count the instance list is then reserved for.
    for (int32_t r = 0; r < kRenderers; ++r) {
      const int32_t levels = c.mesh_lod[size_t(c.mesh_index[size_t(r)])].level_count;
      records += int64_t(c.slot_count[size_t(r)]) * levels * c.instance_count[size_t(r)];
    }
    instances.reserve(size_t(GrowableListCapacityFor(int32_t(records))));
    for (int32_t r = 0; r < kRenderers; ++r) {
      const int32_t m = c.mesh_index[size_t(r)];
      const int32_t levels = c.mesh_lod[size_t(m)].level_count;
      const int32_t first = c.first_slot[size_t(r)];
      const uint32_t flags = c.flags[size_t(r)];
      int32_t kept[kSubMeshes];
      // indirect is ANDed over the slots: a slot keeps it if its material flags have bit 2 set,
      // otherwise only if its level-0 descriptor, at first_descriptor + i x levels, has a topology
      // other than 2. Every descriptor here has topology 0, so indirect stays true.
      bool indirect = true;
      for (int32_t i = 0; i < c.slot_count[size_t(r)]; ++i) {
        kept[i] = c.material_flags[size_t(c.slot_material[size_t(first + i)])];
        const auto& d = c.descriptors[size_t(c.first_descriptor[size_t(m)] + i * levels)];
        indirect = indirect && ((kept[i] & 4) ? true : d.topology != 2);
      }
      // With flags 0x1000 the shifts below give mode_a (0x1000 >> 15) & 3 = 0, mode_b (0x1000 >>
      // 10) & 3 = 0 and flag_bit 0, so ranges differ only by group r % 3 and priority r % 8: 24
      // ranges in all.
      RangeKey range = {};
      range.group = uint8_t(c.group[size_t(r)]);
      range.mask = c.mask[size_t(r)];
      range.mode_a = int32_t((flags >> 15) & 3);
      range.mode_b = int32_t((flags >> 10) & 3);
      range.flag_bit = uint8_t((flags >> 1) & 1);
      range.priority = c.priority[size_t(r)];
      range.indirect_allowed = indirect;
      // try_emplace offers the next list position as the value, and the record is appended only
      // when the key is new, so each map value equals its record's index in ranges.
      auto [range_it, range_added] = range_map.try_emplace(range, int32_t(ranges.size()));
      if (range_added) ranges.push_back(DrawRangeRecord{range, 0, 0});
      const int32_t range_index = range_it->second;
      for (int32_t i = 0; i < c.slot_count[size_t(r)]; ++i) {
        // mesh_key and material_key are left zero. command_flags carry material-flag bits 1, 0 and
        // 3 into bits 1, 3 and 4 over 0x60: flags 5 give 0x60 | 0 | 8 | 0 = 0x68.
        DrawKey key = {};
        key.sub_mesh = i;
        key.command_flags = 0x60 | (kept[i] & 2) | ((kept[i] & 1) << 3) | ((kept[i] & 8) << 1);
        // An odd material flag puts the sort id into the key, so those batches belong to one
        // renderer; even flags give a sort value of 0, and renderers with the same range, sub-mesh
        // and flags share batches.
        key.sort_value = (kept[i] & 1) ? c.sort_id[size_t(r)] : 0;
        key.component_flags = 1;
        key.range = range;
        key.lightmap = c.lightmap[size_t(r)];
        for (int32_t l = 0; l < levels; ++l) {
          key.lod_level = l;
          // Same index scheme as the range map; a new batch copies the descriptor of sub-mesh i at
          // level l, which sits at first_descriptor + i x levels + l.
          auto [it, added] = batch_map.try_emplace(key, int32_t(batches.size()));
          if (added) {
            const auto& d = c.descriptors[size_t(c.first_descriptor[size_t(m)] + i * levels + l)];
            batches.push_back(DrawBatchRecord{key, 0, 0, d.topology, uint32_t(d.base_vertex), uint32_t(d.first_index),
                                              uint32_t(d.index_count)});
          }
          DrawBatchRecord& batch = batches[size_t(it->second)];
          // A range counts a batch the first time that batch gets an instance; a new batch starts
          // at zero, so this happens on the pass that created it.
          if (batch.instance_count == 0) ++ranges[size_t(range_index)].batch_count;
          batch.instance_count += 1;
          instances.push_back(DrawInstanceRecord{key, c.handles[size_t(r)]});
        }
      }
    }
    benchmark::DoNotOptimize(instances.data());
    state.PauseTiming();
    state.counters["batches"] = double(batches.size());
    state.counters["records"] = double(instances.size());
    delete t;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kRenderers) * kSubMeshes * kLevels);
}

// Both aliases fit the template template parameter Map, so one reference body runs on both
// containers.
template <typename K, typename V, typename H, typename E>
using StdMap = std::unordered_map<K, V, H, E>;
template <typename K, typename V, typename H, typename E>
using AbslMap = absl::flat_hash_map<K, V, H, E>;

// ---- Ordering and scatter -----------------------------------------------------------------------

constexpr int32_t kRecords = 1 << 20, kBatches = 30000, kRanges = 48;

// Built once, on first use, and shared by the job and both references, so all three order and
// scatter the same 1 << 20 = 1048576 records over 30000 batches in 48 ranges.
struct ScatterInput {
  MapHandle range_map, batch_map;
  GrowableList ranges = {nullptr, 0, 0, kAllocatorPersistent, 0}, batches = ranges, instances = ranges;
  std::vector<int32_t> batch_of_record;

  ScatterInput() {
    range_map = MapHandle{NewMap(), kAllocatorPersistent, 0};
    batch_map = MapHandle{NewMap(), kAllocatorPersistent, 0};
    // The fixed seed makes the random materials, range priorities and record batches the same in
    // every run.
    std::mt19937 rng(3);
    const int32_t threads = kThreads;
    GrowableListResize(&ranges, kRanges, sizeof(DrawRangeRecord), 2);
    GrowableListResize(&batches, kBatches, sizeof(DrawBatchRecord), 2);
    GrowableListResize(&instances, kRecords, sizeof(DrawInstanceRecord), 2);
    auto* range_records = static_cast<DrawRangeRecord*>(ranges.elements);
    auto* batch_records = static_cast<DrawBatchRecord*>(batches.elements);
    for (int32_t r = 0; r < kRanges; ++r) {
      range_records[r] = DrawRangeRecord{};
      // Range r's key is all zero except its priority r, so a batch key whose range priority is p
      // names range p; the counting sort below uses the priority as the range index for this
      // reason.
      range_records[r].key.priority = r;
      ConcurrentMapAddGrowing<RangeKeys>(range_map.map, range_records[r].key, &r, kAllocatorPersistent, threads);
    }
    for (int32_t b = 0; b < kBatches; ++b) {
      DrawBatchRecord& batch = batch_records[b];
      batch = DrawBatchRecord{};
      // mesh_key = b makes every batch key distinct, so the batch map ends with 30000 entries
      // whose values are the batch indices.
      batch.key.mesh_key = b;
      batch.key.material_key = int32_t(rng() % 200);
      batch.key.range.priority = int32_t(rng() % kRanges);
      // batch_count is tallied per range as batches are drawn, so the 48 counts sum to 30000.
      ++range_records[batch.key.range.priority].batch_count;
      ConcurrentMapAddGrowing<DrawKeys>(batch_map.map, batch.key, &b, kAllocatorPersistent, threads);
    }
    auto* records = static_cast<DrawInstanceRecord*>(instances.elements);
    for (int32_t i = 0; i < kRecords; ++i) {
      // Each record picks a random batch and its instance count is tallied, so the 30000 counts
      // sum to kRecords; batch_of_record keeps the pick for the reference that is handed the
      // batches.
      const int32_t b = int32_t(rng() % kBatches);
      ++batch_records[b].instance_count;
      records[i] = DrawInstanceRecord{batch_records[b].key, i};
      batch_of_record.push_back(b);
    }
  }
};

ScatterInput& TheScatterInput() {
  // Allocated once and never freed, like the engine.
  static ScatterInput* input = new ScatterInput();
  return *input;
}

void BM_OrderAndScatter_Job(benchmark::State& state) {
  Engine& engine = TheEngine();
  ScatterInput& in = TheScatterInput();
  auto sort = engine.Entry<void (*)(DrawBatchRangeSortJobData*)>("DrawBatchRangeSortJob");
  void* scatter = engine.EntryAddress("DrawInstanceScatterJob");
  // ordered holds one slot per batch and lists one per record; counters has 16 ints per batch.
  std::vector<int32_t> ordered(kBatches), counters(size_t(16) * kBatches), lists(kRecords);
  // threads comes from the benchmark argument, 1 or 8; 1048576 records in chunks of 4096 make 256
  // chunks.
  const ks::engine::ParallelOptions options{.threads = int(state.range(0)), .chunk = 4096, .deterministic = false};
  for (auto _ : state) {
    // The counters are zeroed before each run so every iteration starts from the same state; the
    // byte count is 4 per int32_t.
    std::memset(counters.data(), 0, counters.size() * 4);
    DrawBatchRangeSortJobData sort_data = {in.range_map, &in.ranges, &in.batches, ViewOf(ordered)};
    // The range sort and then the scatter both run inside the timed loop, so the measured time
    // covers ordering and scattering together.
    sort(&sort_data);
    DrawInstanceScatterJobData data = {in.batch_map, &in.instances, &in.batches, ViewOf(counters), 0, ViewOf(lists)};
    engine.RunParallelFor(scatter, &data, kRecords, options);
    benchmark::DoNotOptimize(lists.data());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// Sequential counting sort of the records by batch, batches ordered by range; `lookup` says
// whether each record's batch is found through the map (as the job does) or handed over.
void CountingSortReference(benchmark::State& state, bool lookup) {
  ScatterInput& in = TheScatterInput();
  const auto* ranges = static_cast<const DrawRangeRecord*>(in.ranges.elements);
  const auto* batches = static_cast<const DrawBatchRecord*>(in.batches.elements);
  const auto* records = static_cast<const DrawInstanceRecord*>(in.instances.elements);
  std::vector<int32_t> first_slot(kRanges), fill(kRanges), ordered(kBatches), offset(kBatches), next(kBatches),
      lists(kRecords);
  for (auto _ : state) {
    // first_slot is the exclusive prefix sum of the ranges' batch counts: if range 0 has 620
    // batches, range 1's batches start at slot 620. fill is reset so each iteration rebuilds the
    // order.
    int32_t sum = 0;
    for (int32_t r = 0; r < kRanges; ++r)
      first_slot[size_t(r)] = sum, sum += ranges[r].batch_count, fill[size_t(r)] = 0;
    // Batches go to their range's next free slot in index order, so within a range the order is
    // ascending batch index.
    for (int32_t b = 0; b < kBatches; ++b) {
      const int32_t r = batches[b].key.range.priority;
      ordered[size_t(first_slot[size_t(r)] + fill[size_t(r)]++)] = b;
    }
    // offset is the prefix sum of instance counts in that order; the counts total kRecords, so the
    // scatter fills lists exactly.
    sum = 0;
    for (int32_t s = 0; s < kBatches; ++s)
      offset[size_t(ordered[size_t(s)])] = sum, sum += batches[ordered[size_t(s)]].instance_count;
    // next counts the records placed per batch and restarts at zero each iteration, or later
    // iterations would write past each batch's share of lists.
    std::memset(next.data(), 0, next.size() * 4);
    for (int32_t i = 0; i < kRecords; ++i) {
      int32_t b = in.batch_of_record[size_t(i)];
      // With lookup the batch index comes from the record's key through the batch map, as in the
      // job; without it the pick stored when the input was built is used, which times the sort and
      // scatter alone.
      if (lookup) b = BatchIndexOf(in.batch_map.map, records[i].key, kBatches);
      lists[size_t(offset[size_t(b)] + next[size_t(b)]++)] = records[i].handle;
    }
    benchmark::DoNotOptimize(lists.data());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_OrderAndScatter_SequentialCountingSort(benchmark::State& state) { CountingSortReference(state, true); }
void BM_OrderAndScatter_SequentialCountingSortGivenBatches(benchmark::State& state) {
  CountingSortReference(state, false);
}

BENCHMARK(BM_Registration_Job)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Registration_Reference, StdMap)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Registration_Reference, AbslMap)->Unit(benchmark::kMillisecond);
// Arg(1) and Arg(8) run the job at one and eight threads, with real time reported since the work
// is spread over threads.
BENCHMARK(BM_OrderAndScatter_Job)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
// The sequential references report real time too, so they compare directly with the job's figures.
BENCHMARK(BM_OrderAndScatter_SequentialCountingSort)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OrderAndScatter_SequentialCountingSortGivenBatches)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
