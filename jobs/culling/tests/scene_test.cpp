// The whole draw path of a scene through the stand-in engine: registration, batch ordering and
// scatter, renderer update, LOD groups, moving transforms, a perspective view and a four-split light
// view culled and turned into draw commands. Each view's emitted instances are checked against a
// scalar model of the culling rules; then half the renderers are released and the frame repeats.
// One and eight threads and both variants give the same instances; the library file runs the same
// scene when the build names it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "culling/command_records.h"
#include "culling/culling_records.h"
#include "culling_fixtures.h"
#include "draw/batch_order.h"
#include "draw/materials.h"

namespace ks::jobs::test {
namespace {

// Renderers sit on a 100 by 100 grid, 4 units apart, so x and z run from 4*0-198 = -198 to
// 4*99-198 = 198.
constexpr int32_t kGrid = 100;
constexpr int32_t kRenderers = kGrid * kGrid;
// Handle h becomes the flat number (h >> 1) + kHandleBases[h & 1]. The emit job gets the same two
// bases, so its 24-bit visible values can be compared with the model's. For example, handle 5
// gives 2 + (1 << 20).
constexpr int32_t kHandleBases[2] = {0, 1 << 20};
// Equals a 32-bit word of the 0xab bytes PrefilledMalloc writes, and is also the initial value of
// the indirect instance entries, so an entry still holding it was never written.
constexpr uint32_t kSentinel = 0xabababab;
// Both scales go into the culling inputs and into ModelLevel's formulas, so the job and the model
// work from the same numbers.
constexpr float kMeshLodScale = 0.004f;
constexpr float kLodScale = 1.0f;
// Camera position, used by the culling inputs, by the side planes of the main view and by every
// distance in ModelLevel.
const float kCamera[3] = {0.0f, 40.0f, -260.0f};

// Output blocks come prefilled, so a slot the jobs never write shows.
void* PrefilledMalloc(uint64_t size, uint32_t alignment, uint32_t allocator, int32_t) {
  // Installed as the engine's Malloc hook in RunWith. It forwards to the allocator and ignores the
  // last argument. A null block is returned unfilled.
  void* block = Engine::Current()->allocators().Allocate(size, alignment, allocator);
  if (block) std::memset(block, 0xab, size);
  return block;
}

// One grid cell as Build lays it out. Its fields feed the renderer columns of tables_in_ and the
// model's checks.
struct Renderer {
  float position[3];
  int32_t mesh;  // 0: one LOD level, 1: three
  int32_t first_instance, instance_count;
  uint32_t flags;
  int32_t group = -1;  // LOD group id
  // One bit, for level 0, 1 or 2, saying which level of the renderer's LOD group it draws at.
  // Build also copies it into flags bits 2 to 4.
  uint32_t level_mask = 0;
  // {-1, 0.0f} means no forced level and no bias. ModelLevel reads the same pair per instance and
  // clamps a forced level to the mesh's level count.
  RendererLodRecord lod = {-1, 0.0f};
};

// Everything RunView needs for one view. Each split names its planes through first_plane and
// plane_count into the planes vector.
struct ViewDescription {
  int32_t kind;
  std::vector<Plane> planes;
  std::vector<CullingSplitRecord> splits;
  float view_matrix[16];
  // A range of the planes vector handed to the setup job as extra planes. The light view uses the
  // first six as its volume.
  int32_t extra_first = 0, extra_count = 0;
  // With 0, RunView gives the emit job no room for indirect args or entries; with a positive
  // value, it requires at least one indirect command.
  int32_t indirect_capacity = 0;
};

// One view's emitted instances.
struct ViewResult {
  // Holds the low 24 bits of each emitted visible value, sorted, so two runs compare element by
  // element.
  std::vector<uint32_t> flat;  // sorted
  // The number of flat instances the model marked as lying on a boundary; these are left out of
  // the comparison.
  int32_t ambiguous = 0;
};

// Holds every table one scene needs. The constructor builds the inputs, Prepare must run before
// RunView, and ReleaseOddRenderers can then be followed by more RunView calls. The destructor
// frees what the jobs grew.
class Scene {
 public:
  // Build runs here, so every column and table exists before Prepare hands them to the jobs.
  Scene(Engine& engine, ParallelOptions options) : engine_(engine), options_(options) { Build(); }

  // Frees the persistent blocks behind the growable lists and the map value arrays; null blocks
  // are skipped. RunScene checks for leaks only after this destructor has run.
  ~Scene() {
    auto free4 = [&](void* block) {
      if (block) engine_.allocators().Free(block, kAllocatorPersistent);
    };
    for (GrowableList* list : {&ranges_, &batches_, &records_, &lod_records_, &lod_states_, &free_slots_})
      free4(list->elements);
    for (EmptyMap* map : {&range_map_, &batch_map_, &group_map_})
      free4(map->map()->values);
  }

  const std::vector<Renderer>& renderers() const { return renderers_; }

  // Registration, ordering, renderer update, LOD groups and one frame of moving transforms.
  void Prepare() {
    // Registration fills ranges_, batches_ and records_, which Order reads.
    Register();
    Order();
    // Allocates LOD group slots before the renderer update, and LodGroups needs the group_slots_
    // that this step fills.
    UpdateRenderers();
    LodGroups();
    // Reads culling_flags_ and local_bounds_, which are bound into shared_ for the renderer
    // update, so it runs last.
    MoveTransforms();
  }

  // Releases every instance record of the odd renderers and orders the batches again.
  void ReleaseOddRenderers() {
    // Picks every record by the parity of its renderer: renderer_of_handle_ turns the record's
    // handle into the renderer index.
    std::vector<int32_t> indices;
    const auto* records = static_cast<const DrawInstanceRecord*>(records_.elements);
    for (int32_t i = 0; i < records_.length; ++i) {
      if (renderer_of_handle_[records[i].handle] % 2 == 1) indices.push_back(i);
    }
    ArrayView view = View(indices);
    MapHandle range_map = {range_map_.map(), kAllocatorPersistent, 0};
    MapHandle batch_map = {batch_map_.map(), kAllocatorPersistent, 0};
    auto release = engine_.Entry<void (*)(const ArrayView*, GrowableList*, const MapHandle*, const MapHandle*,
                                          GrowableList*, GrowableList*)>("BatchKeyReleaseJob");
    // Removes the chosen records and updates the range and batch maps and lists.
    ASSERT_FALSE(engine_.Run([&] { release(&view, &records_, &range_map, &batch_map, &ranges_, &batches_); }));
    // ordered_ and instance_lists_ are sized from batches_.length and records_.length, which the
    // release changed, so both are rebuilt.
    Order();
  }

