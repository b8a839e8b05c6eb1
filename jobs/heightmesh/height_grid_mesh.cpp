// HeightGridMeshJob: a regular grid of heights as mesh data, one vertex per grid point (position,
// texture coordinate, normal) and two triangles per grid cell whose flag allows them.
//
// A grid is meshed only when every array holds it and every vertex index fits in 32 bits
// (width × height at most 2^31 - 1 points); otherwise nothing is written. Offsets into the
// outputs are computed in 64 bits.
#include <emmintrin.h>

#include "frame/variant.h"
#include "heightmesh/height_grid_mesh.h"
#include "math/float_math.h"
#include "math/matrix4.h"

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

// One row of the grid with its neighbour rows (clamped) and the row's outputs.
struct Row {
  const float* above;  // row z - 1
  const float* here;
  const float* below;  // row z + 1
  float* positions;    // of vertex (0, z)
  float* uvs;
  float* normals;
  float sx, sy, sz;
  float z_position, v_coordinate;
  int32_t width;
};

// The vertex attributes of x: position, texture coordinate and normal.
void MeshVertex(const Row& r, int32_t x) {
  const float sy = r.sy;
  float* position = r.positions + 3 * int64_t(x);
  position[0] = fmath::Canonical(float(x) * r.sx);
  position[1] = fmath::Canonical(r.here[x] * sy);
  position[2] = r.z_position;
  float* uv = r.uvs + 2 * int64_t(x);
  uv[0] = float(x) / float(r.width);
  uv[1] = r.v_coordinate;

  const int32_t xm = Clamp(x - 1, r.width - 1), xp = Clamp(x + 1, r.width - 1);
  const float gx = (r.above[xp] * sy + 2.0f * (r.here[xp] * sy) + r.below[xp] * sy) -
                   (r.above[xm] * sy + 2.0f * (r.here[xm] * sy) + r.below[xm] * sy);
  const float gz = (r.below[xm] * sy + 2.0f * (r.below[x] * sy) + r.below[xp] * sy) -
                   (r.above[xm] * sy + 2.0f * (r.above[x] * sy) + r.above[xp] * sy);
  const float nx = SlopeTerm(gx, r.sx), ny = 8.0f, nz = SlopeTerm(gz, r.sz);
  const float length = fmath::Sqrt((nx * nx + ny * ny) + nz * nz);
  float* normal = r.normals + 3 * int64_t(x);
  normal[0] = fmath::Canonical(nx / length);
  normal[1] = fmath::Canonical(ny / length);
  normal[2] = fmath::Canonical(nz / length);
}

// Vertices x .. x + 3, all with both x neighbours inside the row: MeshVertex four lanes at a time
// (the divisions and the square root dominate), each lane with the same operations in the same
// order, so the bits are those of MeshVertex.
void MeshFourVertices(const Row& r, int32_t x) {
  const __m128 sy = _mm_set1_ps(r.sy), two = _mm_set1_ps(2.0f);
  auto load = [](const float* p) { return _mm_loadu_ps(p); };
  auto h = [&](const float* p) { return _mm_mul_ps(load(p), sy); };
  auto column_sum = [&](const float* a, const float* b, const float* c) {
    return _mm_add_ps(_mm_add_ps(h(a), _mm_mul_ps(two, h(b))), h(c));
  };
  const __m128 gx = _mm_sub_ps(column_sum(r.above + x + 1, r.here + x + 1, r.below + x + 1),
                               column_sum(r.above + x - 1, r.here + x - 1, r.below + x - 1));
  const __m128 gz = _mm_sub_ps(column_sum(r.below + x - 1, r.below + x, r.below + x + 1),
                               column_sum(r.above + x - 1, r.above + x, r.above + x + 1));
  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128 nx = r.sx == 0.0f ? _mm_setzero_ps() : _mm_div_ps(_mm_xor_ps(gx, sign), _mm_set1_ps(r.sx));
  const __m128 nz = r.sz == 0.0f ? _mm_setzero_ps() : _mm_div_ps(_mm_xor_ps(gz, sign), _mm_set1_ps(r.sz));
  const __m128 ny = _mm_set1_ps(8.0f);
  const __m128 length = _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(nx, nx), _mm_mul_ps(ny, ny)), _mm_mul_ps(nz, nz)));
  const __m128 xs = _mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(x), _mm_setr_epi32(0, 1, 2, 3)));
  float px[4], py[4], u[4], ox[4], oy[4], oz[4];
  _mm_storeu_ps(px, mat4::Canonical(_mm_mul_ps(xs, _mm_set1_ps(r.sx))));
  _mm_storeu_ps(py, mat4::Canonical(h(r.here + x)));
  _mm_storeu_ps(u, _mm_div_ps(xs, _mm_set1_ps(float(r.width))));
  _mm_storeu_ps(ox, mat4::Canonical(_mm_div_ps(nx, length)));
  _mm_storeu_ps(oy, mat4::Canonical(_mm_div_ps(ny, length)));
  _mm_storeu_ps(oz, mat4::Canonical(_mm_div_ps(nz, length)));
  float* position = r.positions + 3 * int64_t(x);
  float* uv = r.uvs + 2 * int64_t(x);
  float* normal = r.normals + 3 * int64_t(x);
  for (int i = 0; i < 4; ++i) {
    position[3 * i] = px[i], position[3 * i + 1] = py[i], position[3 * i + 2] = r.z_position;
    uv[2 * i] = u[i], uv[2 * i + 1] = r.v_coordinate;
    normal[3 * i] = ox[i], normal[3 * i + 1] = oy[i], normal[3 * i + 2] = oz[i];
  }
}

// Vertices [x0, x1) of row z; v0 is the index of vertex (x0, z).
void MeshRowSpan(const HeightGridMeshData& d, int32_t z, int32_t x0, int32_t x1, int64_t v0) {
  const int32_t w = d.width, h = d.height;
  const float* heights = static_cast<const float*>(d.heights.elements);
  const int64_t row_start = v0 - x0;
  Row r;
  r.above = heights + int64_t(w) * Clamp(z - 1, h - 1);
  r.here = heights + row_start;
  r.below = heights + int64_t(w) * Clamp(z + 1, h - 1);
  r.positions = static_cast<float*>(d.positions.elements) + 3 * row_start;
  r.uvs = static_cast<float*>(d.uvs.elements) + 2 * row_start;
  r.normals = static_cast<float*>(d.normals.elements) + 3 * row_start;
  r.sx = d.scale[0], r.sy = d.scale[1], r.sz = d.scale[2];
  r.z_position = fmath::Canonical(float(z) * r.sz);
  r.v_coordinate = float(z) / float(h);
  r.width = w;

  for (int32_t x = x0; x < x1;) {
    if (x >= 1 && x + 4 <= x1 && x + 4 <= w - 1) {
      MeshFourVertices(r, x);
      x += 4;
    } else {
      MeshVertex(r, x);
      x += 1;
    }
  }

  if (z >= h - 1) return;  // the last row of points starts no cells
  const int64_t first_cell = int64_t(w - 1) * z;
  const uint8_t* flags = static_cast<const uint8_t*>(d.flags.elements);
  const int32_t cells_end = x1 < w - 1 ? x1 : w - 1;
  for (int32_t x = x0; x < cells_end; ++x) {
    const int64_t cell = first_cell + x;
    int32_t* out = static_cast<int32_t*>(d.indices.elements) + 6 * cell;
    if (flags[cell] & 1) {
      const int32_t i = int32_t(row_start + x);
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
