/*
 * Runs retry_transient_io on scripted errno results with a FakeEnv in place of real sleeps, checks
 * the outcome, attempts and pauses, then checks the classifier alone.
 */
#include "util/io_retry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "support/fake_env.h"

namespace kavro::util::io {
namespace {

using namespace std::chrono_literals;

struct RetryCase {
  const char* name;
  std::vector<int> results;  // errno of each attempt, 0 for success
  int expected;
  int calls;
  std::vector<std::chrono::milliseconds> pauses;
};

TEST(RetryTransientIo, RetriesOnlyPassingFailuresAtMostThreeTimes) {
  // Where a script should stop early, a 0 follows the expected last result: one attempt too many
  // would turn EACCES into success and raise the count.
  const std::vector<RetryCase> cases = {
      {"success at once", {0}, 0, 1, {}},
      {"interrupted once", {EINTR, 0}, 0, 2, {100ms}},
      {"three passing failures: the third stands", {ETIMEDOUT, ECONNRESET, EAGAIN, 0}, EAGAIN, 3, {100ms, 200ms}},
      {"lasting failure at once", {EACCES, 0}, EACCES, 1, {}},
      {"passing then lasting", {EPIPE, ENOENT, 0}, ENOENT, 2, {100ms}},
      {"success on the third", {ENOTCONN, ECONNABORTED, 0}, 0, 3, {100ms, 200ms}},
  };
  for (const auto& c : cases) {
    testing::FakeEnv env;
    size_t calls = 0;
    auto ec = retry_transient_io(
        [&]() -> std::error_code {
          // at() throws past the script's end, so an unexpected attempt fails the test instead of
          // reading outside the vector.
          int e = c.results.at(calls++);
          return e ? std::error_code(e, std::system_category()) : std::error_code();
        },
        env);
    EXPECT_EQ(ec.value(), c.expected) << c.name;
    EXPECT_EQ(static_cast<int>(calls), c.calls) << c.name;
    std::vector<util::env::Env::Clock::duration> want(c.pauses.begin(), c.pauses.end());
    EXPECT_EQ(env.sleeps(), want) << c.name;
  }
}

TEST(RetryTransientIo, TransientKinds) {
  // On Linux EWOULDBLOCK equals EAGAIN, so the classifier's single EAGAIN label covers both.
  for (int e : {ECONNRESET, ECONNABORTED, ENOTCONN, EPIPE, EAGAIN, EWOULDBLOCK, ETIMEDOUT, EINTR})
    EXPECT_TRUE(is_transient_io_error({e, std::system_category()})) << e;
  for (int e : {EIO, ENOENT, EACCES, ECONNREFUSED, ESTALE, EHOSTDOWN})
    EXPECT_FALSE(is_transient_io_error({e, std::system_category()})) << e;
  // make_error_code(std::errc) gives the generic category, the other one accepted.
  EXPECT_TRUE(is_transient_io_error(std::make_error_code(std::errc::interrupted)));
  EXPECT_FALSE(is_transient_io_error(std::error_code()));
  // An iostream code is refused by its category, before its number is looked at.
  EXPECT_FALSE(is_transient_io_error(std::make_error_code(std::io_errc::stream)));
}

}  // namespace
}  // namespace kavro::util::io
