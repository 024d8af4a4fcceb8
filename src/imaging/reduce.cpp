#include "imaging/reduce.h"

#include <immintrin.h>
#include <setjmp.h>
#include <stdio.h>  // jpeglib.h needs FILE
#include <jpeglib.h>
#include <vips/vips.h>
#include <vips/vector.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kavro::imaging::detail {

namespace {

// libvips' sub-pixel positions: 64 steps, tables for 0..64 inclusive.
constexpr int kSteps = 64;
constexpr int kTables = kSteps + 1;
// The rows of one strip libvips asks of a reduction (its strip height for
// images narrower than 10000 pixels); the vertical sample position restarts
// from each strip's top.
constexpr int kStripRows = 16;
// The longest vertical kernel libvips' vector path compiles (ten passes of
// five coefficients); a longer one takes its scalar path.
constexpr int kVectorPoints = 50;
constexpr double kPi = 3.14159265358979323846;

// libvips' Lanczos (three lobes) mask for a reduction by `shrink` at sub-pixel
// offset `x`, normalised to sum to 1; the same operations in the same order.
void lanczos3_mask(double* c, double shrink, double x) {
  const int a = 3;
  const int n_points = 2 * std::rint(a * shrink) + 1;
  const double half = x + n_points / 2.0 - 1;
  double sum = 0;
  for (int i = 0; i < n_points; i++) {
    const double xp = (i - half) / shrink;
    double l;
    if (xp == 0.0)
      l = 1.0;
    else if (xp < -a)
      l = 0.0;
    else if (xp > a)
      l = 0.0;
    else
      l = (double)a * std::sin(kPi * xp) * std::sin(kPi * xp / (double)a) / (kPi * kPi * xp * xp);
    c[i] = l;
    sum += l;
  }
  for (int i = 0; i < n_points; i++) c[i] /= sum;
}

// An axis as libvips' reduceh/reducev set it up; nothing when the size it
// would reach is not `out`, or its coefficients do not fit 16 bits.
std::optional<ReduceAxis> plan_axis(uint32_t in, uint32_t out, bool vertical) {
  ReduceAxis axis;
  axis.in = in;
  axis.out = out;
  if (out == in) return axis;
  if (out == 0 || out > in) return std::nullopt;
  // As the preview asks libvips' resize, and as the resize hands it on.
  double scale = double(out) / double(in);
  scale = std::max(scale, 1.0 / double(in));
  if (!(scale < 1.0)) return std::nullopt;
  axis.shrink = 1.0 / scale;
  const int size = int(double(in) / axis.shrink + 0.5);
  if (size != int(out)) return std::nullopt;
  const double extra_pixels = size * axis.shrink - in;
  axis.points = int(2 * std::rint(3 * axis.shrink) + 1);
  if (axis.points > 2000) return std::nullopt;
  axis.offset = (1 + extra_pixels) / 2.0 - 1;
  axis.margin = int(std::ceil(axis.points / 2.0)) - 1;
  axis.fixed_2_6 = vertical;
  if (vertical && (!vips_vector_isenabled() || axis.points > kVectorPoints)) return std::nullopt;
  axis.padded = (axis.points + 15) / 16 * 16;
  axis.tables.assign(size_t(kTables) * size_t(axis.padded), 0);
  std::vector<double> mask(size_t(axis.points));
  std::vector<int> fixed(size_t(axis.points));
  for (int t = 0; t < kTables; ++t) {
    lanczos3_mask(mask.data(), axis.shrink, double(float(t) / kSteps));
    if (axis.fixed_2_6) {
      vips_vector_to_fixed_point(mask.data(), fixed.data(), axis.points, 64);
    } else {
      for (int i = 0; i < axis.points; ++i) fixed[size_t(i)] = int(mask[size_t(i)] * 4096);
    }
    int magnitude = 0;
    for (int i = 0; i < axis.points; ++i) {
      const int v = fixed[size_t(i)];
      if (v < INT16_MIN || v > INT16_MAX) return std::nullopt;
      axis.tables[size_t(t) * size_t(axis.padded) + size_t(i)] = int16_t(v);
      magnitude += std::abs(v);
      // The vertical kernel multiplies by 8-bit coefficients.
      if (axis.fixed_2_6 && (v < INT8_MIN || v > INT8_MAX)) return std::nullopt;
    }
    // In 2.6 fixed point, whatever the samples, every partial sum stays
    // within 16 bits: libvips' saturating additions never saturate.
    if (axis.fixed_2_6 && 32 + 255 * magnitude > INT16_MAX) return std::nullopt;
  }
  return axis;
}

// Where a reduction samples for each output position: the first input sample
// (in the edge-extended input, `margin` samples before the image) and the
// coefficient table. `strip` is how many outputs share one start of the
// position's accumulation (libvips' strip of rows, or a whole row).
struct Sample {
  int first;
  int table;
};

std::vector<Sample> samples(const ReduceAxis& axis, int strip) {
  std::vector<Sample> out(axis.out);
  for (uint32_t top = 0; top < axis.out; top += uint32_t(strip)) {
    double pos = (int(top) + 0.5) * axis.shrink - 0.5 - axis.offset;
    const uint32_t end = std::min<uint32_t>(axis.out, top + uint32_t(strip));
    for (uint32_t i = top; i < end; ++i) {
      const int first = (int)pos;
      const int s = pos * kSteps * 2;
      const int si = s & (kSteps * 2 - 1);
      out[i] = Sample{first, (si + 1) >> 1};
      pos += axis.shrink;
    }
  }
  return out;
}

int clamp_index(int v, int size) { return v < 0 ? 0 : v >= size ? size - 1 : v; }

// The kernels below use AVX2; without it, plan_reduction answers nothing and
// libvips does the work.
#define KAVRO_AVX2 __attribute__((target("avx2")))

// One output row of the vertical reduction, as libvips' vector path computes
// it: the sum starts at 32, each 2.6 coefficient times the sample is added
// with 16-bit saturation, then shifted down by 6 and saturated to 8 bits. The
// plan made sure that no sum of these products can leave 16 bits (see
// plan_axis), so no addition saturates and the products may be added two at
// a time, as the 8-bit multiply-add gives them.
KAVRO_AVX2 void vertical_row(const uint8_t* const* rows, const int16_t* coeffs, int points, size_t count,
                             uint8_t* out) {
  const int pairs = (points + 1) / 2;
  __m256i c[(kVectorPoints + 1) / 2];
  const uint8_t* a[(kVectorPoints + 1) / 2];
  const uint8_t* b[(kVectorPoints + 1) / 2];
  for (int k = 0; k < pairs; ++k) {
    const int i = 2 * k;
    const int16_t second = i + 1 < points ? coeffs[i + 1] : 0;
    c[k] = _mm256_set1_epi16(int16_t(uint16_t(uint8_t(int8_t(coeffs[i]))) | uint16_t(uint16_t(uint8_t(int8_t(second))) << 8)));
    a[k] = rows[i];
    b[k] = i + 1 < points ? rows[i + 1] : rows[i];
  }
  size_t j = 0;
  for (; j + 32 <= count; j += 32) {
    __m256i lo = _mm256_set1_epi16(32), hi = lo;
    for (int k = 0; k < pairs; ++k) {
      const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a[k] + j));
      const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b[k] + j));
      lo = _mm256_add_epi16(lo, _mm256_maddubs_epi16(_mm256_unpacklo_epi8(p, q), c[k]));
      hi = _mm256_add_epi16(hi, _mm256_maddubs_epi16(_mm256_unpackhi_epi8(p, q), c[k]));
    }
    // Unpacking and packing both work within each 128-bit lane, so the bytes
    // come back in their order.
    lo = _mm256_srai_epi16(lo, 6);
    hi = _mm256_srai_epi16(hi, 6);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), _mm256_packus_epi16(lo, hi));
  }
  for (; j < count; ++j) {
    int sum = 32;
    for (int i = 0; i < points; ++i) {
      const int product = int16_t(int(rows[i][j]) * coeffs[i]);
      sum = std::clamp(sum + product, int(INT16_MIN), int(INT16_MAX));
    }
    sum >>= 6;
    out[j] = uint8_t(std::clamp(sum, 0, 255));
  }
}

