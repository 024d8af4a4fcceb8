#include "indexing/sketch.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavro::indexing {

namespace {

constexpr size_t kLane = 64;
constexpr double kUnit = 1.0 / 16777216.0;  // half an ulp of 1 in 32-bit floats

// The next float up from `x` (rounded to nearest first): at least x.
float at_least(double x) {
  float f = static_cast<float>(x);
  return static_cast<double>(f) >= x ? f : std::nextafter(f, std::numeric_limits<float>::infinity());
}

// --- integer dot products: every lane width sums the same integers ---------

void dots_single(const int8_t* rows, const int32_t* sums, size_t count, size_t width,
                 std::span<const Probe* const> probes, int32_t* out) {
  (void)sums;
  for (size_t r = 0; r < count; ++r) {
    const int8_t* row = rows + r * width;
    for (size_t p = 0; p < probes.size(); ++p) {
      const int8_t* v = probes[p]->values.data();
      int32_t sum = 0;
      for (size_t i = 0; i < width; ++i) sum += int32_t(row[i]) * int32_t(v[i]);
      out[r * probes.size() + p] = sum;
    }
  }
}

template <int R, int P>
__attribute__((target("avx2"))) inline void block_avx2(const int8_t* rows, size_t width, const Probe* const* probes,
                                                        int32_t* out, size_t stride) {
  __m256i acc[R][P];
  for (int r = 0; r < R; ++r)
    for (int p = 0; p < P; ++p) acc[r][p] = _mm256_setzero_si256();
  for (size_t c = 0; c < width; c += 16) {
    __m256i pv[P];
    for (int p = 0; p < P; ++p)
      pv[p] = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(probes[p]->values.data() + c)));
    for (int r = 0; r < R; ++r) {
      const __m256i rv =
          _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + size_t(r) * width + c)));
      for (int p = 0; p < P; ++p) acc[r][p] = _mm256_add_epi32(acc[r][p], _mm256_madd_epi16(pv[p], rv));
    }
  }
  for (int r = 0; r < R; ++r)
    for (int p = 0; p < P; ++p) {
      __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc[r][p]), _mm256_extracti128_si256(acc[r][p], 1));
      s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
      s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
      out[size_t(r) * stride + size_t(p)] = _mm_cvtsi128_si32(s);
    }
}

template <int R, int P>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline void block_vnni(const int8_t* rows, const int32_t* sums,
                                                                              size_t width,
                                                                              const Probe* const* probes,
                                                                              int32_t* out, size_t stride) {
  __m512i acc[R][P];
  for (int r = 0; r < R; ++r)
    for (int p = 0; p < P; ++p) acc[r][p] = _mm512_setzero_si512();
  for (size_t c = 0; c < width; c += kLane) {
    __m512i pv[P];
    for (int p = 0; p < P; ++p) pv[p] = _mm512_loadu_si512(probes[p]->biased.data() + c);
    for (int r = 0; r < R; ++r) {
      const __m512i rv = _mm512_loadu_si512(rows + size_t(r) * width + c);
      for (int p = 0; p < P; ++p) acc[r][p] = _mm512_dpbusd_epi32(acc[r][p], pv[p], rv);
    }
  }
  // The probe's bytes were 128 up: each row's sum of products is 128 times
  // the row's sum too many.
  for (int r = 0; r < R; ++r)
    for (int p = 0; p < P; ++p)
      out[size_t(r) * stride + size_t(p)] = _mm512_reduce_add_epi32(acc[r][p]) - 128 * sums[r];
}

template <int R, int P>
__attribute__((target("avx2"))) void tile_avx2(const int8_t* rows, size_t count, size_t width,
                                                std::span<const Probe* const> probes, int32_t* out) {
  const size_t np = probes.size();
  size_t r = 0;
  for (; r + R <= count; r += R) {
    size_t p = 0;
    for (; p + P <= np; p += P) block_avx2<R, P>(rows + r * width, width, probes.data() + p, out + r * np + p, np);
    for (; p < np; ++p) block_avx2<R, 1>(rows + r * width, width, probes.data() + p, out + r * np + p, np);
  }
  for (; r < count; ++r) {
    size_t p = 0;
    for (; p + P <= np; p += P) block_avx2<1, P>(rows + r * width, width, probes.data() + p, out + r * np + p, np);
    for (; p < np; ++p) block_avx2<1, 1>(rows + r * width, width, probes.data() + p, out + r * np + p, np);
  }
}

