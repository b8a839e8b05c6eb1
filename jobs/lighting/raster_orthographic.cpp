// Orthographic path for spot and point lights: projection drops depth, so the near plane plays
// no part and the outline is that of the sphere, the base circle and the cone's two side lines.
#include "lighting/span_block.h"
#include "lighting/view_space.h"

namespace ks::jobs::KS_VARIANT_NS::lighting {

void RasterizeOrthographicLight(const TileRasterView& view, const LightRecord& record, TileRowSpan* words) {
  using fmath::Sqrt;
  if (record.type != kLightSpot && record.type != kLightPoint) return;
  SpanBlock block{view, words};
  const bool spot = record.type == kLightSpot;
  const Vec3 c = PointToView(view.worldToView, record.position);
  const Vec3 a = DirectionToView(view.worldToView, record.axis);
  const float r = record.range;
  const float half = record.spotAngle * 0.5f * 0.017453292f;
  const float cosHalf = fmath::Cos(half);
  float h = 0.0f, rb = 0.0f;
  Vec3 base{};
  if (spot) {
    h = r * cosHalf;
    base = c + h * a;
    rb = Sqrt(r * r - h * h);
  }
  auto counts = [&](Vec3 p) { return !spot || Dot(Unit(p - c), a) >= cosHalf; };

  block.MarkTilePoint(c.x, c.y);
  Vec3 extremes[4] = {{c.x, c.y - r, c.d}, {c.x, c.y + r, c.d}, {c.x - r, c.y, c.d}, {c.x + r, c.y, c.d}};
  for (Vec3 p : extremes) {
    if (counts(p)) block.MarkTilePoint(p.x, p.y);
  }

  // Base circle: the directions in its plane closest to the view's y and x axes.
  Vec3 axisY{}, axisX{};
  if (spot) {
    axisY = Unit(Vec3{0.0f, 1.0f, 0.0f} - a.y * a);
    axisX = Unit(Vec3{1.0f, 0.0f, 0.0f} - a.x * a);
    Vec3 rim[4] = {base - rb * axisY, base + rb * axisY, base - rb * axisX, base + rb * axisX};
    for (Vec3 p : rim)
      block.MarkTilePoint(p.x, p.y);
  }

  // Where the lines from the apex touch the image of the base circle; NaN when the axis runs
  // along the view direction, which then fails every test below.
  float tangentX[2] = {}, tangentY[2] = {};
  if (spot) {
    float g = a.x * a.x + a.y * a.y;
    float q = rb * rb / h;
    float wx = c.x + (h + q) * a.x - (rb * rb / (h * g)) * a.x;
    float wy = c.y + (h + q) * a.y - (rb * rb / (h * g)) * a.y;
    float m = Sqrt((q * q + rb * rb - q * q / g) / g);
    tangentX[0] = wx - m * a.y;
    tangentY[0] = wy + m * a.x;
    tangentX[1] = wx + m * a.y;
    tangentY[1] = wy - m * a.x;
  }

  block.SweepRows([&](int32_t p) {
    float planeY = block.PlaneY(p);
    TileRowSpan span = kEmptySpan;
    float s = Sqrt(r * r - (planeY - c.y) * (planeY - c.y));
    Vec3 chord[2] = {{c.x - s, planeY, c.d}, {c.x + s, planeY, c.d}};
    for (Vec3 q3 : chord) {
      if (counts(q3)) block.AddPlaneColumn(span, (q3.x));
    }
    if (spot) {
      if (base.y - rb * axisY.y <= planeY && planeY <= base.y + rb * axisY.y) {
        float w = (planeY - base.y) / axisY.y;
        float mid = base.x + axisY.x * w;
        float halfChord = Sqrt(rb * rb - w * w) * (-a.d) / Sqrt(a.x * a.x + a.d * a.d);
        block.AddPlaneColumn(span, (mid - halfChord));
        block.AddPlaneColumn(span, (mid + halfChord));
      }
      for (int i = 0; i < 2; ++i) {
        float sigma = (planeY - c.y) / (tangentY[i] - c.y);
        if (sigma >= 0.0f && sigma <= 1.0f) block.AddPlaneColumn(span, (c.x + sigma * (tangentX[i] - c.x)));
      }
    }
    return span;
  });
  block.StoreRowRange();
}

}  // namespace ks::jobs::KS_VARIANT_NS::lighting
