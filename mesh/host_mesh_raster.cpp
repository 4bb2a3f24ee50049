// Mesh software rasteriser. Reads the mesh and the parameters only; all
// working memory belongs to one draw and is freed before it returns.
#include "mesh/host_mesh_raster.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "mesh/mesh_blob.h"

namespace {

// Lower limit for the near distance. It keeps 1 / z at about 1,000 or less after clipping.
constexpr float kMinNear = 0.001f;
constexpr float kInv255 = 1.0f / 255.0f;
// Texture coordinates are limited to this magnitude before they become texel indices.
constexpr float kMaxTexelCoordinate = 1073741824.0f;

float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }
// Adding 0.5 rounds to the nearest byte: 0.5 gives 128.
uint32_t to_byte(float v) { return uint32_t(clamp01(v) * 255.0f + 0.5f); }
// Alpha goes in the top byte, then red, green and blue. alpha_byte isn't clamped, so it must
// already be 0 to 255.
uint32_t pack(float r, float g, float b, uint32_t alpha_byte) {
  return (alpha_byte << 24) | (to_byte(r) << 16) | (to_byte(g) << 8) | to_byte(b);
}

// The reverse of pack, giving red, green, blue, alpha order: 0x80FF0000 becomes 1, 0, 0 and about
// 0.5.
void unpack(uint32_t c, float* rgba) {
  rgba[0] = float((c >> 16) & 0xFF) * kInv255;
  rgba[1] = float((c >> 8) & 0xFF) * kInv255;
  rgba[2] = float(c & 0xFF) * kInv255;
  rgba[3] = float(c >> 24) * kInv255;
}

int texel_index(float v) {
  // Written as a negated comparison so that NaN lands here too and yields 0. Converting NaN or an
  // out-of-range float to int is undefined, hence the limits before the cast.
  if (!(v > -kMaxTexelCoordinate)) return v != v ? 0 : -int(kMaxTexelCoordinate);
  if (v > kMaxTexelCoordinate) return int(kMaxTexelCoordinate);
  // Floor, not truncation: -0.25 belongs to texel -1, while a plain cast would give 0.
  return int(std::floor(v));
}

// Maps any texel index into 0 to n - 1. The period is 2^exponent when the exponent is non-zero and
// within the limit, otherwise the texture side n.
int wrap_axis(int i, int n, uint8_t mode, uint8_t exponent) {
  if (mode == mesh_blob::kWrapClamp) return i < 0 ? 0 : (i >= n ? n - 1 : i);
  const int p = (exponent && exponent <= mesh_blob::kMaxPeriodExponent) ? (1 << exponent) : n;
  int j;
  if (mode == mesh_blob::kWrapMirror) {
    j = i % (2 * p);
    // The C++ remainder takes the sign of the dividend. With p = 4, index -1 leaves -1, becomes 7
    // and mirrors to 0; index 5 mirrors to 2.
    if (j < 0) j += 2 * p;
    if (j >= p) j = 2 * p - 1 - j;
  } else {
    j = i % p;
    if (j < 0) j += p;
  }
  // A period may be longer than the texture. With p = 8 and n = 4, positions 4 to 7 repeat the
  // last texel, 3.
  return j < n ? j : n - 1;
}

// The matrix is three rows of four, with the translation in the fourth column.
void transform_point(const float* m, float x, float y, float z, float* out) {
  for (int k = 0; k < 3; k++) out[k] = m[k * 4] * x + m[k * 4 + 1] * y + m[k * 4 + 2] * z + m[k * 4 + 3];
}

// Calls the projection with outputs that stay NaN when it leaves them unset.
void project(const HostMeshDrawParams* p, float x, float y, float z, float* sx, float* sy) {
  *sx = NAN;
  *sy = NAN;
  p->project(p->project_user, x, y, z, sx, sy);
}

// (v - u) x (p - u), in double so that a sample on an edge shared by two
// triangles gives exactly 0 for both of them.
double edge(const HostMeshRasterVertex* u, const HostMeshRasterVertex* v, double px, double py) {
  return (double(v->x) - u->x) * (py - u->y) - (double(v->y) - u->y) * (px - u->x);
}

