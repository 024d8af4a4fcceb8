/*
 * Drives the download commands against a local HTTPS server and checks what they return, leave on
 * disk, store in the settings and announce as events. The fixture makes two small files, serves
 * each in a chosen mode and describes them in the table its model is built from. A test prepares
 * the disk, the modes or a failing Env, calls a command by name, then looks at files, requests and
 * events. The server's handler runs while the command is still waiting, so a test can act in
 * mid-transfer. The last two tests check the table's test source and the Content-Range parser on
 * their own.
 */
#include "describe/download.h"

#include <openssl/evp.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "describe/pass.h"
#include "support/catalog_fixture.h"
#include "support/describe_models.h"
#include "support/fake_env.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kavro::describe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using describe::DescribeModel;
using describe::ModelFile;
using describe::ModelTable;

// Computes the expected digest in one call, apart from the incremental class in the code under
// test, so a mistake there cannot hide itself.
std::string sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    static const char* d = "0123456789abcdef";
    hex += d[md[i] >> 4];
    hex += d[md[i] & 15];
  }
  return hex;
}

// Makes repeatable filler: the same seed gives the same bytes, and another seed gives other
// content of the same length, which the mismatch tests need. Each byte comes from the top of the
// state, since the low bits of such a generator repeat after few steps.
std::string bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// A file that cannot be opened reads as an empty string, so absence has to be tested with
// fs::exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the folder too, because a test may place a file before a download has created the model
// folder.
void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// What the test server does with one request for a file.
enum class Mode {
  Serve,          // 200, or 206 from the asked offset
  IgnoreRange,    // always 200 with the whole file
  WrongRange,     // 206 whose range starts at 0
  NotFound,       // 404
  TooLong,        // 200 with more bytes than the file
  CutShort,       // announces the whole file, sends half, closes
};

// Holds the served contents, the server and the model together. The members ending in _mode_ and
// the function members are the switches a test sets before it calls a command; unset, both files
// are served normally.
class ModelDownload : public testing::AppFixture {
 protected:
  // The order matters: the contents must exist before the table takes their sizes and digests, and
  // the server must run before its address and authority can go into the table.
  void SetUp() override {
    AppFixture::SetUp();
    text_ = bytes(300000, 1);
    vision_ = bytes(70000, 2);
    server_ = std::make_unique<testing::HttpServer>(
        [this](const testing::HttpRequest& r, testing::HttpConnection& c) { answer(r, c); });
    use_table(table(server_->base() + "/models/embeddinggemma-2/q8-1"));
  }
  void TearDown() override {
    // The analysis run that a finished download asks for.
    for (int i = 0; i < 3000 && state().busy->load(); ++i) std::this_thread::sleep_for(10ms);
    // Stops the server while the members its handler uses still exist. The loop before it waits up
    // to 3000 times 10 ms, 30 seconds in all, for a running analysis.
    server_.reset();
    AppFixture::TearDown();
  }

  // Sizes and digests are taken from the contents as they are now; a test that changes text_
  // afterwards makes the server disagree with the table.
  ModelTable table(const std::string& base) {
    return ModelTable{base,
                      {{"text.gguf", text_.size(), sha256(text_)}, {"vision.gguf", vision_.size(), sha256(vision_)}},
                      server_->ca_file()};
  }
  // Puts a new model over the same data folder in the application's state, where the commands look
  // it up. A test's references to the earlier table are not updated.
  void use_table(ModelTable t) {
    model_ = std::make_shared<DescribeModel>(DescribeModel::create(data_dir_, std::move(t)));
    app().manage(model_);
  }
  fs::path file(int i) const { return model_->file_path(model_->table().files[i]); }
  fs::path part(int i) const { return model_->partial_path(model_->table().files[i]); }
  // Goes by the end of the path, so it works for the direct and the /moved/ addresses alike.
  std::string content(const std::string& path) const {
    return path.ends_with("/text.gguf") ? text_ : vision_;
  }

