// The runtime probes: entries with no job data that let the engine check the library and the
// floating-point control register.
#include "frame/variant.h"

namespace ks::jobs::KS_VARIANT_NS {

int32_t NativeCodeProbe() { return 1; }

void FloatControlSetProbe(uint32_t mxcsr) { asm volatile("ldmxcsr %0" : : "m"(mxcsr)); }

uint32_t FloatControlGetProbe() {
  uint32_t mxcsr;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  return mxcsr;
}

void EmptyProbe() {}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(NativeCodeProbe)
KS_JOB_ENTRY(FloatControlSetProbe)
KS_JOB_ENTRY(FloatControlGetProbe)
KS_JOB_ENTRY(EmptyProbe)
