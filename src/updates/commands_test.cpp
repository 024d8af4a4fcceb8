/*
 * Tests the update commands and the background scheduler against a local HTTPS server with signed
 * packages. A test publishes a package and a manifest under its own folder on the server, turns
 * the switch on, lets check_for_updates find the offer, then calls install_update. It compares the
 * returned status or error, the stored status, the update-status events and the bytes in the
 * install folder. The server and the signing keys are shared by a suite, while limits, clocks and
 * addresses are bent for one test through an UpdaterSeam. The scheduler tests build on the same
 * fixture and add a clock that jumps.
 */
#include "updates/commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "shell/config.h"
#include "support/catalog_fixture.h"
#include "support/fake_env.h"
#include "support/unprivileged.h"
#include "support/update_fixtures.h"
#include "updates/package.h"
#include "updates/scheduler.h"
#include "updates/settings.h"
#include "util/time.h"
#include "updates/state.h"

namespace kavro::updates {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// These sentences appear in two forms. The status stores the bare sentence, while the command's
// error is the sentence followed by a detail in brackets, so tests compare the first exactly and
// the second by its start.
constexpr const char* kSignatureMismatch = "The update's signature did not match, so it was not installed.";
constexpr const char* kNoPlatform = "The newest version has no download for this computer yet.";
// Stands for a transfer that failed: time-out, refused connection, failed TLS, plain http, and
// also a package answered with 404. A manifest request that was answered, but not with a usable
// list, gets the next sentence instead, even for status 404 or 500.
constexpr const char* kUnreachable = "Could not reach the update server. Kavro will try again later.";
constexpr const char* kNotAList = "The update server did not answer with an update list. Kavro will try again later.";
// The entry of this platform in a manifest's text.
Json good_entry(const std::string& manifest) { return Json::parse(manifest)["platforms"][platform_key()]; }

// A program for the package: a shell script that answers the version query
// as `body` does (and ignores what follows an exit).
std::string program(const std::string& body) { return "#!/bin/sh\n" + body + "\n"; }
// Answers exactly what an installation expects from an offer of 0.14.0. The explicit exit lets a
// test append random bytes after the script without the shell ever reading them.
const std::string kNewKavro = program("echo 'Kavro 0.14.0'; exit 0");

// The failure of the swap itself, after the package was downloaded. A folder that is seen to be
// unwritable beforehand is refused with kCannotReplaceHere instead, and that refusal is not stored
// in the status.
constexpr const char* kCannotReplace =
    "Kavro could not replace itself. Move Kavro to a folder you can write to, or install the new version from the "
    "website.";

// Gives a test an app at version 0.13.1 with two installed programs, a folder of its own on the
// shared server, and helpers to publish offers and read back events and files. The update check is
// off until turn_on is called.
class Updates : public testing::AppFixture {
 protected:
  // Runs once per suite, and again for the Scheduler suite, which inherits it. The maker's public
  // key goes into the app's configuration; the stranger's key signs equally well but is not the
  // configured one, which is what the wrong-key case needs.
  static void SetUpTestSuite() {
    server_ = new testing::UpdateServer();
    keys_ = new testing::TempDir();
    maker_ = new testing::SigningKey(testing::make_signing_key(keys_->path(), "maker"));
    stranger_ = new testing::SigningKey(testing::make_signing_key(keys_->path(), "stranger"));
  }
  // The key folder goes last, since both keys were made inside it. The next suite to use the
  // fixture fills the four pointers anew.
  static void TearDownTestSuite() {
    delete server_;
    delete maker_;
    delete stranger_;
    delete keys_;
  }

  // Builds the app's surroundings before each test. The server is asserted first because a fatal
  // failure here keeps the test body from running, rather than letting it fail later with a
  // misleading network error.
  void SetUp() override {
    ASSERT_TRUE(server_->running());
    testing::AppFixture::SetUp();
    // The test's name is its folder on the server and so part of its request paths. Searching the
    // shared request log for it tells whether this test went to the network, whatever earlier
    // tests asked for.
    prefix_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(site() / "updates");
    auto config = std::make_shared<shell::AppConfig>();
    // The major version picks the manifest: 0.13.1 asks for v0.json, which is why the helpers
    // below write that name.
    config->version = "0.13.1";
    config->updater.pubkey = maker_->config_pubkey();
    // Makes a valid signature insufficient by itself: its comment must also name the offered
    // version. The cases with no version or with another version in the comment rely on this.
    config->updater.require_signed_version = true;
    app().manage(config);
    // Shared with the app rather than copied, so a test may change a limit, a clock or the
    // endpoint after SetUp and the next command sees it.
    seam_ = std::make_shared<UpdaterSeam>();
    seam_->endpoint = server_->base() + "/" + prefix_ + "/updates";
    seam_->ca_file = server_->ca_file();
    seam_->install_dir = app_dir();
    app().manage(seam_);
    // Plain text stands in for the installed programs, since nothing runs them. Tests tell old
    // from new by these bytes.
    write_file(app_dir() / "kavro", "old kavro");
    write_file(app_dir() / "kavro-describe", "old helper");
  }

  fs::path site() const { return server_->root() / prefix_; }
  fs::path app_dir() const { return temp_.path() / "app"; }
  std::shared_ptr<UpdateState> update_state() { return app().state<UpdateState>(); }

  void turn_on() { ASSERT_TRUE(set_update_check(app(), true).ok()); }