template <int R, int P>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void tile_vnni(const int8_t* rows, const int32_t* sums,
                                                                      size_t count, size_t width,
                                                                      std::span<const Probe* const> probes,
                                                                      int32_t* out) {
  const size_t np = probes.size();
  size_t r = 0;
  for (; r + R <= count; r += R) {
    size_t p = 0;
    for (; p + P <= np; p += P)
      block_vnni<R, P>(rows + r * width, sums + r, width, probes.data() + p, out + r * np + p, np);
    for (; p < np; ++p) block_vnni<R, 1>(rows + r * width, sums + r, width, probes.data() + p, out + r * np + p, np);
  }
  for (; r < count; ++r) {
    size_t p = 0;
    for (; p + P <= np; p += P)
      block_vnni<1, P>(rows + r * width, sums + r, width, probes.data() + p, out + r * np + p, np);
    for (; p < np; ++p) block_vnni<1, 1>(rows + r * width, sums + r, width, probes.data() + p, out + r * np + p, np);
  }
}

SketchLanes widest_lanes() {
  static const SketchLanes lanes = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vnni"))
      return SketchLanes::widest;
    if (__builtin_cpu_supports("avx2")) return SketchLanes::avx2;
    return SketchLanes::single;
  }();
  return lanes;
}

}  // namespace

size_t sketch_width(size_t length) { return (length + kLane - 1) / kLane * kLane; }

SketchBounds make_sketch(std::span<const float> v, int8_t* out) {
  const size_t width = sketch_width(v.size());
  std::fill(out, out + width, int8_t{0});
  SketchBounds b;
  float most = 0;
  for (float x : v) {
    if (!std::isfinite(x)) return b;
    most = std::max(most, std::fabs(x));
  }
  b.usable = true;
  if (most == 0) return b;  // all zeros: exactly the zero sketch
  const float scale = most / 127.0f;
  if (!(scale > 0) || !std::isfinite(scale)) {
    b.usable = false;
    return b;
  }
  double err2 = 0, q2 = 0;
  int32_t sum = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const double q = std::clamp(std::nearbyint(double(v[i]) / double(scale)), -127.0, 127.0);
    out[i] = static_cast<int8_t>(q);
    const double e = double(v[i]) - double(scale) * q;  // the product is exact in doubles
    err2 += e * e;
    q2 += q * q;
    sum += int32_t(q);
  }
  b.scale = scale;
  // Rounded up, and a little more for the rounding of these sums themselves.
  b.error = at_least(std::sqrt(err2) * (1 + 1e-9) + 1e-30);
  b.norm = at_least(double(scale) * std::sqrt(q2) * (1 + 1e-9));
  b.sum = sum;
  return b;
}

double similarity_ceiling(int64_t dot, const SketchBounds& a, const SketchBounds& b, size_t length) {
  if (!a.usable || !b.usable) return std::numeric_limits<double>::infinity();
  const double na = double(a.norm) + double(a.error), nb = double(b.norm) + double(b.error);
  // |a.b - sketch product| <= |a - â| |b| + |â| |b - b̂|; the float sum of
  // `length` products strays from a.b by at most gamma |a| |b|.
  const double n = double(length);
  const double gamma = n * kUnit / (1 - n * kUnit);
  const double approx = double(a.scale) * double(b.scale) * double(dot);
  const double slack = double(a.error) * nb + double(a.norm) * double(b.error) + gamma * na * nb;
  return approx + slack * (1 + 1e-6) + std::fabs(approx) * 1e-12 + 1e-12;
}

Probe make_probe(std::span<const float> v) {
  Probe p;
  p.length = v.size();
  p.values.resize(sketch_width(v.size()));
  p.bounds = make_sketch(v, p.values.data());
  p.biased.resize(p.values.size());
  for (size_t i = 0; i < p.values.size(); ++i) p.biased[i] = static_cast<uint8_t>(int(p.values[i]) + 128);
  return p;
}

void sketch_dots(const int8_t* rows, const int32_t* sums, size_t count, size_t width,
                 std::span<const Probe* const> probes, int32_t* out, SketchLanes lanes) {
  if (count == 0 || probes.empty()) return;
  const SketchLanes have = widest_lanes();
  if (lanes == SketchLanes::widest) lanes = have;
  if (lanes == SketchLanes::widest && have == SketchLanes::widest) return tile_vnni<4, 4>(rows, sums, count, width, probes, out);
  if (lanes != SketchLanes::single && have != SketchLanes::single)
    return tile_avx2<2, 4>(rows, count, width, probes, out);
  dots_single(rows, sums, count, width, probes, out);
}

}  // namespace kavro::indexing