  // Plays the download server. Paths outside the model's address get a 404, except that /moved/
  // paths are redirected while redirect_ is set; the rest are answered according to the file's
  // mode.
  void answer(const testing::HttpRequest& r, testing::HttpConnection& c) {
    using S = testing::HttpServer;
    std::string data = content(r.path);
    if (!r.path.starts_with("/models/embeddinggemma-2/q8-1/") && !(redirect_ && r.path.starts_with("/moved/"))) {
      c.send(S::head(404, "Not Found", {"Content-Length: 0"}));
      return;
    }
    if (redirect_ && r.path.starts_with("/moved/")) {
      c.send(S::head(302, "Found", {"Location: " + redirect_(r.path), "Content-Length: 0"}));
      return;
    }
    Mode mode = r.path.ends_with("/text.gguf") ? text_mode_ : vision_mode_;
    if (on_request_) on_request_(r, c);
    size_t from = 0;
    // For "bytes=150000-" the text after "bytes=" is "150000-", and stoull stops at the '-', which
    // gives 150000. Without a range, from stays 0 and the whole file is sent.
    if (r.range && r.range->starts_with("bytes=")) from = std::stoull(r.range->substr(6));
    switch (mode) {
      case Mode::Serve:
        if (from > 0) {
          std::string body = data.substr(from);
          c.send(S::head(206, "Partial Content",
                         {"Content-Length: " + std::to_string(body.size()),
                          "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(data.size() - 1) +
                              "/" + std::to_string(data.size())}));
          send_body(c, body);
        } else {
          c.send(S::head(200, "OK", {"Content-Length: " + std::to_string(data.size())}));
          send_body(c, data);
        }
        return;
      case Mode::IgnoreRange:
        c.send(S::head(200, "OK", {"Content-Length: " + std::to_string(data.size())}));
        send_body(c, data);
        return;
      case Mode::WrongRange:
        // Consistent in itself, with a whole body and a matching range, but from 0 whatever was
        // asked, so only the check of the range's start can refuse it.
        c.send(S::head(206, "Partial Content",
                       {"Content-Length: " + std::to_string(data.size()),
                        "Content-Range: bytes 0-" + std::to_string(data.size() - 1) + "/" +
                            std::to_string(data.size())}));
        send_body(c, data);
        return;
      case Mode::NotFound:
        c.send(S::head(404, "Not Found", {"Content-Length: 9"}) + "not found");
        return;
      case Mode::TooLong:
        // The announced length grows by the same 10 bytes; otherwise curl would stop at the
        // announced end and the client's own length check would not be reached.
        c.send(S::head(200, "OK", {"Content-Length: " + std::to_string(data.size() + 10)}));
        send_body(c, data + "0123456789");
        return;
      case Mode::CutShort:
        c.send(S::head(200, "OK", {"Content-Length: " + std::to_string(data.size())}));
        // Returns after half the body, so curl finds fewer bytes than were announced and reports
        // an incomplete transfer.
        c.send(data.substr(0, data.size() / 2));
        return;
    }
  }
  void send_body(testing::HttpConnection& c, const std::string& body) {
    // A test can take over the sending of a body, for example to pause in the middle of it.
    if (body_sender_) {
      body_sender_(c, body);
    } else {
      c.send(body);
    }
  }

  // Returns when the whole download has ended, so what follows in a test sees its final state.
  Result<core::Json> download() { return call("download_describe_model"); }
  core::Json status() { return *call("get_describe_model_status"); }

  std::string text_, vision_;
  Mode text_mode_ = Mode::Serve, vision_mode_ = Mode::Serve;
  std::function<void(const testing::HttpRequest&, testing::HttpConnection&)> on_request_;
  std::function<void(testing::HttpConnection&, const std::string&)> body_sender_;
  // Where a request under /moved/ is sent on.
  std::function<std::string(const std::string& path)> redirect_;
  std::unique_ptr<testing::HttpServer> server_;
  std::shared_ptr<DescribeModel> model_;
};