  // Writes a manifest offering `version`, with a package made of `files` and
  // signed by `key` with `comment` (default: the version word).
  void publish(const std::string& version, const std::vector<std::pair<std::string, std::string>>& files,
               const testing::SigningKey* key = nullptr, std::optional<std::string> comment = std::nullopt) {
    std::string pkg = testing::make_package(temp_.path() / "build", files);
    publish_bytes(version, pkg, key, comment);
  }
  // Offers the given bytes as the package without packing them, so a test can sign something that
  // is no package at all. Without a key the maker signs, and without a comment the signature names
  // the offered version, as in "timestamp:1 version:0.14.0". Publishing again overwrites the
  // earlier package and manifest.
  void publish_bytes(const std::string& version, const std::string& pkg, const testing::SigningKey* key = nullptr,
                     std::optional<std::string> comment = std::nullopt) {
    // The package must be on disk before the next step, which signs the file at this path.
    // Changing it afterwards would leave the manifest with a signature for other bytes.
    write_file(site() / "kavro.tar.gz", pkg);
    std::string sig = testing::sign_file(key ? *key : *maker_, site() / "kavro.tar.gz",
                                         comment ? *comment : "timestamp:1 version:" + version);
    // The darwin entry is there to be passed over: platform keys here start with "linux-", and its
    // address and signature would be of no use. The notes carry a line break and markup so that a
    // test can see them arrive unchanged.
    Json manifest = {{"version", version},
                     {"notes", "Faster scans.\n<b>Bold</b> stays as typed."},
                     {"pub_date", "2026-12-01T10:00:00Z"},
                     {"platforms",
                      {{platform_key(),
                        {{"url", server_->base() + "/" + prefix_ + "/kavro.tar.gz"}, {"signature", testing::base64(sig)}}},
                       {"darwin-aarch64", {{"url", "https://example.invalid/x"}, {"signature", "x"}}}}}};
    write_file(site() / "updates/v0.json", manifest.dump());
  }
  void manifest_text(const std::string& text) { write_file(site() / "updates/v0.json", text); }

  // Payloads in the order they were sent since the last events().clear(). Tests clear after their
  // preparations, because turning the switch and checking send events too.
  std::vector<Json> statuses() {
    std::vector<Json> out;
    for (auto& e : events().named("update-status")) out.push_back(e.payload);
    return out;
  }
  // Maps each name in the install folder to its bytes. Comparing the whole map with old_programs_
  // proves more than unchanged programs: a leftover update folder or a stray file would make the
  // maps differ as well.
  std::map<std::string, std::string> installed() {
    std::map<std::string, std::string> out;
    for (auto& e : fs::directory_iterator(app_dir())) out[e.path().filename()] = read_file(e);
    return out;
  }
  const std::map<std::string, std::string> old_programs_ = {{"kavro", "old kavro"}, {"kavro-describe", "old helper"}};

  static testing::UpdateServer* server_;
  static testing::TempDir* keys_;
  static testing::SigningKey* maker_;
  static testing::SigningKey* stranger_;
  std::string prefix_;
  std::shared_ptr<UpdaterSeam> seam_;
};

testing::UpdateServer* Updates::server_ = nullptr;
testing::TempDir* Updates::keys_ = nullptr;
testing::SigningKey* Updates::maker_ = nullptr;
testing::SigningKey* Updates::stranger_ = nullptr;

// Off is the state without any setting, and the status can still be read then. Check and install
// both refuse with the same sentence, before a request or an event.
TEST_F(Updates, AFreshCatalogIsOffAndGoesNowhere) {
  publish("0.14.0", {{"kavro", "new"}});
  auto s = get_update_status(app());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->dump(), R"({"enabled":false,"currentVersion":"0.13.1","lastChecked":null,"checking":false,)"
                       R"("error":null,"available":null,"installing":false,"downloaded":0,"total":null,"canInstall":true})");
  auto c = check_for_updates(app());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "Turn on Check for updates first.");
  auto i = install_update(app());
  ASSERT_FALSE(i.ok());
  EXPECT_EQ(i.error(), "Turn on Check for updates first.");
  EXPECT_EQ(server_->requests().find(prefix_), std::string::npos);
  EXPECT_TRUE(statuses().empty());
}

TEST_F(Updates, OnlyTheTextOneIsOn) {
  // The stored text is compared as it is: "01" and "1 " would pass a numeric reading, and "true" a
  // lenient one, yet each leaves the check off. A missing row, tried after the loop, is off too.
  for (auto [value, on] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {"true", false}, {"01", false}, {"1 ", false}, {"", false}, {"0", false}, {"yes", false}}) {
    with_db([&](catalog::Database& db) { return write_setting(db, "update_check", value).ok(); });
    EXPECT_EQ((*get_update_status(app()))["enabled"], on) << "'" << value << "'";
  }
  exec("DELETE FROM settings WHERE key='update_check'");
  EXPECT_EQ((*get_update_status(app()))["enabled"], false);
  turn_on();
  EXPECT_EQ(q("SELECT value FROM settings WHERE key='update_check'"), "1");
  ASSERT_TRUE(set_update_check(app(), false).ok());
  EXPECT_EQ(q("SELECT value FROM settings WHERE key='update_check'"), "0");
}

TEST_F(Updates, ACheckOffersTheNewerVersionFromTheMajorVersionsManifest) {
  turn_on();
  publish("0.14.0", {{"kavro", "new"}});
  events().clear();
  auto before = std::chrono::system_clock::now();
  auto s = check_for_updates(app());
  ASSERT_TRUE(s.ok()) << s.error();
  // The line break in the searched text pins the end of the path, so the request must stop at
  // v0.json with nothing added behind it.
  EXPECT_NE(server_->requests().find("/" + prefix_ + "/updates/v0.json\n"), std::string::npos);
  EXPECT_EQ((*s)["available"].dump(),
            R"({"version":"0.14.0","notes":"Faster scans.\n<b>Bold</b> stays as typed.","date":"2026-12-01T10:00:00Z"})");
  EXPECT_EQ((*s)["error"], nullptr);
  EXPECT_EQ((*s)["checking"], false);
  auto last = parse_rfc3339((*s)["lastChecked"].get<std::string>());
  ASSERT_TRUE(last);
  // The start time is cut to whole seconds because the stored time may lack a fraction. A check
  // begun at 10:00:05.7 and stored as 10:00:05 would otherwise seem to lie before its own start.
  EXPECT_GE(*last, std::chrono::time_point_cast<std::chrono::seconds>(before));
  EXPECT_TRUE((*s)["lastChecked"].get<std::string>().ends_with("+00:00"));
  auto sent = statuses();
  // One event when the check starts and one when it ends. The last one equals the returned status,
  // so a listener and the caller see the same thing.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["checking"], true);
  EXPECT_EQ(sent[0]["available"], nullptr);
  EXPECT_EQ(sent[1], *s);
}

