// TriangleOutlineJob: the boundary edges of a triangle mesh, found by sorting every triangle edge by
// its undirected key, and chained so that each edge starts where the one before it ended.
#include "frame/variant.h"
#include "geometry2d/geometry2d.h"
#include "geometry2d/shape_support.h"
#include "sorting/introsort.h"

namespace ks::jobs::KS_VARIANT_NS {
namespace {

struct EdgeRecord {
  int32_t key;  // min << 16 | max: equal for both directions of an edge
  int32_t a;
  int32_t b;
};
static_assert(sizeof(EdgeRecord) == 12);

struct RecordKey {
  int32_t operator()(const EdgeRecord& r) const { return r.key; }
};

EdgeRecord MakeRecord(uint16_t a, uint16_t b) {
  const uint32_t low = a < b ? a : b;
  const uint32_t high = a < b ? b : a;
  return {int32_t(low << 16 | high), a, b};
}

// Keeps the records whose key occurs exactly once (runs of equal keys are inner edges); returns
// how many remain at the front of the array, still in key order.
int32_t KeepBoundary(EdgeRecord* records, int32_t count) {
  int32_t kept = 0;
  for (int32_t i = 0; i < count;) {
    int32_t run = i + 1;
    while (run < count && records[run].key == records[i].key)
      ++run;
    if (run == i + 1) records[kept++] = records[i];
    i = run;
  }
  return kept;
}

// Writes the boundary records in chain order: the first record not yet taken starts a chain, and
// the chain grows by the first untaken record (in key order) that starts where the chain ends.
// Every record before a chain's start is taken already, so each start vertex's records are
// consumed in key order and one cursor per start vertex finds the next candidate.
void WriteChains(const EdgeRecord* records, int32_t count, Edge* output) {
  int32_t largest = 0;
  for (int32_t i = 0; i < count; ++i)
    largest = records[i].a > largest ? records[i].a : largest;
  const int32_t vertices = largest + 1;
  int32_t* bucket = AllocateTemp<int32_t>(vertices + 1);  // records of vertex v: order[bucket[v] .. bucket[v + 1])
  int32_t* cursor = AllocateTemp<int32_t>(vertices);      // first record of vertex v that may be untaken
  int32_t* order = AllocateTemp<int32_t>(count);          // record positions grouped by start vertex, in key order
  uint8_t* taken = AllocateTemp<uint8_t>(count);
  FillBytes(bucket, 0, uint64_t(vertices + 1) * 4);
  FillBytes(taken, 0, uint64_t(count));
  for (int32_t i = 0; i < count; ++i)
    ++bucket[records[i].a + 1];
  for (int32_t v = 0; v < vertices; ++v)
    bucket[v + 1] += bucket[v];
  CopyBytes(cursor, bucket, uint64_t(vertices) * 4);
  for (int32_t i = 0; i < count; ++i)
    order[cursor[records[i].a]++] = i;
  CopyBytes(cursor, bucket, uint64_t(vertices) * 4);

  auto next_untaken = [&](int32_t vertex) -> int32_t {
    if (vertex < 0 || vertex >= vertices) return -1;
    const int32_t end = bucket[vertex + 1];
    while (cursor[vertex] < end && taken[order[cursor[vertex]]])
      ++cursor[vertex];
    return cursor[vertex] < end ? order[cursor[vertex]] : -1;
  };

  int32_t written = 0;
  for (int32_t start = 0; start < count; ++start) {
    if (taken[start]) continue;
    int32_t current = start;
    while (current >= 0) {
      taken[current] = 1;
      output[written++] = {records[current].a, records[current].b};
      current = next_untaken(records[current].b);
    }
  }
  FreeTemp(taken);
  FreeTemp(order);
  FreeTemp(cursor);
  FreeTemp(bucket);
}

}  // namespace

int32_t TriangleOutlineJob(TriangleOutlineJobData* data) {
  const int32_t m = ViewLength(&data->indices);
  if (m == 0 || m % 3 != 0) return 0;
  const uint16_t* indices = ViewElements<uint16_t>(&data->indices);

  EdgeRecord* records = AllocateTemp<EdgeRecord>(m);
  for (int32_t t = 0; t < m; t += 3) {
    records[t] = MakeRecord(indices[t], indices[t + 1]);
    records[t + 1] = MakeRecord(indices[t + 1], indices[t + 2]);
    records[t + 2] = MakeRecord(indices[t + 2], indices[t]);
  }
  Introsort(records, m, RecordKey{});
  const int32_t boundary = KeepBoundary(records, m);

  WriteChains(records, boundary, data->output);
  FreeTemp(records);
  return boundary;
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(TriangleOutlineJob)
