// The columns instance culling reads and writes, each kept in a vector, and the views the job's
// inputs take over them (shared by the culling tests and the culling benchmark).
#pragma once

#include <cstdint>
#include <vector>

#include "culling/culling_records.h"
#include "culling/lod_records.h"

namespace ks::jobs::test {

template <typename T>
ArrayView View(std::vector<T>& items) {
  return ArrayView{items.data(), int32_t(items.size()), 0};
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
