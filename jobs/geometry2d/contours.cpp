// ContourSplitJob and ReverseContourJob: cutting an edge sequence into contours, and reversing
// contours in place.
#include "frame/variant.h"
#include "geometry2d/shape_support.h"

namespace ks::jobs::KS_VARIANT_NS {

void ContourSplitJob(const ArrayView* edge_values, ArrayView* out_edges, ArrayView* out_starts, ArrayView* out_closed) {
  // The input counts int32 values, two per edge; an odd count is not an edge list.
  const int32_t values = ViewLength(edge_values);
  const int32_t k = values % 2 == 0 ? values / 2 : 0;
  const Edge* edges = ViewElements<Edge>(edge_values);

  // First pass counts the contours, the second writes them.
  int32_t contours = 0;
  for (int pass = 0; pass < 2; ++pass) {
    int32_t* starts = pass ? static_cast<int32_t*>(out_starts->elements) : nullptr;
    uint8_t* closed = pass ? static_cast<uint8_t*>(out_closed->elements) : nullptr;
    int32_t count = 0;
    int32_t start_vertex = 0;
    for (int32_t e = 0; e < k; ++e) {
      bool starts_here = e == 0;
      if (e > 0) {
        const bool closed_before = edges[e - 1].b == start_vertex;
        if (closed_before || edges[e].a != edges[e - 1].b) {
          if (pass) closed[count - 1] = closed_before ? 1 : 0;
          starts_here = true;
        }
      }
      if (starts_here) {
        if (pass) starts[count] = e;
        ++count;
        start_vertex = edges[e].a;
      }
    }
    if (pass && count > 0) closed[count - 1] = edges[k - 1].b == start_vertex ? 1 : 0;
    if (!pass) {
      contours = count;
      AllocateOutput(out_starts, contours, 4);
      AllocateOutput(out_closed, contours, 1);
    }
  }
  AllocateOutput(out_edges, k, sizeof(Edge));
  if (k > 0) CopyBytes(out_edges->elements, edges, uint64_t(k) * sizeof(Edge));
}

void ReverseContourJob(const ArrayView* contour_starts, ArrayView* edge_list) {
  const int32_t n = ViewLength(edge_list);
  const int32_t count = CountContours(contour_starts, n);
  if (count <= 0) return;  // nothing to do, or a start list that does not describe these edges
  const int32_t* starts = ViewElements<int32_t>(contour_starts);
  Edge* edges = static_cast<Edge*>(edge_list->elements);
  for (int32_t j = 0; j < count; ++j) {
    const ContourRange range = ContourAt(starts, count, j, n);
    for (int32_t lo = range.begin, hi = range.end - 1; lo <= hi; ++lo, --hi) {
      const Edge low = edges[lo];
      const Edge high = edges[hi];
      edges[lo] = {high.b, high.a};
      edges[hi] = {low.b, low.a};
    }
  }
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(ContourSplitJob)
KS_JOB_ENTRY(ReverseContourJob)
