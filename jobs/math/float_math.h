// Single-precision math for the job library. The library imports nothing, so the few functions
// the jobs need are written here; both processor variants compile this same code without
// contraction to FMA, which keeps their results bit-identical.
#pragma once

#include <xmmintrin.h>

#include <cstdint>
#include <cstring>

namespace ks::jobs::KS_VARIANT_NS::fmath {

constexpr float kFloatMax = 3.4028235e38f;

inline uint32_t Bits(float x) { return __builtin_bit_cast(uint32_t, x); }
inline float FromBits(uint32_t u) { return __builtin_bit_cast(float, u); }

inline bool IsNaN(float x) { return x != x; }
inline float Abs(float x) { return FromBits(Bits(x) & 0x7fffffffu); }
inline float Sqrt(float x) { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x))); }
inline float Infinity() { return FromBits(0x7f800000u); }
inline float NaN() { return FromBits(0x7fc00000u); }
// Any NaN as the one quiet NaN above. Which operand's NaN an addition or a product passes on
// depends on the operand order the compiler picks, which differs between the variants; results
// that may be NaN are stored through this so both variants write the same bits.
inline float Canonical(float x) { return IsNaN(x) ? NaN() : x; }

// The library's conversion rule: truncate toward zero; NaN or a value outside the signed 32-bit
// range gives -2147483648. The truncating instruction does exactly that (a C++ cast would be UB).
inline int32_t Trunc(float x) { return _mm_cvttss_si32(_mm_set_ss(x)); }

namespace detail {

// Reduces |x| to y in [-pi/4, pi/4] and the octant j (0..3) plus a sign flip, in three steps
// of pi/4 so the reduction stays accurate for the angles lights use.
inline float ReduceQuarterPi(float ax, int& octant) {
  int32_t j = Trunc(ax * 1.27323954473516f);
  float jf = static_cast<float>(j);
  if (j & 1) {
    j += 1;
    jf += 1.0f;
  }
  octant = j & 7;
  return ((ax - jf * 0.78515625f) - jf * 2.4187564849853515625e-4f) - jf * 3.77489497744594108e-8f;
}

inline float SinPoly(float y) {
  float z = y * y;
  return ((-1.9515295891e-4f * z + 8.3321608736e-3f) * z - 1.6666654611e-1f) * z * y + y;
}

inline float CosPoly(float y) {
  float z = y * y;
  return ((2.443315711809948e-5f * z - 1.388731625493765e-3f) * z + 4.166664568298827e-2f) * z * z - 0.5f * z + 1.0f;
}

}  // namespace detail

inline float Sin(float x) {
  if (!(Abs(x) <= 8192.0f)) return IsNaN(x) || Abs(x) == Infinity() ? NaN() : 0.0f;
  float sign = x < 0.0f ? -1.0f : 1.0f;
  int j;
  float y = detail::ReduceQuarterPi(Abs(x), j);
  if (j > 3) {
    sign = -sign;
    j -= 4;
  }
  float r = (j == 1 || j == 2) ? detail::CosPoly(y) : detail::SinPoly(y);
  return sign * r;
}

inline float Cos(float x) {
  if (!(Abs(x) <= 8192.0f)) return IsNaN(x) || Abs(x) == Infinity() ? NaN() : 1.0f;
  float sign = 1.0f;
  int j;
  float y = detail::ReduceQuarterPi(Abs(x), j);
  if (j > 3) {
    sign = -sign;
    j -= 4;
  }
  if (j > 1) sign = -sign;
  float r = (j == 1 || j == 2) ? detail::SinPoly(y) : detail::CosPoly(y);
  return sign * r;
}

// Base-2 logarithm: 0 gives -inf, a negative value or NaN gives NaN, +inf gives +inf.
inline float Log2(float x) {
  if (IsNaN(x) || x < 0.0f) return NaN();
  if (x == 0.0f) return -Infinity();
  if (x == Infinity()) return x;
  uint32_t u = Bits(x);
  int32_t e = 0;
  if (u < 0x00800000u) {  // subnormal: scale into the normal range first
    u = Bits(x * 8388608.0f);
    e = -23;
  }
  e += static_cast<int32_t>(u >> 23) - 127;
  float m = FromBits((u & 0x007fffffu) | 0x3f800000u);  // [1, 2)
  if (m > 1.41421356f) {
    m *= 0.5f;
    e += 1;
  }
  float f = m - 1.0f;
  float z = f * f;
  float p = ((((((((7.0376836292e-2f * f - 1.1514610310e-1f) * f + 1.1676998740e-1f) * f - 1.2420140846e-1f) * f +
                 1.4249322787e-1f) *
                    f -
                1.6668057665e-1f) *
                   f +
               2.0000714765e-1f) *
                  f -
              2.4999993993e-1f) *
                 f +
             3.3333331174e-1f) *
            f * z;
  float ln = f + (p - 0.5f * z);
  return ln * 1.44269504088896341f + static_cast<float>(e);
}

}  // namespace ks::jobs::KS_VARIANT_NS::fmath

namespace ks::jobs::KS_VARIANT_NS::fmath {

inline float Tan(float x) { return Sin(x) / Cos(x); }

// Largest integer not above x, as a float; NaN, infinities and values beyond 2^23 (already whole)
// come back unchanged.
inline float Floor(float x) {
  if (!(Abs(x) < 8388608.0f)) return x;
  const float t = static_cast<float>(Trunc(x));
  return t > x ? t - 1.0f : t;
}

}  // namespace ks::jobs::KS_VARIANT_NS::fmath
