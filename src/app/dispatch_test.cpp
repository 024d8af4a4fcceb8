/*
 * Checks how a command is found by name, how its JSON arguments become typed values, and what the
 * catalog lock does on release. The DispatchTest cases use the fixture's application and the
 * registered table. The CommandArguments cases build an entry of their own with command<...>() and
 * run it directly on a default-constructed handle, since their bodies use nothing but the
 * converted arguments.
 */
#include "app/dispatch.h"

#include <gtest/gtest.h>

#include "support/catalog_fixture.h"

namespace kavro::app {
namespace {

using testing::AppFixture;

class DispatchTest : public AppFixture {};

TEST_F(DispatchTest, OnlyExactRegisteredNamesAreHandled) {
  // Near misses of one real name: changed case, one character short, one too many. The next two
  // are 8 and 30 characters long, just outside the 9 to 29 allowed for registered names below.
  for (const char* name : {"Stop_operation", "stop_Operation", "STOP_OPERATION", "stop_operatio", "stop_operationx",
                           "abcdefgh", "abcdefghijabcdefghijabcdefghij", ""}) {
    // No value means that no command has the name; a command that ran and failed would still give
    // a value, holding its error.
    EXPECT_FALSE(call_command(app(), name, nlohmann::json::object()).has_value()) << name;
  }
}

TEST_F(DispatchTest, StopOperationResolvesNullAndOnlySetsCancel) {
  // Cleared first, so that the true read below can only come from the command.
  state().cancel->store(false);
  auto r = call("stop_operation");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_null());
  EXPECT_TRUE(state().cancel->load());
  EXPECT_FALSE(state().busy->load());
}

TEST_F(DispatchTest, EveryRegisteredNameIsUniqueAndOfARealLength) {
  std::set<std::string_view> seen;
  for (const auto& e : command_table()) {
    EXPECT_TRUE(seen.insert(e.name).second) << e.name;
    EXPECT_GE(e.name.size(), 9u) << e.name;
    EXPECT_LE(e.name.size(), 29u) << e.name;
  }
}

// A command shaped like the people page: two required arguments, three that may
// be absent or null. The body records what it received.
struct Received {
  bool ran = false;
  std::string search;
  std::optional<std::string> cursor;
  std::optional<int64_t> limit;
};

// The types pair with the names by position, so both lists must keep the same length and order.
// Capturing got by reference holds because the entry runs before this function returns.
Result<Json> run_people_like(const nlohmann::json& args, Received& got) {
  auto entry = command<bool, std::string, std::optional<std::string>, std::optional<std::string>,
                       std::optional<int64_t>>(
      "get_people_page", {"includeSingles", "search", "sort", "cursor", "limit"},
      [&got](const shell::AppHandle&, bool, std::string search, std::optional<std::string>,
             std::optional<std::string> cursor, std::optional<int64_t> limit) -> Result<Json> {
        got = {true, search, cursor, limit};
        return Json("ran");
      });
  return entry.run(shell::AppHandle(), args);
}

TEST(CommandArguments, PresentAbsentNullAndTypeRules) {
  struct Case {
    const char* args;
    bool runs;
  };
  // The two largest limits sit on either side of the int64_t maximum. 9223372036854775808 parses
  // as an unsigned number, and a bare cast would turn it into -9223372036854775808, so it must be
  // refused rather than converted.
  const Case cases[] = {
      {R"({"includeSingles":true,"search":""})", true},
      {R"({"includeSingles":true,"search":"a","sort":null,"cursor":null,"limit":null})", true},
      {R"({"includeSingles":true,"search":"a","limit":9223372036854775807})", true},
      {R"({"includeSingles":true,"search":"a","limit":-5})", true},
      {R"({"includeSingles":true})", false},                                  // required text missing
      {R"({"includeSingles":true,"search":null})", false},                    // null where not allowed
      {R"({"includeSingles":1,"search":"a"})", false},                        // number for a boolean
      {R"({"includeSingles":true,"search":5})", false},                       // number for a text
      {R"({"includeSingles":true,"search":"a","limit":1.5})", false},         // fraction
      {R"({"includeSingles":true,"search":"a","limit":2.0})", false},         // float, even whole
      {R"({"includeSingles":true,"search":"a","limit":9223372036854775808})", false},  // beyond i64
      {R"({"includeSingles":true,"search":"a","limit":"5"})", false},         // text for a number
      {R"([true,"a"])", false},                                               // not an object
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Received got;
    auto r = run_people_like(nlohmann::json::parse(c.args), got);
    EXPECT_EQ(r.ok(), c.runs) << (r.ok() ? "" : r.error());
    // Checked apart from the result: a refused argument must stop the call before the body starts,
    // not after.
    EXPECT_EQ(got.ran, c.runs);
  }
}

TEST(CommandArguments, RejectionNamesTheFirstBadArgument) {
  Received got;
  // Two faults at once: includeSingles is missing and search has the wrong type. The error must
  // name includeSingles, the earlier in declared order, though only search is in the JSON.
  auto r = run_people_like(nlohmann::json::parse(R"({"search":5})"), got);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("includeSingles"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("get_people_page"), std::string::npos) << r.error();
}

TEST(CommandArguments, ListsOfIntegersAndTexts) {
  auto entry = command<std::vector<int64_t>, std::vector<std::string>>(
      "create_album", {"photoIds", "names"},
      [](const shell::AppHandle&, std::vector<int64_t> ids, std::vector<std::string> names) -> Result<Json> {
        return Json{{"ids", ids}, {"names", names}};
      });
  auto ok = entry.run(shell::AppHandle(), nlohmann::json::parse(R"({"photoIds":[1,-2,3],"names":["a",""]})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->dump(), R"({"ids":[1,-2,3],"names":["a",""]})");
  // One bad element refuses the whole list: a text or a fraction among integers, a null among
  // texts. A bare number is not taken as a list of one.
  for (const char* bad : {R"({"photoIds":[1,"2"],"names":[]})", R"({"photoIds":[1.5],"names":[]})",
                          R"({"photoIds":1,"names":[]})", R"({"photoIds":[1],"names":[null]})"}) {
    EXPECT_FALSE(entry.run(shell::AppHandle(), nlohmann::json::parse(bad)).ok()) << bad;
  }
}

TEST_F(DispatchTest, ReleasingTheCatalogLockRollsBackWhatItsHolderLeftOpen) {
  // A body that fails half-way (an early return or an exception) must not hand
  // an open transaction to the next holder of the lock.
  {
    auto lock = state().lock_catalog();
    ASSERT_TRUE(lock->exec("BEGIN; INSERT INTO settings(key,value) VALUES('probe','1');").ok());
    EXPECT_TRUE(lock->in_transaction());
  }
  auto lock = state().lock_catalog();
  EXPECT_FALSE(lock->in_transaction());
  // A commit would also have ended the transaction; the count of 0 tells the rollback from it.
  EXPECT_EQ(testing::scalar(lock.db(), "SELECT count(*) FROM settings WHERE key='probe'"), "0");
}

}  // namespace
}  // namespace kavro::app
