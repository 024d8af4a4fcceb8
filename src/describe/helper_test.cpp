#include "describe/helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <variant>

#include "support/temp_dir.h"

namespace kavro::describe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stand-ins for kavro-describe, written as small Python programs that speak the
// same line protocol.
constexpr const char* kPreamble = R"(#!/usr/bin/env python3
import struct, sys, time
inp, out = sys.stdin.buffer, sys.stdout.buffer
def say(b):
    out.write(b); out.flush()
def header():
    l = inp.readline()
    if not l: sys.exit(0)
    w, h = map(int, l.split()[1:3]); inp.read(w * h * 3); return w, h
def vector(v):
    say(b"vector 768\n" + struct.pack("<768f", *([v] * 768)))
def linger():
    inp.read(); sys.exit(0)
)";

class HelperClient : public ::testing::Test {
 protected:
  fs::path program(const std::string& body) {
    fs::path p = temp_ / ("helper" + std::to_string(++n_) + ".py");
    testing::write_file(p, std::string(kPreamble) + body);
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  Result<std::unique_ptr<Helper>> start(const std::string& body, bool vision = true, HelperLimits limits = {}) {
    return Helper::start(program(body), temp_ / "model.gguf",
                         vision ? std::optional<fs::path>(temp_ / "mmproj.gguf") : std::nullopt, limits);
  }
  // Waits until the stand-in has written `marker` (it got that far).
  static void wait_for_file(const fs::path& marker) {
    for (int i = 0; i < 6000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(marker));
  }
  static imaging::RgbImage image(uint32_t w, uint32_t h) {
    return imaging::RgbImage{w, h, std::vector<uint8_t>(size_t(w) * h * 3, 7)};
  }

  testing::TempDir temp_;
  int n_ = 0;
};

TEST_F(HelperClient, ReadyLineNeedsTheVectorWidth) {
  struct Case {
    std::string line;
    bool ready;
  };
  for (const Case& c : std::vector<Case>{{"ready 768 vision=1 gpu=0", true},
                                         {"ready +768 vision=0 gpu=1", true},
                                         {"ready 768", true},
                                         {"ready 512 vision=1 gpu=0", false},
                                         {"ready  768 vision=1 gpu=0", false},
                                         {"ready -768", false},
                                         {"ready 768x", false},
                                         {"hello", false}}) {
    SCOPED_TRACE(c.line);
    auto h = start("say(b'" + c.line + "\\n')\nlinger()\n");
    EXPECT_EQ(h.ok(), c.ready);
    if (!c.ready && !h.ok()) {
      EXPECT_EQ(h.error(), "The description model could not start: it answered \u201c" + c.line + "\u201d");
    }
  }
}

TEST_F(HelperClient, HelperQuittingBeforeReadyGivesItsLastStderrLine) {
  auto h = start(
      "sys.stderr.write('loading\\nfailed to load model /m.gguf\\n\\n   \\n'); sys.stderr.flush()\n"
      "sys.exit(1)\n");
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error(), "The description model could not start: it quit (failed to load model /m.gguf)");

  h = start("sys.exit(1)\n");
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error(), "The description model could not start: it quit");

  auto missing = Helper::start(temp_ / "no-such-helper", temp_ / "model.gguf", std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("Could not start the description model: ", 0), 0u) << missing.error();
}

// The tail is the last line worth showing: bytes that are not UTF-8 are
// replaced, and the loader's progress dots are never kept, alone or in front
// of a message.
TEST_F(HelperClient, TheTailKeepsUnreadableBytesAndDropsProgressDots) {
  struct Case {
    std::string written;  // a Python bytes literal
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {"b'first\\nbad \\xff\\xfe line\\n'", "it quit (bad \ufffd\ufffd line)"},
           {"b'load failed\\n..........\\n'", "it quit (load failed)"},
           {"b'.....\\n\\n......'", "it quit"},
           {"b'loading\\n........error loading model: no such tensor\\n'",
            "it quit (error loading model: no such tensor)"},
           {"b'  indented \\x80\\r\\n'", "it quit (  indented \ufffd)"},
       }) {
    SCOPED_TRACE(c.written);
    auto h = start("sys.stderr.buffer.write(" + c.written + "); sys.stderr.flush()\nsys.exit(1)\n");
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error(), "The description model could not start: " + c.reason);
  }
}

// A line that is not UTF-8 does not stop the reading of the helper's standard
// error: the helper goes on writing far more than a pipe holds and still gives
// its ordinary answer.
TEST_F(HelperClient, StandardErrorIsReadUntilTheHelperEnds) {
  auto h = start(R"(say(b"ready 768\n")
header()
sys.stderr.buffer.write(b"bad \xff\n"); sys.stderr.flush()
for i in range(64):
    sys.stderr.buffer.write(b"." * 4096 + b"\n"); sys.stderr.flush()
say(b"error the model failed\n")
linger()
)");
  ASSERT_TRUE(h.ok()) << h.error();
  auto a = (*h)->image(image(2, 2));
  ASSERT_TRUE(std::holds_alternative<ModelError>(a)) << std::get<Broken>(a).reason;
  EXPECT_EQ(std::get<ModelError>(a).text, "the model failed");
}

