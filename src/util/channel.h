// Channel<T>: a bounded multi-producer, multi-consumer queue with close. The
// scan and the details pass connect their threads with it: senders block while
// the channel is full, receivers while it is empty, and closing wakes both.
//
// close() ends the channel for everyone: blocked senders fail, receivers drain
// what is queued and then get nothing. The channel can also count its ends:
// once every registered sender has called sender_done() it closes the same
// way, so a consumer can wait for several producers; once every registered
// receiver has called receiver_done() sends fail and the queue is dropped, so
// producers stop when nobody listens any more.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace kavro::util {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity, size_t senders = 0, size_t receivers = 0)
      : capacity_(capacity == 0 ? 1 : capacity), senders_(senders), receivers_(receivers) {}

  // Waits for room; false when the channel is closed (the value is dropped).
  bool send(T value) {
    std::unique_lock lock(mutex_);
    auto room = [&] { return closed_ || queue_.size() < capacity_; };
    if (!room()) {
      ++blocked_senders_;
      not_full_.wait(lock, room);
      --blocked_senders_;
    }
    if (closed_) return false;
    queue_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Waits for a value; nothing when the channel is closed and drained.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return v;
  }

  // Waits at most `timeout` for a value. Returns the value, or nothing with
  // `finished` telling whether the channel is finished.
  template <class Duration>
  std::optional<T> receive_for(Duration timeout, bool& finished) {
    std::unique_lock lock(mutex_);
    not_empty_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
    finished = queue_.empty() && closed_;
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return v;
  }

  // Closes for everyone: blocked senders fail, receivers drain and finish.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  // Sender bookkeeping: receivers finish once every registered sender is done.
  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void sender_done() {
    std::lock_guard lock(mutex_);
    if (senders_ > 0 && --senders_ == 0) {
      closed_ = true;
      not_full_.notify_all();
      not_empty_.notify_all();
    }
  }

  void receiver_done() {
    std::lock_guard lock(mutex_);
    if (receivers_ > 0 && --receivers_ == 0) {
      closed_ = true;
      queue_.clear();
      not_full_.notify_all();
      not_empty_.notify_all();
    }
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  size_t capacity() const { return capacity_; }
  // How many senders wait for room now.
  size_t blocked_senders() const {
    std::lock_guard lock(mutex_);
    return blocked_senders_;
  }

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> queue_;
  bool closed_ = false;
  size_t senders_;
  size_t receivers_;
  size_t blocked_senders_ = 0;
};

}  // namespace kavro::util
