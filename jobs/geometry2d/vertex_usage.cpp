// EdgeVertexUsageJob: how many outline edges use each vertex, and where each vertex's uses start
// in an output that gives every use its own slot.
#include "frame/variant.h"
#include "geometry2d/shape_support.h"

namespace ks::jobs::KS_VARIANT_NS {

void EdgeVertexUsageJob(void*, const ArrayView* edge_list, int32_t vertex_count, uint8_t* out_flag, int32_t* out_count,
                        ArrayView* out_usage) {
  *out_flag = 0;
  *out_count = 0;
  const int32_t k = ViewLength(edge_list);
  const Edge* edges = ViewElements<Edge>(edge_list);
  // An edge that names a vertex outside the count would write outside the records: refused.
  if (vertex_count <= 0 || !EdgesWithin(edges, k, vertex_count)) {
    SetEmptyOutput(out_usage);
    return;
  }
  AllocateOutput(out_usage, vertex_count, sizeof(VertexUsageRecord));
  auto* usage = static_cast<VertexUsageRecord*>(out_usage->elements);
  for (int32_t v = 0; v < vertex_count; ++v)
    usage[v] = {0, -1, 0, 0};
  for (int32_t i = 0; i < k; ++i) {
    if (++usage[edges[i].a].use_count >= 2) *out_flag = 1;
    ++*out_count;
  }
  for (int32_t i = 0; i < k; ++i) {
    if (usage[edges[i].b].use_count == 0) {
      usage[edges[i].b].use_count = 1;
      ++*out_count;
    }
  }
  int32_t sum = 0;
  for (int32_t v = 0; v < vertex_count; ++v) {
    if (usage[v].use_count > 0) {
      usage[v].first_output = sum;
      sum += usage[v].use_count;
    }
  }
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(EdgeVertexUsageJob)
