// The real kavro-describe against the tiny GGUF models that the build writes
// (tests/describe/make_tiny_models.py): command line, ready line, requests,
// replies, limits and messages.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "helper/parse.h"
#include "support/paths.h"

namespace {

const std::string kProgram = kavro::testing::helper_program().string();
// An empty path stands for a build without the helper. The constants here are initialized from top
// to bottom, so kProgram has to come first.
const bool kHaveHelper = !kProgram.empty();
const std::string kModels = kavro::testing::test_models_dir().string();
const std::string kText = kModels + "/tiny-text.gguf";
const std::string kVision = kModels + "/tiny-vision.gguf";
const std::string kNarrowVision = kModels + "/tiny-vision-narrow.gguf";

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; it has to
// be expanded in the test body itself.
#define NEED_HELPER() \
  if (!kHaveHelper) GTEST_SKIP() << "kavro-describe is not part of this build"

// One run of the helper with its three pipes. Standard error is drained by a
// thread of its own, so a chatty library never blocks the program.
class HelperRun {
 public:
  explicit HelperRun(const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the pipe ends out of the program. If it inherited the write end of its
    // own input, close_input() could never give it an end of input. The copies that dup2 makes on
    // 0, 1 and 2 don't carry the flag and survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(kProgram.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kProgram.c_str(), argv.data());
      // Reached only when execv fails. _exit leaves without running the test process's exit
      // handlers a second time in the child; the parent sees status 127 from wait().
      _exit(127);
    }
    // The parent must drop the child's ends: with out[1] still open here, line() and rest() would
    // wait forever instead of seeing the end of the output.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    to_ = in[1];
    from_ = out[0];
    int e = err[0];
    // Started in the constructor's body, when stderr_ already exists although it is declared after
    // drain_. Only this thread touches stderr_ until wait() has joined it.
    drain_ = std::thread([this, e] {
      char buf[4096];
      ssize_t n;
      while ((n = read(e, buf, sizeof buf)) > 0) stderr_.append(buf, static_cast<size_t>(n));
      close(e);
    });
  }
  // A test that returns early on a failed assertion leaves the program running, so it is killed
  // here. wait() also joins the drain thread, since destroying a joinable std::thread ends the
  // whole process. After an earlier wait() the pid may belong to another process and must not be
  // signalled.
  ~HelperRun() {
    close_input();
    if (!waited_) {
      kill(pid_, SIGKILL);
      wait();
    }
    if (from_ >= 0) close(from_);
  }

