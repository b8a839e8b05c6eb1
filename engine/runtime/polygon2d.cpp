/*
 * Serves the four polygon engine calls as plain-function hooks, which reach their state only
 * through one global pointer to the active service. Each execute reads the argument arrays into a
 * call record, then Answer either records it and replies with a queued result or the input
 * unchanged, or runs the clipping library. A malformed or failed call leaves an error entry and an
 * empty result. Result arrays are malloc'd copies tracked in a live set until the matching cleanup
 * frees them; cleanups of unknown arrays are logged, and the destructor frees whatever is left.
 * One mutex guards all service state, shared by the hooks and the test-facing accessors.
 */
#include "polygon2d.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "engine.h"

#if KS_HAVE_POLYCLIPPING
#include <clipper.hpp>
#endif

namespace ks::engine {
namespace {

// Set by the constructor and cleared by the destructor; S() dereferences it directly, so a hook
// call needs a live service.
Polygon2DService* g_service = nullptr;

struct Point2 {
  float x, y;
};

// Reads a path set from the call's arguments; false (with a reason) when it is malformed.
bool ReadPaths(const Point2* points, int32_t point_count, const int32_t* sizes, const int32_t* path_args,
               int32_t path_count, PolygonCallPaths& out, std::string& why) {
  // The comma expressions store the reason and then yield false.
  if (point_count < 0 || path_count < 0) return why = "negative count", false;
  if ((point_count > 0 && !points) || (path_count > 0 && (!sizes || !path_args))) return why = "missing array", false;
  // Summed in 64 bits so many int32 sizes cannot overflow before the check; sizes {3, 4} pass with
  // point_count 7 and fail with 8.
  int64_t sum = 0;
  for (int32_t i = 0; i < path_count; ++i) {
    if (sizes[i] < 0) return why = "negative path size", false;
    sum += sizes[i];
  }
  if (sum != point_count) return why = "path sizes do not add up to the point count", false;
  out.paths.points.resize(size_t(point_count));
  for (int32_t i = 0; i < point_count; ++i)
    out.paths.points[size_t(i)] = {points[i].x, points[i].y};
  out.paths.sizes.assign(sizes, sizes + path_count);
  out.path_args.resize(size_t(path_count));
  for (int32_t i = 0; i < path_count; ++i)
    out.path_args[size_t(i)] = {path_args[2 * i], path_args[2 * i + 1]};
  return true;
}

#if KS_HAVE_POLYCLIPPING
// Integer coordinates as the library takes them; false when a coordinate cannot be scaled.
bool ToClipper(const PolygonCallPaths& in, double scale, ClipperLib::Paths& out) {
  // Rejecting larger magnitudes keeps llround within the 64-bit integer range.
  constexpr double kRange = 4.0e18;  // within the library's full range
  size_t at = 0;
  for (int32_t size : in.paths.sizes) {
    ClipperLib::Path path;
    for (int32_t j = 0; j < size; ++j, ++at) {
      // With scale 100, x = 1.234 becomes 123.4 and rounds to 123.
      const double x = double(in.paths.points[at][0]) * scale, y = double(in.paths.points[at][1]) * scale;
      if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > kRange || std::fabs(y) > kRange) return false;
      path.push_back({ClipperLib::cInt(std::llround(x)), ClipperLib::cInt(std::llround(y))});
    }
    out.push_back(std::move(path));
  }
  return true;
}

PolygonPaths FromClipper(const ClipperLib::Paths& paths, double scale) {
  PolygonPaths out;
  for (const ClipperLib::Path& path : paths) {
    out.sizes.push_back(int32_t(path.size()));
    for (const ClipperLib::IntPoint& p : path)
      out.points.push_back({float(double(p.X) / scale), float(double(p.Y) / scale)});
  }
  return out;
}

// The union of a clip call's paths; false (with a reason, when there is one) when it fails.
bool ClipByLibrary(const PolygonClipCall& call, PolygonPaths& result, std::string& why) {
  ClipperLib::Paths subject, solution;
  if (!ToClipper(call.input, call.scale, subject)) return why = "coordinates out of range", false;
  ClipperLib::Clipper clipper;
  clipper.StrictlySimple(call.flag != 0);
  for (size_t i = 0; i < subject.size(); ++i) {
    // A first argument of 1 makes the path a clip path and any other value a subject; a nonzero
    // second argument marks it closed.
    const auto kind = call.input.path_args[i][0] == 1 ? ClipperLib::ptClip : ClipperLib::ptSubject;
    clipper.AddPath(subject[i], kind, call.input.path_args[i][1] != 0);
  }
  // ClipExecute has already restricted this value to 0..3 before the cast; it serves as the fill
  // rule for both subjects and clips.
  const auto fill = ClipperLib::PolyFillType(call.clip_args[1]);
  // A failed Execute leaves why unchanged, so the error entry may carry an empty reason.
  if (!clipper.Execute(ClipperLib::ctUnion, solution, fill, fill)) return false;
  result = FromClipper(solution, call.scale);
  return true;
}

// The offset of an offset call's paths; false (with a reason) when it cannot be made.
bool OffsetByLibrary(const PolygonOffsetCall& call, PolygonPaths& result, std::string& why) {
  const double scale = call.scale;
  ClipperLib::Paths input, solution;
  if (!ToClipper(call.input, scale, input) || !std::isfinite(call.delta * scale)) {
    return why = "coordinates out of range", false;
  }
  // The arc tolerance is a distance and is scaled with the coordinates; the miter limit is a
  // multiple of the delta and is passed unscaled.
  ClipperLib::ClipperOffset offset(call.miter_limit, call.arc_tolerance * scale);
  for (size_t i = 0; i < input.size(); ++i) {
    // Out-of-range arguments clamp to the nearest valid value: join 7 becomes 2, end -1 becomes 0.
    const auto join = ClipperLib::JoinType(std::clamp(call.input.path_args[i][0], 0, 2));
    const auto end = ClipperLib::EndType(std::clamp(call.input.path_args[i][1], 0, 4));
    offset.AddPath(input[i], join, end);
  }
  offset.Execute(solution, call.delta * scale);
  if (call.flag) ClipperLib::ReversePaths(solution);
  result = FromClipper(solution, scale);
  return true;
}
#else
// In this build every Clipper-mode execute fails with this reason and answers no paths.
bool NoLibrary(std::string& why) { return why = "this build has no clipping library", false; }
bool ClipByLibrary(const PolygonClipCall&, PolygonPaths&, std::string& why) { return NoLibrary(why); }
bool OffsetByLibrary(const PolygonOffsetCall&, PolygonPaths&, std::string& why) { return NoLibrary(why); }
#endif

}  // namespace