// Odd notes or dates do not spoil an offer. Whitespace, empty text, a number and null all become
// null notes, a numeric date becomes a null date, and the version is still offered.
TEST_F(Updates, BlankNotesAndADateThatIsNoTextAreNull) {
  turn_on();
  publish("0.14.0", {{"kavro", "new"}});
  Json m = Json::parse(read_file(site() / "updates/v0.json"));
  for (Json notes : {Json(" \n\t "), Json(""), Json(12), Json(nullptr)}) {
    m["notes"] = notes;
    m["pub_date"] = 20261201;
    manifest_text(m.dump());
    auto s = check_for_updates(app());
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ((*s)["available"].dump(), R"({"version":"0.14.0","notes":null,"date":null})") << notes;
  }
}

TEST_F(Updates, NoNewerVersionOr204ForgetsAnEarlierOffer) {
  turn_on();
  // Each value ranks no higher than the running 0.13.1. In semantic versioning build metadata such
  // as +build.7 does not count in the order, and 0.13.1-rc.1 comes before 0.13.1. The last entry
  // is no version but the HTTP status 204, which means that there is nothing to offer.
  for (std::string newest : {"0.13.1", "0.13.0", "0.13.1+build.7", "0.13.1-rc.1", "204"}) {
    publish("0.14.0", {{"kavro", "new"}});
    ASSERT_TRUE(check_for_updates(app()).ok());
    ASSERT_NE((*get_update_status(app()))["available"], nullptr);
    if (newest == "204") {
      // A file with the suffix .status beside a served file sets the status the server answers
      // with. It stays in force until removed, so a test with several cases has to delete it
      // between them.
      write_file(site() / "updates/v0.json.status", "204");
    } else {
      Json m = Json::parse(read_file(site() / "updates/v0.json"));
      m["version"] = newest;
      manifest_text(m.dump());
    }
    // The check that made the offer already stored a time. Without deleting it, the non-null
    // lastChecked below would not show that this check, which found nothing, counts as a completed
    // one.
    exec("DELETE FROM settings WHERE key='update_last_checked'");
    auto s = check_for_updates(app());
    ASSERT_TRUE(s.ok()) << newest << ": " << s.error();
    EXPECT_EQ((*s)["available"], nullptr) << newest;
    EXPECT_EQ((*s)["error"], nullptr) << newest;
    EXPECT_NE((*s)["lastChecked"], nullptr) << newest;
    fs::remove(site() / "updates/v0.json.status");
  }
}

// Starts from a good check, then breaks one thing at a time. A failure sets the error but must
// leave the earlier offer and lastChecked alone; since the time is not moved on, the scheduler
// treats the check as still due.
TEST_F(Updates, EachFailedCheckHasItsSentenceAndKeepsWhatWasThere) {
  turn_on();
  publish("0.14.0", {{"kavro", "new"}});
  ASSERT_TRUE(check_for_updates(app()).ok());
  std::string last_checked = (*get_update_status(app()))["lastChecked"];
  std::string good = read_file(site() / "updates/v0.json");
  Json no_platform = Json::parse(good);
  no_platform["platforms"].erase(platform_key());
  // A package for another architecture is no package for this computer.
  no_platform["platforms"][platform_key(util::platform::kBuildArchitecture == "aarch64" ? "x86_64" : "aarch64")] =
      good_entry(good);
  Json no_platforms = Json::parse(good);
  no_platforms.erase("platforms");
  Json bad_version = Json::parse(good);
  bad_version["version"] = "fourteen";
  // Kept in a named string because a Case holds only a pointer. Taking c_str() of a temporary
  // would leave the table pointing at freed memory.
  const std::string no_entry = "no entry for " + platform_key();

  struct Case {
    const char* what;
    std::function<void()> stage;
    const char* message;
    const char* detail;  // part of the updater's description
  };
  // The first six cases get an answer that is no usable list, the seventh gets a good list without
  // this platform, and the last three get no answer that counts. "onnect" leaves out the first
  // letter so that either capitalisation matches.
  const Case cases[] = {
      {"404", [&] { write_file(site() / "updates/v0.json.status", "404"); }, kNotAList, "status 404"},
      {"500", [&] { write_file(site() / "updates/v0.json.status", "500"); }, kNotAList, "status 500"},
      {"not JSON", [&] { manifest_text("<html>maintenance</html>"); }, kNotAList, "not valid JSON"},
      {"JSON of another form", [&] { manifest_text("[1,2]"); }, kNotAList, "not a JSON object"},
      {"no platforms", [&] { manifest_text(no_platforms.dump()); }, kNotAList, "no platforms"},
      {"a version that is none", [&] { manifest_text(bad_version.dump()); }, kNotAList, "not a semantic version"},
      {"no entry for this platform", [&] { manifest_text(no_platform.dump()); }, kNoPlatform, no_entry.c_str()},
      // A short limit only where the server never answers: a check that is
      // answered must not fail because a loaded machine answered it late.
      {"a time-out",
       [&] {
         write_file(site() / "updates/v0.json.hang", "");
         seam_->manifest_limit = std::chrono::milliseconds(1500);
       },
       kUnreachable, "Timeout"},
      {"nobody listening", [&] { seam_->endpoint = "https://127.0.0.1:1/updates"; }, kUnreachable, "onnect"},
      {"no TLS the client trusts", [&] { seam_->ca_file = keys_->path() / "maker.pub"; }, kUnreachable, ""},
  };
  for (const auto& c : cases) {
    c.stage();
    events().clear();
    auto r = check_for_updates(app());
    ASSERT_FALSE(r.ok()) << c.what;
    // The returned error must be the sentence, a space and the detail in brackets, while the
    // status checked below holds the sentence alone.
    EXPECT_TRUE(r.error().starts_with(std::string(c.message) + " (")) << c.what << ": " << r.error();
    EXPECT_TRUE(r.error().ends_with(")")) << r.error();
    EXPECT_NE(r.error().find(c.detail), std::string::npos) << c.what << ": " << r.error();
    auto s = *get_update_status(app());
    EXPECT_EQ(s["error"], c.message) << c.what;
    EXPECT_EQ(s["lastChecked"], last_checked) << c.what;
    EXPECT_EQ(s["available"]["version"], "0.14.0") << c.what;
    EXPECT_EQ(s["checking"], false);
    // A failed check also sends exactly two events, start and end, so a listener does not stay in
    // the checking state.
    ASSERT_EQ(statuses().size(), 2u) << c.what;
    EXPECT_EQ(statuses()[0]["error"], nullptr) << "a check starts by clearing the error";
    // Put the good manifest back for the next case.
    for (const char* side : {".status", ".hang"}) fs::remove(site() / ("updates/v0.json" + std::string(side)));
    manifest_text(good);
    seam_->endpoint = server_->base() + "/" + prefix_ + "/updates";
    seam_->ca_file = server_->ca_file();
    // A fresh seam supplies the normal limit, so the short one from the time-out case does not
    // reach the next case and the default is not repeated here.
    seam_->manifest_limit = UpdaterSeam{}.manifest_limit;
  }
  // A good check clears the error again.
  auto s = check_for_updates(app());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)["error"], nullptr);
}

