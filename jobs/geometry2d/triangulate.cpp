// PolygonTriangulateJob: fills closed 2D outlines with triangles. A left-to-right sweep
// triangulates the convex hull of the outline points while keeping every outline edge, Delaunay
// flips improve it without touching outline edges, and a flood fill that counts outline crossings
// from the outside keeps the triangles inside by the even-odd rule.
//
// Points at one position are one point, and an edge given an even number of times bounds nothing, so
// holes that touch at a point and outlines that share an edge fill as the even-odd rule says. The
// output holds only copies of input points, so an outline that crosses itself (or runs through a
// point of another edge) cannot be triangulated: the sweep's triangles are checked to cover the hull
// once with every outline edge kept, and such an outline fails instead of giving overlapping or
// outside triangles.
//
// All working memory is the job's own (allocator 4) and is freed before it returns; any failure
// (an input that breaks the outline rule, a limit reached, memory refused) leaves the caller's
// vertices and indices alone with no new indices.
#include "frame/variant.h"
#include "geometry2d/geometry2d.h"
#include "geometry2d/shape_support.h"
#include "sorting/introsort.h"

namespace ks::jobs::KS_VARIANT_NS {
namespace {

// ---- Working memory ------------------------------------------------------------------------------

constexpr int kMaxBlocks = 24;

// Blocks of one run: each allocation may fail (the triangulation then fails), all are freed at the end.
struct Workspace {
  void* blocks[kMaxBlocks];
  int count = 0;

  template <typename T>
  T* Allocate(int64_t items) {
    if (count == kMaxBlocks || items < 0) return nullptr;
    const uint64_t bytes = uint64_t(items > 0 ? items : 1) * sizeof(T);
    void* block = MallocTrackedRaw(bytes, 8, kAllocatorPersistent);
    if (block) blocks[count++] = block;
    return static_cast<T*>(block);
  }
  // Replaces a block by a larger copy (the old one is freed); null when refused.
  template <typename T>
  T* Grow(T* old, int64_t old_items, int64_t items) {
    T* grown = Allocate<T>(items);
    if (!grown) return nullptr;
    CopyBytes(grown, old, uint64_t(old_items) * sizeof(T));
    Release(old);
    return grown;
  }
  void Release(void* block) {
    for (int i = 0; i < count; ++i) {
      if (blocks[i] == block) {
        FreeTracked(block, kAllocatorPersistent);
        blocks[i] = blocks[--count];
        return;
      }
    }
  }
  ~Workspace() {
    for (int i = 0; i < count; ++i)
      FreeTracked(blocks[i], kAllocatorPersistent);
  }
};

// ---- Geometry ------------------------------------------------------------------------------------

// Sign of the turn a -> b -> c, exact for float coordinates: 1 counter-clockwise, -1 clockwise, 0
// collinear. The double value decides unless it lies within its rounding bound; then the six float
// products (each exact in double) are summed without loss.
inline void TwoSum(double a, double b, double& sum, double& error) {
  sum = a + b;
  const double b_part = sum - a;
  const double a_part = sum - b_part;
  error = (a - a_part) + (b - b_part);
}

int ExactTurnSign(Point2 a, Point2 b, Point2 c) {
  const double terms[6] = {double(b.x) * c.y,  -double(b.x) * a.y, -double(a.x) * c.y,
                           -double(b.y) * c.x, double(b.y) * a.x,  double(a.y) * c.x};
  double expansion[7];  // non-overlapping components in increasing magnitude
  int size = 0;
  for (double term : terms) {
    double carry = term;
    int kept = 0;
    for (int i = 0; i < size; ++i) {
      double sum, error;
      TwoSum(carry, expansion[i], sum, error);
      if (error != 0.0) expansion[kept++] = error;
      carry = sum;
    }
    if (carry != 0.0) expansion[kept++] = carry;
    size = kept;
  }
  return size == 0 ? 0 : expansion[size - 1] > 0.0 ? 1 : -1;
}

inline double Magnitude(double v) { return v < 0.0 ? -v : v; }

inline bool Same(Point2 a, Point2 b) { return a.x == b.x && a.y == b.y; }

inline int TurnSign(Point2 a, Point2 b, Point2 c) {
  const double left = (double(b.x) - a.x) * (double(c.y) - a.y);
  const double right = (double(b.y) - a.y) * (double(c.x) - a.x);
  const double turn = left - right;
  const double bound = 0x1p-50 * (Magnitude(left) + Magnitude(right));
  if (turn > bound) return 1;
  if (turn < -bound) return -1;
  // Two of the points at one place: in line. The sweep asks this of every segment that starts or
  // ends at the point it compares.
  if (Same(a, b) || Same(a, c) || Same(b, c)) return 0;
  return ExactTurnSign(a, b, c);
}

// Side values whose magnitude is below this count as 0.
constexpr float kSideEpsilon = 0x1p-53f;
// Bound on the rounding of a float side value relative to |left| + |right| of its two products:
// three roundings and the bound's own, with room to spare.
constexpr float kSideRounding = 0x1p-21f;

inline float Abs(float v) { return v < 0.0f ? -v : v; }

// The sign of the turn a -> b -> p, exact; kept out of line, as few side values need it.
[[gnu::noinline, gnu::cold]] float ExactTurn(Point2 a, Point2 b, Point2 p) {
  return Same(p, a) || Same(p, b) ? 0.0f : float(TurnSign(a, b, p));
}

// True when the float side value left - right decides the side: clear of its own rounding and of the
// band that counts as 0. Elsewhere its sign may be wrong (points nearly in line over many magnitudes,
// or an outline so small that every value falls in that band) and the sweep would lose its order, so
// the exact turn of the three points decides.
inline bool Decides(float left, float right, float v) {
  const float magnitude = Abs(v);
  return magnitude > (Abs(left) + Abs(right)) * kSideRounding && magnitude >= kSideEpsilon;
}

// Side of p against the directed segment a -> b, in float32 and in this order; below 0 means p lies
// to the left of the direction (above the segment when a.x < b.x), 0 that it lies on the line.
inline float Side(Point2 p, Point2 a, Point2 b) {
  const float left = (p.x - b.x) * (b.y - a.y), right = (p.y - b.y) * (b.x - a.x);
  const float v = left - right;
  return Decides(left, right, v) ? v : -ExactTurn(a, b, p);
}

// The same product for a point p against the segment from b to a, written from the other end.
inline float SideFrom(Point2 p, Point2 a, Point2 b) {
  const float left = (p.x - a.x) * (a.y - b.y), right = (p.y - a.y) * (a.x - b.x);
  const float v = left - right;
  return Decides(left, right, v) ? v : ExactTurn(a, b, p);
}

// True when d lies inside the circle through a, b and c (counter-clockwise) by more than the flip
// tolerance of 0.00001 in distance. The lifted determinant equals turn(a, b, c) * (r^2 - |centre - d|^2)
// and r = |ab| |bc| |ca| / (2 turn), so with |centre - d| close to r the tolerance reads
// det > 0.00001 |ab| |bc| |ca|, compared squared: no division and no square root.
inline bool InsideCircle(Point2 a, Point2 b, Point2 c, Point2 d) {
  const double adx = double(a.x) - d.x, ady = double(a.y) - d.y;
  const double bdx = double(b.x) - d.x, bdy = double(b.y) - d.y;
  const double cdx = double(c.x) - d.x, cdy = double(c.y) - d.y;
  const double det = (adx * adx + ady * ady) * (bdx * cdy - bdy * cdx) +
                     (bdx * bdx + bdy * bdy) * (cdx * ady - cdy * adx) +
                     (cdx * cdx + cdy * cdy) * (adx * bdy - ady * bdx);
  if (!(det > 0.0)) return false;
  const double abx = double(b.x) - a.x, aby = double(b.y) - a.y;
  const double bcx = double(c.x) - b.x, bcy = double(c.y) - b.y;
  const double cax = double(a.x) - c.x, cay = double(a.y) - c.y;
  const double sides = (abx * abx + aby * aby) * (bcx * bcx + bcy * bcy) * (cax * cax + cay * cay);
  return det * det > 1e-10 * sides;
}

inline bool Finite(float v) { return v - v == 0.0f; }

// ---- Sweep ---------------------------------------------------------------------------------------

enum EventKind : int32_t { kPointEvent = 0, kEdgeEnd = 1, kEdgeStart = 2 };

struct SweepEvent {
  Point2 a;
  Point2 b;
  int32_t index;
  int32_t kind;
};
static_assert(sizeof(SweepEvent) == 24);

// Event order: by x, then y, then kind (points, edge ends, edge starts); edge events at one point
// by the side of the other's far end, then by edge number; point events by point number.
bool EventBefore(const SweepEvent& e, const SweepEvent& f) {
  if (e.a.x != f.a.x) return e.a.x < f.a.x;
  if (e.a.y != f.a.y) return e.a.y < f.a.y;
  if (e.kind != f.kind) return e.kind < f.kind;
  if (e.kind != kPointEvent) {
    const float d = Side(f.b, e.a, e.b);
    if (d != 0.0f) return d < 0.0f;
  }
  return e.index < f.index;
}

inline uint32_t SortableBits(float v) {
  uint32_t bits;
  const float canonical = v == 0.0f ? 0.0f : v;  // -0 and +0 compare equal
  CopyBytes(&bits, &canonical, 4);
  return bits & 0x80000000u ? ~bits : bits | 0x80000000u;
}

struct PositionSlot {
  uint64_t key;  // x, y as one sortable 64-bit value
  int64_t point;
};

// Sorts the slots by key, a byte a pass from the lowest, skipping the bytes that every key shares.
// Slots of one key may end in any order: they are one point. `scratch` holds as many slots.
void SortPositions(PositionSlot* slots, PositionSlot* scratch, int32_t count) {
  uint32_t counts[8][256] = {};
  for (int32_t i = 0; i < count; ++i) {
    const uint64_t key = slots[i].key;
    for (int b = 0; b < 8; ++b)
      ++counts[b][key >> (8 * b) & 255];
  }
  PositionSlot* from = slots;
  PositionSlot* to = scratch;
  for (int b = 0; b < 8; ++b) {
    uint32_t* at = counts[b];
    if (at[from[0].key >> (8 * b) & 255] == uint32_t(count)) continue;
    for (uint32_t digit = 0, sum = 0; digit < 256; ++digit) {
      const uint32_t size = at[digit];
      at[digit] = sum;
      sum += size;
    }
    for (int32_t i = 0; i < count; ++i)
      to[at[from[i].key >> (8 * b) & 255]++] = from[i];
    PositionSlot* const swap = from;
    from = to;
    to = swap;
  }
  if (from != slots) CopyBytes(slots, from, uint64_t(count) * sizeof(PositionSlot));
}
struct WideKey {
  uint64_t operator()(uint64_t k) const { return k; }
};

// The outline as the sweep and the selection see it. Points at one position are one point, the
// smallest number among them (`same[v]`). An edge between two such points is an outline edge when it
// is given an odd number of times, in either direction: by the even-odd rule two copies cancel, and
// an edge whose ends coincide bounds nothing. Each outline edge is listed at both ends (`partner`),
// with the smallest edge number among its copies (`edge`).
struct OutlineEdges {
  int32_t* same;
  int32_t* first;  // point v's entries are first[v] .. first[v + 1] - 1
  int32_t* partner;
  int32_t* edge;
  int32_t count;  // outline edges

