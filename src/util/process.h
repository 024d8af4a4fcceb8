// Starting a child process: the one way the program runs another (the
// description helper, a new version's answer to its version query, the
// file opener and the file manager, the clipboard tool). The child gets an
// argument list, never a shell. Whatever this process changed, it starts
// with the default handling of every signal and an empty signal mask (so
// the helper has the default SIGPIPE back, and a signal blocked on one of
// this process's threads is not blocked in the child), and with no file of
// this process open beyond its standard input, output and error (a tool that
// stays behind keeps neither the catalog nor a socket open).
//
// Thread-safety: pure functions of their arguments and the process's
// environment.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "util/result.h"

namespace kavro::util::process {

// What each of the child's standard streams is.
enum class Stream {
  Inherit,  // this process's own
  Null,     // /dev/null
  Pipe,     // a pipe whose other end this process gets (Child)
};

struct Spawn {
  // argv[0] is the program: a path, or a name looked up in PATH when it holds
  // no "/".
  std::vector<std::string> argv;
  Stream in = Stream::Inherit;
  Stream out = Stream::Inherit;
  Stream err = Stream::Inherit;
  // NAME=value entries added to this process's environment, each unless the
  // environment names it already.
  std::vector<std::string> env_defaults;
};

// A started child: its process id and this process's ends of the pipes asked
// for (-1 for the others), close-on-exec. The caller closes them and waits
// for the child.
struct Child {
  pid_t pid = -1;
  int in = -1;   // write end of the child's standard input
  int out = -1;  // read end of its standard output
  int err = -1;  // read end of its standard error
};

// Starts the child. Failure: the system's text (no pipe, no process, no
// such program); nothing is left open then.
Result<Child> start(const Spawn& spawn);

// Waits for the child to end, through interruptions. Answers its wait status
// (as waitpid gives it). Failure: the system's text when it cannot be waited
// for.
Result<int> wait(pid_t pid);

// Whether a wait status is an exit with status 0.
bool exited_cleanly(int status);

}  // namespace kavro::util::process
