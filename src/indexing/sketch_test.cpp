#include "indexing/sketch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "indexing/identify.h"

namespace kavro::indexing {
namespace {

// The sketch's values as make_sketch writes them, and their exact product.
std::vector<int8_t> values_of(std::span<const float> v) {
  std::vector<int8_t> out(sketch_width(v.size()));
  make_sketch(v, out.data());
  return out;
}
int64_t exact_dot(const std::vector<int8_t>& a, const std::vector<int8_t>& b) {
  int64_t sum = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) sum += int64_t(a[i]) * int64_t(b[i]);
  return sum;
}

// Vectors of many kinds: unit ones near each other, ones with a few huge
// values among tiny ones, values that round to half a step, zeros, and
// values near the float limits.
std::vector<float> draw(std::mt19937& random, size_t length, int kind) {
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> v(length);
  switch (kind % 6) {
    case 0:  // a unit vector
    {
      float n = 0;
      for (auto& x : v) {
        x = u(random);
        n += x * x;
      }
      for (auto& x : v) x /= std::sqrt(n);
      break;
    }
    case 1:  // one value far above the rest
      for (auto& x : v) x = u(random) * 1e-4f;
      v[random() % length] = 3.0f;
      break;
    case 2:  // values on the half steps of the sketch: the most rounding
      for (size_t i = 0; i < length; ++i) v[i] = (float(int(random() % 255) - 127) + 0.5f) / 127.0f;
      v[0] = 1.0f;
      break;
    case 3:  // mostly zeros
      for (auto& x : v) x = random() % 7 == 0 ? u(random) : 0.0f;
      break;
    case 4:  // large values: products near the float limits stay finite
      for (auto& x : v) x = u(random) * 1e18f;
      break;
    default:  // tiny values, some below the normal range
      for (auto& x : v) x = u(random) * 1e-39f;
      break;
  }
  return v;
}

TEST(Sketch, CeilingIsNeverBelowTheSimilarity) {
  std::mt19937 random(7);
  size_t close = 0;
  for (int round = 0; round < 4000; ++round) {
    const size_t length = 1 + random() % 600;
    const auto a = draw(random, length, round);
    auto b = draw(random, length, round / 6);
    if (round % 3 == 0) {
      // b near a: the similarity near the top, where the ceiling matters.
      for (size_t i = 0; i < length; ++i) b[i] = a[i] + b[i] * 1e-3f * std::fabs(a[i]);
    }
    std::vector<int8_t> sa(sketch_width(length)), sb(sketch_width(length));
    const SketchBounds ba = make_sketch(a, sa.data()), bb = make_sketch(b, sb.data());
    ASSERT_TRUE(ba.usable && bb.usable);
    const float exact = similarity(a, b);
    if (!std::isfinite(exact)) continue;
    const double ceiling = similarity_ceiling(exact_dot(sa, sb), ba, bb, length);
    ASSERT_GE(ceiling, double(exact)) << "round " << round << " length " << length;
    close += ceiling - exact < 0.05 * (std::fabs(exact) + 1e-30);
  }
  EXPECT_GT(close, 1000u);  // and it is close to it where the values are ordinary
}

TEST(Sketch, Cases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> a, b;
    bool usable;
  };
  const Case cases[] = {
      {"zeros", {0, 0, 0}, {1, 0, 0}, true},
      {"equal", {0.6f, 0.8f}, {0.6f, 0.8f}, true},
      {"opposite", {0.6f, 0.8f}, {-0.6f, -0.8f}, true},
      {"not a number: always measured", {nan, 1}, {1, 1}, false},
      {"infinite: always measured", {inf, 1}, {1, 1}, false},
  };
  for (const auto& c : cases) {
    std::vector<int8_t> sa(sketch_width(c.a.size())), sb(sketch_width(c.b.size()));
    const SketchBounds ba = make_sketch(c.a, sa.data()), bb = make_sketch(c.b, sb.data());
    EXPECT_EQ(ba.usable && bb.usable, c.usable) << c.name;
    const double ceiling = similarity_ceiling(exact_dot(sa, sb), ba, bb, c.a.size());
    if (c.usable) {
      EXPECT_GE(ceiling, similarity(c.a, c.b)) << c.name;
      EXPECT_LT(ceiling, similarity(c.a, c.b) + 0.02) << c.name;
    } else {
      EXPECT_EQ(ceiling, inf) << c.name;
    }
  }
  // The padding past the length is zero, and widths are whole lanes.
  EXPECT_EQ(sketch_width(1), 64u);
  EXPECT_EQ(sketch_width(512), 512u);
  EXPECT_EQ(sketch_width(513), 576u);
  const auto three = values_of(std::vector<float>{1, -1, 0.5f});
  EXPECT_EQ(three[0], 127);
  EXPECT_EQ(three[1], -127);
  EXPECT_EQ(three[2], 64);
  for (size_t i = 3; i < three.size(); ++i) EXPECT_EQ(three[i], 0);
}