  // A single split of kind 1 that uses all six planes from index 0: four planes through the camera
  // and two on z.
  ViewDescription MainView() const {
    ViewDescription v = {};
    v.kind = 1;
    v.planes = {PlaneThrough(kCamera, 1, 0, 0.7f),
                PlaneThrough(kCamera, -1, 0, 0.7f),
                PlaneThrough(kCamera, 0, 1, 0.4f),
                PlaneThrough(kCamera, 0, -1, 0.4f),
                {{0, 0, 1}, 250.0f},
                {{0, 0, -1}, 150.0f}};
    CullingSplitRecord split = {};
    split.plane_count = 6;
    split.culling_matrix[15] = 1;
    v.splits = {split};
    Identity(v.view_matrix);
    return v;
  }

  // The first six planes form the light volume and are passed as extra planes. Each split appends
  // three planes after them, so split s starts at plane 6 + 3s. For example, split 1 starts at
  // plane 9 with z offsets 125 and 4 and an x offset of 150.
  ViewDescription LightView() const {
    ViewDescription v = {};
    v.kind = kLightViewKind;
    // The light volume: a box over the grid, then three planes per split (a slab along z, x limit).
    v.planes = {{{1, 0, 0}, 250}, {{-1, 0, 0}, 250}, {{0, 1, 0}, 20},
                {{0, -1, 0}, 60}, {{0, 0, 1}, 250},  {{0, 0, -1}, 250}};
    v.extra_count = 6;
    for (int32_t s = 0; s < 4; ++s) {
      CullingSplitRecord split = {};
      split.first_plane = int32_t(v.planes.size());
      split.plane_count = 3;
      split.sphere_radius = 0;  // no spheres: each split also gets the light volume's planes
      Identity(split.culling_matrix);
      v.splits.push_back(split);
      v.planes.push_back({{0, 0, 1}, 250.0f - 125.0f * s});
      v.planes.push_back({{0, 0, -1}, -125.0f + 125.0f * s + 4.0f});
      v.planes.push_back({{-1, 0, 0}, 180.0f - 30.0f * s});
    }
    Identity(v.view_matrix);
    const float d[3] = {0.3f, -1.0f, 0.2f};
    const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // Elements 8 to 10 take the light direction (0.3, -1, 0.2) divided by its length, sqrt(1.13),
    // which is about 1.063.
    v.view_matrix[8] = d[0] / length, v.view_matrix[9] = d[1] / length, v.view_matrix[10] = d[2] / length;
    // A positive capacity lets this view emit indirect draws, and RunView then expects at least
    // one.
    v.indirect_capacity = 1 << 20;
    return v;
  }

