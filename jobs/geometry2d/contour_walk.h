// The walk that orders edges into contours, shared by EdgesToContoursJob and EdgeMapBuildJob.
#pragma once

#include <stdint.h>

#include "geometry2d/geometry2d.h"

namespace ks::jobs::KS_VARIANT_NS {

// Writes the n edges to output contour by contour: a contour starts at the lowest edge not yet
// written and follows, from each edge's end, the edge that starts there (the last such edge in
// input order). A contour ends when it returns to its first edge, or when its end vertex starts
// no unwritten edge (an open chain). Every edge is written exactly once.
void WalkContours(const Edge* edges, int32_t n, Edge* output);

}  // namespace ks::jobs::KS_VARIANT_NS
