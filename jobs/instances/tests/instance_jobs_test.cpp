// Instance lifecycle jobs through the stand-in engine: the Part's cases, a long random run checked
// against a reference model after every step, and both variants giving the same results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "engine.h"
#include "instances/instance_rows.h"
#include "linked_library.h"

namespace ks::jobs::test {
namespace {

using namespace KS_VARIANT_NS;
using engine::Engine;
using engine::LinkedLibrary;

constexpr int32_t kRows = 2048;
constexpr int32_t kThreads = 4;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int32_t kRandomSteps = 2000;  // the model check after every step is slow under the sanitizers
#else
constexpr int32_t kRandomSteps = 10000;
#endif

// Every table the jobs touch, owned by the test as the engine would own them.
struct World {
  Engine& engine;
  int32_t count = 0, shared_count = 0, byte_count = 0;
  int32_t counters[3] = {};
  GrowableList free_ids[3] = {};
  std::vector<int32_t> row_to_handle, row_to_shared_slot, column_i32;
  std::vector<uint64_t> bits[4];
  std::vector<uint8_t> column_24;
  std::vector<int32_t> column_pair;
  std::vector<int32_t> row_to_slot, row_to_key, s_a, s_d, s_f, refcount;
  std::vector<MaterialIdList> materials;
  std::vector<uint8_t> s_b, s_e;
  std::vector<uint16_t> s_c;
  std::vector<uint8_t> byte_lists[2];
  GrowableList byte_list_values[2] = {};
  InstanceFreeLists free_lists = {};
  InstanceTables tables = {};
  SharedInstanceTables shared = {};
  InstanceByteColumns byte_columns = {};
  RendererInstanceMap renderer_map = {};
  ConcurrentHashMapData* byte_map = nullptr;

  explicit World(Engine& e) : engine(e) {
    row_to_handle.assign(kRows, 0x5a5a5a5a);
    row_to_shared_slot.assign(kRows, 0x5a5a5a5a);
    column_i32.assign(kRows, 0x5a5a5a5a);
    for (auto& b : bits)
      b.assign(kRows / 64, ~0ull);
    column_24.assign(kRows * 24, 0x5a);
    column_pair.assign(kRows * 2, 0x5a5a5a5a);
    for (auto* v : {&row_to_slot, &row_to_key, &s_a, &s_d, &s_f, &refcount})
      v->assign(kRows, 0x5a5a5a5a);
    MaterialIdList garbage;
    std::memset(&garbage, 0x5a, sizeof(garbage));  // a fresh row must never free this pointer
    materials.assign(kRows, garbage);
    s_b.assign(kRows * 24, 0x5a);
    s_e.assign(kRows * 12, 0x5a);
    s_c.assign(kRows, 0x5a5a);
    for (int k = 0; k < 3; ++k) {
      free_ids[k].allocator = kAllocatorPersistent;
      InstanceIdSource& source = k < 2 ? free_lists.handles[k] : free_lists.shared_slots;
      source = {&counters[k], 0, &free_ids[k], k < 2 ? k : 0, k < 2 ? 2 : 1};
    }
    tables = {&count,
              {nullptr, 0, 0, kAllocatorPersistent, 0},
              row_to_handle.data(),
              row_to_shared_slot.data(),
              bits[0].data(),
              reinterpret_cast<uint8_t(*)[24]>(column_24.data()),
              column_i32.data(),
              bits[1].data(),
              bits[2].data(),
              bits[3].data(),
              reinterpret_cast<int32_t(*)[2]>(column_pair.data())};
    shared = {&shared_count,
              {nullptr, 0, 0, kAllocatorPersistent, 0},
              row_to_slot.data(),
              row_to_key.data(),
              materials.data(),
              s_a.data(),
              reinterpret_cast<uint8_t(*)[24]>(s_b.data()),
              s_c.data(),
              s_d.data(),
              reinterpret_cast<uint8_t(*)[12]>(s_e.data()),
              s_f.data(),
              refcount.data()};
    renderer_map = {NewMap(0), kAllocatorPersistent, 0};
    byte_map = NewMap(0);
    for (int k = 0; k < 2; ++k) {
      byte_lists[k].assign(kRows, 0);
      byte_list_values[k] = {byte_lists[k].data(), kRows, kRows, 0, 0};
    }
    ConcurrentMapResize<IdentityKeys<int32_t, 48>>(byte_map, 4, 4, kAllocatorPersistent);
    const int32_t key = 1;
    ConcurrentMapAddGrowing<IdentityKeys<int32_t, 48>>(byte_map, key, byte_list_values, kAllocatorPersistent, kThreads);
    byte_columns = {&byte_count, 0, byte_map};
  }

  ConcurrentHashMapData* NewMap(int32_t capacity) {
    const uint64_t bytes = ConcurrentMapRecordBytes(kThreads);
    auto* map = static_cast<ConcurrentHashMapData*>(engine.allocators().Allocate(bytes, 64, kAllocatorPersistent));
    std::memset(map, 0, bytes);
    for (int32_t t = 0; t < kThreads; ++t)
      *FreeListHead(map, t) = kFreeListEmpty;
    map->bucket_mask = -1;
    if (capacity > 0) ConcurrentMapResize<RendererKeys>(map, capacity, capacity, kAllocatorPersistent);
    return map;
  }

