// Light-probe sampling: the engine's probe query, eight instances per call.
#include "culling/views.h"
#include "frame/variant.h"

namespace ks::jobs::KS_VARIANT_NS {

using namespace culling;

// Each work-stealing range counts groups of kLightProbeGroup instances, not instances, so group g
// covers instances 8g to 8g+7.
void LightProbeSampleJob(LightProbeSampleData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  using QueryFn = void (*)(uint64_t query, const float* positions, const int32_t* indices, uint8_t* light,
                           uint8_t* occlusion, int32_t count);
  // The instance count the engine states is trusted only as far as every view reaches.
  int32_t count = data->instance_count;
  if (count > data->positions.length) count = data->positions.length;
  if (count > data->indices.length) count = data->indices.length;
  if (count > data->light.length) count = data->light.length;
  if (count > data->occlusion.length) count = data->occlusion.length;
  int32_t begin = 0, end = 0;
  while (GetWorkStealingRange(ranges, job_index, &begin, &end)) {
    for (int32_t group = begin < 0 ? 0 : begin; group < end; ++group) {
      // The product is taken in 64 bits so a large group index cannot overflow int32.
      const int64_t first = int64_t(group) * kLightProbeGroup;
      // A group starting at or past the clamped count ends the range; with count 20, group 3
      // starts at 24 and stops.
      if (first >= count) break;
      // The last group may be short: with count 20, group 2 covers instances 16 to 19 and passes
      // 4.
      const int64_t last = first + kLightProbeGroup < count ? first + kLightProbeGroup : count;
      // Each view is offset by its per-instance stride: three position floats, one index, 108
      // light bytes and 16 occlusion bytes.
      EngineCallAs<QueryFn>(EngineCall::CalculateInterpolatedLightAndOcclusionProbes)(
          data->query, Elements<const float>(data->positions) + 3 * first,
          Elements<const int32_t>(data->indices) + first,
          Elements<uint8_t>(data->light) + kLightProbeRecordSize * first,
          Elements<uint8_t>(data->occlusion) + kOcclusionProbeRecordSize * first, int32_t(last - first));
    }
  }
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(LightProbeSampleJob)