  bool Has(int32_t a, int32_t b) const {
    for (int32_t i = first[a]; i < first[a + 1]; ++i) {
      if (partner[i] == b) return true;
    }
    return false;
  }
};

// Sorts the points by position and builds the outline: null when memory is refused. `order` receives
// the points in (x, y) order.
bool BuildOutline(Workspace& memory, const Point2* points, const Edge* edges, int32_t p, PositionSlot* order,
                  OutlineEdges& outline) {
  outline.same = memory.Allocate<int32_t>(p);
  outline.first = memory.Allocate<int32_t>(int64_t(p) + 1);
  uint64_t* keys = memory.Allocate<uint64_t>(p);
  PositionSlot* scratch = memory.Allocate<PositionSlot>(p);
  if (!outline.same || !outline.first || !keys || !scratch) return false;
  for (int32_t i = 0; i < p; ++i)
    order[i] = {uint64_t(SortableBits(points[i].x)) << 32 | SortableBits(points[i].y), i};
  SortPositions(order, scratch, p);
  memory.Release(scratch);
  for (int32_t run = 0; run < p;) {
    int32_t end = run + 1, smallest = int32_t(order[run].point);
    for (; end < p && order[end].key == order[run].key; ++end)
      smallest = int32_t(order[end].point) < smallest ? int32_t(order[end].point) : smallest;
    for (int32_t i = run; i < end; ++i)
      outline.same[order[i].point] = smallest;
    run = end;
  }

  // Copies of an edge meet in the bucket of their smaller end, in edge order: the first copy keeps
  // its number, and `parity` counts the copies.
  int32_t* bucket_first = memory.Allocate<int32_t>(int64_t(p) + 1);
  int32_t* bucket = memory.Allocate<int32_t>(p);   // edge numbers by smaller end
  int32_t* seen_at = memory.Allocate<int32_t>(p);  // for the larger end: the smaller end's stamp
  int32_t* kept_at = memory.Allocate<int32_t>(p);
  uint8_t* parity = memory.Allocate<uint8_t>(p);
  if (!bucket_first || !bucket || !seen_at || !kept_at || !parity) return false;
  FillBytes(bucket_first, 0, (uint64_t(p) + 1) * 4);
  FillBytes(seen_at, 0xff, uint64_t(p) * 4);
  auto low = [&](int32_t k) {
    const int32_t a = outline.same[edges[k].a], b = outline.same[edges[k].b];
    return a < b ? a : b;
  };
  auto high = [&](int32_t k) {
    const int32_t a = outline.same[edges[k].a], b = outline.same[edges[k].b];
    return a < b ? b : a;
  };
  for (int32_t k = 0; k < p; ++k) {
    if (low(k) != high(k)) ++bucket_first[low(k) + 1];
  }
  for (int32_t v = 0; v < p; ++v)
    bucket_first[v + 1] += bucket_first[v];
  for (int32_t k = 0; k < p; ++k) {
    if (low(k) != high(k)) bucket[bucket_first[low(k)]++] = k;
  }
  int32_t candidates = 0;
  for (int32_t v = 0, begin = 0; v < p; begin = bucket_first[v++]) {
    for (int32_t i = begin; i < bucket_first[v]; ++i) {
      const int32_t k = bucket[i], h = high(k);
      if (seen_at[h] != v) {
        seen_at[h] = v;
        kept_at[h] = candidates;
        parity[candidates] = 1;
        keys[candidates++] = uint64_t(uint32_t(v) << 16 | uint32_t(h)) << 32 | uint32_t(k);
      } else {
        parity[kept_at[h]] ^= 1;
      }
    }
  }
  int32_t kept = 0;
  for (int32_t i = 0; i < candidates; ++i) {
    if (parity[i]) keys[kept++] = keys[i];
  }
  memory.Release(parity);
  memory.Release(kept_at);
  memory.Release(seen_at);
  memory.Release(bucket);
  memory.Release(bucket_first);
  outline.count = kept;
  outline.partner = memory.Allocate<int32_t>(2 * int64_t(kept));
  outline.edge = memory.Allocate<int32_t>(2 * int64_t(kept));
  if (!outline.partner || !outline.edge) return false;
  FillBytes(outline.first, 0, (uint64_t(p) + 1) * 4);
  for (int32_t i = 0; i < kept; ++i) {
    ++outline.first[(keys[i] >> 48) + 1];
    ++outline.first[(keys[i] >> 32 & 0xffff) + 1];
  }
  for (int32_t v = 0; v < p; ++v)
    outline.first[v + 1] += outline.first[v];
  for (int32_t i = 0; i < kept; ++i) {  // fills each point's entries, moving first[] one point on
    const int32_t a = int32_t(keys[i] >> 48), b = int32_t(keys[i] >> 32 & 0xffff), k = int32_t(keys[i] & 0xffffffffu);
    const int32_t at_a = outline.first[a]++, at_b = outline.first[b]++;
    outline.partner[at_a] = b;
    outline.edge[at_a] = k;
    outline.partner[at_b] = a;
    outline.edge[at_b] = k;
  }
  for (int32_t v = p; v > 0; --v)
    outline.first[v] = outline.first[v - 1];
  outline.first[0] = 0;
  memory.Release(keys);
  return true;
}

// Stable merge sort of the events at one position by EventBefore (a point where many outline edges
// meet); `scratch` holds as many events.
void MergeSortEvents(SweepEvent* events, int64_t count, SweepEvent* scratch) {
  for (int64_t width = 1; width < count; width *= 2) {
    for (int64_t lo = 0; lo < count; lo += 2 * width) {
      const int64_t mid = lo + width < count ? lo + width : count;
      const int64_t hi = lo + 2 * width < count ? lo + 2 * width : count;
      int64_t i = lo, j = mid, out = lo;
      while (i < mid && j < hi)
        scratch[out++] = EventBefore(events[j], events[i]) ? events[j++] : events[i++];
      while (i < mid)
        scratch[out++] = events[i++];
      while (j < hi)
        scratch[out++] = events[j++];
    }
    CopyBytes(events, scratch, uint64_t(count) * sizeof(SweepEvent));
  }
}

// Writes the events in sweep order and returns their number (-1 when memory is refused): one point
// event per position, and a start and an end for each outline edge that is not vertical. The points
// are already in (x, y) order; only the events at one position are ordered among themselves.
int64_t OrderedEvents(Workspace& memory, const Point2* points, const OutlineEdges& outline, const PositionSlot* order,
                      int32_t p, SweepEvent* events) {
  constexpr int64_t kInsertionLimit = 16;
  SweepEvent* scratch = nullptr;
  int64_t count = 0;
  for (int32_t i = 0; i < p; ++i) {
    const int32_t v = int32_t(order[i].point);
    if (outline.same[v] != v) continue;
    const int64_t first = count;
    events[count++] = {points[v], {0.0f, 0.0f}, v, kPointEvent};
    for (int32_t g = outline.first[v]; g < outline.first[v + 1]; ++g) {
      const Point2 other = points[outline.partner[g]];
      if (other.x == points[v].x) continue;  // vertical: no events
      events[count++] = {points[v], other, outline.edge[g], points[v].x < other.x ? kEdgeStart : kEdgeEnd};
    }
    if (count - first <= kInsertionLimit) {
      for (int64_t e = first + 1; e < count; ++e) {
        const SweepEvent event = events[e];
        int64_t j = e;
        for (; j > first && EventBefore(event, events[j - 1]); --j)
          events[j] = events[j - 1];
        events[j] = event;
      }
    } else {
      if (!scratch) scratch = memory.Allocate<SweepEvent>(2 * int64_t(outline.count) + 1);
      if (!scratch) return -1;
      MergeSortEvents(events + first, count - first, scratch);
    }
  }
  if (scratch) memory.Release(scratch);
  return count;
}

// A chain of not yet triangulated vertices: a stack of nodes in the sweep's node pool.
struct Chain {
  int32_t top;  // node index, -1 when empty
  int32_t count;
};

struct ChainNode {
  int32_t vertex;
  int32_t below;
};

// The part of the plane between two outline edges at the sweep line, bounded below by the segment
// a -> b of an edge. Regions are kept by slot, the edge number + 1 (slot 0 for the first region, which
// lies below everything), beside their chains; the sweep's bottom-to-top order holds only 16-bit slots
// (edge numbers stay below 65535), so opening and closing a region moves 2 bytes per region above it.
struct SweepRegion {
  Point2 a;
  Point2 b;
};
static_assert(sizeof(SweepRegion) == 16);

struct Triangle {
  int32_t v[3];
};

// The corner after and the corner before corner i.
constexpr int kNext[3] = {1, 2, 0};
constexpr int kPrevious[3] = {2, 0, 1};

// The first index in [0, count) where `below` is false, for a `below` that holds for a prefix,
// searched outward from a guess: a few probes when the answer lies near it, twice a binary search's at
// worst. It gives what a binary search gives wherever the order is consistent; where it is not (an
// outline that crosses itself, which the sweep cannot triangulate anyway) it still stays in range.
template <typename Below>
int32_t FirstNotBelow(int32_t guess, int32_t count, Below below) {
  guess = guess < 0 ? 0 : guess >= count ? count - 1 : guess;
  int32_t lo = 0, hi = count;  // the answer lies in [lo, hi]
  if (count == 0) return 0;
  if (below(guess)) {
    lo = guess + 1;
    for (int32_t step = 1; lo + step - 1 < count; step *= 2) {
      const int32_t probe = lo + step - 1;
      if (!below(probe)) {
        hi = probe;
        break;
      }
      lo = probe + 1;
    }
  } else {
    hi = guess;
    for (int32_t step = 1; hi - step >= 0; step *= 2) {
      const int32_t probe = hi - step;
      if (below(probe)) {
        lo = probe + 1;
        break;
      }
      hi = probe;
    }
  }
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (below(mid))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

struct Sweep {
  Workspace& memory;
  const Point2* points;
  SweepRegion* regions = nullptr;  // by slot
  Chain* lower_chains = nullptr;   // by slot
  Chain* upper_chains = nullptr;
  uint16_t* order = nullptr;  // the open regions' slots from bottom to top
  int32_t region_count = 0;
  int32_t near = 0;           // where the last event was: the edges that start and end at a point lie near it
  int32_t* placed = nullptr;  // by slot: where the region stood when last seen in the order
  int32_t point_count = 0;
  int32_t region_capacity = 0;
  ChainNode* nodes = nullptr;
  int64_t node_capacity = 0;
  int64_t node_used = 0;
  int32_t free_node = -1;
  int64_t pushes_left = 0;  // work limit: every chain append uses one
  Triangle* triangles = nullptr;
  int32_t triangle_count = 0;
  int32_t triangle_capacity = 0;

  bool Push(Chain& chain, int32_t vertex) {
    if (pushes_left-- <= 0) return false;
    int32_t node = free_node;
    if (node >= 0) {
      free_node = nodes[node].below;
    } else {
      if (node_used == node_capacity) {
        ChainNode* grown = memory.Grow(nodes, node_capacity, node_capacity * 2);
        if (!grown) return false;
        nodes = grown;
        node_capacity *= 2;
      }
      node = int32_t(node_used++);
    }
    nodes[node] = {vertex, chain.top};
    chain.top = node;
    ++chain.count;
    return true;
  }
  void Pop(Chain& chain) {
    const int32_t node = chain.top;
    chain.top = nodes[node].below;
    --chain.count;
    nodes[node].below = free_node;
    free_node = node;
  }
  void Clear(Chain& chain) {
    while (chain.count > 0)
      Pop(chain);
  }
  int32_t Last(const Chain& chain) const { return nodes[chain.top].vertex; }
  int32_t SecondLast(const Chain& chain) const { return nodes[nodes[chain.top].below].vertex; }

  bool Store(int32_t a, int32_t b, int32_t c) {
    if (triangle_count == triangle_capacity) return false;
    triangles[triangle_count++] = {{a, b, c}};
    return true;
  }

  const SweepRegion& Region(int32_t r) const { return regions[order[r]]; }

  // Where the region of a slot stands now, looked for near where it was last seen (each region opened
  // or closed below it since moved it by one); -1 when it is not within that reach.
  int32_t Locate(int32_t slot) const {
    constexpr int32_t kReach = 8;
    const int32_t at = placed[slot];
    const int32_t to = at + kReach < region_count ? at + kReach : region_count - 1;
    for (int32_t i = at - kReach > 0 ? at - kReach : 0; i <= to; ++i) {
      if (order[i] == slot) return i;
    }
    return -1;
  }

  // `ending` is an edge that ends at the point (-1 for none). Its region's lower segment ends at p, so p
  // lies on it (side 0): r1 is below that region and r2 above it, and both are searched from there.
  bool AddPoint(const SweepEvent& event, int32_t ending) {
    const Point2 p = event.a;
    const int32_t v = event.index;
    // r1: the last region with p above its lower segment; r2: the first with p below it.
    auto below = [&](int32_t i) { return Side(p, Region(i).a, Region(i).b) < 0.0f; };
    const int32_t known = ending >= 0 ? Locate(ending + 1) : -1;
    int32_t lo = 0;
    if (known >= 0) {
      lo = FirstNotBelow(known - 1, known, below);
    } else {
      for (int32_t hi = region_count; lo < hi;) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (below(mid))
          lo = mid + 1;
        else
          hi = mid;
      }
    }
    const int32_t r1 = lo - 1;
    if (r1 < 0) return false;
    // r2 lies at or just above r1 + 1 (above the segments that end at p), so search upward from there.
    const int32_t from = known >= 0 ? known + 1 : lo;
    const int32_t r2 = from + FirstNotBelow(0, region_count - from, [&](int32_t i) {
                         return Side(p, Region(from + i).a, Region(from + i).b) <= 0.0f;
                       });
    near = r1;
    for (int32_t r = r1; r < r2; ++r) {
      placed[order[r]] = r;
      Chain& lower = lower_chains[order[r]];
      while (lower.count >= 2 && Side(p, points[SecondLast(lower)], points[Last(lower)]) > 0.0f) {
        if (!Store(Last(lower), SecondLast(lower), v)) return false;
        Pop(lower);
      }
      if (!Push(lower, v)) return false;
      Chain& upper = upper_chains[order[r]];
      while (upper.count >= 2 && Side(p, points[SecondLast(upper)], points[Last(upper)]) < 0.0f) {
        if (!Store(SecondLast(upper), Last(upper), v)) return false;
        Pop(upper);
      }
      if (!Push(upper, v)) return false;
    }
    return true;
  }

  // Where an edge from a to b (a.x < b.x) stands against a region's lower segment: <= 0 when the
  // region lies at or below it. Ties go to the far ends, then to the edge numbers.
  float Compare(int32_t r, Point2 a, Point2 b, int32_t edge) const {
    if (order[r] == edge + 1) return 0.0f;  // the edge's own region: both ends and the numbers tie
    const SweepRegion& region = Region(r);
    float x = a.x > region.a.x ? Side(a, region.a, region.b) : SideFrom(region.a, a, b);
    if (x == 0.0f) x = b.x < region.b.x ? Side(b, region.a, region.b) : SideFrom(region.b, a, b);
    if (x == 0.0f) x = float(int32_t(order[r]) - 1 - edge);
    return x;
  }

  bool StartEdge(const SweepEvent& event) {
    const int32_t r = FirstNotBelow(near, region_count,
                                    [&](int32_t i) { return Compare(i, event.a, event.b, event.index) <= 0.0f; }) -
                      1;
    if (r < 0 || region_count == region_capacity) return false;
    Chain& below = upper_chains[order[r]];
    if (below.count == 0) return false;
    const int32_t g = Last(below);
    const uint16_t slot = uint16_t(event.index + 1);
    regions[slot] = {event.a, event.b};
    upper_chains[slot] = below;
    lower_chains[slot] = {-1, 0};
    below = {-1, 0};
    if (!Push(below, g) || !Push(lower_chains[slot], g)) return false;
    memory::Move(order + r + 2, order + r + 1, uint64_t(region_count - r - 1) * sizeof(uint16_t));
    order[r + 1] = slot;
    placed[slot] = r + 1;
    ++region_count;
    near = r + 1;
    return true;
  }

  bool EndEdge(const SweepEvent& event) {
    // event.a is the right end, event.b the left end: compare as the edge from b to a. Only the
    // edge's own region compares as 0, so where it is found by its slot no comparing is needed.
    int32_t found = Locate(event.index + 1);
    if (found < 0) {
      found = FirstNotBelow(near, region_count,
                            [&](int32_t i) { return Compare(i, event.b, event.a, event.index) < 0.0f; });
      if (found == region_count || Compare(found, event.b, event.a, event.index) != 0.0f) return false;
    }
    if (found <= 0) return false;  // region 0 belongs to no edge
    Chain& below = upper_chains[order[found - 1]];
    Clear(below);
    Clear(lower_chains[order[found]]);
    below = upper_chains[order[found]];
    memory::Move(order + found, order + found + 1, uint64_t(region_count - found - 1) * sizeof(uint16_t));
    --region_count;
    near = found - 1;
    return true;
  }

  bool Run(const SweepEvent* events, int64_t event_count) {
    const float x0 = events[0].a.x;
    const float xm = x0 - ((x0 < 0.0f ? -x0 : x0) + 1.0f) * 0x1p-16f;
    regions[0] = {{xm, 1.0f}, {xm, 0.0f}};
    FillBytes(placed, 0, (uint64_t(point_count) + 1) * 4);
    lower_chains[0] = upper_chains[0] = {-1, 0};
    order[0] = 0;
    region_count = 1;
    for (int64_t i = 0; i < event_count; ++i) {
      const SweepEvent& event = events[i];
      const int32_t ending = i + 1 < event_count && events[i + 1].kind == kEdgeEnd ? events[i + 1].index : -1;
      const bool ok = event.kind == kPointEvent  ? AddPoint(event, ending)
                      : event.kind == kEdgeStart ? StartEdge(event)
                                                 : EndEdge(event);
      if (!ok) return false;
    }
    return true;
  }
};

// ---- Delaunay flips and inside selection ---------------------------------------------------------

struct Mesh {
  Triangle* triangles;
  int32_t (*neighbour)[3];  // across edge i = (v[i], v[i + 1]); -1 at the hull
  uint8_t (*constraint)[3];
  int32_t count;
};

// Links every triangle edge to the triangle holding the reversed edge and marks outline edges. The
// edges are counted out by their smaller end; within one point's bucket the larger end finds the
// other side through a stamp, so a fan of many triangles around one point costs no more than any
// other shape. False when an edge is used twice in one direction or by three triangles (the sweep's
// triangles then overlap) or memory is refused.
struct EdgeSlot {
  uint32_t ends;  // smaller end << 16 | larger end
  int32_t slot;   // 4t + i, bit 31 set when the edge runs from the larger end to the smaller
};

bool BuildNeighbours(Workspace& memory, Mesh& mesh, const OutlineEdges& outline, int32_t p) {
  const int32_t edge_count = mesh.count * 3;
  int32_t* first = memory.Allocate<int32_t>(int64_t(p) + 1);
  EdgeSlot* by_smaller = memory.Allocate<EdgeSlot>(edge_count);
  int32_t* seen_at = memory.Allocate<int32_t>(p);  // for the larger end: the bucket it was last seen in
  int32_t* seen = memory.Allocate<int32_t>(p);     // ... and the slot of that side, -1 once paired
  if (!first || !by_smaller || !seen_at || !seen) return false;
  const Triangle* triangles = mesh.triangles;
  FillBytes(first, 0, (uint64_t(p) + 1) * 4);
  for (int32_t t = 0; t < mesh.count; ++t) {
    const int32_t* v = triangles[t].v;
    ++first[(v[0] < v[1] ? v[0] : v[1]) + 1];
    ++first[(v[1] < v[2] ? v[1] : v[2]) + 1];
    ++first[(v[2] < v[0] ? v[2] : v[0]) + 1];
  }
  for (int32_t v = 0; v < p; ++v)
    first[v + 1] += first[v];
  for (int32_t t = 0; t < mesh.count; ++t) {  // moves first[] one point on
    for (int i = 0; i < 3; ++i) {
      const uint32_t a = uint32_t(triangles[t].v[i]), b = uint32_t(triangles[t].v[kNext[i]]);
      by_smaller[first[a < b ? a : b]++] =
          a < b ? EdgeSlot{a << 16 | b, 4 * t + i} : EdgeSlot{b << 16 | a, int32_t(0x80000000u | (4 * t + i))};
    }
  }

  FillBytes(seen_at, 0xff, uint64_t(p) * 4);
  for (int32_t v = 0, begin = 0; v < p; begin = first[v++]) {
    for (int32_t e = begin; e < first[v]; ++e) {
      const EdgeSlot edge = by_smaller[e];
      const int32_t larger = int32_t(edge.ends & 0xffff);
      const int32_t slot = edge.slot & 0x7fffffff;
      if (seen_at[larger] != v) {  // the first side: a hull edge unless the other side follows
        seen_at[larger] = v;
        seen[larger] = edge.slot;
        mesh.neighbour[slot >> 2][slot & 3] = -1;
        mesh.constraint[slot >> 2][slot & 3] = outline.Has(v, larger) ? 1 : 0;
        continue;
      }
      const int32_t other = seen[larger];
      if (other == -1) return false;               // a third use
      if ((other ^ edge.slot) >= 0) return false;  // one direction twice
      const int32_t across = other & 0x7fffffff;
      seen[larger] = -1;
      mesh.neighbour[slot >> 2][slot & 3] = across >> 2;
      mesh.neighbour[across >> 2][across & 3] = slot >> 2;
      mesh.constraint[slot >> 2][slot & 3] = mesh.constraint[across >> 2][across & 3];
    }
  }
  memory.Release(seen);
  memory.Release(seen_at);
  memory.Release(by_smaller);
  memory.Release(first);
  return true;
}

// True when the sweep's triangles cover the hull of the points once and keep every outline edge, so
// that counting outline crossings gives the even-odd inside. Outlines that cross themselves, or pass
// through a point of another edge, cannot meet this and fail here. With every triangle turning
// counter-clockwise (exactly), the number of triangles over a point is the winding number of the open
// edges around it; open edges that form one loop which changes its x direction only twice are met at
// most twice by a vertical line, so that number is 0 or 1 everywhere.
bool CoversOnce(Workspace& memory, const Mesh& mesh, const Point2* points, const OutlineEdges& outline, int32_t p) {
  int32_t* next = memory.Allocate<int32_t>(p);
  if (!next) return false;
  FillBytes(next, 0xff, uint64_t(p) * 4);
  int32_t open = 0, start = -1, outline_found = 0;
  for (int32_t t = 0; t < mesh.count; ++t) {
    const int32_t* v = mesh.triangles[t].v;
    if (TurnSign(points[v[0]], points[v[1]], points[v[2]]) <= 0) return false;
    for (int i = 0; i < 3; ++i) {
      const int32_t a = v[i], b = v[i == 2 ? 0 : i + 1];
      if (mesh.constraint[t][i] && (a < b || mesh.neighbour[t][i] < 0)) ++outline_found;
      if (mesh.neighbour[t][i] >= 0) continue;
      if (next[a] >= 0) return false;
      next[a] = b;
      start = a;
      ++open;
    }
  }
  if (outline_found != outline.count || start < 0) return false;
  int32_t walked = 0, turns = 0, last_direction = 0, first_direction = 0;
  int32_t v = start;
  do {
    const int32_t w = next[v];
    if (w < 0 || ++walked > open) return false;
    const int32_t direction = points[w].x > points[v].x ? 1 : points[w].x < points[v].x ? -1 : 0;
    if (direction != 0) {
      if (first_direction == 0) first_direction = direction;
      if (last_direction != 0 && direction != last_direction) ++turns;
      last_direction = direction;
    }
    v = w;
  } while (v != start);
  if (last_direction != first_direction) ++turns;
  memory.Release(next);
  return walked == open && turns == 2;
}

// The local edge of triangle t that runs from a to b, or -1.
inline int EdgeOf(const Triangle& t, int32_t a, int32_t b) {
  if (t.v[0] == a && t.v[1] == b) return 0;
  if (t.v[1] == a && t.v[2] == b) return 1;
  if (t.v[2] == a && t.v[0] == b) return 2;
  return -1;
}

struct FlipItem {
  int32_t triangle;
  int32_t u;
  int32_t q;
};

// Flips only the edges between inside triangles (label -1): outline edges are never flipped, so a
// flip keeps both triangles on one side and the triangles outside cannot change what is kept.
bool DelaunayFlips(Workspace& memory, Mesh& mesh, const int8_t* label, const Point2* points, int64_t point_count) {
  int64_t capacity = int64_t(mesh.count) * 3 / 2 + 16;  // one item per inner edge; grows when flips push more
  FlipItem* stack = memory.Allocate<FlipItem>(capacity);
  if (!stack) return false;
  int64_t size = 0;
  const int64_t stack_limit = point_count * (point_count + 1) / 2;  // two entries per edge
  int64_t budget = point_count * point_count;

  auto push = [&](int32_t t, int i) -> bool {
    if (mesh.constraint[t][i] || mesh.neighbour[t][i] < 0) return true;
    if (size + 1 >= stack_limit) return false;
    if (size == capacity) {
      FlipItem* grown = memory.Grow(stack, capacity, capacity * 2);
      if (!grown) return false;
      stack = grown;
      capacity *= 2;
    }
    stack[size++] = {t, mesh.triangles[t].v[i], mesh.triangles[t].v[kNext[i]]};
    return true;
  };
  // The first pass queues only the edges that fail the circle test; a flip queues its four outer edges.
  auto fails = [&](int32_t t, int i) {
    const int32_t s = mesh.neighbour[t][i];
    if (s < 0 || mesh.constraint[t][i]) return false;
    const int32_t u = mesh.triangles[t].v[i], q = mesh.triangles[t].v[kNext[i]];
    const int j = EdgeOf(mesh.triangles[s], q, u);
    if (j < 0) return false;
    return InsideCircle(points[q], points[u], points[mesh.triangles[s].v[kPrevious[j]]],
                        points[mesh.triangles[t].v[kPrevious[i]]]);
  };
  for (int32_t t = 0; t < mesh.count; ++t) {
    if (label[t] != -1) continue;
    for (int i = 0; i < 3; ++i) {
      if (mesh.triangles[t].v[i] < mesh.triangles[t].v[kNext[i]] && fails(t, i) && !push(t, i)) return false;
    }
  }

  while (size > 0) {
    const FlipItem item = stack[--size];
    // An item is stale when a flip rewrote its triangle; that flip queued the edge again.
    const int32_t t = item.triangle;
    const int i = EdgeOf(mesh.triangles[t], item.u, item.q);
    if (i < 0 || mesh.constraint[t][i]) continue;
    const int32_t s = mesh.neighbour[t][i];
    if (s < 0) continue;
    const int j = EdgeOf(mesh.triangles[s], item.q, item.u);
    if (j < 0) continue;
    const int32_t u = item.u, q = item.q;
    const int32_t o = mesh.triangles[t].v[kPrevious[i]];
    const int32_t n = mesh.triangles[s].v[kPrevious[j]];
    // (q, u, n) turns counter-clockwise; the exact turns keep a flip from folding the quadrilateral
    // where rounding lets a point of a nearly straight corner pass the circle test.
    if (!InsideCircle(points[q], points[u], points[n], points[o])) continue;
    if (TurnSign(points[u], points[n], points[o]) <= 0 || TurnSign(points[q], points[o], points[n]) <= 0) continue;
    if (--budget <= 0) return false;

    // (u, q, o) and (q, u, n) become (u, n, o) and (q, o, n).
    const int32_t across_qo = mesh.neighbour[t][kNext[i]], across_ou = mesh.neighbour[t][kPrevious[i]];
    const int32_t across_un = mesh.neighbour[s][kNext[j]], across_nq = mesh.neighbour[s][kPrevious[j]];
    const uint8_t fixed_qo = mesh.constraint[t][kNext[i]], fixed_ou = mesh.constraint[t][kPrevious[i]];
    const uint8_t fixed_un = mesh.constraint[s][kNext[j]], fixed_nq = mesh.constraint[s][kPrevious[j]];
    mesh.triangles[t] = {{u, n, o}};
    mesh.triangles[s] = {{q, o, n}};
    const int32_t t_neighbours[3] = {across_un, s, across_ou};
    const int32_t s_neighbours[3] = {across_qo, t, across_nq};
    const uint8_t t_fixed[3] = {fixed_un, 0, fixed_ou};
    const uint8_t s_fixed[3] = {fixed_qo, 0, fixed_nq};
    for (int e = 0; e < 3; ++e) {
      mesh.neighbour[t][e] = t_neighbours[e];
      mesh.neighbour[s][e] = s_neighbours[e];
      mesh.constraint[t][e] = t_fixed[e];
      mesh.constraint[s][e] = s_fixed[e];
    }
    // The triangles across (u, n) and (q, o) changed sides.
    if (across_un >= 0) {
      const int e = EdgeOf(mesh.triangles[across_un], n, u);
      if (e >= 0) mesh.neighbour[across_un][e] = t;
    }
    if (across_qo >= 0) {
      const int e = EdgeOf(mesh.triangles[across_qo], o, q);
      if (e >= 0) mesh.neighbour[across_qo][e] = s;
    }
    if (!push(t, 0) || !push(t, 2) || !push(s, 0) || !push(s, 2)) return false;
  }
  memory.Release(stack);
  return true;
}

// Labels each triangle by the parity of outline edges crossed from the outside: -1 inside.
bool LabelInside(Workspace& memory, const Mesh& mesh, int8_t* label) {
  int32_t* current = memory.Allocate<int32_t>(int64_t(mesh.count) * 3);
  int32_t* waiting = memory.Allocate<int32_t>(int64_t(mesh.count) * 3);
  if (!current || !waiting) return false;
  int64_t current_size = 0, waiting_size = 0;
  FillBytes(label, 0, uint64_t(mesh.count));
  for (int32_t t = 0; t < mesh.count; ++t) {
    for (int i = 0; i < 3; ++i) {
      if (mesh.neighbour[t][i] >= 0) continue;
      if (mesh.constraint[t][i])
        waiting[waiting_size++] = t;
      else
        current[current_size++] = t;
    }
  }
  // A triangle joins the current pass's sign when it is queued for it: whatever the order, a pass
  // reaches the same triangles without crossing an outline edge.
  int8_t sign = 1;
  while (current_size > 0 || waiting_size > 0) {
    for (int64_t i = 0; i < current_size; ++i) {
      const int32_t t = current[i];
      if (label[t] != 0) {
        current[i--] = current[--current_size];
        continue;
      }
      label[t] = sign;
    }
    while (current_size > 0) {
      const int32_t t = current[--current_size];
      for (int i = 0; i < 3; ++i) {
        const int32_t s = mesh.neighbour[t][i];
        if (s < 0 || label[s] != 0) continue;
        if (mesh.constraint[t][i]) {
          waiting[waiting_size++] = s;
        } else {
          label[s] = sign;
          current[current_size++] = s;
        }
      }
    }
    int32_t* const swap = current;
    current = waiting;
    waiting = swap;
    current_size = waiting_size;
    waiting_size = 0;
    sign = int8_t(-sign);
  }
  return true;
}

struct Result {
  int32_t* indices = nullptr;  // k new indices over points 0 .. copied - 1
  int64_t index_count = 0;
  int32_t copied = 0;
};

// Checks the outline rule: every point number below E starts exactly one edge and no edge names a
// number of E or more; every point is finite.
bool ValidOutline(Workspace& memory, const ShapeVertex* vertices, int64_t vertex_count, const Edge* edges, int32_t e) {
  if (vertex_count < e) return false;
  uint8_t* starts = memory.Allocate<uint8_t>(e);
  if (!starts) return false;
  FillBytes(starts, 0, uint64_t(e));
  for (int32_t i = 0; i < e; ++i) {
    const Edge& edge = edges[i];
    if (edge.a < 0 || edge.a >= e || edge.b < 0 || edge.b >= e || starts[edge.a]) return false;
    starts[edge.a] = 1;
    if (!Finite(vertices[edge.a].x) || !Finite(vertices[edge.a].y)) return false;
  }
  memory.Release(starts);
  return true;
}

bool Triangulate(Workspace& memory, const ShapeVertex* vertices, int64_t vertex_count, const Edge* edges, int32_t e,
                 Result& result) {
  if (!ValidOutline(memory, vertices, vertex_count, edges, e)) return false;
  const int32_t p = e;
  Point2* points = memory.Allocate<Point2>(p);
  if (!points) return false;
  for (int32_t i = 0; i < e; ++i)
    points[edges[i].a] = {vertices[edges[i].a].x, vertices[edges[i].a].y};

  PositionSlot* order = memory.Allocate<PositionSlot>(p);
  OutlineEdges outline;
  if (!order || !BuildOutline(memory, points, edges, p, order, outline)) return false;

  // Events: every position, and a start and an end for each outline edge that is not vertical.
  SweepEvent* events = memory.Allocate<SweepEvent>(int64_t(p) + 2 * int64_t(outline.count));
  if (!events) return false;
  const int64_t event_count = OrderedEvents(memory, points, outline, order, p, events);
  if (event_count < 0) return false;
  memory.Release(order);

  Sweep sweep{memory, points};
  sweep.region_capacity = outline.count + 2;
  sweep.regions = memory.Allocate<SweepRegion>(int64_t(p) + 1);
  sweep.order = memory.Allocate<uint16_t>(sweep.region_capacity);
  sweep.placed = memory.Allocate<int32_t>(int64_t(p) + 1);
  sweep.point_count = p;
  sweep.lower_chains = memory.Allocate<Chain>(int64_t(p) + 1);
  sweep.upper_chains = memory.Allocate<Chain>(int64_t(p) + 1);
  sweep.node_capacity = int64_t(p) / 2 + 64;  // chains stay short; the pool grows when needed
  sweep.nodes = memory.Allocate<ChainNode>(sweep.node_capacity);
  sweep.pushes_left = 64 * int64_t(p) + 1024;
  sweep.triangle_capacity = 2 * p < kTriangulateMaxTriangles ? 2 * p : kTriangulateMaxTriangles;
  sweep.triangles = memory.Allocate<Triangle>(sweep.triangle_capacity);
  if (!sweep.regions || !sweep.order || !sweep.placed || !sweep.lower_chains || !sweep.upper_chains || !sweep.nodes ||
      !sweep.triangles)
    return false;
  if (!sweep.Run(events, event_count) || sweep.triangle_count == 0) return false;
  memory.Release(events);
  memory.Release(sweep.nodes);
  memory.Release(sweep.placed);
  memory.Release(sweep.order);
  memory.Release(sweep.regions);

  Mesh mesh = {sweep.triangles, nullptr, nullptr, sweep.triangle_count};
  mesh.neighbour = memory.Allocate<int32_t[3]>(mesh.count);
  mesh.constraint = memory.Allocate<uint8_t[3]>(mesh.count);
  if (!mesh.neighbour || !mesh.constraint) return false;
  if (!BuildNeighbours(memory, mesh, outline, p)) return false;
  if (!CoversOnce(memory, mesh, points, outline, p)) return false;
  int8_t* label = memory.Allocate<int8_t>(mesh.count);
  if (!label || !LabelInside(memory, mesh, label)) return false;
  if (!DelaunayFlips(memory, mesh, label, points, p)) return false;

  // Inside triangles from their smallest point number (orientation kept), sorted: counted out by the
  // smallest number, then each point's few triangles sorted among themselves.
  uint64_t* keys = memory.Allocate<uint64_t>(mesh.count);
  uint64_t* inside = memory.Allocate<uint64_t>(mesh.count);
  int32_t* first = memory.Allocate<int32_t>(int64_t(p) + 1);
  if (!keys || !inside || !first) return false;
  FillBytes(first, 0, (uint64_t(p) + 1) * 4);
  int32_t inside_count = 0;
  for (int32_t t = 0; t < mesh.count; ++t) {
    if (label[t] != -1) continue;
    const int32_t* v = mesh.triangles[t].v;
    const int smallest = v[0] <= v[1] && v[0] <= v[2] ? 0 : v[1] <= v[2] ? 1 : 2;
    const uint64_t a = uint16_t(v[smallest]), b = uint16_t(v[(smallest + 1) % 3]), c = uint16_t(v[(smallest + 2) % 3]);
    keys[inside_count++] = a << 32 | b << 16 | c;
    ++first[a + 1];
  }
  for (int32_t v = 0; v < p; ++v)
    first[v + 1] += first[v];
  for (int32_t i = 0; i < inside_count; ++i)
    inside[first[keys[i] >> 32]++] = keys[i];
  for (int32_t v = 0, begin = 0; v < p; begin = first[v++]) {
    const int32_t size = first[v] - begin;
    if (size > 16)
      Introsort(inside + begin, size, WideKey{});
    else if (size > 1)
      introsort::InsertionSort(inside, begin, first[v] - 1, WideKey{});
  }

  result.indices = memory.Allocate<int32_t>(int64_t(inside_count) * 3);
  if (!result.indices) return false;
  int32_t largest = 0;
  for (int32_t t = 0; t < inside_count; ++t) {
    const int32_t i0 = int32_t(inside[t] >> 32), i1 = int32_t(inside[t] >> 16 & 0xffff),
                  i2 = int32_t(inside[t] & 0xffff);
    if (i0 == i1 || i1 == i2 || i0 == i2) continue;
    result.indices[result.index_count++] = i0;
    result.indices[result.index_count++] = i2;
    result.indices[result.index_count++] = i1;
    largest = i1 > largest ? i1 : largest;
    largest = i2 > largest ? i2 : largest;
  }
  result.copied = largest > 0 ? largest + 1 : 0;
  return true;
}

}  // namespace

void PolygonTriangulateJob(const ArrayView* vertex_view, const ArrayView* index_view, const ArrayView* edge_view,
                           ArrayView* out_vertices, ArrayView* out_indices, int32_t* out_first_index,
                           int32_t* out_index_count) {
  const int64_t n = ViewLength(vertex_view);
  const int64_t m = ViewLength(index_view);
  const int32_t edge_count = ViewLength(edge_view);
  const auto* vertices = n > 0 ? ViewElements<ShapeVertex>(vertex_view) : nullptr;
  const auto* indices = m > 0 ? ViewElements<int32_t>(index_view) : nullptr;
  const auto* edges = edge_count > 0 ? ViewElements<Edge>(edge_view) : nullptr;
  Workspace memory;
  Result result;
  const bool in_limits = edges && edge_count >= kTriangulateMinEdges && edge_count <= kTriangulateMaxEdges;
  if (!in_limits || !Triangulate(memory, vertices, n, edges, edge_count, result)) result = Result{};
  const int64_t c = result.copied;
  const int64_t k = result.index_count;

  // Recover the points of the copied vertices from the input (point i is vertex i).
  AllocateOutput(out_vertices, n + c, sizeof(ShapeVertex), false);  // every byte is written below
  auto* vertex_out = static_cast<ShapeVertex*>(out_vertices->elements);
  if (n > 0) CopyBytes(vertex_out, vertices, uint64_t(n) * sizeof(ShapeVertex));
  for (int64_t i = 0; i < c; ++i)
    vertex_out[n + i] = {vertices[i].x, vertices[i].y, 0.0f, -1.0f, 0, 0, 0};

  AllocateOutput(out_indices, m + k, 4, false);
  auto* index_out = static_cast<int32_t*>(out_indices->elements);
  if (m > 0) CopyBytes(index_out, indices, uint64_t(m) * 4);
  for (int64_t i = 0; i < k; ++i)
    index_out[m + i] = int32_t(result.indices[i] + n);
  *out_first_index = int32_t(m);
  *out_index_count = int32_t(k);
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(PolygonTriangulateJob)
