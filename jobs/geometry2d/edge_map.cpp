// EdgeMapBuildJob and EdgeToggleJob: the boundary of a triangle mesh through an edge map in which
// every triangle edge toggles its undirected key, so edges shared by two triangles cancel and each
// boundary edge keeps the direction of the triangle that owns it.
#include "frame/variant.h"
#include "geometry2d/contour_walk.h"
#include "geometry2d/shape_support.h"
#include "maps/hash_map.h"

namespace ks::jobs::KS_VARIANT_NS {
namespace {

using ToggleKeys = EdgeKeys<8>;

// Directed edges left in the map, bucket by bucket from 0 and each chain from its head.
int32_t CollectEdges(const HashMapData* map, Edge* output) {
  int32_t written = 0;
  for (int32_t bucket = 0; bucket < map->bucket_count && written < map->count; ++bucket) {
    for (int32_t slot = map->buckets[bucket]; slot >= 0 && slot < map->capacity && written < map->count;
         slot = map->next[slot]) {
      CopyBytes(&output[written++], HashMapValue(map, slot), sizeof(Edge));
    }
  }
  return written;
}

}  // namespace

void EdgeToggleJob(int32_t a, int32_t b, HashMapData* map) {
  const uint64_t key = EdgeKey(a, b);
  if (HashMapRemove<ToggleKeys>(map, key)) return;
  const int32_t slot = HashMapTryAdd<ToggleKeys>(map, key);
  if (slot < 0) return;  // the map is at its limit: the edge is left out
  const Edge edge = {a, b};
  CopyBytes(HashMapValue(map, slot), &edge, sizeof(Edge));
}

void EdgeMapBuildJob(EdgeMapBuildJobData* data) {
  const int32_t m = ViewLength(&data->indices) / 3 * 3;
  const uint16_t* indices = ViewElements<uint16_t>(&data->indices);
  HashMapData map;
  HashMapCreate<ToggleKeys>(&map, m, sizeof(Edge), kAllocatorTemp);
  for (int32_t t = 0; t < m; t += 3) {
    EdgeToggleJob(indices[t], indices[t + 1], &map);
    EdgeToggleJob(indices[t + 1], indices[t + 2], &map);
    EdgeToggleJob(indices[t + 2], indices[t], &map);
  }
  Edge* remaining = AllocateTemp<Edge>(map.count);
  const int32_t count = CollectEdges(&map, remaining);
  FreeTemp(map.values);
  AllocateOutput(&data->output, count, sizeof(Edge));
  WalkContours(remaining, count, static_cast<Edge*>(data->output.elements));
  FreeTemp(remaining);
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(EdgeMapBuildJob)
KS_JOB_ENTRY(EdgeToggleJob)