  ~World() {
    for (ConcurrentHashMapData* map : {renderer_map.map, byte_map}) {
      if (map->values) engine.allocators().Free(map->values, kAllocatorPersistent);
      engine.allocators().Free(map, kAllocatorPersistent);
    }
    for (GrowableList* list : {&free_ids[0], &free_ids[1], &free_ids[2], &tables.handle_to_row, &shared.slot_to_row}) {
      if (list->elements) engine.allocators().Free(list->elements, kAllocatorPersistent);
    }
  }

  int32_t RowOf(int32_t handle) const {
    if (handle < 0 || handle >= tables.handle_to_row.length) return -1;
    return static_cast<int32_t*>(tables.handle_to_row.elements)[handle];
  }
  std::vector<int32_t> List(const GrowableList& list) const {
    auto* p = static_cast<int32_t*>(list.elements);
    return std::vector<int32_t>(p, p + list.length);
  }
  std::vector<int32_t> MapHandles(int32_t renderer) const {
    std::vector<int32_t> handles;
    const ConcurrentHashMapData* map = renderer_map.map;
    if (map->allocated_count <= 0) return handles;
    for (int32_t s = ConcurrentMapFind<RendererKeys>(map, renderer); s >= 0;
         s = ConcurrentMapFindNext<RendererKeys>(map, renderer, s)) {
      handles.push_back(static_cast<int32_t*>(map->values)[s]);
    }
    return handles;
  }
  uint8_t& ByteOf(int k, int32_t row) { return byte_lists[k][size_t(row)]; }

  // Every byte of every table, for the byte-identical checks.
  std::vector<uint8_t> Snapshot() const {
    std::vector<uint8_t> out;
    auto add = [&](const void* p, size_t n) {
      auto* b = static_cast<const uint8_t*>(p);
      out.insert(out.end(), b, b + n);
    };
    add(&count, 4);
    add(&shared_count, 4);
    add(&byte_count, 4);
    add(counters, sizeof(counters));
    for (auto& l : free_ids)
      add(l.elements, size_t(l.length) * 4), add(&l.length, 4);
    add(tables.handle_to_row.elements, size_t(tables.handle_to_row.length) * 4);
    add(shared.slot_to_row.elements, size_t(shared.slot_to_row.length) * 4);
    for (auto* v : {&row_to_handle, &row_to_shared_slot, &column_i32, &row_to_slot, &row_to_key, &refcount}) {
      add(v->data(), v->size() * 4);
    }
    for (auto& b : bits)
      add(b.data(), b.size() * 8);
    add(materials.data(), materials.size() * sizeof(MaterialIdList));
    for (auto& b : byte_lists)
      add(b.data(), b.size());
    const ConcurrentHashMapData* map = renderer_map.map;
    add(map, ConcurrentMapRecordBytes(kThreads));
    if (map->values) {
      add(map->values, size_t(map->capacity) * 4);
      add(map->keys, size_t(map->capacity) * 4);
      add(map->next, size_t(map->capacity) * 4);
      add(map->buckets, (size_t(uint32_t(map->bucket_mask)) + 1) * 4);
    }
    return out;
  }
};

ArrayView View(std::vector<int32_t>& v) { return ArrayView{v.data(), int32_t(v.size()), 0}; }

class InstanceJobs : public testing::Test {
 public:
  void Start(LinkedLibrary::Choice choice) {
    library_ = std::make_unique<LinkedLibrary>(choice);
    engine_ = std::make_unique<Engine>(*library_);
    engine_->SetThreadIndexCount(kThreads);
    engine_->Initialize();
    world_ = std::make_unique<World>(*engine_);
  }
  void SetUp() override { Start(LinkedLibrary::Choice::X64Sse2); }
  void TearDown() override { Stop(); }
  void Stop() {
    if (!engine_) return;
    world_.reset();
    EXPECT_TRUE(engine_->Errors().empty());
    EXPECT_EQ(engine_->Aborts().size(), aborts_expected_);
    EXPECT_TRUE(engine_->allocators().LeakReport().empty());
    engine_.reset();
    library_.reset();
  }

