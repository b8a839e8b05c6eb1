// PolygonTriangulateJob: fills closed 2D outlines with triangles. A left-to-right sweep
// triangulates the convex hull of the outline points while keeping every outline edge, Delaunay
// flips improve it without touching outline edges, and a flood fill that counts outline crossings
// from the outside keeps the triangles inside by the even-odd rule.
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

constexpr float kSideEpsilon = 0x1p-53f;

// Side of p against the directed segment a -> b, in float32 and in this order; below 0 means p lies
// to the left of the direction (above the segment when a.x < b.x). Values this small count as 0.
inline float Side(Point2 p, Point2 a, Point2 b) {
  const float v = (p.x - b.x) * (b.y - a.y) - (p.y - b.y) * (b.x - a.x);
  return (v < kSideEpsilon && v > -kSideEpsilon) ? 0.0f : v;
}

// The same product for a point p against the segment from b to a, written from the other end.
inline float SideFrom(Point2 p, Point2 a, Point2 b) {
  const float v = (p.x - a.x) * (a.y - b.y) - (p.y - a.y) * (a.x - b.x);
  return (v < kSideEpsilon && v > -kSideEpsilon) ? 0.0f : v;
}

inline double SquareRoot(double v) { return __builtin_sqrt(v); }  // one instruction, no library call

