// Culling set-up, instance culling and cross-fade steps through the stand-in engine, both variants.
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "culling/culling_records.h"
#include "culling_fixtures.h"

namespace ks::jobs::test {
namespace {

// ---- Set-up --------------------------------------------------------------------------------------

struct SetupResult {
  CullingPlanesResult planes = {};
  SplitSphereSet spheres = {};
  CullingPacketsResult packets = {};
  float lod_scale = 0, mesh_lod_scale = 0;

  std::vector<Plane> Planes() const {
    auto* p = static_cast<const Plane*>(planes.planes->elements);
    return {p, p + planes.planes->length};
  }
  std::vector<int32_t> Counts() const {
    auto* c = static_cast<const int32_t*>(packets.packet_counts->elements);
    return {c, c + packets.packet_counts->length};
  }
  const PlanePacket& Packet(int i) const { return static_cast<const PlanePacket*>(packets.packets->elements)[i]; }
};

class Setup : public VariantTest {
 protected:
  std::vector<Plane> planes;
  std::vector<CullingSplitRecord> splits;
  CullingViewContext view = {};

  Setup() {
    view.field_of_view = 60.0f;
    view.pixel_height = 1000;
    for (int i = 0; i < 16; ++i)
      view.view_matrix[i] = i % 5 == 0 ? 1.0f : 0.0f;
  }

  CullingSplitRecord Split(int32_t first, int32_t count, float radius = 1.0f, bool directional = true) {
    CullingSplitRecord split = {};
    split.first_plane = first;
    split.plane_count = count;
    split.sphere_radius = radius;
    split.blend_factor = 0.5f;
    for (int i = 0; i < 16; ++i)
      split.culling_matrix[i] = i % 5 == 0 ? 1.0f : 0.0f;
    if (!directional) split.culling_matrix[11] = -1.0f;  // a perspective bottom row
    return split;
  }

  std::optional<engine::AbortRecord> Run(SetupResult& result, float lod_bias = 1.0f, float mesh_threshold = 1.0f) {
    view.planes = View(planes);
    view.splits = View(splits);
    auto job = engine()
                   .Entry<void (*)(float, float, const CullingViewContext*, CullingPlanesResult*, SplitSphereSet*,
                                   CullingPacketsResult*, float*, float*)>("CullingContextSetupJob");
    return engine().Run([&] {
      job(lod_bias, mesh_threshold, &view, &result.planes, &result.spheres, &result.packets, &result.lod_scale,
          &result.mesh_lod_scale);
    });
  }

