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

void MeshVertex(const HeightGridMeshData& d, int32_t x, int32_t z, int64_t v) {
  const int32_t w = d.width, h = d.height;
  const float* heights = static_cast<const float*>(d.heights.elements);
  const float sx = d.scale[0], sy = d.scale[1], sz = d.scale[2];
  auto H = [&](int32_t a, int32_t b) { return heights[a + int64_t(w) * b] * sy; };

  float* position = static_cast<float*>(d.positions.elements) + 3 * v;
  position[0] = fmath::Canonical(float(x) * sx);
  position[1] = fmath::Canonical(heights[v] * sy);
  position[2] = fmath::Canonical(float(z) * sz);

  float* uv = static_cast<float*>(d.uvs.elements) + 2 * v;
  uv[0] = float(x) / float(w);
  uv[1] = float(z) / float(h);

  const int32_t xm = Clamp(x - 1, w - 1), xp = Clamp(x + 1, w - 1);
  const int32_t zm = Clamp(z - 1, h - 1), zp = Clamp(z + 1, h - 1);
  const float gx = (H(xp, zm) + 2.0f * H(xp, z) + H(xp, zp)) - (H(xm, zm) + 2.0f * H(xm, z) + H(xm, zp));
  const float gz = (H(xm, zp) + 2.0f * H(x, zp) + H(xp, zp)) - (H(xm, zm) + 2.0f * H(x, zm) + H(xp, zm));
  const float nx = SlopeTerm(gx, sx), ny = 8.0f, nz = SlopeTerm(gz, sz);
  const float length = fmath::Sqrt((nx * nx + ny * ny) + nz * nz);
  float* normal = static_cast<float*>(d.normals.elements) + 3 * v;
  normal[0] = fmath::Canonical(nx / length);
  normal[1] = fmath::Canonical(ny / length);
  normal[2] = fmath::Canonical(nz / length);

  if (x < w - 1 && z < h - 1) {
    const int64_t cell = x + int64_t(w - 1) * z;
    int32_t* out = static_cast<int32_t*>(d.indices.elements) + 6 * cell;
    if (static_cast<const uint8_t*>(d.flags.elements)[cell] & 1) {
      const int32_t i = int32_t(v);
      out[0] = i, out[1] = i + w + 1, out[2] = i + 1, out[3] = i, out[4] = i + w, out[5] = i + w + 1;
    } else {
      FillBytes(out, 0, 6 * sizeof(int32_t));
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
    int32_t x = begin % data->width, z = begin / data->width;
    for (int64_t v = begin; v < last; ++v) {
      MeshVertex(*data, x, z, v);
      if (++x == data->width) x = 0, ++z;
    }
  }
}

}  // namespace ks::jobs::KS_VARIANT_NS

KS_JOB_ENTRY(HeightGridMeshJob)
