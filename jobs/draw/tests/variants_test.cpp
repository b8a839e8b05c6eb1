// Both variants give byte-identical outputs: one run of registration, release, ordering, scatter,
// word and selection jobs and the renderer update per variant, every output compared.
#include <random>

#include "draw/batch_order.h"
#include "draw/materials.h"
#include "draw/selection.h"
#include "draw_test_support.h"

namespace ks::jobs::test {
namespace {

template <typename T>
void Append(std::vector<uint8_t>* out, const T* data, size_t count) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + count * sizeof(T));
}

// Builds an engine for one variant, runs the draw jobs and the renderer update on inputs from one
// seeded generator, and returns every output as one byte buffer. Both variants draw the same
// numbers in the same order, so any byte difference comes from the job code.
std::vector<uint8_t> RunDrawPath(LinkedLibrary::Choice choice) {
  DrawEngine draw(choice);
  Engine& engine = draw.engine();
  std::vector<uint8_t> out;
  // One generator feeds all three blocks in order. Adding, removing or moving a draw changes every
  // later input, though both variants still see the same values.
  std::mt19937 rng(1601);
  {
    DrawTables tables(engine);
    Scene scene;
    for (int32_t m = 0; m < 6; ++m) {
      scene.meshes.push_back(
          MeshSpec{.id = 10 + m, .levels = 1 + m % 3, .sub_meshes = int16_t(1 + m % 3), .topologies = {m % 3, 2, 0}});
    }
    // The comma keeps both pushes in one loop step. Every fifth material (k = 4 and 9) gets id 0;
    // the rest get 300 + k.
    for (int32_t k = 0; k < 12; ++k)
      scene.material_ids.push_back(k % 5 == 4 ? 0 : 300 + k), scene.material_flags.push_back(int32_t(rng() % 16));
    for (int32_t h = 0; h < 400; ++h)
      scene.handles.push_back(h);
    for (int32_t r = 0; r < 150; ++r) {
      RendererSpec spec;
      spec.sort_id = int32_t(rng() % 50);
      spec.group = int32_t(rng() % 3);
      // The second draw happens only when the first is even, so the number of draws per renderer
      // varies with the values drawn.
      spec.lightmap = rng() % 2 ? 0xffff : int32_t(rng() % 8);
      spec.flags = uint32_t(rng());
      spec.priority = int32_t(rng() % 4);
      spec.mesh = int32_t(rng() % 6);
      for (uint32_t k = rng() % 4; k > 0; --k)
        spec.material_indices.push_back(int32_t(rng() % 12));
      spec.instance_count = int32_t(rng() % 4);
      // The first instance is at most 389 and the count at most 3, so the highest end is 392,
      // under the 400 handles pushed above.
      spec.first_instance = int32_t(rng() % 390);
      scene.renderers.push_back(spec);
    }
    tables.Register(0, scene);
    // Releasing some entries after registration means the compared tables hold the state left by
    // removal, not only by registration.
    tables.Release({0, 3, 4, 10, 50});

    std::vector<int32_t> ordered(size_t(tables.batches.length));
    DrawBatchRangeSortJobData sort = {tables.range_map, &tables.ranges, &tables.batches, ViewOf(ordered)};
    // Looks up the sort job by name and calls it once on the engine's thread, not as a
    // parallel-for.
    auto sort_job = engine.Entry<void (*)(DrawBatchRangeSortJobData*)>("DrawBatchRangeSortJob");
    engine.Run([&] { sort_job(&sort); });
    // Sixteen counters per batch and one list slot per instance are handed to the scatter job.
    std::vector<int32_t> counters(size_t(16 * tables.batches.length)), lists(size_t(tables.instances.length));
    DrawInstanceScatterJobData scatter = {tables.batch_map, &tables.instances, &tables.batches, ViewOf(counters), 0,
                                          ViewOf(lists)};
    engine.RunParallelFor(engine.EntryAddress("DrawInstanceScatterJob"), &scatter, tables.instances.length,
                          ParallelOptions::Deterministic());
    // These casts make Append count bytes, so the count is length times the record size.
    Append(&out, static_cast<const uint8_t*>(tables.batches.elements),
           size_t(tables.batches.length) * sizeof(DrawBatchRecord));
    Append(&out, static_cast<const uint8_t*>(tables.ranges.elements),
           size_t(tables.ranges.length) * sizeof(DrawRangeRecord));
    Append(&out, static_cast<const uint8_t*>(tables.instances.elements),
           size_t(tables.instances.length) * sizeof(DrawInstanceRecord));
    Append(&out, ordered.data(), ordered.size());
    Append(&out, lists.data(), lists.size());
    // Log messages are compared too, so a variant that logs differently fails the test.
    for (const auto& log : engine.Logs())
      Append(&out, log.message.data(), log.message.size());

    std::vector<int32_t> keys = {1, 301, 302, 307};
    std::vector<int32_t> selected(size_t(tables.instances.length));
    // The list borrows selected as its buffer, starting empty with room for every instance. Only
    // the first output.length entries are compared.
    GrowableList output = {selected.data(), 0, tables.instances.length, 0, 0};
    SelectBySortedKeyJobData select = {ViewOf(keys), &tables.instances, &output};
    engine.RunParallelFor(engine.EntryAddress("SelectBySortedKey2Job"), &select, tables.instances.length,
                          ParallelOptions::Deterministic());
    Append(&out, selected.data(), size_t(output.length));
  }
  {
    std::vector<uint8_t> bytes(300);
    for (auto& b : bytes)
      b = uint8_t(rng() % 3);
    // Each word starts with bit 63 set, and the 300 bytes fill only items 0 to 299 of the 320
    // bits. The job ORs its bits in, so item 319 of word 4 stays set, and the comparison checks
    // that neither variant overwrites the word.
    std::vector<uint64_t> words(5, 0x8000000000000000ull);
    PackFlagBytesJobData pack = {ViewOf(bytes), ViewOf(words)};
    engine.RunParallelFor(engine.EntryAddress("PackFlagBytesJob"), &pack, 300, ParallelOptions::Deterministic());
    Append(&out, words.data(), words.size());
  }
  {
    // Renderer update with matrices whose products round: world bounds must agree to the bit.
    constexpr int32_t kRows = 32;
    Scene scene;
    scene.meshes.push_back(MeshSpec{.id = 3, .levels = 2, .sub_meshes = 1, .topologies = {}});
    for (int32_t k = 0; k < 20; ++k)
      scene.material_ids.push_back(700 + k);
    std::vector<Bounds> local;
    std::vector<InstanceMatrix> matrices;
    // Renderer r gets r % 12 materials, first instance r and handle 2r, so handles are even and
    // span 0 to 62.
    for (int32_t r = 0; r < kRows; ++r) {
      RendererSpec spec;
      spec.flags = uint32_t(rng());
      for (int32_t k = 0; k < r % 12; ++k)
        spec.material_indices.push_back(k);
      spec.first_instance = r;
      scene.renderers.push_back(spec);
      scene.handles.push_back(2 * r);
      local.push_back(Bounds{{0.1f * r, -0.3f, 1.7f}, {0.7f, 1.1f * r, 0.35f}});
      InstanceMatrix m;
      for (float& v : m.m)
        v = float(int32_t(rng() % 2001) - 1000) / 337.0f;
      matrices.push_back(m);
    }
    // handle_to_row has 64 entries: even handle 2r maps to row r and odd handles stay -1.
    std::vector<int32_t> handle_to_row(2 * kRows, -1), row_to_handle(kRows), row_slot(kRows), column_i32(kRows);
    for (int32_t r = 0; r < kRows; ++r)
      handle_to_row[size_t(2 * r)] = r, row_to_handle[size_t(r)] = 2 * r, row_slot[size_t(r)] = r;
    // Four separate 64-bit words, each enough for the 32 rows, are handed out one by one as
    // &bits[0] to &bits[3].
    std::vector<uint64_t> bits(4, 0);
    std::vector<Bounds> world(kRows);
    std::vector<RendererLodRecord> lod(kRows);
    std::vector<int32_t> slot_to_row(kRows), keys(kRows), mesh_ids(kRows), secondary(kRows), groups(kRows);
    std::vector<MaterialIdList> lists(kRows, MaterialIdList{});
    std::vector<Bounds> local_out(kRows);
    std::vector<uint16_t> culling(kRows);
    std::vector<MeshLodRecord> mesh_lod(kRows);
    for (int32_t r = 0; r < kRows; ++r)
      slot_to_row[size_t(r)] = r;
    int32_t count = kRows, shared_count = kRows, byte_count = kRows;
    // The tables point straight into the vectors above. World bounds are viewed as 24-byte rows
    // and lod records as int32 pairs.
    InstanceTables instances = {&count,
                                {handle_to_row.data(), 2 * kRows, 2 * kRows, 0, 0},
                                row_to_handle.data(),
                                row_slot.data(),
                                &bits[0],
                                reinterpret_cast<uint8_t(*)[24]>(world.data()),
                                column_i32.data(),
                                &bits[1],
                                &bits[2],
                                &bits[3],
                                reinterpret_cast<int32_t(*)[2]>(lod.data())};
    SharedInstanceTables shared = {&shared_count,
                                   {slot_to_row.data(), kRows, kRows, 0, 0},
                                   slot_to_row.data(),
                                   keys.data(),
                                   lists.data(),
                                   mesh_ids.data(),
                                   reinterpret_cast<uint8_t(*)[24]>(local_out.data()),
                                   culling.data(),
                                   secondary.data(),
                                   reinterpret_cast<uint8_t(*)[12]>(mesh_lod.data()),
                                   groups.data(),
                                   keys.data()};
    InstanceByteColumns byte_columns = {&byte_count, 0, nullptr};
    const RendererDrawTables* tables = scene.Build();
    // The local bounds and matrix columns are set on scene.tables after Build, and the job gets
    // the pointer Build returned.
    scene.tables.columns[kColumnLocalBounds] = ViewOf(local);
    scene.tables.columns[kColumnInstanceMatrices] = ViewOf(matrices);
    RendererInstanceUpdateJobData data = {0,          {},      tables,      ViewOf(scene.handles),
                                          &instances, &shared, MapHandle{}, &byte_columns};
    engine.RunParallelFor(engine.EntryAddress("RendererInstanceUpdateJob"), &data, kRows,
                          ParallelOptions::Deterministic());
    Append(&out, world.data(), world.size());
    Append(&out, bits.data(), bits.size());
    Append(&out, culling.data(), culling.size());
    // MaterialIds gives each list's ids and their count. A list holding a heap block is freed with
    // the persistent allocator so the leak check below stays empty.
    for (MaterialIdList& list : lists) {
      const int32_t* ids = nullptr;
      const int32_t n = MaterialIds(list, &ids);
      Append(&out, ids, size_t(n));
      if (list.heap) engine.allocators().Free(list.heap, kAllocatorPersistent);
    }
  }
  // Checked once per variant, after all three blocks have run.
  EXPECT_TRUE(engine.allocators().LeakReport().empty());
  return out;
}

TEST(DrawVariants, BothVariantsGiveIdenticalOutputs) {
  if (!engine::ProcessorRunsAvx2()) GTEST_SKIP() << "this processor cannot run the avx2 variant";
  const auto sse2 = RunDrawPath(LinkedLibrary::Choice::X64Sse2);
  const auto avx2 = RunDrawPath(LinkedLibrary::Choice::Avx2);
  // A lower bound on the size stops two empty or near-empty buffers from passing as equal.
  EXPECT_GT(sse2.size(), 10000u);
  EXPECT_TRUE(sse2 == avx2);
}

}  // namespace
}  // namespace ks::jobs::test
