// A transform array for transform jobs: transforms are kept in user order and handed out in a
// sorted order that differs from it, as the engine does. Access records point back to this fake.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace ks::engine {

struct FakeTransform {
  std::array<float, 3> position{0, 0, 0};
  std::array<float, 4> rotation{0, 0, 0, 1};  // x, y, z, w
  std::array<float, 3> scale{1, 1, 1};
};

class TransformArrayFake {
 public:
  // `count` transforms; sorted index i holds user index (i + 1) mod count, so no transform keeps
  // its position when count > 1.
  explicit TransformArrayFake(int32_t count);

  uint64_t handle() const { return reinterpret_cast<uint64_t>(this); }
  int32_t size() const { return int32_t(transforms_.size()); }
  FakeTransform& at(int32_t user_index) { return transforms_[user_index]; }
  // A dead record: its access record's first word is 0, so jobs skip it.
  void MarkDead(int32_t user_index);

  const int32_t* sorted_to_user() const { return sorted_to_user_.data(); }
  const uint64_t* access_records() const { return access_.data(); }  // two words per sorted index

  // Matrices are column-major 4x4 (translation in elements 12 to 14).
  static void LocalToWorld(const FakeTransform& t, float* out16);
  static void WorldToLocal(const FakeTransform& t, float* out16);
  // The transform an access record refers to.
  static FakeTransform& FromAccess(const void* access_record);

 private:
  std::vector<FakeTransform> transforms_;
  std::vector<int32_t> sorted_to_user_;
  std::vector<uint64_t> access_;
};

// Rotation of a matrix's upper 3x3 as a quaternion (x, y, z, w).
void MatrixToQuaternion(const float* m16, float* q4);

}  // namespace ks::engine