// An address that cannot be parsed is reported to the caller but is not stored as the error of a
// check, unlike a server that fails to answer.
TEST_F(Updates, ABadEndpointIsABadUpdateAddress) {
  turn_on();
  seam_->endpoint = "no scheme here";
  auto r = check_for_updates(app());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Bad update address: ")) << r.error();
  EXPECT_EQ((*get_update_status(app()))["error"], nullptr);
  // Leaves open whether events are sent at all; what matters is that the last one does not leave a
  // listener with a check still running.
  EXPECT_TRUE(statuses().empty() || statuses().back()["checking"] == false);
  // Plain http is refused even when the address parses.
  seam_->endpoint = server_->base().replace(0, 5, "http") + "/" + prefix_ + "/updates";
  r = check_for_updates(app());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with(std::string(kUnreachable) + " (")) << r.error();
  EXPECT_EQ(manifest_address("https://h.example/updates", "0.13.1").value(), "https://h.example/updates/v0.json");
  EXPECT_EQ(manifest_address("https://h.example/updates", "12.0.0-rc.1").value(), "https://h.example/updates/v12.json");
}

TEST_F(Updates, ChecksWhileAnotherRunsOrAnInstallationRunsDoNothing) {
  turn_on();
  publish("0.14.0", {{"kavro", "new"}});
  // Sets exactly one of the two flags in each round, checking first and installing second. Either
  // must make the command return the current status as a success, without a request, an event or a
  // changed field.
  for (bool installing : {false, true}) {
    {
      // The flags are guarded by this mutex. The inner block gives it back before the command
      // runs.
      std::lock_guard lock(update_state()->mutex);
      update_state()->runtime.checking = !installing;
      update_state()->runtime.installing = installing;
    }
    events().clear();
    auto s = check_for_updates(app());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)["available"], nullptr);
    EXPECT_EQ((*s)["lastChecked"], nullptr);
    EXPECT_TRUE(statuses().empty());
  }
  EXPECT_EQ(server_->requests().find(prefix_), std::string::npos);
}

TEST_F(Updates, TurningOffForgetsTheOfferUnlessAnInstallationRuns) {
  turn_on();
  publish("0.14.0", {{"kavro", "new"}});
  ASSERT_TRUE(check_for_updates(app()).ok());
  {
    std::lock_guard lock(update_state()->mutex);
    update_state()->runtime.error = "earlier";
    // While an installation runs, switching off changes only the setting: the offer and the error
    // stay, because the installation still works from them.
    update_state()->runtime.installing = true;
  }
  auto s = set_update_check(app(), false);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)["enabled"], false);
  EXPECT_EQ((*s)["available"]["version"], "0.14.0");
  EXPECT_EQ((*s)["error"], "earlier");
  {
    std::lock_guard lock(update_state()->mutex);
    update_state()->runtime.installing = false;
    // A running check protects nothing: the offer and the error are cleared at once. Its checking
    // flag stays true, since switching off does not end the check.
    update_state()->runtime.checking = true;
  }
  events().clear();
  s = set_update_check(app(), false);
  EXPECT_EQ((*s)["available"], nullptr);
  EXPECT_EQ((*s)["error"], nullptr);
  EXPECT_EQ((*s)["checking"], true);
  ASSERT_EQ(statuses().size(), 1u);
  EXPECT_EQ(statuses()[0], *s);
}

// Goes through the refusals one by one: no offer, busy with other work, already installing. None
// of them is stored as an error or drops the offer, so the user can simply try again.
TEST_F(Updates, InstallRefusalsKeepTheOffer) {
  turn_on();
  auto r = install_update(app());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No update is ready to install. Check for updates again.");

  publish("0.14.0", {{"kavro", "new"}});
  ASSERT_TRUE(check_for_updates(app()).ok());
  state().busy->store(true);
  r = install_update(app());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Kavro is busy with your photos. Install the update when it finishes.");
  // The flag was set by other work, so a refused installation must not clear it. Doing so would
  // let a second job start beside the first.
  EXPECT_TRUE(state().busy->load());
  state().busy->store(false);

  {
    std::lock_guard lock(update_state()->mutex);
    update_state()->runtime.installing = true;
  }
  r = install_update(app());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The update is already being installed.");
  EXPECT_FALSE(state().busy->load()) << "the busy flag is given back";
  EXPECT_EQ((*get_update_status(app()))["available"]["version"], "0.14.0");
  EXPECT_EQ((*get_update_status(app()))["error"], nullptr);
  EXPECT_EQ(installed(), old_programs_);
}

