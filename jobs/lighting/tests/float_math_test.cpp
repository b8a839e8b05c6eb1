/*
 * Checks the float helpers against the standard library: Sin and Cos over a dense grid of angles,
 * Log2 over a geometric sweep plus its special values, and Trunc's handling of values that do not
 * fit an int32.
 */
#include "math/float_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ks::jobs::KS_VARIANT_NS::fmath {
namespace {

TEST(FloatMath, SineAndCosineMatchTheLibraryOverLightAngles) {
  for (int i = -20000; i <= 20000; ++i) {
    // 20000 steps of 0.00035 reach ±7, which is a little over two turns either side of zero.
    float x = static_cast<float>(i) * 0.00035f;  // about -7..7
    EXPECT_NEAR(Sin(x), std::sin(static_cast<double>(x)), 2e-7) << x;
    EXPECT_NEAR(Cos(x), std::cos(static_cast<double>(x)), 2e-7) << x;
  }
  EXPECT_TRUE(IsNaN(Sin(NaN())));
  EXPECT_TRUE(IsNaN(Cos(Infinity())));
}

TEST(FloatMath, Log2IsCloseAndHandlesTheSpecialValues) {
  // Each step multiplies by 1.0137, so the sweep covers sixty decades at evenly spaced exponents.
  for (float x = 1e-30f; x < 1e30f; x *= 1.0137f) {
    EXPECT_NEAR(Log2(x), std::log2(static_cast<double>(x)), 4e-6 * std::fabs(std::log2(x)) + 2e-7) << x;
  }
  EXPECT_EQ(Log2(1.0f), 0.0f);
  EXPECT_EQ(Log2(8.0f), 3.0f);
  EXPECT_EQ(Log2(0.0f), -Infinity());
  EXPECT_EQ(Log2(Infinity()), Infinity());
  EXPECT_TRUE(IsNaN(Log2(-1.0f)));
  EXPECT_TRUE(IsNaN(Log2(NaN())));
  // denorm_min is 2^-149, so a correct Log2 of the smallest subnormal is -149.
  EXPECT_NEAR(Log2(std::numeric_limits<float>::denorm_min()), -149.0, 1e-4);
}

TEST(FloatMath, TruncationFollowsTheLibraryRule) {
  struct Case {
    float in;
    int32_t out;
  } cases[] = {{2.9f, 2},
               {-2.9f, -2},
               {0.0f, 0},
               {-0.5f, 0},
               {2147483520.0f, 2147483520},
               {2147483648.0f, INT32_MIN},
               {-2147483648.0f, INT32_MIN},
               {-3e9f, INT32_MIN},
               {NaN(), INT32_MIN},
               {-Infinity(), INT32_MIN}};
  // Any value that does not fit an int32 maps to INT32_MIN, including +2^31, NaN and -infinity,
  // not only negative overflow.
  for (const Case& c : cases)
    EXPECT_EQ(Trunc(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ks::jobs::KS_VARIANT_NS::fmath
