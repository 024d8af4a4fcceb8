#include "exporting/read_ahead.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <variant>

#include "exporting/crc32.h"

namespace kavro::exporting {

namespace {
// How often a job waiting for the reading looks at the cancel flag.
constexpr std::chrono::milliseconds kStopCheck{50};
}  // namespace

// Everything both threads touch; the reading thread keeps it alive for as
// long as it runs, also after the reader is gone.
struct ReadAhead::Shared {
  struct Event {
    std::variant<Opening, Read, std::exception_ptr> what;
    int slot = -1;  // the buffer a Data read fills
  };

  std::mutex mutex;
  // Each side is woken only when it waits, and the reading thread, once it
  // ran out of buffers, only when half of them are free again: a wake-up
  // costs more than a buffer takes to fill.
  std::condition_variable to_reader;  // buffers came free, or quit
  std::condition_variable to_job;     // an event came, or the thread ended
  bool reader_waits = false;
  bool job_waits = false;
  size_t refill = 1;
  std::deque<Event> events;
  std::vector<std::unique_ptr<char[]>> buffers;
  std::vector<int> free;
  bool quit = false;     // the reader is gone or done with
  bool in_file = false;  // the thread is inside a file operation
  bool ended = false;    // the thread has nothing more to send
  std::shared_ptr<const std::atomic<bool>> cancel;

  void push(Event e) {
    bool wake;
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
      wake = job_waits;
    }
    if (wake) to_job.notify_one();
  }

  // A free buffer, or -1 when the thread is to stop. Marks the thread as
  // about to work on a file.
  int take_buffer() {
    std::unique_lock lock(mutex);
    if (!quit && free.empty()) {
      reader_waits = true;
      to_reader.wait(lock, [&] { return quit || free.size() >= refill; });
      reader_waits = false;
    }
    if (quit) return -1;
    int slot = free.back();
    free.pop_back();
    in_file = true;
    return slot;
  }

  // A buffer the thread took and did not fill.
  void give_back(int slot) {
    std::lock_guard lock(mutex);
    free.push_back(slot);
  }

  // Marks the start of a file operation; false when the thread is to stop.
  bool enter_file() {
    std::lock_guard lock(mutex);
    if (quit) return false;
    in_file = true;
    return true;
  }

  void leave_file() {
    std::lock_guard lock(mutex);
    in_file = false;
  }
};

namespace {

void read_all(ReadAhead::Shared& s, util::env::Env& env, const std::vector<std::filesystem::path>& paths,
              const std::atomic<bool>& cancel, size_t buffer_size) {
  using Read = ReadAhead::Read;
  for (const auto& path : paths) {
    if (!s.enter_file()) return;
    ReadAhead::Opening opening;
    if (cancel.load(std::memory_order_acquire)) {
      s.leave_file();
      opening.stopped = true;
      s.push({opening});
      return;
    }
    auto file = env.open_readable(path, opening.error);
    if (file) opening.error = file->status(opening.status);
    opening.cancelled = cancel.load(std::memory_order_acquire);
    s.leave_file();
    const bool readable = file && !opening.error;
    s.push({opening});
    if (!readable) continue;
    if (opening.cancelled) return;

    uint32_t crc = 0;
    for (;;) {
      int slot = s.take_buffer();
      if (slot < 0) return;
      char* buf = s.buffers[static_cast<size_t>(slot)].get();
      Read r;
      size_t got = 0;
      auto ec = file->read(buf, buffer_size, got);
      r.time = env.now();
      r.cancelled = cancel.load(std::memory_order_acquire);
      s.leave_file();
      if (ec == std::errc::interrupted) {
        s.give_back(slot);
        if (!r.cancelled) continue;
        r.kind = Read::Kind::Interrupted;
        s.push({r});
        return;
      }
      if (ec || got == 0) {
        s.give_back(slot);
        r.kind = ec ? Read::Kind::Failed : Read::Kind::End;
        r.error = ec;
        s.push({r});
        if (r.cancelled) return;
        break;
      }
      crc = crc32(crc, buf, got);
      r.kind = Read::Kind::Data;
      r.data = buf;
      r.size = got;
      r.crc = crc;
      s.push({r, slot});
      if (r.cancelled) return;
    }
  }
}

}  // namespace

ReadAhead::ReadAhead(std::shared_ptr<util::env::Env> env, std::vector<std::filesystem::path> paths,
                     std::shared_ptr<const std::atomic<bool>> cancel, size_t buffers, size_t buffer_size)
    : shared_(std::make_shared<Shared>()) {
  shared_->refill = std::max<size_t>(1, buffers / 2);
  shared_->cancel = cancel;
  for (size_t i = 0; i < buffers; ++i) {
    shared_->buffers.push_back(std::make_unique_for_overwrite<char[]>(buffer_size));
    shared_->free.push_back(static_cast<int>(i));
  }
  thread_ = std::thread([s = shared_, env = std::move(env), paths = std::move(paths), cancel = std::move(cancel),
                         buffer_size] {
    try {
      read_all(*s, *env, paths, *cancel, buffer_size);
    } catch (...) {
      s->push({std::current_exception()});
    }
    {
      std::lock_guard lock(s->mutex);
      s->in_file = false;
      s->ended = true;
    }
    s->to_job.notify_all();
  });
}

ReadAhead::~ReadAhead() {
  bool wait;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->quit = true;
    wait = !shared_->in_file;
  }
  shared_->to_reader.notify_all();
  // Not in a file operation, the thread sees `quit` at once and ends.
  if (wait)
    thread_.join();
  else
    thread_.detach();
}

namespace {

// The next event, or nothing when the job has to wait for the reading and
// the cancel flag is set: the reading may be stuck in a later original, and a
// stop must not wait for it.
std::optional<ReadAhead::Shared::Event> take(ReadAhead::Shared& s, int& held) {
  std::unique_lock lock(s.mutex);
  // The buffer of the last Data read is free again now.
  if (held >= 0) {
    s.free.push_back(held);
    held = -1;
    if (s.reader_waits && s.free.size() >= s.refill) s.to_reader.notify_one();
  }
  while (s.events.empty() && !s.ended) {
    if (s.cancel->load(std::memory_order_acquire)) return std::nullopt;
    s.job_waits = true;
    s.to_job.wait_for(lock, kStopCheck);
    s.job_waits = false;
  }
  if (s.events.empty()) throw std::runtime_error("the originals stopped being read before the end");
  auto e = std::move(s.events.front());
  s.events.pop_front();
  lock.unlock();
  if (auto* error = std::get_if<std::exception_ptr>(&e.what)) std::rethrow_exception(*error);
  held = e.slot;
  return e;
}

template <typename T>
T as(ReadAhead::Shared::Event&& e) {
  auto* value = std::get_if<T>(&e.what);
  if (!value) throw std::logic_error("the originals were read out of step");
  return std::move(*value);
}

}  // namespace

ReadAhead::Opening ReadAhead::open_next() {
  auto e = take(*shared_, held_);
  if (!e) {
    Opening stop;
    stop.stopped = true;
    return stop;
  }
  return as<Opening>(std::move(*e));
}

ReadAhead::Read ReadAhead::next() {
  auto e = take(*shared_, held_);
  if (!e) {
    Read stop;
    stop.kind = Read::Kind::Interrupted;
    stop.cancelled = true;
    return stop;
  }
  return as<Read>(std::move(*e));
}

}  // namespace kavro::exporting
