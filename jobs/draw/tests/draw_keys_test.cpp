// Draw key hashes against an independent reference, and equality that ignores padding.
#include <gtest/gtest.h>

#include <cstring>

#include "draw/draw_keys.h"

namespace ks::jobs::test {
namespace {

using namespace KS_VARIANT_NS;

// The reference folds 64-bit values and reduces at the end, so it shares no code with the jobs.
uint32_t ReferenceFold(std::initializer_list<uint64_t> fields) {
  uint64_t h = 13;
  // h stays below 2^32 and each field is below 2^32, so h * 23 + f fits in 64 bits before the
  // reduction.
  for (uint64_t f : fields)
    h = (h * 23 + f) % (uint64_t(1) << 32);
  return uint32_t(h);
}

TEST(DrawKeys, AllZeroKeysHashToTheFoldedSeeds) {
  RangeKey range = {};
  DrawKey key = {};
  // 13 * 23^7 and 26 * 23^9, modulo 2^32.
  EXPECT_EQ(RangeKeyHash(range), 1313057851u);
  // After six zero fields h is 13 * 23^6; folding in the range hash 13 * 23^7 gives 26 * 23^7, and
  // two more zero fields give 26 * 23^9.
  EXPECT_EQ(DrawKeyHash(key), 1940769750u);
  EXPECT_EQ(RangeKeyHash(range), ReferenceFold({0, 0, 0, 0, 0, 0, 0}));
}

TEST(DrawKeys, FieldsFoldInTheirOrderWithTheRangeBeforeTheComponentFlags) {
  RangeKey range = {};
  range.group = 200;
  range.mask = 0xfffffff0u;
  range.mode_a = 2;
  range.mode_b = 3;
  range.flag_bit = 1;
  range.priority = -7;
  range.indirect_allowed = 1;
  // Signed fields fold as their 32-bit patterns, so priority -7 enters as uint32_t(-7).
  const uint32_t range_hash = ReferenceFold({200, 0xfffffff0u, 2, 3, 1, uint32_t(-7), 1});
  EXPECT_EQ(RangeKeyHash(range), range_hash);

  DrawKey key = {};
  key.mesh_key = 11;
  key.sub_mesh = 2;
  key.lod_level = -1;
  key.material_key = 99;
  key.command_flags = 0x7a;
  key.sort_value = 123456;
  key.component_flags = 9;
  key.range = range;
  key.lightmap = 0x1fffe;
  EXPECT_EQ(DrawKeyHash(key), ReferenceFold({11, 2, uint32_t(-1), 99, 0x7a, 123456, range_hash, 9, 0x1fffe}));
}

TEST(DrawKeys, PaddingTakesNoPartInEquality) {
  DrawKey a = {};
  a.mesh_key = 5;
  a.range.flag_bit = 1;
  DrawKey b;
  std::memset(&b, 0xcd, sizeof(b));
  b = CleanDrawKey(a);
  // These bytes are set after the copy, so the check does not rest on whether assignment carries
  // them over.
  std::memset(b.range.zero0, 0xcd, 3);
  std::memset(b.range.zero2, 0x17, 3);
  EXPECT_TRUE(DrawKeys::Equal(a, b));
  EXPECT_EQ(DrawKeys::Hash(a), DrawKeys::Hash(b));
  const DrawKey clean = CleanDrawKey(b);
  EXPECT_EQ(std::memcmp(&a, &clean, sizeof(a)), 0) << "cleaning zeroes the padding";
  // A change to a real field must still tell the keys apart.
  b.range.indirect_allowed = 1;
  EXPECT_FALSE(DrawKeys::Equal(a, b));
}

}  // namespace
}  // namespace ks::jobs::test