// One output pixel of the horizontal reduction in three bands (each from its
// own edge-extended row), as libvips' scalar path computes each sample: 12-bit
// coefficients summed in 32 bits, rounded, clipped. `padded` is a multiple of
// 16; the coefficients past the kernel are zero. The pixel is the first three
// bytes of the answer, the fourth is zero.
KAVRO_AVX2 inline __m128i horizontal_pixel(const uint8_t* r, const uint8_t* g, const uint8_t* b,
                                           const int16_t* coeffs, int padded) {
  __m256i ar = _mm256_setzero_si256(), ag = ar, ab = ar;
  for (int k = 0; k < padded; k += 16) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coeffs + k));
    const __m256i tr = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + k)));
    const __m256i tg = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g + k)));
    const __m256i tb = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k)));
    ar = _mm256_add_epi32(ar, _mm256_madd_epi16(tr, c));
    ag = _mm256_add_epi32(ag, _mm256_madd_epi16(tg, c));
    ab = _mm256_add_epi32(ab, _mm256_madd_epi16(tb, c));
  }
  // [r g b 0] in each lane, then the two lanes added.
  const __m256i s = _mm256_hadd_epi32(_mm256_hadd_epi32(ar, ag), _mm256_hadd_epi32(ab, _mm256_setzero_si256()));
  __m128i v = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  v = _mm_srai_epi32(_mm_add_epi32(v, _mm_set1_epi32(2048)), 12);
  return _mm_packus_epi16(_mm_packs_epi32(v, v), v);
}

