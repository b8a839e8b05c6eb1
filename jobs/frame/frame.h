// The library frame: processor detection, the dispatch slots and initialisation. Compiled without
// AVX; the exported names are bound to these functions with asm labels.
#pragma once

#include <stdint.h>

#include "frame/job_info.h"

namespace ks::jobs {

using EngineResolverFn = void* (*)(const char* name);

// Registers of the CPUID leaves and XGETBV(0) that detection reads; a pure function turns them into
// the feature word, so tests can feed fake processors.
struct CpuidRegisters {
  uint32_t eax, ebx, ecx, edx;
};
struct CpuSnapshot {
  CpuidRegisters leaf0;
  CpuidRegisters leaf1;
  CpuidRegisters leaf7;
  CpuidRegisters leaf80000000;
  CpuidRegisters leaf80000001;
  uint64_t xcr0;
};

uint32_t FeatureWordFromSnapshot(const CpuSnapshot& cpu);
uint32_t VendorCodeFromSnapshot(const CpuSnapshot& cpu);
uint32_t IsaLevelFromFeatureWord(uint32_t feature_word);

enum class Variant : uint32_t { X64Sse2, Avx2 };
constexpr Variant VariantForLevel(uint32_t level) { return level == 6 ? Variant::Avx2 : Variant::X64Sse2; }

extern "C" {
extern uint32_t ks_CpuVendorCode;
extern uint32_t ks_CpuFeatureWord;
extern void* ks_JobDispatchSlots[kJobCount];
extern void* const ks_JobEntryThunks[kJobCount];  // the exported entries, in slot order
}

// Reads the processor (runs only while the vendor code is 0).
void DetectCpuFeatures();
// The processor's level, detecting it on first use.
uint32_t CpuIsaLevel();

// native.initialize with the variant given instead of the processor's: lets tests run either
// variant on any machine that can execute it.
void InitializeVariant(EngineResolverFn resolve, Variant variant);

}  // namespace ks::jobs

extern "C" void ks_NativeInitialize(ks::jobs::EngineResolverFn resolve) asm("native.initialize");
