#include "lighting/depth_range.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "lighting_fixtures.h"

namespace ks::jobs::KS_VARIANT_NS::lighting {
namespace {

using test::kIdentity;
using test::MakeLight;

TEST(LightDepthRange, PointLightsForAnIdentityView) {
  struct Case {
    float z, range, min, max;
  } cases[] = {
      {-10.0f, 2.0f, 8.0f, 12.0f},  // in front
      {-1.0f, 3.0f, 0.0f, 4.0f},    // around the eye
      {5.0f, 2.0f, 0.0f, 0.0f},     // behind the eye
  };
  for (const Case& c : cases) {
    ItemDepthRange r = LightDepthRange(MakeLight(kLightPoint, {1, 2, c.z}, {0, 0, -1}, c.range), kIdentity);
    EXPECT_FLOAT_EQ(r.min, c.min) << c.z;
    EXPECT_FLOAT_EQ(r.max, c.max) << c.z;
  }
}

TEST(LightDepthRange, SpotLightsForAnIdentityView) {
  // Pointing away from the eye: the near bound is the apex, the far bound the full range.
  ItemDepthRange away = LightDepthRange(MakeLight(kLightSpot, {0, 0, -2}, {0, 0, -1}, 10, 90), kIdentity);
  EXPECT_FLOAT_EQ(away.min, 2.0f);
  EXPECT_FLOAT_EQ(away.max, 12.0f);
  // Pointing at the eye: the near bound is the full range (clamped at 0), the far bound the apex.
  ItemDepthRange toward = LightDepthRange(MakeLight(kLightSpot, {0, 0, -20}, {0, 0, 1}, 10, 90), kIdentity);
  EXPECT_FLOAT_EQ(toward.min, 10.0f);
  EXPECT_FLOAT_EQ(toward.max, 20.0f);
  // Sideways, 90 degrees: the base rim reaches h·tan(45°) = 10·cos(45°) either side of the apex depth.
  ItemDepthRange side = LightDepthRange(MakeLight(kLightSpot, {0, 0, -10}, {1, 0, 0}, 10, 90), kIdentity);
  EXPECT_NEAR(side.min, 10.0f - 7.0710678f, 2e-5f);
  EXPECT_NEAR(side.max, 10.0f + 7.0710678f, 2e-5f);
}

TEST(LightDepthRange, OtherTypesGiveTheEmptyRange) {
  for (int32_t type : {1, 3, -1}) {
    ItemDepthRange r = LightDepthRange(MakeLight(type, {0, 0, -10}, {0, 0, -1}, 5), kIdentity);
    EXPECT_EQ(r.min, 3.4028235e38f);
    EXPECT_EQ(r.max, 0.0f);
  }
}

// A spot's range must hold every point of its cone (apex plus flat base), by dense sampling.
TEST(LightDepthRange, SpotRangeHoldsItsConeForRandomViews) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> pos(-20, 20), unit(-1, 1), angle(1, 179), range(0.5f, 15);
  for (int n = 0; n < 2000; ++n) {
    test::ViewMatrix view = test::RandomView(rng);
    float axis[3] = {unit(rng), unit(rng), unit(rng)};
    float len = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    for (float& a : axis)
      a /= len;
    // Drawn one by one: call arguments are evaluated in an order each compiler picks.
    float at[3] = {pos(rng), pos(rng), pos(rng)};
    float reach = range(rng), spread = angle(rng);
    LightRecord light = MakeLight(kLightSpot, {at[0], at[1], at[2]}, {axis[0], axis[1], axis[2]}, reach, spread);
    ItemDepthRange r = LightDepthRange(light, view.m);
    double lo = 1e30, hi = -1e30;
    test::ForConePoints(light, 48, [&](const double* p) {
      double d = test::ViewDepth(view.m, p);
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    });
    double tol = 1e-4 * (1 + light.range + std::fabs(hi));
    EXPECT_LE(r.min, std::max(lo, 0.0) + tol) << n;
    EXPECT_GE(r.max, std::max(hi, 0.0) - tol) << n;
  }
}

TEST(ProbeBoxDepthRange, IdentityViewWithAndWithoutRotation) {
  ProbeBoxRecord box{};
  float center[3] = {0, 0, -10}, half[3] = {1, 2, 3};
  std::copy(center, center + 3, box.center);
  std::copy(half, half + 3, box.halfExtents);
  const float none[4] = {0, 0, 0, 1};
  ItemDepthRange plain = ProbeBoxDepthRange(box, kIdentity, none);
  EXPECT_FLOAT_EQ(plain.min, 7.0f);
  EXPECT_FLOAT_EQ(plain.max, 13.0f);
  // A quarter turn about y swaps the box's x and z extents.
  const float quarterY[4] = {0, 0.70710678f, 0, 0.70710678f};
  ItemDepthRange turned = ProbeBoxDepthRange(box, kIdentity, quarterY);
  EXPECT_NEAR(turned.min, 9.0f, 1e-5f);
  EXPECT_NEAR(turned.max, 11.0f, 1e-5f);
  // A box around the eye keeps its negative minimum.
  box.center[2] = 0;
  ItemDepthRange around = ProbeBoxDepthRange(box, kIdentity, none);
  EXPECT_FLOAT_EQ(around.min, -3.0f);
  EXPECT_FLOAT_EQ(around.max, 3.0f);
}

}  // namespace
}  // namespace ks::jobs::KS_VARIANT_NS::lighting
