// A stand-in for the program in the end-to-end update test: the real update
// commands on a headless shell, its version fixed at build time, the update
// server and its authority named on the command line. It turns the update
// check on, checks, prints the status, and installs what the check offered;
// the installation restarts it as the installed program with the same
// arguments.
//
//   kavro_update_harness --data DIR --endpoint URL --ca FILE --pubkey FILE
//   kavro_update_harness --version
//
// Output, one line each: "status <UpdateStatus JSON>" after the check, or
// "check-failed <sentence>"; then "install-failed <sentence>" when the
// installation returns.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "app/dispatch.h"
#include "app/setup.h"
#include "shell/config.h"
#include "shell/headless.h"
#include "shell/restart.h"
#include "updates/package.h"
#include "updates/state.h"

using namespace kavro;

namespace {

[[noreturn]] void end(int status) {
  std::fflush(nullptr);
  _exit(status);
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  // As the program answers it: before anything else.
  if (argc == 2 && argv[1] == updates::kVersionQuery) {
    std::printf("%s\n", updates::version_answer(KAVRO_HARNESS_VERSION).c_str());
    end(0);
  }
  shell::remember_command_line(argc, argv);
  std::map<std::string, std::string> opts;
  for (int i = 1; i + 1 < argc; i += 2) opts[argv[i]] = argv[i + 1];
  for (const char* k : {"--data", "--endpoint", "--ca", "--pubkey"}) {
    if (!opts.count(k)) {
      std::fprintf(stderr, "missing %s\n", k);
      return 2;
    }
  }

  shell::HeadlessShell shell(opts["--data"]);
  shell.set_restart(shell::exec_program);
  shell.set_quit([](int status) { end(status); });
  auto app = shell.handle();

  auto config = std::make_shared<shell::AppConfig>();
  config->product_name = "Kavro";
  config->version = KAVRO_HARNESS_VERSION;
  config->updater.pubkey = file_text(opts["--pubkey"]);
  config->updater.require_signed_version = true;
  app.manage(config);
  auto seam = std::make_shared<updates::UpdaterSeam>();
  seam->endpoint = opts["--endpoint"];
  seam->ca_file = opts["--ca"];
  app.manage(seam);

  if (Status s = app::setup(app); !s.ok()) {
    std::fprintf(stderr, "setup failed: %s\n", s.error().c_str());
    end(2);
  }
  auto call = [&](const char* name, nlohmann::json args) {
    auto r = app::call_command(app, name, args);
    if (!r) {
      std::fprintf(stderr, "no command %s\n", name);
      end(2);
    }
    return std::move(*r);
  };
  (void)call("set_update_check", {{"enabled", true}});
  auto checked = call("check_for_updates", nlohmann::json::object());
  if (!checked.ok()) {
    std::printf("check-failed %s\n", checked.error().c_str());
    end(0);
  }
  std::printf("status %s\n", checked->dump().c_str());
  std::fflush(stdout);
  if (!(*checked)["available"].is_null()) {
    auto installed = call("install_update", nlohmann::json::object());
    std::printf("install-failed %s\n", installed.ok() ? "(returned)" : installed.error().c_str());
  }
  end(0);
}
