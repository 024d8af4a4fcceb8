#include "shell/input_order.h"

#include <gtest/gtest.h>

#include <string>

namespace kavro::shell {
namespace {

// A script of what happens, one step a word: "k3" a key press named 3, "K3"
// its release, "p1"/"P1" a button's press and release, "m1" a motion, "tk"
// the page telling of a key, "tp" of a press, "stall" a quiet while. The
// answer lists the events in the order the page got them.
std::string run(const std::string& script) {
  InputOrder<std::string> order;
  std::string got;
  auto hand = [&](const std::string& event) { got += (got.empty() ? "" : " ") + event; };
  size_t at = 0;
  while (at < script.size()) {
    size_t end = script.find(' ', at);
    std::string step = script.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? script.size() : end + 1;
    if (step == "tk" || step == "tp") {
      for (auto& e : order.told(step == "tk")) hand(e);
    } else if (step == "stall") {
      for (auto& e : order.stalled()) hand(e);
    } else {
      InputKind kind = step[0] == 'k'   ? InputKind::key_press
                       : step[0] == 'K' ? InputKind::key_release
                       : step[0] == 'p' ? InputKind::button_press
                       : step[0] == 'P' ? InputKind::button_release
                                        : InputKind::motion;
      if (order.offer(kind, step)) hand(step);
    }
  }
  return got;
}

TEST(InputOrder, KeysAndPressesReachThePageInTheOrderTheyWereMade) {
  struct Case {
    const char* name;
    const char* script;
    const char* handed;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"keys alone go at once, however many wait", "k1 K1 k2 K2 k3", "k1 K1 k2 K2 k3"},
           {"presses alone go at once", "p1 P1 p2 P2", "p1 P1 p2 P2"},
           {"a press waits for the keys typed before it", "k1 k2 tk m1 p1 P1 tk", "k1 k2 m1 p1 P1"},
           {"what comes after a held press waits with it, keys too", "k1 p1 m1 P1 k2 tk tp", "k1 p1 m1 P1 k2"},
           {"a key typed just after a click waits for the click", "p1 P1 k1 K1 tp", "p1 P1 k1 K1"},
           {"a key told of before the press comes lets it go at once", "k1 tk p1", "k1 p1"},
           {"a release follows its press when the page has it", "k1 p1 tk P1", "k1 p1 P1"},
           {"keys wait again behind a press let go after keys", "k1 p1 k2 tk tp", "k1 p1 k2"},
           {"a tell more than was handed counts for nothing", "tp tp k1 p1 k2 tk", "k1 p1"},
           {"a page that tells nothing gets what is held after a while", "k1 p1 P1 k2 stall k3",
            "k1 p1 P1 k2 k3"},
       }) {
    EXPECT_EQ(run(c.script), c.handed) << c.name;
  }
}

TEST(InputOrder, SaysWhetherItHoldsAnything) {
  InputOrder<int> order;
  EXPECT_TRUE(order.offer(InputKind::key_press, 1));
  EXPECT_FALSE(order.holding());
  EXPECT_FALSE(order.offer(InputKind::button_press, 2));
  EXPECT_TRUE(order.holding());
  EXPECT_EQ(order.told(true), std::vector<int>{2});
  EXPECT_FALSE(order.holding());
}

}  // namespace
}  // namespace kavro::shell
