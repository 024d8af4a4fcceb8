// The whole road of an update through a real program: a copy of the update
// harness (version 0.13.1) checks the loopback server, downloads and verifies
// a package holding the harness built as 0.14.0, asks it for its version,
// installs it over itself and restarts into it; the restarted program removes
// the programs it replaced, checks again and reports 0.14.0.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/paths.h"
#include "support/temp_dir.h"
#include "support/update_fixtures.h"
#include "updates/commands.h"
#include "updates/updater.h"

namespace kavro::updates {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    fs::create_directories(app_dir());
    fs::copy_file(testing::update_harness(), app_dir() / "kavro");
    write_file(app_dir() / "kavro-describe", "old helper");
    key_ = testing::make_signing_key(t_ / "keys", "maker");
    write_file(t_ / "pubkey", key_.config_pubkey());
  }
  fs::path app_dir() const { return t_.path() / "installed"; }

  void publish(const std::vector<std::pair<std::string, std::string>>& files) {
    auto site = server_.root() / "e2e";
    write_file(site / "kavro.tar.gz", testing::make_package(t_ / "build", files));
    std::string sig = testing::sign_file(key_, site / "kavro.tar.gz", "timestamp:1 version:0.14.0");
    nlohmann::json manifest = {
        {"version", "0.14.0"},
        {"platforms",
         {{platform_key(), {{"url", server_.base() + "/e2e/kavro.tar.gz"}, {"signature", testing::base64(sig)}}}}}};
    write_file(site / "updates/v0.json", manifest.dump());
  }

  testing::ProcessResult run_installed() {
    return testing::run_process({(app_dir() / "kavro").native(), "--data", (t_ / "data").native(), "--endpoint",
                                 server_.base() + "/e2e/updates", "--ca", server_.ca_file().native(), "--pubkey",
                                 (t_ / "pubkey").native()},
                                (t_ / "stderr").native());
  }

  // The "status" lines of the output, parsed.
  static std::vector<nlohmann::json> statuses(const std::string& out) {
    std::vector<nlohmann::json> got;
    size_t at = 0;
    while (at < out.size()) {
      size_t end = out.find('\n', at);
      std::string line = out.substr(at, end - at);
      if (line.starts_with("status ")) got.push_back(nlohmann::json::parse(line.substr(7)));
      at = end == std::string::npos ? out.size() : end + 1;
    }
    return got;
  }

  testing::TempDir t_;
  testing::UpdateServer server_;
  testing::SigningKey key_;
};

TEST_F(Restart, TheInstalledProgramRestartsIntoTheNewVersion) {
  std::string next = read_file(testing::update_harness_next());
  publish({{"kavro", next}, {"kavro-describe", "new helper"}});
  auto r = run_installed();
  EXPECT_EQ(r.status, 0) << r.out << read_file(t_ / "stderr");
  auto got = statuses(r.out);
  ASSERT_EQ(got.size(), 2u) << r.out << read_file(t_ / "stderr");
  EXPECT_EQ(got[0]["currentVersion"], "0.13.1");
  EXPECT_EQ(got[0]["available"]["version"], "0.14.0");
  // The same process, now the new program, with the same arguments.
  EXPECT_EQ(got[1]["currentVersion"], "0.14.0");
  EXPECT_EQ(got[1]["available"], nullptr);
  EXPECT_EQ(got[1]["error"], nullptr);
  EXPECT_EQ(r.out.find("install-failed"), std::string::npos) << r.out;
  EXPECT_TRUE(read_file(app_dir() / "kavro") == next);
  EXPECT_EQ(read_file(app_dir() / "kavro-describe"), "new helper");
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(app_dir())) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"kavro", "kavro-describe"}));
}

// Signed and complete, but no program that runs as the offered version: it is
// asked before it replaces anything, and the installed program carries on.
TEST_F(Restart, ANewProgramThatDoesNotRunAsTheOfferedVersionIsNeverPutInPlace) {
  const std::string harness = read_file(testing::update_harness());
  const std::pair<std::string, std::string> cases[] = {
      {"this is no program\n", "the new version could not be started: Exec format error"},
      // An older build offered as the newer one answers with its own version.
      {harness, "the new version answered “Kavro 0.13.1” instead of “Kavro 0.14.0”"},
  };
  for (const auto& [kavro, why] : cases) {
    publish({{"kavro", kavro}, {"kavro-describe", "new helper"}});
    auto r = run_installed();
    EXPECT_EQ(r.status, 0) << r.out << read_file(t_ / "stderr");
    EXPECT_EQ(statuses(r.out).size(), 1u) << r.out;
    EXPECT_NE(r.out.find("install-failed The update failed: " + why + " ("), std::string::npos) << r.out;
    EXPECT_TRUE(read_file(app_dir() / "kavro") == harness);
    EXPECT_EQ(read_file(app_dir() / "kavro-describe"), "old helper");
    std::set<std::string> left;
    for (auto& e : fs::directory_iterator(app_dir())) left.insert(e.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{"kavro", "kavro-describe"}));
  }
}

}  // namespace
}  // namespace kavro::updates
