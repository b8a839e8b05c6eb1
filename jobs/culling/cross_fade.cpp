// Mesh LOD cross-fades: every running fade advances by the elapsed time and ends at its half's end.
#include "culling/culling_records.h"
#include "frame/variant.h"
#include "math/float_math.h"

namespace ks::jobs::KS_VARIANT_NS {

// A fade that started at 1 runs up to 127, one that started at 128 up to 255; a fade takes 0.333
// seconds. The step is held to 0..255 and the end is found without wrapping the byte, so a long
// frame ends its fades and a negative elapsed time leaves them where they are.
void LodCrossFadeUpdateJob(LodCrossFadeData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  int32_t step = fmath::Trunc(data->elapsed / 0.333f * 127.0f);
  if (step < 0) step = 0;
  if (step > 255) step = 255;
  uint8_t* states = data->fade_state;
  int32_t begin = 0, end = 0;
  while (GetWorkStealingRange(ranges, job_index, &begin, &end)) {
    for (int32_t i = begin < 0 ? 0 : begin; i < end; ++i) {
      const int32_t c = states[i];
      if (c == kStateNone) continue;
      const int32_t next = c + step;
      const int32_t half_end = c < 128 ? 128 : 256;
      states[i] = next + 1 >= half_end ? kStateNone : uint8_t(next);
    }
  }
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(LodCrossFadeUpdateJob)
