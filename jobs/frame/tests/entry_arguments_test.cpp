// Every direct-call entry of the built library (Faldrin.so, or Faldrin.dll under wine), called as
// the engine calls it: the argument lists below are written from the jobs' descriptions, not taken
// from the library's headers, so an entry whose parameters drift from its description fails here.
// A 16-byte record argument (an array with its count, a map handle) travels by address, as the
// 64-bit Windows convention passes such a record; small scalar arguments travel by value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "culling/culling_records.h"  // CullingViewContext and its three result records
#include "draw/draw_records.h"        // MaterialIdList, MapHandle
#include "engine.h"
#include "job_table.h"
#include "library_fixture.h"

namespace ks::engine {
namespace {

// The runtime records as the contract describes them.
struct View {
  void* elements;
  int32_t length;
  int32_t allocator;
};
static_assert(sizeof(View) == 16);

struct List {
  void* elements;
  int32_t length;
  int32_t capacity;
  uint32_t allocator;
  uint32_t reserved;
};
static_assert(sizeof(List) == 24);

struct Request {
  uint64_t pointer;
  int32_t count;
  uint16_t allocator_index, allocator_version;
  int32_t bytes_per_item;
  int32_t allocated_items;
  uint8_t log2_alignment;
  uint8_t zero[7];
};
static_assert(sizeof(Request) == 32);

struct Edge {
  int32_t a, b;
};

template <typename T>
View ViewOf(std::vector<T>& v) {
  return View{v.data(), int32_t(v.size()), 0};
}

constexpr uint32_t kLongLived = 4;  // allocator of the 2D jobs' outputs

class EntryArguments : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    if (HasFatalFailure()) return;
    engine_->Initialize();
  }
};

struct Row {
  const char* job;
  std::function<void()> call_and_check;
};

