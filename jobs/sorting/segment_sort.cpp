// SegmentSortJob and SegmentMergeJob (and their second instances): an introsort per segment in
// parallel, then one merge of the sorted segments.
#include "frame/variant.h"
#include "sorting/introsort.h"
#include "sorting/sort_jobs.h"

namespace ks::jobs::KS_VARIANT_NS {
namespace {

struct KeyOf {
  int32_t operator()(int32_t v) const { return v; }
};

int depth_limit_for(int64_t m) { return introsort::DepthLimitFor(m); }

void introsort_range(int32_t* a, int64_t lo, int64_t hi, int depth_limit) {
  introsort::Sort(a, lo, hi, depth_limit, KeyOf{});
}

// Merges the sorted segments [jL, min(n, (j+1)L)) of a into one ascending run through scratch (n values).
void merge_sorted_segments(int32_t* a, int32_t* scratch, int64_t n, int64_t segment_length) {
  if (n <= 0 || segment_length <= 0 || segment_length >= n) return;
  // Bottom-up pairwise merging of runs, alternating between the array and the scratch buffer. With
  // integer keys any correct merge gives the same array, so the order in which runs meet is free.
  int32_t* from = a;
  int32_t* to = scratch;
  for (int64_t width = segment_length; width<n; width = width> n / 2 ? n : width * 2) {
    for (int64_t left = 0; left < n; left += 2 * width) {
      const int64_t mid = left + width < n ? left + width : n;
      const int64_t right = mid + width < n ? mid + width : n;
      int64_t i = left, j = mid, k = left;
      while (i < mid && j < right)
        to[k++] = from[j] < from[i] ? from[j++] : from[i++];
      CopyBytes(to + k, from + i, uint64_t(mid - i) * sizeof(int32_t));
      k += mid - i;
      CopyBytes(to + k, from + j, uint64_t(right - j) * sizeof(int32_t));
    }
    int32_t* const t = from;
    from = to;
    to = t;
  }
  if (from != a) CopyBytes(a, from, uint64_t(n) * sizeof(int32_t));
}

void sort_segments(SegmentSortData* data, WorkRanges* ranges, int32_t job_index) {
  const int64_t n = data->count;
  const int64_t length = data->segment_length;
  // A segment length of 0 or less describes no segments: nothing is sorted (and no range is taken,
  // since every index would be out of place).
  if (length <= 0) return;
  ForEachStolenIndex(ranges, job_index, [&](int32_t segment) {
    if (segment < 0) return;
    const int64_t start = int64_t(segment) * length;
    if (start >= n) return;
    const int64_t m = n - start < length ? n - start : length;
    if (m >= 2) introsort_range(data->keys, start, start + m - 1, depth_limit_for(m));
  });
}

void merge_segments(SegmentSortData* data) {
  const int64_t n = data->count;
  const int64_t length = data->segment_length;
  if (n <= 0 || length <= 0 || length >= n) return;
  // Scratch from the engine's temporary allocator; the engine reclaims it, the job does not free it.
  auto* scratch = static_cast<int32_t*>(MallocTracked(uint64_t(n) * 4, 64, kAllocatorTemp));
  merge_sorted_segments(data->keys, scratch, n, length);
}

}  // namespace

void IntrosortRange(int32_t* keys, int64_t lo, int64_t hi) {
  if (hi > lo) introsort_range(keys, lo, hi, depth_limit_for(hi - lo + 1));
}

void SegmentSortJob(SegmentSortData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  sort_segments(data, ranges, job_index);
}
void SegmentSort2Job(SegmentSortData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  sort_segments(data, ranges, job_index);
}
void SegmentMergeJob(SegmentSortData* data) { merge_segments(data); }
void SegmentMerge2Job(SegmentSortData* data) { merge_segments(data); }

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(SegmentSortJob)
KS_JOB_ENTRY(SegmentSort2Job)
KS_JOB_ENTRY(SegmentMergeJob)
KS_JOB_ENTRY(SegmentMerge2Job)
