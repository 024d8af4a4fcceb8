#include "shell/shell.h"

#include <gtest/gtest.h>

#include <thread>

#include "shell/headless.h"
#include "support/temp_dir.h"

namespace kavro::shell {
namespace {

using namespace std::chrono_literals;

TEST(ShellClipboard, TheAnswerComesBackAndOneThatDoesNotComeInTimeIsARefusal) {
  testing::TempDir dir;
  HeadlessShell shell(dir.path());
  EXPECT_EQ(shell.handle().copy_text("report", 1s), std::nullopt) << "this shell has no clipboard";

  std::vector<std::string> got;
  shell.set_clipboard([&](std::string text, std::function<void(bool)> done) {
    got.push_back(text);
    // Answered from another thread, as the desktop's main loop answers.
    std::thread([done, ok = text != "refused"] { done(ok); }).join();
  });
  EXPECT_EQ(shell.handle().copy_text("report", 10s), true);
  EXPECT_EQ(shell.handle().copy_text("refused", 10s), false);
  EXPECT_EQ(got, (std::vector<std::string>{"report", "refused"}));

  // A main loop that does not get round to it: the wait ends, and the answer
  // that comes later (twice, even) lands nowhere.
  std::function<void(bool)> late;
  shell.set_clipboard([&](std::string, std::function<void(bool)> done) { late = std::move(done); });
  EXPECT_EQ(shell.handle().copy_text("report", 20ms), false);
  ASSERT_TRUE(late);
  late(true);
  late(false);
}

}  // namespace
}  // namespace kavro::shell
