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

// Where one skin's vertices come from and go to, checked.
struct SkinPass {
  const SkinRecord* skin;
  uint8_t* out;           // first output vertex
  const float* matrices;  // the skin's first skinning matrix
  int32_t matrix_count;   // matrices the skin owns
  bool normals;           // write skinned normals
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
  pass.normals = skin.has_normals != 0;
  if (pass.normals) {
    if (!SourceHolds(skin.normals, count)) return false;
    if (count > 0 && (skin.normal_offset < 0 || int64_t(skin.normal_offset) + 12 > stride)) return false;
  }
  // The carried value is read with its normal as 16 bytes: only where every source normal has them.
  const int64_t normal_step = skin.normals.stride;
  pass.carry_fourth =
      pass.normals && int64_t(skin.normal_offset) + 16 <= stride && (normal_step >= 16 || normal_step <= -16);
  pass.skin = &skin;
  pass.out = static_cast<uint8_t*>(data.output.elements) + skin.output_offset;
  pass.matrices = static_cast<const Matrix4*>(data.matrices.elements)[command.first_bone].m;
  pass.matrix_count = command.end_bone - command.first_bone;
  return true;
}

inline __m128 Broadcast(float x) { return _mm_set1_ps(x); }

// Fixed-size reads and writes of the records: the compiler turns these into plain moves.
inline void Load3(const uint8_t* p, __m128& x, __m128& y, __m128& z) {
  float v[3];
  __builtin_memcpy(v, p, 12);
  x = Broadcast(v[0]), y = Broadcast(v[1]), z = Broadcast(v[2]);
}

inline BoneWeights LoadWeights(const uint8_t* p) {
  BoneWeights w;
  __builtin_memcpy(&w, p, sizeof w);
  return w;
}

// Stores xyz with NaNs canonical, 12 bytes.
inline void Store3(uint8_t* p, __m128 v) {
  const __m128i bits = _mm_castps_si128(mat4::Canonical(v));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), bits);  // an unaligned 8-byte store
  const int32_t z = _mm_cvtsi128_si32(_mm_srli_si128(bits, 8));
  __builtin_memcpy(p + 8, &z, 4);
}

// xyz divided by the length (x² + y²) + z².
inline __m128 Normalise3(__m128 v) {
  const __m128 sq = _mm_mul_ps(v, v);
  __m128 sum = _mm_add_ss(sq, _mm_shuffle_ps(sq, sq, 0x55));
  sum = _mm_add_ss(sum, _mm_shuffle_ps(sq, sq, 0xaa));
  const __m128 length = _mm_sqrt_ss(sum);
  return _mm_div_ps(v, _mm_shuffle_ps(length, length, 0x00));
}

// Writes the normal of vertex n and, when it fits, the value that follows it in the source: with
// that value, one 16-byte store of the normal's xyz (NaNs canonical) and the value's bits.
inline void StoreNormal(const SkinPass& pass, uint8_t* vertex, const uint8_t* source_normal, __m128 normal) {
  uint8_t* target = vertex + pass.skin->normal_offset;
  const __m128 unit = Normalise3(normal);
  if (!pass.carry_fourth) {
    Store3(target, unit);
    return;
  }
  const __m128 xyz = mat4::Canonical(unit);
  const __m128 source = _mm_loadu_ps(reinterpret_cast<const float*>(source_normal));  // the stride holds 16 bytes
  const __m128 zw = _mm_shuffle_ps(xyz, source, _MM_SHUFFLE(3, 3, 2, 2));             // z, z, w', w'
  _mm_storeu_ps(reinterpret_cast<float*>(target), _mm_shuffle_ps(xyz, zw, _MM_SHUFFLE(2, 0, 1, 0)));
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

// Every vertex with the matrix that the first weight record names: normals first, then positions.
// False when that matrix is not one of the skin's (nothing is written).
bool SkinOneBone(const SkinPass& pass, Bounds& bounds) {
  const SkinRecord& skin = *pass.skin;
  const int32_t count = skin.vertex_count, stride = skin.output_stride;
  if (count == 0) return true;
  const BoneWeights first = LoadWeights(skin.weights.pointer);
  const int32_t bone = first.bone[0];
  if (bone < 0 || bone >= pass.matrix_count) return false;
  const mat4::Columns m = mat4::Load(pass.matrices + 16 * int64_t(bone));
  __m128 x, y, z;
  if (pass.normals) {
    for (int32_t n = 0; n < count; ++n) {
      const uint8_t* source = skin.normals.pointer + int64_t(n) * skin.normals.stride;
      Load3(source, x, y, z);
      StoreNormal(pass, pass.out + int64_t(n) * stride, source, mat4::TransformDirection(m, x, y, z));
    }
  }
  for (int32_t n = 0; n < count; ++n) {
    Load3(skin.positions.pointer + int64_t(n) * skin.positions.stride, x, y, z);
    const __m128 p = mat4::TransformPoint(m, x, y, z);
    Store3(pass.out + int64_t(n) * stride, p);
    bounds.Add(p);
  }
  return true;
}

#if defined(__AVX2__)
// The avx2 variant carries the position in the low half of a register and the normal in the high
// half: each matrix column is read once for both. Every lane computes what the four-lane code
// computes, in the same order; the normal's half adds -0.0 where the position adds the
// translation, which leaves every value (signed zeros included) as it was.
// x, y, z, 0 from three floats, read as 8 and 4 bytes.
inline __m128 LoadXyz(const uint8_t* p) {
  int64_t xy;
  float z;
  __builtin_memcpy(&xy, p, 8);
  __builtin_memcpy(&z, p + 8, 4);
  return _mm_movelh_ps(_mm_castsi128_ps(_mm_cvtsi64_si128(xy)), _mm_set_ss(z));
}

inline __m256 BothHalves(const float* column) { return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(column)); }