// One display list drawn through one matrix.
struct DrawItem {
  int32_t display_list;
  // Borrowed from the limb placements or the caller's instances, so it must not be used after the
  // placements are freed.
  const float* matrix;
  float alpha;
  bool limb;
};

}  // namespace

// Both axes are wrapped first, so callers may pass coordinates outside the texture, as the
// bilinear lookup does with its neighbours.
uint32_t texel(const HostMeshTexture* t, int x, int y) {
  const int cx = wrap_axis(x, t->width, t->wrap_s, t->period_s);
  const int cy = wrap_axis(y, t->height, t->wrap_t, t->period_t);
  return t->texels[size_t(cy) * t->width + cx];
}

// Lighting replaces the vertex's red, green and blue with one grey intensity; alpha comes from the
// vertex in both cases. The light direction is expected at unit length, which host_mesh_draw
// arranges in its own copy.
void vertex_shade(const HostMeshDrawParams* params, uint32_t flags, const float* m, const HostMeshVertex* v,
                  float* rgba) {
  if (flags & kHostMeshLit) {
    const float nx = v->nx / 127.0f, ny = v->ny / 127.0f, nz = v->nz / 127.0f;
    float n[3];
    // Uses only the 3 x 3 part of the matrix, because a direction must not be translated.
    for (int k = 0; k < 3; k++) n[k] = m[k * 4] * nx + m[k * 4 + 1] * ny + m[k * 4 + 2] * nz;
    const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    const float* l = params->light_direction;
    // Dividing by the length removes any scale in the matrix. A normal of almost no length gets 0,
    // which leaves the ambient term alone.
    const float d = len > 0.000001f ? (n[0] * l[0] + n[1] * l[1] + n[2] * l[2]) / len : 0.0f;
    // Normals turned away from the light count as 0 instead of darkening the ambient part. With d
    // = 0.5, diffuse 0.8 and ambient 0.2 the intensity is 0.6.
    const float intensity = clamp01(std::fmax(d, 0.0f) * params->diffuse + params->ambient);
    rgba[0] = rgba[1] = rgba[2] = intensity;
  } else {
    rgba[0] = v->r * kInv255;
    rgba[1] = v->g * kInv255;
    rgba[2] = v->b * kInv255;
  }
  rgba[3] = v->a * kInv255;
}

// Walks the three edges, keeping vertices at or beyond the near distance and adding a point where
// an edge crosses it. One vertex inside gives 3 points, two give 4, none gives 0. The order is
// kept, so the winding survives. The nine floats are position, texture coordinates and colour.
int clip_near(const float tri[3][9], float near_distance, float out[4][9]) {
  int n = 0;
  for (int i = 0; i < 3; i++) {
    const float* a = tri[i];
    const float* b = tri[(i + 1) % 3];
    const bool a_in = a[2] >= near_distance, b_in = b[2] >= near_distance;
    if (a_in) std::memcpy(out[n++], a, sizeof(float) * 9);
    if (a_in != b_in) {
      // The ends lie on different sides, so the divisor isn't zero. From depth 3 to -1 with a near
      // distance of 1, t is -2 / -4 = 0.5.
      const float t = (near_distance - a[2]) / (b[2] - a[2]);
      for (int k = 0; k < 9; k++) out[n][k] = a[k] + (b[k] - a[k]) * t;
      n++;
    }
  }
  return n;
}