  // Culls one view, runs the command jobs and checks the output against the model.
  ViewResult RunView(const ViewDescription& desc) {
    ViewResult result;
    // Set-up.
    CullingViewContext context = {};
    std::vector<Plane> planes = desc.planes;
    std::vector<CullingSplitRecord> splits = desc.splits;
    context.planes = View(planes);
    context.splits = View(splits);
    context.field_of_view = 60.0f;
    context.pixel_height = 1080;
    std::memcpy(context.view_matrix, desc.view_matrix, sizeof context.view_matrix);
    context.view_kind = desc.kind;
    context.extra_first_plane = desc.extra_first;
    context.extra_plane_count = desc.extra_count;
    CullingPlanesResult planes_result = {};
    SplitSphereSet sphere_set = {};
    CullingPacketsResult packets = {};
    float lod_scale = 0, mesh_lod_scale = 0;
    auto setup = engine_.Entry<void (*)(float, float, const CullingViewContext*, CullingPlanesResult*, SplitSphereSet*,
                                        CullingPacketsResult*, float*, float*)>("CullingContextSetupJob");
    // The setup job produces the plane packets and packet counts per split, the extra planes and
    // the split spheres that the culling inputs read.
    EXPECT_FALSE(engine_.Run(
        [&] { setup(1.0f, 1.0f, &context, &planes_result, &sphere_set, &packets, &lod_scale, &mesh_lod_scale); }));

    // Culling.
    const int32_t instances = int32_t(renderer_of_handle_.size());
    // Prefilled with values other than zero, so the culling job's writes differ from the initial
    // contents.
    std::vector<uint8_t> visibility(instances, 0xee), lod(instances, 0xee), fade(instances, 0xee);
    std::vector<uint8_t> level_state(instances, 255), fade_state(instances, 255);
    InstanceCullingInputs in = {};
    // The fade and changed bits are set to 1 here and also in the count and emit data below.
    in.fade_bit = 1;
    in.changed_bit = 1;
    in.view_kind = desc.kind;
    std::memcpy(in.camera, kCamera, sizeof in.camera);
    in.mesh_lod_distance_scale = kMeshLodScale;
    in.lod_distance_scale = kLodScale;
    in.layer_mask = ~0u;
    in.packets = ListView(*packets.packets);
    in.split_packet_counts = ListView(*packets.packet_counts);
    in.extra_planes = ListView(*planes_result.planes);
    in.spheres = ListView(*sphere_set.spheres);
    std::memcpy(in.sphere_rotation, sphere_set.rotation, sizeof in.sphere_rotation);
    in.row_to_handle = View(row_to_handle_);
    in.row_to_shared_slot = View(row_to_slot_);
    in.slot_to_shared_row = View(slot_to_row_);
    in.world_bounds = ArrayView{world_bounds_.data(), instances, 0};
    in.changed_bits = View(changed_bits_);
    in.instance_lod = ArrayView{instance_lod_.data(), instances, 0};
    in.level_state = View(level_state);
    in.fade_state = View(fade_state);
    in.culling_flags = View(culling_flags_);
    // One word per renderer. ModelLevel treats 0xffffffff as no group, the bits above 8 as the LOD
    // state slot, and the lowest set bit of the low byte as the level.
    in.lod_group_words = View(group_words_);
    in.mesh_lod = View(mesh_lod_);
    in.layers = View(layers_);
    in.lod_group_states = ListView(lod_states_);
    in.visibility = View(visibility);
    in.lod = View(lod);
    in.fade = View(fade);
    EXPECT_FALSE(engine_.RunParallelFor(engine_.EntryAddress("InstanceCullingJob"), &in, instances, options_));

    // Draw commands.
    const int32_t split_count = packets.packet_counts->length;
    const int32_t batch_count = batches_.length;
    const int32_t command_capacity = records_.length + 1;
    std::vector<int32_t> first_command(batch_count), command_count(batch_count), first_output(batch_count);
    std::vector<int16_t> keys(command_capacity);
    std::vector<int32_t> command_instances(command_capacity), first_slot(command_capacity);
    // The shared command counter, handed to the count job as a one-element view.
    int32_t counter = 0;
    DrawCommandCountData count = {};
    count.split_count = split_count;
    count.fade_bit = 1;
    count.changed_bit = 1;
    count.batches = &batches_;
    count.instance_lists = View(instance_lists_);
    count.handle_to_row = View(row_to_handle_);  // handle h lives on row h
    count.flip_bits = View(flip_bits_);
    count.visibility = View(visibility);
    count.lod = View(lod);
    count.first_command = View(first_command);
    count.command_count = View(command_count);
    count.command_counter = ArrayView{&counter, 1, 0};
    count.command_keys = View(keys);
    count.command_instances = View(command_instances);
    count.statistics_base = -1;
    EXPECT_FALSE(engine_.RunParallelFor(engine_.EntryAddress("DrawCommandCountJob"), &count, batch_count, options_));

    // One output record per draw range.
    std::vector<DrawRangeOutputRecord> range_outputs(ranges_.length);
    DrawOutputRecord output = {};
    output.ranges = range_outputs.data();
    IndirectResult indirect = {};
    int32_t indirect_counters[2] = {0, 0};
    DrawCommandOutputData out = {};
    out.ranges = &ranges_;
    out.range_ordered_batches = View(ordered_);
    out.first_command = View(first_command);
    out.command_count = View(command_count);
    out.command_instances = View(command_instances);
    out.first_output_command = View(first_output);
    out.first_visible_slot = View(first_slot);
    out.output = &output;
    out.indirect_instance_capacity = desc.indirect_capacity;
    out.indirect_command_capacity = desc.indirect_capacity;
    out.indirect_result = &indirect;
    out.indirect_counters = indirect_counters;
    auto output_job = engine_.Entry<void (*)(DrawCommandOutputData*)>("DrawCommandOutputJob");
    EXPECT_FALSE(engine_.Run([&] { output_job(&out); }));

    // Indirect buffers hold one entry per record when the view allows indirect draws, and are
    // empty otherwise.
    const int32_t indirect_room = desc.indirect_capacity > 0 ? records_.length : 0;
    std::vector<IndirectDrawArgs> args(indirect_room);
    // Entries start as sentinel pairs, so the checks below find any indirect entry the emit job
    // skipped.
    std::vector<IndirectInstanceEntry> indirect_instances(indirect_room, IndirectInstanceEntry{kSentinel, kSentinel});
    DrawCommandEmitData emit = {};
    emit.split_count = split_count;
    emit.fade_bit = 1;
    emit.changed_bit = 1;
    emit.handle_bases[0] = kHandleBases[0];
    emit.handle_bases[1] = kHandleBases[1];
    emit.batches = &batches_;
    emit.instance_lists = View(instance_lists_);
    emit.handle_to_row = View(row_to_handle_);
    emit.flip_bits = View(flip_bits_);
    emit.world_bounds = ArrayView{world_bounds_.data(), instances, 0};
    emit.visibility = View(visibility);
    emit.lod = View(lod);
    emit.fade = View(fade);
    emit.first_command = View(first_command);
    emit.command_count = View(command_count);
    emit.first_output_command = View(first_output);
    emit.command_keys = View(keys);
    emit.first_visible_slot = View(first_slot);
    emit.command_instances = View(command_instances);
    emit.output = &output;
    emit.indirect_instance_capacity = desc.indirect_capacity;
    emit.indirect_result = &indirect;
    emit.indirect_args = View(args);
    emit.indirect_instances = View(indirect_instances);
    EXPECT_FALSE(engine_.RunParallelFor(engine_.EntryAddress("DrawCommandEmitJob"), &emit, batch_count, options_));

    // Command ranges tile the visible instances exactly; every slot was written.
    std::vector<std::pair<int32_t, int32_t>> spans;
    // Direct commands sorted by first_visible must tile [0, visible_count) with no gap or overlap.
    // For example, spans (0,3) and (3,5) end at 8, which must equal visible_count.
    for (int32_t c = 0; c < output.direct_count; ++c)
      spans.push_back({output.direct[c].first_visible, output.direct[c].visible_count});
    std::sort(spans.begin(), spans.end());
    int32_t next = 0;
    for (auto [first, n] : spans) {
      EXPECT_EQ(first, next);
      next = first + n;
    }
    EXPECT_EQ(next, output.visible_count);
    for (int32_t i = 0; i < output.visible_count; ++i) {
      EXPECT_NE(output.visible[i], kSentinel);
      // The low 24 bits are compared with the model's flat number (handle >> 1) + base.
      result.flat.push_back(output.visible[i] & 0xffffff);
    }
    int32_t indirect_total = 0;
    for (int32_t k = 0; k < output.indirect_count; ++k) {
      const IndirectDrawCommandRecord& command = output.indirect[k];
      const IndirectDrawArgs& a = args[indirect.first_command + k];
      // Args offsets step by 20 per command, counted from this view's first command in the
      // indirect args.
      EXPECT_EQ(command.args_offset, (indirect.first_command + k) * 20);
      EXPECT_EQ(a.first_instance, uint32_t(command.first_visible));
      // The instance count sits above the low three bits. For example, 42 >> 3 gives 5 instances
      // for this command.
      for (uint32_t i = 0; i < a.count_and_topology >> 3; ++i) {
        const IndirectInstanceEntry& e = indirect_instances[command.first_visible + i];
        // Bits above 8 hold this view's command index; the low 8 bits are not checked here.
        EXPECT_EQ(e.command_and_splits >> 8, uint32_t(k));
        result.flat.push_back(e.visible & 0xffffff);
      }
      indirect_total += int32_t(a.count_and_topology >> 3);
    }
    // The instances of all indirect commands together must equal the total in the indirect result.
    EXPECT_EQ(indirect_total, indirect.instance_count);
    for (int32_t i = 0; i < indirect.instance_count; ++i)
      EXPECT_NE(indirect_instances[indirect.first_instance + i].visible, kSentinel);
    if (desc.indirect_capacity > 0) {
      EXPECT_GT(output.indirect_count, 0);
    }
    std::sort(result.flat.begin(), result.flat.end());

    // The model's visible set.
    std::vector<uint32_t> expected;
    std::set<uint32_t> ambiguous;
    const auto* records = static_cast<const DrawInstanceRecord*>(records_.elements);
    for (int32_t i = 0; i < records_.length; ++i) {
      // A record is expected when its renderer is not culled and its key's LOD level is negative
      // or equals the model's level. So a record with level 1 counts only when ModelLevel returns
      // 1.
      const int32_t handle = records[i].handle;
      const uint32_t flat = uint32_t((handle >> 1) + kHandleBases[handle & 1]);
      bool unsure = false;
      const int32_t level = ModelLevel(desc, *packets.packet_counts, *packets.packets, handle, &unsure);
      if (unsure) ambiguous.insert(flat);
      if (level == -2) continue;  // culled
      if (records[i].key.lod_level < 0 || records[i].key.lod_level == level) expected.push_back(flat);
    }
    // Boundary instances are dropped from both lists, so a float rounding difference at a
    // threshold cannot fail the comparison.
    auto drop_ambiguous = [&](std::vector<uint32_t>& v) {
      v.erase(std::remove_if(v.begin(), v.end(), [&](uint32_t f) { return ambiguous.count(f) != 0; }), v.end());
    };
    std::sort(expected.begin(), expected.end());
    std::vector<uint32_t> got = result.flat;
    drop_ambiguous(expected);
    drop_ambiguous(got);
    EXPECT_EQ(got, expected) << "view kind " << desc.kind;
    // Requires a large visible set, so the comparison cannot pass on nearly empty output.
    EXPECT_GT(expected.size(), 1000u);
    result.ambiguous = int32_t(ambiguous.size());

    // The engine frees what the view allocated.
    for (void* block : {static_cast<void*>(output.direct), static_cast<void*>(output.indirect),
                        static_cast<void*>(output.visible), static_cast<void*>(output.sorting_positions)}) {
      if (block) engine_.allocators().Release(block);
    }
    // The setup job's four lists are each released together with their elements; all four pointers
    // are taken as set after setup.
    for (GrowableList* list : {planes_result.planes, sphere_set.spheres, packets.packets, packets.packet_counts}) {
      engine_.allocators().Release(list->elements);
      engine_.allocators().Release(list);
    }
    return result;
  }