  // The engine frees the result lists (allocator 3); the temporary list is already gone.
  void Release(SetupResult& result) {
    for (GrowableList* list :
         {result.planes.planes, result.spheres.spheres, result.packets.packets, result.packets.packet_counts}) {
      engine().allocators().Release(list->elements);
      engine().allocators().Release(list);
    }
    EXPECT_TRUE(engine().allocators().LeakReport(true).empty());
  }
};

// The six planes of the box [-1, 1]^3, inward: +x side first.
std::vector<Plane> CubePlanes() {
  return {{{1, 0, 0}, 1}, {{-1, 0, 0}, 1}, {{0, 1, 0}, 1}, {{0, -1, 0}, 1}, {{0, 0, 1}, 1}, {{0, 0, -1}, 1}};
}

TEST_P(Setup, LightViewFacingAndSilhouettePlanes) {
  planes = CubePlanes();
  splits = {Split(0, 0)};
  view.view_kind = kLightViewKind;
  view.extra_first_plane = 0;
  view.extra_plane_count = 6;
  const float s = 1.0f / std::sqrt(3.0f);
  view.view_matrix[8] = s, view.view_matrix[9] = s, view.view_matrix[10] = s;  // light direction
  SetupResult result;
  ASSERT_FALSE(Run(result));
  // Planes 1, 3, 5 face the light; the silhouette planes follow for the pairs (0,3), (0,5),
  // (1,2), (1,4), (2,5), (3,4).
  EXPECT_EQ(result.planes.facing_count, 3);
  EXPECT_EQ(result.planes.zero, 0);
  const std::vector<Plane> got = result.Planes();
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(std::memcmp(&got[0], &planes[1], 16), 0);
  EXPECT_EQ(std::memcmp(&got[1], &planes[3], 16), 0);
  EXPECT_EQ(std::memcmp(&got[2], &planes[5], 16), 0);
  // Pair (0, 3): the edge x = -1, y = 1 swept along the light: (x - y) / sqrt 2 + sqrt 2 >= 0.
  EXPECT_NEAR(got[3].normal[0], std::sqrt(0.5f), 1e-6f);
  EXPECT_NEAR(got[3].normal[1], -std::sqrt(0.5f), 1e-6f);
  EXPECT_NEAR(got[3].normal[2], 0.0f, 1e-6f);
  EXPECT_NEAR(got[3].distance, std::sqrt(2.0f), 1e-6f);
  // Every silhouette plane contains the light direction and its box edge.
  const int pairs[6][2] = {{0, 3}, {0, 5}, {1, 2}, {1, 4}, {2, 5}, {3, 4}};
  for (int p = 0; p < 6; ++p) {
    const Plane& plane = got[3 + p];
    EXPECT_NEAR(plane.normal[0] * s + plane.normal[1] * s + plane.normal[2] * s, 0.0f, 1e-6f) << p;
    float corner[3] = {0, 0, 0};  // a point on both box planes, free axis at 0
    for (int k : pairs[p]) {
      const int axis = k / 2;
      corner[axis] = k % 2 == 0 ? -1.0f : 1.0f;
    }
    const float n_dot = plane.normal[0] * corner[0] + plane.normal[1] * corner[1] + plane.normal[2] * corner[2];
    EXPECT_NEAR(n_dot + plane.distance, 0.0f, 1e-5f) << p;
  }
  // Without spheres (one split) the split's packets are the nine planes: three packets.
  EXPECT_EQ(result.Counts(), std::vector<int32_t>{3});
  EXPECT_EQ(result.packets.packets->length, 3);
  Release(result);
}

TEST_P(Setup, PointLightAndSignedZeroTests) {
  // A point light: a plane whose test value is -0.0 counts as back-facing, +0.0 as facing.
  planes = {{{1, 0, 0}, 0}, {{-1, -1, -1}, -0.0f}, {{0, 1, 0}, 2}};
  splits = {Split(0, 0, 1.0f, false)};  // not directional: the light is the view position
  view.view_kind = kLightViewKind;
  view.extra_plane_count = 3;
  // The light at the origin: n.p + d is +0 (facing), -0 (back-facing) and 2 (facing).
  SetupResult result;
  ASSERT_FALSE(Run(result));
  EXPECT_EQ(result.planes.facing_count, 2);
  const std::vector<Plane> got = result.Planes();
  ASSERT_EQ(got.size(), 2u);  // three planes: no silhouette step
  EXPECT_EQ(got[1].distance, 2.0f);
  Release(result);

  // A view that is not a light view gets no facing planes at all.
  view.view_kind = 1;
  SetupResult other;
  ASSERT_FALSE(Run(other));
  EXPECT_EQ(other.planes.planes->length, 0);
  EXPECT_EQ(other.planes.planes->capacity, 4);
  Release(other);
}

TEST_P(Setup, PacketsRepeatTheLastPlaneAndLodScales) {
  planes.resize(5);
  for (int i = 0; i < 5; ++i)
    planes[i] = {{float(i + 1), -float(i), 0.5f}, float(i)};
  splits = {Split(0, 5)};
  view.view_kind = 1;
  SetupResult result;
  ASSERT_FALSE(Run(result, 1.0f, 2.0f));
  EXPECT_EQ(result.Counts(), std::vector<int32_t>{2});
  const PlanePacket& second = result.Packet(1);
  for (int lane = 0; lane < 4; ++lane) {
    EXPECT_EQ(second.x[lane], 5.0f);
    EXPECT_EQ(second.y[lane], -4.0f);
    EXPECT_EQ(second.abs_y[lane], 4.0f);
    EXPECT_EQ(second.d[lane], 4.0f);
  }
  EXPECT_EQ(result.Packet(0).x[3], 4.0f);
  EXPECT_EQ(result.packets.packet_counts->capacity, 16);
  EXPECT_NEAR(result.lod_scale, 1.1547f, 1e-4f);  // fov 60, bias 1
  EXPECT_NEAR(result.mesh_lod_scale, 2.0f * 1.1547f / 1000.0f, 1e-7f);
  Release(result);

  view.orthographic = 1;
  view.orthographic_size = 5.0f;
  SetupResult ortho;
  ASSERT_FALSE(Run(ortho, 2.0f));
  EXPECT_EQ(ortho.lod_scale, 5.0f);
  Release(ortho);
}

TEST_P(Setup, SplitSpheresReplaceTheFacingPlanesInPackets) {
  planes = CubePlanes();
  planes.push_back({{0, 0, 1}, 5});
  splits = {Split(6, 1, 2.0f), Split(6, 1, 3.0f)};
  splits[1].sphere_center[0] = 1.0f;
  view.view_kind = kLightViewKind;
  view.extra_plane_count = 6;
  // The view matrix turns x into y: column 0 = (0, 1, 0), column 1 = (-1, 0, 0).
  view.view_matrix[0] = 0, view.view_matrix[1] = 1, view.view_matrix[4] = -1, view.view_matrix[5] = 0;
  view.view_matrix[8] = 0, view.view_matrix[9] = 0, view.view_matrix[10] = 1;
  SetupResult result;
  ASSERT_FALSE(Run(result));
  ASSERT_EQ(result.spheres.spheres->length, 2);
  const auto* sphere = static_cast<const SplitSphereRecord*>(result.spheres.spheres->elements);
  // Rotated centre = c.x row0 + c.y row1 + c.z row2: (1, 0, 0) -> row 0 = (m00, m01, m02) = (0, -1, 0).
  EXPECT_EQ(sphere[1].center[0], 0.0f);
  EXPECT_EQ(sphere[1].center[1], -1.0f);
  EXPECT_EQ(sphere[1].radius, 3.0f);
  EXPECT_EQ(sphere[1].blend_factor, 0.5f);
  EXPECT_EQ(result.spheres.rotation[1], -1.0f);
  EXPECT_EQ(result.spheres.rotation[3], 1.0f);
  // Each split gets only its own plane; the list keeps room for the facing planes it did not use.
  EXPECT_EQ(result.Counts(), (std::vector<int32_t>{1, 1}));
  const int32_t facing = result.planes.planes->length;
  EXPECT_GT(facing, 0);
  EXPECT_EQ(result.packets.packets->length, 2 * ((1 + facing + 3) / 4));
  EXPECT_EQ(result.Packet(1).d[3], 5.0f);
  Release(result);

  // A NaN radius (not above 0) leaves the sphere list empty; the packets take the facing planes.
  splits[1].sphere_radius = std::nanf("");
  SetupResult nan_radius;
  ASSERT_FALSE(Run(nan_radius));
  EXPECT_EQ(nan_radius.spheres.spheres->length, 0);
  EXPECT_EQ(nan_radius.Counts()[0], (1 + facing + 3) / 4);
  Release(nan_radius);
}

TEST_P(Setup, RangesAreCheckedAndTooManySplitsRefused) {
  planes = CubePlanes();
  splits = {Split(4, 100, 0.0f), Split(-3, 2), Split(2, 2)};  // past the end, negative, fine; no spheres
  view.view_kind = kLightViewKind;
  view.extra_first_plane = 5;
  view.extra_plane_count = 40;  // only plane 5 exists
  SetupResult result;
  ASSERT_FALSE(Run(result));
  EXPECT_EQ(result.Planes().size(), 1u);
  EXPECT_EQ(result.Counts(), (std::vector<int32_t>{1, 1, 1}));  // 2 planes + 1, 0 + 1, 2 + 1
  Release(result);

  // More splits than the visibility byte holds: the view gets none, without an abort of its own.
  splits.assign(9, Split(0, 1));
  SetupResult refused;
  ASSERT_FALSE(Run(refused));
  EXPECT_TRUE(refused.Counts().empty());
  EXPECT_EQ(refused.packets.packets->length, 0);
  EXPECT_EQ(refused.spheres.spheres->length, 0);
  Release(refused);
  EXPECT_TRUE(engine().allocators().LeakReport(true).empty());
}

// ---- Instance culling ----------------------------------------------------------------------------

// One view over a handful of instances: every column the job reads, owned by the test.
struct CullingScene : CullingColumns {
  InstanceCullingInputs in = {};
  std::vector<PlanePacket> packets;
  std::vector<int32_t> packet_counts;
  std::vector<Plane> extra;
  std::vector<SplitSphereRecord> spheres;

