// Small vector helpers for the lighting jobs. View space is (x, y, depth) with depth = -z of the
// view matrix, so positive depth is in front of the eye.
#pragma once

#include "math/float_math.h"

namespace ks::jobs::KS_VARIANT_NS::lighting {

struct Vec3 {
  float x, y, d;
};

inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.d + b.d}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.d - b.d}; }
inline Vec3 operator*(float s, Vec3 a) { return {s * a.x, s * a.y, s * a.d}; }
inline float Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.d * b.d; }
inline Vec3 Cross(Vec3 a, Vec3 b) { return {a.y * b.d - a.d * b.y, a.d * b.x - a.x * b.d, a.x * b.y - a.y * b.x}; }
inline float Length(Vec3 a) { return fmath::Sqrt(Dot(a, a)); }
inline Vec3 Unit(Vec3 a) {
  float len = Length(a);
  return {a.x / len, a.y / len, a.d / len};
}

// World point through a column-major world-to-view matrix.
inline Vec3 PointToView(const float* m, const float* p) {
  float qx = m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12];
  float qy = m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13];
  float qz = m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14];
  return {qx, qy, -qz};
}

// World direction to a unit view-space direction (third component negated like a point's).
inline Vec3 DirectionToView(const float* m, const float* e) {
  float qx = m[0] * e[0] + m[4] * e[1] + m[8] * e[2];
  float qy = m[1] * e[0] + m[5] * e[1] + m[9] * e[2];
  float qz = m[2] * e[0] + m[6] * e[1] + m[10] * e[2];
  return Unit({qx, qy, -qz});
}

// Depth of a world point: only the third row of the matrix is needed.
inline float DepthOf(const float* m, const float* p) { return -(m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]); }

// Rotates v by the unit quaternion (x, y, z, w): v + 2w(q x v) + 2 q x (q x v).
inline void RotateByQuaternion(const float* q, const float* v, float* out) {
  float tx = 2.0f * (q[1] * v[2] - q[2] * v[1]);
  float ty = 2.0f * (q[2] * v[0] - q[0] * v[2]);
  float tz = 2.0f * (q[0] * v[1] - q[1] * v[0]);
  out[0] = v[0] + q[3] * tx + (q[1] * tz - q[2] * ty);
  out[1] = v[1] + q[3] * ty + (q[2] * tx - q[0] * tz);
  out[2] = v[2] + q[3] * tz + (q[0] * ty - q[1] * tx);
}

// Corner k of a box: x sign from bit 2, y from bit 1, z from bit 0.
inline void BoxCorner(const float* center, const float* halfExtents, const float* q, int k, float* out) {
  float local[3] = {(k & 4 ? 1.0f : -1.0f) * halfExtents[0], (k & 2 ? 1.0f : -1.0f) * halfExtents[1],
                    (k & 1 ? 1.0f : -1.0f) * halfExtents[2]};
  float rotated[3];
  RotateByQuaternion(q, local, rotated);
  out[0] = center[0] + rotated[0];
  out[1] = center[1] + rotated[1];
  out[2] = center[2] + rotated[2];
}

}  // namespace ks::jobs::KS_VARIANT_NS::lighting