 private:
  // i % 5 == 0 selects indices 0, 5, 10 and 15, the diagonal of a 4 by 4 array.
  static void Identity(float* m) {
    for (int i = 0; i < 16; ++i)
      m[i] = i % 5 == 0 ? 1.0f : 0.0f;
  }

  // Views the list's length, not its capacity, so unused capacity is never read.
  static ArrayView ListView(const GrowableList& list) { return ArrayView{list.elements, list.length, 0}; }

  // Instance counts cycle 1, 4, 3, 2 over each four renderers, since (i*7) % 4 runs 0, 3, 2, 1.
  // That gives 25000 instances for 10000 renderers, with consecutive handles per renderer.
  void Build() {
    int32_t next_instance = 0, next_slot = 0;
    for (int32_t i = 0; i < kRenderers; ++i) {
      Renderer r = {};
      r.position[0] = 4.0f * float(i % kGrid) - 198.0f;
      r.position[1] = 0.0f;
      r.position[2] = 4.0f * float(i / kGrid) - 198.0f;
      r.mesh = i % 3 == 1 ? 1 : 0;
      r.first_instance = next_instance;
      r.instance_count = 1 + (i * 7) % 4;
      next_instance += r.instance_count;
      // The mode sits at bit 10: 0 for i % 10 == 3, 3 for i % 10 == 7, and 1 otherwise. Every
      // fourth renderer also sets bit 15.
      const uint32_t shadow_mode = i % 10 == 3 ? 0 : i % 10 == 7 ? 3 : 1;
      r.flags = shadow_mode << 10 | (i % 4 == 0 ? 1u << 15 : 0u);
      // Renderers 18g, 18g+6 and 18g+12 share group 1000+g. (i/6) % 3 gives them level masks 1, 2
      // and 4.
      if (i % 6 == 0) {
        r.group = 1000 + i / 18;
        r.level_mask = 1u << ((i / 6) % 3);
        r.flags |= r.level_mask << 2;
      }
      // Renderers 5, 55, 105 and so on carry a forced level of 1.
      if (i % 50 == 5) r.lod = {1, 0.0f};
      renderers_.push_back(r);
      // Renderers alternate one and two material slots. Slot s of renderer i uses material (i + s)
      // % 4, an index into the four-entry material tables.
      const int32_t slots = 1 + i % 2;
      renderer_slots_.push_back({next_slot, slots});
      for (int32_t s = 0; s < slots; ++s)
        slot_material_.push_back((i + s) % 4);
      next_slot += slots;
    }
    // Instance handles are the instance numbers; handle h lives on instance row h.
    for (int32_t i = 0; i < kRenderers; ++i) {
      for (int32_t j = 0; j < renderers_[i].instance_count; ++j)
        renderer_of_handle_.push_back(i);
    }
    const int32_t instances = next_instance;
    handles_.resize(instances);
    row_to_handle_.resize(instances);
    row_to_slot_.resize(instances);
    matrices_.resize(instances);
    for (int32_t h = 0; h < instances; ++h) {
      handles_[h] = h;
      row_to_handle_[h] = h;
      // The shared slot of each instance is its renderer index, and slot_to_row_ below is the
      // identity, so shared rows equal renderer indices.
      row_to_slot_[h] = renderer_of_handle_[h];
      const Renderer& r = renderers_[renderer_of_handle_[h]];
      InstanceMatrix& m = matrices_[h];
      std::memset(&m, 0, sizeof m);
      // Handles divisible by 5 get a negative x scale, so they are mirrored.
      m.m[0] = h % 5 == 0 ? -1.0f : 1.0f;  // some mirrored
      m.m[5] = m.m[10] = m.m[15] = 1.0f;
      // A renderer's instances are spread 0.8 apart in x. Four instances span 2.4, which stays
      // within the 4-unit grid spacing.
      m.m[12] = r.position[0] + 0.8f * float(h - r.first_instance);
      m.m[13] = r.position[1];
      m.m[14] = r.position[2];
    }
    slot_to_row_.resize(kRenderers);
    for (int32_t i = 0; i < kRenderers; ++i)
      slot_to_row_[i] = i;

    // Instance tables as the renderer update reads and writes them.
    instance_count_ = instances;
    // Uses the same data as row_to_handle_, since both mappings are the identity here.
    handle_to_row_list_ = {row_to_handle_.data(), instances, instances, 0, 0};
    world_bounds_.resize(instances);
    column_i32_.resize(instances);
    instance_lod_.resize(instances);
    // Each bit array has one bit per instance row, (n + 63) / 64 words. The three spare arrays
    // follow one another in spare_bits_.
    flip_bits_.assign((instances + 63) / 64, 0);
    changed_bits_.assign((instances + 63) / 64, 0);
    spare_bits_.assign(3 * ((instances + 63) / 64), 0);
    tables_ = {};
    tables_.count = &instance_count_;
    tables_.handle_to_row = handle_to_row_list_;
    tables_.row_to_handle = row_to_handle_.data();
    tables_.row_to_shared_slot = row_to_slot_.data();
    tables_.bits_a = flip_bits_.data();
    // Each Bounds is taken as one 24-byte entry of this column.
    tables_.column_24 = reinterpret_cast<uint8_t(*)[24]>(world_bounds_.data());
    tables_.column_i32 = column_i32_.data();
    tables_.bits_b = spare_bits_.data();
    tables_.bits_c = spare_bits_.data() + flip_bits_.size();
    tables_.bits_d = spare_bits_.data() + 2 * flip_bits_.size();
    // Each instance's LOD record is viewed as a pair of 32-bit words.
    tables_.column_pair = reinterpret_cast<int32_t(*)[2]>(instance_lod_.data());
    shared_count_ = kRenderers;
    slot_to_row_list_ = {slot_to_row_.data(), kRenderers, kRenderers, 0, 0};
    shared_key_.resize(kRenderers);
    materials_.resize(kRenderers);
    mesh_ids_.resize(kRenderers);
    local_bounds_.resize(kRenderers);
    culling_flags_.resize(kRenderers);
    group_words_.resize(kRenderers);
    mesh_lod_.resize(kRenderers);
    layers_.resize(kRenderers);
    refcounts_.assign(kRenderers, 1);
    shared_ = {};
    shared_.count = &shared_count_;
    shared_.slot_to_row = slot_to_row_list_;
    shared_.row_to_slot = slot_to_row_.data();
    shared_.row_to_key = shared_key_.data();
    shared_.materials = materials_.data();
    shared_.column_a = mesh_ids_.data();
    shared_.column_b = reinterpret_cast<uint8_t(*)[24]>(local_bounds_.data());
    shared_.column_c = reinterpret_cast<uint16_t*>(culling_flags_.data());
    shared_.column_d = reinterpret_cast<int32_t*>(group_words_.data());
    shared_.column_e = reinterpret_cast<uint8_t(*)[12]>(mesh_lod_.data());
    shared_.column_f = reinterpret_cast<int32_t*>(layers_.data());
    shared_.reference_count = refcounts_.data();

    // Renderer columns.
    column_sort_.resize(kRenderers);
    // Every renderer has the same local box: centre (0, 0.5, 0) and extents (0.3, 0.5, 0.3).
    // Unrotated, that gives ModelLevel e2 = 0.09 + 0.25 + 0.09 = 0.43.
    column_bounds_.assign(kRenderers, Bounds{{0, 0.5f, 0}, {0.3f, 0.5f, 0.3f}});
    column_group_.assign(kRenderers, 0);
    column_mask_.assign(kRenderers, 1);
    column_secondary_.resize(kRenderers);
    column_lightmap_.assign(kRenderers, 0xffff);
    column_flags_.resize(kRenderers);
    column_priority_.assign(kRenderers, 0);
    column_mesh_.resize(kRenderers);
    column_first_sub_.assign(kRenderers, 0);
    column_first_slot_.resize(kRenderers);
    column_slot_count_.resize(kRenderers);
    column_first_instance_.resize(kRenderers);
    column_instance_count_.resize(kRenderers);
    column_renderer_lod_.resize(kRenderers);
    for (int32_t i = 0; i < kRenderers; ++i) {
      const Renderer& r = renderers_[i];
      column_sort_[i] = i;
      // The secondary key is the LOD group id, or -1. The renderer update receives group_map_,
      // which the allocation fills with these ids, as its secondary map.
      column_secondary_[i] = r.group;
      column_flags_[i] = r.flags;
      column_mesh_[i] = r.mesh;
      column_first_slot_[i] = renderer_slots_[i].first;
      column_slot_count_[i] = int16_t(renderer_slots_[i].count);
      column_first_instance_[i] = r.first_instance;
      column_instance_count_[i] = r.instance_count;
      column_renderer_lod_[i] = r.lod;
    }
    // Two meshes with level counts 1 and 3, matching Renderer::mesh. Each mesh has two sub-meshes,
    // with descriptors starting at 0 and 2.
    mesh_id_ = {100, 101};
    mesh_record_ = {{1, 1.0f, 0.0f}, {3, 1.0f, 0.0f}};
    sub_mesh_count_ = {2, 2};
    first_descriptor_ = {0, 2};
    descriptors_.resize(8);
    for (int32_t d = 0; d < 8; ++d) {
      std::memset(&descriptors_[d], 0, sizeof(SubMeshDrawDescriptor));
      descriptors_[d].topology = 0;
      descriptors_[d].first_index = 6 * d;
      // Index counts cycle through 36, 30 and 24 across the eight descriptors.
      descriptors_[d].index_count = 36 - 6 * (d % 3);
      descriptors_[d].base_vertex = 10 * d;
    }
    material_id_ = {11, 12, 0, 14};
    material_flags_ = {0, 1, 0, 4};  // sorted; indirect allowed
    auto& c = tables_in_.columns;
    // Zeroing the whole table first leaves every column not assigned below as an empty view.
    std::memset(&tables_in_, 0, sizeof tables_in_);
    c[kColumnSortId] = View(column_sort_);
    c[kColumnLocalBounds] = View(column_bounds_);
    c[kColumnGroup] = View(column_group_);
    c[kColumnMask] = View(column_mask_);
    c[kColumnSecondaryKey] = View(column_secondary_);
    c[kColumnLightmap] = View(column_lightmap_);
    c[kColumnFlags] = View(column_flags_);
    c[kColumnPriority] = View(column_priority_);
    c[kColumnMeshIndex] = View(column_mesh_);
    c[kColumnFirstSubMesh] = View(column_first_sub_);
    c[kColumnFirstMaterialSlot] = View(column_first_slot_);
    c[kColumnMaterialSlotCount] = View(column_slot_count_);
    c[kColumnFirstInstance] = View(column_first_instance_);
    c[kColumnInstanceCount] = View(column_instance_count_);
    c[kColumnRendererLod] = View(column_renderer_lod_);
    c[kColumnInstanceMatrices] = View(matrices_);
    c[kColumnMeshId] = View(mesh_id_);
    c[kColumnMeshLod] = View(mesh_record_);
    c[kColumnSubMeshCount] = View(sub_mesh_count_);
    c[kColumnFirstDescriptor] = View(first_descriptor_);
    c[kColumnDescriptors] = View(descriptors_);
    c[kColumnSlotMaterial] = View(slot_material_);
    c[kColumnMaterialId] = View(material_id_);
    c[kColumnMaterialFlags] = View(material_flags_);
    // Every list starts empty with the persistent allocator, so the jobs allocate and grow them.
    for (GrowableList* list : {&ranges_, &batches_, &records_, &lod_records_, &lod_states_, &free_slots_})
      *list = {nullptr, 0, 0, kAllocatorPersistent, 0};
  }