// The four engine calls as plain functions.
struct Polygon2DCalls {
  static Polygon2DService& S() { return *g_service; }

  // Hands a result out in arrays the service owns (never null, so a skipped cleanup shows).
  static void HandOut(const PolygonPaths& result, Point2** points, int32_t* point_count, int32_t** sizes,
                      int32_t* path_count) {
    // The extra element keeps malloc from being asked for zero bytes, so even an empty result gets
    // two distinct non-null arrays that a cleanup must give back.
    auto* point_array = static_cast<Point2*>(std::malloc(sizeof(Point2) * (result.points.size() + 1)));
    auto* size_array = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * (result.sizes.size() + 1)));
    if (!point_array || !size_array) std::abort();
    for (size_t i = 0; i < result.points.size(); ++i)
      point_array[i] = {result.points[i][0], result.points[i][1]};
    if (!result.sizes.empty()) std::memcpy(size_array, result.sizes.data(), result.sizes.size() * 4);
    // Tracked so that Release accepts each array once, and so the destructor can free arrays that
    // were never cleaned up.
    S().live_.insert(point_array);
    S().live_.insert(size_array);
    *points = point_array;
    *sizes = size_array;
    *point_count = int32_t(result.points.size());
    *path_count = int32_t(result.sizes.size());
  }

  // The answer to an execute: in the recording mode the call is kept and the next queued result
  // answers (else the input), otherwise the library. A malformed or failed call answers no paths and
  // leaves an error naming the call.
  template <typename Call>
  static bool Answer(const char* name, const Call& call, std::vector<Call>& calls, std::deque<PolygonPaths>& queued,
                     bool sound, std::string why, bool (*library)(const Call&, PolygonPaths&, std::string&),
                     PolygonPaths& result) {
    Polygon2DService& s = S();
    // ok starts as the soundness of the arguments; the recording branch never lowers it further.
    bool ok = sound;
    if (s.mode_ == Polygon2DService::Mode::Recording) {
      calls.push_back(call);
      // A queued result is consumed even by an unsound call, and the failure check below then
      // discards it.
      if (!queued.empty()) {
        result = queued.front();
        queued.pop_front();
      } else if (sound) {
        result = call.input.paths;
      }
    } else if (sound) {
      // Cleared first so an exception thrown by the library also counts as a failure, with its
      // message as the reason.
      ok = false;
      try {
        ok = library(call, result, why);
      } catch (const std::exception& e) {
        why = e.what();
      }
    }
    // Every failure answers an empty path set, whatever a queued result or the library produced.
    if (!sound || !ok) {
      s.errors_.push_back(std::string(name) + ": " + why);
      result = PolygonPaths{};
    }
    return ok;
  }

  static void ClipExecute(Point2** result_points, int32_t* result_point_count, int32_t** result_sizes,
                          int32_t* result_path_count, const Point2* points, int32_t point_count, const int32_t* sizes,
                          const int32_t* path_args, int32_t path_count, const int32_t* clip_args, float scale,
                          uint8_t flag, uint8_t* record) noexcept {
    Polygon2DService& s = S();
    // The lock is held for the whole call, including Answer, which appends to clip_calls_,
    // clip_results_ and errors_.
    std::lock_guard lock(s.mutex_);
    ++s.counts_.clip_executes;
    PolygonClipCall call{};
    std::string why;
    bool sound = ReadPaths(points, point_count, sizes, path_args, path_count, call.input, why);
    // All five int32 values are copied, though only the first two are checked or used.
    if (clip_args) std::memcpy(call.clip_args.data(), clip_args, sizeof(call.clip_args));
    call.scale = scale;
    call.flag = flag;
    // True only when a record was passed and all 16 of its bytes were zero.
    call.record_was_zero = record != nullptr;
    for (int i = 0; record && i < 16; ++i)
      call.record_was_zero = call.record_was_zero && record[i] == 0;
    // Only operation 0 with fill rule 0 to 3 is served; anything else, or no clip_args at all,
    // fails the call.
    if (sound && (!clip_args || clip_args[0] != 0 || clip_args[1] < 0 || clip_args[1] > 3)) {
      sound = false;
      why = "unsupported clip arguments";
    }
    PolygonPaths result;
    const bool ok = Answer("ClipExecute", call, s.clip_calls_, s.clip_results_, sound, why, ClipByLibrary, result);
    // This also covers a result that has paths but no points: the path count is forced to 0 along
    // with the point count.
    if (result.points.empty()) {
      // A clipper result without points hands out no arrays and takes no cleanup.
      ++s.counts_.clip_empty_results;
      *result_points = nullptr;
      *result_sizes = nullptr;
      *result_point_count = *result_path_count = 0;
    } else {
      HandOut(result, result_points, result_point_count, result_sizes, result_path_count);
    }
    if (record) {
      // Success with two paths of four points each writes {1, 2, 8, 0}.
      const int32_t words[4] = {ok ? 1 : 0, *result_path_count, *result_point_count, 0};
      std::memcpy(record, words, 16);
    }
  }

  static void OffsetExecute(Point2** result_points, int32_t* result_point_count, int32_t** result_sizes,
                            int32_t* result_path_count, const Point2* points, int32_t point_count, const int32_t* sizes,
                            const int32_t* path_args, int32_t path_count, double delta, double miter_limit,
                            double arc_tolerance, double reserved, double scale, uint8_t flag) noexcept {
    Polygon2DService& s = S();
    std::lock_guard lock(s.mutex_);
    ++s.counts_.offset_executes;
    PolygonOffsetCall call{};
    std::string why;
    const bool sound = ReadPaths(points, point_count, sizes, path_args, path_count, call.input, why);
    call.delta = delta;
    call.miter_limit = miter_limit;
    call.arc_tolerance = arc_tolerance;
    call.reserved = reserved;
    call.scale = scale;
    call.flag = flag;
    PolygonPaths result;
    Answer("OffsetExecute", call, s.offset_calls_, s.offset_results_, sound, why, OffsetByLibrary, result);
    // Unlike ClipExecute, an empty offset result still hands out arrays, so every offset execute
    // needs an offset cleanup.
    HandOut(result, result_points, result_point_count, result_sizes, result_path_count);
  }

  // The pointer to member picks which count to raise, so both cleanups share this body.
  static void Release(int Polygon2DService::Counts::*counter, Point2* points, int32_t* sizes) noexcept {
    Polygon2DService& s = S();
    std::lock_guard lock(s.mutex_);
    ++(s.counts_.*counter);
    for (void* array : {static_cast<void*>(points), static_cast<void*>(sizes)}) {
      // erase returns 1 only for an array still live; a second cleanup or a foreign pointer, null
      // included, is logged and not freed.
      if (s.live_.erase(array) == 1) {
        std::free(array);
      } else {
        s.errors_.push_back("cleanup of an array the service did not hand out");
      }
    }
  }
  static void ClipCleanup(Point2* points, int32_t* sizes) noexcept {
    Release(&Polygon2DService::Counts::clip_cleanups, points, sizes);
  }
  static void OffsetCleanup(Point2* points, int32_t* sizes) noexcept {
    Release(&Polygon2DService::Counts::offset_cleanups, points, sizes);
  }
};