TEST_F(Updates, EachFailedInstallationHasItsSentenceAndChangesNothingInstalled) {
  turn_on();
  // Signed correctly by the maker, so it passes the signature check and fails only when it is
  // opened as a package. Its 5000 bytes also serve as a known download size at the end of the
  // test.
  std::string not_a_package(5000, 'x');
  struct Case {
    const char* what;
    std::function<void()> stage;
    const char* message;
    const char* detail;
  };
  // The first four cases fail on the signature: wrong key, no version in the comment, the version
  // 0.14.1 instead of 0.14.0, and text that cannot be decoded. The fifth is signed well but is no
  // gzip file, and the sixth never arrives.
  const Case cases[] = {
      {"another key", [&] { publish("0.14.0", {{"kavro", "new"}}, stranger_); }, kSignatureMismatch, "another key"},
      {"no signed version", [&] { publish("0.14.0", {{"kavro", "new"}}, nullptr, "timestamp:1 file:kavro.tar.gz"); },
       kSignatureMismatch, "names no version"},
      {"another version", [&] { publish("0.14.0", {{"kavro", "new"}}, nullptr, "version:0.14.1"); },
       kSignatureMismatch, "for version 0.14.1, not 0.14.0"},
      {"a signature that is no base64",
       [&] {
         publish("0.14.0", {{"kavro", "new"}});
         Json m = Json::parse(read_file(site() / "updates/v0.json"));
         m["platforms"][platform_key()]["signature"] = "not base64!";
         manifest_text(m.dump());
       },
       kSignatureMismatch, "not valid base64"},
      {"a good signature over something that is not a package", [&] { publish_bytes("0.14.0", not_a_package); },
       "The update failed: the package is not an update package: it is not gzip-compressed", "gzip"},
      {"the package is gone", [&] {
         publish("0.14.0", {{"kavro", "new"}});
         write_file(site() / "kavro.tar.gz.status", "404");
       }, kUnreachable, "status 404"},
  };
  for (const auto& c : cases) {
    c.stage();
    // The check succeeds even with a foreign or unreadable signature, because signatures are
    // judged at installation. An offer is therefore no promise that the package will be accepted.
    ASSERT_TRUE(check_for_updates(app()).ok()) << c.what;
    events().clear();
    auto r = install_update(app());
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().starts_with(std::string(c.message) + " (")) << c.what << ": " << r.error();
    EXPECT_NE(r.error().find(c.detail), std::string::npos) << c.what << ": " << r.error();
    auto s = *get_update_status(app());
    EXPECT_EQ(s["installing"], false);
    EXPECT_EQ(s["error"], c.message) << c.what;
    EXPECT_EQ(s["available"]["version"], "0.14.0") << "the offer stays for another try";
    EXPECT_FALSE(state().busy->load()) << c.what;
    EXPECT_EQ(installed(), old_programs_) << c.what;
    auto sent = statuses();
    // Only a lower bound, since progress events may fall between the first and the last one.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.front()["installing"], true);
    EXPECT_EQ(sent.front()["downloaded"], 0);
    EXPECT_EQ(sent.back(), s);
    fs::remove(site() / "kavro.tar.gz.status");
  }
  // The download's counts stay after a failure.
  publish_bytes("0.14.0", not_a_package);
  ASSERT_TRUE(check_for_updates(app()).ok());
  ASSERT_FALSE(install_update(app()).ok());
  auto s = *get_update_status(app());
  EXPECT_EQ(s["downloaded"], not_a_package.size());
  EXPECT_EQ(s["total"], not_a_package.size());
}

// The folder is tested before the download starts, so the user is not made to wait for a package
// that cannot be installed. The same test feeds canInstall in the status.
TEST_F(Updates, AnInstallFolderTheUserMayNotChangeIsRefusedBeforeAnythingIsDownloaded) {
  turn_on();
  publish("0.14.0", {{"kavro", "new"}});
  ASSERT_TRUE(check_for_updates(app()).ok());
  events().clear();
  std::string asked_before = server_->requests();
  fs::permissions(app_dir(), fs::perms(0555));
  // Declared outside the block so that the assertions run after the permissions are restored. An
  // assertion that returned early inside it would leave the folder read-only.
  Result<Json> r = Json();
  Json before_any_click;
  {
    // Root is not held back by permission bits, so the commands run without root's rights here;
    // otherwise mode 0555 would refuse nothing when the tests run as root.
    testing::Unprivileged as_user;
    before_any_click = *get_update_status(app());
    r = install_update(app());
  }
  fs::permissions(app_dir(), fs::perms(0755));
  // The status says so before the installation is asked for.
  EXPECT_EQ(before_any_click["canInstall"], false);
  EXPECT_EQ(before_any_click["available"]["version"], "0.14.0");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kCannotReplaceHere);
  EXPECT_EQ(server_->requests(), asked_before) << "the package was asked for";
  auto s = *get_update_status(app());
  EXPECT_EQ(s["installing"], false);
  EXPECT_EQ(s["error"], nullptr) << "a refusal is not stored";
  EXPECT_EQ(s["downloaded"], 0);
  EXPECT_EQ(s["available"]["version"], "0.14.0");
  // canInstall is worked out anew when the status is read: it was false under mode 0555 and is
  // true again now, without another check.
  EXPECT_EQ(s["canInstall"], true) << "the folder may be changed again";
  EXPECT_FALSE(state().busy->load());
  EXPECT_TRUE(statuses().empty());
  EXPECT_EQ(installed(), old_programs_);
}

TEST_F(Updates, AProgramThatCannotBeReplacedInItsFolderFailsAsSuch) {
  // The folder may be written, but its programs belong to someone else and
  // the folder is sticky: each may be replaced by its owner alone.
  turn_on();
  publish("0.14.0", {{"kavro", kNewKavro}});
  ASSERT_TRUE(check_for_updates(app()).ok());
  constexpr uid_t kSomeoneElse = 65534;
  if (geteuid() != 0) GTEST_SKIP() << "only root can give the programs to someone else";
  for (const char* name : {"kavro", "kavro-describe"}) ASSERT_EQ(::chown((app_dir() / name).c_str(), kSomeoneElse, kSomeoneElse), 0);
  ASSERT_EQ(::chown(app_dir().c_str(), kSomeoneElse, kSomeoneElse), 0);
  // Mode 01777 lets anyone create files here, so the early folder test passes. The sticky bit lets
  // only the owner of a file, the owner of the folder or root rename or remove it, so the failure
  // comes at the swap.
  fs::permissions(app_dir(), fs::perms(01777));
  Result<Json> r = Json();
  {
    testing::Unprivileged as_user;
    r = install_update(app());
  }
  fs::permissions(app_dir(), fs::perms(0755));
  ASSERT_EQ(::chown(app_dir().c_str(), 0, 0), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with(std::string(kCannotReplace) + " (")) << r.error();
  EXPECT_EQ((*get_update_status(app()))["error"], kCannotReplace);
  EXPECT_FALSE(state().busy->load());
  EXPECT_EQ(installed(), old_programs_);
}

