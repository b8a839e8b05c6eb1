// Perspective path for spot and point lights: the range sphere, the spot cone, and their
// clipping by the near plane. Rows come from the marked extreme points; the columns of each
// row from the item's section by the row boundary planes above and below it.
#include "lighting/span_block.h"
#include "lighting/view_space.h"

namespace ks::jobs::KS_VARIANT_NS::lighting {

namespace {

using fmath::Sqrt;

struct Point2 {
  float w, d;  // lateral coordinate (x or y) and depth
};

// The two unit (cos, sin) solutions of A·sin + B·cos + K = 0; NaN when there is none.
void SolveSinCos(float a, float b, float k, float* cs, float* sn) {
  float len = Sqrt(a * a + b * b);
  float along = -k / len;
  float across = Sqrt(1.0f - along * along);
  float nc = b / len, ns = a / len;
  cs[0] = along * nc - across * ns;
  sn[0] = along * ns + across * nc;
  cs[1] = along * nc + across * ns;
  sn[1] = along * ns - across * nc;
}

struct Light {
  Vec3 c;  // apex or centre, view space
  Vec3 a;  // unit axis
  float r, cosHalf;
  bool spot;
  // Spot only.
  float h, rb, k;
  Vec3 base;
  // Radius of the sphere's section by the near plane (NaN when the plane misses it).
  float clipR;

  bool Counts(Vec3 p) const { return !spot || Dot(Unit(p - c), a) >= cosHalf; }
};

// Extreme outline points of the sphere in one lateral-depth plane (w is y or x). Starts from the
// near-plane section when the sphere reaches behind the near plane; a tangent point from the eye
// that lies in front of the near plane wins when its slope w/depth is more extreme.
void SphereOutline(float w, float d, float r, float nearPlane, float clipR, Point2& high, Point2& low) {
  if (d - r < nearPlane) {
    high = {w + clipR, nearPlane};
    low = {w - clipR, nearPlane};
  } else {
    high = {-fmath::kFloatMax, 1.0f};
    low = {fmath::kFloatMax, 1.0f};
  }
  float dist2 = w * w + d * d;
  if (!(dist2 >= r * r)) return;
  float dist = Sqrt(dist2);
  float wn = w / dist, dn = d / dist;
  float perp = r * Sqrt(dist2 - r * r) / dist;
  float along = Sqrt(dist2 - r * r) * perp / r;
  Point2 tangents[2] = {{along * wn - perp * dn, along * dn + perp * wn},
                        {along * wn + perp * dn, along * dn - perp * wn}};
  for (Point2 t : tangents) {
    if (!(t.d >= nearPlane)) continue;
    if (t.w / t.d > high.w / high.d) high = t;
    if (t.w / t.d < low.w / low.d) low = t;
  }
}

void MarkProjected(SpanBlock& block, Vec3 p) { block.MarkTilePoint(p.x / p.d, p.y / p.d); }

void MarkIfInFront(SpanBlock& block, Vec3 p, float nearPlane) {
  if (p.d >= nearPlane) MarkProjected(block, p);
}

// The two points of the base circle B + rb(cos U + sin V) where the tangent of its projection
// on the plane (lateral, depth) passes through the eye; `lateral` picks x (0) or y (1).
void BaseOutline(const Light& L, Vec3 u, Vec3 v, int lateral, Vec3* out) {
  float a1 = lateral ? u.y : u.x, b1 = lateral ? v.y : v.x;
  float a2 = u.d, b2 = v.d;
  if (Sqrt(b1 * b1 + b2 * b2) < 1e-6f) {
    out[0] = L.base + L.rb * u;
    out[1] = L.base - L.rb * u;
    return;
  }
  float bw = lateral ? L.base.y : L.base.x;
  float cs[2], sn[2];
  SolveSinCos(-a1 * L.base.d + a2 * bw, b1 * L.base.d - b2 * bw, L.rb * (b1 * a2 - a1 * b2), cs, sn);
  for (int i = 0; i < 2; ++i)
    out[i] = L.base + L.rb * (cs[i] * u + sn[i] * v);
}

// The cone's surface, C + t(a + k(cos E + sin F)), cut by the near plane.
struct NearSection {
  bool exists;
  Vec3 e, f;