  void Register() {
    MapHandle empty = {empty_map_.map(), kAllocatorPersistent, 0};
    MapHandle range_map = {range_map_.map(), kAllocatorPersistent, 0};
    MapHandle batch_map = {batch_map_.map(), kAllocatorPersistent, 0};
    ArrayView handles = View(handles_);
    auto job = engine_.Entry<void (*)(uint32_t, const ArrayView*, const RendererDrawTables*, const MapHandle*,
                                      const MapHandle*, const MapHandle*, const MapHandle*, GrowableList*,
                                      const MapHandle*, GrowableList*, GrowableList*)>("DrawBatchRegistrationJob");
    // Passes empty_map_ for the three lookup maps, so every handle registers as new and fills the
    // range and batch maps and lists.
    ASSERT_FALSE(engine_.Run([&] {
      job(0, &handles, &tables_in_, &empty, &empty, &empty, &range_map, &ranges_, &batch_map, &batches_, &records_);
    }));
  }

  void Order() {
    // One entry per batch, -1 until the sort job writes the batch order.
    ordered_.assign(batches_.length, -1);
    DrawBatchRangeSortJobData sort = {{range_map_.map(), kAllocatorPersistent, 0}, &ranges_, &batches_, View(ordered_)};
    auto sort_job = engine_.Entry<void (*)(DrawBatchRangeSortJobData*)>("DrawBatchRangeSortJob");
    ASSERT_FALSE(engine_.Run([&] { sort_job(&sort); }));
    // Sixteen zeroed counters per batch for the scatter, which writes one instance list entry per
    // record.
    std::vector<int32_t> counters(16 * size_t(batches_.length), 0);
    instance_lists_.assign(records_.length, -1);
    DrawInstanceScatterJobData scatter = {
        {batch_map_.map(), kAllocatorPersistent, 0}, &records_, &batches_, View(counters), 0, View(instance_lists_)};
    ASSERT_FALSE(
        engine_.RunParallelFor(engine_.EntryAddress("DrawInstanceScatterJob"), &scatter, records_.length, options_));
  }

