#include "util/idle.h"

#include <system_error>
#include <thread>
#include <utility>

namespace kavro::util::idle {

IdleRelease::IdleRelease(Clock::duration after, std::function<bool()> release, std::shared_ptr<env::Env> env)
    : after_(after), release_(std::move(release)), env_(env ? std::move(env) : env::default_env()) {}

IdleRelease::~IdleRelease() {
  std::unique_lock lock(watch_->mutex);
  watch_->closed = true;
  watch_->moved.notify_all();
  // A release under way on another thread ends first; one that let go of
  // the owner itself runs this on the watch's own thread.
  if (watch_->releasing && watch_->thread != std::this_thread::get_id())
    watch_->moved.wait(lock, [&] { return !watch_->releasing; });
}

bool IdleRelease::watching() const {
  std::lock_guard lock(watch_->mutex);
  return watch_->running;
}

void IdleRelease::used() {
  std::lock_guard lock(watch_->mutex);
  Watch& w = *watch_;
  w.due = env_->now() + after_;
  if (w.running) {
    w.moved.notify_all();
    return;
  }
  // The thread keeps its own handles: it may wait on after the object is
  // gone, until it sees `closed`.
  try {
    std::thread([w = watch_, release = release_, env = env_, after = after_] {
      std::unique_lock lock(w->mutex);
      w->thread = std::this_thread::get_id();
      for (;;) {
        const auto due = w->due;
        if (env->wait_until(lock, w->moved, due, [&] { return w->closed || w->due != due; })) {
          if (w->closed) break;
          continue;  // used meanwhile: wait for the new time
        }
        w->releasing = true;
        lock.unlock();
        const bool kept = release();
        lock.lock();
        w->releasing = false;
        w->moved.notify_all();
        if (w->closed) break;
        if (w->due != due) continue;
        if (!kept) break;
        w->due = due + after;
      }
      w->running = false;
    }).detach();
    w.running = true;
  } catch (const std::system_error&) {
    // No thread to spare: the next use tries again.
  }
}

}  // namespace kavro::util::idle
