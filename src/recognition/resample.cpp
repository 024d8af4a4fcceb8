#include "recognition/resample.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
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
// and their weights, which sum to 1. The kernel is zero for the first and
// last position or two of the window: each output's taps start at its first
// weight that is not zero, and `used` counts them up to its last; the slots
// after those repeat the last position with weight zero. A zero weight
// changes no sum (a sum never holds -0, so adding a zero product leaves it
// as it is), so skipping such taps, or adding them, gives the same floats.
struct Taps {
  int count = 0;
  std::vector<int> index;
  std::vector<float> weight;
  std::vector<int> used;
};

Taps taps(uint32_t in_size, uint32_t out_size) {
  Taps t;
  const double factor = static_cast<double>(in_size) / out_size;
  const double scale = std::max(factor, 1.0);
  const double support = kLobes * scale;
  t.count = static_cast<int>(std::ceil(support)) * 2 + 1;
  t.index.resize(static_cast<size_t>(out_size) * t.count);
  t.weight.resize(t.index.size());
  t.used.resize(out_size);
  std::vector<double> w(t.count);
  std::vector<float> weight(t.count);
  for (uint32_t o = 0; o < out_size; ++o) {
    const double centre = (o + 0.5) * factor - 0.5;
    const int first = static_cast<int>(std::floor(centre - support)) + 1;
    double sum = 0;
    for (int k = 0; k < t.count; ++k) {
      w[k] = lanczos3((first + k - centre) / scale);
      sum += w[k];
    }
    int from = t.count, to = 0;
    for (int k = 0; k < t.count; ++k) {
      weight[k] = static_cast<float>(w[k] / sum);
      if (weight[k] != 0.0f) from = std::min(from, k), to = k + 1;
    }
    if (from >= to) from = 0, to = 1;  // no weight at all: never for a window of lobes
    const size_t at = static_cast<size_t>(o) * t.count;
    const int last = std::clamp(first + to - 1, 0, static_cast<int>(in_size) - 1);
    for (int k = 0; k < t.count; ++k) {
      const bool kept = from + k < to;
      t.index[at + k] = kept ? std::clamp(first + from + k, 0, static_cast<int>(in_size) - 1) : last;
      t.weight[at + k] = kept ? weight[from + k] : 0.0f;
    }
    t.used[o] = to - from;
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
  const size_t at = static_cast<size_t>(y) * vertical.count;
  for (int k = 0; k < vertical.used[y]; ++k) {
    const uint8_t* in = &photo.pixels[static_cast<size_t>(vertical.index[at + k]) * in_row];
    add_weighted_row(sum, in, vertical.weight[at + k], in_row);
  }
}

// One output row at a time, the portable way: the vertical pass, then the
// horizontal taps of each pixel over that row; `put` takes the rounded
// samples of pixel (x, y).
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
        const int* idx = &horizontal.index[static_cast<size_t>(x) * horizontal.count];
        const float* wt = &horizontal.weight[static_cast<size_t>(x) * horizontal.count];
        for (int k = 0; k < horizontal.used[x]; ++k) {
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

// Scratch floats kept from photo to photo (what they held is lost when they
// grow), 64-byte aligned, so that a vector's load never straddles two cache
// lines.
class Floats {
 public:
  float* at_least(size_t n) {
    if (n > size_) {
      data_.reset(static_cast<float*>(std::aligned_alloc(64, (n * sizeof(float) + 63) / 64 * 64)));
      if (!data_) throw std::bad_alloc();
      size_ = n;
    }
    return data_.get();
  }
  size_t size() const { return size_; }
  void release() { data_.reset(), size_ = 0; }

 private:
  struct Free {
    void operator()(float* p) const { std::free(p); }
  };
  std::unique_ptr<float, Free> data_;
  size_t size_ = 0;
};

// Several output rows at once, one in each lane of a vector. The rows'
// vertical sums are interleaved (sample i of row j at i * lanes + j), so that
// a pixel's horizontal taps load all the rows with one instruction and
// broadcast the weight they share.

// Rows r[0..7] (`stride` floats apart), samples [at, at + 8), to eight
// interleaved runs of eight: out[i * out_stride + j] = r[j * stride + at + i].
__attribute__((target("avx2"))) inline void transpose8(const float* r, size_t stride, size_t at, float* out,
                                                       size_t out_stride) {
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
    _mm256_storeu_ps(out + i * out_stride, _mm256_permute2f128_ps(a[i], a[i + 4], 0x20));
    _mm256_storeu_ps(out + (i + 4) * out_stride, _mm256_permute2f128_ps(a[i], a[i + 4], 0x31));
  }
}

// The two passes in eight lanes (AVX2). This file is built with
// -ffp-contract=off, so that no target fuses a multiply and its add.
namespace lanes8 {
#pragma GCC push_options
#pragma GCC target("avx2")
constexpr int kWidth = 8;
using V = __m256;
inline V zero() {
  return _mm256_setzero_ps();
}
inline V load(const float* p) {
  return _mm256_loadu_ps(p);
}
inline void store(float* p, V v) {
  _mm256_storeu_ps(p, v);
}
inline V splat(const float* p) {
  return _mm256_broadcast_ss(p);
}
inline V add(V a, V b) {
  return _mm256_add_ps(a, b);
}
inline V mul(V a, V b) {
  return _mm256_mul_ps(a, b);
}
inline V widen(const uint8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
inline V to_byte(V v) {
  v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
  const V whole = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(v));
  const V up = _mm256_cmp_ps(_mm256_sub_ps(v, whole), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  return _mm256_add_ps(whole, _mm256_and_ps(up, _mm256_set1_ps(1.0f)));
}
#include "recognition/resample_lanes.inc"
#pragma GCC pop_options
}  // namespace lanes8

// The same in sixteen lanes (AVX-512F), twice the arithmetic per
// instruction. AVX-512F brings fused multiply-adds with it: the file's
// -ffp-contract=off keeps each multiply and add apart.
namespace lanes16 {
#pragma GCC push_options
#pragma GCC target("avx512f")
constexpr int kWidth = 16;
using V = __m512;
inline V zero() {
  return _mm512_setzero_ps();
}
inline V load(const float* p) {
  return _mm512_loadu_ps(p);
}
inline void store(float* p, V v) {
  _mm512_storeu_ps(p, v);
}
inline V splat(const float* p) {
  return _mm512_set1_ps(*p);
}
inline V add(V a, V b) {
  return _mm512_add_ps(a, b);
}
inline V mul(V a, V b) {
  return _mm512_mul_ps(a, b);
}
// The zero-masked forms, with every lane kept, are the plain instructions;
// GCC 12's plain forms warn of their undefined pass-through operand.
constexpr __mmask16 kAll = 0xffff;
inline V widen(const uint8_t* p) {
  return _mm512_maskz_cvtepi32_ps(
      kAll, _mm512_maskz_cvtepu8_epi32(kAll, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}
inline V to_byte(V v) {
  v = _mm512_maskz_min_ps(kAll, _mm512_maskz_max_ps(kAll, v, _mm512_setzero_ps()), _mm512_set1_ps(255.0f));
  const V whole = _mm512_maskz_cvtepi32_ps(kAll, _mm512_maskz_cvttps_epi32(kAll, v));
  const __mmask16 up = _mm512_cmp_ps_mask(_mm512_sub_ps(v, whole), _mm512_set1_ps(0.5f), _CMP_GE_OQ);
  return _mm512_mask_add_ps(whole, up, whole, _mm512_set1_ps(1.0f));
}
#include "recognition/resample_lanes.inc"
#pragma GCC pop_options
}  // namespace lanes16

// One instruction set's passes.
constexpr int kWidest = lanes16::kWidth;
struct LaneKernels {
  int width;
  void (*vertical)(const imaging::RgbImage&, const Taps&, const uint32_t*, Floats&, float*);
  void (*horizontal)(const float*, const Taps&, uint32_t, float*);
};
constexpr LaneKernels kLanes8{lanes8::kWidth, lanes8::vertical_lanes, lanes8::horizontal_lanes};
constexpr LaneKernels kLanes16{lanes16::kWidth, lanes16::vertical_lanes, lanes16::horizontal_lanes};

template <class Out>
void shrink_by_lanes(const imaging::RgbImage& photo, uint32_t w, uint32_t h, const Taps& vertical,
                     const Taps& horizontal, const LaneKernels& kernels, Out& put) {
  const uint32_t lanes = static_cast<uint32_t>(kernels.width);
  const size_t in_row = static_cast<size_t>(photo.width) * 3;
  const int groups = static_cast<int>((h + lanes - 1) / lanes);
  // A few groups per stripe, so that each stripe's buffers serve several.
  const int stripes = std::max(1, std::min(groups, 4 * cv::getNumThreads()));
  cv::parallel_for_(
      cv::Range(0, groups),
      [&](const cv::Range& r) {
        // Kept per thread from photo to photo: fresh buffers (most of a
        // megabyte for a 12-megapixel photo, per stripe) cost page faults.
        thread_local Floats chunk, interleaved_rows, out_rows;
        float* const interleaved = interleaved_rows.at_least(in_row * lanes);
        float* const out = out_rows.at_least(static_cast<size_t>(w) * 3 * lanes);
        for (int group = r.start; group < r.end; ++group) {
          const uint32_t y0 = static_cast<uint32_t>(group) * lanes;
          // Lanes past the last row repeat it; their results are not used.
          uint32_t rows[kWidest];
          for (uint32_t j = 0; j < lanes; ++j) rows[j] = std::min(y0 + j, h - 1);
          kernels.vertical(photo, vertical, rows, chunk, interleaved);
          kernels.horizontal(interleaved, horizontal, w, out);
          put.rows(y0, std::min(lanes, h - y0), w, out, lanes);
        }
        // A panorama's rows (wider than 43,690 pixels) are not kept for the
        // photos after it.
        if (interleaved_rows.size() > (size_t{1} << 17) * lanes) {
          interleaved_rows.release();
          chunk.release();
        }
      },
      stripes);
}

// The widest lanes the processor has (and the system saves), within `lanes`;
// none for one row at a time.
const LaneKernels* lane_kernels(ShrinkLanes lanes) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  if (lanes == ShrinkLanes::widest && avx512) return &kLanes16;
  if ((lanes == ShrinkLanes::widest || lanes == ShrinkLanes::eight) && avx2) return &kLanes8;
  return nullptr;
}

template <class Out>
void shrink(const imaging::RgbImage& photo, uint32_t w, uint32_t h, ShrinkLanes lanes, Out& put) {
  const auto vertical_taps = shared_taps(photo.height, h), horizontal_taps = shared_taps(photo.width, w);
  const Taps& vertical = *vertical_taps;
  const Taps& horizontal = *horizontal_taps;
  if (const LaneKernels* kernels = lane_kernels(lanes)) {
    shrink_by_lanes(photo, w, h, vertical, horizontal, *kernels, put);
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
  void rows(uint32_t y0, uint32_t count, uint32_t width, const float* lanes, uint32_t n) const {
    for (uint32_t j = 0; j < count; ++j) {
      for (uint32_t x = 0; x < width; ++x) {
        const float* o = &lanes[static_cast<size_t>(x) * 3 * n + j];
        (*this)(x, y0 + j, static_cast<uint8_t>(o[0]), static_cast<uint8_t>(o[n]),
                static_cast<uint8_t>(o[2 * n]));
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
  // `n` lanes (rows) turned into runs along each row, eight rows by eight
  // pixels at a time.
  __attribute__((target("avx2"))) void rows(uint32_t y0, uint32_t count, uint32_t width, const float* lanes,
                                            uint32_t n) const {
    float* const plane[3] = {red, green, blue};
    alignas(32) float block[8 * 8];
    uint32_t x = 0;
    for (; x + 8 <= width; x += 8) {
      for (int c = 0; c < 3; ++c) {
        for (uint32_t j0 = 0; j0 < count; j0 += 8) {
          transpose8(lanes + static_cast<size_t>(x) * 3 * n + c * n + j0, 3 * n, 0, block, 8);
          for (uint32_t j = j0; j < std::min(count, j0 + 8); ++j) {
            _mm256_storeu_ps(plane[c] + static_cast<size_t>(y0 + j) * stride + x,
                             _mm256_load_ps(block + (j - j0) * 8));
          }
        }
      }
    }
    for (; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        for (uint32_t j = 0; j < count; ++j) {
          plane[c][static_cast<size_t>(y0 + j) * stride + x] =
              lanes[(static_cast<size_t>(x) * 3 + c) * n + j];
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
