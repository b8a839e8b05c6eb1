// Instance culling of one view: per instance row, the splits in which its box is visible, its mesh
// LOD level, its LOD fade value, and the per-instance state of mesh LOD cross-fading.
#include <immintrin.h>

#include "culling/culling_records.h"
#include "culling/views.h"
#include "frame/variant.h"
#include "math/float_math.h"

namespace ks::jobs::KS_VARIANT_NS {

using namespace culling;

namespace {

#if defined(__AVX2__)
// Two packets side by side: eight planes per step. A half without a packet of its own repeats the
// other half's packet, which tests the same planes twice and changes nothing. Plain floats: the
// record lives on the stack, which the Windows build does not align to 32 bytes.
struct PacketPair {
  float x[8], y[8], z[8], d[8], abs_x[8], abs_y[8], abs_z[8];
};
constexpr int32_t kMaxPacketPairs = 32;

inline void Halves(float* pair, const float* low, const float* high) {
  for (int lane = 0; lane < 4; ++lane)
    pair[lane] = low[lane], pair[4 + lane] = high[lane];
}

void FillPair(PacketPair& pair, const PlanePacket& a, const PlanePacket& b) {
  Halves(pair.x, a.x, b.x), Halves(pair.y, a.y, b.y), Halves(pair.z, a.z, b.z), Halves(pair.d, a.d, b.d);
  Halves(pair.abs_x, a.abs_x, b.abs_x), Halves(pair.abs_y, a.abs_y, b.abs_y), Halves(pair.abs_z, a.abs_z, b.abs_z);
}

// The four-lane test on eight planes: each lane computes exactly what a lane of the four-lane test
// computes. Bit i set when plane i rejects the box.
inline uint32_t OutsideLanes(const PacketPair& p, __m256 cx, __m256 cy, __m256 cz, __m256 ex, __m256 ey, __m256 ez) {
  __m256 v = _mm256_mul_ps(_mm256_loadu_ps(p.x), cx);
  v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_loadu_ps(p.y), cy));
  v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_loadu_ps(p.z), cz));
  v = _mm256_add_ps(v, _mm256_loadu_ps(p.d));
  v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_loadu_ps(p.abs_x), ex));
  v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_loadu_ps(p.abs_y), ey));
  v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_loadu_ps(p.abs_z), ez));
  return uint32_t(_mm256_movemask_ps(_mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ)));
}

// The splits whose planes the two halves of a pair hold.
struct PairSplits {
  uint32_t low, high;
};
#endif

// Several rows at a time against one plane: each lane computes exactly what a lane of the four-lane
// packet test computes for its row.
#if defined(__AVX2__)
constexpr int32_t kRowLanes = 8;
#else
constexpr int32_t kRowLanes = 4;
#endif

// A view's distinct planes, each repeated across the row lanes, with the splits that hold it as
// lane bits. Packets repeat planes (the last plane fills a packet, the facing and silhouette planes
// go into every split): a plane is tested once per row however often the packets hold it.
constexpr int32_t kMaxLanePlanes = 32;
constexpr int32_t kMaxLanePackets = 64;  // views with more packets keep the per-row test

struct LanePlane {
  alignas(16) float x[kRowLanes], y[kRowLanes], z[kRowLanes], d[kRowLanes];
  alignas(16) float abs_x[kRowLanes], abs_y[kRowLanes], abs_z[kRowLanes];
  alignas(16) uint32_t splits[kRowLanes];
};

// What one job call reads, checked once: every per-instance read below stays inside these limits.
struct CullingRun {
  const InstanceCullingInputs* in;
  int32_t row_limit;     // rows with every per-row column present
  int32_t shared_limit;  // shared rows with every per-shared-row column present
  int32_t output_limit;  // handles with all three output bytes
  int32_t split_count;
  int32_t sphere_count;
  int32_t extra_count;
  int32_t group_count;
  const PlanePacket* packets;
  const int32_t* packet_counts;
  const Plane* extra_planes;
  const SplitSphereRecord* spheres;
  const Bounds* bounds;
  const CullingFlags* flags;
  const uint32_t* group_words;
  const MeshLodRecord* mesh_lod;
  const uint32_t* layers;
  const LodGroupState* groups;
  uint32_t all_splits;
  int32_t lane_planes;  // -1: the view does not fit the lane test
  LanePlane planes[kMaxLanePlanes];
#if defined(__AVX2__)
  // The view's packets in the order of the paired test: first every split's first packet, two
  // splits per pair (a lone last split takes its second packet beside its first), then, for the
  // splits those leave open, the pairs of their remaining packets from pair rest_first[s] on. When
  // they do not fit, the packets are tested in place, split by split.
  bool paired;
  int32_t first_pairs;
  uint32_t rest_splits;  // splits with remaining pairs
  PairSplits first_pair_splits[(kVisibilityBits + 1) / 2];
  int32_t rest_first[kVisibilityBits], rest_pairs[kVisibilityBits];
  PacketPair pairs[kMaxPacketPairs];
#endif
};

int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }

#if defined(__AVX2__)
// A split without planes rejects nothing: all-zero planes give 0 (or NaN) for any box, never below 0.
constexpr PlanePacket kNoPlanes = {};

