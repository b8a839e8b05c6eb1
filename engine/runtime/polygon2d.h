// The stand-in engine's polygon clipper and offsetter (Engine.Polygon2D::ClipExecute, ClipCleanup,
// OffsetExecute, OffsetCleanup). Constructing a Polygon2DService installs its four calls as hooks
// of an Engine (before Engine::Initialize); one service is active at a time.
//
// What the arguments select in this stand-in:
// - ClipExecute: the clip record's value 0 is the operation (0 = union, the only one served) and
//   value 1 the fill rule (0 even-odd, 1 non-zero, 2 positive, 3 negative); values 2 to 4 are not
//   read. Per-path arguments are {kind (0 subject, 1 clip), closed (1)}. Coordinates are scaled by
//   `scale` and rounded to integers. The byte asks for strictly simple output. The 16-byte result
//   record receives {1 on success else 0, result path count, result point count, 0} as int32.
// - OffsetExecute: per-path arguments are {join type (0 square, 1 round, 2 miter), end type (0
//   closed polygon, 1 closed line, 2 open butt, 3 open square, 4 open round)}; the doubles are the
//   delta, the miter limit, the arc tolerance, a reserved value and the scale; the byte asks for
//   the result's orientation to be reversed.
// - Results: points as float pairs and one size per path, in arrays that the service owns until
//   the matching cleanup; an empty result still has (empty) arrays. A malformed call (negative
//   counts, sizes that do not add up, missing arrays, coordinates out of range) gets an empty
//   result and an error entry; nothing is thrown across the call.
//
// Modes: Clipper runs the polygon clipping library (host builds; the Windows builds have no copy of
// it); Recording keeps every argument of every call and answers with queued results, or with the
// input paths unchanged when none is queued. Both count executes and cleanups.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ks::engine {

class Engine;

struct PolygonPaths {
  std::vector<std::array<float, 2>> points;
  std::vector<int32_t> sizes;
};

struct PolygonCallPaths {
  PolygonPaths paths;
  std::vector<std::array<int32_t, 2>> path_args;
};

struct PolygonClipCall {
  PolygonCallPaths input;
  std::array<int32_t, 5> clip_args;
  float scale;
  uint8_t flag;
  bool record_was_zero;  // the 16-byte result record arrived zeroed
};

struct PolygonOffsetCall {
  PolygonCallPaths input;
  double delta, miter_limit, arc_tolerance, reserved, scale;
  uint8_t flag;
};

class Polygon2DService {
 public:
  enum class Mode { Clipper, Recording };
  Polygon2DService(Engine& engine, Mode mode);
  ~Polygon2DService();
  Polygon2DService(const Polygon2DService&) = delete;
  Polygon2DService& operator=(const Polygon2DService&) = delete;

  // True when this build carries the clipping library (Mode::Clipper works).
  static bool HasClipper();

  // Recording mode: the next calls answer with these results, in order.
  void QueueClipResult(PolygonPaths result);
  void QueueOffsetResult(PolygonPaths result);

  std::vector<PolygonClipCall> ClipCalls() const;
  std::vector<PolygonOffsetCall> OffsetCalls() const;
  struct Counts {
    int clip_executes = 0, clip_cleanups = 0, offset_executes = 0, offset_cleanups = 0;
    int clip_empty_results = 0;  // clipper results without points: no arrays, no cleanup
  };
  Counts counts() const;
  // Result arrays handed out and not yet given back through a cleanup.
  size_t LiveResultArrays() const;
  // Malformed calls and cleanups of arrays the service did not hand out.
  std::vector<std::string> Errors() const;

 private:
  friend struct Polygon2DCalls;
  mutable std::mutex mutex_;
  Mode mode_;
  std::deque<PolygonPaths> clip_results_, offset_results_;
  std::vector<PolygonClipCall> clip_calls_;
  std::vector<PolygonOffsetCall> offset_calls_;
  Counts counts_;
  std::set<const void*> live_;
  std::vector<std::string> errors_;
};

// Area of a path set by the shoelace formula, summed over paths (signed: counter-clockwise positive).
double SignedArea(const PolygonPaths& paths);

}  // namespace ks::engine
