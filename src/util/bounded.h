// Slow file-system work under a deadline: the work runs on a thread of its
// own and the caller waits for it only until the Env's clock reaches the
// deadline, so a volume that hangs (a dead network share) costs the caller
// that long and never a blocked worker. A thread that is still stuck is left
// to end by itself; its late answer is dropped, unless the caller started it
// as a Pending and waits for that answer too. Pending is also how several
// probes run at once against one deadline.
//
// Thread-safety: the work must own (or share) everything it touches, since it
// may outlive the call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "util/env.h"

namespace kavro::util::bounded {

// Tells the waiting caller that the work moved on (for run_while_moving).
using Step = std::function<void()>;

namespace detail {

template <class T>
struct Slot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> answer;
  std::exception_ptr fault;
  bool done = false;
  uint64_t steps = 0;
  util::env::Env::Clock::time_point last_step{};  // when the latest step was taken
};

// The deadline is `first`; when `quiet` is set, every step moves it to the
// time of that step plus `quiet`.
template <class T, class F>
std::optional<T> run(const std::shared_ptr<util::env::Env>& env, util::env::Env::Clock::time_point first,
                     std::optional<util::env::Env::Clock::duration> quiet, F work) {
  auto slot = std::make_shared<Slot<T>>();
  std::thread([slot, env, work = std::move(work)]() mutable {
    struct Done {
      Slot<T>& s;
      ~Done() {
        std::lock_guard lock(s.mutex);
        s.done = true;
        s.cv.notify_all();
      }
    } done{*slot};
    Step step = [slot, env] {
      auto at = env->now();
      std::lock_guard lock(slot->mutex);
      ++slot->steps;
      slot->last_step = at;
      slot->cv.notify_all();
    };
    try {
      T answer = work(step);
      std::lock_guard lock(slot->mutex);
      slot->answer.emplace(std::move(answer));
    } catch (...) {
      std::lock_guard lock(slot->mutex);
      slot->fault = std::current_exception();
    }
  }).detach();

  std::unique_lock lock(slot->mutex);
  auto deadline = first;
  uint64_t seen = 0;
  for (;;) {
    env->wait_until(lock, slot->cv, deadline, [&] { return slot->done || (quiet && slot->steps != seen); });
    if (slot->done) break;
    if (!quiet || slot->steps == seen) return std::nullopt;
    seen = slot->steps;
    deadline = slot->last_step + *quiet;
  }
  if (slot->fault) std::rethrow_exception(slot->fault);
  return std::move(slot->answer);
}

}  // namespace detail

// Work started on a thread of its own (start), awaited later: against a
// deadline, and, when the caller still wants it, for its late answer.
template <class T>
class Pending {
 public:
  // The answer, if the work gave one by `deadline` of the Env's clock; a
  // fault of the work is rethrown here.
  std::optional<T> await_until(util::env::Env::Clock::time_point deadline) const {
    std::unique_lock lock(slot_->mutex);
    env_->wait_until(lock, slot_->cv, deadline, [&] { return slot_->done; });
    return take(lock);
  }
  // The answer, waiting as long as the work takes; none when it ended
  // without one.
  std::optional<T> await() const {
    std::unique_lock lock(slot_->mutex);
    slot_->cv.wait(lock, [&] { return slot_->done; });
    return take(lock);
  }

 private:
  template <class U, class F>
  friend Pending<U> start(std::shared_ptr<util::env::Env> env, F work);
  Pending(std::shared_ptr<util::env::Env> env, std::shared_ptr<detail::Slot<T>> slot)
      : env_(std::move(env)), slot_(std::move(slot)) {}
  std::optional<T> take(std::unique_lock<std::mutex>&) const {
    if (slot_->fault) std::rethrow_exception(slot_->fault);
    return slot_->answer;
  }

  std::shared_ptr<util::env::Env> env_;
  std::shared_ptr<detail::Slot<T>> slot_;
};

// Starts work() on a thread of its own. Throws std::system_error when the
// system gives no thread.
template <class T, class F>
Pending<T> start(std::shared_ptr<util::env::Env> env, F work) {
  auto slot = std::make_shared<detail::Slot<T>>();
  std::thread([slot, work = std::move(work)]() mutable {
    try {
      T answer = work();
      std::lock_guard lock(slot->mutex);
      slot->answer.emplace(std::move(answer));
    } catch (...) {
      std::lock_guard lock(slot->mutex);
      slot->fault = std::current_exception();
    }
    std::lock_guard lock(slot->mutex);
    slot->done = true;
    slot->cv.notify_all();
  }).detach();
  return Pending<T>(std::move(env), std::move(slot));
}

// Runs work(step) until `deadline` of the Env's clock; nullopt when it has not
// answered by then. A fault of the work is rethrown here.
template <class T, class F>
std::optional<T> run_until(const std::shared_ptr<util::env::Env>& env, util::env::Env::Clock::time_point deadline, F work) {
  return detail::run<T>(env, deadline, std::nullopt, std::move(work));
}

// Runs work(step) for as long as it keeps moving: nullopt once `quiet` of the
// Env's clock passed without an answer or a step. For long walks whose every
// single look must answer in time, but whose whole may take longer.
template <class T, class F>
std::optional<T> run_while_moving(const std::shared_ptr<util::env::Env>& env, util::env::Env::Clock::duration quiet, F work) {
  return detail::run<T>(env, env->now() + quiet, quiet, std::move(work));
}

}  // namespace kavro::util::bounded
