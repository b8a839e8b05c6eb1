// Inputs of the skinning tests and benchmark: views over vectors, an identity-hashed id map laid
// out as the engine builds it, skins with their sources, scalar references that sum in the jobs'
// order, and vertex skinning as a plain loop over the vertices.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "maps/hash_map.h"
#include "skinning/skin_records.h"

namespace skin_test {

using namespace ks::jobs;
using namespace ks::jobs::skinning;

template <typename T>
ArrayView View(std::vector<T>& v) {
  return ArrayView{v.data(), int32_t(v.size()), 0};
}
// A byte buffer's view (lengths in bytes).
inline ArrayView Bytes(std::vector<uint8_t>& v) { return ArrayView{v.data(), int32_t(v.size()), 0}; }

template <typename T>
StridedView Strided(const std::vector<T>& v, int32_t count, int32_t stride) {
  return StridedView{reinterpret_cast<const uint8_t*>(v.data()), count, stride};
}

// id -> value map with the identity hash, as the engine hands it in.
struct IdMap {
  std::vector<int32_t> values, keys, next, buckets;
  HashMapData map{};
  explicit IdMap(const std::vector<std::pair<int32_t, int32_t>>& entries, int32_t bucket_count = 8) {
    buckets.assign(bucket_count, -1);
    for (auto [id, value] : entries) {
      const int32_t slot = int32_t(keys.size());
      keys.push_back(id), values.push_back(value);
      int32_t& head = buckets[uint32_t(id) & uint32_t(bucket_count - 1)];
      next.push_back(head);
      head = slot;
    }
    map.values = values.data(), map.keys = keys.data(), map.next = next.data(), map.buckets = buckets.data();
    map.count = map.capacity = map.allocated_index = int32_t(keys.size());
    map.bucket_count = bucket_count;
    map.first_free = -1;
    map.value_size = 4;
  }
  IdMap(const IdMap&) = delete;
};

inline Matrix4 Identity() { return Matrix4{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}; }

// Scalar a × b, each element ((a0 b0 + a1 b1) + a2 b2) + a3 b3.
inline Matrix4 Multiply(const Matrix4& a, const Matrix4& b) {
  Matrix4 r;
  for (int c = 0; c < 4; ++c)
    for (int row = 0; row < 4; ++row) {
      float s = a.m[row] * b.m[4 * c];
      s = s + a.m[4 + row] * b.m[4 * c + 1];
      s = s + a.m[8 + row] * b.m[4 * c + 2];
      r.m[4 * c + row] = s + a.m[12 + row] * b.m[4 * c + 3];
    }
  return r;
}

struct Vec3 {
  float x, y, z;
  bool operator==(const Vec3&) const = default;
};

inline Vec3 Point(const Matrix4& m, const float* p) {
  Vec3 r;
  float* out = &r.x;
  for (int row = 0; row < 3; ++row)
    out[row] = ((m.m[row] * p[0] + m.m[4 + row] * p[1]) + m.m[8 + row] * p[2]) + m.m[12 + row];
  return r;
}

inline Vec3 Direction(const Matrix4& m, const float* n) {
  Vec3 r;
  float* out = &r.x;
  for (int row = 0; row < 3; ++row)
    out[row] = (m.m[row] * n[0] + m.m[4 + row] * n[1]) + m.m[8 + row] * n[2];
  return r;
}

inline Vec3 Normalised(Vec3 v) {
  const float length = std::sqrt((v.x * v.x + v.y * v.y) + v.z * v.z);
  return {v.x / length, v.y / length, v.z / length};
}

// Σ w_k × v_k in the jobs' order, for the weights whose bone is one of `count` matrices.
template <typename Fn>
Vec3 WeightedSum(const BoneWeights& w, int32_t count, Fn&& term) {
  Vec3 sum{0, 0, 0};
  bool any = false;
  for (int k = 0; k < 4; ++k) {
    if (w.bone[k] < 0 || w.bone[k] >= count) continue;
    const Vec3 t = term(w.bone[k]);
    const Vec3 v{w.weight[k] * t.x, w.weight[k] * t.y, w.weight[k] * t.z};
    sum = any ? Vec3{sum.x + v.x, sum.y + v.y, sum.z + v.z} : v;
    any = true;
  }
  return sum;
}

// One skin's sources: positions (3 floats), normals followed by a carried value (4 floats),
// weight records, bind poses and bone ids.
struct SkinSource {
  std::vector<float> positions, normals;
  std::vector<BoneWeights> weights;
  std::vector<Matrix4> bind_poses;
  std::vector<int32_t> bone_ids;

