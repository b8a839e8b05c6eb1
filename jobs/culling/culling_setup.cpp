// Culling set-up of one view: the planes that face the light and the silhouette planes between
// them, split spheres in the view's orientation, packets of four planes per split, and the two LOD
// distance scales.
#include "culling/culling_records.h"
#include "culling/views.h"
#include "frame/variant.h"
#include "math/float_math.h"

namespace ks::jobs::KS_VARIANT_NS {

using namespace culling;

namespace {

constexpr uint32_t kLog2FloatAlignment = 2;

int32_t NextPowerOfTwo(int32_t n) {
  int32_t p = 1;
  while (p < n && p < (1 << 30))
    p <<= 1;
  return p;
}

// A result list: header and elements from allocator 3, which the engine frees.
GrowableList* NewResultList(int32_t capacity, int32_t element_size) {
  auto* list = static_cast<GrowableList*>(MallocTracked(sizeof(GrowableList), 64, kAllocatorEngineOwned));
  *list = GrowableList{nullptr, 0, 0, MakeAllocatorRef(kAllocatorEngineOwned, 0), 0};
  GrowableListSetCapacity(list, capacity, element_size, kLog2FloatAlignment);
  return list;
}

void AppendPlane(GrowableList* list, const Plane& plane) {
  if (list->length == list->capacity) GrowableListSetCapacity(list, list->capacity * 2, sizeof(Plane), 2);
  static_cast<Plane*>(list->elements)[list->length++] = plane;
}

struct Vec3 {
  float x, y, z;
};
Vec3 Cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
float Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 Normal(const Plane& p) { return {p.normal[0], p.normal[1], p.normal[2]}; }
bool SignBit(float x) { return (fmath::Bits(x) >> 31) != 0; }

// The part [first, first + count) of a view of length items that exists.
void ClampRange(int32_t& first, int32_t& count, int32_t length) {
  if (first < 0 || first > length || count < 0) {
    first = 0;
    count = 0;
  } else if (count > length - first) {
    count = length - first;
  }
}

// The plane through the edge where a facing and a back-facing plane meet, extruded away from the
// light; false when it is degenerate.
bool SilhouettePlane(const Plane& facing, const Plane& back, bool directional, Vec3 light, Plane& out) {
  const Vec3 na = Normal(facing), nb = Normal(back);
  const Vec3 line = Cross(na, nb);
  const Vec3 m = {facing.distance * nb.x - back.distance * na.x, facing.distance * nb.y - back.distance * na.y,
                  facing.distance * nb.z - back.distance * na.z};
  Vec3 n;
  float d;
  if (directional) {
    n = Cross(light, line);
    d = Dot(m, light);
  } else {
    const Vec3 c = Cross(line, light);
    n = {c.x + m.x, c.y + m.y, c.z + m.z};
    d = -Dot(m, light);
  }
  const float length = fmath::Sqrt(Dot(n, n));
  n = {n.x / length, n.y / length, n.z / length};
  d = d / length;
  if (fmath::IsNaN(n.x) || fmath::IsNaN(n.y) || fmath::IsNaN(n.z) || fmath::IsNaN(d)) return false;
  const float again = fmath::Sqrt(Dot(n, n));
  if (again > 1e-5f) {
    n = {n.x / again, n.y / again, n.z / again};
  } else {
    n = {0.0f, 0.0f, 0.0f};
  }
  out = {{n.x, n.y, n.z}, d};
  return true;
}

// Step 1: the extra planes that face the light, then the silhouette planes between facing and
// back-facing neighbours of a six-plane volume.
void FacingPlanes(const CullingViewContext& view, GrowableList* list, int32_t& facing_count) {
  facing_count = 0;
  int32_t first = view.extra_first_plane, count = view.extra_plane_count;
  ClampRange(first, count, view.planes.length);
  if (view.view_kind != kLightViewKind || count <= 0) return;
  const Plane* planes = Elements<const Plane>(view.planes) + first;
  const float* m = view.view_matrix;
  bool directional = false;
  if (view.splits.length >= 1) {
    const float* c = Elements<const CullingSplitRecord>(view.splits)[0].culling_matrix;
    directional = c[3] == 0.0f && c[7] == 0.0f && c[11] == 0.0f && c[15] == 1.0f;
  }
  const Vec3 light = directional ? Vec3{m[8], m[9], m[10]} : Vec3{m[12], m[13], m[14]};
  uint32_t back_facing = 0;
  for (int32_t k = 0; k < count; ++k) {
    const Plane& plane = planes[k];
    const float test = directional ? -Dot(Normal(plane), light) : Dot(Normal(plane), light) + plane.distance;
    if (SignBit(test)) {
      if (k < 32) back_facing |= 1u << k;
    } else {
      AppendPlane(list, plane);
    }
  }
  facing_count = list->length;
  if (count != 6) return;
  for (int32_t j = 0; j < 6; ++j) {
    for (int32_t k = j + 1; k < 6; ++k) {
      const bool j_back = (back_facing >> j) & 1, k_back = (back_facing >> k) & 1;
      if ((j ^ k) < 2 || j_back == k_back) continue;
      Plane silhouette;
      if (SilhouettePlane(j_back ? planes[k] : planes[j], j_back ? planes[j] : planes[k], directional, light,
                          silhouette)) {
        AppendPlane(list, silhouette);
      }
    }
  }
}

void WritePackets(const Plane* planes, int32_t count, PlanePacket* out) {
  for (int32_t q = 0; q * 4 < count; ++q) {
    PlanePacket& packet = out[q];
    for (int32_t lane = 0; lane < 4; ++lane) {
      const int32_t index = q * 4 + lane < count ? q * 4 + lane : count - 1;
      const Plane& p = planes[index];
      packet.x[lane] = p.normal[0];
      packet.y[lane] = p.normal[1];
      packet.z[lane] = p.normal[2];
      packet.d[lane] = p.distance;
      packet.abs_x[lane] = fmath::Abs(p.normal[0]);
      packet.abs_y[lane] = fmath::Abs(p.normal[1]);
      packet.abs_z[lane] = fmath::Abs(p.normal[2]);
    }
  }
}

}  // namespace

void CullingContextSetupJob(float lod_bias, float mesh_lod_threshold, const CullingViewContext* view,
                            CullingPlanesResult* planes_result, SplitSphereSet* sphere_set,
                            CullingPacketsResult* packets_result, float* lod_scale, float* mesh_lod_scale) {
  int32_t split_count = view->splits.length < 0 ? 0 : view->splits.length;
  // One visibility byte holds every split's bit: a view with more splits is given none, so nothing
  // of it is drawn.
  if (split_count > kVisibilityBits) split_count = 0;
  const CullingSplitRecord* splits = Elements<const CullingSplitRecord>(view->splits);

  // 1. Facing and silhouette planes.
  GrowableList* facing = NewResultList(4, sizeof(Plane));
  int32_t facing_count = 0;
  FacingPlanes(*view, facing, facing_count);
  *planes_result = CullingPlanesResult{facing, facing_count, 0};
  const int32_t extra = facing->length;

  // 2. Split spheres, when there are several splits and every radius is above 0 (NaN is not).
  bool use_spheres = split_count >= 2;
  for (int32_t s = 0; s < split_count; ++s)
    use_spheres = use_spheres && splits[s].sphere_radius > 0.0f;
  GrowableList* spheres = NewResultList(NextPowerOfTwo(split_count > 4 ? split_count : 4), sizeof(SplitSphereRecord));
  const float* m = view->view_matrix;
  const float rotation[9] = {m[0], m[4], m[8], m[1], m[5], m[9], m[2], m[6], m[10]};
  if (use_spheres) {
    for (int32_t s = 0; s < split_count; ++s) {
      const float* c = splits[s].sphere_center;
      SplitSphereRecord& sphere = static_cast<SplitSphereRecord*>(spheres->elements)[spheres->length++];
      for (int axis = 0; axis < 3; ++axis)
        sphere.center[axis] = c[0] * rotation[axis] + c[1] * rotation[3 + axis] + c[2] * rotation[6 + axis];
      sphere.radius = splits[s].sphere_radius;
      sphere.blend_factor = splits[s].blend_factor;
    }
  }
  sphere_set->spheres = spheres;
  CopyBytes(sphere_set->rotation, rotation, sizeof rotation);
  sphere_set->zero = 0;

  // 3. Packets of four planes per split; without spheres every split also gets the step 1 planes.
  const int32_t added = use_spheres ? 0 : extra;
  int64_t packet_total = 0;
  int32_t largest = 0;
  for (int32_t s = 0; s < split_count; ++s) {
    int32_t first = splits[s].first_plane, count = splits[s].plane_count;
    ClampRange(first, count, view->planes.length);
    packet_total += (int64_t(count) + extra + 3) / 4;
    if (count > largest) largest = count;
  }
  if (packet_total > 0x7fffffff / int32_t(sizeof(PlanePacket))) {
    // Packets past what a list holds: the view is given no splits, as above.
    split_count = 0;
    packet_total = 0;
    largest = 0;
    spheres->length = 0;
  }
  GrowableList* packets =
      NewResultList(NextPowerOfTwo(packet_total > 1 ? int32_t(packet_total) : 1), sizeof(PlanePacket));
  packets->length = int32_t(packet_total);
  GrowableList* counts = NewResultList(NextPowerOfTwo(split_count > 16 ? split_count : 16), sizeof(int32_t));
  counts->length = split_count;
  *packets_result = CullingPacketsResult{packets, counts};

  auto* gathered =
      static_cast<Plane*>(MallocTracked(uint64_t(largest + added + 1) * sizeof(Plane), 64, kAllocatorTemp));
  int32_t position = 0;
  for (int32_t s = 0; s < split_count; ++s) {
    int32_t first = splits[s].first_plane, count = splits[s].plane_count;
    ClampRange(first, count, view->planes.length);
    CopyBytes(gathered, Elements<const Plane>(view->planes) + first, uint64_t(count) * sizeof(Plane));
    CopyBytes(gathered + count, facing->elements, uint64_t(added) * sizeof(Plane));
    const int32_t total = count + added;
    WritePackets(gathered, total, static_cast<PlanePacket*>(packets->elements) + position);
    const int32_t written = (total + 3) / 4;
    static_cast<int32_t*>(counts->elements)[s] = written;
    position += written;
  }
  FreeTracked(gathered, kAllocatorTemp);

  // 4. LOD scales.
  const float t = view->orthographic ? view->orthographic_size : fmath::Tan(view->field_of_view * 0.017453292f * 0.5f);
  *lod_scale = 2.0f * t / lod_bias;
  *mesh_lod_scale = mesh_lod_threshold * (2.0f * t) / float(view->pixel_height);
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(CullingContextSetupJob)
