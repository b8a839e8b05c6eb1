// VertexSkinningJob: skins each scheduled skin's vertices with its skinning matrices into the
// output buffer and bounds them, or copies last run's result when the skin did not change.
//
// Every skin is checked against the buffers it touches before anything is written: its output
// and cache ranges lie inside their buffers, its sources hold its vertices, its weights name its
// own matrices, and its normal (and the value carried after it) fits inside the output vertex.
// Element k of a source view is at pointer + k x stride, whatever the stride's sign: a view with a
// negative stride starts at its last element in memory. A skin whose sources share bytes with its
// output is skinned one vertex after another, each read after the vertices before it are written.
#include <immintrin.h>

#include <type_traits>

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
  bool one_at_a_time;     // the sources share bytes with the output: no vertex is read ahead
};

bool SourceHolds(const StridedView& view, int32_t count) { return count == 0 || (view.pointer && view.count >= count); }

// The bytes [first, end) of a view's first `count` elements of `size` bytes, whatever the
// stride's sign.
struct ByteSpan {
  uintptr_t first, end;
  bool Overlaps(const ByteSpan& other) const { return first < other.end && other.first < end; }
};

ByteSpan Span(const StridedView& view, int32_t count, int64_t size) {
  const uintptr_t p = uintptr_t(view.pointer);
  const int64_t last = int64_t(count - 1) * view.stride;
  return last >= 0 ? ByteSpan{p, p + uintptr_t(last + size)} : ByteSpan{p - uintptr_t(-last), p + uintptr_t(size)};
}

// True when a view the skin reads while it writes shares a byte with its output. Each vertex is
// then read after the vertices before it are written and before it is written itself, as a plain
// loop over the vertices would, in both variants alike; the matrices count as read as the skin
// goes.
bool SourcesOverlapOutput(const SkinPass& pass, bool one_bone) {
  if (pass.count == 0) return false;
  const ByteSpan out{uintptr_t(pass.out), uintptr_t(pass.out) + uintptr_t(int64_t(pass.count) * pass.stride)};
  if (Span(pass.positions, pass.count, 12).Overlaps(out)) return true;
  if (pass.normals_on && Span(pass.normals, pass.count, pass.carry_fourth ? 16 : 12).Overlaps(out)) return true;
  if (one_bone) return false;  // its weight record and matrix are read before any write
  const uintptr_t matrices = uintptr_t(pass.matrices);
  return Span(pass.weights, pass.count, sizeof(BoneWeights)).Overlaps(out) ||
         ByteSpan{matrices, matrices + uintptr_t(pass.matrix_count) * sizeof(Matrix4)}.Overlaps(out);
}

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
  pass.one_at_a_time = SourcesOverlapOutput(pass, skin.bone_ids.count == 1);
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

// A source position in the first three lanes. kWide reads it as one 16-byte load, whose fourth
// lane nobody uses: only where the 4 bytes past it belong to the next element of its view.
template <bool kWide>
inline __m128 LoadPosition(const uint8_t* p) {
  return kWide ? _mm_loadu_ps(reinterpret_cast<const float*>(p)) : LoadXyz(p);
}

inline void Load3(const uint8_t* p, __m128& x, __m128& y, __m128& z) {
  const __m128 v = LoadXyz(p);
  x = _mm_shuffle_ps(v, v, 0x00), y = _mm_shuffle_ps(v, v, 0x55), z = _mm_shuffle_ps(v, v, 0xaa);
}

inline float ReadFloat(const uint8_t* p) {
  float x;
  __builtin_memcpy(&x, p, 4);
  return x;
}

// One field of a weight record, read in place.
inline int32_t WeightBone(const uint8_t* record, int k) {
  int32_t bone;
  __builtin_memcpy(&bone, record + 16 + 4 * k, 4);
  return bone;
}

inline float WeightValue(const uint8_t* record, int k) { return ReadFloat(record + 4 * k); }

