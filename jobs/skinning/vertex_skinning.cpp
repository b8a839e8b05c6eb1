// VertexSkinningJob: skins each scheduled skin's vertices with its skinning matrices into the
// output buffer and bounds them, or copies last run's result when the skin did not change.
//
// Every skin is checked against the buffers it touches before anything is written: its output
// and cache ranges lie inside their buffers, its sources hold its vertices, its weights name its
// own matrices, and its normal (and the value carried after it) fits inside the output vertex.
// Element k of a source view is at pointer + k x stride, whatever the stride's sign: a view with a
// negative stride starts at its last element in memory.
#include <immintrin.h>

#include "frame/variant.h"
#include "math/float_math.h"
#include "math/matrix4.h"
#include "skinning/skin_common.h"
#include "skinning/skin_records.h"

namespace ks::jobs::KS_VARIANT_NS {

using namespace skinning;

namespace {

// Where one skin's vertices come from and go to, checked. The views are copies of the record's:
// the output writes cannot change them, so the loops keep them in registers.
struct SkinPass {
  StridedView positions, weights, normals;
  uint8_t* out;           // first output vertex
  int32_t count;          // vertices
  int32_t stride;         // output bytes per vertex
  int32_t normal_offset;  // of the normal inside an output vertex
  const float* matrices;  // the skin's first skinning matrix
  int32_t matrix_count;   // matrices the skin owns
  bool normals_on;        // write skinned normals
  bool carry_fourth;      // copy the value that follows each source normal
};

bool SourceHolds(const StridedView& view, int32_t count) { return count == 0 || (view.pointer && view.count >= count); }

// The checks of the header; false when the skin must be left alone.
bool PrepareSkin(const VertexSkinningData& data, const SkinRecord& skin, const SkinUploadCommand& command,
                 SkinPass& pass) {
  const int32_t count = skin.vertex_count, stride = skin.output_stride;
  const int64_t bytes = int64_t(count) * stride;
  if ((bytes > 0 && !data.output.elements) || int64_t(skin.output_offset) + bytes > data.output.length) return false;
  if (count > 0 && stride < 12) return false;  // positions would run into the next vertex
  if (command.first_bone < 0 || command.end_bone < command.first_bone || command.end_bone > data.matrices.length ||
      !data.matrices.elements)
    return false;
  if (!SourceHolds(skin.positions, count) || !SourceHolds(skin.weights, count > 0 ? 1 : 0)) return false;
  if (skin.bone_ids.count != 1 && !SourceHolds(skin.weights, count)) return false;
  pass.normals_on = skin.has_normals != 0;
  if (pass.normals_on) {
    if (!SourceHolds(skin.normals, count)) return false;
    if (count > 0 && (skin.normal_offset < 0 || int64_t(skin.normal_offset) + 12 > stride)) return false;
  }
  // The carried value is read with its normal as 16 bytes: only where every source normal has them.
  const int64_t normal_step = skin.normals.stride;
  pass.carry_fourth =
      pass.normals_on && int64_t(skin.normal_offset) + 16 <= stride && (normal_step >= 16 || normal_step <= -16);
  pass.positions = skin.positions, pass.weights = skin.weights, pass.normals = skin.normals;
  pass.count = count, pass.stride = stride, pass.normal_offset = skin.normal_offset;
  pass.out = static_cast<uint8_t*>(data.output.elements) + skin.output_offset;
  pass.matrices = static_cast<const Matrix4*>(data.matrices.elements)[command.first_bone].m;
  pass.matrix_count = command.end_bone - command.first_bone;
  return true;
}

inline __m128 Broadcast(float x) { return _mm_set1_ps(x); }

// Fixed-size reads and writes of the records: the compiler turns these into plain moves.
// x, y, z, 0 from three floats, read as 8 and 4 bytes.
inline __m128 LoadXyz(const uint8_t* p) {
  int64_t xy;
  float z;
  __builtin_memcpy(&xy, p, 8);
  __builtin_memcpy(&z, p + 8, 4);
  return _mm_movelh_ps(_mm_castsi128_ps(_mm_cvtsi64_si128(xy)), _mm_set_ss(z));
}

inline void Load3(const uint8_t* p, __m128& x, __m128& y, __m128& z) {
  const __m128 v = LoadXyz(p);
  x = _mm_shuffle_ps(v, v, 0x00), y = _mm_shuffle_ps(v, v, 0x55), z = _mm_shuffle_ps(v, v, 0xaa);
}

// One field of a weight record, read in place.
inline int32_t WeightBone(const uint8_t* record, int k) {
  int32_t bone;
  __builtin_memcpy(&bone, record + 16 + 4 * k, 4);
  return bone;
}

inline float WeightValue(const uint8_t* record, int k) {
  float weight;
  __builtin_memcpy(&weight, record + 4 * k, 4);
  return weight;
}

// Stores xyz with NaNs canonical, 12 bytes.
inline void Store3(uint8_t* p, __m128 v) {
  const __m128i bits = _mm_castps_si128(mat4::Canonical(v));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), bits);  // an unaligned 8-byte store
  const int32_t z = _mm_cvtsi128_si32(_mm_srli_si128(bits, 8));
  __builtin_memcpy(p + 8, &z, 4);
}

