#include "indexing/sketch.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace kavro::indexing {

namespace {

constexpr size_t kLane = 64;
constexpr size_t kRowsAtOnce = 16;
constexpr double kUnit = 1.0 / 16777216.0;  // half an ulp of 1 in 32-bit floats

// The next float up from `x` (rounded to nearest first): at least x.
float at_least(double x) {
  float f = static_cast<float>(x);
  return static_cast<double>(f) >= x ? f : std::nextafter(f, std::numeric_limits<float>::infinity());
}
float at_most(double x) {
  float f = static_cast<float>(x);
  return static_cast<double>(f) <= x ? f : std::nextafter(f, -std::numeric_limits<float>::infinity());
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

SketchLanes usable(SketchLanes asked) {
  const SketchLanes have = widest_lanes();
  if (asked == SketchLanes::single || have == SketchLanes::single) return SketchLanes::single;
  if (asked == SketchLanes::avx2 || have == SketchLanes::avx2) return SketchLanes::avx2;
  return SketchLanes::widest;
}

// --- the integer dot products of one lane group (16 rows) ----------------
//
// A group's bytes are, for each four values k of the width in turn, the
// four values of row 0, of row 1, ... of row 15: 64 bytes per k.

void group_single(const int8_t* g, size_t width, const Probe* const* probes, size_t np, int32_t* out) {
  for (size_t p = 0; p < np; ++p) {
    const int8_t* v = probes[p]->values.data();
    for (size_t lane = 0; lane < kRowsAtOnce; ++lane) {
      int32_t sum = 0;
      for (size_t k = 0; k < width / 4; ++k)
        for (size_t b = 0; b < 4; ++b) sum += int32_t(g[(k * kRowsAtOnce + lane) * 4 + b]) * int32_t(v[k * 4 + b]);
      out[p * kRowsAtOnce + lane] = sum;
    }
  }
}

// AVX2 has no multiply-add of signed bytes that cannot saturate: the bytes
// widen to 16 bits first.
template <int P>
__attribute__((target("avx2"))) void group_avx2(const int8_t* g, size_t width, const Probe* const* probes,
                                                int32_t* out) {
  // acc[p][q]: rows 4q .. 4q + 3, two partial sums each.
  __m256i acc[P][4];
  for (int p = 0; p < P; ++p)
    for (int q = 0; q < 4; ++q) acc[p][q] = _mm256_setzero_si256();
  for (size_t k = 0; k < width / 4; ++k) {
    const int8_t* rows = g + k * kRowsAtOnce * 4;
    __m256i r[4];
    for (int q = 0; q < 4; ++q)
      r[q] = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + 16 * q)));
    for (int p = 0; p < P; ++p) {
      const int8_t* v = probes[p]->values.data() + k * 4;
      const uint64_t four = uint64_t(uint16_t(int16_t(v[0]))) | uint64_t(uint16_t(int16_t(v[1]))) << 16 |
                            uint64_t(uint16_t(int16_t(v[2]))) << 32 | uint64_t(uint16_t(int16_t(v[3]))) << 48;
      const __m256i pv = _mm256_set1_epi64x(int64_t(four));
      for (int q = 0; q < 4; ++q) acc[p][q] = _mm256_add_epi32(acc[p][q], _mm256_madd_epi16(r[q], pv));
    }
  }
  for (int p = 0; p < P; ++p)
    for (int q = 0; q < 4; ++q) {
      // Lanes (row, half) -> the row's sum: neighbours add.
      const __m256i pairs = _mm256_hadd_epi32(acc[p][q], acc[p][q]);  // per 128: r0 r1 r0 r1 | r2 r3 r2 r3
      alignas(32) int32_t v[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(v), pairs);
      int32_t* o = out + p * kRowsAtOnce + 4 * q;
      o[0] = v[0];
      o[1] = v[1];
      o[2] = v[4];
      o[3] = v[5];
    }
}