  SkinRecord Record(int32_t vertices, int32_t stride, bool has_normals, int32_t normal_offset) const {
    SkinRecord r;
    std::memset(&r, 0xcd, sizeof r);  // bytes the jobs do not read must not matter
    r.positions = Strided(positions, vertices, 12);
    r.weights = Strided(weights, vertices, 32);
    r.bind_poses = Strided(bind_poses, int32_t(bind_poses.size()), 64);
    r.normals = Strided(normals, vertices, 16);
    r.has_normals = has_normals;
    r.output_stride = stride;
    r.vertex_count = vertices;
    r.normal_offset = normal_offset;
    r.output_offset = 0;
    r.previous_offset = -1;
    r.root_id = 0;
    r.bone_ids = Strided(bone_ids, int32_t(bone_ids.size()), 4);
    return r;
  }
};

// An ordinary value most of the time; now and then zero, -0, a denormal, a NaN or an infinity.
inline float HostileFloat(std::mt19937& rng, float range = 4) {
  static const float kSpecial[] = {0.0f,
                                   -0.0f,
                                   std::numeric_limits<float>::denorm_min(),
                                   -3e-39f,
                                   std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(),
                                   3e38f};
  std::uniform_real_distribution<float> u(-range, range);
  return rng() % 8 == 0 ? kSpecial[rng() % std::size(kSpecial)] : u(rng);
}

// VertexSkinningJob on one dirty skin as a plain loop: one vertex after another, each vertex's
// weights, position, normal and the value after the normal read before anything of it is
// written, from the bytes as they stand when its turn comes. With one bone id, every normal goes
// first, then every position. `out` is where the skin's first vertex goes, `matrices` the skin's
// own. The skin must pass the job's checks of its buffers. False when the skin is left alone (its
// one bone names none of its matrices): nothing is written, nor the bounds.
inline bool PlainSkinning(const SkinRecord& skin, uint8_t* out, const Matrix4* matrices, int32_t matrix_count,
                          SkinBounds& bounds) {
  auto canonical = [](float v) {
    if (v != v) {
      const uint32_t quiet = 0x7fc00000;
      std::memcpy(&v, &quiet, 4);
    }
    return v;
  };
  auto write = [&](uint8_t* p, const Vec3& v) {
    const float bits[3] = {canonical(v.x), canonical(v.y), canonical(v.z)};
    std::memcpy(p, bits, 12);
  };
  auto at = [](const StridedView& view, int32_t n) { return view.pointer + int64_t(n) * view.stride; };
  const int32_t count = skin.vertex_count, stride = skin.output_stride;
  const bool normals = skin.has_normals != 0;
  const bool carry = normals && int64_t(skin.normal_offset) + 16 <= stride &&
                     (skin.normals.stride >= 16 || skin.normals.stride <= -16);
  float min[3] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                  std::numeric_limits<float>::max()};
  float max[3] = {-min[0], -min[0], -min[0]};
  auto bound = [&](const Vec3& p) {
    const float v[3] = {p.x, p.y, p.z};
    for (int i = 0; i < 3; ++i) {
      min[i] = v[i] < min[i] ? v[i] : min[i];
      max[i] = v[i] > max[i] ? v[i] : max[i];
    }
  };
  // The normal of vertex n, normalised, with the value after it; `normal` holds 3 or 4 floats.
  auto write_normal = [&](int32_t n, const Vec3& direction, const float* normal) {
    uint8_t* target = out + int64_t(n) * stride + skin.normal_offset;
    write(target, Normalised(direction));
    if (carry) std::memcpy(target + 12, &normal[3], 4);
  };
  if (skin.bone_ids.count == 1) {
    if (count > 0) {
      BoneWeights first;
      std::memcpy(&first, skin.weights.pointer, sizeof first);
      if (first.bone[0] < 0 || first.bone[0] >= matrix_count) return false;
      const Matrix4& m = matrices[first.bone[0]];
      for (int32_t n = 0; normals && n < count; ++n) {
        float normal[4];
        std::memcpy(normal, at(skin.normals, n), carry ? 16 : 12);
        write_normal(n, Direction(m, normal), normal);
      }
      for (int32_t n = 0; n < count; ++n) {
        float position[3];
        std::memcpy(position, at(skin.positions, n), 12);
        const Vec3 p = Point(m, position);
        write(out + int64_t(n) * stride, p);
        bound(p);
      }
    }
  } else {
    for (int32_t n = 0; n < count; ++n) {
      BoneWeights w;
      float position[3], normal[4] = {0, 0, 0, 0};
      std::memcpy(&w, at(skin.weights, n), sizeof w);
      std::memcpy(position, at(skin.positions, n), 12);
      if (normals) std::memcpy(normal, at(skin.normals, n), carry ? 16 : 12);
      const Vec3 p = WeightedSum(w, matrix_count, [&](int32_t b) { return Point(matrices[b], position); });
      if (normals)  // before the position, which wins where the two overlap
        write_normal(n, WeightedSum(w, matrix_count, [&](int32_t b) { return Direction(matrices[b], normal); }),
                     normal);
      write(out + int64_t(n) * stride, p);
      bound(p);
    }
  }
  for (int i = 0; i < 3; ++i) {
    bounds.extents[i] = canonical((max[i] - min[i]) * 0.5f);
    bounds.center[i] = canonical(min[i] + (max[i] - min[i]) * 0.5f);
  }
  return true;
}

}  // namespace skin_test