// The same through the application's Env, as a user without root sees it on a
// folder whose programs are someone else's: the swap into place is refused.
TEST_F(Updates, ASwapTheSystemRefusesLeavesTheInstalledProgramsAndSaysSo) {
  turn_on();
  publish("0.14.0", {{"kavro", kNewKavro}});
  ASSERT_TRUE(check_for_updates(app()).ok());
  auto env = std::make_shared<testing::FakeEnv>();
  // Lets just the exchange of the kavro program fail with EPERM, which needs no root and so covers
  // the refusal where the previous test is skipped.
  env->fail_call(testing::FakeEnv::Call::Exchange, (app_dir() / "kavro").native(), EPERM);
  app().manage<util::env::Env>(env);
  auto r = install_update(app());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with(std::string(kCannotReplace) + " (")) << r.error();
  EXPECT_EQ((*get_update_status(app()))["error"], kCannotReplace);
  EXPECT_FALSE(state().busy->load());
  EXPECT_EQ(installed(), old_programs_);
  // One attempt and no more: a refused swap is neither tried again nor followed by a further
  // exchange to undo it.
  EXPECT_EQ(env->count(testing::FakeEnv::Call::Exchange), 1);
}

// A large package that gzip cannot shrink, so that it arrives in many pieces.
std::string noise(size_t n) {
  // The fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// What the folder `dir` holds: its files' bytes, whatever their names.
std::multiset<std::string> contents(const fs::path& dir) {
  std::multiset<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(read_file(e));
  return out;
}

// Follows an installation to the point of restart and then lets the restart fail. What holds at
// that moment is recorded inside the callback, because the rollback has undone it by the time
// install_update returns.
TEST_F(Updates, TheNewProgramTakesOverWithTheCatalogHeldAndARestartThatFailsPutsTheOldOnesBack) {
  turn_on();
  publish("0.14.0", {{"kavro", kNewKavro}, {"kavro-describe", "new helper"}});
  ASSERT_TRUE(check_for_updates(app()).ok());
  fs::path restarted;
  std::vector<std::string> environment;
  // Starts as true so that the test fails if the restart callback is never called.
  bool catalog_free_at_restart = true;
  std::map<std::string, std::string> in_place;
  std::multiset<std::string> kept;
  std::vector<int> quits;
  // The returned text is the reason the restart did not happen. It comes back as the
  // installation's error and triggers putting the old programs back.
  shell_->set_restart([&](const fs::path& program, const std::vector<std::string>& env) {
    restarted = program;
    environment = env;
    // The lock is tried from another thread because the calling thread may be the one holding it.
    // For a std::mutex that would be undefined, and a recursive mutex would say yes. The join
    // makes the result ready before it is used.
    std::thread([&] {
      catalog_free_at_restart = state().catalog_connection->mutex.try_lock();
      if (catalog_free_at_restart) state().catalog_connection->mutex.unlock();
    }).join();
    in_place = {{"kavro", read_file(app_dir() / "kavro")}, {"kavro-describe", read_file(app_dir() / "kavro-describe")}};
    if (env.size() == 1 && env[0].starts_with("KAVRO_REPLACED_PROGRAMS="))
      kept = contents(env[0].substr(env[0].find('=') + 1));
    return std::string("the test stops the restart here");
  });
  shell_->set_quit([&](int status) { quits.push_back(status); });
  auto r = install_update(app());

  // At the restart: the new programs in place, the catalog held, and the old
  // ones kept aside in the folder the new program is told of.
  EXPECT_EQ(restarted, app_dir() / "kavro");
  EXPECT_FALSE(catalog_free_at_restart);
  EXPECT_EQ(in_place, (std::map<std::string, std::string>{{"kavro", kNewKavro}, {"kavro-describe", "new helper"}}));
  ASSERT_EQ(environment.size(), 1u);
  EXPECT_TRUE(environment[0].starts_with("KAVRO_REPLACED_PROGRAMS=" + app_dir().native() + "/.kavro-update-"))
      << environment[0];
  // Only contents are compared, so the names the old programs have while set aside may change
  // freely. A missing or an extra file would still show.
  EXPECT_EQ(kept, (std::multiset<std::string>{"old kavro", "old helper"}));

  // The restart did not happen: the old programs are back, nothing of the
  // package is left, and the program carries on with its catalog free.
  EXPECT_EQ(installed(), old_programs_);
  EXPECT_TRUE(quits.empty());
  ASSERT_FALSE(r.ok());
  // For failures without a sentence of their own the reason is used both as the sentence and as
  // the detail, hence the repetition in brackets.
  EXPECT_EQ(r.error(), "The update failed: the test stops the restart here (the test stops the restart here)");
  auto s = *get_update_status(app());
  EXPECT_EQ(s["installing"], false);
  EXPECT_EQ(s["error"], "The update failed: the test stops the restart here");
  EXPECT_EQ(s["available"]["version"], "0.14.0");
  EXPECT_FALSE(state().busy->load());
  EXPECT_TRUE(state().catalog_connection->mutex.try_lock());
  state().catalog_connection->mutex.unlock();
}

// Before anything is swapped, the new program is run and asked for its version. It must start, end
// with status 0 in time and print the offered version; failing one of these leaves the old
// programs in place and never reaches the restart.
TEST_F(Updates, ANewProgramThatDoesNotAnswerWithTheOfferedVersionReplacesNothing) {
  turn_on();
  bool restarted = false;
  shell_->set_restart([&](const fs::path&, const std::vector<std::string>&) {
    restarted = true;
    return std::string("no restart in this test");
  });
  // A program that never answers meets a short limit; every other one has
  // a limit no busy machine reaches, so its own answer is what is judged.
  using std::chrono::milliseconds;
  const milliseconds ample(60000);
  // Each case holds the program's text, the expected reason and the time limit. The script that
  // prints the right version but exits with 1 shows that correct output does not make up for a bad
  // status. In the last case exec turns the shell itself into the sleep, so no child process is
  // involved, and 300 ms appears as 0.3 seconds.
  const std::tuple<std::string, std::string, milliseconds> cases[] = {
      {"this is no program\n", "the new version could not be started: Exec format error", ample},
      {program("echo 'kavro: error while loading shared libraries: libwebkit2gtk-4.1.so.0' >&2; exit 127"),
       "the new version ended with status 127 when asked for its version (kavro: error while loading shared "
       "libraries: libwebkit2gtk-4.1.so.0)",
       ample},
      {program("kill -SEGV $$"), "the new version ended with signal 11 when asked for its version", ample},
      {program("echo 'Kavro 0.13.1'"), "the new version answered “Kavro 0.13.1” instead of “Kavro 0.14.0”", ample},
      {program("echo 'Kavro 0.14.0'; exit 1"), "the new version ended with status 1 when asked for its version",
       ample},
      {program("exec sleep 30"), "the new version did not answer its version query within 0.3 seconds",
       milliseconds(300)},
  };
  for (const auto& [kavro, why, limit] : cases) {
    seam_->version_query_limit = limit;
    publish("0.14.0", {{"kavro", kavro}, {"kavro-describe", "new helper"}});
    ASSERT_TRUE(check_for_updates(app()).ok());
    auto r = install_update(app());
    ASSERT_FALSE(r.ok()) << why;
    EXPECT_EQ(r.error(), "The update failed: " + why + " (" + why + ")");
    EXPECT_EQ((*get_update_status(app()))["error"], "The update failed: " + why);
    EXPECT_EQ(installed(), old_programs_) << why;
    EXPECT_FALSE(restarted) << why;
    EXPECT_FALSE(state().busy->load()) << why;
  }
}

TEST_F(Updates, TheReplacedProgramsGoOnlyFromTheirOwnFolderBesideTheProgram) {
  auto made = [&](const fs::path& dir) {
    write_file(dir / "kavro", "old kavro");
    return dir;
  };
  // Has both the right name and the right place. The next two folders each break one condition:
  // elsewhere has the name but lies outside the app folder, and photos lies inside it but has
  // another name.
  const fs::path ours = made(app_dir() / ".kavro-update-AbC123");
  const fs::path elsewhere = made(temp_.path() / ".kavro-update-XyZ789");
  const fs::path photos = made(app_dir() / "photos");
  // Each folder named, and the folder that must (not) be gone afterwards.
  const std::tuple<fs::path, fs::path, bool> cases[] = {
      {photos, photos, false},
      {elsewhere, elsewhere, false},
      {ours / ".." / "photos", photos, false},
      {"relative/.kavro-update-AbC123", ours, false},
      {ours, ours, true},
  };
  // The order matters: the only case that deletes comes last, because the ".." path and the
  // relative one need the first folder to exist in order to prove something.
  for (const auto& [named, looked_at, gone] : cases) {
    remove_replaced(named, app_dir());
    EXPECT_EQ(fs::exists(looked_at), !gone) << named;
  }
  EXPECT_TRUE(fs::exists(app_dir() / "photos" / "kavro"));
  EXPECT_EQ(read_file(app_dir() / "kavro"), "old kavro");
}

TEST_F(Updates, ProgressEventsComeAtMostEvery200Milliseconds) {
  turn_on();
  std::string large = noise(600000);
  shell_->set_restart([](const fs::path&, const std::vector<std::string>&) { return std::string("no restart in this test"); });
  // With a step of 0 the clock stands still and no progress event may be due. With 200 each
  // reading is exactly one interval later, so the boundary itself must count as due.
  for (int step_ms : {0, 200}) {
    publish("0.14.0", {{"kavro", large}});
    size_t package_size = fs::file_size(site() / "kavro.tar.gz");
    ASSERT_TRUE(check_for_updates(app()).ok());
    std::atomic<int64_t> now_ms{0};
    // Adds the step and returns the new value, because fetch_add gives the old one: with a step of
    // 200 the readings are 200, 400, 600 and so on.
    seam_->monotonic_now = [&] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.fetch_add(step_ms) + step_ms));
    };
    events().clear();
    (void)install_update(app());
    std::vector<Json> during;
    for (auto& s : statuses())
      if (s["installing"] == true && s["downloaded"] != 0) during.push_back(s);
    if (step_ms == 0) {
      EXPECT_TRUE(during.empty()) << during.size() << " events while the clock stood still";
    } else {
      // Every piece is 200 ms after the last event: one event each, growing.
      ASSERT_GE(during.size(), 2u);
      for (size_t i = 1; i < during.size(); ++i) EXPECT_GT(during[i]["downloaded"], during[i - 1]["downloaded"]);
      EXPECT_EQ(during.back()["downloaded"], package_size);
      EXPECT_EQ(during.back()["total"], package_size);
    }
    ASSERT_TRUE(set_update_check(app(), true).ok());
  }
}

