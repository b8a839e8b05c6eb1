// Material changes: which renderers use given materials, which given materials are registered
// (and how the engine classifies them), and which renderers a material or type change touches.
#include "draw/materials.h"
#include "draw/selection.h"
#include "frame/variant.h"

namespace ks::jobs::KS_VARIANT_NS {

namespace {

using MaterialSetKeys = JenkinsKeys<4>;

// Grows the list by one 4-byte entry, then writes the value into the new last slot, so the list
// keeps its earlier order.
void AppendInt(GrowableList* list, int32_t value) {
  const int32_t length = ListLength(list);
  GrowableListResize(list, length + 1, 4, 2);
  ListElements<int32_t>(list)[length] = value;
}

// Sets a list's length; entries a longer length exposes are zero.
void SetIntListLength(GrowableList* list, int32_t length) {
  const int32_t old_length = ListLength(list);
  GrowableListResize(list, length, 4, 2);
  // Only growth is zeroed: going from 3 to 5 entries clears (5 - 3) * 4 = 8 bytes, while shrinking
  // just shortens the length.
  if (length > old_length) FillBytes(ListElements<int32_t>(list) + old_length, 0, uint64_t(length - old_length) * 4);
}

// The view points at the list's own elements, so writes through it land in the list.
ArrayView ViewOf(GrowableList* list) { return ArrayView{list->elements, list->length, int32_t(list->allocator)}; }

bool HashSetHas(const HashMapData* set, int32_t id) {
  // An absent set, one that never allocated an entry, or one with no buckets counts as not holding
  // the id, so no lookup happens on it.
  return set && set->allocated_index > 0 && set->bucket_count > 0 && HashMapFind<MaterialSetKeys>(set, id) >= 0;
}

}  // namespace

// Entry i of lists pairs with renderer_ids[i], so renderer_ids must hold at least as many entries
// as lists. Each renderer is appended at most once, in list order.
void CollectRenderersByMaterialJob(const ArrayView* material_ids, const ArrayView* lists, const int32_t* renderer_ids,
                                   GrowableList* output) {
  if (!material_ids || !lists || !renderer_ids || !output) return;
  const int32_t* wanted = ViewElements<const int32_t>(*material_ids);
  const int32_t wanted_count = ViewLength(*material_ids);
  // With no wanted ids, nothing can match and the output stays untouched.
  if (wanted_count == 0) return;
  const MaterialIdList* renderer_lists = ViewElements<const MaterialIdList>(*lists);
  const int32_t renderer_count = ViewLength(*lists);
  for (int32_t i = 0; i < renderer_count; ++i) {
    const int32_t* ids = nullptr;
    const int32_t count = MaterialIds(renderer_lists[i], &ids);
    for (int32_t k = 0; k < count; ++k) {
      if (ListHasId(wanted, wanted_count, ids[k])) {
        // The break stops a renderer with several wanted materials from being appended twice.
        AppendInt(output, renderer_ids[i]);
        break;
      }
    }
  }
}

void MaterialClassifyJob(const ArrayView* material_ids, const HashSetData* registered, GrowableList* second,
                         GrowableList* first, GrowableList* third) {
  if (!material_ids || !first || !second || !third) return;
  // The temporary list is released before both returns below.
  GrowableList kept = {nullptr, 0, 0, MakeAllocatorRef(kAllocatorTemp, 0), 0};
  const int32_t* ids = ViewElements<const int32_t>(*material_ids);
  const int32_t id_count = ViewLength(*material_ids);
  for (int32_t i = 0; i < id_count; ++i) {
    // Ids missing from the set are dropped, and an empty set keeps none, so the early return below
    // is taken.
    if (!MapIsEmpty(registered) && ConcurrentMapFind<MaterialSetKeys>(registered, ids[i]) >= 0) {
      AppendInt(&kept, ids[i]);
    }
  }
  const int32_t k = kept.length;
  if (k == 0) {
    // Nothing registered: the outputs are left as they are.
    GrowableListSetCapacity(&kept, 0, 4, 2);
    return;
  }
  SetIntListLength(first, k);
  SetIntListLength(second, k);
  SetIntListLength(third, k);
  ArrayView kept_view = ViewOf(&kept), first_view = ViewOf(first), second_view = ViewOf(second),
            third_view = ViewOf(third);
  using ClassifyFn = int32_t (*)(const ArrayView*, ArrayView*, ArrayView*, ArrayView*);
  // The engine receives first, second, third in that order, although this job takes second before
  // first.
  int32_t n =
      EngineCallAs<ClassifyFn>(EngineCall::ClassifyMaterials)(&kept_view, &first_view, &second_view, &third_view);
  // The engine's count is clamped to [0, k]. With k = 5, a result of 7 gives n = 5 and leaves
  // second and third empty. A result of -1 gives n = 0, so first is empty and the others have
  // length 5.
  n = n < 0 ? 0 : n > k ? k : n;
  first->length = n;
  // Second and third share the k - n entries not counted into first.
  second->length = k - n;
  third->length = k - n;
  GrowableListSetCapacity(&kept, 0, 4, 2);
}

void CollectAffectedRenderersJob(CollectAffectedRenderersJobData* data, void*, void*, WorkRanges* ranges,
                                 int32_t job_index) {
  const int32_t renderer_count = ViewLength(data->renderer_ids);
  const bool any_type = ViewLength(data->type_list) > 0;
  const bool any_material = data->material_set && data->material_set->allocated_index > 0;
  // Each stolen piece of renderer indices is filtered into stack buffers, and the matches are
  // published once per piece.
  ForEachStolenPiece(ranges, job_index, kSelectionBuffer, false, [&](int32_t first, int32_t piece_end) {
    int32_t buffer_a[kSelectionBuffer], buffer_b[kSelectionBuffer];
    int32_t count_a = 0, count_b = 0;
    // Indices of a piece past renderer_count are ignored.
    for (int32_t i = first; i < piece_end && i < renderer_count; ++i) {
      const int32_t id = ViewElements<const int32_t>(data->renderer_ids)[i];
      // The skip list must be ascending for this search, and a skipped renderer reaches neither
      // output.
      if (SortedContains<int32_t>(data->skip_list, id)) continue;
      int32_t type = 0;
      // A type match takes precedence: such a renderer goes only to output_b, even if its
      // materials also match.
      if (any_type && ViewAt(data->renderer_types, i, &type) &&
          ListHasId(ViewElements<const int32_t>(data->type_list), ViewLength(data->type_list), type)) {
        buffer_b[count_b++] = id;
        continue;
      }
      MaterialIdList list;
      if (!any_material || !ViewAt(data->material_lists, i, &list)) continue;
      const int32_t* ids = nullptr;
      const int32_t count = MaterialIds(list, &ids);
      for (int32_t k = 0; k < count; ++k) {
        // The break keeps a renderer from entering buffer_a more than once.
        if (HashSetHas(data->material_set, ids[k])) {
          buffer_a[count_a++] = id;
          break;
        }
      }
    }
    PublishInts(data->output_a, buffer_a, count_a);
    PublishInts(data->output_b, buffer_b, count_b);
  });
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(CollectRenderersByMaterialJob)
KS_JOB_ENTRY(MaterialClassifyJob)
KS_JOB_ENTRY(CollectAffectedRenderersJob)