TEST_F(ModelDownload, DownloadsBothFilesVerifiesThemAndAsksForAnAnalysis) {
  state().cancel->store(true);  // an analysis run clears it when it starts
  auto r = download();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (core::Json{{"supported", true},
                            {"ready", true},
                            {"downloading", false},
                            {"downloaded", 370000},
                            {"total", 370000},
                            {"error", nullptr},
                            {"noteDismissed", true},
                            {"canDownload", true},
                            {"modelFolder", model_->folder().string()},
                            {"helperPresent", describe::helper_program().ok()}}));
  EXPECT_EQ(read(file(0)), text_);
  EXPECT_EQ(read(file(1)), vision_);
  EXPECT_FALSE(fs::exists(part(0)));
  EXPECT_TRUE(model_->paths().has_value());
  EXPECT_EQ(q("SELECT value FROM settings WHERE key='describe_note_dismissed'"), "1");
  // Set to true before the download; false now shows that the finished model did start an analysis
  // run.
  EXPECT_FALSE(state().cancel->load());
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/models/embeddinggemma-2/q8-1/text.gguf");
  EXPECT_EQ(reqs[1].path, "/models/embeddinggemma-2/q8-1/vision.gguf");
  EXPECT_FALSE(reqs[0].range);
  auto ev = events().named("describe-model-status");
  ASSERT_GE(ev.size(), 2u);
  // The first event goes out before any byte is fetched, and the last must agree with the returned
  // status, so a listener and the caller end up with the same picture.
  EXPECT_EQ(ev.front().payload.at("downloading"), true);
  EXPECT_EQ(ev.back().payload, *r);
}

// With nothing left to fetch, the command must still do what follows a finished download: dismiss
// the note and ask for an analysis.
TEST_F(ModelDownload, CompleteFilesNeedNoRequest) {
  testing::place_model_files(*model_);
  state().cancel->store(true);
  auto r = download();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->at("ready"), true);
  EXPECT_EQ(r->at("downloaded"), r->at("total"));
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(q("SELECT value FROM settings WHERE key='describe_note_dismissed'"), "1");
  EXPECT_FALSE(state().cancel->load());
}

TEST_F(ModelDownload, OnlyTheMissingFileIsRequested) {
  write(file(0), text_);
  // One complete file counts in full, although the model is not ready yet.
  EXPECT_EQ(status().at("downloaded"), 300000);
  ASSERT_TRUE(download().ok());
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/models/embeddinggemma-2/q8-1/vision.gguf");
}

TEST_F(ModelDownload, AnInterruptedDownloadResumesWithRange) {
  text_mode_ = Mode::CutShort;
  auto r = download();
  ASSERT_FALSE(r.ok());
  // Compares only the sentence, up to " (", because the detail after it is curl's own wording.
  EXPECT_EQ(r.error().substr(0, r.error().find(" (")),
            "The download was interrupted. Try again to continue where it stopped.");
  // Half of 300000 bytes arrived, and they must stay on disk for the resume.
  EXPECT_EQ(read(part(0)), text_.substr(0, 150000));
  core::Json s = status();
  EXPECT_EQ(s.at("error"), "The download was interrupted. Try again to continue where it stopped.");
  EXPECT_EQ(s.at("downloaded"), 150000);
  EXPECT_EQ(s.at("ready"), false);
  EXPECT_EQ(events().named("describe-model-status").back().payload, s);

  text_mode_ = Mode::Serve;
  r = download();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->at("error"), nullptr);
  EXPECT_EQ(read(file(0)), text_);
  auto reqs = server_->requests();
  // One request was cut short, one resumed the first file, and one fetched the second. The failed
  // first file kept the second from being asked for in the first try.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].range, "bytes=150000-");
  EXPECT_FALSE(reqs[2].range);
}

TEST_F(ModelDownload, AResumedRequestAnswered200StartsOver) {
  // The file has 2000 bytes, 1000 right and 1000 wrong, so a resume asks from 2000. Success proves
  // that the 200 answer replaced both the bytes on disk and their part of the digest.
  write(part(0), text_.substr(0, 1000) + std::string(1000, 'x'));  // wrong bytes: must not be kept
  text_mode_ = Mode::IgnoreRange;
  auto r = download();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read(file(0)), text_);
  EXPECT_EQ(server_->requests()[0].range, "bytes=2000-");
}

TEST_F(ModelDownload, ARangeStartingElsewhereFailsAndKeepsThePartialFile) {
  write(part(0), text_.substr(0, 5000));
  text_mode_ = Mode::WrongRange;
  auto r = download();
  ASSERT_FALSE(r.ok());
  // The server did answer, so the detail names its status and reason, while the status shown to
  // the user keeps only the sentence.
  EXPECT_EQ(r.error(),
            "Could not reach the download server. Check the connection and try again. (text.gguf answered 206 "
            "Partial Content)");
  EXPECT_EQ(read(part(0)), text_.substr(0, 5000));
  EXPECT_EQ(status().at("error"), "Could not reach the download server. Check the connection and try again.");
}

