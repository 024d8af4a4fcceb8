/*
 * Starts a child through posix_spawnp and reads how it ended. start opens the pipes, queues the
 * child's descriptor changes, sets its signal state and builds its arguments and environment
 * before the spawn. On success the parent's pipe ends move into Child; whatever Pipes still holds
 * is closed on return.
 */
#include "util/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace kavro::util::process {

namespace {

// The pipes asked for, closed unless handed over.
struct Pipes {
  int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  ~Pipes() {
    for (auto& p : fds)
      for (int fd : p)
        if (fd >= 0) ::close(fd);
  }
  int take(int stream, int end) { return std::exchange(fds[stream][end], -1); }
};

}  // namespace

Result<Child> start(const Spawn& spawn) {
  if (spawn.argv.empty()) return fail(std::string(std::strerror(EINVAL)));
  const Stream streams[3] = {spawn.in, spawn.out, spawn.err};
  Pipes pipes;
  for (int i = 0; i < 3; ++i)
    if (streams[i] == Stream::Pipe && ::pipe2(pipes.fds[i], O_CLOEXEC) != 0)
      return fail(std::string(std::strerror(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) {
    if (streams[i] == Stream::Null)
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    else if (streams[i] == Stream::Pipe)
      posix_spawn_file_actions_adddup2(&actions, pipes.fds[i][i == 0 ? 0 : 1], i);
  }
  // File actions run in the order added: closing from 3 up any earlier would take away the pipe
  // ends that the dup2 actions copy.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (const auto& a : spawn.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (const auto& entry : spawn.env_defaults) {
    // The "=" stays in the name, so that an entry "A=1" is looked for as "A=" and is not mistaken
    // for an existing "AB=2".
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool named = false;
    for (char** e = environ; *e != nullptr && !named; ++e) named = std::strncmp(*e, name.c_str(), name.size()) == 0;
    if (!named) envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);

  Child child;
  // The error comes back as the return value, not in errno.
  const int rc = posix_spawnp(&child.pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(std::string(std::strerror(rc)));
  // The child's ends stay in Pipes and close on return; a write end kept here would stop a reader
  // of child.out from ever seeing the end.
  child.in = pipes.take(0, 1);
  child.out = pipes.take(1, 0);
  child.err = pipes.take(2, 0);
  return child;
}

Result<int> wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return fail(std::string(std::strerror(errno)));
  return status;
}

// A child killed by a signal has no exit status, so WIFEXITED is tested first.
bool exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace kavro::util::process