#if defined(__AVX2__)
constexpr int kBatch = 8;  // normals normalised at once: one eight-lane register per coordinate
#else
constexpr int kBatch = 4;
#endif

#if defined(__AVX2__)
// mat4::Canonical on eight lanes.
inline __m256 Canonical8(__m256 v) {
  const __m256 nan = _mm256_cmp_ps(v, v, _CMP_UNORD_Q);
  return _mm256_blendv_ps(v, _mm256_set1_ps(fmath::NaN()), nan);
}

// Divides the xyz of each of kBatch vectors by its length ((x² + y²) + z²)^½ and makes NaNs
// canonical; the fourth lanes are kept. Packed square roots and divisions round every lane exactly
// as the single ones do, so a batch gives the bits that one vector at a time gives; the vectors are
// turned into one register per coordinate and back.
inline void NormaliseBatch(__m128* v) {
  // Vectors i and i + 4 share a register; each 128-bit half is transposed on its own.
  const __m256 r0 = _mm256_set_m128(v[4], v[0]), r1 = _mm256_set_m128(v[5], v[1]);
  const __m256 r2 = _mm256_set_m128(v[6], v[2]), r3 = _mm256_set_m128(v[7], v[3]);
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);  // x0 x1 y0 y1, z0 z1 w0 w1
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);  // x2 x3 y2 y3, z2 z3 w2 w3
  __m256 x = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)), y = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  __m256 z = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 w = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(x, x), _mm256_mul_ps(y, y)), _mm256_mul_ps(z, z));
  const __m256 length = _mm256_sqrt_ps(sum);
  x = Canonical8(_mm256_div_ps(x, length));
  y = Canonical8(_mm256_div_ps(y, length));
  z = Canonical8(_mm256_div_ps(z, length));
  const __m256 u0 = _mm256_unpacklo_ps(x, y), u1 = _mm256_unpackhi_ps(x, y);  // x0 y0 x1 y1, x2 y2 x3 y3
  const __m256 u2 = _mm256_unpacklo_ps(z, w), u3 = _mm256_unpackhi_ps(z, w);  // z0 w0 z1 w1, z2 w2 z3 w3
  const __m256 q[4] = {
      _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(1, 0, 1, 0)), _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(3, 2, 3, 2)),
      _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(1, 0, 1, 0)), _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(3, 2, 3, 2))};
  for (int i = 0; i < 4; ++i) {
    v[i] = _mm256_castps256_ps128(q[i]);
    v[i + 4] = _mm256_extractf128_ps(q[i], 1);
  }
}
#else
// As above, four vectors at a time.
inline void NormaliseBatch(__m128* v) {
  __m128 x = v[0], y = v[1], z = v[2], w = v[3];
  _MM_TRANSPOSE4_PS(x, y, z, w);
  const __m128 length = _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)), _mm_mul_ps(z, z)));
  x = mat4::Canonical(_mm_div_ps(x, length));
  y = mat4::Canonical(_mm_div_ps(y, length));
  z = mat4::Canonical(_mm_div_ps(z, length));
  _MM_TRANSPOSE4_PS(x, y, z, w);
  v[0] = x, v[1] = y, v[2] = z, v[3] = w;
}
#endif

// Writes a vertex's normal (normalised, NaNs canonical) and, when it fits, the value that follows
// it in the source: with that value, one 16-byte store of the normal's xyz and the value's bits.
inline void StoreNormal(const SkinPass& pass, uint8_t* vertex, const uint8_t* source_normal, __m128 unit) {
  uint8_t* target = vertex + pass.normal_offset;
  if (!pass.carry_fourth) {
    Store3(target, unit);
    return;
  }
  const __m128 source = _mm_loadu_ps(reinterpret_cast<const float*>(source_normal));  // the stride holds 16 bytes
  const __m128 zw = _mm_shuffle_ps(unit, source, _MM_SHUFFLE(3, 3, 2, 2));            // z, z, w', w'
  _mm_storeu_ps(reinterpret_cast<float*>(target), _mm_shuffle_ps(unit, zw, _MM_SHUFFLE(2, 0, 1, 0)));
}

