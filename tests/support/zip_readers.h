// Runs the zip readers that users have on their machines over an archive a
// test made: Info-ZIP's `unzip -t` and `zipinfo`, and Python's zipfile
// (through tests/support/zipcheck.py, which reports entries as JSON).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/paths.h"

namespace kavro::testing {

struct CommandOutput {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;  // standard output and error together
};

// `command` is built by the test from fixed text and paths it made itself.
inline CommandOutput run_command(const std::string& command) {
  CommandOutput r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string quoted(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.native()) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// zipfile's view of the archive; null when Python could not read it (the
// failure is reported to the test).
inline nlohmann::json python_zip(const std::filesystem::path& zip, const std::string& flags = "") {
  auto r = run_command("/usr/bin/python3 " + quoted(source_dir() / "tests/support/zipcheck.py") +
                       " " + quoted(zip) + " " + flags);
  EXPECT_EQ(r.status, 0) << r.out;
  if (r.status != 0) return nullptr;
  return nlohmann::json::parse(r.out, nullptr, false);
}

// `unzip -t`: every entry's CRC checked; true when it reports no errors.
inline bool unzip_tests_ok(const std::filesystem::path& zip, std::string* output = nullptr) {
  auto r = run_command("unzip -t " + quoted(zip));
  if (output) *output = r.out;
  return r.status == 0 && r.out.find("No errors detected") != std::string::npos;
}

inline CommandOutput zipinfo(const std::filesystem::path& zip, const std::string& flags = "") {
  return run_command("zipinfo " + flags + " " + quoted(zip));
}

}  // namespace kavro::testing