// Whatever the order, a split is visible exactly when none of its planes rejects the box.
bool OrderPacketPairs(const PlanePacket* packets, const int32_t* counts, int32_t splits, CullingRun& run) {
  const PlanePacket* first[kVisibilityBits];
  int32_t tested[kVisibilityBits];  // packets of each split in the first pairs
  for (int32_t s = 0; s < splits; ++s) {
    first[s] = counts[s] > 0 ? packets : &kNoPlanes;
    tested[s] = counts[s] > 0 ? 1 : 0;
    packets += counts[s];
  }
  int32_t used = 0;
  for (int32_t s = 0; s < splits; s += 2, ++used) {
    PairSplits& halves = run.first_pair_splits[used];
    halves.low = halves.high = uint32_t(s);
    if (s + 1 < splits) {
      halves.high = uint32_t(s + 1);
      FillPair(run.pairs[used], *first[s], *first[s + 1]);
    } else {
      const bool second = counts[s] > 1;
      FillPair(run.pairs[used], *first[s], second ? first[s][1] : *first[s]);
      tested[s] += second ? 1 : 0;
    }
  }
  run.first_pairs = used;
  run.rest_splits = 0;
  for (int32_t s = 0; s < splits; ++s) {
    const PlanePacket* rest = first[s] + tested[s];
    const int32_t count = counts[s] - tested[s];
    run.rest_first[s] = used;
    run.rest_pairs[s] = (count + 1) / 2;
    if (run.rest_pairs[s] > kMaxPacketPairs - used) return false;
    if (count > 0) run.rest_splits |= 1u << s;
    for (int32_t q = 0; q < count; q += 2)
      FillPair(run.pairs[used++], rest[q], rest[q + 1 < count ? q + 1 : q]);
  }
  return true;
}
#endif

// The seven values of lane `lane` of a packet, as bits: equal bits give equal results for any box.
struct PlaneBits {
  uint32_t v[7];
};

PlaneBits BitsOf(const PlanePacket& p, int lane) {
  const float values[7] = {p.x[lane], p.y[lane], p.z[lane], p.d[lane], p.abs_x[lane], p.abs_y[lane], p.abs_z[lane]};
  PlaneBits bits;
  for (int k = 0; k < 7; ++k)
    bits.v[k] = fmath::Bits(values[k]);
  return bits;
}

inline void Repeat(float* lanes, float value) {
  for (int32_t l = 0; l < kRowLanes; ++l)
    lanes[l] = value;
}

// Collects the distinct planes of the view; -1 when there are too many.
int32_t PrepareLanePlanes(const PlanePacket* packets, const int32_t* counts, int32_t splits, CullingRun& run) {
  int64_t total = 0;
  for (int32_t s = 0; s < splits; ++s)
    total += counts[s];
  if (total > kMaxLanePackets) return -1;
  PlaneBits seen[kMaxLanePlanes];
  int32_t used = 0;
  for (int32_t s = 0; s < splits; ++s) {
    for (int32_t q = 0; q < counts[s]; ++q, ++packets) {
      for (int lane = 0; lane < 4; ++lane) {
        const PlaneBits bits = BitsOf(*packets, lane);
        int32_t k = 0;
        while (k < used && __builtin_memcmp(&seen[k], &bits, sizeof bits) != 0)
          ++k;
        if (k == used) {
          if (used == kMaxLanePlanes) return -1;
          seen[used] = bits;
          LanePlane& plane = run.planes[used++];
          const PlanePacket& p = *packets;
          Repeat(plane.x, p.x[lane]), Repeat(plane.y, p.y[lane]), Repeat(plane.z, p.z[lane]);
          Repeat(plane.d, p.d[lane]), Repeat(plane.abs_x, p.abs_x[lane]), Repeat(plane.abs_y, p.abs_y[lane]);
          Repeat(plane.abs_z, p.abs_z[lane]);
          for (int32_t l = 0; l < kRowLanes; ++l)
            plane.splits[l] = 0;
        }
        for (int32_t l = 0; l < kRowLanes; ++l)
          run.planes[k].splits[l] |= 1u << s;
      }
    }
  }
  return used;
}