struct Bounds {
  __m128 min = Broadcast(fmath::kFloatMax);
  __m128 max = Broadcast(-fmath::kFloatMax);
  // A NaN component of p keeps the bound (the comparison fails).
  void Add(__m128 p) {
    min = _mm_min_ps(p, min);
    max = _mm_max_ps(p, max);
  }
};

// Element n of a source view.
inline const uint8_t* At(const StridedView& view, int32_t n) { return view.pointer + int64_t(n) * view.stride; }

// Every vertex with the matrix that the first weight record names: normals first, then positions.
// False when that matrix is not one of the skin's (nothing is written).
bool SkinOneBone(const SkinPass& pass, Bounds& bounds) {
  const int32_t count = pass.count;
  if (count == 0) return true;
  const int32_t bone = WeightBone(pass.weights.pointer, 0);
  if (bone < 0 || bone >= pass.matrix_count) return false;
  const mat4::Columns m = mat4::Load(pass.matrices + 16 * int64_t(bone));
  __m128 x, y, z;
  if (pass.normals_on) {
    for (int32_t begin = 0; begin < count; begin += kBatch) {
      const int lanes = count - begin < kBatch ? count - begin : kBatch;
      __m128 normal[kBatch];
      for (int i = 0; i < kBatch; ++i) {
        if (i < lanes) {
          Load3(At(pass.normals, begin + i), x, y, z);
          normal[i] = mat4::TransformDirection(m, x, y, z);
        } else {
          normal[i] = _mm_setzero_ps();
        }
      }
      NormaliseBatch(normal);
      for (int i = 0; i < lanes; ++i)
        StoreNormal(pass, pass.out + int64_t(begin + i) * pass.stride, At(pass.normals, begin + i), normal[i]);
    }
  }
  for (int32_t n = 0; n < count; ++n) {
    Load3(At(pass.positions, n), x, y, z);
    const __m128 p = mat4::TransformPoint(m, x, y, z);
    Store3(pass.out + int64_t(n) * pass.stride, p);
    bounds.Add(p);
  }
  return true;
}

#if defined(__AVX2__)
// The avx2 variant carries the position in the low half of a register and the normal in the high
// half: each matrix column is read once for both. Every lane computes what the four-lane code
// computes, in the same order; the normal's half adds -0.0 where the position adds the
// translation, which leaves every value (signed zeros included) as it was.
inline __m256 BothHalves(const float* column) { return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(column)); }

// A skinning matrix as the blend reads it: each column in both halves, the translation column
// with -0.0 in the normal's half.
struct BlendMatrix {
  __m256 c0, c1, c2, translation;
};

inline BlendMatrix ToBlendMatrix(const float* m) {
  const __m256 no_translation = _mm256_insertf128_ps(_mm256_setzero_ps(), _mm_set1_ps(-0.0f), 1);
  return {BothHalves(m), BothHalves(m + 4), BothHalves(m + 8),
          _mm256_or_ps(_mm256_zextps128_ps256(_mm_loadu_ps(m + 12)), no_translation)};
}

// bones(b) gives the BlendMatrix of the skin's matrix b.
template <typename Bones>
__attribute__((always_inline)) inline void WeightedSum(const Bones& bones, uint32_t matrix_count,
                                                       const uint8_t* weights, const uint8_t* source_position,
                                                       const uint8_t* source_normal, __m128& position, __m128& normal) {
  const __m128 d = source_normal ? LoadXyz(source_normal) : _mm_setzero_ps();
  const __m256 v = _mm256_insertf128_ps(_mm256_castps128_ps256(LoadXyz(source_position)), d, 1);
  const __m256 x = _mm256_permute_ps(v, 0x00), y = _mm256_permute_ps(v, 0x55), z = _mm256_permute_ps(v, 0xaa);
  __m256 sum = _mm256_setzero_ps();
  bool any = false;
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    const int32_t bone = WeightBone(weights, k);
    if (uint32_t(bone) >= matrix_count) continue;
    const BlendMatrix& m = bones(bone);
    __m256 r = _mm256_add_ps(_mm256_mul_ps(m.c0, x), _mm256_mul_ps(m.c1, y));
    r = _mm256_add_ps(r, _mm256_mul_ps(m.c2, z));
    r = _mm256_add_ps(r, m.translation);
    const __m256 weighted = _mm256_mul_ps(_mm256_set1_ps(WeightValue(weights, k)), r);
    sum = any ? _mm256_add_ps(sum, weighted) : weighted;
    any = true;
  }
  position = _mm256_castps256_ps128(sum);
  normal = _mm256_extractf128_ps(sum, 1);
}
#else
using BlendMatrix = mat4::Columns;