// Redirects are followed to https addresses only.
TEST_F(ModelDownload, RedirectsAreFollowedOnlyToHttps) {
  use_table(table(server_->base() + "/moved/models/embeddinggemma-2/q8-1"));
  // Sends "/moved/models/…" on to the same server without its "/moved" part.
  redirect_ = [this](const std::string& path) { return server_->base() + path.substr(std::string("/moved").size()); };
  auto r = download();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read(file(0)), text_);
  auto reqs = server_->requests();
  // Two files, each asked for once at its old and once at its new address.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, "/moved/models/embeddinggemma-2/q8-1/text.gguf");
  EXPECT_EQ(reqs[1].path, "/models/embeddinggemma-2/q8-1/text.gguf");

  ASSERT_TRUE(call("remove_describe_model").ok());
  // The redirect now leads to plain http, which curl refuses to follow. Had it tried, the error
  // sentence would be the same, so the request count below does not rest on the sentence.
  redirect_ = [](const std::string& path) { return "http://127.0.0.1:9" + path; };
  r = download();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Could not reach the download server. Check the connection and try again. ("))
      << r.error();
  EXPECT_FALSE(fs::exists(part(0)));
  // The four requests from before plus the one that was redirected; the second file was not begun.
  EXPECT_EQ(server_->requests().size(), 5u);  // the http address was never asked
}

TEST_F(ModelDownload, NotFound) {
  vision_mode_ = Mode::NotFound;
  auto r = download();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Could not reach the download server. Check the connection and try again. (vision.gguf answered 404 Not "
            "Found)");
  EXPECT_TRUE(fs::exists(file(0)));  // the first file stays complete
  // A refused answer is judged before the partial file is opened, so not even an empty one is
  // left.
  EXPECT_FALSE(fs::exists(part(1)));
  EXPECT_EQ(events().named("describe-model-status").back().payload.at("error"),
            "Could not reach the download server. Check the connection and try again.");
}

TEST_F(ModelDownload, ABodyLongerThanTheFileIsDeleted) {
  text_mode_ = Mode::TooLong;
  auto r = download();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "The downloaded file did not match, so it was deleted. Try again. (text.gguf is longer than 300000 bytes)");
  // The 10 surplus bytes mean that this is not the expected file, so nothing is kept that a later
  // try would resume from.
  EXPECT_FALSE(fs::exists(part(0)));
  EXPECT_FALSE(fs::exists(file(0)));
}

TEST_F(ModelDownload, ADigestMismatchDeletesThePartialFile) {
  std::string served = text_;
  text_ = bytes(300000, 9);  // the server now serves other bytes of the same length
  // Written out by hand, because table() would take the digest of the new text_ and nothing would
  // differ. The lengths agree, so only the digest can tell the two apart.
  use_table(ModelTable{model_->table().base_address,
                       {{"text.gguf", 300000, sha256(served)}, {"vision.gguf", vision_.size(), sha256(vision_)}},
                       server_->ca_file()});
  auto r = download();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The downloaded file did not match, so it was deleted. Try again. (text.gguf has SHA-256 " +
                           sha256(text_) + ")");
  EXPECT_FALSE(fs::exists(part(0)));
  EXPECT_FALSE(fs::exists(file(0)));
}

TEST_F(ModelDownload, PartialFilesOfTheFullSizeOrLonger) {
  // Longer than the file: deleted, and the request goes without a range.
  write(part(0), text_ + "extra");
  // The partial file holds 300005 bytes, yet the status counts no more than the 300000 the table
  // allows.
  EXPECT_EQ(status().at("downloaded"), 300000);  // capped at the table size
  ASSERT_TRUE(download().ok());
  EXPECT_FALSE(server_->requests()[0].range);

  // Exactly the size with the right bytes: verified and moved without a request.
  ASSERT_TRUE(call("remove_describe_model").ok());
  write(part(0), text_);
  write(file(1), vision_);
  ASSERT_TRUE(download().ok());
  // Still the two requests of the first download: the full partial file was only hashed and
  // renamed, and the other file was already in place.
  EXPECT_EQ(server_->requests().size(), 2u);
  EXPECT_EQ(read(file(0)), text_);

  // Exactly the size with wrong bytes: deleted.
  ASSERT_TRUE(call("remove_describe_model").ok());
  write(part(0), bytes(300000, 5));
  auto r = download();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("The downloaded file did not match, so it was deleted. Try again. (text.gguf "
                                    "has SHA-256 "))
      << r.error();
  EXPECT_FALSE(fs::exists(part(0)));
  // The wrong bytes were found by hashing alone, without asking the server; the next try would
  // start from nothing.
  EXPECT_EQ(server_->requests().size(), 2u);
}