// The probe's bytes were 128 up (unsigned): each row's sum of products is
// 128 times the row's sum too many (`sums` holds those 128 times).
template <int G, int P>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void groups_vnni(const int8_t* const* g, size_t width,
                                                                       const Probe* const* probes,
                                                                       const int32_t* const* sums, int32_t* out) {
  __m512i acc[G][P];
  for (int i = 0; i < G; ++i)
    for (int p = 0; p < P; ++p) acc[i][p] = _mm512_setzero_si512();
  for (size_t k = 0; k < width / 4; ++k) {
    __m512i pv[P];
    for (int p = 0; p < P; ++p) {
      int32_t four;
      std::memcpy(&four, probes[p]->biased.data() + k * 4, 4);
      pv[p] = _mm512_set1_epi32(four);
    }
    for (int i = 0; i < G; ++i) {
      const __m512i rows = _mm512_loadu_si512(g[i] + k * kLane);
      for (int p = 0; p < P; ++p) acc[i][p] = _mm512_dpbusd_epi32(acc[i][p], pv[p], rows);
    }
  }
  for (int i = 0; i < G; ++i) {
    const __m512i correction = _mm512_loadu_si512(sums[i]);
    for (int p = 0; p < P; ++p)
      _mm512_storeu_si512(out + (size_t(i) * P + size_t(p)) * kRowsAtOnce, _mm512_sub_epi32(acc[i][p], correction));
  }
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
  const double inverse = 1.0 / double(scale);
  double err2 = 0, q2 = 0;
  int32_t sum = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    // Rounded to nearest, ties to even, as nearbyint rounds in the default
    // mode: adding and taking away 1.5 x 2^52 leaves the nearest integer of
    // any value this small.
    const double t = double(v[i]) * inverse;
    const double q = std::clamp((t + 6755399441055744.0) - 6755399441055744.0, -127.0, 127.0);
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

SketchRows::SketchRows(size_t length) : length_(length), width_(sketch_width(length)) {}

void SketchRows::write(size_t row, const int8_t* values) {
  int8_t* g = group(row / kLanes);
  const size_t lane = row % kLanes;
  for (size_t k = 0; k < width_ / 4; ++k) std::memcpy(g + (k * kLanes + lane) * 4, values + k * 4, 4);
}

size_t SketchRows::add(std::span<const float> v) {
  const size_t row = count_;
  if (row / kLanes / kGroups >= blocks_.size()) blocks_.emplace_back(kGroups * kLanes * width_);
  if (row % kLanes == 0) {
    // A lane group begins: zero, so that rows not yet used give 0.
    std::memset(group(row / kLanes), 0, kLanes * width_);
    sums_.resize(sums_.size() + kLanes, 0);
  }
  bounds_.emplace_back();
  ++count_;
  set(row, v);
  return row;
}

void SketchRows::set(size_t row, std::span<const float> v) {
  scratch_.resize(width_);
  int8_t* values = scratch_.data();
  const SketchBounds b = make_sketch(v, values);
  write(row, values);
  bounds_[row] = b;
  sums_[row] = 128 * b.sum;
  if (b.usable) {
    largest_error_ = std::max(largest_error_, b.error);
    largest_norm_ = std::max(largest_norm_, b.norm);
  }
}

void SketchRows::set(size_t row, const SketchRows& other, size_t from) {
  const int8_t* g = other.group(from / kLanes);
  const size_t lane = from % kLanes;
  int8_t* d = group(row / kLanes);
  const size_t to = row % kLanes;
  for (size_t k = 0; k < width_ / 4; ++k) std::memcpy(d + (k * kLanes + to) * 4, g + (k * kLanes + lane) * 4, 4);
  const SketchBounds& b = other.bounds_[from];
  bounds_[row] = b;
  sums_[row] = 128 * b.sum;
  if (b.usable) {
    largest_error_ = std::max(largest_error_, b.error);
    largest_norm_ = std::max(largest_norm_, b.norm);
  }
}

void SketchRows::pop() {
  if (count_ == 0) return;
  const size_t row = count_ - 1;
  scratch_.assign(width_, 0);
  write(row, scratch_.data());
  sums_[row] = 0;
  bounds_.pop_back();
  --count_;
}

Probe SketchRows::probe(size_t row) const {
  Probe p;
  p.length = length_;
  p.values.resize(width_);
  const int8_t* g = group(row / kLanes);
  const size_t lane = row % kLanes;
  for (size_t k = 0; k < width_ / 4; ++k) std::memcpy(p.values.data() + k * 4, g + (k * kLanes + lane) * 4, 4);
  p.biased.resize(width_);
  for (size_t i = 0; i < width_; ++i) p.biased[i] = static_cast<uint8_t>(int(p.values[i]) + 128);
  p.bounds = bounds_[row];
  return p;
}

float SketchRows::scaled_floor(const Probe& probe, double floor) const {
  constexpr float kAll = -std::numeric_limits<float>::infinity();
  if (!probe.bounds.usable) return kAll;
  SketchBounds widest;
  widest.usable = true;
  widest.error = largest_error_;
  widest.norm = largest_norm_;
  // Every row's ceiling is at most scale x dot x probe scale, a trillionth
  // more, and this slack.
  const double slack = similarity_ceiling(0, widest, probe.bounds, length_);
  const double scale = probe.bounds.scale;
  if (scale == 0) return slack >= floor ? kAll : std::numeric_limits<float>::infinity();
  const double c = (floor - slack) / scale;
  // A float product of a row's scale and dot is within 2^-23 of the exact
  // one: this much lower keeps every row whose ceiling reaches the floor.
  return at_most(c - std::fabs(c) * 1e-5 - 1e-30);
}

void SketchRows::near(std::span<const Probe* const> probes, std::span<const float> floor, const float* row_scale,
                      size_t first, size_t count, std::vector<NearRow>& out, SketchLanes lanes) const {
  if (count == 0 || probes.empty()) return;
  lanes = usable(lanes);
  const size_t np = probes.size();
  const size_t end = first + count;
  std::vector<int32_t> dots(np * kLanes * 4);
  // The lane groups one after another; each group's dots for every probe.
  for (size_t g = first / kLanes; g * kLanes < end; ++g) {
    const int8_t* bytes = group(g);
    constexpr size_t kProbes = 8;
    for (size_t p0 = 0; p0 < np; p0 += kProbes) {
      const size_t n = std::min(kProbes, np - p0);
      int32_t* d = dots.data() + p0 * kLanes;
      if (lanes == SketchLanes::widest) {
        const int8_t* gs[] = {bytes};
        const int32_t* ss[] = {sums_.data() + g * kLanes};
        switch (n) {
          case 8: groups_vnni<1, 8>(gs, width_, probes.data() + p0, ss, d); break;
          case 7: groups_vnni<1, 7>(gs, width_, probes.data() + p0, ss, d); break;
          case 6: groups_vnni<1, 6>(gs, width_, probes.data() + p0, ss, d); break;
          case 5: groups_vnni<1, 5>(gs, width_, probes.data() + p0, ss, d); break;
          case 4: groups_vnni<1, 4>(gs, width_, probes.data() + p0, ss, d); break;
          case 3: groups_vnni<1, 3>(gs, width_, probes.data() + p0, ss, d); break;
          case 2: groups_vnni<1, 2>(gs, width_, probes.data() + p0, ss, d); break;
          default: groups_vnni<1, 1>(gs, width_, probes.data() + p0, ss, d); break;
        }
      } else if (lanes == SketchLanes::avx2) {
        size_t p = 0;
        for (; p + 2 <= n; p += 2) group_avx2<2>(bytes, width_, probes.data() + p0 + p, d + p * kLanes);
        for (; p < n; ++p) group_avx2<1>(bytes, width_, probes.data() + p0 + p, d + p * kLanes);
      } else {
        group_single(bytes, width_, probes.data() + p0, n, d);
      }
    }
    const size_t lo = std::max(first, g * kLanes), hi = std::min(end, (g + 1) * kLanes);
    for (size_t r = lo; r < hi; ++r) {
      const float scale = row_scale[r];
      for (size_t p = 0; p < np; ++p) {
        const int32_t dot = dots[p * kLanes + (r - g * kLanes)];
        if (float(dot) * scale >= floor[p]) out.push_back(NearRow{uint32_t(r), uint32_t(p), dot});
      }
    }
  }
}

void SketchRows::dots(const Probe& probe, size_t first, size_t count, int32_t* out, SketchLanes lanes) const {
  if (count == 0) return;
  lanes = usable(lanes);
  const Probe* one[] = {&probe};
  const size_t end = first + count;
  alignas(64) int32_t d[kLanes * 4];
  size_t g = first / kLanes;
  const size_t last = (end - 1) / kLanes;
  while (g <= last) {
    // Four lane groups at once where there are four: four chains of
    // multiply-adds side by side.
    const size_t n = lanes == SketchLanes::widest ? std::min<size_t>(4, last - g + 1) : 1;
    if (lanes == SketchLanes::widest) {
      const int8_t* gs[4];
      const int32_t* ss[4];
      for (size_t i = 0; i < n; ++i) {
        gs[i] = group(g + i);
        ss[i] = sums_.data() + (g + i) * kLanes;
      }
      if (n == 4)
        groups_vnni<4, 1>(gs, width_, one, ss, d);
      else
        for (size_t i = 0; i < n; ++i) groups_vnni<1, 1>(gs + i, width_, one, ss + i, d + i * kLanes);
    } else if (lanes == SketchLanes::avx2) {
      group_avx2<1>(group(g), width_, one, d);
    } else {
      group_single(group(g), width_, one, 1, d);
    }
    for (size_t i = 0; i < n; ++i)
      for (size_t lane = 0; lane < kLanes; ++lane) {
        const size_t r = (g + i) * kLanes + lane;
        if (r >= first && r < end) out[r - first] = d[i * kLanes + lane];
      }
    g += n;
  }
}

}  // namespace kavro::indexing
