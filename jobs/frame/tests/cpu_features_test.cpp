// Processor detection as pure functions over fake CPUID registers.
#include <gtest/gtest.h>

#include "frame/frame.h"

namespace ks::jobs {
namespace {

// IsaLevelFromFeatureWord maps a feature word to a level from 0 to 6. A level needs all of its
// bits, so clearing bit 0x400 from 0xc7b4 drops level 6 to 5.
TEST(IsaLevel, MasksGiveTheirLevels) {
  struct Case {
    uint32_t word;
    uint32_t level;
  };
  const Case cases[] = {
      {0xc7b4, 6},
      {0xffffffff, 6},
      {0x47b4, 5},
      {0x3b4, 5},
      {0x1b4, 4},
      {0xb0, 3},
      {0x30, 2},
      {0x10, 1},
      {0x20, 0},
      {0x0, 0},
      {0x40, 0},              // SSSE3 alone counts for nothing
      {0xc7b4 & ~0x400u, 5},  // AVX without AVX2
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsaLevelFromFeatureWord(c.word), c.level) << std::hex << c.word;
  }
  // Only level 6 selects Avx2; levels 0 to 5 all use X64Sse2.
  EXPECT_EQ(VariantForLevel(6), Variant::Avx2);
  for (uint32_t level = 0; level < 6; ++level)
    EXPECT_EQ(VariantForLevel(level), Variant::X64Sse2);
}

// A modern processor: everything up to AVX2, FMA and F16C, no AVX-512.
CpuSnapshot Haswell() {
  // The snapshot is zeroed first, so any leaf left unset reads as no features.
  CpuSnapshot cpu = {};
  cpu.leaf0 = {0xd, 0x756e6547, 0x6c65746e, 0x49656e69};  // "GenuineIntel"
  cpu.leaf1.edx = (1u << 15) | (1u << 23) | (1u << 25) | (1u << 26);
  cpu.leaf1.ecx = (1u << 0) | (1u << 1) | (1u << 9) | (1u << 12) | (1u << 19) | (1u << 20) | (1u << 23) | (1u << 25) |
                  (1u << 27) | (1u << 28) | (1u << 29);
  cpu.leaf7.ebx = (1u << 3) | (1u << 5) | (1u << 9);
  cpu.leaf80000000.eax = 0x80000008;
  // An xcr0 of 0x7 gives the register state that the AVX bits need; the tests below lower it to
  // 0x1 and raise it to 0xe7.
  cpu.xcr0 = 0x7;
  return cpu;
}

TEST(FeatureWord, ModernProcessorReachesLevelSix) {
  const CpuSnapshot cpu = Haswell();
  const uint32_t word = FeatureWordFromSnapshot(cpu);
  // Bit 16 is clear because this snapshot lacks the AVX-512 bits and register state that the test
  // below adds.
  EXPECT_EQ(word, 0x1fc7ffu & ~(1u << 16)) << std::hex << word;
  EXPECT_EQ(IsaLevelFromFeatureWord(word), 6u);
  // The vendor string in leaf 0 gives code 1.
  EXPECT_EQ(VendorCodeFromSnapshot(cpu), 1u);
}

TEST(FeatureWord, AvxWithoutOperatingSystemSupportFallsToLevelFour) {
  CpuSnapshot cpu = Haswell();
  cpu.xcr0 = 0x1;  // the system does not save the AVX registers
  const uint32_t word = FeatureWordFromSnapshot(cpu);
  EXPECT_EQ(word & (1u << 9), 0u);
  EXPECT_EQ(word & (1u << 10), 0u);
  EXPECT_NE(word & (1u << 17), 0u);  // BMI1 and ERMS do not depend on the register state
  EXPECT_NE(word & (1u << 18), 0u);
  EXPECT_EQ(IsaLevelFromFeatureWord(word), 4u);

  cpu = Haswell();
  cpu.leaf1.ecx &= ~(1u << 27);  // no OSXSAVE: XGETBV is not consulted
  EXPECT_EQ(IsaLevelFromFeatureWord(FeatureWordFromSnapshot(cpu)), 4u);
}

TEST(FeatureWord, Avx512NeedsItsRegisterState) {
  CpuSnapshot cpu = Haswell();
  cpu.leaf7.ebx |= (1u << 16) | (1u << 31);
  cpu.leaf7.ecx = (1u << 1) | (1u << 14);
  cpu.leaf7.edx = (1u << 2) | (1u << 3);
  // With xcr0 still 0x7, none of the bits in 0xffe10000 may be set; raising it to 0xe7 lets all
  // six through.
  EXPECT_EQ(FeatureWordFromSnapshot(cpu) & 0xffe10000u, 0u);
  cpu.xcr0 = 0xe7;
  EXPECT_EQ(FeatureWordFromSnapshot(cpu) & 0xffe10000u,
            (1u << 16) | (1u << 21) | (1u << 27) | (1u << 31) | (1u << 29) | (1u << 30));
}

TEST(FeatureWord, LeavesBeyondTheHighestAreIgnored) {
  CpuSnapshot cpu = Haswell();
  cpu.leaf0.eax = 6;  // leaf 7 not available
  cpu.leaf80000000.eax = 0x80000000;
  cpu.leaf80000001.ecx = (1u << 6) | (1u << 11) | (1u << 16);
  const uint32_t word = FeatureWordFromSnapshot(cpu);
  EXPECT_EQ(word & ((1u << 10) | (1u << 17) | (1u << 18)), 0u);
  EXPECT_EQ(word & ((1u << 11) | (1u << 12) | (1u << 13)), 0u);
  // Without leaf 7 and the extended leaves, the word still reaches level 5.
  EXPECT_EQ(IsaLevelFromFeatureWord(word), 5u);

  // Raising the highest extended leaf to 0x80000001 lets its three bits into 0x3800.
  cpu.leaf80000000.eax = 0x80000001;
  EXPECT_EQ(FeatureWordFromSnapshot(cpu) & 0x3800u, 0x3800u);
}

TEST(FeatureWord, NoLeavesBeyondZero) {
  CpuSnapshot cpu = Haswell();
  cpu.leaf0.eax = 0;
  // A highest leaf of 0 yields no features at all, and the vendor falls to code 3, as an unknown
  // string does.
  EXPECT_EQ(FeatureWordFromSnapshot(cpu), 0u);
  EXPECT_EQ(VendorCodeFromSnapshot(cpu), 3u);
  EXPECT_EQ(IsaLevelFromFeatureWord(0), 0u);
}

// Only leaf 0's ebx is changed here, and that alone moves the code between 1, 2 and 3.
TEST(Vendor, FirstFourCharactersDecide) {
  CpuSnapshot cpu = Haswell();
  cpu.leaf0.ebx = 0x68747541;  // "Auth"
  EXPECT_EQ(VendorCodeFromSnapshot(cpu), 2u);
  cpu.leaf0.ebx = 0x6e65470a;
  EXPECT_EQ(VendorCodeFromSnapshot(cpu), 3u);
}

TEST(Detection, RealProcessorIsConsistent) {
  // Detection on the host must give a nonzero vendor code and set bit 4.
  DetectCpuFeatures();
  EXPECT_NE(ks_CpuVendorCode, 0u);
  EXPECT_NE(ks_CpuFeatureWord & (1u << 4), 0u);  // every x86-64 processor has SSE2
  EXPECT_GE(CpuIsaLevel(), 1u);
}

}  // namespace
}  // namespace ks::jobs