TEST_F(ModelDownload, AStopKeepsThePartialFileAndRemovalWaitsForIt) {
  // The server sends part of the body, then waits until those bytes are on
  // disk, tries what a user might do meanwhile, presses stop, and sends more.
  std::optional<Result<core::Json>> second, removal;
  // Runs on the server's side while download() below is still blocked, so the commands called from
  // here meet a download that really is running.
  body_sender_ = [&](testing::HttpConnection& c, const std::string& body) {
    c.send(body.substr(0, 100000));
    for (int i = 0; i < 12000; ++i) {
      std::error_code ec;
      // The bytes must be on disk before the stop is pressed, since a chunk that arrives after the
      // stop is dropped unwritten. The wait gives up after 12000 times 5 ms, one minute.
      if (fs::file_size(part(0), ec) == 100000) break;
      std::this_thread::sleep_for(5ms);
    }
    second = app::call_command(app(), "download_describe_model", nlohmann::json::object()).value();
    removal = app::call_command(app(), "remove_describe_model", nlohmann::json::object()).value();
    (void)app::call_command(app(), "stop_describe_model_download", nlohmann::json::object());
    // Gives the client another chunk, at which it notices the stop; none of these bytes may reach
    // the partial file.
    c.send(body.substr(100000));
  };
  auto r = download();
  // A stop is no failure: the command succeeds, no error is recorded, and the count shows what was
  // kept.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->at("downloading"), false);
  EXPECT_EQ(r->at("error"), nullptr);
  EXPECT_EQ(r->at("downloaded"), 100000);
  EXPECT_EQ(read(part(0)), text_.substr(0, 100000));
  ASSERT_TRUE(second && second->ok());
  EXPECT_EQ((*second)->at("downloading"), true);
  ASSERT_TRUE(removal && !removal->ok());
  EXPECT_EQ(removal->error(), "Stop the download before removing it.");
  EXPECT_EQ(server_->requests().size(), 1u);  // the second download started nothing

  // After the stop, removal deletes partial and complete files alike.
  write(file(1), vision_);
  auto removed = call("remove_describe_model");
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_FALSE(fs::exists(model_->folder()));
  EXPECT_EQ(removed->at("downloaded"), 0);
  EXPECT_EQ(events().named("describe-model-status").back().payload, *removed);
  // A missing folder counts as removed.
  EXPECT_TRUE(call("remove_describe_model").ok());
}

TEST_F(ModelDownload, AFullDiskIsReportedAsSuch) {
  fs::create_directories(model_->folder());
  // A real file system of 64 KiB, too small for the 300000 bytes of the first file. Mounting takes
  // privileges that a test run may lack, so a refusal skips the test.
  if (::mount("tmpfs", model_->folder().c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  auto r = download();
  // Unmounted before the assertions that can leave the test, so that no mount stays behind in the
  // temporary folder. The later status therefore sees the folder as it was before the mount.
  EXPECT_EQ(::umount2(model_->folder().c_str(), MNT_DETACH), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().substr(0, r.error().find(" (")), "There is not enough free disk space for the download.");
  EXPECT_EQ(status().at("error"), "There is not enough free disk space for the download.");
}

// The files are written through the application's Env: a disk that fills up
// part-way leaves no model file, only the bytes that fitted, which a second
// try continues from.
TEST_F(ModelDownload, ADiskThatFillsUpLeavesNoModelAndTheRestIsFetchedLater) {
  auto env = std::make_shared<testing::FakeEnv>();
  app().manage<util::env::Env>(env);
  // Less than the first file's 300000 bytes, so the disk runs full in the middle of it.
  env->limit_disk(120000);
  auto r = download();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "There is not enough free disk space for the download. (No space left on device)");
  EXPECT_FALSE(fs::exists(file(0)));
  EXPECT_FALSE(fs::exists(file(1)));
  EXPECT_EQ(read(part(0)), text_.substr(0, 120000));
  core::Json s = status();
  EXPECT_EQ(s.at("error"), "There is not enough free disk space for the download.");
  EXPECT_EQ(s.at("ready"), false);
  EXPECT_EQ(s.at("downloaded"), 120000);
  EXPECT_EQ(events().named("describe-model-status").back().payload, s);
  EXPECT_EQ(server_->requests().size(), 1u);  // the second file was not begun

  env->limit_disk(UINT64_MAX);
  r = download();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read(file(0)), text_);
  EXPECT_EQ(read(file(1)), vision_);
  // One request before and two after: the rest of the first file from byte 120000, then the second
  // file.
  ASSERT_EQ(server_->requests().size(), 3u);
  EXPECT_EQ(server_->requests()[1].range, "bytes=120000-");
}