  // Gives each renderer count instances; positions start with the handles it has (model order).
  std::vector<int32_t> Allocate(const std::vector<int32_t>& renderers, const std::vector<int32_t>& counts,
                                std::vector<int32_t> positions, std::vector<int32_t> flags = {},
                                bool one_per_renderer = false, bool aborts = false) {
    bool aborted = false;
    positions = TryAllocate(renderers, counts, positions, flags, one_per_renderer, &aborted);
    EXPECT_EQ(aborted, aborts);
    return positions;
  }
  std::vector<int32_t> TryAllocate(const std::vector<int32_t>& renderers, const std::vector<int32_t>& counts,
                                   std::vector<int32_t> positions, std::vector<int32_t> flags, bool one_per_renderer,
                                   bool* aborted) {
    std::vector<int32_t> ids = renderers, cnt = counts, offsets;
    int32_t total = 0;
    for (int32_t c : counts)
      offsets.push_back(total), total += std::max(c, 0);
    if (one_per_renderer) offsets.assign(renderers.size(), 0);
    if (flags.empty()) flags.assign(renderers.size(), 0);
    positions.resize(size_t(one_per_renderer ? int32_t(renderers.size()) : total), -1);
    World& w = *world_;
    AllocateInstancesJobData data{};
    data.one_per_renderer = one_per_renderer;
    data.renderer_ids = View(ids);
    data.renderer_flags = View(flags);
    data.output_offsets = View(offsets);
    data.instance_counts = View(cnt);
    data.free_lists = &w.free_lists;
    data.instances = &w.tables;
    data.byte_columns = &w.byte_columns;
    data.shared = &w.shared;
    data.handles = View(positions);
    data.renderer_instances = &w.renderer_map;
    auto fn = engine_->Entry<void (*)(void*)>("AllocateInstancesJob");
    *aborted = engine_->Run([&] { fn(&data); }).has_value();
    return positions;
  }
  void Free(const char* job, std::vector<int32_t> ids) { EXPECT_FALSE(TryFree(job, ids)); }
  bool TryFree(const char* job, std::vector<int32_t> ids) {  // true when the job aborted
    World& w = *world_;
    FreeInstancesJobData data{View(ids), &w.free_lists, &w.tables, &w.byte_columns, &w.shared, &w.renderer_map};
    auto fn = engine_->Entry<void (*)(void*)>(job);
    return engine_->Run([&] { fn(&data); }).has_value();
  }

