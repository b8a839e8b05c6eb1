/*
 * Keeps transforms in user order but exposes a sorted order shifted by one. Each sorted index gets
 * a two-word access record: the first word is the user index plus 1, with 0 meaning dead, and the
 * second is the fake's own address, which FromAccess follows back. The matrix helpers build
 * column-major local-to-world and world-to-local matrices and recover a quaternion from a matrix.
 */
#include "transform_array_fake.h"

#include <cmath>

namespace ks::engine {

// For count 4, sorted_to_user is 1, 2, 3, 0, and the record for sorted index 0 is {2, this}.
// Because each record stores this, a copy of the records still points at the original object.
TransformArrayFake::TransformArrayFake(int32_t count) : transforms_(count), sorted_to_user_(count), access_(2 * count) {
  for (int32_t i = 0; i < count; ++i)
    sorted_to_user_[i] = (i + 1) % count;
  for (int32_t i = 0; i < count; ++i) {
    access_[2 * i] = uint64_t(sorted_to_user_[i]) + 1;
    access_[2 * i + 1] = reinterpret_cast<uint64_t>(this);
  }
}

// Zeroes the first word of the record whose sorted slot holds this user index.
void TransformArrayFake::MarkDead(int32_t user_index) {
  for (size_t i = 0; i < sorted_to_user_.size(); ++i) {
    if (sorted_to_user_[i] == user_index) access_[2 * i] = 0;
  }
}

FakeTransform& TransformArrayFake::FromAccess(const void* access_record) {
  const auto* words = static_cast<const uint64_t*>(access_record);
  auto* fake = reinterpret_cast<TransformArrayFake*>(words[1]);
  // Word 0 minus 1 recovers the user index.
  return fake->transforms_[words[0] - 1];
}

namespace {

// Column-major rotation matrix of a unit quaternion.
void RotationMatrix(const std::array<float, 4>& q, float r[9]) {
  // The output is stored column-major, with element (row, column c) at r[3c + row].
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  r[0] = 1 - 2 * (y * y + z * z), r[1] = 2 * (x * y + z * w), r[2] = 2 * (x * z - y * w);
  r[3] = 2 * (x * y - z * w), r[4] = 1 - 2 * (x * x + z * z), r[5] = 2 * (y * z + x * w);
  r[6] = 2 * (x * z + y * w), r[7] = 2 * (y * z - x * w), r[8] = 1 - 2 * (x * x + y * y);
}

}  // namespace

// Column c of the rotation is multiplied by scale[c], giving R·S, and the translation goes in
// elements 12 to 14.
void TransformArrayFake::LocalToWorld(const FakeTransform& t, float* m) {
  float r[9];
  RotationMatrix(t.rotation, r);
  for (int c = 0; c < 3; ++c) {
    for (int row = 0; row < 3; ++row)
      m[4 * c + row] = r[3 * c + row] * t.scale[c];
    m[4 * c + 3] = 0;
  }
  m[12] = t.position[0], m[13] = t.position[1], m[14] = t.position[2], m[15] = 1;
}

void TransformArrayFake::WorldToLocal(const FakeTransform& t, float* m) {
  // Inverse of T * R * S: S^-1 * R^T * T^-1.
  float r[9];
  RotationMatrix(t.rotation, r);
  for (int c = 0; c < 3; ++c) {
    for (int row = 0; row < 3; ++row)
      m[4 * c + row] = r[3 * row + c] / t.scale[row];
    m[4 * c + 3] = 0;
  }
  for (int row = 0; row < 3; ++row) {
    // The translation is -(S⁻¹Rᵀ)·p, built from the 3x3 part written above, so that part must be
    // filled first.
    m[12 + row] = -(m[row] * t.position[0] + m[4 + row] * t.position[1] + m[8 + row] * t.position[2]);
  }
  m[15] = 1;
}

void MatrixToQuaternion(const float* m, float* q) {
  // Columns normalised to drop scale; then the standard trace-based conversion.
  float c[3][3];
  for (int col = 0; col < 3; ++col) {
    const float length =
        std::sqrt(m[4 * col] * m[4 * col] + m[4 * col + 1] * m[4 * col + 1] + m[4 * col + 2] * m[4 * col + 2]);
    for (int row = 0; row < 3; ++row)
      c[col][row] = length > 0 ? m[4 * col + row] / length : 0;
  }
  const float m00 = c[0][0], m11 = c[1][1], m22 = c[2][2];
  const float trace = m00 + m11 + m22;
  // For the identity matrix the trace is 3, so s is 4, w is 1, and x, y and z are 0.
  if (trace > 0) {
    const float s = std::sqrt(trace + 1) * 2;
    q[3] = s / 4, q[0] = (c[1][2] - c[2][1]) / s, q[1] = (c[2][0] - c[0][2]) / s, q[2] = (c[0][1] - c[1][0]) / s;
  } else if (m00 > m11 && m00 > m22) {
    const float s = std::sqrt(1 + m00 - m11 - m22) * 2;
    q[3] = (c[1][2] - c[2][1]) / s, q[0] = s / 4, q[1] = (c[1][0] + c[0][1]) / s, q[2] = (c[2][0] + c[0][2]) / s;
  } else if (m11 > m22) {
    const float s = std::sqrt(1 + m11 - m00 - m22) * 2;
    q[3] = (c[2][0] - c[0][2]) / s, q[0] = (c[1][0] + c[0][1]) / s, q[1] = s / 4, q[2] = (c[2][1] + c[1][2]) / s;
  } else {
    const float s = std::sqrt(1 + m22 - m00 - m11) * 2;
    q[3] = (c[0][1] - c[1][0]) / s, q[0] = (c[2][0] + c[0][2]) / s, q[1] = (c[2][1] + c[1][2]) / s, q[2] = s / 4;
  }
}

}  // namespace ks::engine
