// A bounded channel between the details pass's threads. It knows how many
// senders and receivers it has: a send fails once every receiver has gone,
// and a receive ends once every sender has gone and nothing is left.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace kavro::metadata {

template <class T>
class BoundedChannel {
 public:
  BoundedChannel(size_t capacity, int senders, int receivers)
      : capacity_(capacity), senders_(senders), receivers_(receivers) {}

  // Waits for room. False when no receiver is left (the value is dropped).
  bool send(T value) {
    std::unique_lock lk(m_);
    room_.wait(lk, [&] { return receivers_ == 0 || items_.size() < capacity_; });
    if (receivers_ == 0) return false;
    items_.push_back(std::move(value));
    ready_.notify_one();
    return true;
  }

  // Waits for a value. Nothing when every sender has gone and it is empty.
  std::optional<T> recv() {
    std::unique_lock lk(m_);
    ready_.wait(lk, [&] { return !items_.empty() || senders_ == 0; });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return v;
  }

  void sender_done() {
    std::lock_guard lk(m_);
    if (--senders_ == 0) ready_.notify_all();
  }

  void receiver_done() {
    std::lock_guard lk(m_);
    if (--receivers_ == 0) {
      items_.clear();
      room_.notify_all();
    }
  }

 private:
  std::mutex m_;
  std::condition_variable ready_, room_;
  std::deque<T> items_;
  size_t capacity_;
  int senders_;
  int receivers_;
};

}  // namespace kavro::metadata