  void UpdateRenderers() {
    RendererInstanceUpdateJobData data = {};
    data.mode = 0;
    data.renderers = &tables_in_;
    data.handles = View(handles_);
    data.instances = &tables_;
    data.shared = &shared_;
    data.secondary_map = {group_map_.map(), kAllocatorPersistent, 0};
    data.byte_columns = nullptr;
    // The group map (group id -> slot) is filled first, by the LOD group allocation.
    std::vector<int32_t> ids;
    // g * 18 < 10000 gives g from 0 to 555, so ids 1000 to 1555 cover every group Build assigns:
    // renderer 9996 is in group 1555.
    for (int32_t g = 0; g * 18 < kRenderers; ++g)
      ids.push_back(1000 + g);
    group_slots_.resize(ids.size());
    ArrayView id_view = View(ids);
    MapHandle group_map = {group_map_.map(), kAllocatorPersistent, 0};
    auto allocate = engine_.Entry<int32_t (*)(const ArrayView*, GrowableList*, GrowableList*, const MapHandle*,
                                              GrowableList*, int32_t*)>("LodGroupAllocateJob");
    // The ids must be in the group map before the renderer update runs, since that map is its
    // secondary map.
    ASSERT_FALSE(engine_.Run(
        [&] { allocate(&id_view, &lod_records_, &lod_states_, &group_map, &free_slots_, group_slots_.data()); }));
    ASSERT_FALSE(
        engine_.RunParallelFor(engine_.EntryAddress("RendererInstanceUpdateJob"), &data, kRenderers, options_));
  }