// The three bands of an interleaved RGB row, each extended at both ends by
// copies of its first and last samples: `margin` before, the rest of `len`
// after.
KAVRO_AVX2 void extend_rgb(const uint8_t* row, int width, int margin, size_t len, uint8_t* r, uint8_t* g,
                           uint8_t* b) {
  std::memset(r, row[0], size_t(margin));
  std::memset(g, row[1], size_t(margin));
  std::memset(b, row[2], size_t(margin));
  uint8_t* qr = r + margin;
  uint8_t* qg = g + margin;
  uint8_t* qb = b + margin;
  const __m128i r0 = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i r1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1);
  const __m128i r2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13);
  const __m128i g0 = _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i g1 = _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1);
  const __m128i g2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14);
  const __m128i b0 = _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i b1 = _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1);
  const __m128i b2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const uint8_t* p = row + size_t(x) * 3;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(qr + x),
                     _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, r0), _mm_shuffle_epi8(m, r1)), _mm_shuffle_epi8(z, r2)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(qg + x),
                     _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, g0), _mm_shuffle_epi8(m, g1)), _mm_shuffle_epi8(z, g2)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(qb + x),
                     _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, b0), _mm_shuffle_epi8(m, b1)), _mm_shuffle_epi8(z, b2)));
  }
  for (; x < width; ++x) {
    qr[x] = row[size_t(x) * 3];
    qg[x] = row[size_t(x) * 3 + 1];
    qb[x] = row[size_t(x) * 3 + 2];
  }
  const size_t rest = len - size_t(margin) - size_t(width);
  const uint8_t* last = row + size_t(width - 1) * 3;
  std::memset(qr + width, last[0], rest);
  std::memset(qg + width, last[1], rest);
  std::memset(qb + width, last[2], rest);
}

// The same for a grey row.
void extend_grey(const uint8_t* row, int width, int margin, size_t len, uint8_t* e) {
  std::memset(e, row[0], size_t(margin));
  std::memcpy(e + margin, row, size_t(width));
  std::memset(e + margin + width, row[width - 1], len - size_t(margin) - size_t(width));
}

}  // namespace

std::optional<Reduction> plan_reduction(uint32_t width, uint32_t height, uint32_t out_width,
                                        uint32_t out_height) {
  if (width == 0 || height == 0 || !__builtin_cpu_supports("avx2")) return std::nullopt;
  auto vertical = plan_axis(height, out_height, true);
  if (!vertical) return std::nullopt;
  auto horizontal = plan_axis(width, out_width, false);
  if (!horizontal) return std::nullopt;
  return Reduction{std::move(*vertical), std::move(*horizontal)};
}