TEST_F(HelperClient, PassesOnlyTheModelArguments) {
  fs::path args = temp_ / "args.txt";
  std::string body = "open('" + args.string() + "', 'w').write('|'.join(sys.argv[1:]))\nsay(b'ready 768\\n')\nlinger()\n";
  {
    auto h = start(body);
    ASSERT_TRUE(h.ok()) << h.error();
  }
  EXPECT_EQ(testing::read_file(args), "--text|" + (temp_ / "model.gguf").string() + "|--vision|" +
                                          (temp_ / "mmproj.gguf").string() + "|--image-tokens|140");
  {
    auto h = start(body, false);
    ASSERT_TRUE(h.ok()) << h.error();
  }
  EXPECT_EQ(testing::read_file(args), "--text|" + (temp_ / "model.gguf").string());
}

TEST_F(HelperClient, ItsThreadsSleepAtTheirBarriersUnlessTheUserChoseOtherwise) {
  fs::path seen = temp_ / "policy.txt";
  std::string body = "import os\nopen('" + seen.string() +
                     "', 'w').write(os.environ.get('OMP_WAIT_POLICY', '-'))\nsay(b'ready 768\\n')\nlinger()\n";
  const char* before = std::getenv("OMP_WAIT_POLICY");
  std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
  for (const char* chosen : {static_cast<const char*>(nullptr), "ACTIVE"}) {
    if (chosen) ::setenv("OMP_WAIT_POLICY", chosen, 1);
    else ::unsetenv("OMP_WAIT_POLICY");
    {
      auto h = start(body);
      ASSERT_TRUE(h.ok()) << h.error();
    }
    EXPECT_EQ(testing::read_file(seen), chosen ? chosen : "PASSIVE");
  }
  if (kept) ::setenv("OMP_WAIT_POLICY", kept->c_str(), 1);
  else ::unsetenv("OMP_WAIT_POLICY");
}

TEST_F(HelperClient, AnswersAreClassified) {
  auto h = start(R"(say(b"ready 768 vision=1 gpu=0\n")
w, h = header(); say(b"error the model failed\n")
w, h = header(); vector(w + h / 1000.0)
header(); say(b"vector 512\n")
header(); say(b"something else\r\n")
header(); say(b"vector 768\n" + b"\0" * 100); sys.exit(0)
)");
  ASSERT_TRUE(h.ok()) << h.error();
  Helper& helper = **h;
  auto a = helper.image(image(3, 2));
  ASSERT_TRUE(std::holds_alternative<ModelError>(a));
  EXPECT_EQ(std::get<ModelError>(a).text, "the model failed");

  a = helper.image(image(5, 4));  // the same helper answers the next request
  ASSERT_TRUE(std::holds_alternative<Vector>(a));
  const auto& v = std::get<Vector>(a).values;
  ASSERT_EQ(v.size(), kVectorSize);
  EXPECT_EQ(v.front(), 5.004f);
  EXPECT_EQ(v.back(), 5.004f);

  a = helper.image(image(1, 1));
  ASSERT_TRUE(std::holds_alternative<Broken>(a));
  EXPECT_EQ(std::get<Broken>(a).reason, "it answered \u201cvector 512\u201d");

  a = helper.image(image(1, 1));
  ASSERT_TRUE(std::holds_alternative<Broken>(a));
  EXPECT_EQ(std::get<Broken>(a).reason, "it answered \u201csomething else\u201d");

  a = helper.image(image(1, 1));
  ASSERT_TRUE(std::holds_alternative<Broken>(a));
  EXPECT_EQ(std::get<Broken>(a).reason, "it quit");
  EXPECT_FALSE(std::get<Broken>(a).timed_out);

  a = helper.image(image(64, 64));  // gone: a write error or the end of its output
  EXPECT_TRUE(std::holds_alternative<Broken>(a));

  helper.protocol().close_writer();
  a = helper.image(image(1, 1));
  ASSERT_TRUE(std::holds_alternative<Broken>(a));
  EXPECT_EQ(std::get<Broken>(a).reason, "it was closed");
}

// The clock of a release: it moves only when slept on, by the sleep's length,
// and only once `moves` allows it; until then a sleep just waits a moment.
class ReleaseClock : public util::env::Env {
 public:
  explicit ReleaseClock(std::function<bool()> moves) : moves_(std::move(moves)) {}
  Clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_for(Clock::duration d) override {
    if (!moves_()) {
      std::this_thread::sleep_for(1ms);
      return;
    }
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  Clock::duration elapsed() {
    std::lock_guard lock(mutex_);
    return now_ - Clock::time_point{};
  }

 private:
  std::function<bool()> moves_;
  std::mutex mutex_;
  Clock::time_point now_{};
};

// Whether process `pid` is running (not ended, not a zombie).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST_F(HelperClient, ReleaseAsksTheHelperToQuitAndWaitsForIt) {
  // The stand-in notes that its input closed, then quits. The clock never
  // moves, so nothing but its own end can finish the release.
  fs::path asked = temp_ / "asked";
  ReleaseClock clock([] { return false; });
  HelperLimits limits;
  limits.release_clock = &clock;
  auto prompt = start("say(b'ready 768\\n')\ninp.read()\nopen('" + asked.string() + "', 'w').close()\n", true,
                      limits);
  ASSERT_TRUE(prompt.ok()) << prompt.error();
  prompt->reset();
  EXPECT_TRUE(fs::exists(asked));
  EXPECT_EQ(clock.elapsed(), 0ms);
}

