// Description scores against the memory bandwidth of this machine: scores a
// query against 100,000 photo vectors (768 binary16 values each as stored,
// widened once at load as the query side holds them) and, in the same run,
// reads the same bytes with a plain sum. Reports both rates and their ratio.
//
//   build/bench/describe_bench [photos]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "describe/pass.h"
#include "describe/scoring.h"

using namespace kavro;
using Clock = std::chrono::steady_clock;

namespace {

typedef float v4 __attribute__((vector_size(16)));

// The plain sum over the library's bytes: four independent running sums of
// four floats, so that only the reads bound it.
__attribute__((noinline)) float plain_sum(const float* data, size_t n) {
  v4 a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    v4 x0, x1, x2, x3;
    std::memcpy(&x0, data + i, 16);
    std::memcpy(&x1, data + i + 4, 16);
    std::memcpy(&x2, data + i + 8, 16);
    std::memcpy(&x3, data + i + 12, 16);
    a0 += x0;
    a1 += x1;
    a2 += x2;
    a3 += x3;
  }
  v4 a = a0 + a1 + a2 + a3;
  float s = a[0] + a[1] + a[2] + a[3];
  for (; i < n; ++i) s += data[i];
  return s;
}

template <class F>
double best_seconds(int runs, F f) {
  double best = 1e9;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t photos = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  std::mt19937 rng(1);
  std::normal_distribution<float> d(0, 0.036f);

  // Stored vectors, as the catalog holds them, decoded the way a load does.
  std::vector<std::vector<uint8_t>> blobs(photos);
  std::vector<float> v(describe::kVectorSize);
  for (size_t p = 0; p < photos; ++p) {
    for (auto& x : v) x = d(rng);
    blobs[p] = describe::encode_vector(v);
  }
  auto t0 = Clock::now();
  describe::ScoringLibrary::Builder builder;
  for (size_t p = 0; p < photos; ++p) builder.add(static_cast<int64_t>(p + 1), *describe::decode_vector(blobs[p]));
  describe::ScoringLibrary lib = std::move(builder).build();
  double load = std::chrono::duration<double>(Clock::now() - t0).count();

  std::vector<float> query(describe::kVectorSize);
  for (auto& x : query) x = d(rng);

  // The same bytes the scores read: the library's values, photo by photo.
  std::vector<float> flat;
  flat.reserve(photos * describe::kVectorSize);
  for (size_t p = 0; p < photos; ++p) {
    auto vals = lib.values(p);
    flat.insert(flat.end(), vals.begin(), vals.end());
  }
  const double bytes = double(flat.size()) * sizeof(float);

  volatile float sink = 0;
  double sum_s = best_seconds(7, [&] { sink = plain_sum(flat.data(), flat.size()); });
  double score_s = best_seconds(7, [&] {
    auto s = lib.score(query);
    sink = s.back().score;
  });
  (void)sink;

  std::printf("photos %zu, %.0f MB of float vectors (%.0f MB as stored binary16)\n", photos, bytes / 1e6,
              bytes / 2e6);
  std::printf("load (decode + lay out): %.1f ms (not part of the ratio)\n", load * 1e3);
  std::printf("plain sum over the same bytes: %.2f ms, %.2f GB/s\n", sum_s * 1e3, bytes / sum_s / 1e9);
  std::printf("scores: %.2f ms, %.2f GB/s\n", score_s * 1e3, bytes / score_s / 1e9);
  std::printf("ratio scores / bandwidth: %.0f %%\n", 100.0 * sum_s / score_s);
  return 0;
}