// Takes vertices in sample coordinates whose attributes are already divided by depth, and tests
// the centre of each sample in the bounding box.
void raster_triangle(HostMeshRasterContext* ctx, const HostMeshMaterial* mat, const HostMeshRasterVertex* a,
                     const HostMeshRasterVertex* b, const HostMeshRasterVertex* c, HostMeshDrawStats* stats) {
  // Twice the signed area. Zero means a degenerate triangle, and a non-finite value also drops
  // triangles with a vertex the projection left at NaN.
  const double area = edge(a, b, c->x, c->y);
  if (area == 0.0 || !std::isfinite(area)) return;
  const uint32_t flags = mat->flags;
  // With winding 0 a negative area is facing; a non-zero winding swaps the two sides.
  const bool facing = (area < 0) != (ctx->params->winding != 0);
  if ((flags & kHostMeshCullNonFacing) && !facing) return;
  if ((flags & kHostMeshCullFacing) && facing) return;
  // Bounding box, clamped as floating point before it becomes integers.
  const double lo_x = std::floor(std::fmin(a->x, std::fmin(b->x, c->x)));
  const double hi_x = std::ceil(std::fmax(a->x, std::fmax(b->x, c->x)));
  const double lo_y = std::floor(std::fmin(a->y, std::fmin(b->y, c->y)));
  const double hi_y = std::ceil(std::fmax(a->y, std::fmax(b->y, c->y)));
  if (!(lo_x <= ctx->width - 1) || !(lo_y <= ctx->height - 1) || !(hi_x >= 0) || !(hi_y >= 0)) return;
  const int x0 = int(std::fmax(lo_x, 0.0)), y0 = int(std::fmax(lo_y, 0.0));
  const int x1 = int(std::fmin(hi_x, double(ctx->width - 1))), y1 = int(std::fmin(hi_y, double(ctx->height - 1)));
  if (x1 < x0 || y1 < y0) return;
  // Counted after culling and the box test, so it includes triangles too thin to hit a sample
  // centre. One submitted triangle can count twice when clipping turns it into a quad.
  stats->triangles_rasterised++;

  // Flips the edge values of negative triangles, so one test for values below zero serves both
  // orientations.
  const double sign = area < 0 ? -1.0 : 1.0;
  const double inv_area = 1.0 / std::fabs(area);
  const HostMeshDrawParams* p = ctx->params;
  const HostMeshTexture* tex = nullptr;
  if ((flags & kHostMeshTextured) && mat->texture >= 0 && uint32_t(mat->texture) < ctx->mesh->texture_count)
    tex = &ctx->mesh->textures[mat->texture];
  float c1[4], c2[4];
  for (int k = 0; k < 4; k++) {
    c1[k] = mat->colour_1[k] * kInv255;
    c2[k] = mat->colour_2[k] * kInv255;
  }
  const bool blend = flags & kHostMeshAlphaBlend, additive = flags & kHostMeshAdditive;

  for (int y = y0; y <= y1; y++) {
    const double py = y + 0.5;
    bool entered = false;  // a triangle's samples on one row are contiguous
    for (int x = x0; x <= x1; x++) {
      const double px = x + 0.5;
      // Each value belongs to the vertex opposite its edge. Divided by the area they are weights
      // that add up to 1: an area of 8 with values 4, 2 and 2 gives 0.5, 0.25 and 0.25.
      const double e0 = edge(b, c, px, py) * sign, e1 = edge(c, a, px, py) * sign, e2 = edge(a, b, px, py) * sign;
      // Exactly 0 counts as inside, so neighbours sharing an edge leave no gap along it.
      if (e0 < 0 || e1 < 0 || e2 < 0) {
        if (entered) break;
        continue;
      }
      entered = true;
      const float w0 = float(e0 * inv_area), w1 = float(e1 * inv_area), w2 = float(e2 * inv_area);
      // 1 / z is linear across the screen while z isn't. Halfway between depths 2 and 4 this gives
      // 0.375, a depth of about 2.67. Multiplying the interpolated attributes by z below undoes
      // their earlier division.
      const float iz = w0 * a->inv_z + w1 * b->inv_z + w2 * c->inv_z;
      if (!(iz > 0)) continue;
      const float z = 1.0f / iz;
      const size_t i = size_t(y) * ctx->width + x;
      // Equal depth passes, so of two coincident surfaces the one drawn later wins.
      if (!(flags & kHostMeshNoDepthTest) && z > ctx->depth[i]) continue;
      float attr[6];
      for (int k = 0; k < 6; k++) attr[k] = (w0 * a->attr[k] + w1 * b->attr[k] + w2 * c->attr[k]) * z;

      float col[4] = {1, 1, 1, 1};
      if (tex) {
        if (flags & kHostMeshBilinear) {
          // Texel centres lie at half coordinates. A coordinate of 2.5 reads texel 2 alone, and
          // 3.0 mixes texels 2 and 3 equally.
          const float s = attr[0] - 0.5f, t = attr[1] - 0.5f;
          const int sx = texel_index(s), ty = texel_index(t);
          const float fs = clamp01(s - std::floor(s)), ft = clamp01(t - std::floor(t));
          float q[4][4];
          unpack(texel(tex, sx, ty), q[0]);
          unpack(texel(tex, sx + 1, ty), q[1]);
          unpack(texel(tex, sx, ty + 1), q[2]);
          unpack(texel(tex, sx + 1, ty + 1), q[3]);
          for (int k = 0; k < 4; k++) {
            const float top = q[0][k] + (q[1][k] - q[0][k]) * fs;
            const float bottom = q[2][k] + (q[3][k] - q[2][k]) * fs;
            col[k] = top + (bottom - top) * ft;
          }
        } else {
          unpack(texel(tex, texel_index(attr[0]), texel_index(attr[1])), col);
        }
      }
      if (flags & kHostMeshVertexColour)
        for (int k = 0; k < 4; k++) col[k] *= attr[2 + k];
      if (flags & kHostMeshColourLerp) {
        // Uses the colour so far as a mix factor per channel: 0 gives colour 2 and 1 gives colour
        // 1. The two plain multiplications are skipped in this mode.
        for (int k = 0; k < 3; k++) col[k] = c2[k] + (c1[k] - c2[k]) * col[k];
      } else {
        if (flags & kHostMeshColour1Rgb)
          for (int k = 0; k < 3; k++) col[k] *= c1[k];
        if (flags & kHostMeshColour2Rgb)
          for (int k = 0; k < 3; k++) col[k] *= c2[k];
      }
      if (flags & kHostMeshColour1Alpha) col[3] *= c1[3];
      if (flags & kHostMeshColour2Alpha) col[3] *= c2[3];
      // The tint's alpha already contains the alpha of the current item.
      for (int k = 0; k < 4; k++) col[k] *= p->tint[k];
      col[3] = clamp01(col[3]);
      // Leaves before the depth write, so cut-out parts don't hide what is drawn behind them
      // later.
      if ((flags & kHostMeshAlphaTest) && col[3] < 0.5f) continue;
      if (!blend && !additive && col[3] <= 0) continue;
      for (int k = 0; k < 3; k++) col[k] = clamp01(col[k]);

      // The covered flag tells a drawn sample from an empty one. An empty sample has no colour to
      // blend with, so the first translucent layer keeps its own alpha, which the resolve then
      // applies against the target pixel.
      if ((additive || blend) && ctx->covered[i]) {
        float dst[4];
        unpack(ctx->colour[i], dst);
        for (int k = 0; k < 3; k++)
          col[k] = additive ? clamp01(dst[k] + col[k] * col[3]) : dst[k] + (col[k] - dst[k]) * col[3];
        ctx->colour[i] = pack(col[0], col[1], col[2], 0xFF);
      } else if (additive || blend) {
        const uint32_t alpha = uint32_t(col[3] * 255.0f + 0.5f);
        if (alpha) {
          ctx->colour[i] = pack(col[0], col[1], col[2], alpha);
          ctx->covered[i] = 1;
        }
      } else {
        ctx->colour[i] = pack(col[0], col[1], col[2], 0xFF);
        ctx->covered[i] = 1;
      }
      if (!(flags & kHostMeshNoDepthWrite)) ctx->depth[i] = z;
    }
  }
}

