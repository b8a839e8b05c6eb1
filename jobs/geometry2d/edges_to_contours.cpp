// EdgesToContoursJob: orders an edge list into contours, each edge starting where the one before
// it ended, contours in the order of their lowest edge.
#include "frame/variant.h"
#include "geometry2d/contour_walk.h"
#include "geometry2d/shape_support.h"
#include "maps/hash_map.h"

namespace ks::jobs::KS_VARIANT_NS {
namespace {

using StartKeys = IdentityKeys<int32_t, 4>;

// First clear bit at or after from in a bit array of n bits (n when none), 64 bits at a time.
int32_t FirstClearBit(const uint64_t* bits, int32_t from, int32_t n) {
  int32_t word = from >> 6;
  uint64_t current = ~bits[word] & (~uint64_t(0) << (from & 63));
  const int32_t words = (n + 63) >> 6;
  while (current == 0) {
    if (++word >= words) return n;
    current = ~bits[word];
  }
  const int32_t bit = (word << 6) + __builtin_ctzll(current);
  return bit < n ? bit : n;
}

}  // namespace

void WalkContours(const Edge* edges, int32_t n, Edge* output) {
  if (n <= 0) return;
  HashMapData starts;
  HashMapCreate<StartKeys>(&starts, n, 4, kAllocatorTemp);
  for (int32_t i = 0; i < n; ++i) {
    int32_t slot = HashMapFind<StartKeys>(&starts, edges[i].a);
    if (slot < 0) slot = HashMapTryAdd<StartKeys>(&starts, edges[i].a);
    if (slot >= 0) *reinterpret_cast<int32_t*>(HashMapValue(&starts, slot)) = i;  // the last edge wins
  }
  const int32_t words = (n + 63) >> 6;
  uint64_t* visited = AllocateTemp<uint64_t>(words);
  FillBytes(visited, 0, uint64_t(words) * 8);

  int32_t cursor = 0;
  int32_t current = -1;
  for (int32_t j = 0; j < n; ++j) {
    if (current < 0) {
      cursor = FirstClearBit(visited, cursor, n);
      current = cursor;
    }
    visited[current >> 6] |= uint64_t(1) << (current & 63);
    output[j] = edges[current];
    const int32_t slot = HashMapFind<StartKeys>(&starts, edges[current].b);
    const int32_t next = slot >= 0 ? *reinterpret_cast<const int32_t*>(HashMapValue(&starts, slot)) : -1;
    // Back at a walked edge (the contour's first one, or an earlier contour) or at no edge: the
    // contour ends here and the next one starts at the lowest unwalked edge.
    const bool walked = next < 0 || (visited[next >> 6] >> (next & 63)) & 1;
    current = walked ? -1 : next;
  }
  FreeTemp(visited);
  FreeTemp(starts.values);
}

void EdgesToContoursJob(EdgesToContoursJobData* data) {
  const int32_t n = ViewLength(&data->edges);
  AllocateOutput(&data->output, n, sizeof(Edge));
  WalkContours(ViewElements<Edge>(&data->edges), n, static_cast<Edge*>(data->output.elements));
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(EdgesToContoursJob)
