#include "shell/restart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kavro::shell {

namespace {

std::vector<std::string>& saved_arguments() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

void remember_command_line(int argc, char** argv) {
  auto& args = saved_arguments();
  args.assign(argv, argv + argc);
}

std::string exec_program(const std::filesystem::path& program) {
  std::vector<std::string> args = saved_arguments();
  if (args.empty()) args.push_back(program.native());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  // The new program should not inherit the catalog, the window's sockets or
  // the helpers' pipes.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(program.c_str(), argv.data());
  return std::string("could not start ") + program.native() + ": " + std::strerror(errno);
}

}  // namespace kavro::shell
