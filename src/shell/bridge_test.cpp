/*
 * Exercises what passes between the page and the shell without opening a window: calls and dialog
 * options coming in, dropped files, scripts going out, and the queue that holds events until the
 * page takes them. Most tests are tables of input and expected output, with the failing input
 * streamed into the message. The queue tests follow the order emit, wake callback, drain. The last
 * test feeds delivery_wait invented times, so it never has to sleep.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kavro::shell {
namespace {

TEST(BridgeMessage, ParsesCallsAndRefusesMalformedOnes) {
  auto m = parse_bridge_message(R"({"token":"t1","id":"a1:7","name":"get_people","args":{"ids":[1,2]}})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->token, "t1");
  EXPECT_EQ(m->id, "a1:7");
  EXPECT_EQ(m->name, "get_people");
  EXPECT_EQ(m->args, nlohmann::json::parse(R"({"ids":[1,2]})"));
  // Absent and null args both come out as an empty object, so a command can look up keys without
  // telling the two apart. A missing id becomes empty text and is no reason to refuse the message.
  for (const char* text : {R"({"token":"t","name":"stop_operation"})", R"({"token":"t","name":"x","args":null})"}) {
    auto empty = parse_bridge_message(text);
    ASSERT_TRUE(empty.ok()) << text;
    EXPECT_EQ(empty->args, nlohmann::json::object()) << text;
    EXPECT_EQ(empty->id, "") << text;
  }
  // These are refused for a root that is no object, a name that is missing or not text, args of
  // another type, or text that breaks off. The args "{}" in quotes stay text; they are not parsed
  // a second time.
  for (const char* text : {"", "null", "[]", "\"stop_operation\"", R"({"token":"t"})", R"({"name":7})",
                           R"({"name":"x","args":[1]})", R"({"name":"x","args":"{}"})", "{\"name\":"}) {
    EXPECT_FALSE(parse_bridge_message(text).ok()) << text;
  }
}

TEST(ShellCommands, EachNeedsItsPermission) {
  EXPECT_EQ(shell_command_permission("shell:listen"), "events:listen");
  EXPECT_EQ(shell_command_permission("shell:unlisten"), "events:unlisten");
  EXPECT_EQ(shell_command_permission("shell:open_dialog"), "dialogs:open");
  EXPECT_EQ(shell_command_permission("shell:save_dialog"), "dialogs:save");
  // The lookup is exact: "shell:Listen" differs from a known command only in its capital letter
  // and still gets no permission, and the "shell:" prefix alone earns none either.
  for (const char* name : {"shell:emit_test_event", "shell:open", "stop_operation", "shell:Listen"})
    EXPECT_EQ(shell_command_permission(name), std::nullopt) << name;
  EXPECT_TRUE(is_shell_command("shell:open_dialog"));
  EXPECT_FALSE(is_shell_command("stop_operation"));
  EXPECT_TRUE(event_name_arg(nlohmann::json{{"event", "scan-progress"}}).ok());
  EXPECT_FALSE(event_name_arg(nlohmann::json{{"event", ""}}).ok());
  EXPECT_FALSE(event_name_arg(nlohmann::json{{"event", 3}}).ok());
  EXPECT_FALSE(event_name_arg(nlohmann::json::object()).ok());
}

TEST(DialogOptions, ReadTheOptionsTheInterfaceSends) {
  // Extensions keep the case they were sent in ("HEIC" stays as it is); matching in either case is
  // the work of extension_pattern.
  auto image = open_dialog_options(nlohmann::json::parse(R"({"directory":false,"multiple":false,"title":"Pick",
      "filters":[{"name":"Images","extensions":["jpg","HEIC"]}]})"));
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_FALSE(image->directory);
  EXPECT_EQ(image->title, "Pick");
  ASSERT_EQ(image->filters.size(), 1u);
  EXPECT_EQ(image->filters[0].extensions, (std::vector<std::string>{"jpg", "HEIC"}));

  // A null title reads like an absent one and gives empty text, whereas a title of another type is
  // refused further down.
  auto folder = open_dialog_options(nlohmann::json::parse(R"({"directory":true,"title":null})"));
  ASSERT_TRUE(folder.ok());
  EXPECT_TRUE(folder->directory);
  EXPECT_EQ(folder->title, "");

  auto save = save_dialog_options(nlohmann::json::parse(
      R"({"title":"Save the photos as a zip","defaultPath":"Kavro export.zip","filters":[{"name":"Zip archive","extensions":["zip"]}]})"));
  ASSERT_TRUE(save.ok());
  EXPECT_EQ(save->default_path, "Kavro export.zip");

  // Each text breaks one rule. The extensions "*" and "a/b" are refused because an extension ends
  // up inside a file name pattern, where a star would match everything and a slash can match no
  // file name.
  for (const char* bad : {R"({"multiple":true})", R"({"directory":"yes"})", R"({"title":5})",
                          R"({"filters":{"name":"x"}})", R"({"filters":[{"name":"x","extensions":[]}]})",
                          R"({"filters":[{"name":"x","extensions":["*"]}]})",
                          R"({"filters":[{"name":"x","extensions":["a/b"]}]})",
                          R"({"filters":[{"extensions":["jpg"]}]})"}) {
    EXPECT_FALSE(open_dialog_options(nlohmann::json::parse(bad)).ok()) << bad;
  }
  EXPECT_FALSE(save_dialog_options(nlohmann::json::parse(R"({"defaultPath":1})")).ok());
}

// Each letter turns into a bracket pair, lower case first, whichever case it came in; a digit has
// no case and stays bare, as the 4 of "mp4" shows.
TEST(DialogOptions, ExtensionPatternsMatchAnyCase) {
  EXPECT_EQ(extension_pattern("jpg"), "*.[jJ][pP][gG]");
  EXPECT_EQ(extension_pattern("TIFF"), "*.[tT][iI][fF][fF]");
  EXPECT_EQ(extension_pattern("mp4"), "*.[mM][pP]4");
}

TEST(DroppedFiles, LocalPathsOfAUriList) {
  struct Case {
    std::string list;
    std::vector<std::string> paths;
  };
  // Lines may end in CRLF or LF, and the last needs no ending. A host must be empty or
  // "localhost". Escapes are decoded to bytes, so %D8%B5 becomes the two UTF-8 bytes of one
  // letter, U+0635. A cut-off or non-hex escape drops its line, and so does %00, since a zero byte
  // would end the path early in C calls.
  const Case cases[] = {
      {"file:///home/u/a.jpg\r\nfile:///home/u/b%20c.png\r\n", {"/home/u/a.jpg", "/home/u/b c.png"}},
      {"file://localhost/tmp/%D8%B5%D9%88%D8%B1%D8%A9.jpg", {"/tmp/\u0635\u0648\u0631\u0629.jpg"}},
      {"# a comment\nfile:///x.jpg\n", {"/x.jpg"}},
      {"https://example.com/a.jpg\nfile://otherhost/a.jpg\nfile:///ok.jpg", {"/ok.jpg"}},
      {"file:///bad%2", {}},
      {"file:///bad%zz", {}},
      {"file:///nul%00byte", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_from_uri_list(c.list), c.paths) << c.list;
  // The comparison is on text, so key order counts: "type" stands before "paths" because Json
  // keeps insertion order, where plain nlohmann::json would sort the keys.
  EXPECT_EQ(json_text(file_drop_payload("drop", {"/a b.jpg"})), R"({"type":"drop","paths":["/a b.jpg"]})");
}

TEST(PageScripts, CarryTheTokenTheAnswersAndTheEvent) {
  // The quote in the token must arrive escaped, or it would end the script's string literal early.
  std::string script = bridge_script("tok\"en");
  EXPECT_NE(script.find(R"(const token = "tok\"en";)"), std::string::npos);
  EXPECT_EQ(script.find("@TOKEN@"), std::string::npos);
  // An answer carries the core's JSON text as it was written, for the page to parse.
  EXPECT_EQ(answer_script("p:3", R"({"zeta":1,"alpha":"</script>\u2028"})"),
            R"(window.__KAVRO_IPC_ANSWER__ && window.__KAVRO_IPC_ANSWER__("p:3", true, "{\"zeta\":1,\"alpha\":\"</script>\\u2028\"}");)");
  // The message is quoted as a JavaScript string. The test of the window function in front makes
  // the script do nothing on a page that has not defined it yet.
  EXPECT_EQ(rejection_script("p:4", "Choose a \"folder\""),
            R"(window.__KAVRO_IPC_ANSWER__ && window.__KAVRO_IPC_ANSWER__("p:4", false, "Choose a \"folder\"");)");
  // Unlike an answer, the payload goes in unquoted: its JSON text is read as a JavaScript literal,
  // so the page receives an object and not a string.
  EXPECT_EQ(event_script("scan-progress", R"({"completed":1})"),
            R"(window.__KAVRO_IPC_DELIVER__ && window.__KAVRO_IPC_DELIVER__("scan-progress", {"completed":1});)");
  // Text that is not UTF-8 (a lossy file name) is replaced, not thrown on.
  Json bad = Json::object();
  // The byte 0xff never occurs in UTF-8. A strict dump would throw on it; here it becomes U+FFFD,
  // the bytes ef bf bd.
  bad["path"] = std::string("/a\xff.jpg");
  EXPECT_EQ(json_text(bad), "{\"path\":\"/a\xef\xbf\xbd.jpg\"}");
}

TEST(EventQueue, EmittersNeverWaitAndOneWakeCoversABurst) {
  // Atomic because the callback may run on whichever thread emits.
  std::atomic<int> wakes{0};
  EventQueue queue([&] { wakes++; });
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // The event must be kFileDropEvent, whose emissions are all kept. Under a state's name a
      // newer one would replace the one waiting, and the count below could not reach 4 * 500 =
      // 2000.
      for (int i = 0; i < kEach; ++i) queue.emit(kFileDropEvent, Json{{"t", t}, {"i", i}});
    });
  for (auto& th : threads) th.join();
  // Nothing has been drained yet, so 2000 emissions share the first one's wake. The emission after
  // the drain below causes the second.
  EXPECT_EQ(wakes.load(), 1);
  auto items = queue.drain();
  ASSERT_EQ(items.size(), size_t{kThreads * kEach});
  // Each emitter's events stay in its order.
  std::vector<int> next(kThreads, 0);
  // Threads may interleave freely, so each has its own counter in next: an item from thread t must
  // carry exactly the number after that thread's previous one.
  for (const auto& item : items) {
    auto p = nlohmann::json::parse(item.payload_json);
    int t = p["t"];
    EXPECT_EQ(p["i"].get<int>(), next[t]++);
  }
  EXPECT_TRUE(queue.drain().empty());
  queue.emit("update-status", Json(nullptr));
  EXPECT_EQ(wakes.load(), 2);
}

TEST(EventQueue, ANewerStateReplacesTheOneStillWaiting) {
  int wakes = 0;
  EventQueue queue([&] { wakes++; });
  // A scan's progress while the page takes nothing: the queue keeps the
  // newest state of each event, in the order of their last emission, and
  // every step of a drag.
  for (int i = 1; i <= 1000; ++i) {
    queue.emit("scan-progress", Json{{"completed", i}});
    if (i == 10) queue.emit("library-folders", Json::array({1}));
    if (i == 20) queue.emit(kFileDropEvent, file_drop_payload("enter", {"/a.jpg"}));
    if (i == 30) queue.emit(kFileDropEvent, file_drop_payload("over", {}));
  }
  queue.emit("library-folders", Json::array({1, 2}));
  EXPECT_EQ(wakes, 1);
  auto items = queue.drain();
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& item : items) seen.emplace_back(item.event, item.payload_json);
  // The drag steps of rounds 20 and 30 stay separate and come first. "scan-progress" was last
  // emitted in round 1000. "library-folders" first waited with [1] from round 10, but its emission
  // after the loop replaces that and moves it to the end.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {std::string(kFileDropEvent), R"({"type":"enter","paths":["/a.jpg"]})"},
                      {std::string(kFileDropEvent), R"({"type":"over","paths":[]})"},
                      {"scan-progress", R"({"completed":1000})"},
                      {"library-folders", "[1,2]"},
                  }));
}

TEST(EventQueue, TellsWhetherOneOfTheShellsOwnEventsWaits) {
  EventQueue queue([] {});
  EXPECT_FALSE(queue.holds_shell_event());
  queue.emit("scan-progress", Json{{"completed", 1}});
  EXPECT_FALSE(queue.holds_shell_event());
  queue.emit(kFileDropEvent, file_drop_payload("over", {}));
  EXPECT_TRUE(queue.holds_shell_event());
  // The answer concerns only what is still waiting, so taking the items out turns it back to
  // false.
  queue.drain();
  EXPECT_FALSE(queue.holds_shell_event());
}

TEST(EventDelivery, StatesGoAtMostFourTimesASecondAndADragStepAtOnce) {
  using std::chrono::milliseconds;
  // A fixed point to which the cases add their offsets, so no result depends on the real clock.
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ASSERT_EQ(kEventDeliverySpacing, milliseconds(250));
  struct Case {
    std::optional<milliseconds> last;  // since `start`; none: no delivery yet
    milliseconds now;
    bool shell_event;
    milliseconds wait;
  };
  // The wait is the spacing less the time since the last delivery, never below zero: 250 - 249 =
  // 1, and 0 from 250 on. With the last at 10 and now at 0, plain subtraction would give 260, so
  // the wait is capped at 250.
  const Case cases[] = {
      {std::nullopt, milliseconds(0), false, milliseconds(0)},  // the first delivery goes at once
      {milliseconds(0), milliseconds(0), false, milliseconds(250)},
      {milliseconds(0), milliseconds(1), false, milliseconds(249)},
      {milliseconds(0), milliseconds(249), false, milliseconds(1)},
      {milliseconds(0), milliseconds(250), false, milliseconds(0)},
      {milliseconds(0), milliseconds(60000), false, milliseconds(0)},
      {milliseconds(0), milliseconds(1), true, milliseconds(0)},    // a drag's step does not wait its turn
      {milliseconds(10), milliseconds(0), false, milliseconds(250)},  // a clock seen going back waits one spacing
  };
  for (const auto& c : cases) {
    std::optional<std::chrono::steady_clock::time_point> last;
    if (c.last) last = start + *c.last;
    EXPECT_EQ(delivery_wait(last, start + c.now, c.shell_event), c.wait)
        << "last " << (c.last ? c.last->count() : -1) << " now " << c.now.count() << " shell " << c.shell_event;
  }
  // A burst of states a second long, each a millisecond after the last, is
  // handed over in four deliveries.
  std::optional<std::chrono::steady_clock::time_point> last;
  int deliveries = 0;
  for (int ms = 0; ms < 1000; ++ms) {
    auto now = start + milliseconds(ms);
    // Only a delivery moves last. If each state moved it, the gap would stay at one millisecond
    // and nothing after the first would go. As it is, deliveries fall at 0, 250, 500 and 750.
    if (delivery_wait(last, now, false) == milliseconds(0)) {
      last = now;
      ++deliveries;
    }
  }
  EXPECT_EQ(deliveries, 4);
}

}  // namespace
}  // namespace kavro::shell