// Each file operation of the download that the system refuses ends it with
// its sentence and leaves the model unready: nothing at a model file's name,
// and what was written so far kept for the next try where it is sound.
TEST_F(ModelDownload, ARefusedFileOperationLeavesNoModelFile) {
  using Call = testing::FakeEnv::Call;
  constexpr const char* kCannotSave = "Kavro could not save the download.";
  constexpr const char* kNoSpace = "There is not enough free disk space for the download.";
  struct Case {
    const char* what;
    Call call;
    std::string suffix;
    int error;
    const char* sentence;
    std::optional<size_t> kept;  // the bytes of the text model's partial file afterwards
  };
  // What is kept depends on how far the download got. Before the open there is no partial file; a
  // failed first write leaves it empty; from the sync on, all 300000 bytes are in it and only the
  // final name is missing.
  const std::vector<Case> cases = {
      {"the model folder cannot be made", Call::CreateDirectories, "embeddinggemma-2-q8-1", EACCES, kCannotSave,
       std::nullopt},
      {"the partial file cannot be opened", Call::OpenForWriting, "text.gguf.part", EROFS, kCannotSave, std::nullopt},
      {"a write fails", Call::Write, "text.gguf.part", EIO, kCannotSave, 0},
      {"the sync finds the disk full", Call::Sync, "text.gguf.part", ENOSPC, kNoSpace, 300000},
      {"the close reports a lost write", Call::Close, "text.gguf.part", EIO, kCannotSave, 300000},
      {"the finished file cannot be renamed", Call::Rename, "text.gguf.part", EACCES, kCannotSave, 300000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the files of the case before, since each case ends with a complete model, on which
    // the download would find nothing to do.
    ASSERT_TRUE(call("remove_describe_model").ok());
    auto env = std::make_shared<testing::FakeEnv>();
    app().manage<util::env::Env>(env);
    env->fail_call(c.call, c.suffix, c.error, 1);
    auto r = download();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string(c.sentence) + " (" + std::strerror(c.error) + ")");
    // Shows that the fault was really met, and that the download ended there instead of trying the
    // call again.
    EXPECT_EQ(env->count(c.call, c.suffix), 1);
    EXPECT_FALSE(fs::exists(file(0)));
    EXPECT_FALSE(fs::exists(file(1)));
    if (c.kept) {
      EXPECT_EQ(read(part(0)), text_.substr(0, *c.kept));
    } else {
      EXPECT_FALSE(fs::exists(part(0)));
    }
    core::Json s = status();
    EXPECT_EQ(s.at("error"), c.sentence);
    EXPECT_EQ(s.at("ready"), false);
    EXPECT_EQ(s.at("downloading"), false);

    // The fault was once: the next try completes the model.
    r = download();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read(file(0)), text_);
    EXPECT_EQ(read(file(1)), vision_);
    EXPECT_EQ(r->at("ready"), true);
  }
}

