// Column-major 4x4 float matrices on SSE registers, one column per register. Every product sums
// its terms in one fixed order, ((c0 x + c1 y) + c2 z) + c3 w, and the jobs are compiled without
// contraction, so both processor variants give the same bits.
#pragma once

#include <emmintrin.h>
#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif

#include <stdint.h>

namespace ks::jobs::KS_VARIANT_NS::mat4 {

// Every NaN lane as the quiet NaN 0x7fc00000 (see fmath::Canonical).
inline __m128 Canonical(__m128 v) {
  const __m128 nan = _mm_cmpunord_ps(v, v);
#if defined(__SSE4_1__)
  return _mm_blendv_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7fc00000)), nan);
#else
  return _mm_or_ps(_mm_andnot_ps(nan, v), _mm_and_ps(nan, _mm_castsi128_ps(_mm_set1_epi32(0x7fc00000))));
#endif
}

inline __m128 Column(const float* m, int c) { return _mm_loadu_ps(m + 4 * c); }

// m × (x, y, z, w).
inline __m128 Transform(const float* m, __m128 v) {
  const __m128 x = _mm_shuffle_ps(v, v, 0x00), y = _mm_shuffle_ps(v, v, 0x55);
  const __m128 z = _mm_shuffle_ps(v, v, 0xaa), w = _mm_shuffle_ps(v, v, 0xff);
  __m128 r = _mm_add_ps(_mm_mul_ps(Column(m, 0), x), _mm_mul_ps(Column(m, 1), y));
  r = _mm_add_ps(r, _mm_mul_ps(Column(m, 2), z));
  return _mm_add_ps(r, _mm_mul_ps(Column(m, 3), w));
}

// The matrix's columns held in registers, for transforming many vectors with one matrix.
struct Columns {
  __m128 c0, c1, c2, c3;
};

inline Columns Load(const float* m) { return {Column(m, 0), Column(m, 1), Column(m, 2), Column(m, 3)}; }

// m × (x, y, z, 1).
inline __m128 TransformPoint(const Columns& m, __m128 x, __m128 y, __m128 z) {
  __m128 r = _mm_add_ps(_mm_mul_ps(m.c0, x), _mm_mul_ps(m.c1, y));
  r = _mm_add_ps(r, _mm_mul_ps(m.c2, z));
  return _mm_add_ps(r, m.c3);
}

// The upper 3x3 of m × (x, y, z): a direction does not take the translation column.
inline __m128 TransformDirection(const Columns& m, __m128 x, __m128 y, __m128 z) {
  __m128 r = _mm_add_ps(_mm_mul_ps(m.c0, x), _mm_mul_ps(m.c1, y));
  return _mm_add_ps(r, _mm_mul_ps(m.c2, z));
}

// a × (column c of b), broadcasting each element of b's column from memory.
inline __m128 ProductColumn(const Columns& a, const float* b, int c) {
  const float* column = b + 4 * c;
  __m128 r = _mm_add_ps(_mm_mul_ps(a.c0, _mm_set1_ps(column[0])), _mm_mul_ps(a.c1, _mm_set1_ps(column[1])));
  r = _mm_add_ps(r, _mm_mul_ps(a.c2, _mm_set1_ps(column[2])));
  return _mm_add_ps(r, _mm_mul_ps(a.c3, _mm_set1_ps(column[3])));
}

// out = a × b; out may be a or b. NaNs keep whatever bits the operations gave them.
inline void Multiply(const float* a, const float* b, float* out) {
  const Columns m = Load(a);
  const __m128 r0 = ProductColumn(m, b, 0), r1 = ProductColumn(m, b, 1);
  const __m128 r2 = ProductColumn(m, b, 2), r3 = ProductColumn(m, b, 3);
  _mm_storeu_ps(out, r0);
  _mm_storeu_ps(out + 4, r1);
  _mm_storeu_ps(out + 8, r2);
  _mm_storeu_ps(out + 12, r3);
}

// out = a × b with NaNs canonical, for results that are stored; out may be a or b.
inline void MultiplyCanonical(const float* a, const float* b, float* out) {
  const Columns m = Load(a);
  const __m128 r0 = Canonical(ProductColumn(m, b, 0)), r1 = Canonical(ProductColumn(m, b, 1));
  const __m128 r2 = Canonical(ProductColumn(m, b, 2)), r3 = Canonical(ProductColumn(m, b, 3));
  _mm_storeu_ps(out, r0);
  _mm_storeu_ps(out + 4, r1);
  _mm_storeu_ps(out + 8, r2);
  _mm_storeu_ps(out + 12, r3);
}

// Column-major rotation matrix of a unit quaternion (x, y, z, w) with (0, 0, 0, 1) as fourth column.
inline void FromQuaternion(const float* q, float* out) {
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  const float xx = x * x, yy = y * y, zz = z * z;
  const float xy = x * y, xz = x * z, yz = y * z, xw = x * w, yw = y * w, zw = z * w;
  out[0] = 1.0f - 2.0f * (yy + zz), out[1] = 2.0f * (xy + zw), out[2] = 2.0f * (xz - yw), out[3] = 0.0f;
  out[4] = 2.0f * (xy - zw), out[5] = 1.0f - 2.0f * (xx + zz), out[6] = 2.0f * (yz + xw), out[7] = 0.0f;
  out[8] = 2.0f * (xz + yw), out[9] = 2.0f * (yz - xw), out[10] = 1.0f - 2.0f * (xx + yy), out[11] = 0.0f;
  out[12] = 0.0f, out[13] = 0.0f, out[14] = 0.0f, out[15] = 1.0f;
}

// Hamilton product a × b of quaternions (x, y, z, w).
inline void QuaternionMultiply(const float* a, const float* b, float* out) {
  const float ax = a[0], ay = a[1], az = a[2], aw = a[3];
  const float bx = b[0], by = b[1], bz = b[2], bw = b[3];
  out[0] = aw * bx + ax * bw + ay * bz - az * by;
  out[1] = aw * by - ax * bz + ay * bw + az * bx;
  out[2] = aw * bz + ax * by - ay * bx + az * bw;
  out[3] = aw * bw - ax * bx - ay * by - az * bz;
}

}  // namespace ks::jobs::KS_VARIANT_NS::mat4