// Without a length the total stays null from the first event to the last, yet the download must
// still be complete and installable.
TEST_F(Updates, APackageWithoutALengthKeepsTotalNull) {
  turn_on();
  size_t in_place = 0;
  // Measures the program while it is in place; after the returned failure the old one is put back.
  // Getting here also shows that the version query was passed in spite of the random bytes behind
  // the script.
  shell_->set_restart([&](const fs::path& program, const std::vector<std::string>&) {
    in_place = fs::file_size(program);
    return std::string("no restart in this test");
  });
  publish("0.14.0", {{"kavro", kNewKavro + noise(200000)}});
  write_file(site() / "kavro.tar.gz.nolength", "");
  size_t package_size = fs::file_size(site() / "kavro.tar.gz");
  ASSERT_TRUE(check_for_updates(app()).ok());
  // Moves on by 1000 ms at each reading, well over the 200 ms between events, so progress is
  // reported. The counter belongs to the lambda itself and lives as long as it does.
  seam_->monotonic_now = [n = std::make_shared<std::atomic<int64_t>>(0)] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(*n += 1000));
  };
  events().clear();
  (void)install_update(app());
  auto sent = statuses();
  // The start, at least one progress event and the end.
  ASSERT_GE(sent.size(), 3u);
  for (auto& s : sent) EXPECT_EQ(s["total"], nullptr) << s.dump();
  EXPECT_EQ(sent.back()["downloaded"], package_size);
  EXPECT_EQ(in_place, kNewKavro.size() + 200000u);
}

}  // namespace
}  // namespace kavro::updates