// The value held in a register from here on: a bone index compared with the matrix count is the
// one used to look the matrix up, even should another thread rewrite its record meanwhile.
inline int32_t InRegister(int32_t value) {
  asm("" : "+r"(value));
  return value;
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
// turned into one register per coordinate and back. v(i) gives the i-th vector and store(i, unit)
// takes its result straight from the registers; out of line, every vector would go through memory.
template <typename Vectors, typename Store>
__attribute__((always_inline)) inline void NormaliseBatch(const Vectors& v, const Store& store) {
  // Vectors i and i + 4 share a register; each 128-bit half is transposed on its own.
  const __m256 r0 = _mm256_set_m128(v(4), v(0)), r1 = _mm256_set_m128(v(5), v(1));
  const __m256 r2 = _mm256_set_m128(v(6), v(2)), r3 = _mm256_set_m128(v(7), v(3));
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
  // Written out rather than looped: as a loop GCC kept the four registers on the stack.
  const auto store_pair = [&](int i, __m256 q) {
    store(i, _mm256_castps256_ps128(q));
    store(i + 4, _mm256_extractf128_ps(q, 1));
  };
  store_pair(0, _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(1, 0, 1, 0)));
  store_pair(1, _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(3, 2, 3, 2)));
  store_pair(2, _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(1, 0, 1, 0)));
  store_pair(3, _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(3, 2, 3, 2)));
}
#else
// As above, four vectors at a time.
template <typename Vectors, typename Store>
__attribute__((always_inline)) inline void NormaliseBatch(const Vectors& v, const Store& store) {
  __m128 x = v(0), y = v(1), z = v(2), w = v(3);
  _MM_TRANSPOSE4_PS(x, y, z, w);
  const __m128 length = _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)), _mm_mul_ps(z, z)));
  x = mat4::Canonical(_mm_div_ps(x, length));
  y = mat4::Canonical(_mm_div_ps(y, length));
  z = mat4::Canonical(_mm_div_ps(z, length));
  _MM_TRANSPOSE4_PS(x, y, z, w);
  store(0, x), store(1, y), store(2, z), store(3, w);
}
#endif

// The normal with the value that follows it in the source (read with it as 16 bytes) in its fourth
// lane, which the normalisation keeps.
inline __m128 WithCarried(__m128 normal, __m128 source) {
#if defined(__AVX2__)
  return _mm_blend_ps(normal, source, 0x8);
#else
  const __m128 zw = _mm_shuffle_ps(normal, source, _MM_SHUFFLE(3, 3, 2, 2));  // z, z, w', w'
  return _mm_shuffle_ps(normal, zw, _MM_SHUFFLE(2, 0, 1, 0));
#endif
}

// How a skin's vertices are laid out. AnyLayout reads it from the pass; FixedLayout gives the
// common layouts as constants, so that their loops carry no test of them.
struct AnyLayout {
  bool normals;         // skinned normals are written
  bool carry;           // with the value that follows each source normal (16 bytes per normal)
  bool normal_next;     // the normal starts right after the position (offset 12)
  bool position_first;  // the normal does not overlap the position, which can go out at once
  explicit AnyLayout(const SkinPass& pass)
      : normals(pass.normals_on),
        carry(pass.carry_fourth),
        normal_next(pass.normals_on && pass.normal_offset == 12),
        position_first(!pass.normals_on || pass.normal_offset >= 12) {}
};

template <bool kNormals, bool kCarry, bool kNormalNext>
struct FixedLayout {
  static constexpr bool normals = kNormals, carry = kCarry, normal_next = kNormalNext, position_first = true;
};

// Writes a normalised normal (NaNs canonical) and, with the layout's carried value, that value.
template <typename Layout>
inline void StoreNormal(const Layout& layout, uint8_t* target, __m128 unit) {
  if (layout.carry) {
    _mm_storeu_ps(reinterpret_cast<float*>(target), unit);
  } else {
    Store3(target, unit);
  }
}