KAVRO_AVX2 void reduce_to_rgb(const PixelsView& in, const Reduction& plan, std::vector<uint8_t>& out) {
  const ReduceAxis& v = plan.vertical;
  const ReduceAxis& h = plan.horizontal;
  const int bands = int(in.bands);
  const size_t row_count = size_t(in.width) * size_t(bands);
  const bool reduce_v = v.out != v.in, reduce_h = h.out != h.in;
  out.resize(size_t(h.out) * v.out * 3);

  std::vector<Sample> rows_at, cols_at;
  if (reduce_v) rows_at = samples(v, kStripRows);
  if (reduce_h) cols_at = samples(h, int(h.out));

  // The vertical result of one row, and each band of it edge-extended for the
  // horizontal kernel (with room for its reads past the kernel's end).
  std::vector<uint8_t> vrow(reduce_v ? row_count : 0);
  const size_t ext_len = reduce_h ? size_t(in.width) + size_t(h.points) + size_t(h.padded) + 16 : 0;
  std::vector<uint8_t> ext(ext_len * size_t(bands));
  std::vector<const uint8_t*> taps(size_t(std::max(v.points, 1)));

  for (uint32_t y = 0; y < v.out; ++y) {
    const uint8_t* row;
    if (reduce_v) {
      const Sample s = rows_at[y];
      for (int i = 0; i < v.points; ++i)
        taps[size_t(i)] = in.data + size_t(clamp_index(s.first + i - v.margin, int(in.height))) * in.stride;
      vertical_row(taps.data(), v.tables.data() + size_t(s.table) * size_t(v.padded), v.points, row_count,
                   vrow.data());
      row = vrow.data();
    } else {
      row = in.data + size_t(y) * in.stride;
    }
    uint8_t* q = out.data() + size_t(y) * h.out * 3;
    if (!reduce_h) {
      if (bands == 3) {
        std::memcpy(q, row, size_t(h.out) * 3);
      } else {
        for (uint32_t x = 0; x < h.out; ++x) q[x * 3] = q[x * 3 + 1] = q[x * 3 + 2] = row[x];
      }
      continue;
    }
    const int w = int(in.width);
    if (bands == 3)
      extend_rgb(row, w, h.margin, ext_len, ext.data(), ext.data() + ext_len, ext.data() + 2 * ext_len);
    else
      extend_grey(row, w, h.margin, ext_len, ext.data());
    const uint8_t* r = ext.data();
    const uint8_t* g = bands == 3 ? r + ext_len : r;
    const uint8_t* bl = bands == 3 ? r + 2 * ext_len : r;
    // Four bytes stored a pixel, the fourth overwritten by the next pixel; the
    // row's last pixel stores its three.
    for (uint32_t x = 0; x < h.out; ++x) {
      const Sample s = cols_at[x];
      const int16_t* c = h.tables.data() + size_t(s.table) * size_t(h.padded);
      const __m128i pixel = horizontal_pixel(r + s.first, g + s.first, bl + s.first, c, h.padded);
      if (x + 1 < h.out) {
        _mm_storeu_si32(q + size_t(x) * 3, pixel);
      } else {
        const uint32_t bytes = uint32_t(_mm_cvtsi128_si32(pixel));
        std::memcpy(q + size_t(x) * 3, &bytes, 3);
      }
    }
  }
}

namespace {

// One output sample of the horizontal reduction of a single edge-extended
// band: horizontal_pixel's arithmetic for one band.
KAVRO_AVX2 inline uint8_t horizontal_sample(const uint8_t* e, const int16_t* coeffs, int padded) {
  __m256i acc = _mm256_setzero_si256();
  for (int k = 0; k < padded; k += 16) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coeffs + k));
    const __m256i t = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e + k)));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(t, c));
  }
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_hadd_epi32(s, s);
  s = _mm_hadd_epi32(s, s);
  const int v = (_mm_cvtsi128_si32(s) + 2048) >> 12;
  return uint8_t(std::clamp(v, 0, 255));
}

}  // namespace

KAVRO_AVX2 void reduce_plane(const PixelsView& in, const Reduction& plan, std::vector<uint8_t>& out) {
  const ReduceAxis& v = plan.vertical;
  const ReduceAxis& h = plan.horizontal;
  const bool reduce_v = v.out != v.in, reduce_h = h.out != h.in;
  out.resize(size_t(h.out) * v.out);

  std::vector<Sample> rows_at, cols_at;
  if (reduce_v) rows_at = samples(v, kStripRows);
  if (reduce_h) cols_at = samples(h, int(h.out));

  std::vector<uint8_t> vrow(reduce_v ? in.width : 0);
  const size_t ext_len = reduce_h ? size_t(in.width) + size_t(h.points) + size_t(h.padded) + 16 : 0;
  std::vector<uint8_t> ext(ext_len);
  std::vector<const uint8_t*> taps(size_t(std::max(v.points, 1)));

  for (uint32_t y = 0; y < v.out; ++y) {
    const uint8_t* row;
    if (reduce_v) {
      const Sample s = rows_at[y];
      for (int i = 0; i < v.points; ++i)
        taps[size_t(i)] = in.data + size_t(clamp_index(s.first + i - v.margin, int(in.height))) * in.stride;
      vertical_row(taps.data(), v.tables.data() + size_t(s.table) * size_t(v.padded), v.points, in.width,
                   vrow.data());
      row = vrow.data();
    } else {
      row = in.data + size_t(y) * in.stride;
    }
    uint8_t* q = out.data() + size_t(y) * h.out;
    if (!reduce_h) {
      std::memcpy(q, row, h.out);
      continue;
    }
    extend_grey(row, int(in.width), h.margin, ext_len, ext.data());
    for (uint32_t x = 0; x < h.out; ++x) {
      const Sample s = cols_at[x];
      q[x] = horizontal_sample(ext.data() + s.first, h.tables.data() + size_t(s.table) * size_t(h.padded), h.padded);
    }
  }
}