CullingRun PrepareRun(const InstanceCullingInputs& in) {
  CullingRun run = {};
  run.in = &in;
  run.split_count = in.split_packet_counts.length < 0 ? 0 : in.split_packet_counts.length;
  // The visibility byte holds the split bits, the changed bit and the fade bit. A view whose splits
  // or packets do not fit is skipped: its row limit stays 0.
  if (run.split_count + (in.fade_bit ? 1 : 0) + (in.changed_bit ? 1 : 0) > kVisibilityBits) return run;
  run.packet_counts = Elements<const int32_t>(in.split_packet_counts);
  int64_t packets = 0;
  for (int32_t s = 0; s < run.split_count; ++s) {
    if (run.packet_counts[s] < 0) return run;
    packets += run.packet_counts[s];
  }
  if (packets > in.packets.length) return run;
  run.packets = Elements<const PlanePacket>(in.packets);
  run.extra_count = in.extra_planes.length < 0 ? 0 : in.extra_planes.length;
  run.extra_planes = Elements<const Plane>(in.extra_planes);
  run.sphere_count = Min(in.spheres.length < 0 ? 0 : in.spheres.length, 32);
  run.spheres = Elements<const SplitSphereRecord>(in.spheres);
  run.group_count = in.lod_group_states.length < 0 ? 0 : in.lod_group_states.length;
  run.groups = Elements<const LodGroupState>(in.lod_group_states);

  int32_t rows = Min(Min(in.row_to_handle.length, in.row_to_shared_slot.length),
                     Min(in.world_bounds.length, in.instance_lod.length));
  if (in.changed_bit) rows = int32_t(Min(int64_t(rows), int64_t(in.changed_bits.length) * 64));
  if (in.fade_bit && in.mesh_lod_cross_fade) rows = Min(rows, Min(in.level_state.length, in.fade_state.length));
  run.row_limit = rows;
  run.shared_limit =
      Min(Min(in.culling_flags.length, in.lod_group_words.length), Min(in.mesh_lod.length, in.layers.length));
  run.output_limit = Min(in.visibility.length, Min(in.lod.length, in.fade.length));
  run.bounds = Elements<const Bounds>(in.world_bounds);
  run.flags = Elements<const CullingFlags>(in.culling_flags);
  run.group_words = Elements<const uint32_t>(in.lod_group_words);
  run.mesh_lod = Elements<const MeshLodRecord>(in.mesh_lod);
  run.layers = Elements<const uint32_t>(in.layers);
  run.all_splits = run.split_count > 0 ? ~0u >> (32 - run.split_count) : 0;
  run.lane_planes = PrepareLanePlanes(run.packets, run.packet_counts, run.split_count, run);
#if defined(__AVX2__)
  if (run.lane_planes < 0) run.paired = OrderPacketPairs(run.packets, run.packet_counts, run.split_count, run);
#endif
  return run;
}

// True when the box lies wholly behind one of the packet's four planes.
inline bool OutsidePacket(const PlanePacket& p, __m128 cx, __m128 cy, __m128 cz, __m128 ex, __m128 ey, __m128 ez) {
  __m128 v = _mm_mul_ps(_mm_loadu_ps(p.x), cx);
  v = _mm_add_ps(v, _mm_mul_ps(_mm_loadu_ps(p.y), cy));
  v = _mm_add_ps(v, _mm_mul_ps(_mm_loadu_ps(p.z), cz));
  v = _mm_add_ps(v, _mm_loadu_ps(p.d));
  v = _mm_add_ps(v, _mm_mul_ps(_mm_loadu_ps(p.abs_x), ex));
  v = _mm_add_ps(v, _mm_mul_ps(_mm_loadu_ps(p.abs_y), ey));
  v = _mm_add_ps(v, _mm_mul_ps(_mm_loadu_ps(p.abs_z), ez));
  return _mm_movemask_ps(_mm_cmplt_ps(v, _mm_setzero_ps())) != 0;
}

// Four boxes as lanes: centre x, y, z, extents x, y, z. Values are moved, never computed.
inline void BoxesAsLanes(const Bounds& b0, const Bounds& b1, const Bounds& b2, const Bounds& b3, __m128* lanes) {
  __m128 r0 = _mm_loadu_ps(b0.center), r1 = _mm_loadu_ps(b1.center);  // centre and extents x
  __m128 r2 = _mm_loadu_ps(b2.center), r3 = _mm_loadu_ps(b3.center);
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  lanes[0] = r0, lanes[1] = r1, lanes[2] = r2, lanes[3] = r3;
  const auto yz = [](const Bounds& b) {  // extents y and z
    return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b.extents + 1)));
  };
  const __m128 low = _mm_unpacklo_ps(yz(b0), yz(b1)), high = _mm_unpacklo_ps(yz(b2), yz(b3));
  lanes[4] = _mm_movelh_ps(low, high);
  lanes[5] = _mm_movehl_ps(high, low);
}

#if defined(__AVX2__)
using Lanes = __m256;
inline Lanes Zero() { return _mm256_setzero_ps(); }
inline Lanes Load(const void* p) { return _mm256_loadu_ps(static_cast<const float*>(p)); }
inline void Store(void* p, Lanes v) { _mm256_storeu_ps(static_cast<float*>(p), v); }
inline Lanes Mul(Lanes a, Lanes b) { return _mm256_mul_ps(a, b); }
inline Lanes Add(Lanes a, Lanes b) { return _mm256_add_ps(a, b); }
inline Lanes Or(Lanes a, Lanes b) { return _mm256_or_ps(a, b); }
inline Lanes And(Lanes a, Lanes b) { return _mm256_and_ps(a, b); }
inline Lanes BelowZero(Lanes v) { return _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ); }
#else
using Lanes = __m128;
inline Lanes Zero() { return _mm_setzero_ps(); }
inline Lanes Load(const void* p) { return _mm_load_ps(static_cast<const float*>(p)); }
inline void Store(void* p, Lanes v) { _mm_store_ps(static_cast<float*>(p), v); }
inline Lanes Mul(Lanes a, Lanes b) { return _mm_mul_ps(a, b); }
inline Lanes Add(Lanes a, Lanes b) { return _mm_add_ps(a, b); }
inline Lanes Or(Lanes a, Lanes b) { return _mm_or_ps(a, b); }
inline Lanes And(Lanes a, Lanes b) { return _mm_and_ps(a, b); }
inline Lanes BelowZero(Lanes v) { return _mm_cmplt_ps(v, _mm_setzero_ps()); }
#endif

