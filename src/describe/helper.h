// The main program's side of the helper program kavro-describe: starting it
// with its arguments and three pipes, checking its ready line, one request at a
// time, keeping the last line of its standard error for messages, stopping it.
//
// Thread-safety: a Helper is used by one thread at a time. Its one other
// thread drains the helper's standard error and touches only the shared tail.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "describe/embedder.h"
#include "util/env.h"
#include "util/result.h"

namespace kavro::describe {

// The last non-blank line of the helper's standard error, and whether the
// stream has ended (the reader has read all of it).
struct StderrTail {
  std::mutex mutex;
  std::condition_variable changed;
  std::string line;
  bool ended = false;
};

// How long the client waits for the helper, and what else ends a wait.
struct HelperLimits {
  // The ready line: generous, since the model loads from disk first.
  std::chrono::milliseconds ready = std::chrono::minutes(3);
  // One whole request: writing it and reading its answer.
  std::chrono::milliseconds answer = std::chrono::minutes(1);
  // When set (the shared stop flag), a wait ends soon after it turns true.
  const std::atomic<bool>* cancel = nullptr;
  // The clock of the wait for a released helper to end before it is killed;
  // the process's own when null.
  util::env::Env* release_clock = nullptr;
};

// The reason of a wait that the cancel flag ended.
inline constexpr const char* kHelperStopped = "it was stopped";

// The reader over the helper's standard output and the writer to its input.
// Every wait is bounded by the limits: a helper that hangs is given up on.
class Protocol {
 public:
  Protocol(int from_helper, int to_helper, HelperLimits limits = {});
  ~Protocol();
  Protocol(const Protocol&) = delete;
  Protocol& operator=(const Protocol&) = delete;

  // One answer line without its trailing white space, waiting at most
  // `limit`. Failure: the reason ("it quit" when the helper closed its
  // output, "it did not answer within {} s", "it was stopped").
  Result<std::string> line(std::chrono::milliseconds limit);
  Result<std::string> line() { return line(limits_.answer); }
  // Writes the header and the payload and reads the answer, within the answer limit.
  HelperAnswer send(std::string_view header, const uint8_t* payload, size_t size);
  void close_writer();
  const HelperLimits& limits() const { return limits_; }

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  Result<std::string> line_until(Deadline deadline, std::chrono::milliseconds limit);
  // Failure: the reason, as for line().
  Status read_exact(uint8_t* into, size_t size, Deadline deadline, std::chrono::milliseconds limit);
  Status write_all(const void* data, size_t size, Deadline deadline, std::chrono::milliseconds limit);
  // Reads more into the buffer: false at the end of the stream.
  Result<bool> fill(Deadline deadline, std::chrono::milliseconds limit);
  // Waits until `fd` is ready for `events`, the deadline passes or the cancel flag is set.
  Status wait_for(int fd, short events, Deadline deadline, std::chrono::milliseconds limit);

  int in_ = -1;
  int out_ = -1;
  HelperLimits limits_;
  // The last wait ended at its deadline.
  bool timed_out_ = false;
  char buf_[8192];
  size_t pos_ = 0;
  size_t len_ = 0;
};

class Helper : public Embedder {
 public:
  // Starts `program` with the text model and, when given, the vision
  // projector, and waits for its ready line. Failure: "Could not start the
  // description model: {}", "Could not start the description model." or "The
  // description model could not start: {}".
  static Result<std::unique_ptr<Helper>> start(const std::filesystem::path& program,
                                               const std::filesystem::path& text_model,
                                               const std::optional<std::filesystem::path>& projector,
                                               HelperLimits limits = {});
  // Stops the helper: closes its input, gives it 3 s to end, then kills it.
  ~Helper() override;
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  HelperAnswer image(const imaging::RgbImage& image) override;
  Protocol& protocol() { return protocol_; }

 private:
  Helper(pid_t child, int from_helper, int to_helper, std::shared_ptr<StderrTail> tail, HelperLimits limits)
      : child_(child), protocol_(from_helper, to_helper, limits), tail_(std::move(tail)) {}

  pid_t child_;
  bool reaped_ = false;
  Protocol protocol_;
  std::shared_ptr<StderrTail> tail_;
};

}  // namespace kavro::describe