Polygon2DService::Polygon2DService(Engine& engine, Mode mode) : mode_(mode) {
  // The hooks reach their state only through the single global pointer, so a second live service
  // aborts the process.
  if (g_service) {
    std::fprintf(stderr, "only one Polygon2DService may be active at a time\n");
    std::abort();
  }
  g_service = this;
  engine.SetHook("Engine.Polygon2D::ClipExecute", reinterpret_cast<void*>(&Polygon2DCalls::ClipExecute));
  engine.SetHook("Engine.Polygon2D::ClipCleanup", reinterpret_cast<void*>(&Polygon2DCalls::ClipCleanup));
  engine.SetHook("Engine.Polygon2D::OffsetExecute", reinterpret_cast<void*>(&Polygon2DCalls::OffsetExecute));
  engine.SetHook("Engine.Polygon2D::OffsetCleanup", reinterpret_cast<void*>(&Polygon2DCalls::OffsetCleanup));
}

Polygon2DService::~Polygon2DService() {
  // Frees arrays whose cleanup never came, so tests see no leak; LiveResultArrays reports them
  // beforehand.
  for (const void* array : live_)
    std::free(const_cast<void*>(array));
  g_service = nullptr;
}

bool Polygon2DService::HasClipper() { return KS_HAVE_POLYCLIPPING != 0; }