// The split masks of `count` rows' boxes (1 to kRowLanes), every distinct plane against all rows
// at once: no branch on what a plane decides.
void LaneMasks(const CullingRun& run, const Bounds* boxes, int32_t count, uint32_t* masks) {
  const Bounds* box[kRowLanes];
  for (int32_t l = 0; l < kRowLanes; ++l)
    box[l] = boxes + (l < count ? l : count - 1);  // spare lanes repeat the last row
  __m128 low[6];
  BoxesAsLanes(*box[0], *box[1], *box[2], *box[3], low);
#if defined(__AVX2__)
  __m128 high[6];
  BoxesAsLanes(*box[4], *box[5], *box[6], *box[7], high);
  Lanes values[6];
  for (int k = 0; k < 6; ++k)
    values[k] = _mm256_set_m128(high[k], low[k]);
#else
  const Lanes* values = low;
#endif
  const Lanes cx = values[0], cy = values[1], cz = values[2], ex = values[3], ey = values[4], ez = values[5];
  Lanes rejected = Zero();
  for (int32_t k = 0; k < run.lane_planes; ++k) {
    const LanePlane& p = run.planes[k];
    Lanes v = Mul(Load(p.x), cx);
    v = Add(v, Mul(Load(p.y), cy));
    v = Add(v, Mul(Load(p.z), cz));
    v = Add(v, Load(p.d));
    v = Add(v, Mul(Load(p.abs_x), ex));
    v = Add(v, Mul(Load(p.abs_y), ey));
    v = Add(v, Mul(Load(p.abs_z), ez));
    rejected = Or(rejected, And(BelowZero(v), Load(p.splits)));
  }
  alignas(16) uint32_t splits[kRowLanes];
  Store(splits, rejected);
  for (int32_t l = 0; l < count; ++l)
    masks[l] = run.all_splits & ~splits[l];
}

#if defined(__AVX2__)
// Most boxes lie outside most splits, and a split's first packet mostly tells: the first pairs go
// without a branch (whether a half rejects follows no pattern), and only the splits they leave
// open go on, each up to the first pair that rejects the box.
uint32_t PairedPlaneMask(const CullingRun& run, const Bounds& box) {
  const __m256 cx = _mm256_set1_ps(box.center[0]), cy = _mm256_set1_ps(box.center[1]),
               cz = _mm256_set1_ps(box.center[2]);
  const __m256 ex = _mm256_set1_ps(box.extents[0]), ey = _mm256_set1_ps(box.extents[1]),
               ez = _mm256_set1_ps(box.extents[2]);
  uint32_t rejected = 0;
  for (int32_t k = 0; k < run.first_pairs; ++k) {
    const uint32_t outside = OutsideLanes(run.pairs[k], cx, cy, cz, ex, ey, ez);
    const PairSplits& halves = run.first_pair_splits[k];
    rejected |= ((outside & 0x0f) + 0x0f) >> 4 << halves.low | ((outside >> 4) + 0x0f) >> 4 << halves.high;
  }
  uint32_t mask = run.all_splits & ~rejected;
  for (uint32_t open = mask & run.rest_splits; open; open &= open - 1) {
    const int32_t s = __builtin_ctz(open);
    const PacketPair* pair = run.pairs + run.rest_first[s];
    for (const PacketPair* stop = pair + run.rest_pairs[s]; pair < stop; ++pair) {
      if (OutsideLanes(*pair, cx, cy, cz, ex, ey, ez)) {
        mask &= ~(1u << s);
        break;
      }
    }
  }
  return mask;
}
#endif

uint32_t PlaneMask(const CullingRun& run, const Bounds& box) {
#if defined(__AVX2__)
  if (run.paired) return PairedPlaneMask(run, box);
#endif
  const __m128 cx = _mm_set1_ps(box.center[0]), cy = _mm_set1_ps(box.center[1]), cz = _mm_set1_ps(box.center[2]);
  const __m128 ex = _mm_set1_ps(box.extents[0]), ey = _mm_set1_ps(box.extents[1]), ez = _mm_set1_ps(box.extents[2]);
  const PlanePacket* packet = run.packets;
  uint32_t mask = 0;
  for (int32_t s = 0; s < run.split_count; ++s) {
    const PlanePacket* end = packet + run.packet_counts[s];
    bool inside = true;
    for (const PlanePacket* p = packet; p < end; ++p) {
      if (OutsidePacket(*p, cx, cy, cz, ex, ey, ez)) {
        inside = false;
        break;
      }
    }
    mask |= uint32_t(inside) << s;
    packet = end;
  }
  return mask;
}