  std::unique_ptr<LinkedLibrary> library_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<World> world_;
  size_t aborts_expected_ = 0;
};

TEST_F(InstanceJobs, HandleToIndex) {
  std::vector<int32_t> handles = {6, 7, -1, 0}, out(4, 0);
  HandleToIndexJobData data{{100, 5000}, View(handles), View(out)};
  EXPECT_FALSE(engine_->RunParallelFor(engine_->EntryAddress("HandleToIndexJob"), &data, 4).has_value());
  EXPECT_EQ(out, (std::vector<int32_t>{103, 5003, -1, 100}));
}

TEST_F(InstanceJobs, AllocateGivesFreshRowsAndOddHandlesOnRequest) {
  World& w = *world_;
  const auto out = Allocate({10, 11}, {2, 1}, {}, {0, kOddHandleRendererFlag});
  EXPECT_EQ(out, (std::vector<int32_t>{0, 2, 1}));
  EXPECT_EQ(w.count, 3);
  EXPECT_EQ(w.byte_count, 3);
  EXPECT_EQ(w.shared_count, 2);
  EXPECT_EQ(w.refcount[0], 2);
  EXPECT_EQ(w.row_to_key[1], 11);
  EXPECT_EQ(w.row_to_shared_slot[2], 1);
  EXPECT_EQ(w.column_i32[0], -1);
  EXPECT_EQ(w.bits[0][0] & 7, 0u);
  EXPECT_EQ(w.materials[0].heap, nullptr);
}

TEST_F(InstanceJobs, ShrinkingKeepsTheFirstEntryInChainOrder) {
  World& w = *world_;
  const auto three = Allocate({10}, {3}, {});
  const int32_t survivor = w.MapHandles(10).front();
  const auto one = Allocate({10}, {1}, three);
  EXPECT_EQ(one, (std::vector<int32_t>{survivor}));
  EXPECT_EQ(w.MapHandles(10), (std::vector<int32_t>{survivor}));
  EXPECT_EQ(w.refcount[size_t(w.List(w.shared.slot_to_row)[0])], 1);
  EXPECT_EQ(w.count, 1);
  EXPECT_EQ(w.List(w.free_ids[0]).size(), 2u);
}

TEST_F(InstanceJobs, AskingForNoneReleasesEverythingAndTheSharedRow) {
  World& w = *world_;
  const auto two = Allocate({10, 12}, {2, 1}, {});
  Allocate({10}, {0}, {});
  EXPECT_TRUE(w.MapHandles(10).empty());
  EXPECT_EQ(w.count, 1);
  EXPECT_EQ(w.shared_count, 1);
  EXPECT_EQ(w.row_to_key[0], 12);
  EXPECT_EQ(w.List(w.free_ids[2]), (std::vector<int32_t>{0}));
}

TEST_F(InstanceJobs, FreeingTheLastRowLeavesOthersAndDoubleFreeChangesNothing) {
  World& w = *world_;
  const auto out = Allocate({10, 11}, {2, 2}, {});
  w.ByteOf(0, 0) = 0xa0;
  w.ByteOf(0, 3) = 0xa3;
  Free("FreeInstancesJob", {out[3]});
  EXPECT_EQ(w.count, 3);
  EXPECT_EQ(w.RowOf(out[0]), 0);
  EXPECT_EQ(w.RowOf(out[2]), 2);
  EXPECT_EQ(w.ByteOf(0, 0), 0xa0);
  Free("FreeInstancesJob", {out[0]});  // the last row moves into row 0
  EXPECT_EQ(w.RowOf(out[2]), 0);
  EXPECT_EQ(w.ByteOf(0, 0), 0);  // the byte of the moved row came along
  const auto before = w.Snapshot();
  Free("FreeInstancesJob", {out[0], out[3], -1, 999999});
  EXPECT_EQ(w.Snapshot(), before);
}

TEST_F(InstanceJobs, SharedRowRemovalFreesAnOwnedMaterialBuffer) {
  World& w = *world_;
  const auto out = Allocate({10}, {1}, {});
  MaterialIdList& list = w.materials[0];
  list.heap = static_cast<int32_t*>(engine_->allocators().Allocate(64, 64, kAllocatorPersistent));
  list.heap_capacity = 16;
  list.heap_allocator = kAllocatorPersistent;
  list.owns_heap = 1;
  Free("FreeInstances2Job", {10, 77});
  EXPECT_EQ(w.shared_count, 0);
  EXPECT_TRUE(w.MapHandles(10).empty());
  EXPECT_EQ(w.count, 0);
}

// Positions may hold handles that are not the renderer's: another renderer's live instance, a
// handle past the table, garbage. They are replaced, and the other renderer keeps its instance.
TEST_F(InstanceJobs, ForeignHandlesInPositionsAreReplaced) {
  World& w = *world_;
  const auto first = Allocate({10, 11}, {2, 1}, {});
  const int32_t other = first[2];
  const auto again = Allocate({10}, {4}, {other, 999999, -7, first[0]});
  EXPECT_EQ(again[3], first[0]);
  EXPECT_NE(again[0], other);
  EXPECT_EQ(std::set<int32_t>(again.begin(), again.end()).size(), 4u);
  for (int32_t handle : again)
    EXPECT_GE(w.RowOf(handle), 0) << handle;
  EXPECT_EQ(std::set<int32_t>(again.begin(), again.begin() + 3).count(first[1]), 1u);  // its second one
  EXPECT_EQ(w.MapHandles(11), (std::vector<int32_t>{other}));
  EXPECT_GE(w.RowOf(other), 0);
  EXPECT_EQ(w.count, 5);
  EXPECT_EQ(w.MapHandles(10).size(), 4u);
}

// A renderer map at its largest capacity with no free slot cannot take another entry: the new
// instance is given back rather than left where no renderer can reach it.
TEST_F(InstanceJobs, InstancesTheMapCannotHoldAreGivenBack) {
  World& w = *world_;
  Allocate({12}, {1}, {});
  const auto before_rows = w.count;
  ConcurrentHashMapData* real = w.renderer_map.map;
  std::vector<uint8_t> record(ConcurrentMapRecordBytes(kThreads), 0);
  auto* full = reinterpret_cast<ConcurrentHashMapData*>(record.data());
  int32_t bucket = -1;
  full->buckets = &bucket;
  full->bucket_mask = 0;
  full->capacity = kLargestGrowingCapacity;
  full->allocated_count = kLargestGrowingCapacity;
  for (int32_t t = 0; t < kThreads; ++t)
    *FreeListHead(full, t) = kFreeListEmpty;
  w.renderer_map.map = full;
  const auto out = Allocate({10}, {2}, {});
  w.renderer_map.map = real;
  EXPECT_EQ(out, (std::vector<int32_t>{-1, -1}));
  EXPECT_EQ(w.count, before_rows);
  EXPECT_EQ(w.byte_count, before_rows);
  EXPECT_EQ(w.shared_count, 1);                                 // renderer 12's row only
  EXPECT_EQ(w.List(w.free_ids[0]), (std::vector<int32_t>{2}));  // handle 2, taken and given back twice
  EXPECT_EQ(bucket, -1);
}

// An engine allocation that fails while a renderer's positions are filled aborts the job; the rows
// its positions kept are still on the renderer's shared slot, so a later call finds them.
TEST_F(InstanceJobs, AnAbortWhilePositionsAreFilledLeavesEveryRowOnItsSlot) {
  World& w = *world_;
  const auto eight = Allocate({10}, {8}, {});  // handles 0 to 14: the handle-to-row list's first 16 entries
  const int32_t slot = w.row_to_shared_slot[size_t(w.RowOf(eight[0]))];
  std::vector<int32_t> positions = {-1};  // the new instance comes first
  positions.insert(positions.end(), eight.begin(), eight.end());
  engine_->allocators().FailNextAllocations(1);  // new handle 16 lengthens the handle-to-row list
  Allocate({10}, {12}, positions, {}, false, true);
  aborts_expected_ = 1;
  for (int32_t handle : eight)
    EXPECT_EQ(w.row_to_shared_slot[size_t(w.RowOf(handle))], slot) << handle;

  EXPECT_EQ(Allocate({10}, {8}, eight), eight);
  EXPECT_EQ(w.shared_count, 1);
  Free("FreeInstances2Job", {10});
  EXPECT_EQ(w.count, 0);
  EXPECT_EQ(w.shared_count, 0);
}

// ---- Allocations refused part-way ----------------------------------------------------------------

// Allocator 64 for the world's lists and map: allocator 4's blocks until its budget of allocations is
// spent, then refusals (the job then aborts, and the process goes on).
struct Budget {
  Engine* engine;
  int32_t left;
};

int32_t BudgetTry(void* state, BlockRequest* request) {
  auto* budget = static_cast<Budget*>(state);
  if (request->pointer) {
    budget->engine->allocators().Free(reinterpret_cast<void*>(request->pointer), kAllocatorPersistent);
    request->pointer = 0;
    return kTryDone;
  }
  if (budget->left <= 0) return kTryRefused;
  --budget->left;
  const uint64_t size = uint64_t(request->count) * uint64_t(request->bytes_per_item);
  request->pointer = reinterpret_cast<uint64_t>(
      budget->engine->allocators().Allocate(size, 1u << request->log2_alignment, kAllocatorPersistent));
  request->allocated_items = request->count;
  return kTryDone;
}

// The records agree with each other: every live instance is in the map under the key of its shared
// row, whose reference count is its number of instances; no shared row is without instances, no
// map entry without its instance; every handle and slot handed out is live or waits on its free
// list, once.
void ExpectRecordsAgree(World& w) {
  std::map<int32_t, std::vector<int32_t>> on_slot;
  std::set<int32_t> live;
  ASSERT_EQ(w.byte_count, w.count);
  for (int32_t row = 0; row < w.count; ++row) {
    const int32_t h = w.row_to_handle[size_t(row)];
    ASSERT_EQ(w.RowOf(h), row);
    live.insert(h);
    on_slot[w.row_to_shared_slot[size_t(row)]].push_back(h);
  }
  const std::vector<int32_t> slot_to_row = w.List(w.shared.slot_to_row);
  std::set<int32_t> slots;
  size_t entries = 0;
  for (int32_t r = 0; r < w.shared_count; ++r) {
    const int32_t slot = w.row_to_slot[size_t(r)];
    ASSERT_TRUE(slot >= 0 && slot < int32_t(slot_to_row.size()) && slot_to_row[size_t(slot)] == r)
        << "shared row " << r;
    slots.insert(slot);
    std::vector<int32_t> mine = on_slot[slot], in_map = w.MapHandles(w.row_to_key[size_t(r)]);
    EXPECT_GT(mine.size(), 0u) << "shared row " << r << " has no instance";
    EXPECT_EQ(w.refcount[size_t(r)], int32_t(mine.size())) << "shared row " << r;
    std::sort(mine.begin(), mine.end());
    std::sort(in_map.begin(), in_map.end());
    EXPECT_EQ(in_map, mine) << "renderer " << w.row_to_key[size_t(r)];
    entries += in_map.size();
  }
  EXPECT_EQ(entries, live.size()) << "instances off every shared row";
  for (int k = 0; k < 3; ++k) {
    const InstanceIdSource& source = k < 2 ? w.free_lists.handles[k] : w.free_lists.shared_slots;
    std::multiset<int32_t> waiting;
    for (int32_t id : w.List(w.free_ids[k]))
      waiting.insert(id);
    for (int32_t c = 0; c < w.counters[k]; ++c) {
      const int32_t id = source.first + c * source.step;
      const size_t used = k < 2 ? live.count(id) : slots.count(id);
      EXPECT_EQ(used + waiting.count(id), 1u) << "source " << k << " id " << id;
    }
  }
}

// Every allocation of a run of the three jobs refused in turn: the job that meets the refusal
// aborts, the records still agree, and once memory comes again the renderers go whole.
TEST_F(InstanceJobs, RecordsAgreeWhereverAnAllocationIsRefused) {
  Budget budget = {nullptr, 0};
  int32_t aborted_runs = 0;
  for (int32_t allowed = 0;; ++allowed) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
    Stop();
    Start(LinkedLibrary::Choice::X64Sse2);
    World& w = *world_;
    budget = {engine_.get(), 1 << 30};
    auto* table = static_cast<AllocatorTable*>(engine_->SharedMemory(kAllocatorTableKey.low, kAllocatorTableKey.high));
    ASSERT_NE(table, nullptr);
    table->entries[64] = {&BudgetTry, &budget};
    const AllocatorRef budgeted = MakeAllocatorRef(64, 0);
    for (GrowableList& list : w.free_ids)
      list.allocator = budgeted;
    w.tables.handle_to_row.allocator = budgeted;
    w.shared.slot_to_row.allocator = budgeted;
    w.renderer_map.allocator = budgeted;

    const auto before = Allocate({10, 11, 12}, {3, 5, 2}, {});
    budget.left = allowed;
    // Renderer 10 shrinks, 11 goes, 13 is new and grows every list and the map, 12 grows.
    std::vector<int32_t> positions = {before[0]};
    positions.resize(1 + 20, -1);
    positions.insert(positions.end(), before.begin() + 8, before.end());
    bool aborted = false;
    TryAllocate({10, 11, 13, 12}, {1, 0, 20, 6}, positions, {0, 0, kOddHandleRendererFlag, 0}, false, &aborted);
    if (!aborted) aborted = TryFree("FreeInstancesJob", {before[0], before[8], before[9]});
    if (!aborted) aborted = TryFree("FreeInstances2Job", {13});
    ExpectRecordsAgree(w);
    if (HasFailure()) return;

    budget.left = 1 << 30;
    Free("FreeInstances2Job", {10, 11, 12, 13});
    EXPECT_EQ(w.count, 0);
    EXPECT_EQ(w.shared_count, 0);
    ExpectRecordsAgree(w);
    aborts_expected_ = aborted ? 1 : 0;
    if (!aborted) break;  // the first run that meets no refusal ends the cases
    ++aborted_runs;
  }
  EXPECT_GE(aborted_runs, 4);  // free lists, the handle-to-row list and the map each grew
}

// A free-index list that cannot grow: the id stays in the map with its record in use, so a later
// call releases it.
TEST_F(InstanceJobs, ReleaseIdsKeepsTheIdWhenItsIndexCannotBeFreed) {
  ConcurrentHashMapData* map = world_->NewMap(8);
  std::vector<uint8_t> records(2 * kLodGroupRecordSize, 0);
  records[kLodGroupRecordSize] = 1;
  const int32_t index = 1;
  ASSERT_TRUE(ConcurrentMapAddGrowing<RendererKeys>(map, 100, &index, 4, kThreads));
  std::vector<int32_t> ids = {100};
  GrowableList free_list{nullptr, 0, 0, kAllocatorPersistent, 0};
  ReleaseIdsJobData data{View(ids), ArrayView{records.data(), 2, 0}, map, &free_list};
  auto fn = engine_->Entry<int32_t (*)(void*)>("ReleaseIdsJob");
  engine_->allocators().FailNextAllocations(1);
  ASSERT_TRUE(engine_->Run([&] { fn(&data); }).has_value());
  aborts_expected_ = 1;
  EXPECT_GE(ConcurrentMapFind<RendererKeys>(map, 100), 0);
  EXPECT_EQ(records[kLodGroupRecordSize], 1);
  EXPECT_EQ(free_list.length, 0);
  ASSERT_FALSE(engine_->Run([&] { fn(&data); }).has_value());
  EXPECT_EQ(ConcurrentMapFind<RendererKeys>(map, 100), kNoSlot);
  EXPECT_EQ(world_->List(free_list), (std::vector<int32_t>{1}));
  EXPECT_EQ(records[kLodGroupRecordSize], 0);
  engine_->allocators().Free(free_list.elements, kAllocatorPersistent);
  engine_->allocators().Free(map->values, kAllocatorPersistent);
  engine_->allocators().Free(map, kAllocatorPersistent);
}

// Id lists, the handle-to-row list and the byte lists are read and written only within both their
// length and their capacity; a list whose capacity is below 0 holds nothing.
TEST_F(InstanceJobs, ListsAreUsedWithinLengthAndCapacity) {
  World& w = *world_;
  auto engine_list = [&](std::vector<int32_t> items, int32_t length, int32_t capacity) {
    auto* elements = static_cast<int32_t*>(engine_->allocators().Allocate(items.size() * 4, 64, kAllocatorPersistent));
    std::copy(items.begin(), items.end(), elements);
    return GrowableList{elements, length, capacity, kAllocatorPersistent, 0};
  };
  // A free list that claims 1000 ids in a buffer of four hands out its fourth.
  w.free_ids[0] = engine_list({40, 42, 44, 46}, 1000, 4);
  EXPECT_EQ(Allocate({10}, {1}, {}), (std::vector<int32_t>{46}));
  EXPECT_EQ(w.free_ids[0].length, 3);
  // Given back to a list that claims 1000 again: it follows the four ids the buffer holds.
  w.free_ids[0].length = 1000;
  Free("FreeInstancesJob", {46});
  EXPECT_EQ(w.List(w.free_ids[0]), (std::vector<int32_t>{40, 42, 44, 46, 46}));
  // A free list whose capacity is below 0 holds nothing: a fresh handle.
  engine_->allocators().Free(w.free_ids[0].elements, kAllocatorPersistent);
  w.free_ids[0] = engine_list({40, 42, 44, 46}, 3, -5);
  EXPECT_EQ(Allocate({11}, {1}, {}), (std::vector<int32_t>{0}));

  // A handle-to-row list that claims more than its buffer: handles past the buffer have no row,
  // and a new handle past it lengthens the list for real.
  GrowableList& rows = w.tables.handle_to_row;
  const int32_t capacity = rows.capacity;
  rows.length = 100000;
  Free("FreeInstancesJob", {capacity + 10});
  EXPECT_EQ(w.count, 1);
  w.counters[0] = capacity;  // the next fresh handle is 2 x capacity
  const auto fresh = Allocate({12}, {1}, {});
  EXPECT_EQ(fresh, (std::vector<int32_t>{2 * capacity}));
  EXPECT_GT(rows.capacity, 2 * capacity);
  EXPECT_EQ(w.RowOf(2 * capacity), 1);
  EXPECT_EQ(w.RowOf(capacity + 2), -1) << "entries the lengthening exposed read -1";

  // A byte list that holds two bytes: removing row 0 brings no byte from row 1 (the last row)
  // into it; its partner list, which holds row 1, does.
  auto* byte_lists = static_cast<GrowableList*>(w.byte_map->values);
  byte_lists[0].capacity = 1;
  w.ByteOf(0, 0) = 0x10, w.ByteOf(0, 1) = 0x11;
  w.ByteOf(1, 0) = 0x20, w.ByteOf(1, 1) = 0x21;
  Free("FreeInstancesJob", {0});
  EXPECT_EQ(w.ByteOf(0, 0), 0x10) << "row 1 lies past the first list's capacity";
  EXPECT_EQ(w.ByteOf(1, 0), 0x21);
  byte_lists[0].capacity = kRows;
}

TEST_F(InstanceJobs, ReleaseIdsSumsThirdWordsAndFreesIndices) {
  ConcurrentHashMapData* map = world_->NewMap(8);
  std::vector<uint8_t> records(4 * kLodGroupRecordSize, 0);
  for (int32_t r = 0; r < 4; ++r) {
    records[size_t(r) * kLodGroupRecordSize] = 1;
    const int32_t third = (r + 1) * 10;
    std::memcpy(&records[size_t(r) * kLodGroupRecordSize + 8], &third, 4);
  }
  const int32_t pairs[][2] = {{100, 1}, {200, 3}, {300, 9}};
  for (auto& p : pairs)
    ASSERT_TRUE(ConcurrentMapAddGrowing<RendererKeys>(map, p[0], &p[1], 4, kThreads));
  std::vector<int32_t> ids = {200, 5, 100, 300, 100};
  GrowableList free_list{nullptr, 0, 0, kAllocatorPersistent, 0};
  ReleaseIdsJobData data{View(ids), ArrayView{records.data(), 4, 0}, map, &free_list};
  auto fn = engine_->Entry<int32_t (*)(void*)>("ReleaseIdsJob");
  int32_t sum = 0;
  engine_->Run([&] { sum = fn(&data); });
  EXPECT_EQ(sum, 40 + 20);
  EXPECT_EQ(world_->List(free_list), (std::vector<int32_t>{3, 1}));
  EXPECT_EQ(records[3 * kLodGroupRecordSize], 0);
  EXPECT_EQ(records[0], 1);
  EXPECT_EQ(ConcurrentMapFind<RendererKeys>(map, 300), kNoSlot);  // out-of-range index: entry dropped
  engine_->allocators().Free(free_list.elements, kAllocatorPersistent);

  // A free-index list whose capacity is below 0 holds nothing: the index starts it afresh.
  free_list = {engine_->allocators().Allocate(64, 64, kAllocatorPersistent), 3, -5, kAllocatorPersistent, 0};
  ids = {200};
  data.ids = View(ids);
  ASSERT_TRUE(ConcurrentMapAddGrowing<RendererKeys>(map, 200, &pairs[1][1], 4, kThreads));
  engine_->Run([&] { sum = fn(&data); });
  EXPECT_EQ(world_->List(free_list), (std::vector<int32_t>{3}));
  EXPECT_EQ(free_list.capacity, 16);
  engine_->allocators().Free(free_list.elements, kAllocatorPersistent);
  engine_->allocators().Free(map->values, kAllocatorPersistent);
  engine_->allocators().Free(map, kAllocatorPersistent);
}

// ---- Random run against a reference model -------------------------------------------------------

class Model {
 public:
  std::map<int32_t, std::vector<int32_t>> handles;  // renderer -> its live handles
  std::map<int32_t, uint8_t> tags;                  // handle -> its byte in byte list 1