inline BlendMatrix ToBlendMatrix(const float* m) { return mat4::Load(m); }

template <typename Bones>
__attribute__((always_inline)) inline void WeightedSum(const Bones& bones, uint32_t matrix_count,
                                                       const uint8_t* weights, const uint8_t* source_position,
                                                       const uint8_t* source_normal, __m128& position_out,
                                                       __m128& normal_out) {
  __m128 px, py, pz, nx = _mm_setzero_ps(), ny = nx, nz = nx;
  Load3(source_position, px, py, pz);
  if (source_normal) Load3(source_normal, nx, ny, nz);
  __m128 position = _mm_setzero_ps(), normal = _mm_setzero_ps();
  bool any = false;
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    const int32_t bone = WeightBone(weights, k);
    if (uint32_t(bone) >= matrix_count) continue;
    const mat4::Columns& m = bones(bone);
    const __m128 weight = Broadcast(WeightValue(weights, k));
    const __m128 p = _mm_mul_ps(weight, mat4::TransformPoint(m, px, py, pz));
    position = any ? _mm_add_ps(position, p) : p;
    if (source_normal) {
      const __m128 d = _mm_mul_ps(weight, mat4::TransformDirection(m, nx, ny, nz));
      normal = any ? _mm_add_ps(normal, d) : d;
    }
    any = true;
  }
  position_out = position, normal_out = normal;
}
#endif

// Skins with at most this many matrices (and as many vertices) blend from a copy of their
// matrices laid out for the blend, built once on the stack; others lay out each matrix as it is
// used.
constexpr int32_t kBlendTableBones = 128;

// Sources are read this many vertices ahead of their use, so that the next ones arrive while the
// batch is blended.
constexpr int32_t kPrefetchVertices = 64;

inline void PrefetchSource(const StridedView& view, int32_t n, int32_t bytes) {
  const uintptr_t first = uintptr_t(view.pointer) + uintptr_t(int64_t(n) * view.stride);
  for (int32_t b = 0; b < bytes; b += 64)
    _mm_prefetch(reinterpret_cast<const char*>(first + uintptr_t(b)), _MM_HINT_T0);
}

// Vertices [begin, begin + lanes) of a skin with up to four weighted matrices each; a weight whose
// bone index is not one of the skin's matrices is left out of the sum. The normals of the batch
// are normalised together before any vertex is written.
// Inlined into the loop so that the bounds and the pass stay in registers.
template <typename Bones>
__attribute__((always_inline)) inline void SkinWeightedBatch(const SkinPass& pass, const Bones& bones, int32_t begin,
                                                             int lanes, Bounds& bounds) {
  // A prefetch never faults, so it may look past the view.
  const int32_t ahead = begin + kPrefetchVertices;
  PrefetchSource(pass.weights, ahead, kBatch * int32_t(sizeof(BoneWeights)));
  PrefetchSource(pass.positions, ahead, kBatch * 12);
  if (pass.normals_on) PrefetchSource(pass.normals, ahead, kBatch * 16);
  __m128 position[kBatch], normal[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    if (i < lanes) {
      const int32_t n = begin + i;
      WeightedSum(bones, uint32_t(pass.matrix_count), At(pass.weights, n), At(pass.positions, n),
                  pass.normals_on ? At(pass.normals, n) : nullptr, position[i], normal[i]);
      bounds.Add(position[i]);
    } else {
      normal[i] = _mm_setzero_ps();
    }
  }
  if (!pass.normals_on) {
    for (int i = 0; i < lanes; ++i)
      Store3(pass.out + int64_t(begin + i) * pass.stride, position[i]);
    return;
  }
  NormaliseBatch(normal);
  for (int i = 0; i < lanes; ++i) {
    uint8_t* vertex = pass.out + int64_t(begin + i) * pass.stride;
    const uint8_t* source_normal = At(pass.normals, begin + i);
    if (pass.normal_offset == 12) {
      // Side by side: the position goes out as 16 bytes whose fourth lane the normal overwrites.
      _mm_storeu_ps(reinterpret_cast<float*>(vertex), mat4::Canonical(position[i]));
      StoreNormal(pass, vertex, source_normal, normal[i]);
    } else {  // a normal that overlaps the position gives way to it
      StoreNormal(pass, vertex, source_normal, normal[i]);
      Store3(vertex, position[i]);
    }
  }
}