inline float Dot3(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The splits whose spheres hold the box; the loop stops once the box lies wholly inside a split's
// inner sphere.
uint32_t SphereMask(const CullingRun& run, const Bounds& box) {
  const float* r = run.in->sphere_rotation;
  const float* c = box.center;
  const float* e = box.extents;
  float rotated[3];
  for (int axis = 0; axis < 3; ++axis)
    rotated[axis] = c[0] * r[axis] + c[1] * r[3 + axis] + c[2] * r[6 + axis];
  const float f = fmath::Sqrt(Dot3(e, e));
  const float forward[3] = {r[2], r[5], r[8]};
  float h = fmath::Infinity();
  for (int32_t k = 0; k < run.extra_count; ++k) {
    const Plane& plane = run.extra_planes[k];
    float cosine = fmath::Abs(Dot3(plane.normal, forward));
    if (!(cosine > 0.001f)) cosine = 0.001f;
    const float sine_squared = 1.0f - cosine * cosine;
    const float reach =
        (Dot3(plane.normal, c) + plane.distance + fmath::Sqrt(sine_squared > 0.0f ? sine_squared : 0.0f) * f) / cosine;
    if (reach < h) h = reach;  // a NaN leaves h as it is
  }
  const float hz = h > 0.0f ? h : 0.0f;
  uint32_t bits = 0;
  for (int32_t j = 0; j < run.sphere_count; ++j) {
    const SplitSphereRecord& sphere = run.spheres[j];
    const float dx = rotated[0] - sphere.center[0], dy = rotated[1] - sphere.center[1],
                dz = rotated[2] - sphere.center[2];
    const float reach = f + sphere.radius;
    const float t = reach * reach - (dx * dx + dy * dy);
    if (t < 0.0f || (dz > 0.0f && dz * dz > t)) continue;
    bits |= 1u << j;
    const float g = sphere.radius * sphere.blend_factor - f;
    if (g > 0.0f) {
      const float near = dx * dx + dy * dy + dz * dz;
      const float dzh = dz + hz;
      const float far = dx * dx + dy * dy + dzh * dzh;
      const float limit = far > near ? far : near;  // a NaN far uses near
      if (g * g > limit) break;
    }
  }
  return bits;
}

// (1 + x) * 127 + 0.5 as an integer: at most 126 below the middle (compared unsigned, so a
// negative result also gives 126), 128 to 254 above it.
int32_t FadeValue(float x) {
  const int32_t v = fmath::Trunc((1.0f + x) * 127.0f + 0.5f);
  if (x < 0.0f) return uint32_t(v) > 126u ? 126 : v;
  return v < 128 ? 128 : v > 254 ? 254 : v;
}

float SquaredDistance(const float* a, const float* b) {
  const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return dx * dx + dy * dy + dz * dz;
}

float DistanceTerm(const InstanceCullingInputs& in, const float* point) {
  return in.orthographic ? in.lod_distance_scale : in.lod_distance_scale * SquaredDistance(in.camera, point);
}

// The LOD fade value of a renderer without a LOD group: per-renderer fading by screen size.
int32_t RendererFade(const InstanceCullingInputs& in, uint8_t flags, const Bounds& box) {
  const float l = in.renderer_lod_size_factor;
  if (!(flags & kRendererLodFade) || in.view_kind >= 4 || l == 0.0f) return kFadeFull;
  const float* e = box.extents;
  float size = 2.0f * e[0];
  if (2.0f * e[1] > size) size = 2.0f * e[1];
  if (2.0f * e[2] > size) size = 2.0f * e[2];
  const float distance = fmath::Sqrt(DistanceTerm(in, box.center));
  const float q = size / l;
  if (distance > q) return kFadeHidden;
  float band = q - size / (1.1f * l);
  if (!(band > 0.0f)) band = 0.0f;
  const float r = (q - distance) / band;
  if (r > 1.0f) return kFadeFull;
  return FadeValue(r);
}

// The LOD fade value of a renderer in LOD group g that belongs to the levels in mask k.
int32_t GroupFade(const CullingRun& run, uint32_t word) {
  const InstanceCullingInputs& in = *run.in;
  const uint32_t g = word >> 8;
  uint32_t k = word & 0xff;
  if (g >= uint32_t(run.group_count)) return kFadeHidden;  // a group the states do not hold
  const LodGroupState& group = run.groups[g];
  if (group.forced_mask) return (group.forced_mask & k) ? kFadeFull : kFadeHidden;
  const int32_t levels = group.level_count < 0               ? 0
                         : group.level_count > kMaxLodLevels ? kMaxLodLevels
                                                             : group.level_count;
  const float d2 = DistanceTerm(in, group.reference);
  const int32_t lowest = in.lowest_lod_level < 0 ? 0 : in.lowest_lod_level;
  if (lowest >= kMaxLodLevels) return kFadeHidden;
  k &= ~((1u << lowest) - 1);
  if (!k) return kFadeHidden;
  int32_t i = __builtin_ctz(k) - 1;
  if (i < lowest) i = lowest;
  k >>= i;
  for (;;) {
    if (!k || i >= levels) return kFadeHidden;  // past the last level the group has
    const float near = i == lowest ? 0.0f : group.squared_distances[i - 1];
    if (d2 < near) return kFadeHidden;
    if (!(d2 > group.squared_distances[i])) break;
    k >>= 1;
    ++i;
  }
  const uint32_t pattern = k & 3;
  if (pattern == 0) return kFadeHidden;
  if (pattern == 3) return kFadeFull;
  const float far = fmath::Sqrt(group.squared_distances[i]);
  const float distance = fmath::Sqrt(d2);
  if (group.animated[i]) {
    if (pattern == 2) return 128;
    const float start = i == 0 ? group.world_size : fmath::Sqrt(group.squared_distances[i - 1]);
    float u = distance - start;
    if (!(u > 0.0f)) u = 0.0f;
    return FadeValue(u / (far - start)) | kFadeAnimatedBit;
  }
  const float w = group.fade_distances[i];
  const float gap = far - distance;
  if (!(w > gap)) return pattern == 1 ? kFadeFull : kFadeHidden;
  return FadeValue(pattern == 1 ? gap / w : -gap / w);
}

// 2^v in double precision (relative error below 1e-12), for the level thresholds: the integer
// part exactly in the exponent, the fraction through the series of e^(f ln 2).
double Exp2(double v) {
  if (v > 1000.0) return fmath::Infinity();
  if (v < -1000.0) return 0.0;
  int32_t k = int32_t(v);  // towards zero; the next line makes it the floor
  if (double(k) > v) --k;
  const double t = (v - double(k)) * 0.6931471805599453;
  double term = 1.0, sum = 1.0;
  for (int32_t i = 1; i <= 13; ++i) {
    term *= t / double(i);
    sum += term;
  }
  // 2^k as two factors, each a normal double for k in [-1000, 1000].
  const int32_t half = k / 2;
  const double a = __builtin_bit_cast(double, uint64_t(1023 + half) << 52);
  const double b = __builtin_bit_cast(double, uint64_t(1023 + k - half) << 52);
  return sum * a * b;
}

// The mesh LOD rule level = floor(instance bias + max(slope x log2(sqrt(ratio)) + bias, 0)) turned
// around: for a positive finite slope and finite biases, level n is reached exactly when
// ratio >= 2^(2 (n - instance bias - bias) / slope), i.e. when the distance term reaches that
// threshold times 4|e|². The thresholds depend on the renderer and the instance bias only; rows of
// one renderer mostly follow each other, so the last key's thresholds are kept, each one computed
// when first needed. Other parameters (NaN, infinities, a slope not above 0) take the formula.
struct LevelThresholds {
  uint32_t slope = 0, bias = 0, instance_bias = 0;
  int32_t known = -1;  // thresholds computed for the key; -1 = no key yet
  float ratio[63];     // level n + 1 from ratio[n]
};

bool ThresholdsApply(const MeshLodRecord& mesh, const RendererLodRecord& lod) {
  const float finite = fmath::kFloatMax;
  return mesh.slope > 0.0f && mesh.slope <= finite && fmath::Abs(mesh.bias) <= finite && fmath::Abs(lod.bias) <= finite;
}

// -1 when the instance bias alone reaches the level (any distance term does, 0 x inf included).
float LevelThreshold(const MeshLodRecord& mesh, const RendererLodRecord& lod, int32_t level) {
  const double rise = double(level) - double(lod.bias);
  if (!(rise > 0.0)) return -1.0f;
  const double ratio = Exp2(2.0 * (rise - double(mesh.bias)) / double(mesh.slope));
  return ratio > double(fmath::kFloatMax) ? fmath::Infinity() : float(ratio);
}

// Base-2 logarithm (error below 2e-6) for the parameters the thresholds do not cover.
float LevelLog2(float x) {
  if (!(x > 0.0f)) return x == 0.0f ? -fmath::Infinity() : fmath::NaN();
  if (x == fmath::Infinity()) return x;
  uint32_t u = fmath::Bits(x);
  float exponent = -127.0f;
  if (u < 0x00800000u) {  // subnormal: scale into the normal range first
    u = fmath::Bits(x * 8388608.0f);
    exponent -= 23.0f;
  }
  exponent += float(int32_t(u >> 23));
  const float m = fmath::FromBits((u & 0x007fffffu) | 0x3f800000u);
  const float t = (m - 1.0f) / (m + 1.0f);
  const float t2 = t * t;
  const float series = t * (2.0f + t2 * (0.6666667f + t2 * (0.4f + t2 * (0.2857143f + t2 * 0.2222222f))));
  return exponent + series * 1.4426950f;
}

int32_t MeshLodLevel(const InstanceCullingInputs& in, const MeshLodRecord& mesh, const RendererLodRecord& lod,
                     const Bounds& box, LevelThresholds& cache) {
  int32_t count = mesh.level_count;
  if (count < 1) return 0;
  if (count > kMaxMeshLodLevels) count = kMaxMeshLodLevels;
  if (lod.forced_level >= 0) return lod.forced_level < count ? lod.forced_level : count - 1;
  const float* e = box.extents;
  float size = Dot3(e, e);
  if (!(size > 1e-5f)) size = 1e-5f;
  const float scale = in.orthographic ? in.mesh_lod_distance_scale
                                      : in.mesh_lod_distance_scale * SquaredDistance(box.center, in.camera);
  const float area = 4.0f * size;
  if (ThresholdsApply(mesh, lod)) {
    // A negative or NaN term, or inf / inf: the ratio's logarithm is NaN.
    if (!(scale >= 0.0f) || (scale > fmath::kFloatMax && area > fmath::kFloatMax)) return count - 1;
    const uint32_t slope = fmath::Bits(mesh.slope), bias = fmath::Bits(mesh.bias),
                   instance_bias = fmath::Bits(lod.bias);
    if (cache.known < 0 || cache.slope != slope || cache.bias != bias || cache.instance_bias != instance_bias) {
      cache.slope = slope, cache.bias = bias, cache.instance_bias = instance_bias;
      cache.known = 0;
    }
    for (; cache.known < count - 1; ++cache.known)
      cache.ratio[cache.known] = LevelThreshold(mesh, lod, cache.known + 1);
    // The level is the first threshold the term does not reach. Testing every threshold leaves no
    // branch on the distance to mispredict.
    uint64_t missed = uint64_t(1) << (count - 1);
    for (int32_t n = 0; n < count - 1; ++n)
      missed |= uint64_t(!(scale >= cache.ratio[n] * area)) << n;
    return __builtin_ctzll(missed);
  }
  const float ratio = scale / area;
  // log2 of the square root, as half the log2: one square root less per instance.
  float x = mesh.slope * (0.5f * LevelLog2(ratio)) + mesh.bias;
  if (x < 0.0f) x = 0.0f;  // NaN stays NaN
  const float level = fmath::Floor(lod.bias + x);
  const float last = float(count - 1);
  if (!(level < last)) return count - 1;  // NaN and beyond the last level
  return level < 0.0f ? 0 : fmath::Trunc(level);
}

// What rows of one renderer share, kept for the shared slot of the last row: rows of one renderer
// mostly follow each other, and the chain to the shared row, its flags and layer, and the fade of
// a LOD group (which depends on the group alone) then come without a dependent read. The job only
// reads these columns, so a value once read stays what the row would read.
struct RendererCache {
  bool known = false;
  int32_t slot;
  int32_t shared;  // -1 when the chain breaks or the view does not draw the renderer
  uint8_t flags;
  uint32_t word;
  int32_t group_fade;  // -1 until a row of the renderer needs it
};

void LookUpRenderer(const CullingRun& run, int32_t slot, RendererCache& cache) {
  const InstanceCullingInputs& in = *run.in;
  cache.known = true;
  cache.slot = slot;
  cache.group_fade = -1;
  cache.shared = -1;
  const int32_t shared =
      slot >= 0 && slot < in.slot_to_shared_row.length ? Elements<const int32_t>(in.slot_to_shared_row)[slot] : -1;
  if (shared < 0 || shared >= run.shared_limit) return;
  const uint8_t flags = run.flags[shared].byte1;
  const uint32_t layer = run.layers[shared] & 0xff;
  if (layer >= 32 || !((in.layer_mask >> layer) & 1) || ((flags & kRendererExcluded) && in.exclusion) ||
      ((flags & kRendererNotInKind1) && in.view_kind == kViewKindOne) ||
      ((flags & kRendererNotInKind2) && in.view_kind == kLightViewKind))
    return;
  cache.shared = shared;
  cache.flags = flags;
  cache.word = run.group_words[shared];
}

struct RowCaches {
  LevelThresholds thresholds;
  RendererCache renderer;
};

// One instance row. The plane test is a parameter so a benchmark can hold the rules fixed and swap
// the packet test for a scalar one.
template <typename PlaneMaskFn>
void CullRow(const CullingRun& run, RowCaches& caches, int32_t row, PlaneMaskFn plane_mask) {
  const InstanceCullingInputs& in = *run.in;
  const int32_t handle = Elements<const int32_t>(in.row_to_handle)[row];
  if (handle < 0 || handle >= run.output_limit) return;  // no output position to write
  uint8_t* visibility = Elements<uint8_t>(in.visibility) + handle;
  const int32_t slot = Elements<const int32_t>(in.row_to_shared_slot)[row];
  RendererCache& renderer = caches.renderer;
  if (!renderer.known || renderer.slot != slot) LookUpRenderer(run, slot, renderer);
  const int32_t shared = renderer.shared;
  if (shared < 0) {
    *visibility = 0;
    return;
  }
  const uint8_t flags = renderer.flags;
  const Bounds& box = run.bounds[row];
  uint32_t mask = plane_mask(run, box);
  if (mask && run.sphere_count > 0) mask &= SphereMask(run, box);
  if (mask && in.occlusion) {
    using OcclusionFn = uint8_t (*)(uint64_t, const Bounds*);
    if (!(EngineCallAs<OcclusionFn>(EngineCall::OcclusionTestAABB)(in.occlusion, &box) & 1)) mask = 0;
  }
  if (!mask) {
    *visibility = 0;
    return;
  }
  int32_t fade;
  if (renderer.word == 0xffffffffu) {
    fade = RendererFade(in, flags, box);
  } else {
    if (renderer.group_fade < 0) renderer.group_fade = GroupFade(run, renderer.word);
    fade = renderer.group_fade;
  }
  if (fade == kFadeHidden) {
    *visibility = 0;
    return;
  }

  uint32_t mask2 = mask;
  if (in.changed_bit) mask2 = mask << 1 | uint32_t(TestBit(in.changed_bits, row));
  const bool mesh_lod = (flags & kRendererMeshLod) != 0;
  const int32_t level =
      mesh_lod ? MeshLodLevel(in, run.mesh_lod[shared], Elements<const RendererLodRecord>(in.instance_lod)[row], box,
                              caches.thresholds)
               : 0;
  uint8_t* lod = Elements<uint8_t>(in.lod) + handle;
  uint8_t* fade_out = Elements<uint8_t>(in.fade) + handle;
  const uint32_t partly = fade < kFadeFull ? 1 : 0;
  if (!in.fade_bit) {
    *visibility = uint8_t(mask2);
    *lod = uint8_t(level);
    *fade_out = uint8_t(fade);
    return;
  }
  if (!in.mesh_lod_cross_fade || !mesh_lod) {
    *visibility = uint8_t(mask2 << 1 | partly);
    *lod = uint8_t(level);
    *fade_out = uint8_t(fade);
    return;
  }
  uint8_t& level_state = Elements<uint8_t>(in.level_state)[row];
  uint8_t& fade_state = Elements<uint8_t>(in.fade_state)[row];
  const uint8_t shown = level_state;
  if (fade != kFadeFull) {
    *lod = shown != kStateNone ? shown : uint8_t(level);
    *visibility = uint8_t(mask2 << 1 | partly);
    *fade_out = uint8_t(fade);
    return;
  }
  *fade_out = kFadeFull;
  *visibility = uint8_t(mask2 << 1);
  if (shown == kStateNone) {
    level_state = uint8_t(level);
    *lod = uint8_t(level);
  } else if (fade_state == kStateNone) {
    *lod = shown;
    if (level != shown) {  // a new level: start the cross-fade from the level shown so far
      level_state = uint8_t(level);
      fade_state = level < shown ? 128 : 1;
    }
  } else if (fade_state == 1 || fade_state == 128) {
    *lod = shown;
  } else {
    *lod = uint8_t(shown | (fade_state & 0x80) | 0x40);
    *visibility = uint8_t(mask2 << 1 | 1);
    *fade_out = fade_state;
  }
}

// How far ahead of the row the bounds are fetched: a few rows, as bytes.
constexpr uintptr_t kBoundsAhead = 512;

}  // namespace

