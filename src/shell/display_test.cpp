/*
 * Builds a small device folder for each case in a temporary directory and checks the answer.
 */
#include "shell/display.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace kavro::shell {
namespace {

TEST(GpuRenderNode, OnlyARenderNodeCountsAsAGpu) {
  struct Case {
    const char* name;
    std::vector<const char*> entries;
    bool expected;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"no folder at all", {}, false},
           {"a card without a render node (a display-only device)", {"card0", "by-path"}, false},
           {"a render node", {"card0", "renderD128"}, true},
           {"a second GPU's render node alone", {"renderD129"}, true},
       }) {
    testing::TempDir dir;
    std::filesystem::path dri = dir.path() / "dri";
    // Without entries the folder is not created, so the first case tests a missing path, not an
    // empty folder.
    if (!c.entries.empty()) std::filesystem::create_directory(dri);
    // Ordinary files will do, since only names are examined.
    for (const char* e : c.entries) std::ofstream(dri / e).put('\0');
    EXPECT_EQ(gpu_render_node_present(dri), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kavro::shell
