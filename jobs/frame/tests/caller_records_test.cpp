// The single-call jobs as a caller lays out their job records, written without the job headers:
// every job record is declared here with its offsets (the runtime records it holds are in
// caller_side.h), placed so that its last byte is the last readable byte before a no-access page,
// and passed to the built library. A job that reads past its record faults; a job that reads a
// field at another offset gets a different result.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <type_traits>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "caller_side.h"
#include "engine.h"
#include "library_fixture.h"
#include "polygon2d.h"

namespace ks::engine::caller {
namespace {

// ---------------------------------------------------------------------------------------------
// The shared allocator table.

struct AllocatorTableEntry {
  // Start writes one entry at index kTableIndex with the recorder's static Try and the recorder as
  // its state, so the library calls Try with that state for that allocator index.
  TryFunction try_function;
  void* state;
};
// The table is indexed as an array of these entries, so the 16-byte stride (a function pointer
// then a data pointer on a 64-bit target) decides where entry kTableIndex lands, at byte 1600.
static_assert(sizeof(AllocatorTableEntry) == 16);
// Start passes this key to SharedMemory with a second argument of 0 to reach the shared allocator
// table.
constexpr uint64_t kTableKeyLow = 0xcfaedc9a025d2d49ull;

// ---------------------------------------------------------------------------------------------
// Guard pages: a record copied so that it ends where a no-access page begins.

class GuardedBlock {
 public:
  // The readable part is the size rounded up to whole pages, and one more page follows it. For a
  // 20-byte record with 4096-byte pages, readable_ is 4096, the mapping is 8192 bytes, and data()
  // is base_ + 4076.
  explicit GuardedBlock(size_t size) : size_(size) {
    const size_t page = PageSize();
    readable_ = (size + page - 1) / page * page;
    // A zero size still maps one readable page. data() is then base_ + readable_, the first byte
    // of the no-access page, so any access through it faults.
    if (readable_ == 0) readable_ = page;
#ifdef _WIN32
    // Reserves and commits the readable pages and the guard page as one region, so the guard page
    // directly follows the last readable byte.
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, readable_ + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    // Only the last page is made no-access, and only when the region was obtained.
    if (base_) VirtualProtect(base_ + readable_, page, PAGE_NOACCESS, &old);
#else
    // One anonymous private mapping covers the readable pages plus the guard page, so the two are
    // contiguous.
    void* mapped = mmap(nullptr, readable_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = mapped == MAP_FAILED ? nullptr : static_cast<uint8_t*>(mapped);
    // Only the trailing page loses all access. The readable pages keep read and write, because
    // jobs write their results back into the records.
    if (base_) mprotect(base_ + readable_, page, PROT_NONE);
#endif
  }
  // With a null base_ nothing was mapped, so there is nothing to release.
  ~GuardedBlock() {
    if (!base_) return;
#ifdef _WIN32
    // MEM_RELEASE needs a size of 0 and the base returned by VirtualAlloc, and it frees the guard
    // page along with the rest.
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    // munmap is given the same length that mmap mapped, so the guard page is unmapped too.
    munmap(base_, readable_ + PageSize());
#endif
  }
  // Copies would share base_ and each would unmap it, so the type cannot be copied.
  GuardedBlock(const GuardedBlock&) = delete;
  GuardedBlock& operator=(const GuardedBlock&) = delete;

  // The first of `size` bytes that end at the no-access page.
  uint8_t* data() const { return base_ + readable_ - size_; }

 private:
  // Queried on each call, both in the constructor and in the destructor.
  static size_t PageSize() {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
  }
  // The caller's byte count. data() subtracts it from the end of the readable pages.
  size_t size_;
  // The readable bytes before the guard page, always a nonzero multiple of the page size.
  size_t readable_ = 0;
  uint8_t* base_ = nullptr;
};

// A job record held at the end of a guarded page: `extent` is how many of its bytes the caller
// supplies (its size, or less where the record ends with padding the engine need not supply).
template <typename Record>
class Guarded {
 public:
  // The record keeps the engine's 8-byte alignment: bytes after `extent` up to the next multiple
  // of 8 hold the gap byte of Poisoned.
  explicit Guarded(const Record& record, size_t extent = sizeof(Record))
      : block_((extent + 7) / 8 * 8), extent_(extent) {
    // The poison fill covers the whole 8-rounded block before the copy. With an extent of 12, the
    // block is 16 bytes, bytes 12 to 15 hold 0xa5, and byte 15 is the last readable one.
    std::memset(block_.data(), 0xa5, (extent + 7) / 8 * 8);
    // Only `extent` bytes come from the record, so trailing padding the engine need not supply
    // keeps the poison byte and is never taken from the caller's struct.
    std::memcpy(block_.data(), &record, extent);
  }
  void* data() { return block_.data(); }
  // Returns what the job left in the guarded bytes, so tests see the fields a job wrote back into
  // its record.
  Record Read() const {
    Record record;
    // Bytes past extent_ come back as zero rather than left unset, so a whole-record memcmp
    // against zero is well defined.
    std::memset(&record, 0, sizeof(record));
    std::memcpy(&record, block_.data(), extent_);
    return record;
  }

 private:
  // Holds exactly the 8-rounded extent, so a read past that rounded end reaches the no-access
  // page.
  GuardedBlock block_;
  // How many bytes Read copies back.
  size_t extent_;
};

// An array at the end of a guarded page, so that a write or read past its last element faults.
template <typename T>
class GuardedArray {
 public:
  // The block is sized for at least one element, so an empty array still has a mapping.
  explicit GuardedArray(std::vector<T> values)
      : block_(std::max<size_t>(values.size(), 1) * sizeof(T)), count_(values.size()) {
    // Nothing is copied for an empty vector, so values.data() is never read then.
    if (count_) std::memcpy(block_.data(), values.data(), count_ * sizeof(T));
  }
  // For an empty array the pointer is one element past the block's start, which is exactly the
  // no-access page, so a job that touches an empty array faults. With T = int32_t, the block is 4
  // bytes and data() returns block start + 4.
  T* data() const { return reinterpret_cast<T*>(block_.data() + (count_ ? 0 : sizeof(T))); }
  // Reads the current contents, so a test sees what a job wrote in place.
  std::vector<T> values() const {
    std::vector<T> out(count_);
    if (count_) std::memcpy(out.data(), block_.data(), count_ * sizeof(T));
    return out;
  }
  // The length is narrowed to int32_t. The allocator defaults to 0, which the test arrays use
  // because the guard pages belong to the test, not to any engine allocator.
  ArrayView View(int32_t allocator = 0) const { return {data(), static_cast<int32_t>(count_), allocator}; }

 private:
  GuardedBlock block_;
  size_t count_;
};

// Gaps between named fields hold this byte, so a job that reads a gap sees a value no field has.
template <typename Record>
Record Poisoned() {
  Record record;
  // The fill goes through void* and covers padding as well as fields, so every byte a test does
  // not assign afterwards is 0xa5.
  std::memset(static_cast<void*>(&record), 0xa5, sizeof(record));
  return record;
}

// ---------------------------------------------------------------------------------------------
// The engine, the library and a recording table allocator.

// Allocator index kTableIndex (version kTableVersion) in the shared table: frees are recorded and
// not released (so the records stay readable), allocations come from the C runtime and report
// `extra_items` more items than asked for.
constexpr uint16_t kTableIndex = 100;
// The table allocator's version, packed with kTableIndex into the word that jobs are given.
constexpr uint16_t kTableVersion = 7;
// The version goes in the high 16 bits and the index in the low 16: 7 << 16 | 100 = 458852. Tests
// also pass a bare 4, meaning index 4 with version 0.
constexpr uint32_t kTableWord = uint32_t{kTableVersion} << 16 | kTableIndex;

// Every request the table allocator receives is kept in `requests` in arrival order, and tests
// compare it with the frees they expect.
struct TableRecorder {
  // Holds copies taken when Try was entered, before Try fills in pointer and allocated_items for
  // an allocation.
  std::vector<BlockRequest> requests;
  // Only blocks this recorder itself allocated. The destructor releases these and nothing else.
  std::vector<void*> allocated;
  // Added to each allocation's item count. The deferred-array test sets 2, so a request for 3
  // items reports 5 allocated.
  int32_t extra_items = 0;
  // Freed blocks are only recorded, so the memory they name (often test locals) stays readable
  // after a dispose job runs.
  ~TableRecorder() {
    for (void* block : allocated)
      AlignedFree(block);
  }
  // A request with a null pointer and a positive count is an allocation. Any other request is
  // recorded and left as is. Try returns 0 in both cases.
  static int32_t Try(void* state, BlockRequest* request) {
    auto* self = static_cast<TableRecorder*>(state);
    self->requests.push_back(*request);
    if (request->pointer == nullptr && request->count > 0) {
      // With count 3 and extra_items 2, items is 5. At 24 bytes per item that is 120 bytes,
      // aligned to 64.
      const int32_t items = request->count + self->extra_items;
      // The product is taken in 64 bits, so a large item count times the item size cannot wrap in
      // 32 bits.
      request->pointer = AlignedAlloc(uint64_t(items) * uint64_t(request->bytes_per_item), 64);
      request->allocated_items = items;
      self->allocated.push_back(request->pointer);
    }
    return 0;
  }
};

// Wraps LibraryFixture so each test can run one library entry on a record and can reach the
// engine's tracked allocators and the recording table allocator.
class CallerRecords : public LibraryFixture {
 protected:
  // After the Polygon2DService (if any) is installed.
  void Start() {
    // Initialize runs first, since the shared table is read from the engine right after. Tests
    // that install a Polygon2DService construct it before calling Start.
    engine_->Initialize();
    auto* table = static_cast<AllocatorTableEntry*>(engine_->SharedMemory(kTableKeyLow, 0));
    ASSERT_NE(table, nullptr);
    // From here on, requests for allocator index 100 reach recorder_. The recorder must outlive
    // every job run in the test, which holds because it is a fixture member.
    table[kTableIndex] = {&TableRecorder::Try, &recorder_};
  }
  // gtest builds the streamed message only when the expectation fails, so front() is read only
  // when the error list is not empty.
  void TearDown() override {
    if (engine_) {
      EXPECT_TRUE(engine_->Errors().empty()) << engine_->Errors().front();
      const auto errors = engine_->allocators().Errors();
      EXPECT_TRUE(errors.empty()) << errors.front();
    }
  }

  // Runs a single-call entry with the record; fails the test on an abort.
  template <typename Result = void>
  Result Call(const char* job, void* record) {
    // Looks up the named single-call entry and calls it with the bare record pointer, giving it
    // the type Result(void*).
    auto entry = Entry<Result (*)(void*)>(job);
    if constexpr (std::is_void_v<Result>) {
      // Run returns an empty value when the job finishes and an abort with a message when it does
      // not. The message is streamed only on failure, so abort is dereferenced only when it is
      // set.
      const auto abort = engine_->Run([&] { entry(record); });
      EXPECT_FALSE(abort) << job << ": " << abort->message;
    } else {
      // Starts value-initialized, so a job that aborts before assigning leaves the caller with
      // zero.
      Result result{};
      const auto abort = engine_->Run([&] { result = entry(record); });
      EXPECT_FALSE(abort) << job << ": " << abort->message;
      return result;
    }
  }