  CullingScene() {
    changed.assign(4, 0);
    in.layer_mask = ~0u;
    in.view_kind = 0;
    in.lod_distance_scale = 1.0f;
    in.mesh_lod_distance_scale = 1.0f;
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::memcpy(in.sphere_rotation, identity, sizeof identity);
  }

  // A split of planes; four planes per packet, the last repeated.
  void AddSplit(const std::vector<Plane>& planes) {
    const int32_t count = int32_t(planes.size() + 3) / 4;
    for (int32_t q = 0; q < count; ++q) {
      PlanePacket p = {};
      for (int lane = 0; lane < 4; ++lane) {
        const Plane& plane = planes[std::min<size_t>(q * 4 + lane, planes.size() - 1)];
        p.x[lane] = plane.normal[0], p.y[lane] = plane.normal[1], p.z[lane] = plane.normal[2];
        p.d[lane] = plane.distance;
        p.abs_x[lane] = std::fabs(plane.normal[0]), p.abs_y[lane] = std::fabs(plane.normal[1]);
        p.abs_z[lane] = std::fabs(plane.normal[2]);
      }
      packets.push_back(p);
    }
    packet_counts.push_back(count);
  }

  // A renderer (shared row) with flags byte 1, a LOD group word and a mesh LOD record.
  int32_t AddRenderer(uint8_t renderer_flags, uint32_t group_word = ~0u, MeshLodRecord mesh = {1, 0, 0},
                      uint32_t layer = 0) {
    flags.push_back({0, renderer_flags});
    group_words.push_back(group_word);
    mesh_lod.push_back(mesh);
    layers.push_back(layer | 0xabcdef00u);  // only byte 0 is the layer
    slot_to_row.push_back(int32_t(slot_to_row.size()));
    return int32_t(slot_to_row.size()) - 1;
  }

  // An instance row of a renderer; its handle is twice its row plus one.
  int32_t AddInstance(int32_t renderer, Bounds box, RendererLodRecord lod_record = {-1, 0}) {
    const int32_t row = int32_t(row_to_handle.size());
    row_to_handle.push_back(2 * row + 1);
    row_to_slot.push_back(renderer);
    bounds.push_back(box);
    instance_lod.push_back(lod_record);
    level_state.push_back(kStateNone);
    fade_state.push_back(kStateNone);
    return row;
  }

  InstanceCullingInputs* Inputs() {
    const size_t handles = 2 * row_to_handle.size() + 2;
    visibility.assign(handles, 0xee), lod.assign(handles, 0xee), fade.assign(handles, 0xee);
    in.packets = View(packets);
    in.split_packet_counts = View(packet_counts);
    in.extra_planes = View(extra);
    in.spheres = View(spheres);
    PointColumns(in);
    return &in;
  }
  uint8_t Vis(int32_t row) const { return visibility[2 * row + 1]; }
  uint8_t Lod(int32_t row) const { return lod[2 * row + 1]; }
  uint8_t Fade(int32_t row) const { return fade[2 * row + 1]; }
};

Bounds Box(float x, float y, float z, float e = 0.5f) { return {{x, y, z}, {e, e, e}}; }

class Culling : public VariantTest {
 protected:
  std::optional<engine::AbortRecord> Cull(CullingScene& scene, ParallelOptions options = ParallelOptions::Stress()) {
    InstanceCullingInputs* in = scene.Inputs();
    return Parallel("InstanceCullingJob", in, int32_t(scene.row_to_handle.size()), options);
  }