// True when d lies inside the circle through a, b and c by more than the flip tolerance.
bool InsideCircle(Point2 a, Point2 b, Point2 c, Point2 d) {
  const double bx = double(b.x) - a.x, by = double(b.y) - a.y;
  const double cx = double(c.x) - a.x, cy = double(c.y) - a.y;
  const double dx = double(d.x) - a.x, dy = double(d.y) - a.y;
  const double det = 2.0 * (bx * cy - by * cx);
  const double b2 = bx * bx + by * by, c2 = cx * cx + cy * cy;
  const double ux = (cy * b2 - by * c2) / det;
  const double uy = (bx * c2 - cx * b2) / det;
  const double to_a = SquareRoot(ux * ux + uy * uy);
  const double to_d = SquareRoot((ux - dx) * (ux - dx) + (uy - dy) * (uy - dy));
  return to_a - to_d > 0.00001;  // false for collinear points (the centre is not finite)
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

// Orders events: an introsort of (x, y) as one 64-bit key, then the full comparison inside each run
// of events at one point (a point event and the few edges that meet there). The order is total,
// ties ending at the point or edge number, so no stability is needed.
inline uint32_t SortableBits(float v) {
  uint32_t bits;
  const float canonical = v == 0.0f ? 0.0f : v;  // -0 and +0 compare equal
  CopyBytes(&bits, &canonical, 4);
  return bits & 0x80000000u ? ~bits : bits | 0x80000000u;
}

struct EventSlot {
  uint64_t key;
  int64_t event;  // the point number
};
struct EventSlotKey {
  uint64_t operator()(const EventSlot& slot) const { return slot.key; }
};

// Writes the events in sweep order and returns their number (-1 when memory is refused). Only the
// points are sorted, by (x, y) as one 64-bit key; the events at one position (its points and the
// non-vertical edges that start or end there) are then ordered among themselves.
int64_t OrderedEvents(Workspace& memory, const Point2* points, const Edge* edges, int32_t p, SweepEvent* events) {
  EventSlot* order = memory.Allocate<EventSlot>(p);
  int32_t* incoming_first = memory.Allocate<int32_t>(int64_t(p) + 1);
  int32_t* incoming = memory.Allocate<int32_t>(p);  // edge numbers grouped by their second end
  int32_t* outgoing = memory.Allocate<int32_t>(p);  // the edge each point starts
  if (!order || !incoming_first || !incoming || !outgoing) return -1;
  FillBytes(incoming_first, 0, (uint64_t(p) + 1) * 4);
  for (int32_t k = 0; k < p; ++k) {
    outgoing[edges[k].a] = k;
    ++incoming_first[edges[k].b + 1];
  }
  for (int32_t v = 0; v < p; ++v)
    incoming_first[v + 1] += incoming_first[v];
  for (int32_t k = 0; k < p; ++k)
    incoming[incoming_first[edges[k].b]++] = k;
  for (int32_t v = p; v > 0; --v)
    incoming_first[v] = incoming_first[v - 1];
  incoming_first[0] = 0;

  for (int32_t i = 0; i < p; ++i)
    order[i] = {uint64_t(SortableBits(points[i].x)) << 32 | SortableBits(points[i].y), i};
  Introsort(order, p, EventSlotKey{});

  int64_t count = 0;
  auto add_edge = [&](int32_t v, int32_t k) {
    const int32_t other = edges[k].a == v ? edges[k].b : edges[k].a;
    if (points[other].x == points[v].x) return;  // vertical: no events
    events[count++] = {points[v], points[other], k, points[v].x < points[other].x ? kEdgeStart : kEdgeEnd};
  };
  for (int32_t run = 0; run < p;) {
    int32_t end = run + 1;
    while (end < p && order[end].key == order[run].key)
      ++end;
    const int64_t first = count;
    for (int32_t i = run; i < end; ++i) {
      const int32_t v = int32_t(order[i].event);
      events[count++] = {points[v], {0.0f, 0.0f}, v, kPointEvent};
      add_edge(v, outgoing[v]);
      for (int32_t g = incoming_first[v]; g < incoming_first[v + 1]; ++g)
        add_edge(v, incoming[g]);
    }
    for (int64_t i = first + 1; i < count; ++i) {  // insertion sort of the position's events
      const SweepEvent e = events[i];
      int64_t j = i;
      for (; j > first && EventBefore(e, events[j - 1]); --j)
        events[j] = events[j - 1];
      events[j] = e;
    }
    run = end;
  }
  memory.Release(outgoing);
  memory.Release(incoming);
  memory.Release(incoming_first);
  memory.Release(order);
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

// The part of the plane between two outline edges at the sweep line: bounded below by the segment
// a -> b of edge `edge` (-1 for the first region, which lies below everything).
struct SweepRegion {
  Point2 a;
  Point2 b;
  int32_t edge;
  Chain lower;
  Chain upper;
};

struct Triangle {
  int32_t v[3];
};

struct Sweep {
  Workspace& memory;
  const Point2* points;
  SweepRegion* regions = nullptr;
  int32_t region_count = 0;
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

  bool AddPoint(const SweepEvent& event) {
    const Point2 p = event.a;
    const int32_t v = event.index;
    // r1: the last region with p above its lower segment; r2: the first with p below it.
    int32_t lo = 0, hi = region_count;
    while (lo < hi) {
      const int32_t mid = lo + (hi - lo) / 2;
      if (Side(p, regions[mid].a, regions[mid].b) < 0.0f)
        lo = mid + 1;
      else
        hi = mid;
    }
    const int32_t r1 = lo - 1;
    if (r1 < 0) return false;
    hi = region_count;
    while (lo < hi) {
      const int32_t mid = lo + (hi - lo) / 2;
      if (Side(p, regions[mid].a, regions[mid].b) > 0.0f)
        hi = mid;
      else
        lo = mid + 1;
    }
    const int32_t r2 = lo;
    for (int32_t r = r1; r < r2; ++r) {
      Chain& lower = regions[r].lower;
      while (lower.count >= 2 && Side(p, points[SecondLast(lower)], points[Last(lower)]) > 0.0f) {
        if (!Store(Last(lower), SecondLast(lower), v)) return false;
        Pop(lower);
      }
      if (!Push(lower, v)) return false;
      Chain& upper = regions[r].upper;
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
  static float Compare(const SweepRegion& region, Point2 a, Point2 b, int32_t edge) {
    float x = a.x > region.a.x ? Side(a, region.a, region.b) : SideFrom(region.a, a, b);
    if (x == 0.0f) x = b.x < region.b.x ? Side(b, region.a, region.b) : SideFrom(region.b, a, b);
    if (x == 0.0f) x = float(region.edge - edge);
    return x;
  }

  bool StartEdge(const SweepEvent& event) {
    int32_t lo = 0, hi = region_count;
    while (lo < hi) {
      const int32_t mid = lo + (hi - lo) / 2;
      if (Compare(regions[mid], event.a, event.b, event.index) <= 0.0f)
        lo = mid + 1;
      else
        hi = mid;
    }
    const int32_t r = lo - 1;
    if (r < 0 || region_count == region_capacity) return false;
    SweepRegion& below = regions[r];
    if (below.upper.count == 0) return false;
    const int32_t g = Last(below.upper);
    SweepRegion inserted = {event.a, event.b, event.index, {-1, 0}, below.upper};
    below.upper = {-1, 0};
    if (!Push(below.upper, g) || !Push(inserted.lower, g)) return false;
    for (int32_t i = region_count; i > r + 1; --i)
      regions[i] = regions[i - 1];
    regions[r + 1] = inserted;
    ++region_count;
    return true;
  }

  bool EndEdge(const SweepEvent& event) {
    // event.a is the right end, event.b the left end: compare as the edge from b to a.
    int32_t lo = 0, hi = region_count - 1, found = -1;
    while (lo <= hi) {
      const int32_t mid = lo + (hi - lo) / 2;
      const float x = Compare(regions[mid], event.b, event.a, event.index);
      if (x == 0.0f) {
        found = mid;
        break;
      }
      if (x < 0.0f)
        lo = mid + 1;
      else
        hi = mid - 1;
    }
    if (found <= 0) return false;  // region 0 belongs to no edge
    SweepRegion& below = regions[found - 1];
    Clear(below.upper);
    Clear(regions[found].lower);
    below.upper = regions[found].upper;
    for (int32_t i = found; i + 1 < region_count; ++i)
      regions[i] = regions[i + 1];
    --region_count;
    return true;
  }

  bool Run(const SweepEvent* events, int64_t event_count) {
    const float x0 = events[0].a.x;
    const float xm = x0 - ((x0 < 0.0f ? -x0 : x0) + 1.0f) * 0x1p-16f;
    regions[0] = {{xm, 1.0f}, {xm, 0.0f}, -1, {-1, 0}, {-1, 0}};
    region_count = 1;
    for (int64_t i = 0; i < event_count; ++i) {
      const SweepEvent& event = events[i];
      const bool ok = event.kind == kPointEvent  ? AddPoint(event)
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

struct WideKey {
  uint64_t operator()(uint64_t k) const { return k; }
};

// Links every triangle edge to the triangle holding the reversed edge, through an open-addressing
// table of edge slots (3t + i: at most 65534 with 21845 triangles, so 0xffff marks a free entry)
// hashed by the directed edge, and marks outline edges: every point starts exactly one outline edge
// (outline_next[a] = b), so (a, b) is an outline edge when one of its ends leads to the other.
bool BuildNeighbours(Workspace& memory, Mesh& mesh, const int32_t* outline_next) {
  const int64_t edges = int64_t(mesh.count) * 3;
  int64_t size = 64;
  while (size < 2 * edges)
    size *= 2;
  const uint32_t mask = uint32_t(size - 1);
  uint16_t* table = memory.Allocate<uint16_t>(size);
  if (!table) return false;
  FillBytes(table, 0xff, uint64_t(size) * 2);
  const Triangle* triangles = mesh.triangles;
  auto start_of = [&](uint32_t slot) { return triangles[slot / 3].v[slot % 3]; };
  auto end_of = [&](uint32_t slot) { return triangles[slot / 3].v[(slot % 3 + 1) % 3]; };
  auto home = [&](int32_t a, int32_t b) {
    return uint32_t((uint64_t(uint32_t(a) << 16 | uint32_t(b)) * 0x9e3779b97f4a7c15ull) >> 32) & mask;
  };
  for (uint32_t slot = 0; slot < uint32_t(edges); ++slot) {
    uint32_t at = home(start_of(slot), end_of(slot));
    while (table[at] != 0xffff)
      at = (at + 1) & mask;
    table[at] = uint16_t(slot);
  }
  for (int32_t t = 0; t < mesh.count; ++t) {
    for (int i = 0; i < 3; ++i) {
      const int32_t a = triangles[t].v[i], b = triangles[t].v[(i + 1) % 3];
      int32_t across = -1;
      for (uint32_t at = home(b, a); table[at] != 0xffff; at = (at + 1) & mask) {
        if (start_of(table[at]) == b && end_of(table[at]) == a) {
          across = table[at] / 3;
          break;
        }
      }
      mesh.neighbour[t][i] = across;
      mesh.constraint[t][i] = outline_next[a] == b || outline_next[b] == a ? 1 : 0;
    }
  }
  memory.Release(table);
  return true;
}

// The local edge of triangle t that runs from a to b, or -1.
inline int EdgeOf(const Triangle& t, int32_t a, int32_t b) {
  for (int i = 0; i < 3; ++i) {
    if (t.v[i] == a && t.v[(i + 1) % 3] == b) return i;
  }
  return -1;
}

struct FlipItem {
  int32_t triangle;
  int32_t u;
  int32_t q;
};

bool DelaunayFlips(Workspace& memory, Mesh& mesh, const Point2* points, int64_t point_count) {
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
    stack[size++] = {t, mesh.triangles[t].v[i], mesh.triangles[t].v[(i + 1) % 3]};
    return true;
  };
  for (int32_t t = 0; t < mesh.count; ++t) {
    for (int i = 0; i < 3; ++i) {
      if (mesh.triangles[t].v[i] < mesh.triangles[t].v[(i + 1) % 3] && !push(t, i)) return false;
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
    const int32_t o = mesh.triangles[t].v[(i + 2) % 3];
    const int32_t n = mesh.triangles[s].v[(j + 2) % 3];
    if (!InsideCircle(points[u], points[q], points[n], points[o])) continue;
    if (--budget <= 0) return false;

    // (u, q, o) and (q, u, n) become (u, n, o) and (q, o, n).
    const int32_t across_qo = mesh.neighbour[t][(i + 1) % 3], across_ou = mesh.neighbour[t][(i + 2) % 3];
    const int32_t across_un = mesh.neighbour[s][(j + 1) % 3], across_nq = mesh.neighbour[s][(j + 2) % 3];
    const uint8_t fixed_qo = mesh.constraint[t][(i + 1) % 3], fixed_ou = mesh.constraint[t][(i + 2) % 3];
    const uint8_t fixed_un = mesh.constraint[s][(j + 1) % 3], fixed_nq = mesh.constraint[s][(j + 2) % 3];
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
  int8_t sign = 1;
  while (current_size > 0 || waiting_size > 0) {
    while (current_size > 0) {
      const int32_t t = current[--current_size];
      if (label[t] != 0) continue;
      label[t] = sign;
      for (int i = 0; i < 3; ++i) {
        const int32_t s = mesh.neighbour[t][i];
        if (s < 0 || label[s] != 0) continue;
        if (mesh.constraint[t][i])
          waiting[waiting_size++] = s;
        else
          current[current_size++] = s;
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

  // Events: every point, and a start and an end for each edge that is not vertical.
  SweepEvent* events = memory.Allocate<SweepEvent>(int64_t(p) + 2 * int64_t(e));
  if (!events) return false;
  const int64_t event_count = OrderedEvents(memory, points, edges, p, events);
  if (event_count < 0) return false;

  Sweep sweep{memory, points};
  sweep.region_capacity = e + 2;
  sweep.regions = memory.Allocate<SweepRegion>(sweep.region_capacity);
  sweep.node_capacity = int64_t(p) / 2 + 64;  // chains stay short; the pool grows when needed
  sweep.nodes = memory.Allocate<ChainNode>(sweep.node_capacity);
  sweep.pushes_left = 64 * int64_t(p) + 1024;
  sweep.triangle_capacity = 2 * p < kTriangulateMaxTriangles ? 2 * p : kTriangulateMaxTriangles;
  sweep.triangles = memory.Allocate<Triangle>(sweep.triangle_capacity);
  if (!sweep.regions || !sweep.nodes || !sweep.triangles) return false;
  if (!sweep.Run(events, event_count) || sweep.triangle_count == 0) return false;
  memory.Release(events);
  memory.Release(sweep.nodes);
  memory.Release(sweep.regions);

  int32_t* outline_next = memory.Allocate<int32_t>(p);
  if (!outline_next) return false;
  for (int32_t k = 0; k < e; ++k)
    outline_next[edges[k].a] = edges[k].b;

  Mesh mesh = {sweep.triangles, nullptr, nullptr, sweep.triangle_count};
  mesh.neighbour = memory.Allocate<int32_t[3]>(mesh.count);
  mesh.constraint = memory.Allocate<uint8_t[3]>(mesh.count);
  if (!mesh.neighbour || !mesh.constraint) return false;
  if (!BuildNeighbours(memory, mesh, outline_next)) return false;
  if (!DelaunayFlips(memory, mesh, points, p)) return false;

  int8_t* label = memory.Allocate<int8_t>(mesh.count);
  if (!label || !LabelInside(memory, mesh, label)) return false;

  // Inside triangles from their smallest point number (orientation kept), sorted.
  uint64_t* inside = memory.Allocate<uint64_t>(mesh.count);
  if (!inside) return false;
  int32_t inside_count = 0;
  for (int32_t t = 0; t < mesh.count; ++t) {
    if (label[t] != -1) continue;
    const int32_t* v = mesh.triangles[t].v;
    const int first = v[0] <= v[1] && v[0] <= v[2] ? 0 : v[1] <= v[2] ? 1 : 2;
    const uint64_t a = uint16_t(v[first]), b = uint16_t(v[(first + 1) % 3]), c = uint16_t(v[(first + 2) % 3]);
    inside[inside_count++] = a << 32 | b << 16 | c;
  }
  Introsort(inside, inside_count, WideKey{});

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

void PolygonTriangulateJob(const ShapeVertex* vertices, int32_t vertex_count, const int32_t* indices,
                           int32_t index_count, const Edge* edges, int32_t edge_count, ArrayView* out_vertices,
                           ArrayView* out_indices, int32_t* out_first_index, int32_t* out_index_count) {
  const int64_t n = vertices && vertex_count > 0 ? vertex_count : 0;
  const int64_t m = indices && index_count > 0 ? index_count : 0;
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
