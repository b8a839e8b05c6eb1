// View-depth ranges of lights and probe boxes, the input of the depth bins.
#pragma once

#include "lighting/records.h"

namespace ks::jobs::KS_VARIANT_NS::lighting {

// Range of view depths that a light's volume occupies in the view of `worldToView` (16 floats,
// column-major), clamped at 0. A type that is neither spot nor point gives (3.4028235e38, 0).
ItemDepthRange LightDepthRange(const LightRecord& light, const float* worldToView);

// Range of view depths of the eight corners of a box rotated by `rotation` (x, y, z, w);
// unclamped, so a box that straddles the eye keeps its negative minimum.
ItemDepthRange ProbeBoxDepthRange(const ProbeBoxRecord& box, const float* worldToView, const float* rotation);

}  // namespace ks::jobs::KS_VARIANT_NS::lighting