  // Blocks from here are tracked by the engine, so Live and Free can check and release them later.
  void* Allocate(uint64_t size, uint32_t alignment, uint32_t allocator) {
    return engine_->allocators().Allocate(size, alignment, allocator);
  }
  bool Live(const void* block) { return engine_->allocators().IsLive(block); }
  void FreeOutput(const ArrayView& view) {
    // A job may leave an output view with a null pointer, and that is skipped. Otherwise the block
    // is freed through the allocator index the job stored in the view.
    if (view.pointer) engine_->allocators().Free(view.pointer, uint32_t(view.allocator));
  }

  TableRecorder recorder_;
};

// Copies the view's elements for comparison, and a zero or negative length yields an empty vector.
template <typename T>
std::vector<T> ViewValues(const ArrayView& view) {
  std::vector<T> out(view.length > 0 ? size_t(view.length) : 0);
  if (!out.empty()) std::memcpy(out.data(), view.pointer, out.size() * sizeof(T));
  return out;
}

// A ConcurrentHashMapData with 32-bit keys (or `key_size`-byte keys) built by the caller; its
// storage block comes from tracked allocator 4, so a job may grow it.
class EngineMap {
 public:
  // Lays out values, keys, next and buckets in one allocator-4 block, each part rounded up to 64
  // bytes. With capacity 2, 4 buckets and 4-byte keys, each part is 64 bytes and the block is 256.
  EngineMap(Engine& engine, int32_t capacity, int32_t bucket_count, size_t key_size = 4)
      : engine_(engine), key_size_(key_size) {
    record_ = static_cast<ConcurrentHashMapData*>(AlignedAlloc(sizeof(ConcurrentHashMapData), 64));
    std::memset(record_, 0, sizeof(ConcurrentHashMapData));
    // Each head starts at -1, which marks an empty head.
    for (auto& line : record_->heads)
      line.head = -1;
    auto round = [](size_t bytes) { return (bytes + 63) / 64 * 64; };
    const size_t values = round(size_t(capacity) * 4), keys = round(size_t(capacity) * key_size),
                 next = round(size_t(capacity) * 4), buckets = round(size_t(bucket_count) * 4);
    // Taken from tracked allocator 4 so a job can free it or replace it when it grows the map. The
    // destructor frees whatever block `values` points to at that time.
    auto* block = static_cast<uint8_t*>(engine.allocators().Allocate(values + keys + next + buckets, 64, 4));
    // `values` is the block start, which is what the destructor and the growth checks depend on.
    map().values = block;
    map().keys = block + values;
    map().next = reinterpret_cast<int32_t*>(block + values + keys);
    map().buckets = reinterpret_cast<int32_t*>(block + values + keys + next);
    map().capacity = capacity;
    // The mask is bucket_count - 1, so bucket counts must be powers of two. For 4 buckets the mask
    // is 3.
    map().bucket_mask = bucket_count - 1;
    map().allocated = 0;
    // Every slot starts unlinked and every bucket empty, so a chain walk stops at -1.
    for (int32_t i = 0; i < capacity; ++i)
      map().next[i] = -1;
    for (int32_t i = 0; i < bucket_count; ++i)
      map().buckets[i] = -1;
  }
  ~EngineMap() {
    // Frees through `values`, the start of the storage block. InstanceWorld points `values` at its
    // own storage and puts the original back before this runs.
    engine_.allocators().Free(map().values, 4);
    // The record itself came from AlignedAlloc and never from an engine allocator.
    AlignedFree(record_);
  }
  ConcurrentHashMapData& map() { return *record_; }

  // Takes the next slot and pushes it onto the front of its bucket's chain. Nothing checks for an
  // existing key, so adding a key twice gives two slots, and the newer one is found first.
  void Add(const void* key, int32_t value, uint32_t bucket) {
    const int32_t s = map().allocated++;
    std::memcpy(static_cast<uint8_t*>(map().keys) + size_t(s) * key_size_, key, key_size_);
    static_cast<int32_t*>(map().values)[s] = value;
    // The hash is masked to a bucket. With mask 3, hash 13 lands in bucket 1.
    int32_t& first = map().buckets[bucket & uint32_t(map().bucket_mask)];
    map().next[s] = first;
    // The new slot becomes the head, so chains run from newest to oldest. Renderer 55 added with
    // 10 and then 12 walks 12 first.
    first = s;
  }
  // The key is its own hash, for jobs that bucket a key by its value.
  void AddIdentity(int32_t key, int32_t value) { Add(&key, value, uint32_t(key)); }
  // Buckets by JenkinsHash32. A job finds these entries only if it hashes keys the same way.
  void AddJenkins(int32_t key, int32_t value) { Add(&key, value, JenkinsHash32(uint32_t(key))); }

  // The value of a 32-bit key by the chain walk, or nullopt.
  std::optional<int32_t> Find(int32_t key, bool jenkins) {
    // A map with no entries answers nullopt without reading any bucket.
    if (map().allocated <= 0) return std::nullopt;
    const uint32_t bucket = (jenkins ? JenkinsHash32(uint32_t(key)) : uint32_t(key)) & uint32_t(map().bucket_mask);
    // The walk stops at -1 or at any slot outside [0, capacity), and it returns the first matching
    // slot in chain order.
    for (int32_t s = map().buckets[bucket]; s >= 0 && s < map().capacity; s = map().next[s]) {
      if (static_cast<int32_t*>(map().keys)[s] == key) return static_cast<int32_t*>(map().values)[s];
    }
    return std::nullopt;
  }

 private:
  Engine& engine_;
  size_t key_size_;
  ConcurrentHashMapData* record_;
};

// ---------------------------------------------------------------------------------------------
// 2D outlines and contours.

struct TriangleOutlineData {
  ArrayView indices;  // u16, three per triangle
  Edge* output;       // as many edges as there are boundary edges
};
// An ArrayView is 16 bytes, with a pointer first, so `output` sits at 16 and the record is 24
// bytes with no padding.
static_assert(sizeof(TriangleOutlineData) == 24 && offsetof(TriangleOutlineData, output) == 16);

struct EdgesToContoursData {
  ArrayView edges;
  ArrayView output;  // allocated by the job (allocator 4)
};
// Two views back to back: the job's result view starts at 16, and the job fills it in place.
static_assert(sizeof(EdgesToContoursData) == 32 && offsetof(EdgesToContoursData, output) == 16);

struct EdgeMapBuildData {
  ArrayView indices;  // u16, three per triangle
  ArrayView output;   // allocated by the job (allocator 4)
};
// Same layout as EdgesToContoursData: the input view at 0 and the output view at 16.
static_assert(sizeof(EdgeMapBuildData) == 32 && offsetof(EdgeMapBuildData, output) == 16);

// Two triangles that share the edge 1-2, so the outline has four boundary edges: 0-1, 1-3, 3-2 and
// 2-0.
const std::vector<uint16_t> kTwoTriangles = {0, 1, 2, 2, 1, 3};

// The output buffer ends at the guard page after exactly four edges, so a fifth write faults. The
// -7 fill shows any edge left unwritten.
TEST_F(CallerRecords, TriangleOutlineWritesTheBoundaryIntoTheCallersBuffer) {
  Start();
  GuardedArray<uint16_t> indices(kTwoTriangles);
  GuardedArray<Edge> output(std::vector<Edge>(4, Edge{-7, -7}));  // exactly the boundary edges
  Guarded<TriangleOutlineData> record({indices.View(), output.data()});
  EXPECT_EQ(Call<int32_t>("TriangleOutlineJob", record.data()), 4);
  // The boundary edges, each in the winding order of its own triangle.
  EXPECT_EQ(output.values(), (std::vector<Edge>{{0, 1}, {1, 3}, {3, 2}, {2, 0}}));
}

// The edges arrive shuffled and form two loops, a square and a two-edge loop. The job returns them
// chained so each edge starts where the previous one ended.
TEST_F(CallerRecords, EdgesToContoursHandsOverItsOutputInTheRecord) {
  Start();
  GuardedArray<Edge> edges({{0, 1}, {2, 3}, {1, 2}, {3, 0}, {4, 5}, {5, 4}});
  // The output view is null with length 0. The job allocates it and writes it back into the record
  // at byte 16.
  Guarded<EdgesToContoursData> record({edges.View(), {nullptr, 0, 0}});
  Call("EdgesToContoursJob", record.data());
  const EdgesToContoursData after = record.Read();
  EXPECT_EQ(after.output.length, 6);
  EXPECT_EQ(after.output.allocator, 4);
  // The low 16 bits of a block's allocator word are its allocator index, here 4.
  EXPECT_EQ(engine_->allocators().Find(after.output.pointer).allocator_word & 0xffff, 4u);
  EXPECT_EQ(ViewValues<Edge>(after.output), (std::vector<Edge>{{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 4}}));
  FreeOutput(after.output);
}

// The same two triangles as the outline test, but the job allocates the result and the boundary
// edges come out in a different order.
TEST_F(CallerRecords, EdgeMapBuildHandsOverItsOutputInTheRecord) {
  Start();
  GuardedArray<uint16_t> indices(kTwoTriangles);
  Guarded<EdgeMapBuildData> record({indices.View(), {nullptr, 0, 0}});
  Call("EdgeMapBuildJob", record.data());
  const EdgeMapBuildData after = record.Read();
  EXPECT_EQ(after.output.length, 4);
  EXPECT_EQ(ViewValues<Edge>(after.output), (std::vector<Edge>{{3, 2}, {2, 0}, {0, 1}, {1, 3}}));
  FreeOutput(after.output);
}

// ---------------------------------------------------------------------------------------------
// Polygon clipping and offsetting (the engine's clipper in its recording form: it answers with
// the paths it was given).

struct ShapeClipOffsetData {
  ArrayView positions;  // 12-byte points
  ArrayView edges;      // int32 pairs
  ArrayView starts;     // contour start list
  ArrayView flags;      // bit 0 = closed
  float distance;
  ArrayView out_vertices;
  ArrayView out_edges;
  ArrayView out_offsets;
};
// The float at 64 is followed by 4 padding bytes, so out_vertices starts at 72. Those padding
// bytes stay at 0xa5 because the test starts from Poisoned.
static_assert(sizeof(ShapeClipOffsetData) == 120 && offsetof(ShapeClipOffsetData, distance) == 64 &&
              offsetof(ShapeClipOffsetData, out_vertices) == 72 && offsetof(ShapeClipOffsetData, out_offsets) == 104);

struct TriangleUnionOutlineData {
  ArrayView positions;  // 12-byte points
  ArrayView indices;    // int32, three per triangle
  // Followed by 7 padding bytes, so out_vertices starts at 40.
  uint8_t flag;         // ignored
  ArrayView out_vertices;
  ArrayView out_edges;
  ArrayView out_offsets;
  ArrayView out_flags;
};
// flag at 32, then 7 gap bytes, then four output views from 40 to 104.
static_assert(sizeof(TriangleUnionOutlineData) == 104 && offsetof(TriangleUnionOutlineData, flag) == 32 &&
              offsetof(TriangleUnionOutlineData, out_vertices) == 40 &&
              offsetof(TriangleUnionOutlineData, out_flags) == 88);

// 12 bytes with no padding, matching the 12-byte points the position views hold.
struct Point3 {
  float x, y, z;
  bool operator==(const Point3&) const = default;
};

// The service is built before Start, so it is installed when the engine initializes. In recording
// mode it keeps each clip and offset call and answers with the paths it was given.
TEST_F(CallerRecords, ShapeClipOffsetReadsTheDistanceAfterTheFourInputs) {
  Polygon2DService polygons(*engine_, Polygon2DService::Mode::Recording);
  Start();
  // Every input z is 9, and the output vertex checked below has z 0.
  GuardedArray<Point3> positions({{0, 0, 9}, {4, 0, 9}, {4, 4, 9}, {0, 4, 9}});
  GuardedArray<Edge> edges({{0, 1}, {1, 2}, {2, 3}, {3, 0}});
  // A single contour starts at edge 0, and -1 follows the last start.
  GuardedArray<int32_t> starts({0, -1});
  GuardedArray<uint8_t> flags({1});
  auto data = Poisoned<ShapeClipOffsetData>();
  data.positions = positions.View();
  data.edges = edges.View();
  data.starts = starts.View();
  data.flags = flags.View();
  data.distance = 1.5f;
  // The job allocates all three outputs and writes their views back into the record.
  data.out_vertices = data.out_edges = data.out_offsets = {nullptr, 0, 0};
  Guarded<ShapeClipOffsetData> record(data);
  Call("ShapeClipOffsetJob", record.data());

  EXPECT_EQ(polygons.counts().clip_executes, 0);  // one closed path: no merge
  const auto offsets = polygons.OffsetCalls();
  ASSERT_EQ(offsets.size(), 1u);
  // The record's distance of 1.5 reaches the offset call as -1.5.
  EXPECT_EQ(offsets[0].delta, -1.5);
  // The four-point closed contour goes to the offset call as one path of 5 points, and the output
  // below has 5 vertices.
  EXPECT_EQ(offsets[0].input.paths.sizes, (std::vector<int32_t>{5}));
  const ShapeClipOffsetData after = record.Read();
  EXPECT_EQ(after.out_vertices.length, 5);
  EXPECT_EQ(ViewValues<Point3>(after.out_vertices)[2], (Point3{4, 4, 0}));
  // One closed loop over the five output vertices, with the last edge wrapping back to 0.
  EXPECT_EQ(ViewValues<Edge>(after.out_edges), (std::vector<Edge>{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 0}}));
  EXPECT_EQ(ViewValues<int32_t>(after.out_offsets), (std::vector<int32_t>{0}));
  FreeOutput(after.out_vertices);
  FreeOutput(after.out_edges);
  FreeOutput(after.out_offsets);
}

// Each triangle becomes its own 3-point path for one clip call, and the recording clipper returns
// both paths unchanged.
TEST_F(CallerRecords, TriangleUnionOutlineWritesItsFourOutputsAfterTheFlag) {
  Polygon2DService polygons(*engine_, Polygon2DService::Mode::Recording);
  Start();
  GuardedArray<Point3> positions({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}});
  GuardedArray<int32_t> indices({0, 1, 2, 2, 1, 3});
  auto data = Poisoned<TriangleUnionOutlineData>();
  data.positions = positions.View();
  data.indices = indices.View();
  data.flag = 1;
  data.out_vertices = data.out_edges = data.out_offsets = data.out_flags = {nullptr, 0, 0};
  Guarded<TriangleUnionOutlineData> record(data);
  Call("TriangleUnionOutlineJob", record.data());

