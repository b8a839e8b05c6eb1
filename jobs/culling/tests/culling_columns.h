// The columns instance culling reads and writes, each kept in a vector, the views the job's inputs
// take over them, and the planes of a view (shared by the culling tests and the culling benchmark).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "culling/culling_records.h"
#include "culling/lod_records.h"

namespace ks::jobs::test {

template <typename T>
ArrayView View(std::vector<T>& items) {
  return ArrayView{items.data(), int32_t(items.size()), 0};
}

// The plane through `point` with normal (nx, ny, nz), normalised.
inline Plane PlaneThrough(const float* point, float nx, float ny, float nz) {
  const float length = std::sqrt(nx * nx + ny * ny + nz * nz);
  Plane p = {{nx / length, ny / length, nz / length}, 0};
  p.distance = -(p.normal[0] * point[0] + p.normal[1] * point[1] + p.normal[2] * point[2]);
  return p;
}

// Plane by plane, in the order of operations of the four-lane test: true when none of the split's
// count packets rejects the box.
inline bool SplitHoldsBox(const PlanePacket* packets, int32_t count, const Bounds& b) {
  for (int32_t q = 0; q < count; ++q) {
    const PlanePacket& p = packets[q];
    for (int lane = 0; lane < 4; ++lane) {
      float v = p.x[lane] * b.center[0];
      v = v + p.y[lane] * b.center[1];
      v = v + p.z[lane] * b.center[2];
      v = v + p.d[lane];
      v = v + p.abs_x[lane] * b.extents[0];
      v = v + p.abs_y[lane] * b.extents[1];
      v = v + p.abs_z[lane] * b.extents[2];
      if (v < 0.0f) return false;
    }
  }
  return true;
}

struct CullingColumns {
  std::vector<int32_t> row_to_handle, row_to_slot, slot_to_row;
  std::vector<Bounds> bounds;
  std::vector<uint64_t> changed;
  std::vector<RendererLodRecord> instance_lod;
  std::vector<uint8_t> level_state, fade_state;
  std::vector<CullingFlags> flags;
  std::vector<uint32_t> group_words, layers;
  std::vector<MeshLodRecord> mesh_lod;
  std::vector<LodGroupState> groups;
  std::vector<uint8_t> visibility, lod, fade;

  // Points the instance and renderer views of `in` at the columns.
  void PointColumns(InstanceCullingInputs& in) {
    in.row_to_handle = View(row_to_handle);
    in.row_to_shared_slot = View(row_to_slot);
    in.slot_to_shared_row = View(slot_to_row);
    in.world_bounds = View(bounds);
    in.changed_bits = View(changed);
    in.instance_lod = View(instance_lod);
    in.level_state = View(level_state);
    in.fade_state = View(fade_state);
    in.culling_flags = View(flags);
    in.lod_group_words = View(group_words);
    in.mesh_lod = View(mesh_lod);
    in.layers = View(layers);
    in.lod_group_states = View(groups);
    in.visibility = View(visibility);
    in.lod = View(lod);
    in.fade = View(fade);
  }
};

}  // namespace ks::jobs::test
