#include "describe/helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "util/process.h"
#include "util/text.h"

namespace kavro::describe {

namespace {

constexpr const char* kQuit = "it quit";

std::string system_error(int err) { return std::strerror(err); }

std::string answered(std::string_view line) { return "it answered \u201c" + std::string(line) + "\u201d"; }

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed_end(std::string s) {
  while (!s.empty() && is_blank(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// Bytes kept of one line of the helper's standard error; the rest of a longer
// line is read and dropped.
constexpr size_t kMaxStderrLine = 8192;

// The line as it is kept in the tail, or nothing for a line that is not kept:
// one without a character other than white space, or one of nothing but the
// dots the library prints while it loads a model. Dots that lead a message
// (the loader's progress, cut short by the message) are not part of it. Bytes
// that are not UTF-8 are replaced, never a reason to drop the line.
std::optional<std::string> tail_line(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  size_t start = 0;
  bool dots = false;
  for (; start < raw.size(); ++start) {
    const auto c = static_cast<unsigned char>(raw[start]);
    if (c == '.') dots = true;
    else if (!is_blank(c)) break;
  }
  if (start == raw.size()) return std::nullopt;
  if (dots) raw.remove_prefix(start);
  return util::text::lossy_utf8(raw);
}

// The helper's standard error, line by line, into the tail, until the stream
// ends: the pipe is drained for as long as the helper runs, so that it never
// blocks on a full pipe nor dies on a closed one.
void drain_stderr(int fd, std::shared_ptr<StderrTail> tail) {
  char buf[8192];
  std::string line;
  auto take = [&tail](std::string_view l) {
    auto kept = tail_line(l);
    if (!kept) return;
    std::lock_guard lock(tail->mutex);
    tail->line = std::move(*kept);
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        take(line);
        line.clear();
      } else if (line.size() < kMaxStderrLine) {
        line.push_back(buf[i]);
      }
    }
  }
  if (!line.empty()) take(line);
  ::close(fd);
  {
    std::lock_guard lock(tail->mutex);
    tail->ended = true;
  }
  tail->changed.notify_all();
}

// "ready " and a whole decimal number equal to the vector size, up to the
// first blank; the rest of the line is the helper's own business.
bool is_ready(std::string_view line) {
  constexpr std::string_view word = "ready ";
  if (line.substr(0, word.size()) != word) return false;
  std::string_view n = line.substr(word.size());
  n = n.substr(0, n.find(' '));
  if (!n.empty() && n.front() == '+') n.remove_prefix(1);
  if (n.empty()) return false;
  for (char c : n)
    if (c < '0' || c > '9') return false;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), value);
  return ec == std::errc() && end == n.data() + n.size() && value == kVectorSize;
}

// Waits for the child to end, checking every 20 ms for up to `grace` on
// `given` (the process's clock when null), then kills it and waits for it.
void reap(pid_t child, std::chrono::milliseconds grace, util::env::Env* given) {
  util::env::Env& clock = given ? *given : *util::env::default_env();
  const auto deadline = clock.now() + grace;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child || (r < 0 && errno != EINTR)) return;  // ended, or no longer ours to wait for
    if (clock.now() >= deadline) break;
    clock.sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Protocol::Protocol(int from_helper, int to_helper, HelperLimits limits)
    : in_(from_helper), out_(to_helper), limits_(limits) {
  // Our end of the helper's input never blocks: a helper that stops reading
  // must not hold a write past the answer limit.
  if (out_ >= 0) ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
}

Status Protocol::wait_for(int fd, short events, Deadline deadline, std::chrono::milliseconds limit) {
  using namespace std::chrono;
  for (;;) {
    if (limits_.cancel && limits_.cancel->load()) return fail(kHelperStopped);
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left <= milliseconds(0)) {
      timed_out_ = true;
      auto seconds = duration_cast<std::chrono::seconds>(limit + milliseconds(999)).count();
      return fail("it did not answer within " + std::to_string(seconds) + " s");
    }
    // Short slices, so that the cancel flag is seen soon after it is set.
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(system_error(errno));
    if (r > 0) return {};
  }
}

Protocol::~Protocol() {
  close_writer();
  if (in_ >= 0) ::close(in_);
}

void Protocol::close_writer() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

Result<bool> Protocol::fill(Deadline deadline, std::chrono::milliseconds limit) {
  KAVRO_TRY(wait_for(in_, POLLIN, deadline, limit));
  for (;;) {
    ssize_t n = ::read(in_, buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error(errno));
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return n > 0;
  }
}

Result<std::string> Protocol::line(std::chrono::milliseconds limit) {
  return line_until(std::chrono::steady_clock::now() + limit, limit);
}

Result<std::string> Protocol::line_until(Deadline deadline, std::chrono::milliseconds limit) {
  std::string out;
  for (;;) {
    if (pos_ == len_) {
      KAVRO_ASSIGN_OR_RETURN(bool more, fill(deadline, limit));
      if (!more) break;
    }
    const char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
    out.append(start, take);
    pos_ += take;
    if (nl) break;
  }
  if (out.empty()) return fail(kQuit);
  if (!util::text::is_valid_utf8(out)) return fail("the answer is not valid UTF-8");
  return trimmed_end(std::move(out));
}

