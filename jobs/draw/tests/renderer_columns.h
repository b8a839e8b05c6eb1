// The renderer columns the draw jobs read, each kept in a vector, and the table of views over them
// (shared by the draw tests and the draw benchmark).
#pragma once

#include <cstdint>
#include <vector>

#include "draw/draw_records.h"

namespace ks::jobs::test {

template <typename T>
ArrayView ViewOf(std::vector<T>& v) {
  return ArrayView{v.empty() ? nullptr : v.data(), int32_t(v.size()), 0};
}

struct RendererColumns {
  std::vector<int32_t> sort_id, group, lightmap, priority, mesh_index, first_slot, first_instance, instance_count;
  std::vector<uint32_t> mask, flags;
  std::vector<int16_t> first_sub_mesh, slot_count, sub_mesh_count;
  std::vector<int32_t> mesh_id, first_descriptor, slot_material;
  std::vector<int32_t> material_ids;    // column 28
  std::vector<int32_t> material_flags;  // column 29; empty = use the flags map
  std::vector<int32_t> handles;
  std::vector<MeshLodRecord> mesh_lod;
  std::vector<SubMeshDrawDescriptor> descriptors;
  RendererDrawTables tables = {};

  // Points every column of `tables` at its vector.
  const RendererDrawTables* PointTables() {
    tables = {};
    tables.columns[kColumnSortId] = ViewOf(sort_id);
    tables.columns[kColumnGroup] = ViewOf(group);
    tables.columns[kColumnMask] = ViewOf(mask);
    tables.columns[kColumnLightmap] = ViewOf(lightmap);
    tables.columns[kColumnFlags] = ViewOf(flags);
    tables.columns[kColumnPriority] = ViewOf(priority);
    tables.columns[kColumnMeshIndex] = ViewOf(mesh_index);
    tables.columns[kColumnFirstSubMesh] = ViewOf(first_sub_mesh);
    tables.columns[kColumnFirstMaterialSlot] = ViewOf(first_slot);
    tables.columns[kColumnMaterialSlotCount] = ViewOf(slot_count);
    tables.columns[kColumnFirstInstance] = ViewOf(first_instance);
    tables.columns[kColumnInstanceCount] = ViewOf(instance_count);
    tables.columns[kColumnMeshId] = ViewOf(mesh_id);
    tables.columns[kColumnMeshLod] = ViewOf(mesh_lod);
    tables.columns[kColumnSubMeshCount] = ViewOf(sub_mesh_count);
    tables.columns[kColumnFirstDescriptor] = ViewOf(first_descriptor);
    tables.columns[kColumnDescriptors] = ViewOf(descriptors);
    tables.columns[kColumnSlotMaterial] = ViewOf(slot_material);
    tables.columns[kColumnMaterialId] = ViewOf(material_ids);
    tables.columns[kColumnMaterialFlags] = ViewOf(material_flags);
    return &tables;
  }
};

}  // namespace ks::jobs::test
