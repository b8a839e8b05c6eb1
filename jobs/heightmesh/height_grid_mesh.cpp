// HeightGridMeshJob: a regular grid of heights as mesh data, one vertex per grid point (position,
// texture coordinate, normal) and two triangles per grid cell whose flag allows them.
//
// A grid is meshed only when every array holds it and every vertex index fits in 32 bits
// (width × height at most 2^31 - 1 points); otherwise nothing is written. Offsets into the
// outputs are computed in 64 bits.
#include "frame/variant.h"
#include "heightmesh/height_grid_mesh.h"
#include "math/float_math.h"

namespace ks::jobs::KS_VARIANT_NS {

using jobs::heightmesh::HeightGridMeshData;

namespace {

constexpr int64_t kMaxPoints = 0x7fffffff;

bool GridFits(const HeightGridMeshData& d) {
  if (d.width <= 0 || d.height <= 0) return false;
  const int64_t points = int64_t(d.width) * d.height;
  const int64_t cells = int64_t(d.width - 1) * (d.height - 1);
  if (points > kMaxPoints) return false;
  if (!d.heights.elements || d.heights.length < points) return false;
  if (!d.positions.elements || d.positions.length < points) return false;
  if (!d.uvs.elements || d.uvs.length < points) return false;
  if (!d.normals.elements || d.normals.length < points) return false;
  if (cells > 0 && (!d.flags.elements || d.flags.length < cells)) return false;
  if (cells > 0 && (!d.indices.elements || d.indices.length < 6 * cells)) return false;
  return true;
}

int32_t Clamp(int32_t v, int32_t last) { return v < 0 ? 0 : (v > last ? last : v); }

// The normal's horizontal term -g / scale. A zero cell scale collapses the grid along that axis,
// where the slope has no direction: the term is 0 (a NaN would follow from 0 / 0 or inf / inf).
float SlopeTerm(float g, float scale) { return scale == 0.0f ? 0.0f : -g / scale; }

// Vertices [x0, x1) of row z; v0 is the index of vertex (x0, z).
void MeshRowSpan(const HeightGridMeshData& d, int32_t z, int32_t x0, int32_t x1, int64_t v0) {
  const int32_t w = d.width, h = d.height;
  const float sx = d.scale[0], sy = d.scale[1], sz = d.scale[2];
  const float* heights = static_cast<const float*>(d.heights.elements);
  const float* row_m = heights + int64_t(w) * Clamp(z - 1, h - 1);
  const float* row = heights + int64_t(w) * z;
  const float* row_p = heights + int64_t(w) * Clamp(z + 1, h - 1);
  float* position = static_cast<float*>(d.positions.elements) + 3 * v0;
  float* uv = static_cast<float*>(d.uvs.elements) + 2 * v0;
  float* normal = static_cast<float*>(d.normals.elements) + 3 * v0;
  const bool has_cells = z < h - 1;
  const int64_t first_cell = int64_t(w - 1) * z;
  const float v_coordinate = float(z) / float(h);
  const float z_position = fmath::Canonical(float(z) * sz);

  for (int32_t x = x0; x < x1; ++x, position += 3, uv += 2, normal += 3) {
    position[0] = fmath::Canonical(float(x) * sx);
    position[1] = fmath::Canonical(row[x] * sy);
    position[2] = z_position;
    uv[0] = float(x) / float(w);
    uv[1] = v_coordinate;

    const int32_t xm = Clamp(x - 1, w - 1), xp = Clamp(x + 1, w - 1);
    const float gx = (row_m[xp] * sy + 2.0f * (row[xp] * sy) + row_p[xp] * sy) -
                     (row_m[xm] * sy + 2.0f * (row[xm] * sy) + row_p[xm] * sy);
    const float gz = (row_p[xm] * sy + 2.0f * (row_p[x] * sy) + row_p[xp] * sy) -
                     (row_m[xm] * sy + 2.0f * (row_m[x] * sy) + row_m[xp] * sy);
    const float nx = SlopeTerm(gx, sx), ny = 8.0f, nz = SlopeTerm(gz, sz);
    const float length = fmath::Sqrt((nx * nx + ny * ny) + nz * nz);
    normal[0] = fmath::Canonical(nx / length);
    normal[1] = fmath::Canonical(ny / length);
    normal[2] = fmath::Canonical(nz / length);

    if (has_cells && x < w - 1) {
      const int64_t cell = first_cell + x;
      int32_t* out = static_cast<int32_t*>(d.indices.elements) + 6 * cell;
      if (static_cast<const uint8_t*>(d.flags.elements)[cell] & 1) {
        const int32_t i = int32_t(v0 + (x - x0));
        out[0] = i, out[1] = i + w + 1, out[2] = i + 1, out[3] = i, out[4] = i + w, out[5] = i + w + 1;
      } else {
        FillBytes(out, 0, 6 * sizeof(int32_t));
      }
    }
  }
}

}  // namespace

void HeightGridMeshJob(HeightGridMeshData* data, void*, void*, WorkRanges* ranges, int32_t job_index) {
  const bool fits = GridFits(*data);
  const int64_t points = fits ? int64_t(data->width) * data->height : 0;
  int32_t begin = 0, end = 0;
  while (GetWorkStealingRange(ranges, job_index, &begin, &end)) {
    if (begin < 0) begin = 0;
    const int64_t last = end < points ? end : points;
    if (begin >= last) continue;
    // Row by row: each span shares its three rows of heights.
    for (int64_t v = begin; v < last;) {
      const int32_t z = int32_t(v / data->width), x = int32_t(v % data->width);
      const int64_t span_end = v - x + data->width < last ? v - x + data->width : last;
      MeshRowSpan(*data, z, x, int32_t(x + (span_end - v)), v);
      v = span_end;
    }
  }
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(HeightGridMeshJob)