  void Check(World& w) {
    std::set<int32_t> live;
    for (auto& [renderer, hs] : handles) {
      for (int32_t h : hs)
        EXPECT_TRUE(live.insert(h).second) << "handle " << h << " given twice";
    }
    ASSERT_EQ(w.count, int32_t(live.size()));
    ASSERT_EQ(w.byte_count, w.count);
    for (int32_t row = 0; row < w.count; ++row) {
      const int32_t h = w.row_to_handle[size_t(row)];
      ASSERT_TRUE(live.count(h)) << "row " << row << " holds a dead handle";
      ASSERT_EQ(w.RowOf(h), row);
      EXPECT_EQ(w.ByteOf(1, row), tags[h]) << "byte column did not follow its row";
    }
    for (int32_t h = 0; h < w.tables.handle_to_row.length; ++h) {
      if (!live.count(h)) {
        ASSERT_EQ(w.RowOf(h), -1) << "dead handle " << h << " keeps a row";
      }
    }
    ASSERT_EQ(w.shared_count, int32_t(handles.size()));
    std::set<int32_t> live_slots;
    for (auto& [renderer, hs] : handles) {
      std::vector<int32_t> in_map = w.MapHandles(renderer), expected = hs;
      std::sort(in_map.begin(), in_map.end());
      std::sort(expected.begin(), expected.end());
      ASSERT_EQ(in_map, expected) << "renderer " << renderer;
      const int32_t slot = w.row_to_shared_slot[size_t(w.RowOf(hs[0]))];
      for (int32_t h : hs)
        ASSERT_EQ(w.row_to_shared_slot[size_t(w.RowOf(h))], slot);
      live_slots.insert(slot);
      const int32_t shared_row = w.List(w.shared.slot_to_row)[size_t(slot)];
      ASSERT_EQ(w.refcount[size_t(shared_row)], int32_t(hs.size()));
      ASSERT_EQ(w.row_to_key[size_t(shared_row)], renderer);
    }
    for (int k = 0; k < 2; ++k) {
      for (int32_t h : w.List(w.free_ids[k])) {
        ASSERT_FALSE(live.count(h)) << "free handle " << h << " is live";
        ASSERT_EQ(h & 1, k);
      }
    }
    for (int32_t s : w.List(w.free_ids[2]))
      ASSERT_FALSE(live_slots.count(s));
  }
};

// Runs the random sequence and returns every job output, for comparing the variants.
std::vector<int32_t> RandomRun(InstanceJobs& test, World& w, int32_t steps) {
  std::mt19937 rng(99);
  Model model;
  std::vector<int32_t> history;
  auto tag_new = [&](int32_t renderer, const std::vector<int32_t>& out) {
    for (int32_t h : out) {
      if (!model.tags.count(h) || std::find(model.handles[renderer].begin(), model.handles[renderer].end(), h) ==
                                      model.handles[renderer].end()) {
        model.tags[h] = uint8_t(rng());
        w.ByteOf(1, w.RowOf(h)) = model.tags[h];
      }
    }
  };
  for (int32_t step = 0; step < steps; ++step) {
    const uint32_t kind = rng() % 8;
    if (kind < 4) {
      std::vector<int32_t> renderers, counts, positions, flags;
      std::set<int32_t> chosen;
      const int32_t how_many = 1 + int32_t(rng() % 3);
      for (int32_t i = 0; i < how_many; ++i) {
        const int32_t r = 1 + int32_t(rng() % 40);
        if (!chosen.insert(r).second) continue;
        renderers.push_back(r);
        counts.push_back(int32_t(rng() % 5));
        flags.push_back(r % 3 == 0 ? kOddHandleRendererFlag : 0);  // a renderer keeps its flags
        auto mine = model.handles.count(r) ? model.handles[r] : std::vector<int32_t>{};
        mine.resize(size_t(counts.back()), -1);
        positions.insert(positions.end(), mine.begin(), mine.end());
      }
      const auto out = test.Allocate(renderers, counts, positions, flags);
      history.insert(history.end(), out.begin(), out.end());
      size_t at = 0;
      for (size_t i = 0; i < renderers.size(); ++i) {
        std::vector<int32_t> now(out.begin() + long(at), out.begin() + long(at) + counts[i]);
        at += size_t(counts[i]);
        for (int32_t h : now)
          EXPECT_EQ(h & 1, flags[i] ? 1 : 0);
        tag_new(renderers[i], now);
        if (now.empty()) {
          model.handles.erase(renderers[i]);
        } else {
          model.handles[renderers[i]] = now;
        }
      }
    } else if (kind < 7) {
      std::vector<int32_t> handles;
      for (int32_t i = 0; i < 3; ++i) {
        handles.push_back(rng() % 4 == 0 ? int32_t(rng() % 200) - 1 : -1);
        if (!model.handles.empty() && rng() % 2) {
          auto it = model.handles.begin();
          std::advance(it, long(rng() % model.handles.size()));
          handles.back() = it->second[rng() % it->second.size()];
        }
      }
      test.Free("FreeInstancesJob", handles);
      for (int32_t h : handles) {
        for (auto it = model.handles.begin(); it != model.handles.end(); ++it) {
          auto& hs = it->second;
          hs.erase(std::remove(hs.begin(), hs.end(), h), hs.end());
          if (hs.empty()) {
            model.handles.erase(it);
            break;
          }
        }
      }
      if (rng() % 4 == 0) {  // freeing the same handles again changes nothing
        const auto before = w.Snapshot();
        test.Free("FreeInstancesJob", handles);
        EXPECT_EQ(w.Snapshot(), before) << "step " << step;
      }
    } else {
      std::vector<int32_t> renderers = {1 + int32_t(rng() % 45), 1 + int32_t(rng() % 45)};
      test.Free("FreeInstances2Job", renderers);
      for (int32_t r : renderers)
        model.handles.erase(r);
    }
    model.Check(w);
    if (testing::Test::HasFatalFailure()) return history;
    history.push_back(w.count);
  }
  return history;
}

TEST_F(InstanceJobs, RandomRunMatchesTheModelInBothVariants) {
  const auto sse2 = RandomRun(*this, *world_, kRandomSteps);
  ASSERT_FALSE(HasFatalFailure());
  if (!engine::ProcessorRunsAvx2()) return;
  Stop();
  Start(LinkedLibrary::Choice::Avx2);
  const auto avx2 = RandomRun(*this, *world_, kRandomSteps);
  EXPECT_EQ(sse2, avx2);
}

}  // namespace
}  // namespace ks::jobs::test