void Polygon2DService::QueueClipResult(PolygonPaths result) {
  std::lock_guard lock(mutex_);
  clip_results_.push_back(std::move(result));
}
void Polygon2DService::QueueOffsetResult(PolygonPaths result) {
  std::lock_guard lock(mutex_);
  offset_results_.push_back(std::move(result));
}
std::vector<PolygonClipCall> Polygon2DService::ClipCalls() const {
  std::lock_guard lock(mutex_);
  return clip_calls_;
}
std::vector<PolygonOffsetCall> Polygon2DService::OffsetCalls() const {
  std::lock_guard lock(mutex_);
  return offset_calls_;
}
Polygon2DService::Counts Polygon2DService::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}
size_t Polygon2DService::LiveResultArrays() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}
std::vector<std::string> Polygon2DService::Errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

// The shoelace sum per path, with (j + 1) % size closing the last point back to the first. For the
// square (0,0), (1,0), (1,1), (0,1) the terms are 0, 1, 1, 0, giving an area of 1. A path of size
// 0 adds nothing and never reaches the modulo.
double SignedArea(const PolygonPaths& paths) {
  double area = 0;
  size_t at = 0;
  for (int32_t size : paths.sizes) {
    for (int32_t j = 0; j < size; ++j) {
      const auto& p = paths.points[at + size_t(j)];
      const auto& q = paths.points[at + size_t((j + 1) % size)];
      area += double(p[0]) * q[1] - double(q[0]) * p[1];
    }
    at += size_t(size);
  }
  return area / 2;
}

}  // namespace ks::engine
