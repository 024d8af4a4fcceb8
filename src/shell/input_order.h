#pragma once

#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace kavro::shell {

// Keeps the keys and the mouse presses the user makes reaching the page in
// the order they were made. WebKit hands the page a key once the page has
// taken the key before it, and a mouse event once it has taken the mouse
// event before it, each on a line of its own: a page slow to draw (without a
// graphics processor every frame is drawn on the processor) can be handed a
// press before keys typed ahead of it still waiting — the press takes the
// focus from the field, the keys after it are lost and the click acts on a
// half-typed path — or a key typed just after a click before the click has
// put the focus in the field.
//
// So the window holds a key while the page has not yet said it had every
// press it was handed, a press or a release of a button while the page has
// not said it had every key, and anything that comes after a held event.
// The page says so for each key and each press it is handed (the bridge
// script); a page that says nothing (still loading, a key an input method
// kept to itself) gets what is held once `stalled()` is called.
enum class InputKind { key_press, key_release, button_press, button_release, motion };

template <typename Event>
class InputOrder {
 public:
  // Whether `event` may go to the page now; if not it is kept, to be handed
  // back by told() or stalled().
  bool offer(InputKind kind, Event event) {
    if (!held_.empty() || must_wait(kind)) {
      held_.emplace_back(kind, std::move(event));
      return false;
    }
    count(kind);
    return true;
  }

  // The page had a key press (`key`) or a button press. Answers the held
  // events that may go now, oldest first.
  std::vector<Event> told(bool key) {
    size_t& out = key ? keys_out_ : presses_out_;
    if (out > 0) --out;
    std::vector<Event> go;
    while (!held_.empty() && !must_wait(held_.front().first)) {
      count(held_.front().first);
      go.push_back(std::move(held_.front().second));
      held_.pop_front();
    }
    return go;
  }

  // The page has said nothing for a while: whatever is held goes, in order,
  // and nothing handed before is waited for any longer.
  std::vector<Event> stalled() {
    std::vector<Event> go;
    for (auto& [kind, event] : held_) go.push_back(std::move(event));
    held_.clear();
    keys_out_ = presses_out_ = 0;
    return go;
  }

  bool holding() const { return !held_.empty(); }

 private:
  static bool is_key(InputKind kind) { return kind == InputKind::key_press || kind == InputKind::key_release; }
  static bool is_button(InputKind kind) {
    return kind == InputKind::button_press || kind == InputKind::button_release;
  }
  bool must_wait(InputKind kind) const {
    return (is_key(kind) && presses_out_ > 0) || (is_button(kind) && keys_out_ > 0);
  }
  void count(InputKind kind) {
    if (kind == InputKind::key_press) ++keys_out_;
    if (kind == InputKind::button_press) ++presses_out_;
  }

  std::deque<std::pair<InputKind, Event>> held_;
  size_t keys_out_ = 0;     // keys handed on that the page has not said it had
  size_t presses_out_ = 0;  // likewise button presses
};

}  // namespace kavro::shell