  // One input per allocated slot, with three levels and no fade widths. Fade mode and global fade
  // stay zero, so the groups never fade, as ModelLevel assumes.
  void LodGroups() {
    std::vector<LodGroupInput> inputs;
    // By the (world size / threshold)^2 rule the LOD group tests check, size 4 gives squared
    // distances of about 177.8, 1600 and 40000.
    std::vector<LodLevelInput> levels = {{0, 0, 0.3f, 0}, {0, 0, 0.1f, 0}, {0, 0, 0.02f, 0}};
    for (size_t g = 0; g < group_slots_.size(); ++g) {
      LodGroupInput in = {};
      in.slot = group_slots_[g];
      in.level_count = 3;
      // Renderer g*18 is the first member of group 1000+g, so its position serves as the
      // reference.
      const Renderer& first = renderers_[g * 18];
      std::memcpy(in.reference, first.position, sizeof in.reference);
      in.world_size = 4.0f;
      inputs.push_back(in);
    }
    int32_t fade_total = 0;
    LodGroupDataJobData data = {};
    data.groups = View(inputs);
    data.levels = View(levels);
    data.records = &lod_records_;
    data.states = &lod_states_;
    data.fade_total = &fade_total;
    ASSERT_FALSE(
        engine_.RunParallelFor(engine_.EntryAddress("LodGroupDataJob"), &data, int32_t(inputs.size()), options_));
  }

  // Every tenth instance moves up by one; the moved ones get their changed bits.
  void MoveTransforms() {
    // Every tenth handle gets a copy of its matrix moved up by 1 in y.
    std::vector<int32_t> items;
    std::vector<InstanceMatrix> moved;
    for (int32_t h = 0; h < instance_count_; h += 10) {
      items.push_back(h);
      InstanceMatrix m = matrices_[h];
      m.m[13] += 1.0f;
      moved.push_back(m);
    }
    std::vector<int32_t> out(items.size());
    std::vector<PackedMatrix> out_matrices(items.size());
    int32_t counter = 0;
    TransformChangeBoundsData data = {};
    data.item_instances = View(items);
    data.matrices = data.second_matrices = moved.data();
    data.output_counter = &counter;
    // The capacity equals the item count, and the assert below requires that every moved item was
    // emitted.
    data.output_capacity = int32_t(items.size());
    data.chain = {View(row_to_handle_), View(row_to_slot_), View(slot_to_row_)};
    data.culling_flags = View(culling_flags_);
    data.local_bounds = View(local_bounds_);
    data.world_bounds = ArrayView{world_bounds_.data(), instance_count_, 0};
    data.changed_bits = View(changed_bits_);
    data.flip_bits = View(flip_bits_);
    data.out_instances = out.data();
    data.out_matrices = out_matrices.data();
    ASSERT_FALSE(engine_.RunParallelFor(engine_.EntryAddress("TransformChangeBoundsJob"), &data, int32_t(items.size()),
                                        options_));
    ASSERT_EQ(counter, int32_t(items.size()));
  }

  // The model's mesh LOD level of an instance in a view: -2 culled, -1 visible without a mesh LOD
  // level (level 0 by the rules), else the level. `unsure` marks values on a boundary.
  int32_t ModelLevel(const ViewDescription& desc, const GrowableList& counts, const GrowableList& packet_list,
                     int32_t handle, bool* unsure) const {
    // Handles and rows are the same here, since every table in Build is the identity.
    const int32_t row = handle;
    const int32_t r = renderer_of_handle_[handle];
    const uint8_t flags = culling_flags_[r].byte1;
    if ((flags & kRendererNotInKind1) && desc.kind == 1) return -2;
    if ((flags & kRendererNotInKind2) && desc.kind == 2) return -2;
    const Bounds& b = world_bounds_[row];
    // Splits: the same float expression as the rule.
    const auto* packets = static_cast<const PlanePacket*>(packet_list.elements);
    const auto* packet_counts = static_cast<const int32_t*>(counts.elements);
    uint32_t mask = 0;
    // Packets are stored split after split. For example, counts {2, 3} give split 0 packets 0 to 1
    // and split 1 packets 2 to 4. Each split holding the box sets its bit.
    for (int32_t s = 0, first = 0; s < counts.length; first += packet_counts[s], ++s) {
      if (SplitHoldsBox(packets + first, packet_counts[s], b)) mask |= 1u << s;
    }
    if (!mask) return -2;
    // LOD groups without fading: shown while the distance lies within the renderer's level.
    const uint32_t word = group_words_[r];
    if (word != 0xffffffffu) {
      const LodGroupState& g = static_cast<const LodGroupState*>(lod_states_.elements)[word >> 8];
      // The squared distance is from the camera to the group reference, so all members of a group
      // switch together.
      const double d2 = double(SquaredDistance(kCamera, g.reference)) * kLodScale;
      // The lowest set bit of the low byte gives the level. For example, mask 4 gives level 2, so
      // the instance shows between 1600 and 40000.
      const int level = __builtin_ctz(word & 0xff);
      const double near = level == 0 ? 0.0 : g.squared_distances[level - 1];
      const double far = g.squared_distances[level];
      // A distance within 0.1% of either bound is marked unsure, since the job's float sums may
      // land on the other side.
      if (std::fabs(d2 - near) < 1e-3 * near || std::fabs(d2 - far) < 1e-3 * far) *unsure = true;
      if (d2 < near || d2 > far) return -2;
    }
    // Renderers without the mesh LOD flag are visible with no level, which only matches records
    // whose key level is negative.
    if (!(flags & kRendererMeshLod)) return -1;
    const MeshLodRecord& mesh = mesh_lod_[r];
    const RendererLodRecord& lod = instance_lod_[row];
    if (lod.forced_level >= 0) return std::min(lod.forced_level, mesh.level_count - 1);
    // e2 is the squared extent length, kept at least 1e-5, so a zero box does not divide by zero.
    const double e2 = std::max(
        double(b.extents[0]) * b.extents[0] + double(b.extents[1]) * b.extents[1] + double(b.extents[2]) * b.extents[2],
        1e-5);
    // ratio is the scale times (distance / (2 * extent length))^2. For example, distance 100 and
    // e2 0.43 give 40 / 1.72, about 23.3. With slope 1 and bias 0, log2 of its root, about 2.27,
    // gives level 2.
    const double ratio = kMeshLodScale * double(SquaredDistance(b.center, kCamera)) / (4.0 * e2);
    const double x = std::max(mesh.slope * std::log2(std::sqrt(ratio)) + mesh.bias, 0.0);
    const double value = lod.bias + x;
    // A value within 0.001 of a whole number is marked unsure, since flooring there depends on
    // rounding.
    if (std::fabs(value - std::round(value)) < 1e-3) *unsure = true;
    // The floor is clamped to [0, level_count - 1], so a one-level mesh always gives level 0.
    return int32_t(std::clamp(std::floor(value), 0.0, double(mesh.level_count - 1)));
  }