// Works in three passes: project everything to find the rectangle touched, rasterise into
// supersampled buffers of that size, then average them into the target. Returns the number of
// pixels written, and 0 also when the arguments are refused, memory runs out or nothing is
// visible.
int host_mesh_draw(const HostMeshDrawParams* params) {
  // The pitch is in bytes and must hold at least four per pixel.
  if (!params || !params->mesh || !params->pixels || !params->project || params->width <= 0 ||
      params->height <= 0 || params->pitch < uint64_t(params->width) * 4)
    return 0;
  const HostMesh* mesh = params->mesh;
  const int S = params->supersampling < 2 ? 1 : (params->supersampling > 4 ? 4 : params->supersampling);
  // Stands in when the caller wants no statistics, so the code below needn't test for null.
  HostMeshDrawStats own_stats;
  HostMeshDrawStats* stats = params->stats ? params->stats : &own_stats;
  *stats = HostMeshDrawStats{0, 0, 0, 0, 0x7FFFFFFF, 0x7FFFFFFF, int32_t(-2147483647 - 1), int32_t(-2147483647 - 1)};

  // Asks for at least one element because calloc may return null for a size of zero, which would
  // look like a lack of memory.
  HostMeshLimbPlacement* placements =
      static_cast<HostMeshLimbPlacement*>(std::calloc(mesh->limb_count ? mesh->limb_count : 1, sizeof *placements));
  if (!placements) return 0;
  place_limbs(params, placements);
  // A copy, so normalising the light direction doesn't alter the caller's parameters.
  HostMeshDrawParams use = *params;
  const float* l = use.light_direction;
  const float len = std::sqrt(l[0] * l[0] + l[1] * l[1] + l[2] * l[2]);
  if (len > 0.000001f)
    for (float& v : use.light_direction) v /= len;

  int cx0 = 0, cy0 = 0, cx1 = params->width, cy1 = params->height;
  // The clip rectangle applies only when both sides are at least 1; otherwise the whole target is
  // used. With clip_x -5 and a width of 20, columns 0 to 14 remain.
  if (params->clip_width >= 1 && params->clip_height >= 1) {
    cx0 = params->clip_x > 0 ? params->clip_x : 0;
    cy0 = params->clip_y > 0 ? params->clip_y : 0;
    // The sum is taken in 64 bits because position plus size can exceed an int.
    const int64_t ex = int64_t(params->clip_x) + params->clip_width, ey = int64_t(params->clip_y) + params->clip_height;
    cx1 = int(ex < params->width ? ex : params->width);
    cy1 = int(ey < params->height ? ey : params->height);
  }
  // A NaN near distance fails the comparison and also falls back to the minimum.
  const float near_distance = params->near_distance >= kMinNear ? params->near_distance : kMinNear;
  if (cx1 <= cx0 || cy1 <= cy0) {
    std::free(placements);
    return 0;
  }

  // The limbs in index order, then the instances.
  const uint32_t n_inst = params->instances && params->instance_count > 0
                              ? uint32_t(params->instance_count < kHostMeshMaxInstances ? params->instance_count
                                                                                       : kHostMeshMaxInstances)
                              : 0;
  // Resolves one index to a limb or an instance, and returns false for those not drawn. Both
  // passes go through it, so they agree on what is included.
  auto item_at = [&](uint32_t n, DrawItem* it) -> bool {
    if (n < mesh->limb_count) {
      const HostMeshLimbPlacement& pl = placements[n];
      if (!pl.visible) return false;
      *it = DrawItem{pl.display_list, pl.world, 1.0f, true};
      return true;
    }
    const HostMeshInstance& inst = params->instances[n - mesh->limb_count];
    if (inst.display_list < 0 || uint32_t(inst.display_list) >= mesh->display_list_count) return false;
    *it = DrawItem{inst.display_list, inst.matrix, inst.alpha, false};
    return true;
  };
  const uint32_t n_items = mesh->limb_count + n_inst;

  // Bounds pass.
  double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
  uint32_t submitted = 0;
  for (uint32_t n = 0; n < n_items; n++) {
    DrawItem it;
    if (!item_at(n, &it)) continue;
    const HostMeshDisplayList& dl = mesh->display_lists[it.display_list];
    if (!dl.triangle_count) continue;
    submitted += dl.triangle_count;
    for (uint32_t t = 0; t < dl.triangle_count; t++)
      for (const HostMeshVertex& v : mesh->triangles[dl.first_triangle + t].v) {
        float c[3], sx, sy;
        transform_point(it.matrix, v.x, v.y, v.z, c);
        // Depths in front of the near distance are raised to it, so the projection isn't called
        // with a point at or behind the eye.
        project(params, c[0], c[1], c[2] < near_distance ? near_distance : c[2], &sx, &sy);
        // Skips points that can't be projected, so that one bad vertex doesn't spoil the bounds of
        // the rest.
        if (!std::isfinite(sx) || !std::isfinite(sy)) continue;
        min_x = std::fmin(min_x, sx);
        max_x = std::fmax(max_x, sx);
        min_y = std::fmin(min_y, sy);
        max_y = std::fmax(max_y, sy);
      }
  }
  stats->triangles_submitted = submitted;
  // The bounds are still infinite when no vertex could be projected, and they must be finite
  // before the conversions to int below.
  if (!submitted || !std::isfinite(min_x) || !std::isfinite(min_y) || !std::isfinite(max_x) ||
      !std::isfinite(max_y)) {
    std::free(placements);
    return 0;
  }
  // Draw rectangle: clamped while still floating point.
  const double rx0 = std::fmax(double(cx0), std::floor(min_x) - 1), rx1 = std::fmin(double(cx1), std::ceil(max_x) + 2);
  const double ry0 = std::fmax(double(cy0), std::floor(min_y) - 1), ry1 = std::fmin(double(cy1), std::ceil(max_y) + 2);
  if (!(rx1 > rx0) || !(ry1 > ry0)) {
    std::free(placements);
    return 0;
  }
  // The sample buffers cover only this rectangle; ox and oy lead back from their coordinates to
  // target pixels.
  const int ox = int(rx0), oy = int(ry0);
  const int dw = int(rx1) - ox, dh = int(ry1) - oy;
  const uint64_t sw = uint64_t(dw) * S, sh = uint64_t(dh) * S;
  const uint64_t samples = sw * sh;  // used only once both sides are known to fit 31 bits
  HostMeshRasterContext ctx{};
  // The sides must fit the int fields of the context, and the division by 16 keeps the byte sizes
  // of the allocations from overflowing.
  if (sw > 0x7FFFFFFF || sh > 0x7FFFFFFF || samples > (uint64_t(SIZE_MAX) / 16)) {
    std::free(placements);
    return 0;
  }
  ctx.width = int(sw);
  ctx.height = int(sh);
  ctx.mesh = mesh;
  // Depth comes from malloc because it is filled with infinity below, so the first sample at each
  // position passes the test. Colour and coverage rely on calloc's zeros.
  ctx.depth = static_cast<float*>(std::malloc(size_t(samples) * sizeof(float)));
  ctx.colour = static_cast<uint32_t*>(std::calloc(size_t(samples), sizeof(uint32_t)));
  ctx.covered = static_cast<uint8_t*>(std::calloc(size_t(samples), 1));
  if (!ctx.depth || !ctx.colour || !ctx.covered) {
    std::free(ctx.depth);
    std::free(ctx.colour);
    std::free(ctx.covered);
    std::free(placements);
    return 0;
  }
  for (uint64_t i = 0; i < samples; i++) ctx.depth[i] = INFINITY;

  // Raster pass.
  for (uint32_t n = 0; n < n_items; n++) {
    DrawItem it;
    if (!item_at(n, &it)) continue;
    // A fresh copy for each item, since multiplying a shared tint would carry one item's alpha
    // into the next. ctx.params points to it only during this iteration.
    HostMeshDrawParams tinted = use;
    tinted.tint[3] *= it.alpha;
    ctx.params = &tinted;
    if (it.limb) stats->limbs_drawn++;
    const HostMeshDisplayList& dl = mesh->display_lists[it.display_list];
    for (uint32_t t = 0; t < dl.triangle_count; t++) {
      const HostMeshTriangle& tri = mesh->triangles[dl.first_triangle + t];
      const HostMeshMaterial& mat = mesh->materials[tri.material];
      float in[3][9];
      for (int k = 0; k < 3; k++) {
        const HostMeshVertex& v = tri.v[k];
        transform_point(it.matrix, v.x, v.y, v.z, in[k]);
        in[k][3] = v.s;
        in[k][4] = v.t;
        vertex_shade(&tinted, mat.flags, it.matrix, &v, in[k] + 5);
      }
      float clipped[4][9];
      const int count = clip_near(in, near_distance, clipped);
      if (count < 3) continue;
      HostMeshRasterVertex rv[4];
      for (int k = 0; k < count; k++) {
        float sx, sy;
        project(params, clipped[k][0], clipped[k][1], clipped[k][2], &sx, &sy);
        // Clipping has removed the points nearer than the near distance, which keeps this division
        // away from zero.
        const float iz = 1.0f / clipped[k][2];
        // Moves the point into the draw rectangle and scales it to samples: 12.5 with ox = 10 and
        // S = 4 becomes 10.
        rv[k].x = (sx - float(ox)) * float(S);
        rv[k].y = (sy - float(oy)) * float(S);
        rv[k].inv_z = iz;
        for (int j = 0; j < 6; j++) rv[k].attr[j] = clipped[k][3 + j] * iz;
      }
      raster_triangle(&ctx, &mat, &rv[0], &rv[1], &rv[2], stats);
      // A clipped quad is split along the diagonal from its first point, which gives both halves
      // the same winding.
      if (count == 4) raster_triangle(&ctx, &mat, &rv[0], &rv[2], &rv[3], stats);
    }
  }

  // Resolve into the target with coverage blending.
  int written = 0;
  const float inv_samples = 1.0f / float(S * S);
  for (int y = 0; y < dh; y++) {
    // The pitch is in bytes, so the row is found through a byte pointer before it is treated as
    // pixels.
    uint32_t* row = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(params->pixels) +
                                                size_t(oy + y) * size_t(params->pitch));
    for (int x = 0; x < dw; x++) {
      float sum_a = 0, sum[3] = {0, 0, 0};
      bool any = false;
      for (int sy = 0; sy < S; sy++)
        for (int sx = 0; sx < S; sx++) {
          const size_t i = size_t(y * S + sy) * ctx.width + size_t(x * S + sx);
          if (!ctx.covered[i]) continue;
          any = true;
          float c[4];
          unpack(ctx.colour[i], c);
          sum_a += c[3];
          // Colours are weighted by alpha so that faint samples add little; dividing by sum_a
          // afterwards restores the full colour.
          for (int k = 0; k < 3; k++) sum[k] += c[k] * c[3];
        }
      if (!any || !(sum_a > 0)) continue;
      float colour[3];
      for (int k = 0; k < 3; k++) colour[k] = sum[k] / sum_a;
      // Empty samples count as zero here. With S = 2, two opaque samples out of four give a cover
      // of 0.5.
      const float cover = sum_a * inv_samples;
      uint32_t& dst = row[ox + x];
      // In this mode a target pixel of 0 stands for transparent, so mixing with it would darken
      // the edges. Such a pixel is either left alone, below half cover, or written opaque.
      if (params->key_transparent_black && dst == 0) {
        if (cover < 0.5f) continue;
        dst = pack(colour[0], colour[1], colour[2], 0xFF);
      } else {
        float d[4];
        unpack(dst, d);
        dst = pack(d[0] + (colour[0] - d[0]) * cover, d[1] + (colour[1] - d[1]) * cover,
                   d[2] + (colour[2] - d[2]) * cover, 0xFF);
      }
      written++;
      const int tx = ox + x, ty = oy + y;
      // The limits are inclusive target pixels. When nothing is written they keep their start
      // values, with the minimum above the maximum.
      if (tx < stats->min_x) stats->min_x = tx;
      if (ty < stats->min_y) stats->min_y = ty;
      if (tx > stats->max_x) stats->max_x = tx;
      if (ty > stats->max_y) stats->max_y = ty;
    }
  }
  std::free(ctx.depth);
  std::free(ctx.colour);
  std::free(ctx.covered);
  std::free(placements);
  stats->pixels_written = uint32_t(written);
  return written;
}