Status Protocol::read_exact(uint8_t* into, size_t size, Deadline deadline, std::chrono::milliseconds limit) {
  while (size > 0) {
    if (pos_ == len_) {
      KAVRO_ASSIGN_OR_RETURN(bool more, fill(deadline, limit));
      if (!more) return fail(kQuit);
    }
    size_t take = std::min(size, len_ - pos_);
    std::memcpy(into, buf_ + pos_, take);
    pos_ += take;
    into += take;
    size -= take;
  }
  return {};
}

Status Protocol::write_all(const void* data, size_t n, Deadline deadline, std::chrono::milliseconds limit) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(out_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      KAVRO_TRY(wait_for(out_, POLLOUT, deadline, limit));
      continue;
    }
    if (w < 0) return fail(system_error(errno));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

HelperAnswer Protocol::send(std::string_view header, const uint8_t* payload, size_t size) {
  if (out_ < 0) return Broken{"it was closed"};
  timed_out_ = false;
  auto broken = [this](std::string reason) { return Broken{std::move(reason), timed_out_}; };
  const auto limit = limits_.answer;
  const Deadline deadline = std::chrono::steady_clock::now() + limit;
  if (auto w = write_all(header.data(), header.size(), deadline, limit); !w.ok()) return broken(w.error());
  if (auto w = write_all(payload, size, deadline, limit); !w.ok()) return broken(w.error());
  auto l = line_until(deadline, limit);
  if (!l.ok()) return broken(l.error());
  if (l->size() >= 6 && l->compare(0, 6, "error ") == 0) return ModelError{l->substr(6)};
  if (*l == "vector " + std::to_string(kVectorSize)) {
    std::vector<uint8_t> bytes(kVectorSize * 4);
    if (auto r = read_exact(bytes.data(), bytes.size(), deadline, limit); !r.ok()) return broken(r.error());
    Vector v;
    v.values.resize(kVectorSize);
    for (size_t i = 0; i < kVectorSize; ++i) {
      uint32_t bits = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 | uint32_t(bytes[4 * i + 2]) << 16 |
                      uint32_t(bytes[4 * i + 3]) << 24;
      std::memcpy(&v.values[i], &bits, 4);
    }
    return v;
  }
  return Broken{answered(*l)};
}

Result<std::unique_ptr<Helper>> Helper::start(const std::filesystem::path& program,
                                              const std::filesystem::path& text_model,
                                              const std::optional<std::filesystem::path>& projector,
                                              HelperLimits limits) {
  constexpr std::string_view cannot = "Could not start the description model: {}";
  // A helper that quits mid-request must give a write error, not end us.
  static const bool sigpipe_ignored = [] {
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;

  std::vector<std::string> args = {program.string(), "--text", text_model.string()};
  if (projector) args.insert(args.end(), {"--vision", projector->string(), "--image-tokens", "140"});
  // The library's worker threads meet at a barrier after every step of a
  // model. Spinning there is only a gain on idle cores: beside a scan, the
  // face pass or any other load, a spinning team waits for its descheduled
  // members and one query takes a hundred times its work. They sleep instead,
  // unless the user chose a wait policy of their own.
  util::process::Spawn spawn{std::move(args), util::process::Stream::Pipe, util::process::Stream::Pipe,
                             util::process::Stream::Pipe, {"OMP_WAIT_POLICY=PASSIVE"}};
  auto started = util::process::start(spawn);
  if (!started.ok()) return fail(util::text::with_detail(cannot, started.error()));
  const pid_t pid = started->pid;

  auto tail = std::make_shared<StderrTail>();
  std::thread(drain_stderr, started->err, tail).detach();
  std::unique_ptr<Helper> helper(new Helper(pid, started->out, started->in, tail, limits));

  auto first = helper->protocol_.line(limits.ready);
  if (first.ok() && is_ready(*first)) return helper;
  std::string reason = first.ok() ? answered(*first) : first.error();
  helper->protocol_.close_writer();
  // A helper that timed out or was stopped may be hung: it is not waited for.
  bool hung = !first.ok() && first.error() != kQuit;
  reap(pid, hung ? std::chrono::milliseconds(0) : std::chrono::seconds(3), limits.release_clock);
  helper->reaped_ = true;
  {
    // The child has ended, so its standard error ends too (unless a child of
    // its own still holds it): the last lines it wrote reach the tail first.
    std::unique_lock lock(tail->mutex);
    tail->changed.wait_for(lock, std::chrono::seconds(2), [&] { return tail->ended; });
    if (!tail->line.empty()) reason += " (" + tail->line + ")";
  }
  return fail("The description model could not start: " + reason);
}

Helper::~Helper() {
  protocol_.close_writer();
  if (!reaped_) reap(child_, std::chrono::seconds(3), protocol_.limits().release_clock);
  tail_.reset();
}

HelperAnswer Helper::image(const imaging::RgbImage& image) {
  std::string header = "image " + std::to_string(image.width) + " " + std::to_string(image.height) + "\n";
  return protocol_.send(header, image.pixels.data(), image.pixels.size());
}

}  // namespace kavro::describe
