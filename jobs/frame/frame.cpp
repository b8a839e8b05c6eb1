/*
 * Picks and installs the job variant for the running processor. DetectCpuFeatures reads CPUID
 * leaves, and XCR0 when allowed, into a zeroed CpuSnapshot; the pure FeatureWordFromSnapshot and
 * VendorCodeFromSnapshot turn it into the process-wide feature word and vendor code, and
 * IsaLevelFromFeatureWord grades that word from 0 to 6. ks_NativeInitialize maps the level to the
 * AVX2 or SSE2 table, and InitializeVariant binds each job's engine calls, runs its statics and
 * only then publishes its entry into ks_JobDispatchSlots.
 */
#include "frame/frame.h"

#include <cpuid.h>

#define KS_VARIANT_NS frame
#include "frame/variant.h"

namespace ks::jobs {

namespace x64_sse2 {
extern const VariantTable kVariantTable;
}
namespace avx2 {
extern const VariantTable kVariantTable;
}

// Slots of the process, all zero at load and written only by native.initialize.
void* EngineCallSlots[kEngineCallCount];
AllocatorTable* AllocatorTableSlot;
float BoxProjectorRotation[4];

extern "C" {
// 0 means not yet detected; VendorCodeFromSnapshot only returns 1, 2 or 3, so once detection has
// run this stays nonzero and later DetectCpuFeatures calls return at once.
uint32_t ks_CpuVendorCode;
uint32_t ks_CpuFeatureWord;
void* ks_JobDispatchSlots[kJobCount];
}

namespace {

constexpr uint32_t Bit(uint32_t value, uint32_t bit) { return (value >> bit) & 1u; }

// (feature bit, register value, register bit) rows of one source.
struct FeatureSource {
  uint8_t feature;
  uint8_t bit;
};

constexpr FeatureSource kLeaf1Edx[] = {{0, 15}, {1, 23}, {3, 25}, {4, 26}};
constexpr FeatureSource kLeaf1Ecx[] = {{2, 23},  {5, 0},   {6, 9},   {7, 19}, {8, 20},
                                       {14, 12}, {15, 29}, {19, 25}, {20, 1}};
constexpr FeatureSource kLeaf7EbxPlain[] = {{17, 3}, {18, 9}};
constexpr FeatureSource kLeaf7EbxAvx512[] = {{16, 16}, {21, 31}, {22, 30}, {23, 17},
                                             {24, 28}, {25, 27}, {26, 26}, {28, 21}};
constexpr FeatureSource kLeaf7EcxAvx512[] = {{27, 1}, {31, 14}};
constexpr FeatureSource kLeaf7EdxAvx512[] = {{29, 2}, {30, 3}};
constexpr FeatureSource kLeaf80000001Ecx[] = {{11, 6}, {12, 16}, {13, 11}};

template <size_t N>
uint32_t Collect(const FeatureSource (&sources)[N], uint32_t value) {
  uint32_t word = 0;
  for (const FeatureSource& s : sources)
    word |= Bit(value, s.bit) << s.feature;
  return word;
}

// Tried from the first: a word holding every bit of the first mask is level 6, of the second level
// 5, down to level 1 for the last; each mask's bits lie within the mask before it.
constexpr uint32_t kLevelMasks[] = {0xc7b4, 0x3b4, 0x1b4, 0xb0, 0x30, 0x10};

CpuidRegisters Cpuid(uint32_t leaf) {
  CpuidRegisters r = {};
  __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

uint64_t ReadXcr0() {
  uint32_t low, high;
  asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (uint64_t(high) << 32) | low;
}

}  // namespace

uint32_t FeatureWordFromSnapshot(const CpuSnapshot& cpu) {
  // A leaf-0 maximum of 0 means no other leaf was read, so the word is 0 and the level 0.
  if (cpu.leaf0.eax == 0) return 0;
  uint32_t word = Collect(kLeaf1Edx, cpu.leaf1.edx) | Collect(kLeaf1Ecx, cpu.leaf1.ecx);
  bool avx512_state = false;
  if (Bit(cpu.leaf1.ecx, 27) && Bit(cpu.leaf1.ecx, 28)) {
    // Bit 9 needs both processor bits and both XCR0 bits in 0x6; the wider XCR0 set 0xe0 also
    // gates the tables named Avx512 below.
    if ((cpu.xcr0 & 0x6) == 0x6) {
      word |= 1u << 9;
      avx512_state = (cpu.xcr0 & 0xe0) == 0xe0;
    }
  }
  if (cpu.leaf0.eax >= 7) {
    word |= Collect(kLeaf7EbxPlain, cpu.leaf7.ebx);
    // Bit 10 is taken only when bit 9 is already set, so the level-6 mask, which holds both,
    // cannot be met without the XCR0 check.
    if (word & (1u << 9)) word |= Bit(cpu.leaf7.ebx, 5) << 10;
    if (avx512_state) {
      word |= Collect(kLeaf7EbxAvx512, cpu.leaf7.ebx) | Collect(kLeaf7EcxAvx512, cpu.leaf7.ecx) |
              Collect(kLeaf7EdxAvx512, cpu.leaf7.edx);
    }
  }
  if (cpu.leaf80000000.eax >= 0x80000001u) word |= Collect(kLeaf80000001Ecx, cpu.leaf80000001.ecx);
  return word;
}

uint32_t VendorCodeFromSnapshot(const CpuSnapshot& cpu) {
  // No readable leaf 0 gives 3, the same code as an unrecognised vendor, so the vendor code still
  // becomes nonzero.
  if (cpu.leaf0.eax == 0) return 3;
  if (cpu.leaf0.ebx == 0x68747541u) return 2;  // "Auth"
  if (cpu.leaf0.ebx == 0x756e6547u) return 1;  // "Genu"
  return 3;
}

uint32_t IsaLevelFromFeatureWord(uint32_t feature_word) {
  uint32_t level = 6;
  for (uint32_t mask : kLevelMasks) {
    // For the word 0x1b4: 0xc7b4 and then 0x3b4 fail, leaving level at 4 when 0x1b4 matches.
    if ((feature_word & mask) == mask) return level;
    --level;
  }
  return 0;
}

void DetectCpuFeatures() {
  if (ks_CpuVendorCode != 0) return;
  // Zeroed so leaves that are not read stay 0; FeatureWordFromSnapshot tests the same maxima
  // before using them.
  CpuSnapshot cpu = {};
  cpu.leaf0 = Cpuid(0);
  if (cpu.leaf0.eax != 0) {
    cpu.leaf1 = Cpuid(1);
    // XGETBV exists only when the operating system has set OSXSAVE.
    if (Bit(cpu.leaf1.ecx, 27) && Bit(cpu.leaf1.ecx, 28)) cpu.xcr0 = ReadXcr0();
    if (cpu.leaf0.eax >= 7) cpu.leaf7 = Cpuid(7);
    cpu.leaf80000000 = Cpuid(0x80000000u);
    if (cpu.leaf80000000.eax >= 0x80000001u) cpu.leaf80000001 = Cpuid(0x80000001u);
  }
  // The word is stored before the vendor code, which is the marker that detection has run.
  ks_CpuFeatureWord = FeatureWordFromSnapshot(cpu);
  ks_CpuVendorCode = VendorCodeFromSnapshot(cpu);
}

uint32_t CpuIsaLevel() {
  DetectCpuFeatures();
  return IsaLevelFromFeatureWord(ks_CpuFeatureWord);
}

void InitializeVariant(EngineResolverFn resolve, Variant variant) {
  // Only Variant::Avx2 selects the AVX2 table; any other value takes the SSE2 one.
  const VariantTable& table = variant == Variant::Avx2 ? avx2::kVariantTable : x64_sse2::kVariantTable;
  // Three full passes in this order: every job's engine calls are resolved, then every job's
  // statics are set, and only then are the dispatch slots filled, so no entry is reachable through
  // its slot before its own set-up is done.
  for (uint32_t i = 0; i < kJobCount; ++i)
    table.externals[i](resolve);
  for (uint32_t i = 0; i < kJobCount; ++i)
    table.statics[i]();
  for (uint32_t i = 0; i < kJobCount; ++i)
    ks_JobDispatchSlots[i] = reinterpret_cast<void*>(*table.entries[i]);
}

}  // namespace ks::jobs

extern "C" void ks_NativeInitialize(ks::jobs::EngineResolverFn resolve) {
  using namespace ks::jobs;
  // Calling it again repeats the binding but not detection, which runs once.
  InitializeVariant(resolve, VariantForLevel(CpuIsaLevel()));
}

// Reached from an exported entry whose dispatch slot is still empty.
extern "C" [[noreturn]] void ks_EntryCalledBeforeInitialize(uint32_t slot) {
  ks::jobs::frame::Abort(ks::jobs::kInvalidOperation,
                         "A job entry was called before native.initialize; call native.initialize first.");
}
