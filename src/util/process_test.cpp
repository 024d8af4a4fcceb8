#include "util/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace kavro::util::process {
namespace {

// What the child wrote to its standard output, once it ended, and whether it
// exited with status 0.
std::pair<std::string, bool> output_of(Spawn spawn) {
  spawn.out = Stream::Pipe;
  auto child = start(spawn);
  EXPECT_TRUE(child.ok()) << child.error();
  if (!child.ok()) return {"", false};
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(child->out, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(child->out);
  auto status = wait(child->pid);
  EXPECT_TRUE(status.ok());
  return {text, status.ok() && exited_cleanly(*status)};
}

// Whether the signal set that /proc/self/status gives under `key` (as the
// child saw it) holds `signal`.
bool in_set(const std::string& text, const std::string& key, int signal) {
  const auto at = text.find(key + ":\t");
  if (at == std::string::npos) return true;
  const uint64_t set = std::stoull(text.substr(at + key.size() + 2, 16), nullptr, 16);
  return (set >> (signal - 1)) & 1;
}

TEST(StartChild, EveryChildStartsAlikeWhateverThisProcessChanged) {
  // A signal blocked on this thread, one ignored (and SIGPIPE, which the
  // description helper's start ignores), and a file left open without
  // close-on-exec.
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old);
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &before);
  struct sigaction pipe_before {};
  sigaction(SIGPIPE, &ignore, &pipe_before);
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);

  const auto [status, ok] = output_of({{"cat", "/proc/self/status"}});
  EXPECT_TRUE(ok);
  EXPECT_FALSE(in_set(status, "SigBlk", SIGUSR1)) << status;
  EXPECT_FALSE(in_set(status, "SigIgn", SIGUSR2)) << status;
  EXPECT_FALSE(in_set(status, "SigIgn", SIGPIPE)) << status;
  // ls's own listing of the folder is the one file beyond the three.
  EXPECT_EQ(output_of({{"/bin/ls", "/proc/self/fd"}}).first, "0\n1\n2\n3\n");

  ::close(leaked);
  sigaction(SIGPIPE, &pipe_before, nullptr);
  sigaction(SIGUSR2, &before, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(StartChild, StreamsEnvironmentAndFailures) {
  // Standard input from /dev/null: nothing to read.
  EXPECT_EQ(output_of({{"cat"}, Stream::Null}), std::make_pair(std::string(), true));
  // Standard input from a pipe.
  {
    auto child = start({{"cat"}, Stream::Pipe, Stream::Pipe});
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_EQ(::write(child->in, "text", 4), 4);
    ::close(child->in);
    char buf[16] = {};
    ssize_t got = 0;
    for (ssize_t n; (n = ::read(child->out, buf + got, sizeof buf - 1 - got)) > 0;) got += n;
    ::close(child->out);
    EXPECT_EQ(std::string(buf), "text");
    auto status = wait(child->pid);
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(exited_cleanly(*status));
  }
  // An entry the environment lacks is added; one it has is kept.
  ::setenv("KAVRO_PROCESS_TEST_KEPT", "own", 1);
  ::unsetenv("KAVRO_PROCESS_TEST_ADDED");
  EXPECT_EQ(output_of({{"printenv", "KAVRO_PROCESS_TEST_KEPT", "KAVRO_PROCESS_TEST_ADDED"},
                       Stream::Null,
                       Stream::Pipe,
                       Stream::Inherit,
                       {"KAVRO_PROCESS_TEST_KEPT=given", "KAVRO_PROCESS_TEST_ADDED=given"}})
                .first,
            "own\ngiven\n");
  ::unsetenv("KAVRO_PROCESS_TEST_KEPT");
  // A status other than 0.
  EXPECT_FALSE(output_of({{"false"}}).second);
  // A program that is not there: the system's text, no process.
  auto missing = start({{"/nonexistent/kavro-no-such-program"}, Stream::Pipe, Stream::Pipe, Stream::Pipe});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_FALSE(start({}).ok());
}

}  // namespace
}  // namespace kavro::util::process