// The pass and the bounds are copied into locals that no store can reach, so that they stay in
// registers across the loop.
template <typename Bones>
void SkinWeightedWith(const SkinPass& skin_pass, const Bones& bones, Bounds& bounds) {
  const SkinPass pass = skin_pass;
  Bounds box = bounds;
  int32_t begin = 0;
  for (; pass.count - begin >= kBatch; begin += kBatch)
    SkinWeightedBatch(pass, bones, begin, kBatch, box);
  if (begin < pass.count) SkinWeightedBatch(pass, bones, begin, pass.count - begin, box);
  bounds = box;
}

void SkinWeighted(const SkinPass& pass, Bounds& bounds) {
  if (pass.matrix_count <= kBlendTableBones && pass.matrix_count <= pass.count) {
    BlendMatrix table[kBlendTableBones];
    for (int32_t b = 0; b < pass.matrix_count; ++b)
      table[b] = ToBlendMatrix(pass.matrices + 16 * int64_t(b));
    SkinWeightedWith(
        pass, [&](int32_t b) -> const BlendMatrix& { return table[b]; }, bounds);
  } else {
    SkinWeightedWith(
        pass, [&](int32_t b) { return ToBlendMatrix(pass.matrices + 16 * int64_t(b)); }, bounds);
  }
}

void StoreBounds(const Bounds& bounds, SkinBounds& out) {
  const __m128 half = Broadcast(0.5f);
  const __m128 extents = _mm_mul_ps(_mm_sub_ps(bounds.max, bounds.min), half);
  float center[4], extent[4];
  _mm_storeu_ps(center, mat4::Canonical(_mm_add_ps(bounds.min, extents)));
  _mm_storeu_ps(extent, mat4::Canonical(extents));
  CopyBytes(out.center, center, 12);
  CopyBytes(out.extents, extent, 12);
}

// Copies last run's result; the two ranges may overlap.
void CopyCached(const VertexSkinningData& data, const SkinRecord& skin) {
  const int64_t bytes = SkinOutputBytes(skin);
  if (bytes < 0 || !data.output.elements || !data.cache.elements) return;
  if (int64_t(skin.output_offset) + bytes > data.output.length) return;
  if (int64_t(skin.previous_offset) + bytes > data.cache.length) return;
  __builtin_memmove(static_cast<uint8_t*>(data.output.elements) + skin.output_offset,
                    static_cast<const uint8_t*>(data.cache.elements) + skin.previous_offset, uint64_t(bytes));
}

}  // namespace

void VertexSkinningJob(VertexSkinningData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const auto* skins = Elements<const SkinRecord>(data->skins);
  const auto* commands = Elements<const SkinUploadCommand>(data->commands);
  const auto* work = Elements<const uint8_t>(data->work);
  const auto* dirty = Elements<const uint8_t>(data->dirty);
  auto* bounds = Elements<SkinBounds>(data->bounds);
  auto* stamps = Elements<int32_t>(data->stamps);
  ForEachStolenIndex(ranges, job_index, [&](int32_t s) {
    if (!InView(data->skins, s) || !InView(data->commands, s) || !InView(data->work, s) || !InView(data->dirty, s) ||
        !InView(data->bounds, s) || !InView(data->stamps, s))
      return;
    if (!(work[s] & 1)) return;
    const SkinRecord& skin = skins[s];
    if (skin.output_offset < 0) return;  // the plan gave this skin no place
    if (!(dirty[s] & 1) && skin.previous_offset >= 0) {
      CopyCached(*data, skin);
      return;
    }
    stamps[s] = int32_t(data->stamp);
    if (skin.vertex_count < 0) Abort(kArgumentException, "length");
    if (skin.output_stride < 0) Abort(kArgumentException, "stride");
    SkinPass pass;
    if (!PrepareSkin(*data, skin, commands[s], pass)) return;
    Bounds box;
    if (skin.bone_ids.count == 1) {
      if (!SkinOneBone(pass, box)) return;
    } else {
      SkinWeighted(pass, box);
    }
    StoreBounds(box, bounds[s]);
  });
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(VertexSkinningJob)