  // Writes everything; false when the helper stopped reading (it exited).
  bool send(const std::string& bytes) { return send(bytes.data(), bytes.size()); }
  bool send(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      // A pipe may take fewer bytes than offered, so the loop goes on from where the last write
      // stopped.
      ssize_t n = write(to_, p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  void close_input() {
    if (to_ >= 0) close(to_);
    // Marks the end as closed, so that finish() and the destructor can both call this without
    // closing a descriptor twice.
    to_ = -1;
  }
  // One line without its newline; empty at the end of the output.
  std::string line() {
    std::string l;
    char c;
    // Reads one byte at a time so that nothing behind the newline is taken: the raw bytes of a
    // vector follow its header line directly and are read by bytes().
    while (read(from_, &c, 1) == 1) {
      if (c == '\n') return l;
      l.push_back(c);
    }
    return l;
  }
  // Collects n bytes over as many reads as it takes. When the output ends early the result is
  // shorter than n, and the size checks of the tests notice.
  std::string bytes(size_t n) {
    std::string b(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(from_, b.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    b.resize(got);
    return b;
  }
  // Everything left on standard output.
  std::string rest() {
    // Returns only once the program has closed its output, normally by exiting, so a call on a
    // program that still waits for input would hang.
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(from_, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }
  int wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    // Joining after the exit makes stderr_ complete and lets err() read it without a lock.
    if (drain_.joinable()) drain_.join();
    // A death by signal is told apart from an exit code as a shell does it: SIGKILL, signal 9,
    // gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Standard error; complete only after wait().
  const std::string& err() const { return stderr_; }

  // A reply: the vector, or the error line in `error`.
  std::vector<float> vector(std::string* error = nullptr) {
    std::string l = line();
    // Any other line counts as an error reply and comes back whole, with an empty vector.
    if (l.rfind("vector ", 0) != 0) {
      if (error) *error = l;
      return {};
    }
    // "vector 768" gives n = 768, and 768 x 4 = 3072 raw bytes follow, copied as floats in the
    // machine's own byte order.
    size_t n = std::stoul(l.substr(7));
    std::string raw = bytes(n * 4);
    std::vector<float> v(raw.size() / 4);
    std::memcpy(v.data(), raw.data(), v.size() * 4);
    return v;
  }
  std::vector<float> query(const std::string& text, std::string* error = nullptr) {
    // The length goes ahead of the text, so the text may hold newlines and NUL bytes: "red\ncar"
    // is sent as "query 7", a newline and its 7 bytes.
    send("query " + std::to_string(text.size()) + "\n" + text);
    return vector(error);
  }
  std::vector<float> image(uint32_t w, uint32_t h, const std::vector<uint8_t>& pixels, std::string* error = nullptr) {
    // The header gives only the sides; the program works out the pixel bytes at three per pixel. A
    // 64 x 48 image is followed by 9216 bytes, and a wrong count would put every later request out
    // of step.
    send("image " + std::to_string(w) + " " + std::to_string(h) + "\n");
    send(pixels.data(), pixels.size());
    return vector(error);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  bool waited_ = false;
  std::thread drain_;
  std::string stderr_;
};

double square_sum(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return s;
}

// Repeatable noise: the same seed gives the same bytes on every run, so equal images can be
// expected to give equal vectors. The top byte of the generator's state is used because its low
// bits repeat after a short cycle.
std::vector<uint8_t> pattern(uint32_t w, uint32_t h, uint8_t seed) {
  std::vector<uint8_t> p(size_t(w) * h * 3);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : p) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return p;
}

// The fatal message of a run that exits on start-up or on its input.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};
// The order matters. Closing the input lets the program end, its output is read before waiting
// because a full pipe would block it short of its exit, and its error text is complete only after
// the wait.
Outcome finish(HelperRun& r) {
  r.close_input();
  Outcome o;
  o.out = r.rest();
  o.status = r.wait();
  o.err = r.err();
  return o;
}
Outcome start_only(const std::vector<std::string>& args) {
  HelperRun r(args);
  return finish(r);
}

TEST(DescribeProgram, CommandLineMistakesAreFatalWithTheirMessage) {
  NEED_HELPER();
  const std::string usage =
      "kavro-describe: usage: kavro-describe --text <model.gguf> [--vision <mmproj.gguf>] [--image-tokens 140] "
      "[--cpu]\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Arguments are judged from left to right before the check for a missing model: "model.gguf"
  // alone is an unknown argument, not a usage error. An option takes the next argument as its
  // value whatever it looks like, so "--text --cpu" tries to load a model named --cpu.
  const std::vector<Case> cases = {
      {{}, usage},
      {{"--vision", kVision}, usage},
      {{"--text", ""}, usage},
      {{"--text", kText, "--text", ""}, usage},  // a later occurrence replaces an earlier one
      {{"--image-tokens", "5"}, usage},          // the usage comes before the range check
      {{"--text"}, "kavro-describe: --text needs a value\n"},
      {{"--text", kText, "--vision"}, "kavro-describe: --vision needs a value\n"},
      {{"--text", kText, "--image-tokens"}, "kavro-describe: --image-tokens needs a value\n"},
      {{"--text", kText, "--verbose"}, "kavro-describe: unknown argument --verbose\n"},
      {{"model.gguf"}, "kavro-describe: unknown argument model.gguf\n"},
      {{"--text", "--cpu"}, "kavro-describe: can't load the text model --cpu\n"},
  };
  for (const auto& c : cases) {
    Outcome o = start_only(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // The library may warn before the message; the message is the last line.
    ASSERT_GE(o.err.size(), c.err.size());
    // The size check above keeps this subtraction from wrapping below zero.
    EXPECT_EQ(o.err.substr(o.err.size() - c.err.size()), c.err) << o.err;
  }
}

TEST(DescribeProgram, ImageTokenCountIsReadLikeAtoiAndBounded) {
  NEED_HELPER();
  const std::string refused = "kavro-describe: --image-tokens is out of range\n";
  // Refused values are checked before any model loads, with or without a projector.
  for (std::string v : {"15", "1121", "abc", "", "-16", "0", "99999999999999999999999", "-99999999999999999999999",
                        "4294967312", "18446744073709551632"}) {
    // The model path doesn't exist, so a range check made after loading would show the wrong
    // message. The last two values are 2^32 + 16 and 2^64 + 16, which would pass as 16 if the
    // number were cut to 32 or 64 bits.
    Outcome o = start_only({"--text", "/no/such/model.gguf", "--image-tokens", v});
    EXPECT_EQ(o.status, 1) << v;
    EXPECT_EQ(o.err, refused) << v;
  }
  // Both bounds, 16 and 1120, are allowed. "0016" is read as decimal 16; as octal it would be 14
  // and refused.
  for (std::string v : {"16", "1120", "140", " 140", "+140", "140abc", "0016"}) {
    HelperRun r({"--text", kText, "--vision", kVision, "--image-tokens", v});
    EXPECT_EQ(r.line(), "ready 768 vision=1 gpu=0") << v;
    EXPECT_EQ(finish(r).status, 0) << v;
  }
}

TEST(DescribeProgram, NumbersAreReadWithoutOverflow) {
  using kavro_describe::read_leading_number;
  EXPECT_EQ(read_leading_number("140"), 140);
  EXPECT_EQ(read_leading_number("  \t+16x"), 16);
  EXPECT_EQ(read_leading_number("-1120"), -1120);
  EXPECT_EQ(read_leading_number("abc"), 0);
  // A blank between the sign and the digits ends the number before it has begun.
  EXPECT_EQ(read_leading_number("- 5"), 0);
  EXPECT_EQ(read_leading_number("9223372036854775807"), INT64_MAX);
  // Values beyond 64 bits stop at the nearest limit instead of wrapping, so a later range check
  // still refuses them.
  EXPECT_EQ(read_leading_number("9223372036854775808140"), INT64_MAX);
  EXPECT_EQ(read_leading_number("-9223372036854775809"), INT64_MIN);

  using kavro_describe::parse_header;
  using kavro_describe::RequestKind;
  // Passes the length along with the text, newline included, as a header comes off the pipe.
  auto header = [](const std::string& s) { return parse_header(s.data(), s.size()); };
  EXPECT_EQ(header("query 12\n").kind, RequestKind::Query);
  EXPECT_EQ(header("query 12\n").length, 12u);
  // The blank before the number may be missing, and whatever follows the number is ignored.
  EXPECT_EQ(header("query12 trailing\n").length, 12u);
  EXPECT_EQ(header("image 3 4 and more\n").kind, RequestKind::Image);
  EXPECT_EQ(header("image 3 4\n").height, 4u);
  // Both sides are required; a header lacking a number is an unknown request, not one with a zero
  // size.
  EXPECT_EQ(header("image 3\n").kind, RequestKind::Unknown);
  EXPECT_EQ(header("query\n").kind, RequestKind::Unknown);
  EXPECT_EQ(header("vector 3\n").kind, RequestKind::Unknown);
  // A side beyond 32 bits stays huge instead of wrapping to a small size.
  EXPECT_EQ(header("image 4294967297 1\n").width, UINT32_MAX);
  // 16384 is the longest text accepted, so both an overflowing and a negative length have to come
  // out above it to be refused.
  EXPECT_GT(header("query 99999999999999999999999\n").length, 16384u);
  EXPECT_GT(header("query -1\n").length, 16384u);
}

TEST(DescribeProgram, ReadyLineReportsWidthVisionAndGpu) {
  NEED_HELPER();
  {
    HelperRun r({"--text", kText});
    EXPECT_EQ(r.line(), "ready 768 vision=0 gpu=0");
    EXPECT_EQ(finish(r).status, 0);
  }
  {
    // The options may come in any order.
    HelperRun r({"--vision", kVision, "--text", kText, "--cpu"});
    EXPECT_EQ(r.line(), "ready 768 vision=1 gpu=0");
    Outcome o = finish(r);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");  // nothing after the ready line without a request
  }
}

TEST(DescribeProgram, ModelsThatDoNotLoadAreFatal) {
  NEED_HELPER();
  Outcome o = start_only({"--text", "/no/such/model.gguf"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.ends_with("kavro-describe: can't load the text model /no/such/model.gguf\n")) << o.err;

  // A projector of another width than the text model is refused.
  o = start_only({"--text", kText, "--vision", kNarrowVision});
  EXPECT_EQ(o.status, 1);
  // The text model is fine here, yet no ready line appears: the program reports ready only after
  // both models have loaded.
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.ends_with("kavro-describe: can't load the vision model " + kNarrowVision + "\n")) << o.err;

  o = start_only({"--text", kText, "--vision", "/no/such/mmproj.gguf"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.ends_with("kavro-describe: can't load the vision model /no/such/mmproj.gguf\n")) << o.err;
}

TEST(DescribeProgram, QueriesGiveUnitVectorsTakenWholeByLength) {
  NEED_HELPER();
  HelperRun r({"--text", kText});
  ASSERT_EQ(r.line(), "ready 768 vision=0 gpu=0");
  std::vector<float> empty = r.query("");
  std::vector<float> red = r.query("red car");
  std::vector<float> again = r.query("red car");
  // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
  // would stop at "red".
  std::vector<float> with_nul = r.query(std::string("red\0car", 7));
  std::vector<float> with_newline = r.query("red\ncar");
  std::vector<float> red_only = r.query("red");
  for (const auto* v : {&empty, &red, &with_nul, &with_newline, &red_only}) {
    // Asserted first, since an error reply gives an empty vector whose square sum says nothing
    // about the model.
    ASSERT_EQ(v->size(), 768u);
    EXPECT_NEAR(square_sum(*v), 1.0, 1e-5);
  }
  // Same text, same vector; the bytes after a NUL or a newline count.
  EXPECT_EQ(red, again);
  EXPECT_NE(with_nul, red_only);
  EXPECT_NE(with_newline, red_only);
  EXPECT_NE(with_nul, with_newline);
  EXPECT_NE(empty, red);
  // Every reply was exactly its 4 x 768 bytes: nothing is left over.
  Outcome o = finish(r);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.status, 0);
}

TEST(DescribeProgram, QueryLengthLimits) {
  NEED_HELPER();
  {
    HelperRun r({"--text", kText});
    ASSERT_EQ(r.line(), "ready 768 vision=0 gpu=0");
    // 16384 bytes are read whole; this text gives more tokens than one pass takes.
    std::string error;
    // Unlike a length above the limit, this is an error reply: the text has been read in full and
    // the program goes on.
    EXPECT_TRUE(r.query(std::string(16384, 'x'), &error).empty());
    EXPECT_EQ(error, "error the search is too long");
    // The next request is read in step.
    EXPECT_EQ(r.query("sea").size(), 768u);
    EXPECT_EQ(finish(r).status, 0);
  }
  {
    HelperRun r({"--text", kText});
    ASSERT_EQ(r.line(), "ready 768 vision=0 gpu=0");
    // Fatal before any text is read: the input stays open and the program ends anyway.
    r.send("query 16385\n");
    EXPECT_EQ(r.rest(), "");
    // The input was never closed, so this exit comes from the refused length and not from an end
    // of input.
    EXPECT_EQ(r.wait(), 1);
    EXPECT_TRUE(r.err().ends_with("kavro-describe: search is too long\n")) << r.err();
  }
}

TEST(DescribeProgram, ImagesGiveUnitVectorsOfTokensAndImageRowsInOnePass) {
  NEED_HELPER();
  HelperRun r({"--text", kText, "--vision", kVision, "--image-tokens", "140"});
  ASSERT_EQ(r.line(), "ready 768 vision=1 gpu=0");
  std::vector<float> a = r.image(64, 48, pattern(64, 48, 1));
  std::vector<float> b = r.image(64, 48, pattern(64, 48, 2));
  std::vector<float> a_again = r.image(64, 48, pattern(64, 48, 1));
  std::vector<float> tiny = r.image(1, 1, {200, 10, 30});
  // An empty search serves as a vector without any image in it, to compare with a.
  std::vector<float> text = r.query("");
  for (const auto* v : {&a, &b, &tiny}) {
    ASSERT_EQ(v->size(), 768u);
    EXPECT_NEAR(square_sum(*v), 1.0, 1e-5);
  }
  EXPECT_EQ(a, a_again);
  // The image rows reach the pooled vector (a pass that dropped them would
  // give every image the vector of its marker tokens alone).
  EXPECT_NE(a, b);
  EXPECT_NE(a, tiny);
  EXPECT_NE(a, text);
  Outcome o = finish(r);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.status, 0);
}

TEST(DescribeProgram, LargestImageIsAccepted) {
  NEED_HELPER();
  HelperRun r({"--text", kText, "--vision", kVision});
  ASSERT_EQ(r.line(), "ready 768 vision=1 gpu=0");
  // 8192 is the largest side allowed, so this sends 8192 x 8192 x 3 = 201326592 bytes through the
  // pipe, far more than it holds at once; the program has to keep reading while the test writes.
  std::vector<float> v = r.image(8192, 8192, std::vector<uint8_t>(size_t(8192) * 8192 * 3, 90));
  ASSERT_EQ(v.size(), 768u);
  EXPECT_NEAR(square_sum(v), 1.0, 1e-5);
  EXPECT_EQ(finish(r).status, 0);
}

TEST(DescribeProgram, ImageSidesOutOfRangeAreFatal) {
  NEED_HELPER();
  // Only the header is sent, so the refusal can't depend on any pixels. The last width is 2^32 +
  // 1, which would pass as 1 if it wrapped.
  for (std::string h : {"image 0 5\n", "image 5 0\n", "image 8193 1\n", "image 1 8193\n", "image 4294967297 1\n"}) {
    HelperRun r({"--text", kText, "--vision", kVision});
    ASSERT_EQ(r.line(), "ready 768 vision=1 gpu=0");
    r.send(h);
    EXPECT_EQ(r.rest(), "") << h;
    EXPECT_EQ(r.wait(), 1) << h;
    EXPECT_TRUE(r.err().ends_with("kavro-describe: image size is out of range\n")) << h << r.err();
  }
}

TEST(DescribeProgram, ImageWithoutProjectorIsConsumedAndRefused) {
  NEED_HELPER();
  HelperRun r({"--text", kText});
  ASSERT_EQ(r.line(), "ready 768 vision=0 gpu=0");
  std::vector<float> first = r.query("dog");
  std::string error;
  EXPECT_TRUE(r.image(32, 32, pattern(32, 32, 3), &error).empty());
  EXPECT_EQ(error, "error no vision model loaded");
  // The 3072 pixel bytes were consumed before the refusal; had they been left in the pipe, they
  // would be read as the next header. The equal vector shows that the session is still in step.
  EXPECT_EQ(r.query("dog"), first);
  Outcome o = finish(r);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
}

TEST(DescribeProgram, HeaderLengthLimit) {
  NEED_HELPER();
  {
    HelperRun r({"--text", kText});
    ASSERT_EQ(r.line(), "ready 768 vision=0 gpu=0");
    std::string h = "query 3";
    // "query 3" has 7 bytes, so 247 blanks fill it up to 254; the blanks behind the number don't
    // change the length read from it.
    h += std::string(254 - h.size(), ' ') + "\n";  // 254 bytes and the newline
    ASSERT_EQ(h.size(), 255u);
    r.send(h + "cat");
    EXPECT_EQ(r.vector().size(), 768u);
    EXPECT_EQ(finish(r).status, 0);
  }
  {
    HelperRun r({"--text", kText});
    ASSERT_EQ(r.line(), "ready 768 vision=0 gpu=0");
    std::string h = "query 3";
    // One blank more than above, 248, makes 256 bytes with the newline, which is the first length
    // refused.
    h += std::string(255 - h.size(), ' ') + "\n";  // 255 bytes before the newline
    r.send(h + "cat");
    EXPECT_EQ(r.rest(), "");
    EXPECT_EQ(r.wait(), 1);
    EXPECT_TRUE(r.err().ends_with("kavro-describe: request header is too long\n")) << r.err();
  }
}

TEST(DescribeProgram, InputEndingMidRequestIsFatal) {
  NEED_HELPER();
  struct Case {
    std::string input;
    std::string err;
  };
  // A header cut off before its newline gets the same message as one that is too long. The other
  // short inputs miss their announced size: 2 of 5 text bytes, and 11 of the 2 x 2 x 3 = 12 pixel
  // bytes.
  const std::vector<Case> cases = {
      {"query 3", "kavro-describe: request header is too long\n"},
      {"query 5\nab", "kavro-describe: search text ended early\n"},
      {"image 2 2\n" + std::string(11, 'p'), "kavro-describe: image pixels ended early\n"},
      {"hello\n", "kavro-describe: unknown request\n"},
  };
  for (const auto& c : cases) {
    HelperRun r({"--text", kText, "--vision", kVision});
    ASSERT_EQ(r.line(), "ready 768 vision=1 gpu=0");
    r.send(c.input);
    // Closing the input is what turns a request still waiting for bytes into one that ended early.
    Outcome o = finish(r);
    EXPECT_EQ(o.status, 1) << c.input;
    EXPECT_EQ(o.out, "") << c.input;
    EXPECT_TRUE(o.err.ends_with(c.err)) << c.input << o.err;
  }
  // Input ending right after a reply is the normal end.
  HelperRun r({"--text", kText});
  ASSERT_EQ(r.line(), "ready 768 vision=0 gpu=0");
  EXPECT_EQ(r.query("sun").size(), 768u);
  Outcome o = finish(r);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
}

}  // namespace
