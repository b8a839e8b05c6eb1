// Records and job data of the 2D geometry family: mesh outlines, contours, extrusion vertices,
// polygon clipping and offsetting through the engine, and polygon triangulation.
//
// Conventions shared by the family:
// - An edge is two int32 vertex indices {a, b}, directed from a to b.
// - Input lists arrive as ArrayView (element pointer and length in elements); direct calls take
//   them by pointer. Outputs that the job allocates are ArrayViews that the job fills (allocator 4,
//   alignment 4) and the caller frees. Outputs that the caller owns are ArrayViews too, whose
//   length is the capacity: a job never writes past it (TriangleOutlineJob's bare buffer aside).
// - A contour start list holds edge positions in increasing order; its first negative entry (or
//   its end) ends it. A contour runs from its start to the next start, the last one to the end of
//   the edge list. Jobs refuse lists whose starts are out of order, out of range or empty contours.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "frame/contract.h"
#include "maps/hash_map.h"

namespace ks::jobs {

struct Edge {
  int32_t a;
  int32_t b;
};
static_assert(sizeof(Edge) == 8);

struct Point2 {
  float x, y;
};
static_assert(sizeof(Point2) == 8);

struct Point3 {
  float x, y, z;
};
static_assert(sizeof(Point3) == 12);

// Vertex of extruded outlines and of the triangulation's output.
struct ShapeVertex {
  float x, y, z;
  float w0;     // tag
  uint32_t w1;  // written as 0
  uint32_t w2;  // w2 and w3: the 8 bytes of the caller's per-vertex pair
  uint32_t w3;
};
static_assert(sizeof(ShapeVertex) == 28 && offsetof(ShapeVertex, w0) == 12 && offsetof(ShapeVertex, w2) == 20);

struct VertexUsageRecord {
  int32_t use_count;
  int32_t first_output;  // -1 while the vertex has no use
  int32_t zero0;
  int32_t zero1;
};
static_assert(sizeof(VertexUsageRecord) == 16);

struct PointBounds {
  float centre[3];
  float extents[3];
};
static_assert(sizeof(PointBounds) == 24 && offsetof(PointBounds, extents) == 12);

// ---- Single-call job data ----------------------------------------------------------------------

struct EdgesToContoursJobData {
  ArrayView edges;   // Edge
  ArrayView output;  // Edge, allocated by the job
};
static_assert(sizeof(EdgesToContoursJobData) == 32 && offsetof(EdgesToContoursJobData, output) == 16);

// The engine passes a bare buffer: holding every boundary edge (at most one per index) is its duty.
struct TriangleOutlineJobData {
  ArrayView indices;  // uint16_t, three per triangle
  Edge* output;       // the caller's buffer
};
static_assert(sizeof(TriangleOutlineJobData) == 24 && offsetof(TriangleOutlineJobData, output) == 16);

struct EdgeMapBuildJobData {
  ArrayView indices;  // uint16_t, three per triangle
  ArrayView output;   // Edge, allocated by the job
};
static_assert(sizeof(EdgeMapBuildJobData) == 32 && offsetof(EdgeMapBuildJobData, output) == 16);

struct ShapeClipOffsetJobData {
  ArrayView positions;       // Point3
  ArrayView edges;           // Edge
  ArrayView contour_starts;  // int32
  ArrayView contour_flags;   // uint8, bit 0 set = closed
  float offset_distance;
  uint32_t reserved;
  ArrayView out_vertices;  // Point3, allocated by the job
  ArrayView out_edges;     // Edge, one per vertex
  ArrayView out_offsets;   // int32, first vertex of each path
};
static_assert(sizeof(ShapeClipOffsetJobData) == 120 && offsetof(ShapeClipOffsetJobData, offset_distance) == 64 &&
              offsetof(ShapeClipOffsetJobData, out_vertices) == 72 &&
              offsetof(ShapeClipOffsetJobData, out_offsets) == 104);

struct TriangleUnionOutlineJobData {
  ArrayView positions;  // Point3
  ArrayView indices;    // int32, three per triangle
  uint8_t flag;         // not used
  uint8_t reserved[7];
  ArrayView out_vertices;  // Point3, allocated by the job
  ArrayView out_edges;     // Edge, one per vertex
  ArrayView out_offsets;   // int32, first vertex of each path
  ArrayView out_flags;     // uint8, 1 = closed
};
static_assert(sizeof(TriangleUnionOutlineJobData) == 104 && offsetof(TriangleUnionOutlineJobData, out_vertices) == 40 &&
              offsetof(TriangleUnionOutlineJobData, out_flags) == 88);

// ---- Engine polygon calls ----------------------------------------------------------------------

// Per-path arguments passed with a path set.
struct PolygonPathArgs {
  int32_t first;
  int32_t second;
};
static_assert(sizeof(PolygonPathArgs) == 8);

struct PolygonClipArgs {
  int32_t values[5];
};
static_assert(sizeof(PolygonClipArgs) == 20);

using PolygonClipExecuteFn = void (*)(Point2** result_points, int32_t* result_point_count, int32_t** result_sizes,
                                      int32_t* result_path_count, const Point2* points, int32_t point_count,
                                      const int32_t* sizes, const PolygonPathArgs* path_args, int32_t path_count,
                                      const PolygonClipArgs* clip_args, float scale, uint8_t flag, void* result_record);
using PolygonOffsetExecuteFn = void (*)(Point2** result_points, int32_t* result_point_count, int32_t** result_sizes,
                                        int32_t* result_path_count, const Point2* points, int32_t point_count,
                                        const int32_t* sizes, const PolygonPathArgs* path_args, int32_t path_count,
                                        double delta, double miter_limit, double arc_tolerance, double reserved,
                                        double scale, uint8_t flag);
using PolygonCleanupFn = void (*)(Point2* result_points, int32_t* result_sizes);

constexpr float kPolygonScale = 65536.0f;
constexpr int32_t kPolygonResultRecordBytes = 16;

// Triangulation limits.
constexpr int32_t kTriangulateMinEdges = 3;
constexpr int32_t kTriangulateMaxEdges = 65535;
constexpr int32_t kTriangulateMaxTriangles = 21845;

}  // namespace ks::jobs