void ycbcr_to_rgb(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, size_t count, const YcbcrToRgb& k,
                  uint8_t* rgb) {
  auto clip = [](int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
  for (size_t i = 0; i < count; ++i) {
    const int yv = y[i], b = cb[i] - 128, r = cr[i] - 128;
    rgb[3 * i] = clip(yv + ((k.r_cr * r + 128) >> 8));
    rgb[3 * i + 1] = clip(yv + ((k.g_cb * b + k.g_cr * r + 128) >> 8));
    rgb[3 * i + 2] = clip(yv + ((k.b_cb * b + 128) >> 8));
  }
}

void orient_rgb(std::vector<uint8_t>& rgb, uint32_t& width, uint32_t& height, int orientation) {
  if (orientation < 2 || orientation > 8) return;
  const uint32_t w = width, h = height;
  const bool swaps = orientation >= 5;
  const uint32_t ow = swaps ? h : w, oh = swaps ? w : h;
  std::vector<uint8_t> out(rgb.size());
  for (uint32_t y = 0; y < oh; ++y) {
    for (uint32_t x = 0; x < ow; ++x) {
      uint32_t sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; sy = y; break;              // flip left-right
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;      // half turn
        case 4: sx = x; sy = h - 1 - y; break;              // flip top-bottom
        case 5: sx = y; sy = x; break;                      // quarter turn clockwise, then flip
        case 6: sx = y; sy = h - 1 - x; break;              // quarter turn clockwise
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;      // quarter turn anticlockwise, then flip
        case 8: sx = w - 1 - y; sy = x; break;              // quarter turn anticlockwise
      }
      std::memcpy(&out[(size_t(y) * ow + x) * 3], &rgb[(size_t(sy) * w + sx) * 3], 3);
    }
  }
  rgb.swap(out);
  width = ow;
  height = oh;
}

namespace {

struct JpegFail {
  jpeg_error_mgr manager;
  jmp_buf jump;
};

void jpeg_fail(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegFail*>(cinfo->err)->jump, 1); }
void jpeg_quiet(j_common_ptr, int) {}

}  // namespace

std::optional<std::string> encode_rgb_jpeg(const uint8_t* rgb, uint32_t width, uint32_t height, int quality) {
  jpeg_compress_struct cinfo{};
  JpegFail fail{};
  cinfo.err = jpeg_std_error(&fail.manager);
  fail.manager.error_exit = jpeg_fail;
  fail.manager.emit_message = jpeg_quiet;
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  struct Release {
    jpeg_compress_struct& c;
    unsigned char*& b;
    ~Release() {
      jpeg_destroy_compress(&c);
      std::free(b);
    }
  } release{cinfo, buffer};
  if (setjmp(fail.jump)) return std::nullopt;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  // The settings of libvips' saver, in its order.
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  cinfo.optimize_coding = FALSE;
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (quality >= 90) {
    for (int i = 0; i < 3; ++i) {
      cinfo.comp_info[i].h_samp_factor = 1;
      cinfo.comp_info[i].v_samp_factor = 1;
    }
  }
  cinfo.write_JFIF_header = FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  const size_t row = size_t(width) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[16];
    const JDIMENSION n = std::min<JDIMENSION>(16, cinfo.image_height - cinfo.next_scanline);
    for (JDIMENSION i = 0; i < n; ++i)
      rows[i] = const_cast<JSAMPROW>(rgb + size_t(cinfo.next_scanline + i) * row);
    jpeg_write_scanlines(&cinfo, rows, n);
  }
  jpeg_finish_compress(&cinfo);
  return std::string(reinterpret_cast<const char*>(buffer), size);
}

}  // namespace kavro::imaging::detail