// Removing the model goes through the Env too; a refusal keeps the files and
// says so.
TEST_F(ModelDownload, ARefusedRemovalKeepsTheFiles) {
  testing::place_model_files(*model_);
  auto env = std::make_shared<testing::FakeEnv>();
  app().manage<util::env::Env>(env);
  // The first attempt to remove the folder fails and the one below succeeds, so the same Env shows
  // both outcomes.
  env->fail_call(testing::FakeEnv::Call::RemoveTree, "embeddinggemma-2-q8-1", EACCES, 1);
  auto r = call("remove_describe_model");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Kavro could not remove the download. (Permission denied)");
  EXPECT_TRUE(fs::exists(file(0)));
  // The refusal must leave the model usable, not just some files lying about.
  EXPECT_EQ(status().at("ready"), true);
  ASSERT_TRUE(call("remove_describe_model").ok());
  EXPECT_FALSE(fs::exists(model_->folder()));
}

TEST_F(ModelDownload, StatusEventsAreSpacedByTheClock) {
  // A clock that stands still: only the first and the last event.
  auto now = std::chrono::steady_clock::now();
  // No time passes, so the throttle lets none of the transfer's own reports through; what remains
  // are the two events the command sends itself.
  model_->clock = [&] { return now; };
  ASSERT_TRUE(download().ok());
  EXPECT_EQ(events().named("describe-model-status").size(), 2u);

  // A clock that moves a second between two looks: an event every time the
  // download reports (at least once per file and once per chunk).
  ASSERT_TRUE(call("remove_describe_model").ok());
  // Drops the events so far, including the one the removal sent, so that the count below starts
  // with the second download.
  events().clear();
  // Each look moves the clock on by one second, more than the 200 ms between events, so every
  // report gets through.
  model_->clock = [&] { return now += 1s; };
  ASSERT_TRUE(download().ok());
  auto ev = events().named("describe-model-status");
  // The first and last event make 2. Each of the two files adds at least 2 more, one report before
  // its request and one for a chunk of its body. curl chooses the chunk sizes, so only a minimum
  // can be expected.
  EXPECT_GE(ev.size(), 2u + 4u);
  // The files grow from one event to the next.
  for (size_t i = 1; i < ev.size(); ++i) {
    // Equal counts are allowed, because starting on the second file adds no bytes by itself.
    EXPECT_GE(ev[i].payload.at("downloaded").get<uint64_t>(), ev[i - 1].payload.at("downloaded").get<uint64_t>());
  }
}

// This build has no download address (the build setting's default): nothing
// is fetched, the connection is not blamed, and the status says where the
// files go instead.
TEST_F(ModelDownload, WithoutADownloadAddressNothingIsFetched) {
  use_table(describe::built_in_model_table());
  core::Json s = status();
  EXPECT_EQ(s.at("canDownload"), false);
  EXPECT_EQ(s.at("modelFolder"), (data_dir_ / "models" / "embeddinggemma-2-q8-1").string());
  auto r = download();
  ASSERT_FALSE(r.ok());
  const std::string sentence =
      "This copy of Kavro has no download address for search by description. Place the two model files in its "
      "model folder by hand.";
  // The detail is the folder itself, so the message also says where the files have to go.
  EXPECT_EQ(r.error(), sentence + " (" + model_->folder().string() + ")");
  s = status();
  EXPECT_EQ(s.at("error"), sentence);
  // The two built-in sizes added up: 309855456 and 226342528.
  EXPECT_EQ(s.at("total"), 536197984);
  EXPECT_EQ(s.at("ready"), false);
  EXPECT_TRUE(server_->requests().empty());
  // An address without digests is no address either.
  use_table(ModelTable{server_->base() + "/models/embeddinggemma-2/q8-1", {{"text.gguf", 1, ""}, {"vision.gguf", 1, ""}}});
  EXPECT_EQ(status().at("canDownload"), false);
  EXPECT_TRUE(download().error().starts_with(sentence));
  EXPECT_TRUE(server_->requests().empty());
  use_table(describe::built_in_model_table());
  // Files placed by hand count by their sizes.
  testing::place_model_files(*model_);
  s = status();
  EXPECT_EQ(s.at("ready"), true);
  EXPECT_EQ(s.at("downloaded"), 536197984);
  EXPECT_EQ(s.at("noteDismissed"), true);
  auto paths = model_->paths();
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->text_model.filename(), "embeddinggemma-2-Q8_0.gguf");
  EXPECT_EQ(paths->projector.filename(), "embeddinggemma-2-vision-Q8_0.gguf");
  // Succeeds although the table has no address, because complete files are recognised before an
  // address is needed.
  EXPECT_TRUE(download().ok());
}

