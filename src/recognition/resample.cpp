#include "recognition/resample.h"

#include <algorithm>
#include <cmath>
#include <immintrin.h>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <opencv2/core.hpp>

namespace kavro::recognition {
namespace {

constexpr double kLobes = 3;

double lanczos3(double t) {
  t = std::abs(t);
  if (t < 1e-9) return 1;
  if (t >= kLobes) return 0;
  const double pt = std::numbers::pi * t;
  return kLobes * std::sin(pt) * std::sin(pt / kLobes) / (pt * pt);
}

// For each output position: `count` input positions (clamped to the edge)
// and their weights, which sum to 1.
struct Taps {
  int count = 0;
  std::vector<int> index;
  std::vector<float> weight;
};

Taps taps(uint32_t in_size, uint32_t out_size) {
  Taps t;
  const double factor = static_cast<double>(in_size) / out_size;
  const double scale = std::max(factor, 1.0);
  const double support = kLobes * scale;
  t.count = static_cast<int>(std::ceil(support)) * 2 + 1;
  t.index.resize(static_cast<size_t>(out_size) * t.count);
  t.weight.resize(t.index.size());
  std::vector<double> w(t.count);
  for (uint32_t o = 0; o < out_size; ++o) {
    const double centre = (o + 0.5) * factor - 0.5;
    const int first = static_cast<int>(std::floor(centre - support)) + 1;
    double sum = 0;
    for (int k = 0; k < t.count; ++k) {
      w[k] = lanczos3((first + k - centre) / scale);
      sum += w[k];
    }
    for (int k = 0; k < t.count; ++k) {
      t.index[o * t.count + k] = std::clamp(first + k, 0, static_cast<int>(in_size) - 1);
      t.weight[o * t.count + k] = static_cast<float>(w[k] / sum);
    }
  }
  return t;
}

// taps() for the sizes asked last: a library's photos come in a few sizes
// (a camera's, each way up), and the sines of a photo's taps cost a tenth of
// its shrink. Sixteen pairs of sizes (a few hundred kilobytes each at most
// for the detector's sizes), the oldest replaced first.
std::shared_ptr<const Taps> shared_taps(uint32_t in_size, uint32_t out_size) {
  struct Entry {
    uint32_t in = 0, out = 0;
    std::shared_ptr<const Taps> taps;
  };
  static std::mutex lock;
  static Entry entries[16];
  static size_t next = 0;
  {
    std::lock_guard hold(lock);
    for (const auto& e : entries) {
      if (e.taps && e.in == in_size && e.out == out_size) return e.taps;
    }
  }
  auto made = std::make_shared<const Taps>(taps(in_size, out_size));
  std::lock_guard hold(lock);
  entries[next] = {in_size, out_size, made};
  next = (next + 1) % std::size(entries);
  return made;
}

// sum[j] += wt * in[j] for a whole input row. Built a second time for AVX2
// (eight lanes instead of SSE2's four) and chosen at start-up by the
// processor; either way each sample takes one multiply and one add, rounded
// alike (no fused multiply-add), so both give the same floats.
__attribute__((target_clones("avx2", "default"))) void add_weighted_row(float* __restrict sum,
                                                                         const uint8_t* __restrict in,
                                                                         float wt, size_t n) {
  for (size_t j = 0; j < n; ++j) sum[j] += wt * static_cast<float>(in[j]);
}

// The vertical taps of output row y: the weighted sum of whole input rows
// (long straight loops that vectorise) into `sum`, one float per sample.
void vertical_pass(const imaging::RgbImage& photo, const Taps& vertical, uint32_t y, float* __restrict sum) {
  const size_t in_row = static_cast<size_t>(photo.width) * 3;
  std::fill(sum, sum + in_row, 0.0f);
  for (int k = 0; k < vertical.count; ++k) {
    const float wt = vertical.weight[y * vertical.count + k];
    const uint8_t* in = &photo.pixels[static_cast<size_t>(vertical.index[y * vertical.count + k]) * in_row];
    add_weighted_row(sum, in, wt, in_row);
  }
}

// One output row at a time: the vertical pass, then the horizontal taps of
// each pixel over that row; `put` takes the rounded samples of pixel (x, y).
template <class Put>
void shrink_by_rows(const imaging::RgbImage& photo, uint32_t w, uint32_t h, const Taps& vertical,
                    const Taps& horizontal, Put& put) {
  const size_t in_row = static_cast<size_t>(photo.width) * 3;
  cv::parallel_for_(cv::Range(0, static_cast<int>(h)), [&](const cv::Range& r) {
    std::vector<float> row(in_row);
    for (int y = r.start; y < r.end; ++y) {
      // Bytes may alias anything: without restrict the loop would not vectorise.
      float* __restrict sum = row.data();
      vertical_pass(photo, vertical, static_cast<uint32_t>(y), sum);
      for (uint32_t x = 0; x < w; ++x) {
        float acc[3] = {0, 0, 0};
        const int* idx = &horizontal.index[x * horizontal.count];
        const float* wt = &horizontal.weight[x * horizontal.count];
        for (int k = 0; k < horizontal.count; ++k) {
          const float* p = sum + static_cast<size_t>(idx[k]) * 3;
          acc[0] += wt[k] * p[0];
          acc[1] += wt[k] * p[1];
          acc[2] += wt[k] * p[2];
        }
        put(x, static_cast<uint32_t>(y), round_to_byte(acc[0]), round_to_byte(acc[1]), round_to_byte(acc[2]));
      }
    }
  });
}

// Eight output rows at once, one in each AVX2 lane. The rows' vertical sums
// are interleaved (sample i of row j at i * 8 + j), so that a pixel's
// horizontal taps load all eight rows with one instruction and broadcast the
// weight they share. Each lane adds its products in the order the one-row
// pass does, with a separate multiply and add, so its floats are the same.
constexpr int kLanes = 8;

// Rows r[0..7] (`stride` floats apart), samples [at, at + 8), to eight
// interleaved vectors at out[i * 8].
__attribute__((target("avx2"))) inline void transpose_block(const float* r, size_t stride, size_t at,
                                                              float* out) {
  __m256 a[8], b[8];
  for (int j = 0; j < 8; ++j) a[j] = _mm256_loadu_ps(r + j * stride + at);
  for (int j = 0; j < 8; j += 2) {
    b[j] = _mm256_unpacklo_ps(a[j], a[j + 1]);
    b[j + 1] = _mm256_unpackhi_ps(a[j], a[j + 1]);
  }
  for (int j = 0; j < 8; j += 4) {
    a[j] = _mm256_shuffle_ps(b[j], b[j + 2], _MM_SHUFFLE(1, 0, 1, 0));
    a[j + 1] = _mm256_shuffle_ps(b[j], b[j + 2], _MM_SHUFFLE(3, 2, 3, 2));
    a[j + 2] = _mm256_shuffle_ps(b[j + 1], b[j + 3], _MM_SHUFFLE(1, 0, 1, 0));
    a[j + 3] = _mm256_shuffle_ps(b[j + 1], b[j + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  // a[0..3] hold samples 0, 1, 2, 3 of rows 0-3 (low half) and 4, 5, 6, 7 (high
  // half); a[4..7] the same of rows 4-7.
  for (int i = 0; i < 4; ++i) {
    _mm256_storeu_ps(out + i * 8, _mm256_permute2f128_ps(a[i], a[i + 4], 0x20));
    _mm256_storeu_ps(out + (i + 4) * 8, _mm256_permute2f128_ps(a[i], a[i + 4], 0x31));
  }
}

// round_to_byte in every lane, as a float.
__attribute__((target("avx2"))) inline __m256 to_byte_lanes(__m256 v) {
  v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
  const __m256 whole = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(v));
  const __m256 up = _mm256_cmp_ps(_mm256_sub_ps(v, whole), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  return _mm256_add_ps(whole, _mm256_and_ps(up, _mm256_set1_ps(1.0f)));
}

// The horizontal taps of eight interleaved rows: out[(x * 3 + c) * 8 + j] is
// channel c of pixel x in row j, rounded.
// Two pixels at a time: each pixel's sums are a chain of dependent adds, and
// the second pixel's chains fill the wait on the first's.
__attribute__((target("avx2"))) void horizontal_lanes(const float* interleaved, const Taps& horizontal,
                                                     uint32_t w, float* out) {
  const int count = horizontal.count;
  uint32_t x = 0;
  for (; x + 2 <= w; x += 2) {
    const int* idx = &horizontal.index[x * count];
    const float* wt = &horizontal.weight[x * count];
    __m256 r0 = _mm256_setzero_ps(), g0 = r0, b0 = r0, r1 = r0, g1 = r0, b1 = r0;
    for (int k = 0; k < count; ++k) {
      const float* p = interleaved + static_cast<size_t>(idx[k]) * 3 * kLanes;
      const float* q = interleaved + static_cast<size_t>(idx[count + k]) * 3 * kLanes;
      const __m256 weight0 = _mm256_broadcast_ss(wt + k), weight1 = _mm256_broadcast_ss(wt + count + k);
      r0 = _mm256_add_ps(r0, _mm256_mul_ps(weight0, _mm256_loadu_ps(p)));
      g0 = _mm256_add_ps(g0, _mm256_mul_ps(weight0, _mm256_loadu_ps(p + kLanes)));
      b0 = _mm256_add_ps(b0, _mm256_mul_ps(weight0, _mm256_loadu_ps(p + 2 * kLanes)));
      r1 = _mm256_add_ps(r1, _mm256_mul_ps(weight1, _mm256_loadu_ps(q)));
      g1 = _mm256_add_ps(g1, _mm256_mul_ps(weight1, _mm256_loadu_ps(q + kLanes)));
      b1 = _mm256_add_ps(b1, _mm256_mul_ps(weight1, _mm256_loadu_ps(q + 2 * kLanes)));
    }
    float* o = out + static_cast<size_t>(x) * 3 * kLanes;
    _mm256_storeu_ps(o, to_byte_lanes(r0));
    _mm256_storeu_ps(o + kLanes, to_byte_lanes(g0));
    _mm256_storeu_ps(o + 2 * kLanes, to_byte_lanes(b0));
    _mm256_storeu_ps(o + 3 * kLanes, to_byte_lanes(r1));
    _mm256_storeu_ps(o + 4 * kLanes, to_byte_lanes(g1));
    _mm256_storeu_ps(o + 5 * kLanes, to_byte_lanes(b1));
  }
  for (; x < w; ++x) {
    const int* idx = &horizontal.index[x * horizontal.count];
    const float* wt = &horizontal.weight[x * horizontal.count];
    __m256 r = _mm256_setzero_ps(), g = r, b = r;
    for (int k = 0; k < horizontal.count; ++k) {
      const float* p = interleaved + static_cast<size_t>(idx[k]) * 3 * kLanes;
      const __m256 weight = _mm256_broadcast_ss(wt + k);
      r = _mm256_add_ps(r, _mm256_mul_ps(weight, _mm256_loadu_ps(p)));
      g = _mm256_add_ps(g, _mm256_mul_ps(weight, _mm256_loadu_ps(p + kLanes)));
      b = _mm256_add_ps(b, _mm256_mul_ps(weight, _mm256_loadu_ps(p + 2 * kLanes)));
    }
    float* o = out + static_cast<size_t>(x) * 3 * kLanes;
    _mm256_storeu_ps(o, to_byte_lanes(r));
    _mm256_storeu_ps(o + kLanes, to_byte_lanes(g));
    _mm256_storeu_ps(o + 2 * kLanes, to_byte_lanes(b));
  }
}

// Eight bytes as floats.
__attribute__((target("avx2"))) inline __m256 widen(const uint8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// The vertical taps of eight output rows (rows[j] in lane j), written
// interleaved for horizontal_lanes. 64 columns at a time: the input rows the
// eight need are widened to floats once into `chunk`, then each lane's sums
// stay in registers across its taps. Every sample still starts at zero and
// adds its taps in order, one multiply and one add each, so the floats are
// vertical_pass's.
__attribute__((target("avx2"))) void vertical_lanes(const imaging::RgbImage& photo, const Taps& vertical,
                                                     const uint32_t* rows, std::vector<float>& chunk,
                                                     float* interleaved) {
  constexpr size_t kColumns = 64;
  const size_t n = static_cast<size_t>(photo.width) * 3;
  const uint8_t* base = photo.pixels.data();
  const int count = vertical.count;
  int lo = std::numeric_limits<int>::max(), hi = 0;
  for (int j = 0; j < kLanes; ++j) {
    for (int k = 0; k < count; ++k) {
      lo = std::min(lo, vertical.index[rows[j] * count + k]);
      hi = std::max(hi, vertical.index[rows[j] * count + k]);
    }
  }
  chunk.resize(static_cast<size_t>(hi - lo + 1) * kColumns);
  alignas(32) float sums[kLanes * kColumns];
  for (size_t at = 0; at < n; at += kColumns) {
    if (at + kColumns > n) {
      // The last few columns, one sample at a time.
      for (int j = 0; j < kLanes; ++j) {
        const int* idx = &vertical.index[rows[j] * count];
        const float* wt = &vertical.weight[rows[j] * count];
        for (size_t c = at; c < n; ++c) {
          float sum = 0;
          for (int k = 0; k < count; ++k) sum += wt[k] * static_cast<float>(base[static_cast<size_t>(idx[k]) * n + c]);
          interleaved[c * kLanes + j] = sum;
        }
      }
      break;
    }
    for (int r = lo; r <= hi; ++r) {
      const uint8_t* src = base + static_cast<size_t>(r) * n + at;
      // The photo comes from memory, a row's next columns from far apart
      // places: ask for them two chunks ahead.
      if (at + 3 * kColumns <= n) _mm_prefetch(reinterpret_cast<const char*>(src + 2 * kColumns), _MM_HINT_T0);
      float* dst = &chunk[static_cast<size_t>(r - lo) * kColumns];
      for (size_t i = 0; i < kColumns; i += 8) _mm256_storeu_ps(dst + i, widen(src + i));
    }
    for (int j = 0; j < kLanes; ++j) {
      const int* idx = &vertical.index[rows[j] * count];
      const float* wt = &vertical.weight[rows[j] * count];
      __m256 a[kColumns / 8];
      for (auto& v : a) v = _mm256_setzero_ps();
      for (int k = 0; k < count; ++k) {
        const float* p = &chunk[static_cast<size_t>(idx[k] - lo) * kColumns];
        const __m256 weight = _mm256_broadcast_ss(wt + k);
        for (size_t i = 0; i < kColumns / 8; ++i) a[i] = _mm256_add_ps(a[i], _mm256_mul_ps(weight, _mm256_loadu_ps(p + 8 * i)));
      }
      for (size_t i = 0; i < kColumns / 8; ++i) _mm256_store_ps(sums + j * kColumns + 8 * i, a[i]);
    }
    for (size_t i = 0; i < kColumns; i += 8) transpose_block(sums, kColumns, i, interleaved + (at + i) * kLanes);
  }
}

template <class Out>
void shrink_by_lanes(const imaging::RgbImage& photo, uint32_t w, uint32_t h, const Taps& vertical,
                     const Taps& horizontal, Out& put) {
  const size_t in_row = static_cast<size_t>(photo.width) * 3;
  const int groups = static_cast<int>((h + kLanes - 1) / kLanes);
  // A few groups per stripe, so that each stripe's buffers serve several.
  const int stripes = std::max(1, std::min(groups, 4 * cv::getNumThreads()));
  cv::parallel_for_(
      cv::Range(0, groups),
      [&](const cv::Range& r) {
        // Kept per thread from photo to photo: fresh buffers (half a
        // megabyte for a 12-megapixel photo, per stripe) cost page faults.
        thread_local std::vector<float> chunk, interleaved_rows, out_rows;
        if (interleaved_rows.size() < in_row * kLanes) interleaved_rows.resize(in_row * kLanes);
        if (out_rows.size() < static_cast<size_t>(w) * 3 * kLanes) out_rows.resize(static_cast<size_t>(w) * 3 * kLanes);
        float* const interleaved = interleaved_rows.data();
        float* const out = out_rows.data();
        for (int group = r.start; group < r.end; ++group) {
          const uint32_t y0 = static_cast<uint32_t>(group) * kLanes;
          // Lanes past the last row repeat it; their results are not used.
          uint32_t rows[kLanes];
          for (uint32_t j = 0; j < kLanes; ++j) rows[j] = std::min(y0 + j, h - 1);
          vertical_lanes(photo, vertical, rows, chunk, interleaved);
          horizontal_lanes(interleaved, horizontal, w, out);
          put.rows(y0, std::min<uint32_t>(kLanes, h - y0), w, out);
        }
        // A panorama's rows are not kept for the photos after it.
        if (interleaved_rows.size() > (size_t{1} << 20)) {
          std::vector<float>().swap(interleaved_rows);
          std::vector<float>().swap(chunk);
        }
      },
      stripes);
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

template <class Out>
void shrink(const imaging::RgbImage& photo, uint32_t w, uint32_t h, ShrinkLanes lanes, Out& put) {
  const auto vertical_taps = shared_taps(photo.height, h), horizontal_taps = shared_taps(photo.width, w);
  const Taps& vertical = *vertical_taps;
  const Taps& horizontal = *horizontal_taps;
  if (lanes == ShrinkLanes::widest && has_avx2()) {
    shrink_by_lanes(photo, w, h, vertical, horizontal, put);
  } else {
    shrink_by_rows(photo, w, h, vertical, horizontal, put);
  }
}

// Where the samples go. operator() takes one pixel's; rows() takes `count`
// rows from y0 on as horizontal_lanes leaves them.
struct PackedRgb {
  uint8_t* out;
  uint32_t w;
  void operator()(uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) const {
    uint8_t* p = &out[(static_cast<size_t>(y) * w + x) * 3];
    p[0] = r, p[1] = g, p[2] = b;
  }
  void rows(uint32_t y0, uint32_t count, uint32_t width, const float* lanes) const {
    for (uint32_t j = 0; j < count; ++j) {
      for (uint32_t x = 0; x < width; ++x) {
        const float* o = &lanes[static_cast<size_t>(x) * 3 * kLanes + j];
        (*this)(x, y0 + j, static_cast<uint8_t>(o[0]), static_cast<uint8_t>(o[kLanes]),
                static_cast<uint8_t>(o[2 * kLanes]));
      }
    }
  }
};

struct Planes {
  float* red;
  float* green;
  float* blue;
  size_t stride;
  void operator()(uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) const {
    const size_t at = static_cast<size_t>(y) * stride + x;
    blue[at] = b, green[at] = g, red[at] = r;
  }
  // Eight pixels at a time turned from lanes (rows) into runs along a row.
  __attribute__((target("avx2"))) void rows(uint32_t y0, uint32_t count, uint32_t width,
                                            const float* lanes) const {
    float* const plane[3] = {red, green, blue};
    alignas(32) float block[kLanes * 8];
    uint32_t x = 0;
    for (; x + 8 <= width; x += 8) {
      for (int c = 0; c < 3; ++c) {
        transpose_block(lanes + static_cast<size_t>(x) * 3 * kLanes + c * kLanes, 3 * kLanes, 0, block);
        for (uint32_t j = 0; j < count; ++j) {
          _mm256_storeu_ps(plane[c] + static_cast<size_t>(y0 + j) * stride + x, _mm256_load_ps(block + j * 8));
        }
      }
    }
    for (; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        for (uint32_t j = 0; j < count; ++j) {
          plane[c][static_cast<size_t>(y0 + j) * stride + x] = lanes[(static_cast<size_t>(x) * 3 + c) * kLanes + j];
        }
      }
    }
  }
};

}  // namespace

std::vector<uint8_t> shrink_lanczos3(const imaging::RgbImage& photo, uint32_t w, uint32_t h,
                                     ShrinkLanes lanes) {
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3);
  PackedRgb sink{out.data(), w};
  shrink(photo, w, h, lanes, sink);
  return out;
}

void shrink_lanczos3_to_planes(const imaging::RgbImage& photo, uint32_t w, uint32_t h, float* blue,
                               float* green, float* red, size_t row_stride, ShrinkLanes lanes) {
  Planes sink{red, green, blue, row_stride};
  shrink(photo, w, h, lanes, sink);
}

}  // namespace kavro::recognition
