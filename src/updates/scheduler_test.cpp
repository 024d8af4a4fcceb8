#include "updates/scheduler.h"

#include <gtest/gtest.h>

#include <memory>

#include "shell/headless.h"
#include "support/temp_dir.h"

namespace kavro::updates {
namespace {

struct Marker {};

// The scheduler's thread holds the shell's state while it runs. Closing the
// shell must end the thread's first wait and join it: then nothing of that
// shell is left alive, and no turn of it runs after the shell (a test's data
// folder) is gone.
TEST(SchedulerThread, ClosingTheShellEndsItAndReleasesTheShellsState) {
  testing::TempDir t;
  std::weak_ptr<Marker> marker;
  {
    shell::HeadlessShell shell(t / "data");
    auto m = std::make_shared<Marker>();
    marker = m;
    shell.handle().manage(m);
    start_scheduler(shell.handle());
  }
  EXPECT_TRUE(marker.expired());
}

}  // namespace
}  // namespace kavro::updates
