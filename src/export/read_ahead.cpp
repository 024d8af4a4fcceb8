#include "export/read_ahead.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <variant>

#include "export/crc32.h"

namespace kavro::exporting {

// Everything both threads touch; the reading thread keeps it alive for as
// long as it runs, also after the reader is gone.
struct ReadAhead::Shared {
  struct Event {
    std::variant<Opening, Read, std::exception_ptr> what;
    int slot = -1;  // the buffer a Data read fills
  };

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Event> events;
  std::vector<std::unique_ptr<char[]>> buffers;
  std::vector<int> free;
  bool quit = false;     // the reader is gone or done with
  bool in_file = false;  // the thread is inside a file operation
  bool ended = false;    // the thread has nothing more to send

  void push(Event e) {
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    }
    cv.notify_all();
  }

  // A free buffer, or -1 when the thread is to stop. Marks the thread as
  // about to work on a file.
  int take_buffer() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return quit || !free.empty(); });
    if (quit) return -1;
    int slot = free.back();
    free.pop_back();
    in_file = true;
    return slot;
  }

  void give_back(int slot) {
    {
      std::lock_guard lock(mutex);
      free.push_back(slot);
    }
    cv.notify_all();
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

void read_all(ReadAhead::Shared& s, env::Env& env, const std::vector<std::filesystem::path>& paths,
              const std::atomic<bool>& cancel, size_t buffer_size) {
  using Read = ReadAhead::Read;
  for (const auto& path : paths) {
    if (!s.enter_file()) return;
    ReadAhead::Opening opening;
    auto file = env.open_readable(path, opening.error);
    if (file) opening.error = file->status(opening.status);
    s.leave_file();
    const bool readable = file && !opening.error;
    s.push({opening});
    if (!readable) continue;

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

ReadAhead::ReadAhead(std::shared_ptr<env::Env> env, std::vector<std::filesystem::path> paths,
                     std::shared_ptr<const std::atomic<bool>> cancel, size_t buffers, size_t buffer_size)
    : shared_(std::make_shared<Shared>()) {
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
    s->cv.notify_all();
  });
}

ReadAhead::~ReadAhead() {
  bool wait;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->quit = true;
    wait = !shared_->in_file;
  }
  shared_->cv.notify_all();
  // Not in a file operation, the thread sees `quit` at once and ends.
  if (wait)
    thread_.join();
  else
    thread_.detach();
}

namespace {

template <typename T>
T take(ReadAhead::Shared& s, int& held) {
  std::unique_lock lock(s.mutex);
  // The buffer of the last Data read is free again now.
  if (held >= 0) {
    s.free.push_back(held);
    held = -1;
    s.cv.notify_all();
  }
  s.cv.wait(lock, [&] { return !s.events.empty() || s.ended; });
  if (s.events.empty()) throw std::runtime_error("the originals stopped being read before the end");
  auto e = std::move(s.events.front());
  s.events.pop_front();
  lock.unlock();
  if (auto* error = std::get_if<std::exception_ptr>(&e.what)) std::rethrow_exception(*error);
  auto* value = std::get_if<T>(&e.what);
  if (!value) throw std::logic_error("the originals were read out of step");
  held = e.slot;
  return std::move(*value);
}

}  // namespace

ReadAhead::Opening ReadAhead::open_next() { return take<Opening>(*shared_, held_); }

ReadAhead::Read ReadAhead::next() { return take<Read>(*shared_, held_); }

}  // namespace kavro::exporting
