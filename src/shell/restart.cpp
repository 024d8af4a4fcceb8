#include "shell/restart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

extern char** environ;

namespace kavro::shell {

namespace {

std::vector<std::string>& saved_arguments() {
  static std::vector<std::string> args;
  return args;
}

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

void remember_command_line(int argc, char** argv) {
  auto& args = saved_arguments();
  args.assign(argv, argv + argc);
}

std::string exec_program(const std::filesystem::path& program, const std::vector<std::string>& environment) {
  std::vector<std::string> args = saved_arguments();
  if (args.empty()) args.push_back(program.native());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> added = environment;
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    bool replaced = false;
    for (const auto& a : added) replaced = replaced || name_of(a) == name_of(*e);
    if (!replaced) envp.push_back(*e);
  }
  for (auto& a : added) envp.push_back(a.data());
  envp.push_back(nullptr);

  std::fflush(nullptr);
  // The new program should not inherit the catalog, the window's sockets or
  // the helpers' pipes. (Should the start fail, the program goes on with its
  // descriptors close-on-exec, as it opens all of its own.)
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(program.c_str(), argv.data(), envp.data());
  return std::string("could not start ") + program.native() + ": " + std::strerror(errno);
}

}  // namespace kavro::shell