TEST_F(HelperClient, ReleaseKillsAHelperThatDoesNotQuitOnceTheGracePeriodHasPassed) {
  // The stand-in ignores SIGTERM, notes its process id once its input closed,
  // and never quits by itself. The clock moves only after that note, and each
  // of its steps first looks whether the stand-in is still running.
  fs::path asked = temp_ / "asked";
  pid_t pid = 0;
  bool alive_at_every_step = true;
  ReleaseClock clock([&] {
    if (!fs::exists(asked) || testing::read_file(asked).empty()) return false;
    if (pid == 0) pid = std::stoi(testing::read_file(asked));
    alive_at_every_step = alive_at_every_step && running(pid);
    return true;
  });
  HelperLimits limits;
  limits.release_clock = &clock;
  auto stuck = start("import os, signal\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\nsay(b'ready 768\\n')\n"
                     "inp.read()\nopen('" + asked.string() + ".part', 'w').write(str(os.getpid()))\n"
                     "os.rename('" + asked.string() + ".part', '" + asked.string() + "')\n"
                     "while True: time.sleep(60)\n",
                     true, limits);
  ASSERT_TRUE(stuck.ok()) << stuck.error();
  stuck->reset();
  ASSERT_NE(pid, 0);
  // It was still running when the clock reached the end of the grace period,
  // and it is gone now: killed, since it would never have quit.
  EXPECT_TRUE(alive_at_every_step);
  EXPECT_GE(clock.elapsed(), 3s);
  EXPECT_FALSE(running(pid));
}

// A helper that hangs never holds its owner past the limits: not at start-up,
// not while it is sent a request it does not read, not on an answer it never
// gives; and releasing it afterwards kills it.
TEST_F(HelperClient, AHungHelperIsGivenUpOnAtItsLimits) {
  HelperLimits limits;
  limits.ready = 300ms;
  limits.answer = 300ms;
  auto silent = start("time.sleep(600)\n", true, limits);
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error(), "The description model could not start: it did not answer within 1 s");

  limits.ready = 60s;  // the stand-ins below do answer it, however slowly they start

  auto mute = start("say(b'ready 768\\n')\nheader()\ntime.sleep(600)\n", true, limits);
  ASSERT_TRUE(mute.ok()) << mute.error();
  auto a = (*mute)->image(image(4, 4));
  ASSERT_TRUE(std::holds_alternative<Broken>(a));
  EXPECT_EQ(std::get<Broken>(a).reason, "it did not answer within 1 s");
  EXPECT_TRUE(std::get<Broken>(a).timed_out);

  // It stops reading: a photo larger than the pipe holds cannot be written whole.
  auto deaf = start("say(b'ready 768\\n')\ntime.sleep(600)\n", true, limits);
  ASSERT_TRUE(deaf.ok()) << deaf.error();
  a = (*deaf)->image(image(1024, 1024));
  ASSERT_TRUE(std::holds_alternative<Broken>(a));
  EXPECT_EQ(std::get<Broken>(a).reason, "it did not answer within 1 s");
  EXPECT_TRUE(std::get<Broken>(a).timed_out);
}

TEST_F(HelperClient, TheStopFlagEndsAWaitForTheHelper) {
  std::atomic<bool> cancel{false};
  HelperLimits limits;
  limits.cancel = &cancel;
  fs::path marker = temp_ / "got-request";
  auto h = start("say(b'ready 768\\n')\nheader()\nopen('" + marker.string() + "', 'w').close()\ntime.sleep(600)\n",
                 true, limits);
  ASSERT_TRUE(h.ok()) << h.error();
  std::thread stopper([&] {
    wait_for_file(marker);
    cancel.store(true);
  });
  auto a = (*h)->image(image(4, 4));
  stopper.join();
  ASSERT_TRUE(std::holds_alternative<Broken>(a));
  EXPECT_EQ(std::get<Broken>(a).reason, "it was stopped");

  // A stop also ends the wait for the ready line.
  fs::path started = temp_ / "started";
  cancel.store(false);
  std::thread stopper2([&] {
    wait_for_file(started);
    cancel.store(true);
  });
  auto loading = start("open('" + started.string() + "', 'w').close()\ntime.sleep(600)\n", true, limits);
  stopper2.join();
  ASSERT_FALSE(loading.ok());
  EXPECT_EQ(loading.error(), "The description model could not start: it was stopped");
}

}  // namespace
}  // namespace kavro::describe