// Writes a position. Next to the normal it goes out as 16 bytes whose fourth lane the normal,
// written after it, overwrites.
template <typename Layout>
inline void StorePosition(const Layout& layout, uint8_t* vertex, __m128 position) {
  if (layout.normal_next) {
    _mm_storeu_ps(reinterpret_cast<float*>(vertex), mat4::Canonical(position));
  } else {
    Store3(vertex, position);
  }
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
  const AnyLayout layout(pass);
  __m128 x, y, z;
  if (layout.normals) {
    const int32_t step = pass.one_at_a_time ? 1 : kBatch;
    for (int32_t begin = 0; begin < count; begin += step) {
      const int lanes = count - begin < step ? count - begin : step;
      __m128 normal[kBatch];
      for (int i = 0; i < kBatch; ++i) {
        normal[i] = _mm_setzero_ps();
        if (i >= lanes) continue;
        const uint8_t* source = At(pass.normals, begin + i);
        Load3(source, x, y, z);
        normal[i] = mat4::TransformDirection(m, x, y, z);
        if (layout.carry) normal[i] = WithCarried(normal[i], _mm_loadu_ps(reinterpret_cast<const float*>(source)));
      }
      NormaliseBatch([&](int i) { return normal[i]; },
                     [&](int i, __m128 unit) {
                       if (i < lanes)
                         StoreNormal(layout, pass.out + int64_t(begin + i) * pass.stride + pass.normal_offset, unit);
                     });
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

// A vertex blended: its position, then its normal before it is normalised.
struct BlendedVertex {
  __m128 position, normal;
};
static_assert(sizeof(BlendedVertex) == 32, "the avx2 blend stores both as one register");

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

// Σ weight × (matrix × source) over a weight record, in the record's order, into `out`; returns the
// position. bones(b) gives the BlendMatrix of the skin's matrix b. Checked, a weight whose bone
// index is not one of the skin's matrices is left out of the sum. Unchecked, the record is expected
// to name only the skin's matrices: one that does not stops the sum with `stray` set, and the
// vertex must be blended again, checked. Only the xyz of the source position and (with_normal)
// normal are used, and with `carry` the value that follows the normal, which goes into the
// normal's fourth lane; kWide reads the position as LoadPosition says.
template <bool kChecked, bool kWide, typename Bones>
__attribute__((always_inline)) inline __m128 WeightedSum(const Bones& bones, uint32_t matrix_count,
                                                         const uint8_t* weights, const uint8_t* source_position,
                                                         const uint8_t* source_normal, bool with_normal, bool carry,
                                                         BlendedVertex& out, bool& stray) {
  // The position in the low half and the normal in the high one, each read once; each coordinate
  // is then spread over its half.
  const __m128 normal = !with_normal ? _mm_setzero_ps()
                        : carry      ? _mm_loadu_ps(reinterpret_cast<const float*>(source_normal))
                                     : LoadXyz(source_normal);
  const __m256 both = _mm256_insertf128_ps(_mm256_castps128_ps256(LoadPosition<kWide>(source_position)), normal, 1);
  const __m256 x = _mm256_permute_ps(both, 0x00), y = _mm256_permute_ps(both, 0x55), z = _mm256_permute_ps(both, 0xaa);
  __m256 sum = _mm256_setzero_ps();
  bool any = false;
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    const int32_t bone = kChecked ? WeightBone(weights, k) : InRegister(WeightBone(weights, k));
    if (kChecked && uint32_t(bone) >= matrix_count) continue;
    if (!kChecked && uint32_t(bone) >= matrix_count) {
      stray = true;
      return _mm_setzero_ps();
    }
    const BlendMatrix& m = bones(bone);
    __m256 r = _mm256_add_ps(_mm256_mul_ps(m.c0, x), _mm256_mul_ps(m.c1, y));
    r = _mm256_add_ps(r, _mm256_mul_ps(m.c2, z));
    r = _mm256_add_ps(r, m.translation);
    const __m256 weighted = _mm256_mul_ps(_mm256_set1_ps(WeightValue(weights, k)), r);
    sum = (kChecked ? any : k > 0) ? _mm256_add_ps(sum, weighted) : weighted;
    any = true;
  }
  if (carry) sum = _mm256_blend_ps(sum, both, 0x80);
  _mm256_storeu_ps(reinterpret_cast<float*>(&out), sum);
  return _mm256_castps256_ps128(sum);
}
#else
using BlendMatrix = mat4::Columns;

inline BlendMatrix ToBlendMatrix(const float* m) { return mat4::Load(m); }

template <bool kChecked, bool kWide, typename Bones>
__attribute__((always_inline)) inline __m128 WeightedSum(const Bones& bones, uint32_t matrix_count,
                                                         const uint8_t* weights, const uint8_t* position_source,
                                                         const uint8_t* normal_source, bool with_normal, bool carry,
                                                         BlendedVertex& out, bool& stray) {
  const __m128 source_position = LoadPosition<kWide>(position_source);
  const __m128 source_normal = with_normal ? LoadXyz(normal_source) : _mm_setzero_ps();
  const __m128 px = _mm_shuffle_ps(source_position, source_position, 0x00);
  const __m128 py = _mm_shuffle_ps(source_position, source_position, 0x55);
  const __m128 pz = _mm_shuffle_ps(source_position, source_position, 0xaa);
  const __m128 nx = _mm_shuffle_ps(source_normal, source_normal, 0x00);
  const __m128 ny = _mm_shuffle_ps(source_normal, source_normal, 0x55);
  const __m128 nz = _mm_shuffle_ps(source_normal, source_normal, 0xaa);
  __m128 position = _mm_setzero_ps(), normal = _mm_setzero_ps();
  bool any = false;
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    const int32_t bone = kChecked ? WeightBone(weights, k) : InRegister(WeightBone(weights, k));
    if (kChecked && uint32_t(bone) >= matrix_count) continue;
    if (!kChecked && uint32_t(bone) >= matrix_count) {
      stray = true;
      return _mm_setzero_ps();
    }
    const mat4::Columns& m = bones(bone);
    const bool add = kChecked ? any : k > 0;
    const __m128 weight = Broadcast(WeightValue(weights, k));
    const __m128 p = _mm_mul_ps(weight, mat4::TransformPoint(m, px, py, pz));
    position = add ? _mm_add_ps(position, p) : p;
    if (with_normal) {
      const __m128 d = _mm_mul_ps(weight, mat4::TransformDirection(m, nx, ny, nz));
      normal = add ? _mm_add_ps(normal, d) : d;
    }
    any = true;
  }
  if (carry) normal = WithCarried(normal, _mm_loadu_ps(reinterpret_cast<const float*>(normal_source)));
  out.position = position, out.normal = normal;
  return position;
}
#endif

// Skins with at most this many matrices (and as many vertices) blend from a copy of their
// matrices laid out for the blend, built once on the stack; others lay out each matrix as it is
// used.
constexpr int32_t kBlendTableBones = 128;

// A batch of vertices blended, its normals not yet normalised and written.
struct BlendedBatch {
  BlendedVertex vertex[kBatch];
  int32_t begin;
  int lanes;
};

// Blends vertices [begin, begin + lanes) of a skin with up to four weighted matrices each. Every
// source of a vertex is read before the vertex is written; positions go out at once where the
// normal does not overlap them. Inlined into the loop so that the bounds and the pass stay in
// registers. Unchecked, false when a weight record names a matrix that is not the skin's: the
// batch must then be blended again, checked. The vertices before that one come out the same bits
// again, so writing them twice and adding them to the bounds twice changes nothing.
template <bool kChecked, bool kWide, typename Layout, typename Bones>
__attribute__((always_inline)) inline bool BlendBatch(const SkinPass& pass, const Layout& layout, const Bones& bones,
                                                      int32_t begin, int lanes, Bounds& bounds, BlendedBatch& batch) {
  batch.begin = begin, batch.lanes = lanes;
  bool stray = false;
  for (int i = 0; i < kBatch; ++i) {
    if (i >= lanes) {
      batch.vertex[i].normal = _mm_setzero_ps();
      continue;
    }
    const int32_t n = begin + i;
    const uint8_t* source_normal = layout.normals ? At(pass.normals, n) : nullptr;
    const __m128 position =
        WeightedSum<kChecked, kWide>(bones, uint32_t(pass.matrix_count), At(pass.weights, n), At(pass.positions, n),
                                     source_normal, layout.normals, layout.carry, batch.vertex[i], stray);
    if (!kChecked && stray) return false;
    bounds.Add(position);
    if (layout.position_first) StorePosition(layout, pass.out + int64_t(n) * pass.stride, position);
  }
  return true;
}

// Normalises a blended batch's normals together and writes them, then the positions that had to
// wait for them (where the normal overlaps the position and must give way to it). The vertices
// go out in the order the registers give them, which is safe: each one's writes stay inside its
// own stride. kFull says the batch has all kBatch vertices.
template <bool kFull, typename Layout>
__attribute__((always_inline)) inline void FinishBatch(const SkinPass& pass, const Layout& layout,
                                                       BlendedBatch& batch) {
  if (!layout.normals) return;
  NormaliseBatch([&](int i) { return batch.vertex[i].normal; },
                 [&](int i, __m128 unit) {
                   if (!kFull && i >= batch.lanes) return;
                   uint8_t* vertex = pass.out + int64_t(batch.begin + i) * pass.stride;
                   StoreNormal(layout, vertex + pass.normal_offset, unit);
                   if (!layout.position_first) Store3(vertex, batch.vertex[i].position);
                 });
}

template <bool kChecked, typename Layout, typename Bones>
__attribute__((always_inline)) inline void SkinWeightedBatch(const SkinPass& pass, const Layout& layout,
                                                             const Bones& bones, int32_t begin, int lanes,
                                                             Bounds& bounds) {
  BlendedBatch batch;
  BlendBatch<kChecked, false>(pass, layout, bones, begin, lanes, bounds, batch);
  FinishBatch<false>(pass, layout, batch);
}

// The pass and the bounds are copied into locals that no store can reach, so that they stay in
// registers across the loop. With `unchecked` bones (not nullptr), each full batch is first blended
// unchecked, and only a batch with a stray bone index is blended checked.
template <typename Layout, typename Bones, typename UncheckedBones>
void SkinWeightedWith(const SkinPass& skin_pass, const Layout& layout, const Bones& bones,
                      const UncheckedBones& unchecked, Bounds& bounds) {
  const SkinPass pass = skin_pass;
  Bounds box = bounds;
  // Each batch is finished after the next one is blended, so that the long chain of its square
  // roots and divisions runs beside that blend rather than holding it up. The late writes change
  // nothing the blend reads: on this path the views share no byte with the output, and each
  // vertex's writes stay inside its own stride.
  BlendedBatch batches[2];
  BlendedBatch *current = &batches[0], *pending = nullptr;
  // Positions before this vertex have the next one within 12 bytes after them, so they may be
  // read as 16 bytes (LoadPosition) without reading past the skin's own positions.
  const int32_t position_step = pass.positions.stride;
  const int32_t wide_end = position_step >= 4 && position_step <= 12 ? pass.count - 1 : 0;
  int32_t begin = 0;
  for (; pass.count - begin >= kBatch; begin += kBatch) {
    bool blended = false;
    if constexpr (!std::is_same_v<UncheckedBones, std::nullptr_t>) {
      blended = begin + kBatch <= wide_end
                    ? BlendBatch<false, true>(pass, layout, unchecked, begin, kBatch, box, *current)
                    : BlendBatch<false, false>(pass, layout, unchecked, begin, kBatch, box, *current);
    }
    if (!blended) BlendBatch<true, false>(pass, layout, bones, begin, kBatch, box, *current);
    if (pending) FinishBatch<true>(pass, layout, *pending);  // every batch but the last is full
    pending = current;
    current = current == &batches[0] ? &batches[1] : &batches[0];
  }
  if (begin < pass.count) {
    BlendBatch<true, false>(pass, layout, bones, begin, pass.count - begin, box, *current);
    if (pending) FinishBatch<true>(pass, layout, *pending);
    pending = current;
  }
  if (pending) FinishBatch<false>(pass, layout, *pending);
  bounds = box;
}

// Skins whose normal (if any) lies past the position and whose matrices fit the table go through
// a loop made for their layout, which blends without leaving out stray weights one by one (see
// SkinWeightedWith). Others take the loop that reads the layout from the pass.
void SkinWeighted(const SkinPass& pass, Bounds& bounds) {
  const AnyLayout any_layout(pass);
  const auto in_place = [&](int32_t b) { return ToBlendMatrix(pass.matrices + 16 * int64_t(b)); };
  if (pass.one_at_a_time) {
    // The views share bytes with the output: a vertex at a time, reading the matrices as it goes.
    for (int32_t n = 0; n < pass.count; ++n)
      SkinWeightedBatch<true>(pass, any_layout, in_place, n, 1, bounds);
    return;
  }
  if (pass.matrix_count > kBlendTableBones || pass.matrix_count > pass.count) {
    SkinWeightedWith(pass, any_layout, in_place, nullptr, bounds);
    return;
  }
  BlendMatrix table[kBlendTableBones];
  for (int32_t b = 0; b < pass.matrix_count; ++b)
    table[b] = ToBlendMatrix(pass.matrices + 16 * int64_t(b));
  const auto checked = [&](int32_t b) -> const BlendMatrix& { return table[b]; };
  if (!any_layout.position_first) {
    SkinWeightedWith(pass, any_layout, checked, nullptr, bounds);
    return;
  }
  // The blend compares each index it reads with the matrix count, at most the table's size, before
  // it looks the matrix up.
  const auto unchecked = [&](int32_t b) -> const BlendMatrix& { return table[uint32_t(b)]; };
  const auto run = [&](const auto& layout) { SkinWeightedWith(pass, layout, checked, unchecked, bounds); };
  if (!pass.normals_on) {
    run(FixedLayout<false, false, false>{});
  } else if (pass.normal_offset == 12) {
    pass.carry_fourth ? run(FixedLayout<true, true, true>{}) : run(FixedLayout<true, false, true>{});
  } else {
    pass.carry_fourth ? run(FixedLayout<true, true, false>{}) : run(FixedLayout<true, false, false>{});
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
