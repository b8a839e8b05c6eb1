/*
 * Gives the interval of view depths that a light or probe box covers, which the depth bins
 * consume. Point lights use their range sphere. Spot lights use the cone's apex and base rim,
 * unless the sphere's cap lies inside the cone. Boxes use their eight corners.
 */
#include "lighting/depth_range.h"

#include "lighting/view_space.h"

namespace ks::jobs::KS_VARIANT_NS::lighting {

namespace {

float ClampAtZero(float x) { return x > 0.0f ? x : 0.0f; }  // NaN gives 0 too

}  // namespace

ItemDepthRange LightDepthRange(const LightRecord& light, const float* m) {
  Vec3 c = PointToView(m, light.position);
  float d = c.d;
  float r = light.range;
  // An inverted start (lo > hi) marks an empty range, which FillDepthBinBatch skips.
  float lo = fmath::kFloatMax;
  float hi = -fmath::kFloatMax;
  if (light.type == kLightPoint) {
    // The sphere around the centre: depth 10 and range 3 give [7, 13].
    lo = d - r;
    hi = d + r;
  } else if (light.type == kLightSpot) {
    float half = light.spotAngle * 0.017453292f * 0.5f;
    float cosHalf = fmath::Cos(half);
    float h = r * cosHalf;
    float baseWorld[3] = {light.position[0] + h * light.axis[0], light.position[1] + h * light.axis[1],
                          light.position[2] + h * light.axis[2]};
    Vec3 base = PointToView(m, baseWorld);
    Vec3 delta = base - c;
    // The base radius is h·tan(half), written as sin(half) over cos(90° − half).
    float rb = h * fmath::Sin(half) / fmath::Sin(1.5707964f - half);
    // Turns the base radius into the depth extent of the base rim.
    float f = fmath::Sqrt(1.0f - delta.d * delta.d / Dot(delta, delta));
    // Unless the axis points at the eye within the half angle, the sphere's nearest point lies
    // outside the cone, so the bound comes from the rim or the apex.
    if (h * cosHalf > -delta.d) {
      float rim = base.d - rb * f;
      lo = rim < d ? rim : d;
    } else {
      lo = d - r;
    }
    if (h * cosHalf > delta.d) {
      float rim = base.d + rb * f;
      hi = rim > d ? rim : d;
    } else {
      hi = d + r;
    }
  }
  return {ClampAtZero(lo), ClampAtZero(hi)};
}

ItemDepthRange ProbeBoxDepthRange(const ProbeBoxRecord& box, const float* m, const float* rotation) {
  ItemDepthRange range = {fmath::kFloatMax, -fmath::kFloatMax};
  for (int k = 0; k < 8; ++k) {
    float corner[3];
    BoxCorner(box.center, box.halfExtents, rotation, k, corner);
    float depth = DepthOf(m, corner);
    if (depth < range.min) range.min = depth;
    if (depth > range.max) range.max = depth;
  }
  return range;
}

}  // namespace ks::jobs::KS_VARIANT_NS::lighting