  Vec3 At(const Light& L, float nearPlane, float cs, float sn) const {
    Vec3 dir = L.a + L.k * (cs * e + sn * f);
    return L.c + ((nearPlane - L.c.d) / dir.d) * dir;
  }
  // On the forward cone and not beyond the base plane.
  bool Valid(const Light& L, Vec3 p) const { return Dot(Unit(p - L.c), L.a) >= 0.0f && Dot(p - L.c, L.a) <= L.h; }
};

NearSection MakeNearSection(const Light& L, float nearPlane) {
  NearSection s{};
  float depthExtent = L.rb * Sqrt(1.0f - L.a.d * L.a.d);
  float zlo = L.base.d - depthExtent, zhi = L.base.d + depthExtent;
  float lo = L.c.d < zlo ? L.c.d : zlo;
  float hi = L.c.d > zhi ? L.c.d : zhi;
  s.exists = lo <= nearPlane && nearPlane <= hi;
  Vec3 e = Cross(L.a, L.c);
  s.e = (e.x == 0.0f && e.y == 0.0f && e.d == 0.0f) ? Vec3{1.0f, 0.0f, 0.0f} : Unit(e);
  s.f = Cross(L.a, s.e);
  return s;
}

// Points of the near section where its x (lateral 0) or y (lateral 1) is extreme.
void NearSectionExtremes(const Light& L, const NearSection& s, int lateral, float* cs, float* sn) {
  Vec3 e = s.e, f = s.f, a = L.a;
  float ew = lateral ? e.y : e.x, fw = lateral ? f.y : f.x, aw = lateral ? a.y : a.x;
  SolveSinCos(aw * e.d - a.d * ew, a.d * fw - aw * f.d, L.k * (fw * e.d - ew * f.d), cs, sn);
}

// Points of the near section on the line y = yN of the near plane.
void NearSectionAtY(const Light& L, const NearSection& s, float nearPlane, float yN, float* cs, float* sn) {
  float dz = nearPlane - L.c.d, dy = yN - L.c.y;
  SolveSinCos(L.k * (dz * s.f.y - dy * s.f.d), L.k * (dz * s.e.y - dy * s.e.d), dz * L.a.y - dy * L.a.d, cs, sn);
}

}  // namespace

void RasterizePerspectiveLight(const TileRasterView& view, const LightRecord& record, TileRowSpan* words) {
  if (record.type != kLightSpot && record.type != kLightPoint) return;
  const float nearPlane = view.nearPlane;
  SpanBlock block{view, words};

  Light L{};
  L.spot = record.type == kLightSpot;
  L.c = PointToView(view.worldToView, record.position);
  L.a = DirectionToView(view.worldToView, record.axis);
  L.r = record.range;
  float half = record.spotAngle * 0.5f * 0.017453292f;
  L.cosHalf = fmath::Cos(half);
  if (L.spot) {
    L.h = L.r * L.cosHalf;
    L.rb = Sqrt(L.r * L.r - L.h * L.h);
    L.base = L.c + L.h * L.a;
    L.k = L.rb / L.h;
  }
  const float x = L.c.x, y = L.c.y, d = L.c.d, r = L.r;
  // Nothing of a sphere wholly behind the near plane is seen; its near-plane section would be
  // NaN and would otherwise smear the last column across the rows its outline points reach.
  if (!(d + r >= nearPlane)) return;
  L.clipR = Sqrt(r * r - (nearPlane - d) * (nearPlane - d));

  // Centre (the apex of a spot).
  if (d >= nearPlane) block.MarkTilePoint(x / d, y / d);

  // Sphere outline, in the y-depth and then the x-depth plane.
  Point2 top, bottom, right, left;
  SphereOutline(y, d, r, nearPlane, L.clipR, top, bottom);
  SphereOutline(x, d, r, nearPlane, L.clipR, right, left);
  Vec3 candidates[4] = {{x, top.w, top.d}, {x, bottom.w, bottom.d}, {right.w, y, right.d}, {left.w, y, left.d}};
  for (Vec3 p : candidates) {
    if (L.Counts(p)) MarkProjected(block, p);
  }

  Vec3 outline[2] = {};
  bool hasOutline = false;
  NearSection section{};
  Vec3 baseU{}, baseV{};
  if (L.spot) {
    const Vec3 a = L.a;
    // Base circle: its outline in both planes and its crossings of the near plane.
    baseU = fmath::Abs(fmath::Abs(a.x) - 1.0f) < 1e-6f ? Vec3{0.0f, 1.0f, 0.0f} : Unit({0.0f, a.d, -a.y});
    baseV = Cross(a, baseU);
    Vec3 points[2];
    BaseOutline(L, baseU, baseV, 1, points);
    for (Vec3 p : points)
      MarkIfInFront(block, p, nearPlane);
    Vec3 u2 = fmath::Abs(fmath::Abs(a.y) - 1.0f) < 1e-6f ? Vec3{1.0f, 0.0f, 0.0f} : Unit({-a.d, 0.0f, a.x});
    BaseOutline(L, u2, Cross(a, u2), 0, points);
    for (Vec3 p : points)
      MarkIfInFront(block, p, nearPlane);
    Vec3 g = Unit({a.y, -a.x, 0.0f});
    Vec3 q = Cross(g, a);
    float t = (nearPlane - L.base.d) / q.d;
    if (fmath::Abs(t) <= L.rb) {
      float s = Sqrt(L.rb * L.rb - t * t);
      MarkProjected(block, L.base + t * q + s * g);
      MarkProjected(block, L.base + t * q - s * g);
    }

    // Section of the cone by the near plane: its extremes in y and in x.
    section = MakeNearSection(L, nearPlane);
    if (section.exists) {
      for (int lateral = 1; lateral >= 0; --lateral) {
        float cs[2], sn[2];
        NearSectionExtremes(L, section, lateral, cs, sn);
        for (int i = 0; i < 2; ++i) {
          Vec3 p = section.At(L, nearPlane, cs[i], sn[i]);
          if (section.Valid(L, p)) block.MarkTilePoint(p.x / nearPlane, p.y / nearPlane);
        }
      }
    }

    // Outline lines of the cone from the apex to the base rim, seen from outside the cone.
    if (Dot(Unit(-1.0f * L.c), a) < L.cosHalf) {
      hasOutline = true;
      float s = -Dot(L.c, a);
      if (s == 0.0f) s = 1e-6f;
      float sign = s < 0.0f ? -1.0f : 1.0f;
      Vec3 p0 = L.c + s * a;
      float rho = fmath::Abs(s) * L.k;
      float dist2 = Dot(p0, p0);
      float dist = Sqrt(dist2);
      Vec3 side = Unit(Cross(a, p0));
      float along = (dist2 - rho * rho) / dist;
      float perp = rho * Sqrt(dist2 - rho * rho) / dist;
      Vec3 towards = (along / dist) * p0;
      outline[0] = (sign * r) * Unit(towards + perp * side - L.c);
      outline[1] = (sign * r) * Unit(towards - perp * side - L.c);
      for (Vec3 line : outline) {
        const float planes[2] = {view.bottom, view.top};
        for (float b : planes) {
          float t = (b * d - y) / (line.y - b * line.d);
          Vec3 p = L.c + t * line;
          if (t >= 0.0f && t <= 1.0f && p.d >= nearPlane) MarkProjected(block, p);
        }
      }
    }

    block.SweepRows([&](int32_t p) {
      float planeY = block.PlaneY(p);
      TileRowSpan span = kEmptySpan;
      if (hasOutline) {
        for (Vec3 line : outline) {
          float t = (planeY * d - y) / (line.y - planeY * line.d);
          Vec3 q3 = L.c + t * line;
          if (t >= 0.0f && t <= 1.0f && q3.d >= nearPlane) block.AddPlaneColumn(span, (q3.x / q3.d));
        }
      }
      // Chord of the base circle cut by the boundary plane.
      float ab = Dot(a, L.base);
      Vec3 qPlus = (ab / (a.x + planeY * a.y + a.d)) * Vec3{1.0f, planeY, 1.0f};
      Vec3 qMinus = (ab / (-a.x + planeY * a.y + a.d)) * Vec3{-1.0f, planeY, 1.0f};
      float p1x = Dot(qPlus - L.base, baseU), p1y = Dot(qPlus - L.base, baseV);
      float p2x = Dot(qMinus - L.base, baseU), p2y = Dot(qMinus - L.base, baseV);
      float ex = p2x - p1x, ey = p2y - p1y;
      float elen = Sqrt(ex * ex + ey * ey);
      ex /= elen;
      ey /= elen;
      float mx = ey, my = -ex;
      float delta = p1x * mx + p1y * my;
      if (delta <= L.rb) {
        float s = Sqrt(L.rb * L.rb - delta * delta);
        const float signs[2] = {1.0f, -1.0f};
        for (float sign : signs) {
          float gx = delta * mx + sign * s * ex, gy = delta * my + sign * s * ey;
          Vec3 q3 = L.base + gx * baseU + gy * baseV;
          if (q3.d >= nearPlane) block.AddPlaneColumn(span, (q3.x / q3.d));
        }
      }
      if (section.exists) {
        float cs[2], sn[2];
        NearSectionAtY(L, section, nearPlane, nearPlane * planeY, cs, sn);
        for (int i = 0; i < 2; ++i) {
          Vec3 q3 = section.At(L, nearPlane, cs[i], sn[i]);
          if (section.Valid(L, q3)) block.AddPlaneColumn(span, (q3.x / nearPlane));
        }
      }
      return span;
    });
  }

  // Sphere row pass: the section of the sphere by each inner row boundary plane.
  block.SweepRows([&](int32_t p) {
    float planeY = block.PlaneY(p);
    float yN = nearPlane * planeY;
    float s = Sqrt(L.clipR * L.clipR - (yN - y) * (yN - y));
    Vec3 pick[2] = {{x - s, yN, nearPlane}, {x + s, yN, nearPlane}};
    float len = Sqrt(planeY * planeY + 1.0f);
    float dist = (y - planeY * d) / len;
    if (dist * dist <= r * r) {
      float rc2 = r * r - dist * dist;
      float cx = x, cf = (planeY * y + d) / len;  // circle centre in the plane's (x, f) frame
      float c2 = cx * cx + cf * cf;
      if (rc2 <= c2) {
        float clen = Sqrt(c2);
        float along = (c2 - rc2) / clen;
        float perp = Sqrt(rc2) * Sqrt(c2 - rc2) / clen;
        float xh = cx / clen, fh = cf / clen;
        float tangentX[2] = {along * xh - perp * fh, along * xh + perp * fh};
        float tangentF[2] = {along * fh + perp * xh, along * fh - perp * xh};
        for (int i = 0; i < 2; ++i) {
          Vec3 t3 = {tangentX[i], tangentF[i] * planeY / len, tangentF[i] / len};
          if (t3.d >= nearPlane) pick[i] = t3;
        }
      }
    }
    TileRowSpan span = kEmptySpan;
    for (Vec3 q3 : pick) {
      if (L.Counts(q3)) block.AddPlaneColumn(span, (q3.x / q3.d));
    }
    return span;
  });
  block.StoreRowRange();
}

}  // namespace ks::jobs::KS_VARIANT_NS::lighting
