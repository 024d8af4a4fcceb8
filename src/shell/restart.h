// Restarting the program as another executable with the same arguments:
// the command line is remembered at start-up, and exec_program replaces the
// running process with the given program (execve), so the process id stays.
//
// Thread-safety: remember_command_line is called once, before any thread
// could call exec_program.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kavro::shell {

void remember_command_line(int argc, char** argv);

// Flushes the standard streams, marks every descriptor beyond the standard
// three close-on-exec and executes `program` with the remembered arguments
// and this process's environment, with the NAME=value entries of
// `environment` in place of variables of those names. Returns only when that
// fails, with the reason.
std::string exec_program(const std::filesystem::path& program, const std::vector<std::string>& environment = {});

}  // namespace kavro::shell