#define KS_DECLARE_GEOMETRY2D_JOBS(ns)                                                                                \
  namespace ks::jobs::ns {                                                                                            \
  void EdgesToContoursJob(EdgesToContoursJobData* data);                                                              \
  int32_t TriangleOutlineJob(TriangleOutlineJobData* data);                                                           \
  void EdgeMapBuildJob(EdgeMapBuildJobData* data);                                                                    \
  void EdgeToggleJob(int32_t a, int32_t b, HashMapData* map);                                                         \
  void ReverseContourJob(const ArrayView* contour_starts, ArrayView* edges);                                          \
  void ContourSplitJob(const ArrayView* edge_values, ArrayView* out_edges, ArrayView* out_starts,                     \
                       ArrayView* out_closed);                                                                        \
  void EdgeVertexUsageJob(void*, const ArrayView* edges, int32_t vertex_count, uint8_t* out_flag, int32_t* out_count, \
                          ArrayView* out_usage);                                                                      \
  int32_t EdgeQuadPointsJob(const ArrayView* points, const ArrayView* edges, void*, void*, ArrayView* output);        \
  void PointRecordBuildJob(const ArrayView* points, const ArrayView* edges, const ArrayView* pairs,                   \
                           ArrayView* output);                                                                        \
  void ContourIndexJob(const ArrayView* vertices, const ArrayView* edges, const ArrayView* contour_starts, void*,     \
                       ArrayView* output);                                                                            \
  void PointBoundsJob(const ArrayView* points, PointBounds* output);                                                  \
  void ShapeClipOffsetJob(ShapeClipOffsetJobData* data);                                                              \
  void TriangleUnionOutlineJob(TriangleUnionOutlineJobData* data);                                                    \
  void PolygonTriangulateJob(const ArrayView* vertices, const ArrayView* indices, const ArrayView* edges,             \
                             ArrayView* out_vertices, ArrayView* out_indices, int32_t* out_first_index,               \
                             int32_t* out_index_count);                                                               \
  }

KS_DECLARE_GEOMETRY2D_JOBS(x64_sse2)
KS_DECLARE_GEOMETRY2D_JOBS(avx2)