  const auto clips = polygons.ClipCalls();
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].input.paths.sizes, (std::vector<int32_t>{3, 3}));
  // The record's flag is 1, yet the clip call sees 0.
  EXPECT_EQ(clips[0].flag, 0);
  const TriangleUnionOutlineData after = record.Read();
  // Path starts in the output vertex list: the first path at 0 and the second at 3.
  EXPECT_EQ(ViewValues<int32_t>(after.out_offsets), (std::vector<int32_t>{0, 3}));
  // Each path is closed by an edge from its last vertex back to its first: 2-0, then 0-1 and 1-2,
  // and the same shape offset by 3.
  EXPECT_EQ(ViewValues<Edge>(after.out_edges), (std::vector<Edge>{{2, 0}, {0, 1}, {1, 2}, {5, 3}, {3, 4}, {4, 5}}));
  EXPECT_EQ(ViewValues<uint8_t>(after.out_flags), (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(ViewValues<Point3>(after.out_vertices)[4], (Point3{1, 0, 0}));
  FreeOutput(after.out_vertices);
  FreeOutput(after.out_edges);
  FreeOutput(after.out_offsets);
  FreeOutput(after.out_flags);
}

// ---------------------------------------------------------------------------------------------
// Container dispose jobs. The containers live in table allocator kTableIndex, which records what
// is freed and releases nothing, so the records can be read afterwards.

struct WordedPointerData {  // pointer at 0, index u16 at 8, version u16 at 10
  // The container record the job disposes of.
  void* pointer;
  uint16_t index;
  uint16_t version;
};
// The record is 16 bytes, but the caller supplies 12, so the guarded block is 16 bytes and bytes
// 12 to 15 keep the poison value.
constexpr size_t kWordedPointerExtent = 12;
// The index and version that form the allocator word for freeing the container record.
static_assert(offsetof(WordedPointerData, index) == 8 && offsetof(WordedPointerData, version) == 10);

struct PointerData {  // pointer at 0
  void* pointer;
};
// Only 8 bytes are readable, so a job that reads a word at byte 8 faults.
static_assert(sizeof(PointerData) == 8);

// The allocator word is read as one 32-bit value at byte 8, not as two 16-bit halves.
struct WordData {  // pointer at 0, whole word at 8
  void* pointer;
  uint32_t word;
};
// Bytes 12 to 15 are padding the caller does not supply.
constexpr size_t kWordDataExtent = 12;
static_assert(offsetof(WordData, word) == 8);

// The bit array's own record, reached through WordedPointerData.pointer. Its buffer is freed
// through `word` at byte 16.
struct BitArrayRecord {
  void* buffer;
  int32_t length;
  int32_t unread;
  uint32_t word;
  uint32_t unread2;
};
static_assert(sizeof(BitArrayRecord) == 24 && offsetof(BitArrayRecord, word) == 16);

// The allocator index and version at bytes 8 and 10 free the holder, its nodes and the record
// itself.
struct QueueRecord {
  void* holder;
  uint16_t index;
  uint16_t version;
  uint32_t unread;
};
static_assert(sizeof(QueueRecord) == 16);

// index and version free the container, slot_heads lists the slots' first blocks, and `heads`
// describes the slot_heads block for the allocator.
struct BlockListContainer {
  uint16_t index;
  uint16_t version;
  uint32_t unread;
  void** slot_heads;
  int32_t slot_count;
  int32_t unread2;
  BlockRequest heads;
};
static_assert(sizeof(BlockListContainer) == 56 && offsetof(BlockListContainer, slot_heads) == 8 &&
              offsetof(BlockListContainer, slot_count) == 16 && offsetof(BlockListContainer, heads) == 24);

// The parts of a free request that tests compare. Defaulted == plus the stream operator give
// readable gtest failures.
struct Freed {
  const void* pointer;
  int32_t bytes_per_item, allocated_items;
  uint8_t log2_alignment;
  bool operator==(const Freed&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Freed& f) {
  return out << "{" << f.pointer << ", " << f.bytes_per_item << " x " << f.allocated_items << ", log2 "
             << int(f.log2_alignment) << "}";
}

// The frees the table allocator saw, each checked to carry the table word and count 0.
std::vector<Freed> TableFrees(const TableRecorder& recorder) {
  std::vector<Freed> out;
  for (const BlockRequest& r : recorder.requests) {
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.index, kTableIndex);
    EXPECT_EQ(r.version, kTableVersion);
    out.push_back({r.pointer, r.bytes_per_item, r.allocated_items, r.log2_alignment});
  }
  return out;
}

// The buffer lives in tracked allocator 4 and is freed through the bit array's word (4) at byte
// 16. The bit array record goes back to the table allocator: 24 bytes, one item, log2 alignment 6,
// which is 64 bytes.
TEST_F(CallerRecords, BitArrayDisposeTakesTheRecordWordAtByte8) {
  Start();
  void* buffer = Allocate(64, 64, 4);
  // Fields in order: buffer, length 40, unread, word 4 (allocator 4, version 0), unread.
  BitArrayRecord bits = {buffer, 40, 0, 4, 0};
  auto data = Poisoned<WordedPointerData>();
  data.pointer = &bits;
  data.index = kTableIndex;
  data.version = kTableVersion;
  Guarded<WordedPointerData> record(data, kWordedPointerExtent);
  Call("BitArrayDisposeJob", record.data());
  EXPECT_FALSE(Live(buffer));
  EXPECT_EQ(bits.buffer, nullptr);
  EXPECT_EQ(bits.length, 0);
  EXPECT_EQ(bits.word, 0u);
  EXPECT_EQ(TableFrees(recorder_), (std::vector<Freed>{{&bits, 24, 1, 6}}));
}

// Each container's storage and then the container record go back to the table allocator, in the
// order listed in each case.
TEST_F(CallerRecords, PointerOnlyDisposeJobsReadOneWord) {
  Start();
  // ListDisposeJob: the elements and the list through the list's word.
  int32_t elements[8] = {};
  // pointer, length 3, capacity 8, allocator word, and a trailing field. The elements are freed as
  // 8 items of 4 bytes with log2 alignment 2.
  GrowableList list = {elements, 3, 8, kTableWord, 0};
  // TextDisposeJob: the bytes and the record through the text's word.
  char text_bytes[32] = {};
  // Text bytes are freed as 32 one-byte items with log2 alignment 0, taken from the capacity and
  // not the length of 5.
  GrowableList text = {text_bytes, 5, 32, kTableWord, 0};
  // QueueDisposeJob: two nodes, the holder and the record through the record's word.
  void* node2[2] = {nullptr, nullptr};
  // node1's first word links to node2, and node2's null ends the chain, so two 16-byte nodes are
  // freed before the 32-byte holder.
  void* node1[2] = {node2, nullptr};
  void* holder[4] = {node1, nullptr, nullptr, nullptr};
  QueueRecord queue = {holder, kTableIndex, kTableVersion, 0};
  // RingQueueDisposeJob: the buffer and the record.
  int32_t ring_buffer[4] = {};
  // The record is freed as 32 bytes, so two QueueRecords back it and keep those 32 bytes inside
  // one object.
  QueueRecord ring[2] = {{ring_buffer, kTableIndex, kTableVersion, 0}, {}};
  // HashMapDisposeJob: the storage block and the record through the map's allocator.
  int32_t storage[16] = {};
  HashMapData map = {storage, storage + 4, storage + 8, storage + 12, 1, 4, 8, {}, 4, 1, -1, 4, kTableWord};

  struct Case {
    const char* job;
    void* container;
    std::vector<Freed> frees;
  };
  const std::vector<Case> cases = {
      {"ListDisposeJob", &list, {{elements, 4, 8, 2}, {&list, 24, 1, 3}}},
      {"TextDisposeJob", &text, {{text_bytes, 1, 32, 0}, {&text, 24, 1, 6}}},
      {"QueueDisposeJob", &queue, {{node1, 16, 1, 6}, {node2, 16, 1, 6}, {holder, 32, 1, 6}, {&queue, 16, 1, 6}}},
      {"RingQueueDisposeJob", &ring[0], {{ring_buffer, 4, 1, 6}, {&ring[0], 32, 1, 6}}},
      // The storage block is described as it was allocated (64-byte items), so that a table
      // allocator keeping a budget gets back what it charged.
      {"HashMapDisposeJob", &map, {{storage, 64, 1, 6}, {&map, 64, 1, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    // Only the current job's frees are compared.
    recorder_.requests.clear();
    // The record holds only the container pointer, so nothing at byte 8 is supplied.
    Guarded<PointerData> record({c.container});
    Call(c.job, record.data());
    EXPECT_EQ(TableFrees(recorder_), c.frees);
  }
  // Dispose jobs also reset the containers they were given: pointers to null and capacity, length
  // and bucket count to 0.
  EXPECT_EQ(list.pointer, nullptr);
  EXPECT_EQ(list.capacity, 0);
  EXPECT_EQ(text.length, 0);
  EXPECT_EQ(queue.holder, nullptr);
  EXPECT_EQ(ring[0].holder, nullptr);
  EXPECT_EQ(map.values, nullptr);
  EXPECT_EQ(map.bucket_count, 0);
}

TEST_F(CallerRecords, HolderDisposeJobsTakeTheirWordAtByte8) {
  Start();
  // held is 48 bytes, six pointers, and is freed as one 48-byte item. Its first word points at the
  // buffer.
  uint8_t buffer[64] = {};
  void* held[6] = {buffer};
  void* node2[2] = {nullptr, nullptr};
  void* node1[2] = {node2, nullptr};
  // The chain record's first word points at node1. Its two nodes are freed in link order, then the
  // 32-byte chain record.
  void* chain[4] = {node1};
  // AllocationFreeJob frees the pointer it is given as one 1-byte item.
  uint8_t block[16] = {};

  struct Case {
    const char* job;
    void* pointer;
    std::vector<Freed> frees;
  };
  const std::vector<Case> cases = {
      {"HeldBufferDisposeJob", held, {{buffer, 1, 1, 6}, {held, 48, 1, 6}}},
      {"HeldBufferDispose2Job", held, {{buffer, 1, 1, 6}, {held, 48, 1, 6}}},
      {"NodeChainDisposeJob", chain, {{node1, 16, 1, 6}, {node2, 16, 1, 6}, {chain, 32, 1, 6}}},
      {"AllocationFreeJob", block, {{block, 1, 1, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    recorder_.requests.clear();
    // Each case gets fresh 0xa5 padding and a 12-byte extent, so the word is read only at bytes 8
    // to 11.
    auto data = Poisoned<WordedPointerData>();
    data.pointer = c.pointer;
    data.index = kTableIndex;
    data.version = kTableVersion;
    Guarded<WordedPointerData> record(data, kWordedPointerExtent);
    Call(c.job, record.data());
    EXPECT_EQ(TableFrees(recorder_), c.frees);
  }
}

// The word 4 means allocator 4 with version 0, so the block goes back to the tracked allocator,
// and Live confirms it was freed.
TEST_F(CallerRecords, AllocationFree2TakesTheWholeWordAtByte8) {
  Start();
  void* block = Allocate(40, 64, 4);
  auto data = Poisoned<WordData>();
  data.pointer = block;
  data.word = 4;
  Guarded<WordData> record(data, kWordDataExtent);
  Call("AllocationFree2Job", record.data());
  EXPECT_FALSE(Live(block));
}

// The record is a BlockRequest describing the container itself, so the job frees the blocks, the
// heads array and the container, then clears the descriptor.
TEST_F(CallerRecords, BlockListDisposeJobsTakeTheDescriptorAsTheRecord) {
  Start();
  for (const char* job : {"BlockListDisposeJob", "BlockListDispose2Job"}) {
    SCOPED_TRACE(job);
    recorder_.requests.clear();
    // The arrays are recreated on each pass, because the first job clears heads and the container.
    void* block2[2] = {nullptr};
    void* block1[2] = {block2};
    // Slot 0 chains block1 to block2, and slot 1 is empty.
    void* heads[2] = {block1, nullptr};
    BlockListContainer container = {kTableIndex, kTableVersion, 0, heads, 2, 0, {}};
    // Describes slot_heads: two 8-byte items on the table allocator, log2 alignment 6.
    container.heads = {heads, 2, kTableIndex, kTableVersion, 8, 2, 6, {}};
    // pointer, count 1, index, version, 56 bytes per item (the container's size), 1 item, log2
    // alignment 6.
    const BlockRequest descriptor = {&container, 1, kTableIndex, kTableVersion, 56, 1, 6, {}};
    Guarded<BlockRequest> record(descriptor);
    Call(job, record.data());

    const auto frees = recorder_.requests;
    ASSERT_EQ(frees.size(), 4u);
    EXPECT_EQ(frees[0].pointer, block1);
    EXPECT_EQ(frees[0].bytes_per_item, 1);
    // Chained blocks are freed as 4096 one-byte items, taken from no field the test set.
    EXPECT_EQ(frees[0].allocated_items, 4096);
    EXPECT_EQ(frees[1].pointer, block2);
    EXPECT_EQ(frees[2].pointer, static_cast<void*>(heads));
    EXPECT_EQ(frees[2].count, 0);
    EXPECT_EQ(frees[2].bytes_per_item, 8);
    EXPECT_EQ(frees[3].pointer, &container);
    EXPECT_EQ(frees[3].bytes_per_item, 56);
    EXPECT_EQ(container.heads.pointer, nullptr);
    const BlockRequest after = record.Read();
    const BlockRequest zero = {};
    // Read zeroes everything past the extent and the extent is the full record, so this byte
    // comparison requires every descriptor byte to be zero, padding included.
    EXPECT_EQ(std::memcmp(&after, &zero, sizeof(zero)), 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Deferred arrays.

struct DeferredArrayData {
  void* target;
  uint32_t unread;
  uint32_t word;
  uint8_t unread2[16];
  void* length_source;
};
// word at 12, 16 unread bytes, then length_source at 32, for 40 bytes in all.
static_assert(sizeof(DeferredArrayData) == 40 && offsetof(DeferredArrayData, word) == 12 &&
              offsetof(DeferredArrayData, length_source) == 32);

struct DeferredTarget {
  uint8_t unread[24];
  BlockRequest descriptor;
  int32_t length;
  int32_t unread2;
};
// The job writes the array descriptor at 24 and its length at 56, and leaves the other bytes
// alone.
static_assert(offsetof(DeferredTarget, descriptor) == 24 && offsetof(DeferredTarget, length) == 56);

// Each job allocates a 3-item array of 24-byte items for the target through the record's allocator
// word, once with tracked allocator 4 and once with the table allocator.
TEST_F(CallerRecords, DeferredArrayJobsReadTargetWordAndLengthSource) {
  Start();
  struct Case {
    const char* job;
    bool list_header;  // the length is the i32 at byte 8 of the source
  };
  for (const Case& c : {Case{"DeferredArrayAllocateJob", false}, Case{"DeferredArrayAllocate2Job", true},
                        Case{"DeferredArrayAllocate3Job", true}, Case{"DeferredArrayAllocate4Job", false}}) {
    SCOPED_TRACE(c.job);
    int32_t plain = 3;
    // Its length field, 3, sits at byte 8, where the list_header jobs read the count.
    GrowableList header = {nullptr, 3, 0, 0, 0};
    for (const bool table : {false, true}) {
      recorder_.requests.clear();
      // With the table allocator, the 3 requested items come back as 5, which shows the job stores
      // the count the allocator reports.
      recorder_.extra_items = 2;
      DeferredTarget target;
      // 0x5a marks every target byte, so a field the job leaves unwritten keeps that pattern.
      std::memset(&target, 0x5a, sizeof(target));
      auto data = Poisoned<DeferredArrayData>();
      data.target = &target;
      data.word = table ? kTableWord : 4;
      data.length_source = c.list_header ? static_cast<void*>(&header) : &plain;
      Guarded<DeferredArrayData> record(data);
      Call(c.job, record.data());

      EXPECT_EQ(target.length, 3);
      EXPECT_EQ(target.descriptor.count, 3);
      EXPECT_EQ(target.descriptor.bytes_per_item, 24);
      EXPECT_EQ(target.descriptor.log2_alignment, 6);
      // Allocator 4 reports exactly the 3 items asked for, and the table allocator reports 3 + 2 =
      // 5.
      const int32_t items = table ? 5 : 3;
      EXPECT_EQ(target.descriptor.allocated_items, items);
      EXPECT_EQ(target.descriptor.index, table ? kTableIndex : 4);
      EXPECT_EQ(target.descriptor.version, table ? kTableVersion : 0);
      ASSERT_NE(target.descriptor.pointer, nullptr);
      const auto* bytes = static_cast<const uint8_t*>(target.descriptor.pointer);
      // Every allocated item is zeroed, not just the 3 requested: 120 bytes for the table case.
      for (int i = 0; i < items * 24; ++i)
        ASSERT_EQ(bytes[i], 0) << i;
      if (table) {
        // A single allocation request reaches the recorder, for the requested 3 items and not the
        // 5 granted.
        ASSERT_EQ(recorder_.requests.size(), 1u);
        EXPECT_EQ(recorder_.requests[0].count, 3);
        EXPECT_EQ(recorder_.requests[0].bytes_per_item, 24);
      } else {
        // Table blocks are freed by the recorder's destructor, and tracked blocks are freed here.
        engine_->allocators().Free(target.descriptor.pointer, 4);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Sorting.

struct SegmentMergeData {
  int32_t* array;
  uint8_t unread[4];
  int32_t count;
  int32_t segment_length;
};
// 20 of the 24 bytes are supplied, since the last 4 are padding after segment_length.
constexpr size_t kSegmentMergeExtent = 20;
static_assert(offsetof(SegmentMergeData, count) == 12 && offsetof(SegmentMergeData, segment_length) == 16);

// Sorted runs of segment_length are merged into one sorted array: [4,9], [1,5] and [2] become
// 1,2,4,5,9 in place, with count 5 read at byte 12.
TEST_F(CallerRecords, SegmentMergeReadsCountAt12AndSegmentLengthAt16) {
  Start();
  for (const char* job : {"SegmentMergeJob", "SegmentMerge2Job"}) {
    SCOPED_TRACE(job);
    GuardedArray<int32_t> values({4, 9, 1, 5, 2});
    auto data = Poisoned<SegmentMergeData>();
    data.array = values.data();
    data.count = 5;
    data.segment_length = 2;
    Guarded<SegmentMergeData> record(data, kSegmentMergeExtent);
    Call(job, record.data());
    EXPECT_EQ(values.values(), (std::vector<int32_t>{1, 2, 4, 5, 9}));
  }
}

// ---------------------------------------------------------------------------------------------
// Skinned meshes.

struct RangeExpandData {
  ArrayView records;  // 12-byte records, start at 4, end at 8
  int32_t count;
  ArrayView output;  // 64-bit pairs
};
// count at 16 has 4 padding bytes after it, so output starts at 24.
static_assert(sizeof(RangeExpandData) == 40 && offsetof(RangeExpandData, count) == 16 &&
              offsetof(RangeExpandData, output) == 24);

TEST_F(CallerRecords, RangeExpandReadsTheCountAt16AndTheOutputAt24) {
  Start();
  // Item ranges [0,2), [2,3) and the empty [5,5): three items in all, matching the three output
  // slots.
  GuardedArray<std::array<int32_t, 3>> ranges({{-1, 0, 2}, {-1, 2, 3}, {-1, 5, 5}});
  GuardedArray<uint64_t> pairs(std::vector<uint64_t>(3, ~0ull));
  auto data = Poisoned<RangeExpandData>();
  data.records = ranges.View();
  data.count = 3;
  data.output = pairs.View();
  Guarded<RangeExpandData> record(data);
  Call("RangeExpandJob", record.data());
  // Read as record index in the low word and position in the range in the high word: item 1 is
  // record 0 at position 1, which gives 1 << 32.
  EXPECT_EQ(pairs.values(), (std::vector<uint64_t>{0, uint64_t{1} << 32, 1}));
}

struct SkinRecord {
  StridedView positions, weights, bind_poses, normals;
  uint8_t has_normals;
  int32_t output_stride;
  int32_t vertex_count;
  int32_t normal_offset;
  int32_t offset;
  int32_t previous_offset;
  int32_t root_id;
  int32_t unread;
  StridedView bone_ids;
};
// Four 16-byte strided views end at 64, has_normals at 64 is padded to 68, and bone_ids sits at
// 96.
static_assert(sizeof(SkinRecord) == 112 && offsetof(SkinRecord, output_stride) == 68 &&
              offsetof(SkinRecord, offset) == 80 && offsetof(SkinRecord, bone_ids) == 96);

struct SkinUploadCommand {
  // Where one skin's upload begins: its byte offset and its half-open bone and vertex ranges.
  int32_t byte_offset, first_bone, end_bone, first_vertex, end_vertex;
  bool operator==(const SkinUploadCommand&) const = default;
};
std::ostream& operator<<(std::ostream& out, const SkinUploadCommand& c) {
  return out << "{" << c.byte_offset << ", " << c.first_bone << ", " << c.end_bone << ", " << c.first_vertex << ", "
             << c.end_vertex << "}";
}

struct SkinUploadPlanData {
  SkinUploadCommand state;
  uint32_t unread;
  ArrayView flags;
  SkinRecord* skins;  // the view's pointer; its length is the skin count
  uint32_t skin_count;
  int32_t skins_allocator;
  ArrayView commands;
  SkinUploadCommand* summary;
};
// The 20-byte state plus 4 unread bytes puts flags at 24. The skins view is split into pointer at
// 40, count at 48 and allocator at 52.
static_assert(sizeof(SkinUploadPlanData) == 80 && offsetof(SkinUploadPlanData, flags) == 24 &&
              offsetof(SkinUploadPlanData, skins) == 40 && offsetof(SkinUploadPlanData, skin_count) == 48 &&
              offsetof(SkinUploadPlanData, commands) == 56 && offsetof(SkinUploadPlanData, summary) == 72);

// Skin 0 is flagged: 3 bones from 5 give 5..8, 4 vertices from 50 give 50..54, and 4 vertices of
// stride 12 move the byte offset from 100 to 148. Skin 1 is not flagged and gets an empty command
// at the running state.
TEST_F(CallerRecords, SkinUploadPlanKeepsItsStateInTheRecord) {
  Start();
  std::vector<SkinRecord> skin_values(2);
  std::memset(skin_values.data(), 0, sizeof(SkinRecord) * 2);
  skin_values[0].bind_poses.count = 3;
  skin_values[0].vertex_count = 4;
  skin_values[0].output_stride = 12;
  skin_values[0].offset = 7;
  skin_values[1].bind_poses.count = 2;
  skin_values[1].vertex_count = 9;
  skin_values[1].output_stride = 12;
  skin_values[1].offset = 9;
  GuardedArray<SkinRecord> skins(skin_values);
  GuardedArray<uint8_t> flags({1, 0});
  // The -9 fill shows any command the job does not write.
  GuardedArray<SkinUploadCommand> commands(std::vector<SkinUploadCommand>(2, {-9, -9, -9, -9, -9}));
  SkinUploadCommand summary = {};
  auto data = Poisoned<SkinUploadPlanData>();
  data.state = {100, 0, 5, 0, 50};
  data.flags = flags.View();
  data.skins = skins.data();
  data.skin_count = 2;
  data.skins_allocator = 0;
  data.commands = commands.View();
  data.summary = &summary;
  Guarded<SkinUploadPlanData> record(data);
  // The job returns the final byte offset, 148.
  EXPECT_EQ(Call<int32_t>("SkinUploadPlanJob", record.data()), 148);

  EXPECT_EQ(commands.values(), (std::vector<SkinUploadCommand>{{100, 5, 8, 50, 54}, {148, 8, 8, 54, 54}}));
  const SkinUploadCommand expected_state = {148, 8, 8, 54, 54};
  // The running state is written back into the record at byte 0, as well as through `summary`.
  EXPECT_EQ(record.Read().state, expected_state);
  EXPECT_EQ(summary, expected_state);
  const auto after = skins.values();
  // Each skin's old offset moves to previous_offset. Skin 0 gets its upload offset 100, and the
  // unflagged skin 1 gets -1.
  EXPECT_EQ(after[0].previous_offset, 7);
  EXPECT_EQ(after[0].offset, 100);
  EXPECT_EQ(after[1].previous_offset, 9);
  EXPECT_EQ(after[1].offset, -1);
}

// ---------------------------------------------------------------------------------------------
// Box projectors.

struct BoxProjectorDrawListData {
  ArrayView first_matrices;   // 0
  ArrayView second_matrices;  // 16
  ArrayView unread32;         // 32
  ArrayView distances;        // 48: (own draw distance, fade start)
  ArrayView params2;          // 64
  ArrayView params4;          // 80
  ArrayView layers;           // 96
  ArrayView unread112;        // 112
  ArrayView fade_factors;     // 128
  ArrayView spheres;          // 144
  ArrayView ids;              // 160
  float camera[3];            // 176
  uint8_t unread188[12];      // 188
  uint32_t layer_mask;        // 200
  uint32_t unread204;         // 204
  ArrayView candidates;       // 208
  int32_t candidate_count;    // 224
  float distance_limit;       // 228
  ArrayView out_first;        // 232
  ArrayView out_second;       // 248
  ArrayView out_ids;          // 264
  ArrayView out_ranges;       // 280
  int32_t* out_range_count;   // 296
};
// camera at 176, then 12 unread bytes, layer_mask at 200, 4 unread bytes, and views resuming at
// 208.
static_assert(sizeof(BoxProjectorDrawListData) == 304 && offsetof(BoxProjectorDrawListData, camera) == 176 &&
              offsetof(BoxProjectorDrawListData, layer_mask) == 200 &&
              offsetof(BoxProjectorDrawListData, candidate_count) == 224 &&
              offsetof(BoxProjectorDrawListData, out_first) == 232 &&
              offsetof(BoxProjectorDrawListData, out_range_count) == 296);

using Matrix = std::array<float, 16>;

TEST_F(CallerRecords, BoxProjectorDrawListReadsEveryArrayAtItsOffset) {
  Start();
  // Projector 0 is drawn; projector 1 fails the layer test; projector 2 is too far.
  Matrix first{}, second{};
  for (int i = 0; i < 16; ++i)
    first[i] = float(i), second[i] = float(100 + i);
  // Each input array ends at a guard page, so reading a fourth projector faults.
  GuardedArray<Matrix> firsts({first, first, first});
  GuardedArray<Matrix> seconds({second, second, second});
  GuardedArray<std::array<float, 2>> distances({{10, 0.5f}, {10, 0.5f}, {10, 0.5f}});
  GuardedArray<std::array<float, 2>> params2({{21, 22}, {0, 0}, {0, 0}});
  GuardedArray<std::array<float, 4>> params4({{31, 32, 33, 34}, {0, 0, 0, 0}, {0, 0, 0, 0}});
  GuardedArray<uint32_t> layers({37, 4, 5});  // 37 reads as layer 5
  GuardedArray<float> fade_factors({2, 2, 2});
  GuardedArray<std::array<float, 4>> spheres({{0, 0, 0, 1}, {0, 0, 0, 1}, {100, 0, 0, 1}});
  GuardedArray<int32_t> ids({70, 71, 72});
  GuardedArray<int32_t> candidates({0, 1, 2});
  // Room for exactly one drawn projector. A second write faults.
  GuardedArray<Matrix> out_first(std::vector<Matrix>(1));
  GuardedArray<Matrix> out_second(std::vector<Matrix>(1));
  GuardedArray<int32_t> out_ids({-1});
  GuardedArray<std::array<int32_t, 2>> out_ranges({{-1, -1}});
  int32_t range_count = -1;

  auto data = Poisoned<BoxProjectorDrawListData>();
  data.first_matrices = firsts.View();
  data.second_matrices = seconds.View();
  data.distances = distances.View();
  data.params2 = params2.View();
  data.params4 = params4.View();
  data.layers = layers.View();
  data.fade_factors = fade_factors.View();
  data.spheres = spheres.View();
  data.ids = ids.View();
  data.camera[0] = 3, data.camera[1] = 0, data.camera[2] = 0;  // distance 3 to projector 0
  data.layer_mask = 1u << 5;
  data.candidates = candidates.View();
  data.candidate_count = 3;
  data.distance_limit = 20;
  data.out_first = out_first.View();
  data.out_second = out_second.View();
  data.out_ids = out_ids.View();
  data.out_ranges = out_ranges.View();
  data.out_range_count = &range_count;
  Guarded<BoxProjectorDrawListData> record(data);
  Call("BoxProjectorDrawListJob", record.data());

  EXPECT_EQ(range_count, 1);
  EXPECT_EQ(out_ranges.values()[0], (std::array<int32_t, 2>{0, 1}));
  EXPECT_EQ(out_ids.values()[0], 70);
  EXPECT_EQ(out_first.values()[0], first);
  // limit = min(10, 20) + 1 = 11, dist 3: fade = clamp(8 / 5.5, 0, 1) x 2 = 2.
  const Matrix expected = {100, 101, 102, 31, 104, 105, 106, 32, 108, 109, 110, 33, 2, 21, 22, 34};
  EXPECT_EQ(out_second.values()[0], expected);
}

// ---------------------------------------------------------------------------------------------
// Hash maps and id jobs.

struct HashMapUpsertData {
  ArrayView keys;
  ArrayView values;
  ConcurrentHashMapData* map;
  uint16_t index;
  uint16_t version;
};
// index and version at 40 and 42 give 44 supplied bytes, and the last 4 of the 48 are padding.
constexpr size_t kHashMapUpsertExtent = 44;
static_assert(offsetof(HashMapUpsertData, map) == 32 && offsetof(HashMapUpsertData, index) == 40);

// The map has capacity 2 and holds 5 already. The keys add 7 and 8, so it must grow through
// allocator 4, named at byte 40. Key 5 appears twice, and its later value 50 wins.
TEST_F(CallerRecords, HashMapUpsertGrowsThroughTheAllocatorAtByte40) {
  Start();
  // Two slots and four buckets, keyed with JenkinsHash32 as the finds below expect.
  EngineMap map(*engine_, 2, 4);
  map.AddJenkins(5, 1);
  GuardedArray<int32_t> keys({5, 0, 7, 8, 5});
  GuardedArray<int32_t> values({10, 20, 30, 40, 50});
  auto data = Poisoned<HashMapUpsertData>();
  data.keys = keys.View();
  data.values = values.View();
  data.map = &map.map();
  data.index = 4;
  data.version = 0;
  Guarded<HashMapUpsertData> record(data, kHashMapUpsertExtent);
  Call("HashMapUpsertJob", record.data());
  EXPECT_EQ(map.Find(5, true), 50);
  EXPECT_EQ(map.Find(7, true), 30);
  EXPECT_EQ(map.Find(8, true), 40);
  EXPECT_EQ(map.Find(0, true), std::nullopt);
  // Three keys no longer fit two slots, so capacity must have grown.
  EXPECT_GE(map.map().capacity, 3);
  // After growth the values block is still owned by allocator 4, which the EngineMap destructor
  // frees.
  EXPECT_EQ(engine_->allocators().Find(map.map().values).allocator_word & 0xffff, 4u);
}

// counts and offsets views, then a pointer to the list the job extends.
struct CountsToOffsetsData {
  ArrayView counts;
  ArrayView offsets;
  GrowableList* list;
};
static_assert(sizeof(CountsToOffsetsData) == 40 && offsetof(CountsToOffsetsData, list) == 32);

// Exclusive prefix sums: 3, 0, 5 give offsets 0, 3, 3 and a total of 8, which becomes the list's
// new length.
TEST_F(CallerRecords, CountsToOffsetsGrowsTheListItPointsTo) {
  Start();
  GuardedArray<int32_t> counts({3, 0, 5});
  GuardedArray<int32_t> offsets({-1, -1, -1});
  // An empty list on allocator 4, so the job must allocate its storage.
  GrowableList list = {nullptr, 0, 0, 4, 0};
  Guarded<CountsToOffsetsData> record({counts.View(), offsets.View(), &list});
  Call("CountsToOffsetsJob", record.data());
  EXPECT_EQ(offsets.values(), (std::vector<int32_t>{0, 3, 3}));
  EXPECT_EQ(list.length, 8);
  EXPECT_GE(list.capacity, 16);
  EXPECT_TRUE(Live(list.pointer));
  engine_->allocators().Free(list.pointer, 4);
}

struct LodGroupRecord {
  uint8_t in_use;
  uint8_t unread[3];
  int32_t level_count;
  int32_t fade_count;
  float thresholds[8];
  float widths[8];
};
// All fields are 4-byte or smaller, so the record is 76 bytes with no tail padding.
static_assert(sizeof(LodGroupRecord) == 76 && offsetof(LodGroupRecord, fade_count) == 8);

struct ReleaseIdsData {
  ArrayView ids;
  ArrayView records;
  ConcurrentHashMapData* map;
  GrowableList* free_list;
};
static_assert(sizeof(ReleaseIdsData) == 48 && offsetof(ReleaseIdsData, map) == 32 &&
              offsetof(ReleaseIdsData, free_list) == 40);

// Id 10 maps to record 2 (fade 5) and id 20 to record 0 (fade 7). Id 30 is absent. The job returns
// 5 + 7 = 12 and frees the two records in id order.
TEST_F(CallerRecords, ReleaseIdsSumsTheFadeCountsOfTheReleasedRecords) {
  Start();
  EngineMap map(*engine_, 4, 4);
  map.AddIdentity(10, 2);
  map.AddIdentity(20, 0);
  std::vector<LodGroupRecord> record_values(3);
  std::memset(record_values.data(), 0, sizeof(LodGroupRecord) * 3);
  for (auto& r : record_values)
    r.in_use = 1;
  record_values[2].fade_count = 5;
  record_values[0].fade_count = 7;
  GuardedArray<LodGroupRecord> records(record_values);
  GuardedArray<int32_t> ids({10, 30, 20});
  // 64 bytes from allocator 4, room for the 16 indices the list claims.
  auto* free_indices = static_cast<int32_t*>(Allocate(64, 64, 4));
  GrowableList free_list = {free_indices, 0, 16, 4, 0};
  Guarded<ReleaseIdsData> record({ids.View(), records.View(), &map.map(), &free_list});
  EXPECT_EQ(Call<int32_t>("ReleaseIdsJob", record.data()), 12);
  ASSERT_EQ(free_list.length, 2);
  // Freed record indices in the order of the ids: 2, then 0.
  EXPECT_EQ(static_cast<int32_t*>(free_list.pointer)[0], 2);
  EXPECT_EQ(static_cast<int32_t*>(free_list.pointer)[1], 0);
  const auto after = records.values();
  EXPECT_EQ(after[0].in_use, 0);
  // Record 1 belongs to no released id and stays in use.
  EXPECT_EQ(after[1].in_use, 1);
  EXPECT_EQ(after[2].in_use, 0);
  EXPECT_EQ(map.Find(10, false), std::nullopt);
  EXPECT_EQ(map.Find(20, false), std::nullopt);
  engine_->allocators().Free(free_list.pointer, 4);
}

// ---------------------------------------------------------------------------------------------
// Draw path.

struct RangeKey {
  uint8_t group;
  uint8_t zero1[3];
  uint32_t mask;
  int32_t mode_a;
  int32_t mode_b;
  uint8_t flag_bit;
  uint8_t zero2[3];
  int32_t priority;
  uint8_t indirect;
  uint8_t zero3[3];
};
// Explicit zero fields leave no unnamed padding, so the 28 bytes can be hashed and compared
// bytewise as a map key.
static_assert(sizeof(RangeKey) == 28 && offsetof(RangeKey, priority) == 20 && offsetof(RangeKey, indirect) == 24);

// Folds seven fields with h = h * 23 + field in 32-bit unsigned arithmetic. For r0 the first steps
// give 13 * 23 + 3 = 302, then 302 * 23 + 16 = 6962. The job finds a range only if it buckets keys
// with the same value.
uint32_t RangeKeyHash(const RangeKey& k) {
  uint32_t h = 13;
  for (uint32_t field : {uint32_t(k.group), k.mask, uint32_t(k.mode_a), uint32_t(k.mode_b), uint32_t(k.flag_bit),
                         uint32_t(k.priority), uint32_t(k.indirect)})
    h = h * 23 + field;
  return h;
}

struct DrawKey {
  int32_t mesh_key, sub_mesh, lod_level, material_key, command_flags, sort_value;
  uint32_t component_flags;
  RangeKey range;
  int32_t lightmap;
};
// RangeKey sits at 28, right after the seven 4-byte fields.
static_assert(sizeof(DrawKey) == 60 && offsetof(DrawKey, range) == 28 && offsetof(DrawKey, lightmap) == 56);

struct DrawBatchRecord {
  DrawKey key;
  int32_t instance_count, instance_offset, topology;
  uint32_t base_vertex, first_index, index_count;
};
// The 60-byte key is followed by six 4-byte draw fields.
static_assert(sizeof(DrawBatchRecord) == 84 && offsetof(DrawBatchRecord, instance_count) == 60);

struct DrawRangeRecord {
  RangeKey key;
  int32_t batch_count;
  int32_t first_slot;
};
static_assert(sizeof(DrawRangeRecord) == 36);

struct DrawBatchRangeSortData {
  MapHandle range_map;
  GrowableList* ranges;
  GrowableList* batches;
  ArrayView ordered;  // i32, length = batch count
};
// range_map takes the first 16 bytes, then the two list pointers at 16 and 24 and the order view
// at 32.
static_assert(sizeof(DrawBatchRangeSortData) == 48 && offsetof(DrawBatchRangeSortData, ranges) == 16 &&
              offsetof(DrawBatchRangeSortData, batches) == 24 && offsetof(DrawBatchRangeSortData, ordered) == 32);

RangeKey MakeRangeKey(uint32_t mask, uint8_t indirect) {
  RangeKey key;
  std::memset(&key, 0, sizeof(key));
  key.group = 3;
  key.mask = mask;
  key.mode_a = 1;
  key.mode_b = 2;
  key.flag_bit = 1;
  key.priority = 9;
  key.indirect = indirect;
  return key;
}

// Batches are grouped by their range in range order and keep their input order within a range.
// Batch 1 (range 0, 3 instances) comes first, then batches 0 (2) and 2 (1), so the instance
// offsets are 0, 3 and 5.
TEST_F(CallerRecords, DrawBatchRangeSortOrdersBatchesByRange) {
  Start();
  const RangeKey r0 = MakeRangeKey(0x10, 0), r1 = MakeRangeKey(0x20, 0);
  // Keys are whole 28-byte RangeKeys, bucketed by RangeKeyHash.
  EngineMap range_map(*engine_, 4, 4, sizeof(RangeKey));
  range_map.Add(&r0, 0, RangeKeyHash(r0));
  range_map.Add(&r1, 1, RangeKeyHash(r1));
  // batch_count per range (1 and 2), with first_slot unset at -1.
  std::vector<DrawRangeRecord> range_values = {{r0, 1, -1}, {r1, 2, -1}};
  std::vector<DrawBatchRecord> batch_values(3);
  std::memset(batch_values.data(), 0, sizeof(DrawBatchRecord) * 3);
  batch_values[0].key.range = r1, batch_values[0].instance_count = 2;
  batch_values[1].key.range = r0, batch_values[1].instance_count = 3;
  batch_values[2].key.range = r1, batch_values[2].instance_count = 1;
  // The lists are only read and written in place here, so allocator 0 is never used.
  GrowableList ranges = {range_values.data(), 2, 2, 0, 0};
  GrowableList batches = {batch_values.data(), 3, 3, 0, 0};
  GuardedArray<int32_t> ordered({-1, -1, -1});
  Guarded<DrawBatchRangeSortData> record({{&range_map.map(), 4, 0}, &ranges, &batches, ordered.View()});
  Call("DrawBatchRangeSortJob", record.data());
  EXPECT_EQ(ordered.values(), (std::vector<int32_t>{1, 0, 2}));
  EXPECT_EQ(range_values[0].first_slot, 0);
  // Range 1 starts at ordered slot 1, after range 0's single batch.
  EXPECT_EQ(range_values[1].first_slot, 1);
  EXPECT_EQ(batch_values[1].instance_offset, 0);
  EXPECT_EQ(batch_values[0].instance_offset, 3);
  EXPECT_EQ(batch_values[2].instance_offset, 5);
}

struct DrawOutputRecord {
  void* direct_commands;
  void* indirect_commands;
  uint8_t kept16[16];
  void* visible_instances;
  void* draw_ranges;
  void* sorting_positions;
  uint8_t kept56[8];
  int32_t direct_count;
  int32_t indirect_count;
  uint8_t kept72[8];
  int32_t visible_count;
  int32_t range_count;
  uint8_t kept88[8];
};
// The pointers fill bytes 0 to 56, and the counts follow at 64, 68, 80 and 84.
static_assert(sizeof(DrawOutputRecord) == 96 && offsetof(DrawOutputRecord, visible_instances) == 32 &&
              offsetof(DrawOutputRecord, direct_count) == 64 && offsetof(DrawOutputRecord, visible_count) == 80);

struct DrawRangeOutputRecord {
  int32_t kind, first_command, command_count, zero;
  uint32_t mask;
  int32_t priority;
  uint64_t zero2;
  uint8_t group, kind_bits, mode_a, mode_b, one, flag_bit;
  uint16_t zero3;
};
static_assert(sizeof(DrawRangeOutputRecord) == 40 && offsetof(DrawRangeOutputRecord, group) == 32);

struct DrawCommandOutputData {
  GrowableList* ranges;                // 0
  ArrayView ordered;                   // 8
  ArrayView batch_first_command;       // 24
  ArrayView batch_command_count;       // 40
  ArrayView command_instances;         // 56
  ArrayView out_batch_first;           // 72
  ArrayView out_command_slot;          // 88
  DrawOutputRecord* output;            // 104
  uint64_t unread112;                  // 112
  int32_t indirect_instance_capacity;  // 120
  int32_t indirect_command_capacity;   // 124
  int32_t* indirect_result;            // 128
  uint64_t unread136;                  // 136
  int32_t* shared_counters;            // 144
};
// Offsets past the views: output at 104, the two capacities at 120, indirect_result at 128 and the
// counters at 144.
static_assert(sizeof(DrawCommandOutputData) == 152 && offsetof(DrawCommandOutputData, output) == 104 &&
              offsetof(DrawCommandOutputData, indirect_instance_capacity) == 120 &&
              offsetof(DrawCommandOutputData, indirect_result) == 128 &&
              offsetof(DrawCommandOutputData, shared_counters) == 144);

// Range 0 draws directly: commands of 3 and 4 instances take instance slots 0 and 3, for 7
// visible. Range 1's single command of 2 instances goes indirect, is reserved against the shared
// counters 5 and 2, and leaves them at 7 and 3.
TEST_F(CallerRecords, DrawCommandOutputReadsCapacitiesAndCountersAtTheirOffsets) {
  Start();
  // Range 0 draws directly (batch 0: two commands of 3 and 4 instances); range 1 may draw
  // indirectly (batch 1: one command of 2 instances).
  std::vector<DrawRangeRecord> range_values = {{MakeRangeKey(0x10, 0), 1, 0}, {MakeRangeKey(0x20, 1), 1, 1}};
  GrowableList ranges = {range_values.data(), 2, 2, 0, 0};
  GuardedArray<int32_t> ordered({0, 1});
  GuardedArray<int32_t> first_command({0, 2});
  GuardedArray<int32_t> command_count({2, 1});
  GuardedArray<int32_t> command_instances({3, 4, 2});
  GuardedArray<int32_t> out_batch_first({-1, -1});
  GuardedArray<int32_t> out_command_slot({-1, -1, -1});
  std::array<DrawRangeOutputRecord, 2> range_out{};
  DrawOutputRecord output;
  // The 0x77 fill covers the parts the job leaves alone. draw_ranges is set because the job writes
  // range records through it.
  std::memset(&output, 0x77, sizeof(output));
  output.draw_ranges = range_out.data();
  std::array<int32_t, 4> indirect_result = {-1, -1, -1, -1};
  // The indirect instance and command counters before this job adds its 2 instances and 1 command.
  std::array<int32_t, 2> counters = {5, 2};

  auto data = Poisoned<DrawCommandOutputData>();
  data.ranges = &ranges;
  data.ordered = ordered.View();
  data.batch_first_command = first_command.View();
  data.batch_command_count = command_count.View();
  data.command_instances = command_instances.View();
  data.out_batch_first = out_batch_first.View();
  data.out_command_slot = out_command_slot.View();
  data.output = &output;
  data.indirect_instance_capacity = 100;
  data.indirect_command_capacity = 10;
  data.indirect_result = indirect_result.data();
  data.shared_counters = counters.data();
  Guarded<DrawCommandOutputData> record(data);
  Call("DrawCommandOutputJob", record.data());

  EXPECT_EQ(out_batch_first.values(), (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(out_command_slot.values(), (std::vector<int32_t>{0, 3, 0}));
  // This job's indirect instance and command counts, 2 and 1, followed by the counter values
  // before they were added, 5 and 2.
  EXPECT_EQ(indirect_result, (std::array<int32_t, 4>{2, 1, 5, 2}));
  // 5 + 2 instances and 2 + 1 commands.
  EXPECT_EQ(counters, (std::array<int32_t, 2>{7, 3}));
  EXPECT_EQ(output.direct_count, 2);
  EXPECT_EQ(output.indirect_count, 1);
  EXPECT_EQ(output.visible_count, 7);
  EXPECT_EQ(output.range_count, 2);
  EXPECT_EQ(range_out[0].kind, 0);
  EXPECT_EQ(range_out[0].command_count, 2);
  EXPECT_EQ(range_out[0].mask, 0x10u);
  EXPECT_EQ(range_out[0].kind_bits, 0x1d);
  EXPECT_EQ(range_out[1].kind, 1);
  EXPECT_EQ(range_out[1].mask, 0x20u);
  // The job allocated these output blocks, and Live and Release show the engine tracks them.
  for (void* block :
       {output.direct_commands, output.indirect_commands, output.visible_instances, output.sorting_positions}) {
    EXPECT_TRUE(Live(block));
    engine_->allocators().Release(block);
  }
}

// ---------------------------------------------------------------------------------------------
// Instance lifecycle. The tables are engine data that the job records reach by pointer; the row
// columns are bare element pointers (the row count bounds them), the lists that grow are embedded
// list headers, and a counter is reached through a reference (a pointer and a word not read).

struct CounterRef {
  // Only the pointer is used, and the word after it is filled with ~0.
  int32_t* counter;
  uint64_t unread;
};
static_assert(sizeof(CounterRef) == 16);

struct IdSource {
  CounterRef counter;
  GrowableList* free_ids;
  int32_t first;
  int32_t step;
};
// Handles come from the counter or the free list and start at `first` with `step`. In the
// allocation test, range 1 (first 11) gives handle 11 and its counter goes to 1.
static_assert(sizeof(IdSource) == 32 && offsetof(IdSource, free_ids) == 16 && offsetof(IdSource, step) == 28);

struct InstanceFreeLists {
  IdSource range0, range1, shared_slots;
};
static_assert(sizeof(InstanceFreeLists) == 96);

struct InstanceTables {
  int32_t* count;
  GrowableList handle_to_row;
  int32_t* row_to_handle;
  int32_t* row_to_shared;
  uint64_t* bits_a;
  uint8_t (*column24)[24];
  int32_t* column_i32;
  uint64_t *bits_b, *bits_c, *bits_d;
  int32_t (*column8)[2];
};
// count, the embedded 24-byte handle_to_row list, then row columns as bare pointers up to column8
// at 96.
static_assert(sizeof(InstanceTables) == 104 && offsetof(InstanceTables, row_to_handle) == 32 &&
              offsetof(InstanceTables, column8) == 96);

struct SharedInstanceTables {
  int32_t* count;
  GrowableList slot_to_row;
  int32_t* row_to_slot;
  int32_t* key;
  uint8_t (*material_ids)[64];
  int32_t* column_i32a;
  uint8_t (*column24)[24];
  int16_t* column_i16;
  int32_t* column_i32b;
  uint8_t (*column12)[12];
  int32_t* column_i32c;
  int32_t* refcount;
};
// material_ids at 48 holds 64 bytes per row, and refcount at 104 counts the instances on each
// shared row.
static_assert(sizeof(SharedInstanceTables) == 112 && offsetof(SharedInstanceTables, material_ids) == 48 &&
              offsetof(SharedInstanceTables, refcount) == 104);

struct InstanceByteColumns {
  CounterRef count;            // mirrors the instance row count
  ConcurrentHashMapData* map;  // 48-byte values: two byte-list headers
};
// The row count is reached through a CounterRef, and the map holds the byte columns.
static_assert(sizeof(InstanceByteColumns) == 24 && offsetof(InstanceByteColumns, map) == 16);

struct RendererInstanceMap {
  ConcurrentHashMapData* map;
  uint16_t index;
  uint16_t version;
  uint32_t reserved;
};
static_assert(sizeof(RendererInstanceMap) == 16);

struct FreeInstancesData {
  ArrayView handles;  // FreeInstancesJob: handles; FreeInstances2Job: renderer ids
  InstanceFreeLists* free_lists;
  InstanceTables* instances;
  InstanceByteColumns* bytes;
  SharedInstanceTables* shared;
  RendererInstanceMap* renderers;
};
// The handle view, then five table pointers from 16 to 48.
static_assert(sizeof(FreeInstancesData) == 56 && offsetof(FreeInstancesData, free_lists) == 16 &&
              offsetof(FreeInstancesData, renderers) == 48);

struct AllocateInstancesData {
  uint8_t one_per_renderer;
  ArrayView renderer_ids;
  ArrayView renderer_flags;
  ArrayView output_offsets;
  ArrayView instance_counts;
  InstanceFreeLists* free_lists;
  InstanceTables* instances;
  InstanceByteColumns* bytes;
  SharedInstanceTables* shared;
  ArrayView output_handles;
  RendererInstanceMap* renderers;
};
// one_per_renderer at 0 is padded to 8, where renderer_ids starts.
static_assert(sizeof(AllocateInstancesData) == 128 && offsetof(AllocateInstancesData, renderer_ids) == 8 &&
              offsetof(AllocateInstancesData, free_lists) == 72 && offsetof(AllocateInstancesData, shared) == 96 &&
              offsetof(AllocateInstancesData, output_handles) == 104 &&
              offsetof(AllocateInstancesData, renderers) == 120);

// Instance tables with room for 4 rows; rows and handles as each test sets them.
class InstanceWorld {
 public:
  static constexpr int kRows = 4;
  // Renderer ids map with capacity 8 and 8 buckets. The byte map holds its single 48-byte value.
  explicit InstanceWorld(Engine& engine) : engine_(engine), renderer_map_(engine, 8, 8), byte_map_(engine, 4, 4) {
    std::memset(column24_, 0, sizeof(column24_));
    std::memset(shared24_, 0, sizeof(shared24_));
    std::memset(shared12_, 0, sizeof(shared12_));
    std::memset(materials_, 0, sizeof(materials_));
    std::memset(column8_, 0, sizeof(column8_));
    for (int i = 0; i < kRows; ++i) {
      // -9 marks row data the jobs have not written. A job that copies or resets a row changes it.
      row_to_handle_[i] = row_to_shared_[i] = column_i32_[i] = -9;
      row_to_slot_[i] = key_[i] = refcount_[i] = shared_i32a_[i] = shared_i32b_[i] = shared_i32c_[i] = -9;
      shared_i16_[i] = -9;
    }
    // The byte columns: one value (slot 0) holding two byte lists.
    byte_values_ = byte_map_.map().values;
    // Four 64-byte areas used as an array of list headers: slot s's 48-byte value is headers 2s
    // and 2s+1.
    value48_ = static_cast<GrowableList*>(AlignedAlloc(64 * 4, 64));
    std::memset(value48_, 0, 64 * 4);
    // The job reads the byte lists through this pointer. The map's own block is kept in
    // byte_values_ and put back before the map frees it.
    byte_map_.map().values = value48_;
    // Add writes its int32 value into slot 0 of the new storage, so the headers are written only
    // after it.
    byte_map_.AddIdentity(1, 0);
    value48_[0] = {bytes_a_, kRows, kRows, 0, 0};
    value48_[1] = {bytes_b_, kRows, kRows, 0, 0};
    // Every list starts empty on allocator 4, so a job that grows one allocates from tracked
    // memory.
    Fill(free0_, {});
    Fill(free1_, {});
    Fill(free_shared_, {});
    Fill(instances_.handle_to_row, {});
    Fill(shared_.slot_to_row, {});
  }
  ~InstanceWorld() {
    // Puts the EngineMap's block back before member destructors run, so it frees what it
    // allocated.
    byte_map_.map().values = byte_values_;
    AlignedFree(value48_);
    // Frees only lists that hold storage, including lists a job grew, through the allocator index
    // in their word.
    for (GrowableList* list : {&instances_.handle_to_row, &shared_.slot_to_row, &free0_, &free1_, &free_shared_})
      if (list->pointer) engine_.allocators().Free(list->pointer, list->allocator & 0xffff);
  }

  // A list from tracked allocator 4 holding `values`.
  void Fill(GrowableList& list, const std::vector<int32_t>& values) {
    // Resets the list, so an old pointer it held is dropped without being freed.
    list = {nullptr, 0, 0, 4, 0};
    if (values.empty()) return;
    // 256 bytes, room for 64 int32 values.
    list.pointer = engine_.allocators().Allocate(64 * 4, 64, 4);
    list.capacity = 64;
    list.length = int32_t(values.size());
    std::memcpy(list.pointer, values.data(), values.size() * 4);
  }
  static std::vector<int32_t> Values(const GrowableList& list) {
    std::vector<int32_t> out(list.length > 0 ? size_t(list.length) : 0);
    if (!out.empty()) std::memcpy(out.data(), list.pointer, out.size() * 4);
    return out;
  }

  Engine& engine_;
  EngineMap renderer_map_, byte_map_;
  void* byte_values_;
  GrowableList* value48_;
  uint8_t bytes_a_[kRows] = {}, bytes_b_[kRows] = {};
  int32_t counter0_ = 0, counter1_ = 0, counter_shared_ = 0;
  GrowableList free0_{}, free1_{}, free_shared_{};
  int32_t instance_count_ = 0, shared_count_ = 0, byte_count_ = 0;
  int32_t row_to_handle_[kRows], row_to_shared_[kRows], column_i32_[kRows];
  uint64_t bits_a_ = 0, bits_b_ = 0, bits_c_ = 0, bits_d_ = 0;
  uint8_t column24_[kRows][24];
  int32_t column8_[kRows][2];
  int32_t row_to_slot_[kRows], key_[kRows], refcount_[kRows], shared_i32a_[kRows], shared_i32b_[kRows],
      shared_i32c_[kRows];
  int16_t shared_i16_[kRows];
  uint8_t shared24_[kRows][24], shared12_[kRows][12], materials_[kRows][64];

  // Handles in range 0 start at 10, range 1 at 11, both with step 2. Shared slots start at 0 with
  // step 1.
  InstanceFreeLists free_lists_ = {{{&counter0_, ~0ull}, &free0_, 10, 2},
                                   {{&counter1_, ~0ull}, &free1_, 11, 2},
                                   {{&counter_shared_, ~0ull}, &free_shared_, 0, 1}};
  // Bound to this object's members, so the object must stay where it was built while jobs run.
  InstanceTables instances_ = {&instance_count_, {},       row_to_handle_, row_to_shared_, &bits_a_, column24_,
                               column_i32_,      &bits_b_, &bits_c_,       &bits_d_,       column8_};
  SharedInstanceTables shared_ = {&shared_count_, {},          row_to_slot_, key_,      materials_,   shared_i32a_,
                                  shared24_,      shared_i16_, shared_i32b_, shared12_, shared_i32c_, refcount_};
  InstanceByteColumns bytes_ = {{&byte_count_, ~0ull}, &byte_map_.map()};
  // Index 4 and version 0 for the renderer map's allocator.
  RendererInstanceMap renderers_ = {&renderer_map_.map(), 4, 0, 0};
};

// Renderer 55 with two instances: handles 10 (row 0) and 12 (row 1), both on shared slot 0.
void TwoInstancesOfOneRenderer(InstanceWorld& w) {
  // Thirteen entries: handle 10 at row 0 and handle 12 at row 1, with -1 everywhere else.
  w.Fill(w.instances_.handle_to_row, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1, 1});
  w.Fill(w.shared_.slot_to_row, {0});
  w.instance_count_ = 2;
  w.shared_count_ = 1;
  // The byte columns mirror the two instance rows.
  w.byte_count_ = 2;
  w.counter0_ = 7;
  w.row_to_handle_[0] = 10, w.row_to_handle_[1] = 12;
  w.row_to_shared_[0] = 0, w.row_to_shared_[1] = 0;
  w.bits_a_ = 0b10;  // row 1
  w.column_i32_[0] = 100, w.column_i32_[1] = 101;
  w.column8_[1][0] = 81, w.column8_[1][1] = 82;
  w.bytes_a_[0] = 1, w.bytes_a_[1] = 2;
  w.bytes_b_[0] = 3, w.bytes_b_[1] = 4;
  w.row_to_slot_[0] = 0;
  w.key_[0] = 55;
  // Both instances use shared row 0.
  w.refcount_[0] = 2;
  w.renderer_map_.AddIdentity(55, 10);
  // Added after 10, so a chain walk finds 12 first.
  w.renderer_map_.AddIdentity(55, 12);
}

// Shared by both free jobs, which differ only in what the first view holds.
FreeInstancesData FreeRecord(InstanceWorld& w, const ArrayView& handles) {
  return {handles, &w.free_lists_, &w.instances_, &w.bytes_, &w.shared_, &w.renderers_};
}

// Freeing handle 10 at row 0 moves the last row (1, handle 12) into row 0 in every column, the bit
// columns and the byte columns. It drops the shared refcount from 2 to 1 and puts 10 on range 0's
// free list.
TEST_F(CallerRecords, FreeInstancesReleasesOneHandleThroughEveryTable) {
  Start();
  InstanceWorld w(*engine_);
  TwoInstancesOfOneRenderer(w);
  GuardedArray<int32_t> handles({10});
  Guarded<FreeInstancesData> record(FreeRecord(w, handles.View()));
  Call("FreeInstancesJob", record.data());

  EXPECT_EQ(w.instance_count_, 1);
  EXPECT_EQ(w.row_to_handle_[0], 12);  // the last row moved into row 0
  EXPECT_EQ(w.column_i32_[0], 101);
  EXPECT_EQ(w.column8_[0][0], 81);
  EXPECT_EQ(w.bits_a_ & 1, 1u);
  const auto handle_to_row = InstanceWorld::Values(w.instances_.handle_to_row);
  ASSERT_EQ(handle_to_row.size(), 13u);
  EXPECT_EQ(handle_to_row[10], -1);
  EXPECT_EQ(handle_to_row[12], 0);
  EXPECT_EQ(w.byte_count_, 1);
  EXPECT_EQ(w.bytes_a_[0], 2);
  EXPECT_EQ(w.bytes_b_[0], 4);
  EXPECT_EQ(w.refcount_[0], 1);
  EXPECT_EQ(InstanceWorld::Values(w.free0_), (std::vector<int32_t>{10}));
  // The renderer still maps to its remaining handle 12.
  EXPECT_EQ(w.renderer_map_.Find(55, false), 12);
}

// Releases both instances of renderer 55 in its chain order, 12 then 10. The shared refcount then
// reaches 0, so shared slot 0 is freed and the renderer entry removed.
TEST_F(CallerRecords, FreeInstances2ReleasesEveryInstanceOfARenderer) {
  Start();
  InstanceWorld w(*engine_);
  TwoInstancesOfOneRenderer(w);
  GuardedArray<int32_t> renderer_ids({55});
  Guarded<FreeInstancesData> record(FreeRecord(w, renderer_ids.View()));
  Call("FreeInstances2Job", record.data());

  EXPECT_EQ(w.instance_count_, 0);
  EXPECT_EQ(w.shared_count_, 0);
  EXPECT_EQ(w.byte_count_, 0);
  EXPECT_EQ(InstanceWorld::Values(w.free0_), (std::vector<int32_t>{12, 10}));  // chain order
  EXPECT_EQ(InstanceWorld::Values(w.free_shared_), (std::vector<int32_t>{0}));
  EXPECT_EQ(w.renderer_map_.Find(55, false), std::nullopt);
}

// A renderer with no instances gets handle 11, the first handle of range 1. It takes instance row
// 0 and a new shared row 0 with refcount 1, and handle_to_row grows to 12 entries to reach index
// 11.
TEST_F(CallerRecords, AllocateInstancesGivesANewRendererItsHandleAndSharedRow) {
  Start();
  InstanceWorld w(*engine_);
  GuardedArray<int32_t> renderer_ids({55});
  // Flag bit 19 selects the range.
  GuardedArray<int32_t> renderer_flags({0x80000});  // range 1
  GuardedArray<int32_t> offsets({0});
  GuardedArray<int32_t> counts({1});
  GuardedArray<int32_t> output({-1});
  auto data = Poisoned<AllocateInstancesData>();
  data.one_per_renderer = 1;
  data.renderer_ids = renderer_ids.View();
  data.renderer_flags = renderer_flags.View();
  data.output_offsets = offsets.View();
  data.instance_counts = counts.View();
  data.free_lists = &w.free_lists_;
  data.instances = &w.instances_;
  data.bytes = &w.bytes_;
  data.shared = &w.shared_;
  data.output_handles = output.View();
  data.renderers = &w.renderers_;
  Guarded<AllocateInstancesData> record(data);
  Call("AllocateInstancesJob", record.data());

  EXPECT_EQ(output.values(), (std::vector<int32_t>{11}));
  EXPECT_EQ(w.counter1_, 1);
  EXPECT_EQ(w.counter_shared_, 1);
  EXPECT_EQ(w.instance_count_, 1);
  EXPECT_EQ(w.shared_count_, 1);
  EXPECT_EQ(w.byte_count_, 1);
  EXPECT_EQ(w.row_to_handle_[0], 11);
  EXPECT_EQ(w.row_to_shared_[0], 0);
  // The job writes -1 into the new row's column, where -9 was before.
  EXPECT_EQ(w.column_i32_[0], -1);
  EXPECT_EQ(w.refcount_[0], 1);
  EXPECT_EQ(w.row_to_slot_[0], 0);
  const auto handle_to_row = InstanceWorld::Values(w.instances_.handle_to_row);
  ASSERT_EQ(handle_to_row.size(), 12u);
  EXPECT_EQ(handle_to_row[11], 0);
  EXPECT_EQ(handle_to_row[10], -1);
  EXPECT_EQ(InstanceWorld::Values(w.shared_.slot_to_row), (std::vector<int32_t>{0}));
  EXPECT_EQ(w.renderer_map_.Find(55, false), 11);
}

}  // namespace
}  // namespace ks::engine::caller
