#include "util/large_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kavro::util {
namespace {

// Blocks of every size, small ones from the ordinary allocator and large ones
// mapped in whole huge pages: what is written stays through every growth, and
// a large block starts on a huge page.
TEST(LargeBlocks, KeepsWhatIsWrittenThroughEveryGrowth) {
  using Blocks = LargeBlocks<uint64_t>;
  struct Case {
    const char* what;
    size_t count;
    bool reserve_first;
  };
  const Case cases[] = {
      {"a few", 10, false},
      {"just below a mapped block", Blocks::kMapped / sizeof(uint64_t) - 1, false},
      {"several huge pages, grown one by one", 5 * Blocks::kHugePage / sizeof(uint64_t) + 3, false},
      {"several huge pages, reserved first", 3 * Blocks::kHugePage / sizeof(uint64_t), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint64_t, Blocks> v;
    if (c.reserve_first) v.reserve(c.count);
    for (size_t i = 0; i < c.count; ++i) v.push_back(i * 0x9e3779b97f4a7c15ULL);
    ASSERT_EQ(v.size(), c.count);
    for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(v[i], i * 0x9e3779b97f4a7c15ULL) << i;
    if (v.capacity() * sizeof(uint64_t) >= Blocks::kMapped) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % Blocks::kHugePage, 0u);
    }
    std::vector<uint64_t, Blocks> copy = v;
    EXPECT_EQ(copy, v);
    v.clear();
    v.shrink_to_fit();
    EXPECT_EQ(copy.size(), c.count);
  }
}

}  // namespace
}  // namespace kavro::util