TEST_F(EntryArguments, EveryDirectCallTakesItsArgumentsAsDescribed) {
  Engine& engine = *engine_;
  const std::vector<Row> rows = {
      {"NativeCodeProbe", [&] { EXPECT_EQ(Entry<int32_t (*)()>("NativeCodeProbe")(), 1); }},
      {"EmptyProbe", [&] { Entry<void (*)()>("EmptyProbe")(); }},
      {"FloatControlSetProbe",
       [&] {
         auto set = Entry<void (*)(uint32_t)>("FloatControlSetProbe");
         auto get = Entry<uint32_t (*)()>("FloatControlGetProbe");
         const uint32_t original = get();
         set(original | 0x8000u);
         EXPECT_EQ(get(), original | 0x8000u);
         set(original);
       }},
      {"FloatControlGetProbe", [&] { EXPECT_NE(Entry<uint32_t (*)()>("FloatControlGetProbe")() & 0x1f80u, 0u); }},
      {"Hash64Job",
       [&] {
         // input, destination (may be null), length in bytes (64-bit), secret.
         auto hash = Entry<uint64_t (*)(const void*, void*, uint64_t, const void*)>("Hash64Job");
         std::vector<uint8_t> secret(256), input(100, 7);
         for (size_t i = 0; i < secret.size(); ++i)
           secret[i] = uint8_t(i * 37 + 11);
         const uint64_t whole = hash(input.data(), nullptr, 100, secret.data());
         EXPECT_EQ(hash(input.data(), nullptr, 100, secret.data()), whole);
         EXPECT_NE(hash(input.data(), nullptr, 99, secret.data()), whole) << "the length is the third argument";
       }},
      {"Hash128Job",
       [&] {
         // input, destination (may be null), length, secret, output; returns the output.
         auto hash = Entry<uint64_t* (*)(const void*, void*, uint64_t, const void*, uint64_t*)>("Hash128Job");
         std::vector<uint8_t> secret(256, 3), input(40, 9);
         uint64_t out[2] = {0, 0};
         EXPECT_EQ(hash(input.data(), nullptr, 40, secret.data(), out), out);
         EXPECT_TRUE(out[0] != 0 || out[1] != 0);
       }},
      {"ChunkedCopyJob",
       [&] {
         // destination, source, chunk size in bytes, chunk count.
         auto copy = Entry<void (*)(void*, const void*, int32_t, int32_t)>("ChunkedCopyJob");
         std::vector<uint8_t> from = {1, 2, 3, 4, 5, 6}, to(6, 0);
         copy(to.data(), from.data(), 2, 2);
         EXPECT_EQ(to, (std::vector<uint8_t>{1, 2, 3, 4, 0, 0}));
       }},
      {"StridedRecordGatherJob",
       [&] {
         // source base, index list, destination records (12 bytes each), stride in bytes.
         auto gather = Entry<void (*)(const uint8_t*, const List*, View*, int32_t)>("StridedRecordGatherJob");
         std::vector<uint8_t> source(48);
         for (size_t i = 0; i < source.size(); ++i)
           source[i] = uint8_t(i);
         std::vector<int32_t> indices = {2};
         List index_list = {indices.data(), 1, 1, 0, 0};
         std::vector<uint8_t> records(36, 0xee);
         View destination = {records.data(), 3, 0};
         gather(source.data(), &index_list, &destination, 16);
         EXPECT_EQ(records[24], 32);
         EXPECT_EQ(records[35], 43);
         EXPECT_EQ(records[0], 0xee);
       }},
      {"BoneWeightValidateJob",
       [&] {
         // weights view (pointer, count, stride), bone count.
         auto validate = Entry<int32_t (*)(const void*, int32_t)>("BoneWeightValidateJob");
         struct Weights {
           float weight[4];
           int32_t bone[4];
         } weights = {{1, 0, 0, 0}, {0, 0, 4, 0}};
         struct {
           void* pointer;
           int32_t count, stride;
         } view = {&weights, 1, 32};
         EXPECT_EQ(validate(&view, 4), 0);
         EXPECT_EQ(validate(&view, 5), 1);
       }},
      {"EdgeToggleJob",
       [&] {
         // a, b, edge map.
         auto toggle = Entry<void (*)(int32_t, int32_t, void*)>("EdgeToggleJob");
         std::vector<uint64_t> values(4), keys(4);
         std::vector<int32_t> next(4, -1), buckets(8, -1);
         struct {
           void *values, *keys;
           int32_t *next, *buckets;
           int32_t count, capacity;
           uint8_t growth, reserved[3];
           int32_t bucket_count, allocated_index, first_free, value_size;
           uint32_t allocator;
         } map = {values.data(), keys.data(), next.data(), buckets.data(), 0, 4, 3, {}, 8, 0, -1, 8, kLongLived};
         toggle(1, 2, &map);
         EXPECT_EQ(map.count, 1);
         toggle(1, 2, &map);
         EXPECT_EQ(map.count, 0);
       }},
      {"CollectChangedIdsJob",
       [&] {
         // ids, values, map, output set; returns the id count.
         auto collect = Entry<int32_t (*)(const View*, const View*, void*, void*)>("CollectChangedIdsJob");
         std::vector<int32_t> ids = {1, 2, 3};
         View id_view = ViewOf(ids), no_values = {nullptr, 0, 0};
         alignas(64) uint8_t map[256] = {}, set[64] = {};
         EXPECT_EQ(collect(&id_view, &no_values, map, set), 3);
       }},
      {"CollectRenderersByMaterialJob",
       [&] {
         // material ids, per-renderer material lists, renderer ids, output list.
         auto collect =
             Entry<void (*)(const View*, const View*, const int32_t*, List*)>("CollectRenderersByMaterialJob");
         std::vector<int32_t> wanted = {5}, renderer_ids = {42, 43};
         std::vector<jobs::MaterialIdList> lists(2, jobs::MaterialIdList{});
         for (auto& list : lists)
           list.is_inline = 1, list.id_count = 1;
         lists[0].inline_ids[0] = 5;
         lists[1].inline_ids[0] = 6;
         View wanted_view = ViewOf(wanted), list_view = ViewOf(lists);
         List output = {nullptr, 0, 0, kLongLived, 0};
         collect(&wanted_view, &list_view, renderer_ids.data(), &output);
         ASSERT_EQ(output.length, 1);
         EXPECT_EQ(static_cast<int32_t*>(output.elements)[0], 42);
         engine.allocators().Free(output.elements, kLongLived);
       }},
      {"MaterialClassifyJob",
       [&] {
         // material ids, registered set, second, first and third output lists.
         auto classify = Entry<void (*)(const View*, const void*, List*, List*, List*)>("MaterialClassifyJob");
         std::vector<int32_t> ids = {1, 2};
         View id_view = ViewOf(ids);
         alignas(64) uint8_t empty_set[256] = {};
         List second = {nullptr, 3, 0, kLongLived, 0}, first = second, third = second;
         classify(&id_view, empty_set, &second, &first, &third);
         EXPECT_EQ(first.length + second.length + third.length, 9) << "nothing registered: outputs untouched";
       }},
      {"LodGroupAllocateJob",
       [&] {
         // group ids, record list, state list, id map handle, free-slot list, output slots.
         auto allocate = Entry<int32_t (*)(const View*, List*, List*, const jobs::MapHandle*, List*, int32_t*)>(
             "LodGroupAllocateJob");
         View no_ids = {nullptr, 0, 0};
         List records = {nullptr, 0, 0, kLongLived, 0}, states = records, free_slots = records;
         alignas(64) uint8_t map[64 * 9] = {};
         jobs::MapHandle handle = {reinterpret_cast<jobs::ConcurrentHashMapData*>(map), kLongLived, 0};
         int32_t slot = -5;
         EXPECT_EQ(allocate(&no_ids, &records, &states, &handle, &free_slots, &slot), 0);
         EXPECT_EQ(slot, -5);
       }},
      {"DrawBatchRegistrationJob",
       [&] {
         // mode, instance handles, renderer tables, mesh, material-key and material-flags map
         // handles, range map handle, range list, batch map handle, batch list, instance-record list.
         using Fn =
             void (*)(uint32_t, const View*, const void*, const jobs::MapHandle*, const jobs::MapHandle*,
                      const jobs::MapHandle*, const jobs::MapHandle*, List*, const jobs::MapHandle*, List*, List*);
         auto registration = Entry<Fn>("DrawBatchRegistrationJob");
         View no_handles = {nullptr, 0, 0};
         alignas(64) uint8_t tables[4096] = {};
         jobs::MapHandle none = {};
         List ranges = {nullptr, 0, 0, kLongLived, 0}, batches = ranges, instances = ranges;
         registration(1, &no_handles, tables, &none, &none, &none, &none, &ranges, &none, &batches, &instances);
         EXPECT_EQ(ranges.length + batches.length + instances.length, 0);
       }},
      {"BatchKeyReleaseJob",
       [&] {
         // record indices, instance-record list, range map handle, batch map handle, range list,
         // batch list.
         using Fn = void (*)(const View*, List*, const jobs::MapHandle*, const jobs::MapHandle*, List*, List*);
         auto release = Entry<Fn>("BatchKeyReleaseJob");
         View no_indices = {nullptr, 0, 0};
         jobs::MapHandle none = {};
         List instances = {nullptr, 0, 0, kLongLived, 0}, ranges = instances, batches = instances;
         release(&no_indices, &instances, &none, &none, &ranges, &batches);
         EXPECT_EQ(instances.length, 0);
       }},
      {"CullingContextSetupJob",
       [&] {
         // LOD bias, mesh LOD threshold, view, out planes, out spheres, out packets, out LOD scale,
         // out mesh LOD scale.
         using Fn = void (*)(float, float, const jobs::CullingViewContext*, jobs::CullingPlanesResult*,
                             jobs::SplitSphereSet*, jobs::CullingPacketsResult*, float*, float*);
         auto setup = Entry<Fn>("CullingContextSetupJob");
         jobs::CullingViewContext view = {};
         view.field_of_view = 90.0f;
         view.pixel_height = 100;
         jobs::CullingPlanesResult planes = {};
         jobs::SplitSphereSet spheres = {};
         jobs::CullingPacketsResult packets = {};
         float lod_scale = 0, mesh_lod_scale = 0;
         setup(0.5f, 3.0f, &view, &planes, &spheres, &packets, &lod_scale, &mesh_lod_scale);
         EXPECT_NEAR(lod_scale, 4.0f, 1e-5f);        // 2 tan(45 degrees) / 0.5
         EXPECT_NEAR(mesh_lod_scale, 0.06f, 1e-6f);  // 3 x 2 / 100
         for (jobs::GrowableList* list : {planes.planes, spheres.spheres, packets.packets, packets.packet_counts}) {
           ASSERT_NE(list, nullptr);
           engine.allocators().Free(list->elements, 3);
           engine.allocators().Free(list, 3);
         }
       }},
      {"EdgeVertexUsageJob",
       [&] {
         // (ignored), edge list, vertex count, out flag, out count, out usage records.
         auto usage = Entry<void (*)(void*, const View*, int32_t, uint8_t*, int32_t*, View*)>("EdgeVertexUsageJob");
         std::vector<Edge> edges = {{0, 1}};
         View edge_view = ViewOf(edges), out = {};
         uint8_t flag = 9;
         int32_t count = -1;
         usage(nullptr, &edge_view, 2, &flag, &count, &out);
         EXPECT_EQ(flag, 0);
         EXPECT_EQ(count, 2);
         EXPECT_EQ(out.length, 2);
         engine.allocators().Free(out.elements, kLongLived);
       }},
      {"EdgeQuadPointsJob",
       [&] {
         // points (one view: "with their count" is its length), edge list, (ignored), (ignored),
         // output; returns 4 x edges.
         auto quads = Entry<int32_t (*)(const View*, const View*, void*, void*, View*)>("EdgeQuadPointsJob");
         std::vector<uint64_t> points = {10, 11}, out(6, 0);
         std::vector<Edge> edges = {{0, 1}};
         View point_view = ViewOf(points), edge_view = ViewOf(edges), out_view = ViewOf(out);
         EXPECT_EQ(quads(&point_view, &edge_view, nullptr, nullptr, &out_view), 4);
         EXPECT_EQ(out, (std::vector<uint64_t>{11, 0, 11, 10, 11, 11}));
       }},
      {"PolygonTriangulateJob",
       [&] {
         // vertices, existing indices, edges, output vertices, output indices, first new index, new index count.
         auto triangulate = Entry<void (*)(const View*, const View*, const View*, View*, View*, int32_t*, int32_t*)>(
             "PolygonTriangulateJob");
         // A unit square: four 28-byte vertex records (x, y, z, tag, three words) and its four outline edges.
         std::vector<float> square(7 * 4, 0.0f);
         const float corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
         for (int i = 0; i < 4; ++i) {
           square[7 * i + 0] = corners[i][0];
           square[7 * i + 1] = corners[i][1];
           square[7 * i + 3] = -1.0f;
         }
         std::vector<Edge> edges = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
         std::vector<int32_t> existing = {9, 8, 7};
         View vertex_view = {square.data(), 4, 0}, index_view = ViewOf(existing), edge_view = ViewOf(edges);
         View out_vertices = {}, out_indices = {};
         int32_t first = -1, count = -1;
         triangulate(&vertex_view, &index_view, &edge_view, &out_vertices, &out_indices, &first, &count);
         EXPECT_EQ(first, 3);
         EXPECT_EQ(count, 6);
         EXPECT_EQ(out_indices.length, 9);
         EXPECT_EQ(out_vertices.length, 8);
         engine.allocators().Free(out_vertices.elements, uint32_t(out_vertices.allocator));
         engine.allocators().Free(out_indices.elements, uint32_t(out_indices.allocator));
       }},
      {"PointRecordBuildJob",
       [&] {
         // points (x, y, z), edge list, per-vertex pairs, output vertex records (28 bytes).
         auto build = Entry<void (*)(const View*, const View*, const View*, View*)>("PointRecordBuildJob");
         std::vector<float> points = {1, 2, 0, 3, 4, 0};
         std::vector<Edge> edges = {{0, 1}};
         std::vector<uint64_t> pairs(6, 0);
         std::vector<float> out(7 * 6, -9);
         View point_view = {points.data(), 2, 0}, edge_view = ViewOf(edges), pair_view = ViewOf(pairs),
              out_view = {out.data(), 6, 0};
         build(&point_view, &edge_view, &pair_view, &out_view);
         EXPECT_EQ(out[3], -1.0f);         // vertex 0: tag -1
         EXPECT_EQ(out[7 * 3 + 0], 3.0f);  // vertex 3: the edge's second point
         EXPECT_EQ(out[7 * 5 + 3], 3.0f);  // vertex 5: tag 3
       }},
      {"ContourIndexJob",
       [&] {
         // vertex array (its count), edge list, contour starts, (ignored), output indices.
         auto index = Entry<void (*)(const View*, const View*, const View*, void*, View*)>("ContourIndexJob");
         std::vector<float> vertices(6);
         std::vector<Edge> edges = {{0, 1}};
         std::vector<int32_t> starts = {0, -1}, out(9, -9);
         View vertex_view = {vertices.data(), 2, 0}, edge_view = ViewOf(edges), start_view = ViewOf(starts),
              out_view = ViewOf(out);
         index(&vertex_view, &edge_view, &start_view, nullptr, &out_view);
         EXPECT_EQ(out, (std::vector<int32_t>{0, 2, 3, 3, 1, 0, 0, 4, 5}));
       }},
      {"ContourSplitJob",
       [&] {
         // edges as int32 pairs, out edges, out contour starts, out closed flags.
         auto split = Entry<void (*)(const View*, View*, View*, View*)>("ContourSplitJob");
         std::vector<int32_t> values = {0, 1, 1, 0, 3, 4};
         View value_view = ViewOf(values), out_edges = {}, out_starts = {}, out_closed = {};
         split(&value_view, &out_edges, &out_starts, &out_closed);
         ASSERT_EQ(out_starts.length, 2);
         EXPECT_EQ(static_cast<int32_t*>(out_starts.elements)[1], 2);
         EXPECT_EQ(static_cast<uint8_t*>(out_closed.elements)[0], 1);
         EXPECT_EQ(out_edges.length, 3);
         for (View* view : {&out_edges, &out_starts, &out_closed})
           engine.allocators().Free(view->elements, kLongLived);
       }},
      {"ReverseContourJob",
       [&] {
         // contour starts, edge list.
         auto reverse = Entry<void (*)(const View*, View*)>("ReverseContourJob");
         std::vector<int32_t> starts = {0, -1};
         std::vector<Edge> edges = {{0, 1}, {1, 2}, {2, 0}};
         View start_view = ViewOf(starts), edge_view = ViewOf(edges);
         reverse(&start_view, &edge_view);
         EXPECT_EQ(edges[0].a, 0);
         EXPECT_EQ(edges[0].b, 2);
         EXPECT_EQ(edges[2].b, 0);
       }},
      {"PointBoundsJob",
       [&] {
         // points (x, y, z), output bounds (centre, extents).
         auto bounds = Entry<void (*)(const View*, float*)>("PointBoundsJob");
         std::vector<float> points = {3, 4, 9};
         View point_view = {points.data(), 1, 0};
         float out[6] = {-1, -1, -1, -1, -1, -1};
         bounds(&point_view, out);
         EXPECT_EQ(out[0], 3.0f);
         EXPECT_EQ(out[1], 4.0f);
         EXPECT_EQ(out[2], 0.0f);
       }},
  };
  // The four allocator functions: (state, request); a negative count is refused.
  std::vector<Row> all = rows;
  for (const char* job : {"BlockAllocatorTry", "SlabAllocatorTry", "BumpAllocatorTry", "ChainedBlockAllocatorTry"}) {
    all.push_back({job, [this, job] {
                     auto try_function = Entry<int32_t (*)(void*, Request*)>(job);
                     alignas(64) uint8_t state[512] = {};
                     Request request = {};
                     request.count = -1;
                     request.bytes_per_item = 4;
                     EXPECT_EQ(try_function(state, &request), -1);
                     EXPECT_EQ(request.pointer, 0u);
                   }});
  }

  for (const Row& row : all) {
    SCOPED_TRACE(row.job);
    const auto abort = engine.Run(row.call_and_check);
    EXPECT_FALSE(abort) << abort->exception_type << ": " << abort->message;
  }
  EXPECT_TRUE(engine.Errors().empty());

  // The table covers every direct call of the library.
  std::set<std::string> direct, covered;
  for (const auto& job : jobs::kJobs) {
    if (job.form == jobs::JobForm::Direct) direct.insert(job.name);
  }
  for (const Row& row : all)
    covered.insert(row.job);
  EXPECT_EQ(covered, direct);
}

}  // namespace
}  // namespace ks::engine