namespace kavro::updates {
namespace {

// The scheduler on a clock that jumps: every sleep moves the clock on by its
// length, and the loop ends after `turns` turns.
class Scheduler : public Updates {
 protected:
  // What one run of the scheduler did. The sleeps include the first wait, so there is one more of
  // them than there are turns.
  struct Run {
    std::vector<std::chrono::seconds> sleeps;
    std::vector<int> checked_turns;  // 1-based
  };
  // Drives run_scheduler without waiting. A turn is what happens between two sleeps, so it is
  // judged when the next sleep begins. With run(1) the first sleep returns true at turn 0, the
  // loop takes its turn, and the second sleep counts turn 1 and returns false, which ends the
  // loop.
  Run run(int turns) {
    Run out;
    auto now = std::make_shared<std::chrono::system_clock::time_point>(start_);
    // The commands read the same jumping clock as the scheduler. Otherwise a check would store the
    // real time, and its age would make no sense against start_.
    seam_->wall_now = [now] { return *now; };
    int turn = 0;
    size_t seen = 0;
    SchedulerClock clock{[now] { return *now; },
                         [&](std::chrono::seconds d) {
                           // The turn before this sleep checked when it sent events.
                           if (!out.sleeps.empty()) {
                             ++turn;
                             // A check is recognised by a growing number of update-status events.
                             // The count starts at zero in each run, so events left over from
                             // before would be credited to turn 1.
                             if (events().named("update-status").size() > seen) out.checked_turns.push_back(turn);
                             seen = events().named("update-status").size();
                           }
                           out.sleeps.push_back(d);
                           *now += d;
                           return turn < turns;
                         }};
    run_scheduler(app(), clock);
    return out;
  }
  void SetUp() override {
    Updates::SetUp();
    // Status 204 is the simplest good check: it stores the time but needs no package, signature or
    // manifest.
    write_file(site() / "updates/v0.json.status", "204");
  }
  void last_checked(std::chrono::system_clock::time_point t) {
    with_db([&](catalog::Database& db) {
      // Written with nanosecond precision so that a fraction survives, which the case of 86399.9
      // seconds needs.
      return write_setting(db, "update_last_checked",
                           util::timefmt::rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(t)))
          .ok();
    });
  }
  const std::chrono::system_clock::time_point start_ = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14};
};

TEST_F(Scheduler, WaitsTwentySecondsThenTakesHourlyTurnsAndChecksDaily) {
  turn_on();
  auto r = run(26);
  // The first wait plus one sleep after each of the 26 turns.
  ASSERT_EQ(r.sleeps.size(), 27u);
  EXPECT_EQ(r.sleeps[0], std::chrono::seconds(20));
  for (size_t i = 1; i < r.sleeps.size(); ++i) EXPECT_EQ(r.sleeps[i], std::chrono::seconds(3600));
  // Never checked: the first turn checks; 24 hours later (the 25th turn) again.
  EXPECT_EQ(r.checked_turns, (std::vector<int>{1, 25}));
  // Turn 1 falls 20 seconds after the start and turn 25 another 24 hours later. The stored time is
  // that of the second check, and turn 26, one hour on, leaves it alone.
  EXPECT_EQ(*parse_rfc3339((*get_update_status(app()))["lastChecked"]),
            start_ + std::chrono::seconds(20 + 24 * 3600));
}

TEST_F(Scheduler, TheSwitchOffMeansNoCheckEver) {
  for (const char* value : {"0", "true"}) {
    with_db([&](catalog::Database& db) { return write_setting(db, "update_check", value).ok(); });
    auto r = run(30);
    EXPECT_TRUE(r.checked_turns.empty()) << value;
  }
  EXPECT_EQ(server_->requests().find(prefix_), std::string::npos);
}

TEST_F(Scheduler, ALastCheckADayOldOrInTheFutureIsDueAndOneSecondLessIsNot) {
  turn_on();
  auto first_turn = start_ + std::chrono::seconds(20);
  // The exact limit of 86400 seconds is due at turn 1. One second less, or a tenth of a second
  // less, must wait for turn 2, so ages are not rounded up. A time five seconds ahead is due at
  // once, so a clock set back cannot block checks. A check 3600 seconds old reaches 24 hours at
  // turn 24, being k hours old at turn k.
  const std::pair<std::chrono::system_clock::time_point, std::vector<int>> cases[] = {
      {first_turn - std::chrono::seconds(86400), {1}},
      {first_turn - std::chrono::seconds(86399), {2}},
      {first_turn - std::chrono::milliseconds(86399900), {2}},
      {first_turn + std::chrono::seconds(5), {1}},
      {first_turn - std::chrono::seconds(3600), {24}},
  };
  for (const auto& [last, want] : cases) {
    last_checked(last);
    events().clear();
    // Ends at turn 24 so that no second check comes into view: after one at turn 1 the next would
    // be due at turn 25.
    auto r = run(24);
    EXPECT_EQ(r.checked_turns, want) << util::timefmt::rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(last));
  }
}

TEST_F(Scheduler, AFailedBackgroundCheckShowsInTheStatusOnly) {
  turn_on();
  fs::remove(site() / "updates/v0.json.status");
  // Takes the place of the fixture's 204, so the server now fails each check with 503.
  write_file(site() / "updates/v0.json.status", "503");
  auto r = run(2);
  // A failed check is not a check: the next turn tries again.
  EXPECT_EQ(r.checked_turns, (std::vector<int>{1, 2}));
  auto s = *get_update_status(app());
  EXPECT_EQ(s["error"], kNotAList);
  EXPECT_EQ(s["lastChecked"], nullptr);
}

}  // namespace
}  // namespace kavro::updates

namespace kavro::updates {
namespace {

// The key uses the manifest's own architecture names behind "linux-". Without an argument it
// follows the architecture of the build, so it does not depend on asking the machine at run time.
TEST(UpdatePlatform, TheManifestKeyFollowsTheArchitectureTheProgramWasBuiltFor) {
  EXPECT_EQ(platform_key("x86_64"), "linux-x86_64");
  EXPECT_EQ(platform_key("aarch64"), "linux-aarch64");
  EXPECT_EQ(platform_key(), "linux-" + std::string(util::platform::kBuildArchitecture));
}

}  // namespace
}  // namespace kavro::updates