  // Computed in float, as the culling rule computes it, so the model's rounding matches.
  static float SquaredDistance(const float* a, const float* b) {
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
  }

  Engine& engine_;
  ParallelOptions options_;
  std::vector<Renderer> renderers_;
  // A renderer's first material slot and its slot count.
  struct Slots {
    int32_t first, count;
  };
  std::vector<Slots> renderer_slots_;
  // renderer_of_handle_ maps each instance handle to its renderer index; slot_material_ gives each
  // material slot its material index.
  std::vector<int32_t> slot_material_, renderer_of_handle_, handles_, row_to_handle_, row_to_slot_, slot_to_row_;
  std::vector<InstanceMatrix> matrices_;
  // Instance and shared tables.
  int32_t instance_count_ = 0, shared_count_ = 0;
  GrowableList handle_to_row_list_ = {}, slot_to_row_list_ = {};
  std::vector<Bounds> world_bounds_, local_bounds_;
  std::vector<int32_t> column_i32_, shared_key_, mesh_ids_, refcounts_;
  // Per instance row, written through tables_.column_pair and read by the culling inputs and
  // ModelLevel.
  std::vector<RendererLodRecord> instance_lod_;
  std::vector<uint64_t> flip_bits_, changed_bits_, spare_bits_;
  std::vector<MaterialIdList> materials_;
  std::vector<CullingFlags> culling_flags_;
  std::vector<uint32_t> group_words_, layers_;
  std::vector<MeshLodRecord> mesh_lod_;
  InstanceTables tables_ = {};
  SharedInstanceTables shared_ = {};
  // Renderer columns.
  RendererDrawTables tables_in_ = {};
  std::vector<int32_t> column_sort_, column_group_, column_secondary_, column_lightmap_, column_priority_, column_mesh_,
      column_first_slot_, column_first_instance_, column_instance_count_, mesh_id_, first_descriptor_, material_id_,
      material_flags_;
  std::vector<uint32_t> column_mask_, column_flags_;
  std::vector<int16_t> column_first_sub_, column_slot_count_, sub_mesh_count_;
  std::vector<Bounds> column_bounds_;
  std::vector<RendererLodRecord> column_renderer_lod_;
  std::vector<MeshLodRecord> mesh_record_;
  std::vector<SubMeshDrawDescriptor> descriptors_;
  // Draw tables and LOD groups.
  EmptyMap empty_map_, range_map_, batch_map_, group_map_;
  GrowableList ranges_ = {}, batches_ = {}, records_ = {}, lod_records_ = {}, lod_states_ = {}, free_slots_ = {};
  std::vector<int32_t> ordered_, instance_lists_, group_slots_;
};

struct FrameResult {
  // Index 0 is the main view and 1 the light view before the release; 2 and 3 are the same views
  // after it.
  ViewResult views[4];  // main and light view, before and after the release
};

FrameResult RunScene(Engine& engine, ParallelOptions options) {
  FrameResult result;
  {
    // The scene lives in its own scope, so its destructor frees everything before the leak report
    // below.
    Scene scene(engine, options);
    scene.Prepare();
    result.views[0] = scene.RunView(scene.MainView());
    result.views[1] = scene.RunView(scene.LightView());
    scene.ReleaseOddRenderers();
    result.views[2] = scene.RunView(scene.MainView());
    result.views[3] = scene.RunView(scene.LightView());
  }
  EXPECT_TRUE(engine.allocators().LeakReport(true).empty());
  EXPECT_TRUE(engine.allocators().Errors().empty());
  EXPECT_TRUE(engine.Errors().empty());
  return result;
}

FrameResult RunWith(engine::JobLibrary& library, ParallelOptions options) {
  Engine engine(library);
  // Initialize runs again after SetHook, the same order the light probe test uses before its job
  // runs.
  engine.Initialize();
  engine.SetHook("Engine.Memory::Malloc", reinterpret_cast<void*>(&PrefilledMalloc));
  engine.Initialize();
  return RunScene(engine, options);
}

// Compares only the sorted instance lists, not the ambiguity counts.
void ExpectSame(const FrameResult& a, const FrameResult& b) {
  for (int v = 0; v < 4; ++v)
    EXPECT_EQ(a.views[v].flat, b.views[v].flat) << "view " << v;
}

TEST(DrawScene, ThreadsAndVariantsGiveTheSameInstances) {
  LinkedLibrary sse2(LinkedLibrary::Choice::X64Sse2);
  // A deterministic single-thread run is the reference, compared with eight threads in chunks of
  // 64.
  const FrameResult one = RunWith(sse2, ParallelOptions::Deterministic());
  const FrameResult eight = RunWith(sse2, {.threads = 8, .chunk = 64});
  ExpectSame(one, eight);
  // Releasing the odd renderers must shrink the main view's visible set.
  EXPECT_LT(one.views[2].flat.size(), one.views[0].flat.size());  // half the renderers are gone
  // Fewer than 50 boundary instances, so nearly every instance is compared exactly.
  EXPECT_LT(one.views[0].ambiguous, 50);
  // The AVX2 library runs only when the processor supports it.
  if (engine::ProcessorRunsAvx2()) {
    LinkedLibrary avx2(LinkedLibrary::Choice::Avx2);
    ExpectSame(one, RunWith(avx2, {.threads = 8, .chunk = 64}));
  }
}

#ifdef KS_FALDRIN_FILE
TEST(DrawScene, TheLibraryFileRunsTheSameScene) {
  std::string error;
  auto library = engine::LoadedLibrary::Open(KS_FALDRIN_FILE, &error);
  ASSERT_TRUE(library) << error;
  LinkedLibrary sse2(LinkedLibrary::Choice::X64Sse2);
  // The loaded library file, on eight threads, must give the same instances as the linked SSE2
  // library on one thread.
  ExpectSame(RunWith(sse2, ParallelOptions::Deterministic()), RunWith(*library, {.threads = 8, .chunk = 64}));
}
#endif

}  // namespace
}  // namespace ks::jobs::test
