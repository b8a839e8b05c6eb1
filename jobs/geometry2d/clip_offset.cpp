// ShapeClipOffsetJob and TriangleUnionOutlineJob: hand 2D paths to the engine's polygon clipper and
// offsetter and lay its result out as outlines (vertices, one edge per vertex, path offsets).
#include "frame/variant.h"
#include "geometry2d/geometry2d.h"
#include "geometry2d/shape_support.h"

namespace ks::jobs::KS_VARIANT_NS {
namespace {

// The largest int32_t value; point, vertex and path counts above it cannot be stored in the
// int32_t fields and outputs, so they are refused.
constexpr int32_t kLargestCount = 0x7fffffff;

// Paths as the engine takes them: points of path k follow those of path k - 1.
struct PathSet {
  Point2* points = nullptr;
  int32_t* sizes = nullptr;
  PolygonPathArgs* args = nullptr;
  // Fill counters: they start at 0 and grow as paths are appended, while the arrays' capacity is
  // fixed by AllocatePathSet.
  int32_t point_count = 0;
  int32_t path_count = 0;
};

// The job's copy of an engine result (allocator 4, freed by the job).
struct ClipResult {
  Point2* points = nullptr;
  int32_t* sizes = nullptr;
  int32_t point_count = 0;
  int32_t path_count = 0;
};

// Reserves room for the given numbers of points and paths, but never less than one element of
// each, so no allocation has size zero. Every path slot gets the same args, and both counters
// start at 0 so appenders fill from the front.
void AllocatePathSet(PathSet* set, int64_t points, int32_t paths, PolygonPathArgs args) {
  set->points = static_cast<Point2*>(MallocTracked(uint64_t(points > 0 ? points : 1) * 8, 4, kAllocatorPersistent));
  set->sizes = static_cast<int32_t*>(MallocTracked(uint64_t(paths > 0 ? paths : 1) * 4, 4, kAllocatorPersistent));
  set->args =
      static_cast<PolygonPathArgs*>(MallocTracked(uint64_t(paths > 0 ? paths : 1) * 8, 4, kAllocatorPersistent));
  for (int32_t i = 0; i < paths; ++i)
    set->args[i] = args;
  set->point_count = 0;
  set->path_count = 0;
}

// The fields are reset after freeing, so the set can be allocated again; ShapeClipOffsetJob reuses
// `closed` this way after merging.
void FreePathSet(PathSet* set) {
  FreeTracked(set->points, kAllocatorPersistent);
  FreeTracked(set->sizes, kAllocatorPersistent);
  FreeTracked(set->args, kAllocatorPersistent);
  *set = PathSet{};
}

void FreeResult(ClipResult* result) {
  FreeTracked(result->points, kAllocatorPersistent);
  FreeTracked(result->sizes, kAllocatorPersistent);
  *result = ClipResult{};
}

// Copies an engine result and hands the engine's arrays back through its cleanup, whatever they
// hold; a clipper result without points has no arrays to hand back (cleanup_when_empty false). A
// result whose counts do not add up (negative, missing arrays, sizes that do not sum to the point
// count) is taken as empty.
void TakeResult(Point2* points, int32_t point_count, int32_t* sizes, int32_t path_count, EngineCall cleanup,
                bool cleanup_when_empty, ClipResult* result) {
  // Checks the counts: both must be non-negative, and arrays may be null only when their count is
  // zero.
  bool sound = point_count >= 0 && path_count >= 0 && (point_count == 0 || points) && (path_count == 0 || sizes);
  int64_t sum = 0;
  // The loop stops at the first negative size. The sum is kept in 64 bits so large sizes cannot
  // wrap. For example, sizes {3, 4} with point_count 7 are kept, while {3, 3} with 7 are taken as
  // empty.
  for (int32_t i = 0; sound && i < path_count; ++i) {
    sound = sizes[i] >= 0;
    sum += sizes[i];
  }
  sound = sound && sum == point_count;
  if (sound) {
    result->point_count = point_count;
    result->path_count = path_count;
    // When both counts are zero, these allocations are zero bytes and the copies below are
    // skipped.
    result->points = static_cast<Point2*>(MallocTracked(uint64_t(point_count) * 8, 4, kAllocatorPersistent));
    result->sizes = static_cast<int32_t*>(MallocTracked(uint64_t(path_count) * 4, 4, kAllocatorPersistent));
    if (point_count > 0) CopyBytes(result->points, points, uint64_t(point_count) * 8);
    if (path_count > 0) CopyBytes(result->sizes, sizes, uint64_t(path_count) * 4);
  }
  if (point_count != 0 || cleanup_when_empty) EngineCallAs<PolygonCleanupFn>(cleanup)(points, sizes);
}

// Union of the paths (clip arguments {0, 1, 0, 0, 0}, scale 65536).
void Merge(const PathSet& set, uint8_t flag, ClipResult* result) {
  Point2* points = nullptr;
  int32_t* sizes = nullptr;
  int32_t point_count = 0, path_count = 0;
  const PolygonClipArgs clip_args = {{0, 1, 0, 0, 0}};
  // A zeroed, 8-aligned scratch record for the clipper; nothing in this file reads it afterwards.
  alignas(8) uint8_t record[kPolygonResultRecordBytes] = {};
  EngineCallAs<PolygonClipExecuteFn>(EngineCall::ClipExecute)(&points, &point_count, &sizes, &path_count, set.points,
                                                              set.point_count, set.sizes, set.args, set.path_count,
                                                              &clip_args, kPolygonScale, flag, record);
  // The clipper has nothing to hand back when it produced no points.
  TakeResult(points, point_count, sizes, path_count, EngineCall::ClipCleanup, false, result);
}

// Grows (or shrinks) closed paths by distance: delta = -distance, square joins.
void Offset(const PathSet& set, float distance, ClipResult* result) {
  Point2* points = nullptr;
  int32_t* sizes = nullptr;
  int32_t point_count = 0, path_count = 0;
  EngineCallAs<PolygonOffsetExecuteFn>(EngineCall::OffsetExecute)(
      &points, &point_count, &sizes, &path_count, set.points, set.point_count, set.sizes, set.args, set.path_count,
      -double(distance), 2.0, 0.25, 0.0, double(kPolygonScale), 0);
  // The offsetter's arrays are always handed back, even when it produced no points.
  TakeResult(points, point_count, sizes, path_count, EngineCall::OffsetCleanup, true, result);
}

// Appends one path: the first end of each edge in [begin, end), then the last edge's second end.
void AppendContour(PathSet* set, const Point3* positions, const Edge* edges, int32_t begin, int32_t end) {
  // Only x and y are kept. Edges 4..6 (end 7) give the points a4, a5, a6 and b6, so the path size
  // is 4.
  for (int32_t e = begin; e < end; ++e)
    set->points[set->point_count++] = {positions[edges[e].a].x, positions[edges[e].a].y};
  set->points[set->point_count++] = {positions[edges[end - 1].b].x, positions[edges[end - 1].b].y};
  set->sizes[set->path_count++] = end - begin + 1;
}

void EmptyOutputs(ArrayView* vertices, ArrayView* edges, ArrayView* offsets) {
  SetEmptyOutput(vertices);
  SetEmptyOutput(edges);
  SetEmptyOutput(offsets);
}

}  // namespace

void ShapeClipOffsetJob(ShapeClipOffsetJobData* data) {
  const int32_t edge_count = ViewLength(&data->edges);
  const Edge* edges = ViewElements<Edge>(&data->edges);
  const Point3* positions = ViewElements<Point3>(&data->positions);
  const uint8_t* flags = ViewElements<uint8_t>(&data->contour_flags);
  // A count below zero marks a start list that does not fit the edges, and it is refused below.
  const int32_t contours = CountContours(&data->contour_starts, edge_count);
  const int32_t* starts = ViewElements<int32_t>(&data->contour_starts);

  // Refused without an engine call: a start list that does not fit the edges, too few flags, or
  // edges that name points the shape does not have.
  const int32_t first = contours > 0 ? starts[0] : edge_count;
  // One extra point per contour: with starts {0, 3} and 5 edges this is 5 + 2 = 7. Edges before
  // starts[0] belong to no contour.
  const int64_t total_points = int64_t(edge_count - first) + contours;
  if (contours < 0 || ViewLength(&data->contour_flags) < contours || total_points > kLargestCount ||
      !EdgesWithin(edges + first, edge_count - first, ViewLength(&data->positions))) {
    EmptyOutputs(&data->out_vertices, &data->out_edges, &data->out_offsets);
    return;
  }

  int32_t closed_contours = 0;
  int64_t closed_points = 0;
  // Bit 0 of a contour's flag marks it closed. The counting pass sizes both path sets exactly
  // before any point is written.
  for (int32_t j = 0; j < contours; ++j) {
    if (flags[j] & 1) {
      const ContourRange range = ContourAt(starts, contours, j, edge_count);
      ++closed_contours;
      closed_points += range.end - range.begin + 1;
    }
  }
  PathSet closed, open;
  AllocatePathSet(&closed, closed_points, closed_contours, {0, 1});
  AllocatePathSet(&open, total_points - closed_points, contours - closed_contours, {0, 1});
  for (int32_t j = 0; j < contours; ++j) {
    const ContourRange range = ContourAt(starts, contours, j, edge_count);
    AppendContour(flags[j] & 1 ? &closed : &open, positions, edges, range.begin, range.end);
  }

  // Several closed paths are merged first; the merged outlines replace them.
  if (closed.path_count > 1) {
    // With zero or one closed path, the merge is skipped and the paths go straight to the
    // offsetter.
    ClipResult merged;
    Merge(closed, 1, &merged);
    FreePathSet(&closed);
    AllocatePathSet(&closed, merged.point_count, merged.path_count, {0, 0});
    if (merged.point_count > 0) CopyBytes(closed.points, merged.points, uint64_t(merged.point_count) * 8);
    if (merged.path_count > 0) CopyBytes(closed.sizes, merged.sizes, uint64_t(merged.path_count) * 4);
    closed.point_count = merged.point_count;
    closed.path_count = merged.path_count;
    FreeResult(&merged);
  }
  // Every path handed to the offsetter carries {0, 0}, whether it came from the merge or straight
  // from the input.
  for (int32_t i = 0; i < closed.path_count; ++i)
    closed.args[i] = {0, 0};
  ClipResult grown;
  Offset(closed, data->offset_distance, &grown);
  // Only the grown outlines and the open paths are needed from here on.
  FreePathSet(&closed);

  // Output layout: the grown closed outlines come first, then the open paths, which are copied
  // unchanged.
  const int64_t vertex_count = int64_t(grown.point_count) + open.point_count;
  // The refusal comes after the engine calls, because only now is the grown point count known.
  if (vertex_count > kLargestCount) {
    FreeResult(&grown);
    FreePathSet(&open);
    EmptyOutputs(&data->out_vertices, &data->out_edges, &data->out_offsets);
    return;
  }
  AllocateOutput(&data->out_vertices, vertex_count, sizeof(Point3));
  AllocateOutput(&data->out_edges, vertex_count, sizeof(Edge));
  AllocateOutput(&data->out_offsets, int64_t(grown.path_count) + open.path_count, 4);
  auto* vertex_out = static_cast<Point3*>(data->out_vertices.elements);
  auto* edge_out = static_cast<Edge*>(data->out_edges.elements);
  auto* offset_out = static_cast<int32_t*>(data->out_offsets.elements);
  // Slots without an edge (the last slot of an open path) hold (0, 0).
  for (int64_t i = 0; i < vertex_count; ++i)
    edge_out[i] = {0, 0};

  int32_t vertex = 0;
  // Because grown paths come first, the running vertex index equals their point index. A path of
  // size 3 that starts at 10 gets the edges (10,11), (11,12) and (12,10), with the last edge
  // wrapping to the path's first vertex.
  for (int32_t i = 0; i < grown.path_count; ++i) {
    const int32_t f = vertex, s = grown.sizes[i];
    offset_out[i] = f;
    for (int32_t j = 0; j < s; ++j, ++vertex) {
      vertex_out[vertex] = {grown.points[vertex].x, grown.points[vertex].y, 0.0f};
      edge_out[vertex] = {vertex, j + 1 < s ? vertex + 1 : f};
    }
  }
  // open_point is needed because open points are stored from 0 while their vertices start after
  // the grown ones.
  int32_t open_point = 0;
  for (int32_t i = 0; i < open.path_count; ++i) {
    const int32_t d = vertex, s = open.sizes[i];
    offset_out[grown.path_count + i] = d;
    for (int32_t j = 0; j < s; ++j, ++vertex, ++open_point) {
      vertex_out[vertex] = {open.points[open_point].x, open.points[open_point].y, 0.0f};
      // An open path of size 3 that starts at 20 gets the edges (20,21) and (21,22); slot 22 keeps
      // (0, 0).
      if (j + 1 < s) edge_out[vertex] = {vertex, vertex + 1};
    }
  }
  FreeResult(&grown);
  FreePathSet(&open);
}

void TriangleUnionOutlineJob(TriangleUnionOutlineJobData* data) {
  // One or two trailing indices that do not make a whole triangle are ignored.
  const int32_t triangles = ViewLength(&data->indices) / 3;
  const int32_t* indices = ViewElements<int32_t>(&data->indices);
  const Point3* positions = ViewElements<Point3>(&data->positions);
  const int32_t position_count = ViewLength(&data->positions);
  // Any index outside the positions empties all four outputs, out_flags included, before anything
  // is allocated.
  for (int64_t i = 0; i < int64_t(triangles) * 3; ++i) {
    if (indices[i] < 0 || indices[i] >= position_count) {
      EmptyOutputs(&data->out_vertices, &data->out_edges, &data->out_offsets);
      SetEmptyOutput(&data->out_flags);
      return;
    }
  }
  PathSet set;
  // Each triangle becomes its own 3-point path, using its positions' x and y.
  AllocatePathSet(&set, int64_t(triangles) * 3, triangles, {0, 1});
  for (int32_t t = 0; t < triangles; ++t) {
    for (int32_t j = 0; j < 3; ++j)
      set.points[set.point_count++] = {positions[indices[3 * t + j]].x, positions[indices[3 * t + j]].y};
    set.sizes[set.path_count++] = 3;
  }
  ClipResult merged;
  Merge(set, 0, &merged);
  FreePathSet(&set);

  AllocateOutput(&data->out_vertices, merged.point_count, sizeof(Point3));
  AllocateOutput(&data->out_edges, merged.point_count, sizeof(Edge));
  // Offsets and flags have one entry per merged outline; vertices and edges have one entry per
  // merged point.
  AllocateOutput(&data->out_offsets, merged.path_count, 4);
  AllocateOutput(&data->out_flags, merged.path_count, 1);
  auto* vertex_out = static_cast<Point3*>(data->out_vertices.elements);
  auto* edge_out = static_cast<Edge*>(data->out_edges.elements);
  auto* offset_out = static_cast<int32_t*>(data->out_offsets.elements);
  auto* flag_out = static_cast<uint8_t*>(data->out_flags.elements);
  int32_t vertex = 0;
  for (int32_t i = 0; i < merged.path_count; ++i) {
    const int32_t e = vertex, s = merged.sizes[i];
    offset_out[i] = e;
    // Every merged outline is marked with flag 1.
    flag_out[i] = 1;
    for (int32_t j = 0; j < s; ++j, ++vertex) {
      vertex_out[vertex] = {merged.points[vertex].x, merged.points[vertex].y, 0.0f};
      // Each edge ends at its slot's vertex, the reverse of ShapeClipOffsetJob's layout. A path of
      // size 4 that starts at 0 gets the edges (3,0), (0,1), (1,2) and (2,3).
      edge_out[vertex] = {j == 0 ? e + s - 1 : vertex - 1, vertex};
    }
  }
  FreeResult(&merged);
}

}  // namespace ks::jobs::KS_VARIANT_NS

// Both entries sit at file scope after the jobs' functions, as KS_JOB_ENTRY requires.
KS_JOB_ENTRY(ShapeClipOffsetJob)
KS_JOB_ENTRY(TriangleUnionOutlineJob)
