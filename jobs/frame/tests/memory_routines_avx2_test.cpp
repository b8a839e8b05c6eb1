// The AVX2 build of the library's own copy, move and fill (see memory_routines_test.cpp).
#include <gtest/gtest.h>

#include "linked_library.h"
#include "frame/tests/memory_routines_cases.h"

#define KS_VARIANT_NS memory_test_avx2
#include "frame/memory_routines.h"

namespace ks::jobs::memory_test_avx2 {
namespace {

TEST(MemoryRoutines, Avx2CopyMoveAndFillMatchTheCLibrary) {
  if (!engine::ProcessorRunsAvx2()) GTEST_SKIP() << "no AVX2";
  test::CheckMemoryRoutines(&memory::Copy, &memory::Move, &memory::Fill);
}

}  // namespace
}  // namespace ks::jobs::memory_test_avx2