  // Every row's visibility byte (fade bit and changed bit off) against the plane-by-plane model;
  // each split with planes keeps some and rejects some of the first `random` rows.
  static void ExpectModelMasks(const CullingScene& scene, int32_t random) {
    const std::vector<int32_t>& counts = scene.packet_counts;
    std::vector<int32_t> kept(counts.size(), 0);
    for (int32_t row = 0; row < int32_t(scene.bounds.size()); ++row) {
      uint32_t expected = 0;
      const PlanePacket* packets = scene.packets.data();
      for (size_t s = 0; s < counts.size(); ++s) {
        if (SplitHoldsBox(packets, counts[s], scene.bounds[row])) expected |= 1u << s, kept[s] += row < random;
        packets += counts[s];
      }
      ASSERT_EQ(scene.Vis(row), expected) << "row " << row;
    }
    for (size_t s = 0; s < counts.size(); ++s) {
      EXPECT_GT(kept[s], 0) << "split " << s;
      if (counts[s] > 0) {
        EXPECT_LT(kept[s], random) << "split " << s;
      }
    }
  }
};

TEST_P(Culling, BoxesAgainstSplits) {
  CullingScene scene;
  // Split 0: x >= 0; split 1: x <= 10, z >= -50 and, in its second packet, y >= 0.
  scene.AddSplit({{{1, 0, 0}, 0}});
  scene.AddSplit({{{-1, 0, 0}, 10}, {{0, 0, 1}, 50}, {{0, 0, 1}, 50}, {{0, 0, 1}, 50}, {{0, 1, 0}, 0}});
  const int32_t r = scene.AddRenderer(0);
  const int32_t straddling = scene.AddInstance(r, Box(0.2f, 1, 0));  // crosses x = 0: kept in both
  const int32_t only_second = scene.AddInstance(r, Box(-5, 1, 0));   // behind split 0
  const int32_t only_first = scene.AddInstance(r, Box(20, 1, 0));    // beyond x = 10
  const int32_t nowhere = scene.AddInstance(r, Box(-5, -3, 0));      // behind one plane of each
  const int32_t last_packet = scene.AddInstance(r, Box(5, -3, 0));   // fails split 1's second packet
  ASSERT_FALSE(Cull(scene));
  EXPECT_EQ(scene.Vis(straddling), 0b11);
  EXPECT_EQ(scene.Vis(only_second), 0b10);
  EXPECT_EQ(scene.Vis(only_first), 0b01);
  EXPECT_EQ(scene.Vis(nowhere), 0);
  EXPECT_EQ(scene.lod[2 * nowhere + 1], 0xee);  // a culled instance writes its visibility byte only
  EXPECT_EQ(scene.Vis(last_packet), 0b01);
  EXPECT_EQ(scene.Lod(straddling), 0);
  EXPECT_EQ(scene.Fade(straddling), 255);
  EXPECT_EQ(scene.visibility[0], 0xee);  // handles without an instance are left alone
}

// Views whose splits hold every packet count (none, one, odd, even, more than the paired test
// holds) against a plane-by-plane model; each split must both keep and reject boxes.
TEST_P(Culling, SplitsOfEveryPacketCount) {
  const std::vector<std::vector<int32_t>> views = {
      {1}, {2}, {3}, {1, 1}, {1, 2, 3}, {3, 2, 1, 1, 2}, {0, 1, 2, 3, 4, 5}, {2, 0, 3, 0, 1, 4, 2, 5}, {60, 3, 1},
  };
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> unit(-1, 1), spread(-12, 12), size(0, 3), distance(6, 16);
  for (const std::vector<int32_t>& counts : views) {
    SCOPED_TRACE(testing::PrintToString(counts));
    CullingScene scene;
    for (int32_t count : counts) {
      std::vector<Plane> planes;
      for (int32_t i = 0; i < 4 * count; ++i)
        planes.push_back({{unit(rng), unit(rng), unit(rng)}, distance(rng)});
      if (planes.empty()) {
        scene.packet_counts.push_back(0);
      } else {
        scene.AddSplit(planes);
      }
    }
    const int32_t r = scene.AddRenderer(0);
    for (int32_t i = 0; i < 3000; ++i)
      scene.AddInstance(r, {{spread(rng), spread(rng), spread(rng)}, {size(rng), size(rng), size(rng)}});
    const float odd[] = {std::nanf(""), INFINITY, -INFINITY, 0.0f};
    for (float value : odd) {
      scene.AddInstance(r, {{value, 0, 0}, {0.5f, 0.5f, 0.5f}});
      scene.AddInstance(r, {{0, 0, 0}, {value, 0.5f, 0.5f}});
    }
    ASSERT_FALSE(Cull(scene));
    ExpectModelMasks(scene, 3000);
  }
}

// Splits that share planes (as the facing and silhouette planes of a light view are shared by all
// its splits) and a split that holds one plane twice, against the plane-by-plane model.
TEST_P(Culling, SplitsSharingPlanes) {
  std::mt19937 rng(29);
  std::uniform_real_distribution<float> unit(-1, 1), spread(-12, 12), size(0, 3), distance(6, 16);
  auto plane = [&]() { return Plane{{unit(rng), unit(rng), unit(rng)}, distance(rng)}; };
  std::vector<Plane> shared;
  for (int32_t i = 0; i < 5; ++i)
    shared.push_back(plane());
  CullingScene scene;
  for (int32_t s = 0; s < 3; ++s) {
    std::vector<Plane> planes = {plane(), plane()};
    if (s == 1) planes.push_back(planes[0]);
    planes.insert(planes.end(), shared.begin() + s, shared.end());  // split 0 holds all five
    scene.AddSplit(planes);
  }
  const int32_t r = scene.AddRenderer(0);
  for (int32_t i = 0; i < 3000; ++i)
    scene.AddInstance(r, {{spread(rng), spread(rng), spread(rng)}, {size(rng), size(rng), size(rng)}});
  ASSERT_FALSE(Cull(scene));
  ExpectModelMasks(scene, 3000);
}

TEST_P(Culling, RendererFlagsLayersAndOcclusion) {
  CullingScene scene;
  scene.AddSplit({{{1, 0, 0}, 100}});
  const int32_t excluded = scene.AddRenderer(kRendererExcluded);
  const int32_t not_kind1 = scene.AddRenderer(kRendererNotInKind1);
  const int32_t not_kind2 = scene.AddRenderer(kRendererNotInKind2);
  const int32_t layer5 = scene.AddRenderer(0, ~0u, {1, 0, 0}, 5);
  for (int32_t r = 0; r < 4; ++r)
    scene.AddInstance(r, Box(0, 0, 0));
  scene.in.view_kind = 1;
  ASSERT_FALSE(Cull(scene));
  EXPECT_EQ(scene.Vis(excluded), 1);  // exclusion switch off
  EXPECT_EQ(scene.Vis(not_kind1), 0);
  EXPECT_EQ(scene.Vis(not_kind2), 1);
  EXPECT_EQ(scene.Vis(layer5), 1);

  scene.in.exclusion = 1;
  scene.in.view_kind = kLightViewKind;
  scene.in.layer_mask = ~(1u << 5);
  ASSERT_FALSE(Cull(scene));
  EXPECT_EQ(scene.Vis(excluded), 0);
  EXPECT_EQ(scene.Vis(not_kind1), 1);
  EXPECT_EQ(scene.Vis(not_kind2), 0);
  EXPECT_EQ(scene.Vis(layer5), 0);

  scene.in.layer_mask = 0;  // an empty layer mask culls everything
  ASSERT_FALSE(Cull(scene));
  EXPECT_EQ(scene.Vis(not_kind1), 0);
}

std::mutex g_occlusion_mutex;
std::vector<Bounds> g_occlusion_boxes;
uint8_t OccludeNegativeY(uint64_t handle, const Bounds* box) {
  std::lock_guard lock(g_occlusion_mutex);
  EXPECT_EQ(handle, 77u);
  g_occlusion_boxes.push_back(*box);
  return box->center[1] < 0 ? 0xfe : 0x01;  // only bit 0 counts
}

TEST_P(Culling, OcclusionTestKeepsOnlyWhatTheEngineSees) {
  engine().SetHook("Engine.Rendering::OcclusionTestAABB", reinterpret_cast<void*>(&OccludeNegativeY));
  engine().Initialize();
  g_occlusion_boxes.clear();
  CullingScene scene;
  scene.AddSplit({{{1, 0, 0}, 0}});
  const int32_t r = scene.AddRenderer(0);
  const int32_t seen = scene.AddInstance(r, Box(1, 1, 0));
  const int32_t hidden = scene.AddInstance(r, Box(1, -1, 0));
  scene.AddInstance(r, Box(-9, 1, 0));  // frustum-culled: never asked
  scene.in.occlusion = 77;
  ASSERT_FALSE(Cull(scene));
  EXPECT_EQ(scene.Vis(seen), 1);
  EXPECT_EQ(scene.Vis(hidden), 0);
  EXPECT_EQ(g_occlusion_boxes.size(), 2u);
}

TEST_P(Culling, SplitSpheresAndTheirEarlyExit) {
  CullingScene scene;
  for (int s = 0; s < 3; ++s)
    scene.AddSplit({{{1, 0, 0}, 100}});
  // Three nested spheres along z; the box at the origin lies deep inside the first.
  scene.spheres = {{{0, 0, 0}, 10, 0.9f}, {{0, 0, 5}, 20, 0.9f}, {{0, 0, 60}, 5, 0.9f}};
  scene.extra = {{{0, 0, 1}, 0}};  // the near plane: the box's reach along z is its depth
  const int32_t r = scene.AddRenderer(0);
  const int32_t deep = scene.AddInstance(r, Box(0, 0, 0, 0.5f));   // stops after sphere 0
  const int32_t edge = scene.AddInstance(r, Box(0, 12, 0, 0.5f));  // outside sphere 0, inside 1
  const int32_t far = scene.AddInstance(r, Box(0, 0, 61, 0.5f));   // only sphere 2
  const int32_t none = scene.AddInstance(r, Box(90, 0, 0, 0.5f));
  ASSERT_FALSE(Cull(scene));
  EXPECT_EQ(scene.Vis(deep), 0b001);
  EXPECT_EQ(scene.Vis(edge), 0b010);
  EXPECT_EQ(scene.Vis(far), 0b100);
  EXPECT_EQ(scene.Vis(none), 0);
}

TEST_P(Culling, MeshLodLevels) {
  CullingScene scene;
  scene.AddSplit({{{1, 0, 0}, 100}});
  const MeshLodRecord four_levels = {4, 1.0f, 0.0f};
  const int32_t r = scene.AddRenderer(kRendererMeshLod, ~0u, four_levels);
  const int32_t plain = scene.AddRenderer(0, ~0u, four_levels);
  // Extents (1, 0, 0): ratio = d^2 / 4; at distance 8 log2(sqrt(16)) = 2.
  const Bounds at8 = {{8, 0, 0}, {1, 0, 0}};
  const int32_t computed = scene.AddInstance(r, at8);
  const int32_t biased = scene.AddInstance(r, at8, {-1, 0.99f});
  const int32_t far = scene.AddInstance(r, {{1000, 0, 0}, {1, 0, 0}});
  const int32_t forced = scene.AddInstance(r, at8, {9, 0});  // above count - 1: clamped
  const int32_t forced_low = scene.AddInstance(r, at8, {0, 5});
  const int32_t nan_bias = scene.AddInstance(r, at8, {-1, std::nanf("")});
  const int32_t near = scene.AddInstance(r, {{0.1f, 0, 0}, {1, 0, 0}});
  const int32_t no_lod = scene.AddInstance(plain, at8);
  ASSERT_FALSE(Cull(scene));
  EXPECT_EQ(scene.Lod(computed), 2);
  EXPECT_EQ(scene.Lod(biased), 2);
  EXPECT_EQ(scene.Lod(far), 3);
  EXPECT_EQ(scene.Lod(forced), 3);
  EXPECT_EQ(scene.Lod(forced_low), 0);
  EXPECT_EQ(scene.Lod(nan_bias), 3);
  EXPECT_EQ(scene.Lod(near), 0);
  EXPECT_EQ(scene.Lod(no_lod), 0);
}

// The mesh LOD level, computed in double precision as the rule states it.
int32_t ReferenceLevel(const MeshLodRecord& mesh, const RendererLodRecord& lod, double distance) {
  const double ratio = distance * distance / 4.0;  // extents (1, 0, 0), distance scale 1
  double x = mesh.slope * std::log2(std::sqrt(ratio)) + mesh.bias;
  if (x < 0) x = 0;
  const double level = std::floor(lod.bias + x);
  if (!(level < mesh.level_count - 1)) return mesh.level_count - 1;
  return level < 0 ? 0 : int32_t(level);
}

// Levels are found by comparing the distance term with thresholds: at either side of every
// boundary distance (one part in 10^4 away) and at distances between them the level is the rule's.
TEST_P(Culling, MeshLodLevelsAtTheirBoundaryDistances) {
  const struct {
    MeshLodRecord mesh;
    RendererLodRecord lod;
  } cases[] = {
      {{4, 1.0f, 0.0f}, {-1, 0.0f}},  {{4, 1.0f, 0.0f}, {-1, 0.99f}}, {{6, 0.7f, 0.3f}, {-1, -0.25f}},
      {{3, 2.5f, -1.5f}, {-1, 0.5f}}, {{64, 4.0f, 0.0f}, {-1, 0.0f}}, {{5, 1.0f, 0.0f}, {-1, 2.0f}},
      {{8, 0.05f, 0.1f}, {-1, 0.0f}}, {{4, -1.0f, 3.0f}, {-1, 0.0f}}, {{4, 0.0f, 1.5f}, {-1, 0.0f}},
      {{3, 1.0f, 0.0f}, {-1, 7.0f}},  {{7, 1e-3f, 0.0f}, {-1, 0.0f}}, {{4, 30.0f, -2.0f}, {-1, 0.1f}},
  };
  for (const auto& c : cases) {
    CullingScene scene;
    scene.AddSplit({{{1, 0, 0}, 100}});
    const int32_t r = scene.AddRenderer(kRendererMeshLod, ~0u, c.mesh);
    std::vector<std::pair<int32_t, double>> rows;
    auto add = [&](double distance) {
      if (!(distance > 0 && distance < 1e18)) return;
      rows.push_back({scene.AddInstance(r, {{float(distance), 0, 0}, {1, 0, 0}}, c.lod), distance});
    };
    for (int32_t n = 1; n < c.mesh.level_count && c.mesh.slope > 0; ++n) {
      // Level n from ratio 2^(2 (n - instance bias - bias) / slope), ratio = distance² / 4.
      const double boundary = 2.0 * std::exp2((n - c.lod.bias - c.mesh.bias) / c.mesh.slope);
      add(boundary * (1 - 1e-4));
      add(boundary * (1 + 1e-4));
    }
    for (double distance : {0.3, 1.7, 3.1, 9.5, 41.0, 333.0, 5e3, 7e5})
      add(distance);
    ASSERT_FALSE(Cull(scene));
    for (const auto& [row, distance] : rows) {
      EXPECT_EQ(scene.Lod(row), ReferenceLevel(c.mesh, c.lod, float(distance)))
          << "distance " << distance << " slope " << c.mesh.slope << " bias " << c.mesh.bias << " instance bias "
          << c.lod.bias;
    }
  }
}

LodGroupState FadingGroup() {
  // Thresholds 0.5 and 0.1 with world size 10 and a 0.2 band on level 0: far limits 20 and 100,
  // fade distance of level 0 = 20 - 10 / 0.6.
  LodGroupState group = {};
  group.reference[0] = 0, group.reference[1] = 0, group.reference[2] = 0;
  group.level_count = 2;
  group.squared_distances[0] = 400, group.squared_distances[1] = 10000;
  group.fade_distances[0] = 20.0f - 10.0f / 0.6f;
  group.world_size = 10;
  return group;
}

TEST_P(Culling, LodGroupFadeValues) {
  CullingScene scene;
  scene.AddSplit({{{1, 0, 0}, 1000}});
  scene.groups = {FadingGroup(), FadingGroup()};
  scene.groups[1].forced_mask = 0b10;
  scene.in.camera[0] = 18;  // distance 18 from the reference point
  const int32_t level0 = scene.AddRenderer(0, 0 << 8 | 0b01);
  const int32_t level1 = scene.AddRenderer(0, 0 << 8 | 0b10);
  const int32_t both = scene.AddRenderer(0, 0 << 8 | 0b11);
  const int32_t forced_in = scene.AddRenderer(0, 1 << 8 | 0b10);
  const int32_t forced_out = scene.AddRenderer(0, 1 << 8 | 0b01);
  const int32_t bad_group = scene.AddRenderer(0, 7 << 8 | 0b01);
  for (int32_t r = 0; r < 6; ++r)
    scene.AddInstance(r, Box(500, 0, 0));
  ASSERT_FALSE(Cull(scene));
  EXPECT_EQ(scene.Fade(level0), 203);
  EXPECT_EQ(scene.Fade(level1), 51);
  EXPECT_EQ(scene.Fade(both), 255);
  EXPECT_EQ(scene.Fade(forced_in), 255);
  EXPECT_EQ(scene.Vis(forced_out), 0);
  EXPECT_EQ(scene.Vis(bad_group), 0);

  // At distance 50 level 0 is past its far limit: its renderer is hidden, level 1 shows fully.
  scene.in.camera[0] = 50;
  ASSERT_FALSE(Cull(scene));
  EXPECT_EQ(scene.Vis(level0), 0);
  EXPECT_EQ(scene.Fade(level1), 255);
  // Beyond the last level's far limit nothing of the group shows, and no level past the count is read.
  scene.in.camera[0] = 150;
  scene.groups[0].squared_distances[2] = 1e30f;
  ASSERT_FALSE(Cull(scene));
  EXPECT_EQ(scene.Vis(level1), 0);
  // The lowest LOD level drops the finer levels.
  scene.in.camera[0] = 18;
  scene.in.lowest_lod_level = 1;
  ASSERT_FALSE(Cull(scene));
  EXPECT_EQ(scene.Vis(level0), 0);
  EXPECT_EQ(scene.Fade(level1), 255);
}

// Rows of one renderer in runs, between rows of other renderers, a broken chain and a renderer the
// layer mask drops: each row gets what its own renderer gives, whatever the rows before it were.
TEST_P(Culling, RowsOfRenderersInRuns) {
  CullingScene scene;
  scene.AddSplit({{{1, 0, 0}, 1000}});
  scene.groups = {FadingGroup()};
  scene.in.camera[0] = 18;
  scene.in.layer_mask = ~(1u << 5);
  const int32_t level0 = scene.AddRenderer(0, 0 << 8 | 0b01);  // fade 203
  const int32_t level1 = scene.AddRenderer(0, 0 << 8 | 0b10);  // fade 51
  const int32_t plain = scene.AddRenderer(0);                  // fade 255
  const int32_t dropped = scene.AddRenderer(0, 0 << 8 | 0b01, {1, 0, 0}, 5);
  const int32_t broken = 40;  // past the slots
  const std::vector<int32_t> runs = {level0,  level0,  level0, level1, level1, level0, broken, level0, level0,
                                     dropped, dropped, level0, plain,  plain,  level1, broken, broken, level1};
  for (int32_t renderer : runs)
    scene.AddInstance(renderer, Box(500, 0, 0));
  const std::map<int32_t, std::pair<int, int>> expected = {
      {level0, {1, 203}}, {level1, {1, 51}}, {plain, {1, 255}}, {dropped, {0, 0xee}}, {broken, {0, 0xee}}};
  for (ParallelOptions options : {ParallelOptions::Deterministic(), ParallelOptions::Stress()}) {
    ASSERT_FALSE(Cull(scene, options));
    for (int32_t row = 0; row < int32_t(runs.size()); ++row) {
      EXPECT_EQ(scene.Vis(row), expected.at(runs[row]).first) << "row " << row;
      EXPECT_EQ(scene.Fade(row), expected.at(runs[row]).second) << "row " << row;
    }
  }
}

TEST_P(Culling, AnimatedLevelsAndRendererFading) {
  CullingScene scene;
  scene.AddSplit({{{1, 0, 0}, 1000}});
  scene.groups = {FadingGroup()};
  scene.groups[0].animated[0] = 1;
  scene.in.camera[0] = 15;  // u = (15 - 10) / (20 - 10) = 0.5 -> 190.5 + 0.5 -> 191 | 0x100
  const int32_t level0 = scene.AddRenderer(0, 0b01);
  const int32_t level1 = scene.AddRenderer(0, 0b10);
  // Per-renderer fading: size 2, factor 0.1 -> q = 20, the band starts at 2 / 0.11 = 18.18.
  const int32_t fading = scene.AddRenderer(kRendererLodFade);
  scene.in.renderer_lod_size_factor = 0.1f;
  scene.AddInstance(level0, Box(500, 0, 0));
  scene.AddInstance(level1, Box(500, 0, 0));
  const int32_t half = scene.AddInstance(fading, Box(15.0f + 19.0909f, 0, 0, 1.0f));  // r = 0.5
  const int32_t gone = scene.AddInstance(fading, Box(40, 0, 0, 1.0f));                // 25 away
  const int32_t close = scene.AddInstance(fading, Box(16, 0, 0, 1.0f));
  scene.in.fade_bit = 1;
  ASSERT_FALSE(Cull(scene));
  EXPECT_EQ(scene.Fade(level0), 191);
  EXPECT_EQ(scene.Vis(level0), 0b10);  // an animated value is not below 255: no fade bit
  EXPECT_EQ(scene.Fade(level1), 128);
  EXPECT_EQ(scene.Vis(half), 0b11);
  EXPECT_NEAR(scene.Fade(half), 191, 1);
  EXPECT_EQ(scene.Vis(gone), 0);
  EXPECT_EQ(scene.Fade(close), 255);
  EXPECT_EQ(scene.Vis(close), 0b10);

  // View kinds from 4 up do not fade per renderer.
  scene.in.view_kind = 4;
  ASSERT_FALSE(Cull(scene));
  EXPECT_EQ(scene.Fade(gone), 255);
}

TEST_P(Culling, ChangedAndFadeBitsAndCrossFadeStates) {
  CullingScene scene;
  scene.AddSplit({{{1, 0, 0}, 1000}});
  scene.AddSplit({{{1, 0, 0}, 1000}});
  const int32_t r = scene.AddRenderer(kRendererMeshLod, ~0u, {4, 1.0f, 0.0f});
  const int32_t row = scene.AddInstance(r, {{8, 0, 0}, {1, 0, 0}});  // level 2
  scene.changed[0] = 1ull << row;
  scene.in.changed_bit = 1;
  scene.in.fade_bit = 1;
  scene.in.mesh_lod_cross_fade = 1;
  // First sight: the level becomes the shown level, no fade.
  ASSERT_FALSE(Cull(scene));
  EXPECT_EQ(scene.Vis(row), 0b1110);  // splits 11, changed 1, fade 0
  EXPECT_EQ(scene.Lod(row), 2);
  EXPECT_EQ(scene.level_state[row], 2);
  EXPECT_EQ(scene.fade_state[row], kStateNone);
  // The instance moves closer (level 1): the fade starts at 128 and the old level is drawn.
  scene.bounds[row].center[0] = 4;
  ASSERT_FALSE(Cull(scene));
  EXPECT_EQ(scene.Lod(row), 2);
  EXPECT_EQ(scene.level_state[row], 1);
  EXPECT_EQ(scene.fade_state[row], 128);
  // Not yet advanced: the new level, no fade bit.
  ASSERT_FALSE(Cull(scene));
  EXPECT_EQ(scene.Lod(row), 1);
  EXPECT_EQ(scene.Vis(row), 0b1110);
  // Running: level 1 with bit 7 (shrinking) and bit 6, fade bit set, the state as fade byte.
  scene.fade_state[row] = 170;
  ASSERT_FALSE(Cull(scene));
  EXPECT_EQ(scene.Lod(row), 1 | 0x80 | 0x40);
  EXPECT_EQ(scene.Vis(row), 0b1111);
  EXPECT_EQ(scene.Fade(row), 170);
  // Moving away again to level 3 while idle starts a growing fade at 1.
  scene.fade_state[row] = kStateNone;
  scene.bounds[row].center[0] = 16;
  ASSERT_FALSE(Cull(scene));
  EXPECT_EQ(scene.level_state[row], 3);
  EXPECT_EQ(scene.fade_state[row], 1);
  EXPECT_EQ(scene.Lod(row), 1);
}

TEST_P(Culling, HostileInputs) {
  CullingScene scene;
  scene.AddSplit({{{1, 0, 0}, 100}});
  const int32_t r = scene.AddRenderer(0);
  scene.AddInstance(r, Box(0, 0, 0));
  const int32_t broken = scene.AddInstance(r, Box(0, 0, 0));
  scene.row_to_slot[broken] = 50;  // the chain leaves the tables
  ASSERT_FALSE(Cull(scene));
  EXPECT_EQ(scene.Vis(0), 1);
  EXPECT_EQ(scene.Vis(broken), 0);

  // Packet counts that claim more packets than there are, or a negative count: the view is
  // skipped, its outputs untouched (the scene's fill 0xee), without an abort of its own.
  scene.packet_counts = {2};
  ASSERT_FALSE(Cull(scene));
  EXPECT_EQ(scene.Vis(0), 0xee);
  scene.packet_counts = {-1};
  ASSERT_FALSE(Cull(scene));
  EXPECT_EQ(scene.Vis(0), 0xee);
  // Eight splits with the fade bit leave no room in the visibility byte.
  scene.packet_counts.assign(8, 0);
  scene.in.fade_bit = 1;
  ASSERT_FALSE(Cull(scene));
  EXPECT_EQ(scene.Vis(0), 0xee);
  scene.in.fade_bit = 0;
  ASSERT_FALSE(Cull(scene));
  EXPECT_EQ(scene.Vis(0), 0xff);  // eight splits without planes keep every bit
  // Handles past the outputs are not written.
  scene.row_to_handle[0] = 1000;
  ASSERT_FALSE(Cull(scene));
}

// Rows that share a handle (a broken chain of the engine): on one worker the last row in row order
// writes the byte, as when the rows are culled one by one, whether the planes keep or cull it.
TEST_P(Culling, RowsSharingAHandle) {
  CullingScene scene;
  scene.AddSplit({{{1, 0, 0}, 0}});  // x >= 0
  const int32_t r = scene.AddRenderer(0);
  for (int32_t i = 0; i < 8; ++i)
    scene.AddInstance(r, Box(i % 2 ? -5.0f : 5.0f, 0, 0));  // even rows kept, odd rows culled
  scene.row_to_handle[3] = scene.row_to_handle[2];          // kept, then culled
  scene.row_to_handle[6] = scene.row_to_handle[5];          // culled, then kept
  ASSERT_FALSE(Cull(scene, ParallelOptions::Deterministic()));
  EXPECT_EQ(scene.Vis(2), 0);
  EXPECT_EQ(scene.Vis(5), 1);
  EXPECT_EQ(scene.Vis(4), 1);
  EXPECT_EQ(scene.Vis(7), 0);
}

// ---- Cross-fade steps ----------------------------------------------------------------------------

class CrossFade : public VariantTest {};

TEST_P(CrossFade, StepsEndAtTheirHalfWithoutWrapping) {
  struct Case {
    uint8_t before;
    float elapsed;
    uint8_t after;
  };
  const float step = 0.333f / 127.0f;  // elapsed time of one step
  const Case cases[] = {
      {120, 10.5f * step, 255},  {200, 60.5f * step, 255}, {1, 5.5f * step, 6},
      {255, 5.5f * step, 255},   {126, 0.5f * step, 126},  {126, 1.5f * step, 255},
      {128, 100.5f * step, 228}, {1, 255.5f * step, 255},  // a step that would wrap the byte still ends the fade
      {128, 1000.0f, 255},                                 // a very long frame
      {60, -1.0f, 60},                                     // time running backwards moves nothing
      {60, std::nanf(""), 60},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> states(100, c.before);
    LodCrossFadeData data = {c.elapsed, 0, states.data()};
    ASSERT_FALSE(Parallel("LodCrossFadeUpdateJob", &data, 100));
    for (uint8_t s : states)
      ASSERT_EQ(s, c.after) << int(c.before) << " + " << c.elapsed;
  }
}

KS_BOTH_VARIANTS(Setup);
KS_BOTH_VARIANTS(Culling);
KS_BOTH_VARIANTS(CrossFade);

}  // namespace
}  // namespace ks::jobs::test