TEST(SketchRows, EveryLaneGivesTheExactProducts) {
  std::mt19937 random(11);
  for (size_t length : {1u, 3u, 63u, 64u, 100u, 128u, 512u, 700u}) {
    SketchRows rows(length);
    std::vector<std::vector<int8_t>> values;
    const size_t count = 1 + random() % 1200;
    for (size_t r = 0; r < count; ++r) {
      auto v = draw(random, length, int(r));
      if (r % 17 == 0) std::fill(v.begin(), v.end(), r % 2 ? 1.0f : -1.0f);  // all at the extremes
      rows.add(v);
      values.push_back(values_of(v));
    }
    // A row replaced, by values and from another set of rows.
    const auto replaced = draw(random, length, 0);
    rows.set(count / 2, replaced);
    values[count / 2] = values_of(replaced);
    SketchRows other(length);
    other.add(draw(random, length, 2));
    rows.set(0, other, 0);
    values[0] = std::vector<int8_t>(other.probe(0).values);

    std::vector<Probe> probes;
    for (int p = 0; p < 11; ++p) {
      auto v = draw(random, length, p);
      if (p == 10) std::fill(v.begin(), v.end(), -1.0f);
      probes.push_back(make_probe(v));
    }
    probes.push_back(rows.probe(count - 1));
    std::vector<const Probe*> pointers;
    for (const auto& p : probes) pointers.push_back(&p);

    const size_t first = random() % count, some = 1 + random() % (count - first);
    for (SketchLanes lanes : {SketchLanes::widest, SketchLanes::avx2, SketchLanes::single}) {
      for (size_t p = 0; p < probes.size(); ++p) {
        std::vector<int32_t> dots(some);
        rows.dots(probes[p], first, some, dots.data(), lanes);
        for (size_t r = 0; r < some; ++r)
          ASSERT_EQ(dots[r], exact_dot(values[first + r], probes[p].values))
              << "length " << length << " row " << first + r << " probe " << p << " lanes " << int(lanes);
      }
      // near(): the rows and probes whose product passes each floor, in order.
      std::vector<float> scale(count), floor(probes.size());
      for (size_t r = 0; r < count; ++r) scale[r] = rows.bounds(r).scale;
      for (size_t p = 0; p < probes.size(); ++p) floor[p] = float(random() % 2000) * 1e-3f - 0.5f;
      std::vector<NearRow> near;
      rows.near(pointers, floor, scale.data(), first, some, near, lanes);
      std::vector<NearRow> expected;
      for (size_t r = first; r < first + some; ++r)
        for (size_t p = 0; p < probes.size(); ++p) {
          const int32_t dot = int32_t(exact_dot(values[r], probes[p].values));
          if (float(dot) * scale[r] >= floor[p]) expected.push_back(NearRow{uint32_t(r), uint32_t(p), dot});
        }
      ASSERT_EQ(near.size(), expected.size()) << "length " << length << " lanes " << int(lanes);
      for (size_t k = 0; k < near.size(); ++k) {
        EXPECT_EQ(near[k].row, expected[k].row);
        EXPECT_EQ(near[k].probe, expected[k].probe);
        EXPECT_EQ(near[k].dot, expected[k].dot);
      }
    }
  }
}

TEST(SketchRows, ScaledFloorKeepsEveryRowThatCouldReachTheFloor) {
  // Every row whose similarity reaches the floor passes the pass of near()
  // with the scaled floor; the ceiling then keeps it too.
  std::mt19937 random(5);
  const size_t length = 128;
  std::uniform_real_distribution<float> u(-1, 1);
  auto unit = [&](std::vector<float> v) {
    float n = 0;
    for (float x : v) n += x * x;
    for (auto& x : v) x /= std::sqrt(n);
    return v;
  };
  std::vector<float> centre(length);
  for (auto& x : centre) x = u(random);
  centre = unit(centre);
  SketchRows rows(length);
  std::vector<std::vector<float>> kept;
  for (int r = 0; r < 3000; ++r) {
    auto v = centre;
    const float spread = float(r % 30) * 0.01f;
    for (auto& x : v) x += u(random) * spread;
    kept.push_back(unit(v));
    rows.add(kept.back());
  }
  std::vector<float> scale(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) scale[r] = rows.bounds(r).scale;
  size_t reached = 0, passed_over = 0;
  for (int p = 0; p < 40; ++p) {
    auto v = centre;
    for (auto& x : v) x += u(random) * float(p % 10) * 0.01f;
    v = unit(v);
    const Probe probe = make_probe(v);
    const Probe* one[] = {&probe};
    for (double floor : {0.40, 0.46, 0.8, 0.95, 0.99}) {
      const float scaled[] = {rows.scaled_floor(probe, floor)};
      std::vector<NearRow> near;
      rows.near(one, scaled, scale.data(), 0, rows.size(), near);
      std::vector<bool> in(rows.size(), false);
      for (const auto& n : near) in[n.row] = true;
      for (size_t r = 0; r < rows.size(); ++r) {
        if (similarity(kept[r], v) >= floor) {
          ++reached;
          ASSERT_TRUE(in[r]) << "row " << r << " floor " << floor;
        } else if (!in[r]) {
          ++passed_over;
        }
      }
    }
  }
  EXPECT_GT(reached, 10000u);
  EXPECT_GT(passed_over, 100000u);  // and most of the others are passed over
}

}  // namespace
}  // namespace kavro::indexing