void InstanceCullingJob(InstanceCullingInputs* inputs, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const CullingRun run = PrepareRun(*inputs);
  RowCaches caches;
  int32_t begin = 0, end = 0;
  while (GetWorkStealingRange(ranges, job_index, &begin, &end)) {
    if (end > run.row_limit) end = run.row_limit;
    if (run.lane_planes < 0) {
      for (int32_t row = begin < 0 ? 0 : begin; row < end; ++row) {
        __builtin_prefetch(reinterpret_cast<const void*>(uintptr_t(run.bounds + row) + kBoundsAhead));
        CullRow(run, caches, row, [](const CullingRun& r, const Bounds& box) { return PlaneMask(r, box); });
      }
      continue;
    }
    for (int32_t first = begin < 0 ? 0 : begin; first < end; first += kRowLanes) {
      // The bounds are the widest per-row column: ask for them a few rows ahead (a prefetch past
      // the column's end is harmless).
      __builtin_prefetch(reinterpret_cast<const void*>(uintptr_t(run.bounds + first) + kBoundsAhead));
      const int32_t count = Min(kRowLanes, end - first);
      uint32_t masks[kRowLanes];
      LaneMasks(run, run.bounds + first, count, masks);
      const auto mask_of = [&](int32_t l) {
        return [&masks, l](const CullingRun&, const Bounds&) { return masks[l]; };
      };
      // A row the planes cull writes a zero visibility byte and nothing else. When the handles rise
      // through the block no two rows write one byte, so every row's byte is zeroed first, without
      // a branch on what the planes decided, and only the rows left open go on, in order.
      const int32_t* handles = Elements<const int32_t>(run.in->row_to_handle) + first;
      bool rising = true;
      for (int32_t l = 1; l < count; ++l)
        rising &= handles[l] > handles[l - 1];
      if (!rising) {
        for (int32_t l = 0; l < count; ++l)
          CullRow(run, caches, first + l, mask_of(l));
        continue;
      }
      uint32_t open = 0;
      for (int32_t l = 0; l < count; ++l) {
        if (uint32_t(handles[l]) < uint32_t(run.output_limit)) Elements<uint8_t>(run.in->visibility)[handles[l]] = 0;
        open |= uint32_t(masks[l] != 0) << l;
      }
      for (; open; open &= open - 1) {
        const int32_t l = __builtin_ctz(open);
        CullRow(run, caches, first + l, mask_of(l));
      }
    }
  }
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(InstanceCullingJob)
