// The commands read a filter through the shared argument readers the same way
// as the filter's own reader.
#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "search/filter.h"

namespace kavro::search {
namespace {

using nlohmann::json;

TEST(FilterRead, ParsedArgumentsReadTheSameWay) {
  const json arg = {{"people", {5, 3}}, {"composition", "group"}, {"Unknown", 1}};
  auto r = FilterSpec::from_arg(arg);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->people, (std::vector<int64_t>{5, 3}));
  EXPECT_EQ(r->composition, Composition::Group);
  // Commands take the record through the shared argument readers.
  auto via_args = app::read_arg<FilterSpec>(json{{"filter", {{"text", nullptr}}}}, "search_photos", "filter");
  ASSERT_FALSE(via_args.ok());
  EXPECT_EQ(via_args.error(),
            "invalid args `filter` for command `search_photos`: invalid type: null, expected a string");
}

}  // namespace
}  // namespace kavro::search
