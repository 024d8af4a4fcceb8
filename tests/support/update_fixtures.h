// What the update tests need around the module: running a command line,
// the loopback HTTPS update server (tests/support/update_server.py), signing
// keys made by Debian's minisign, and packages made by tar.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/temp_dir.h"
#include "updates/minisign.h"

extern char** environ;

namespace kavro::testing {

struct ProcessResult {
  int status = -1;  // the exit status, or -1 when the process did not exit normally
  std::string out;  // standard output
};

// Runs argv[0] (searched on PATH) with the arguments, optionally with a
// standard error file, and waits for it.
inline ProcessResult run_process(const std::vector<std::string>& args, const std::string& stderr_path = "/dev/null") {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  ProcessResult out;
  if (rc != 0) {
    close(fds[0]);
    return out;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

inline void run_ok(const std::vector<std::string>& args) {
  auto r = run_process(args);
  ASSERT_EQ(r.status, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "");
}

// The update server, serving the files under root(), until destroyed.
class UpdateServer {
 public:
  UpdateServer() {
    std::filesystem::create_directories(dir_ / "root");
    std::filesystem::create_directories(dir_ / "tls");
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string script = (source_dir() / "tests/support/update_server.py").string();
    std::string root = (dir_ / "root").native(), tls = (dir_ / "tls").native();
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), script.data(), root.data(), tls.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string line;
    char c;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
  }
  ~UpdateServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  bool running() const { return port_ > 0; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path root() const { return dir_ / "root"; }
  std::filesystem::path ca_file() const { return dir_ / "tls" / "cert.pem"; }
  // The request paths the server has seen, one per line.
  std::string requests() const { return read_file(dir_ / "root" / "requests.log"); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A minisign key pair without a password.
struct SigningKey {
  std::filesystem::path secret;
  std::filesystem::path public_file;
  // The configuration's form: the public-key file's text as base64.
  std::string config_pubkey() const;
};

inline std::string base64(const std::string& bytes) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

inline std::string SigningKey::config_pubkey() const { return base64(read_file(public_file)); }

inline SigningKey make_signing_key(const std::filesystem::path& dir, const std::string& name) {
  SigningKey k{dir / (name + ".key"), dir / (name + ".pub")};
  std::filesystem::create_directories(dir);
  run_ok({"minisign", "-G", "-W", "-f", "-p", k.public_file.native(), "-s", k.secret.native()});
  return k;
}

// The signature file's text for `file`, with `trusted_comment`; `legacy`
// signs the data itself rather than its digest.
inline std::string sign_file(const SigningKey& key, const std::filesystem::path& file, const std::string& trusted_comment,
                             bool legacy = false) {
  std::filesystem::path sig = file.native() + ".minisig";
  std::vector<std::string> args = {"minisign", "-S", "-s", key.secret.native(), "-m", file.native(),
                                   "-x", sig.native(), "-t", trusted_comment};
  if (legacy) args.push_back("-l");
  run_ok(args);
  return read_file(sig);
}

// A gzip tar of the given files (name -> bytes) at the archive's top level.
inline std::string make_package(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  auto content = dir / "content";
  std::filesystem::remove_all(content);
  std::filesystem::create_directories(content);
  std::vector<std::string> args = {"tar", "-czf", (dir / "package.tar.gz").native(), "-C", content.native()};
  for (const auto& [name, bytes] : files) {
    write_file(content / name, bytes);
    std::filesystem::permissions(content / name, std::filesystem::perms(0755));
    args.push_back(name);
  }
  run_ok(args);
  return read_file(dir / "package.tar.gz");
}

}  // namespace kavro::testing