inline void WeightedSum(const SkinPass& pass, const BoneWeights& w, const uint8_t* source_position,
                        const uint8_t* source_normal, __m128& position, __m128& normal) {
  const __m128 d = source_normal ? LoadXyz(source_normal) : _mm_setzero_ps();
  const __m256 v = _mm256_insertf128_ps(_mm256_castps128_ps256(LoadXyz(source_position)), d, 1);
  const __m256 x = _mm256_permute_ps(v, 0x00), y = _mm256_permute_ps(v, 0x55), z = _mm256_permute_ps(v, 0xaa);
  const __m256 no_translation =
      _mm256_insertf128_ps(_mm256_setzero_ps(), _mm_set1_ps(-0.0f), 1);  // -0.0 in the normal's half
  const uint32_t matrix_count = uint32_t(pass.matrix_count);
  __m256 sum = _mm256_setzero_ps();
  bool any = false;
  for (int k = 0; k < 4; ++k) {
    if (uint32_t(w.bone[k]) >= matrix_count) continue;
    const float* m = pass.matrices + 16 * int64_t(w.bone[k]);
    const __m256 translation = _mm256_or_ps(_mm256_zextps128_ps256(_mm_loadu_ps(m + 12)), no_translation);
    __m256 r = _mm256_add_ps(_mm256_mul_ps(BothHalves(m), x), _mm256_mul_ps(BothHalves(m + 4), y));
    r = _mm256_add_ps(r, _mm256_mul_ps(BothHalves(m + 8), z));
    r = _mm256_add_ps(r, translation);
    const __m256 weighted = _mm256_mul_ps(_mm256_set1_ps(w.weight[k]), r);
    sum = any ? _mm256_add_ps(sum, weighted) : weighted;
    any = true;
  }
  position = _mm256_castps256_ps128(sum);
  normal = _mm256_extractf128_ps(sum, 1);
}
#else
inline void WeightedSum(const SkinPass& pass, const BoneWeights& w, const uint8_t* source_position,
                        const uint8_t* source_normal, __m128& position, __m128& normal) {
  __m128 px, py, pz, nx = _mm_setzero_ps(), ny = nx, nz = nx;
  Load3(source_position, px, py, pz);
  if (source_normal) Load3(source_normal, nx, ny, nz);
  const uint32_t matrix_count = uint32_t(pass.matrix_count);
  position = _mm_setzero_ps(), normal = _mm_setzero_ps();
  bool any = false;
  for (int k = 0; k < 4; ++k) {
    if (uint32_t(w.bone[k]) >= matrix_count) continue;
    const mat4::Columns m = mat4::Load(pass.matrices + 16 * int64_t(w.bone[k]));
    const __m128 weight = Broadcast(w.weight[k]);
    const __m128 p = _mm_mul_ps(weight, mat4::TransformPoint(m, px, py, pz));
    position = any ? _mm_add_ps(position, p) : p;
    if (source_normal) {
      const __m128 d = _mm_mul_ps(weight, mat4::TransformDirection(m, nx, ny, nz));
      normal = any ? _mm_add_ps(normal, d) : d;
    }
    any = true;
  }
}
#endif

// Up to four weighted matrices per vertex; a weight whose bone index is not one of the skin's
// matrices is left out of the sum.
void SkinWeighted(const SkinPass& pass, Bounds& bounds) {
  const SkinRecord& skin = *pass.skin;
  const int32_t count = skin.vertex_count, stride = skin.output_stride;
  for (int32_t n = 0; n < count; ++n) {
    const BoneWeights w = LoadWeights(skin.weights.pointer + int64_t(n) * skin.weights.stride);
    const uint8_t* source_position = skin.positions.pointer + int64_t(n) * skin.positions.stride;
    const uint8_t* source_normal = pass.normals ? skin.normals.pointer + int64_t(n) * skin.normals.stride : nullptr;
    __m128 position, normal;
    WeightedSum(pass, w, source_position, source_normal, position, normal);
    uint8_t* vertex = pass.out + int64_t(n) * stride;
    if (pass.normals && skin.normal_offset == 12) {
      // Side by side: the position goes out as 16 bytes whose fourth lane the normal overwrites.
      _mm_storeu_ps(reinterpret_cast<float*>(vertex), mat4::Canonical(position));
      StoreNormal(pass, vertex, source_normal, normal);
    } else {  // a normal that overlaps the position gives way to it
      if (source_normal) StoreNormal(pass, vertex, source_normal, normal);
      Store3(vertex, position);
    }
    bounds.Add(position);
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