TEST_F(ModelDownload, TheNoteFollowsTheSettingUnlessTheModelIsReady) {
  EXPECT_EQ(status().at("noteDismissed"), false);
  exec("INSERT INTO settings(key,value) VALUES('describe_note_dismissed','yes')");
  EXPECT_EQ(status().at("noteDismissed"), false);  // only exactly "1" counts
  auto r = call("dismiss_describe_note");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->at("noteDismissed"), true);
  // Only the dismissal announces a new status; the plain status queries before it sent no event.
  EXPECT_EQ(events().named("describe-model-status").size(), 1u);

  exec("DELETE FROM settings WHERE key='describe_note_dismissed'");
  // Makes inserts into the settings fail, so the dismissal cannot be stored; the database's own
  // message must reach the caller unchanged.
  exec("CREATE TRIGGER no_settings BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT,'settings are frozen'); END");
  r = call("dismiss_describe_note");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "settings are frozen");
}

// The test-only source of the model files: the built-in names and sizes,
// with a test server's address, digests and authority.
TEST(ModelSource, ATestSourceKeepsTheNamesAndSizes) {
  testing::TempDir dir;
  // 64 characters, the length of a SHA-256 in hex, so they pass as digests.
  const std::string a(64, 'a'), b(64, 'b');
  // Writes the text to a file and reads it back as a table, overwriting the same file on each
  // call.
  auto write_source = [&](const std::string& text) {
    write(dir.path() / "source.json", text);
    return describe::test_model_table(dir.path() / "source.json");
  };
  auto t = write_source(R"({"base": "https://127.0.0.1:9/models/embeddinggemma-2/q8-1", "sha256": [")" + a + R"(", ")" +
                        b + R"("], "caFile": "/tmp/ca.pem"})");
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_TRUE(t->downloadable());
  EXPECT_EQ(t->base_address, "https://127.0.0.1:9/models/embeddinggemma-2/q8-1");
  EXPECT_EQ(t->ca_file, fs::path("/tmp/ca.pem"));
  ASSERT_EQ(t->files.size(), 2u);
  EXPECT_EQ(t->files[0].name, "embeddinggemma-2-Q8_0.gguf");
  EXPECT_EQ(t->files[0].size, 309855456u);
  EXPECT_EQ(t->files[0].sha256, a);
  EXPECT_EQ(t->files[1].size, 226342528u);
  EXPECT_EQ(t->files[1].sha256, b);
  // These must be refused: text that is no JSON, a list with one digest where two files need one
  // each, and an http address. The last two also carry digests that are too short.
  for (const std::string& bad : {std::string("not json"), std::string(R"({"base": "https://x", "sha256": ["a"], "caFile": ""})"),
                                 std::string(R"({"base": "http://x/models/embeddinggemma-2/q8-1", "sha256": ["a", "b"], "caFile": ""})")}) {
    EXPECT_FALSE(write_source(bad).ok()) << bad;
  }
  EXPECT_FALSE(describe::test_model_table(dir.path() / "missing.json").ok());
}

TEST(ModelDownloadRange, ContentRangeStart) {
  struct Case {
    std::optional<std::string> header;
    std::optional<uint64_t> start;
  };
  // The blanks, the plus sign and the missing end are tolerated as long as a number stands before
  // the first '-'. A tab in place of the blank after "bytes", another unit or a control character
  // is not. The two 20-digit values sit on either side of the largest 64-bit number: ...615 still
  // fits, ...616 does not.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, std::nullopt},
           {"bytes 100-199/200", 100},
           {"bytes  +7 -9/10", 7},
           {"bytes 5", 5},
           {"bytes\t5-6/7", std::nullopt},
           {"bytes */200", std::nullopt},
           {"bytes -5-6/7", std::nullopt},
           {"items 5-6/7", std::nullopt},
           {"bytes 18446744073709551615-", UINT64_MAX},
           {"bytes 18446744073709551616-", std::nullopt},
           {"bytes 5\x01-6/7", std::nullopt},
           {"bytes \t5\t-6/7", 5},
       }) {
    EXPECT_EQ(range_start(c.header), c.start) << c.header.value_or("<none>");
  }
}

}  // namespace
}  // namespace kavro::describe
