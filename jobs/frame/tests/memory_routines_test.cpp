// The library's own copy, move and fill against the C library's, over every small size, sizes
// around the vector widths and the string-instruction threshold, all alignments of both ends, and
// overlapping moves in both directions. Compiled once for the baseline processor and once for
// AVX2 (memory_routines_avx2_test.cpp), as the two variants are.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "frame/tests/memory_routines_cases.h"

#define KS_VARIANT_NS memory_test_sse2
#include "frame/memory_routines.h"

namespace ks::jobs::memory_test_sse2 {
namespace {

TEST(MemoryRoutines, BaselineCopyMoveAndFillMatchTheCLibrary) {
  test::CheckMemoryRoutines(&memory::Copy, &memory::Move, &memory::Fill);
}

}  // namespace
}  // namespace ks::jobs::memory_test_sse2
