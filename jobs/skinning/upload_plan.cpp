// Where each changed skin's data goes: SkinUploadPlanJob assigns output offsets and ranges of
// bone matrices and vertices; SkinMatrixRangeJob and SkinVertexRangeJob hand the engine the
// (address, size) of what each flagged skin uploads: the command's first bone with the skin's bone
// id count, and the skin's vertex bytes.
#include "frame/variant.h"
#include "skinning/skin_common.h"
#include "skinning/skin_records.h"

namespace ks::jobs::KS_VARIANT_NS {

using namespace skinning;

namespace {

constexpr int64_t kInt32Max = 0x7fffffff;

int64_t Min(int64_t a, int64_t b) { return a < b ? a : b; }

}  // namespace

int32_t SkinUploadPlanJob(SkinUploadPlanData* data) {
  SkinUploadCommand& state = data->state;
  int64_t bytes_total = state.byte_offset, bone_total = state.end_bone, vertex_total = state.end_vertex;
  int32_t last_first_bone = state.first_bone, last_first_vertex = state.first_vertex;
  const auto* flags = Elements<const uint8_t>(data->flags);
  auto* commands = Elements<SkinUploadCommand>(data->commands);
  int64_t count = data->skins && flags && commands ? int64_t(data->skin_count) : 0;
  count = Min(count, Min(data->flags.length, data->commands.length));

  for (int64_t s = 0; s < count; ++s) {
    SkinRecord& skin = data->skins[s];
    int64_t bones = 0, vertices = 0, bytes = 0;
    int32_t assigned = -1;
    if (flags[s] & 1) {
      // A negative vertex count or stride reserves nothing but keeps the offset, so the skinning
      // job still meets the skin and reports it; a skin that would carry a total past 32 bits
      // gets no output at all.
      bones = skin.bind_poses.count > 0 ? skin.bind_poses.count : 0;
      const int64_t skin_bytes = SkinOutputBytes(skin);
      if (skin_bytes >= 0) vertices = skin.vertex_count, bytes = skin_bytes;
      if (bytes_total + bytes <= kInt32Max && bone_total + bones <= kInt32Max && vertex_total + vertices <= kInt32Max) {
        assigned = int32_t(bytes_total);
      } else {
        bones = vertices = bytes = 0;
      }
    }
    skin.previous_offset = skin.output_offset;
    skin.output_offset = assigned;
    commands[s] = {int32_t(bytes_total), int32_t(bone_total), int32_t(bone_total + bones), int32_t(vertex_total),
                   int32_t(vertex_total + vertices)};
    last_first_bone = int32_t(bone_total);
    last_first_vertex = int32_t(vertex_total);
    bytes_total += bytes, bone_total += bones, vertex_total += vertices;
  }
  if (count > 0) {
    state = {int32_t(bytes_total), last_first_bone, int32_t(bone_total), last_first_vertex, int32_t(vertex_total)};
  }
  if (data->summary) *data->summary = state;
  return state.byte_offset;
}

void SkinMatrixRangeJob(SkinMatrixRangeData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const auto* flags = Elements<const uint8_t>(data->flags);
  const auto* skins = Elements<const SkinRecord>(data->skins);
  const auto* commands = Elements<const SkinUploadCommand>(data->commands);
  auto* addresses = Elements<uint64_t>(data->addresses);
  auto* counts = Elements<int32_t>(data->counts);
  ForEachStolenIndex(ranges, job_index, [&](int32_t s) {
    if (!InView(data->addresses, s) || !InView(data->counts, s)) return;
    uint64_t address = 0;
    int32_t matrices = 0;
    if (InView(data->flags, s) && (flags[s] & 1) && InView(data->commands, s) && InView(data->skins, s)) {
      const SkinUploadCommand& command = commands[s];
      const int32_t bone_ids = skins[s].bone_ids.count;
      if (command.first_bone >= 0 && bone_ids >= 0) {
        address = data->base + uint64_t(command.first_bone) * sizeof(Matrix4);
        matrices = bone_ids;
      }
    }
    addresses[s] = address;
    counts[s] = matrices;
  });
}

void SkinVertexRangeJob(SkinVertexRangeData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const auto* flags = Elements<const uint8_t>(data->flags);
  const auto* skins = Elements<const SkinRecord>(data->skins);
  auto* addresses = Elements<uint64_t>(data->addresses);
  auto* sizes = Elements<int32_t>(data->sizes);
  ForEachStolenIndex(ranges, job_index, [&](int32_t s) {
    if (!InView(data->addresses, s) || !InView(data->sizes, s)) return;
    uint64_t address = 0;
    int32_t size = 0;
    if (InView(data->flags, s) && (flags[s] & 1) && InView(data->skins, s)) {
      const SkinRecord& skin = skins[s];
      const int64_t bytes = SkinOutputBytes(skin);
      if (skin.output_offset >= 0 && bytes >= 0 && bytes <= kInt32Max) {
        address = data->base + uint64_t(skin.output_offset);
        size = int32_t(bytes);
      }
    }
    addresses[s] = address;
    sizes[s] = size;
  });
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(SkinUploadPlanJob)
KS_JOB_ENTRY(SkinMatrixRangeJob)
KS_JOB_ENTRY(SkinVertexRangeJob)
