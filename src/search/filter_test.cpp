/*
 * Exercises the photo search filter along the path it takes: JSON text or an already parsed value
 * is read into a FilterSpec, the spec is normalized, and the result is written back as JSON text.
 * Reading only checks types, ranges and repeated keys; normalization upgrades the version, folds
 * and deduplicates values, and refuses what breaks a limit. The small helpers at the top run one
 * of these steps, record a failure when the outcome is not the wanted one, and hand back a plain
 * value so that the test can carry on. Expected JSON is compared as whole strings, so key order
 * and escaping are part of what is held fixed, and error messages are compared word for word.
 */
#include "search/filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>


namespace kavro::search {
namespace {

using nlohmann::json;

// Two raw literals joined by the compiler; the split falls just after the comma that follows
// dateFrom. Absent dates are written as null rather than left out, and the version is the current
// one, 2.
const std::string kEmptyText =
    R"({"version":2,"people":[],"peopleMode":"all","collections":[],"folders":[],"dateFrom":null,)"
    R"("dateTo":null,"keywords":[],"composition":"any","text":"","description":"","descriptionReach":"usual"})";

// Uses EXPECT, not ASSERT, because a fatal assertion can only stand in a function returning void.
// After a failure the default filter is returned, so the result is never dereferenced without a
// value.
FilterSpec read(const std::string& text) {
  auto r = FilterSpec::from_json_text(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error();
  return r.ok() ? *r : FilterSpec{};
}

// If the text is accepted after all, the empty string returned makes the caller's comparison with
// a message fail as well, next to the failure recorded here.
std::string read_error(const std::string& text) {
  auto r = FilterSpec::from_json_text(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : r.error();
}

FilterSpec norm(FilterSpec f) {
  auto r = normalized(std::move(f));
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : FilterSpec{};
}

// Takes the filter by value, so the caller's copy is untouched and a test can change one field of
// it and ask again, as the date and list size tests do.
std::string norm_error(FilterSpec f) {
  auto r = normalized(std::move(f));
  EXPECT_FALSE(r.ok());
  return r.ok() ? std::string() : r.error();
}

// Counts copies of the string, not bytes: 200 copies of a four-byte emoji make 800 bytes but 200
// code points, a difference the description limit test depends on.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(FilterRead, EmptyObjectIsTheEmptyFilterAndWritesAllTwelveKeys) {
  const auto f = read("{}");
  EXPECT_EQ(f, FilterSpec{});
  EXPECT_EQ(f.to_json_text(), kEmptyText);
  // The default filter is already in normal form, so normalizing must not alter a field of it.
  EXPECT_EQ(norm(f), f);
  EXPECT_EQ(norm(f).to_json_text(), kEmptyText);
}

TEST(FilterRead, EveryFieldFromText) {
  // The keys stand in exactly the reverse of the order in which they are written, and the first
  // folder has its path before its id. Comparing the written text below therefore shows that the
  // order comes from the writer and not from the input.
  const auto f = read(R"( {"descriptionReach":"more","description":"red car","text":"IMG",
    "composition":"unclassified","keywords":["Beach","sea"],"dateTo":"2024-12-31","dateFrom":"2024-01-01",
    "folders":[{"path":"2024/Trips","folderId":4},{"folderId":3},{"folderId":-2,"path":null}],
    "collections":[9,8],"peopleMode":"any","people":[-5,7,9223372036854775807],"version":1} )");
  // Reading keeps the version as sent; it is normalization that raises it to 2.
  EXPECT_EQ(f.version, 1u);
  EXPECT_EQ(f.people, (std::vector<int64_t>{-5, 7, INT64_MAX}));
  EXPECT_EQ(f.people_mode, PeopleMode::Any);
  EXPECT_EQ(f.collections, (std::vector<int64_t>{9, 8}));
  // A folder without a path and one whose path is null both read as no path, and both are written
  // back as null.
  EXPECT_EQ(f.folders, (std::vector<FolderScope>{{4, "2024/Trips"}, {3, std::nullopt}, {-2, std::nullopt}}));
  EXPECT_EQ(f.date_from, "2024-01-01");
  EXPECT_EQ(f.date_to, "2024-12-31");
  EXPECT_EQ(f.keywords, (std::vector<std::string>{"Beach", "sea"}));
  EXPECT_EQ(f.composition, Composition::Unclassified);
  EXPECT_EQ(f.text, "IMG");
  EXPECT_EQ(f.description, "red car");
  EXPECT_EQ(f.description_reach, DescriptionReach::More);
  EXPECT_EQ(f.to_json_text(),
            R"({"version":1,"people":[-5,7,9223372036854775807],"peopleMode":"any","collections":[9,8],)"
            R"("folders":[{"folderId":4,"path":"2024/Trips"},{"folderId":3,"path":null},{"folderId":-2,"path":null}],)"
            R"("dateFrom":"2024-01-01","dateTo":"2024-12-31","keywords":["Beach","sea"],"composition":"unclassified",)"
            R"("text":"IMG","description":"red car","descriptionReach":"more"})");
}

TEST(FilterRead, EveryChoiceValueByItsName) {
  // The raw literal ends with the opening quote of the value, and the second piece closes the
  // quote and the object: for "all" the text is {"peopleMode":"all"}.
  for (auto [text, mode] : std::vector<std::pair<std::string, PeopleMode>>{{"all", PeopleMode::All}, {"any", PeopleMode::Any}})
    EXPECT_EQ(read(R"({"peopleMode":")" + text + "\"}").people_mode, mode);
  for (auto [text, c] : std::vector<std::pair<std::string, Composition>>{{"any", Composition::Any},
                                                                          {"single", Composition::Single},
                                                                          {"group", Composition::Group},
                                                                          {"unclassified", Composition::Unclassified}}) {
    EXPECT_EQ(read(R"({"composition":")" + text + "\"}").composition, c);
    // The name function must give back the very spelling the reader accepts, or a written filter
    // could not be read again.
    EXPECT_EQ(name(c), text);
  }
  for (auto [text, r] : std::vector<std::pair<std::string, DescriptionReach>>{
           {"fewer", DescriptionReach::Fewer}, {"usual", DescriptionReach::Usual}, {"more", DescriptionReach::More}})
    EXPECT_EQ(read(R"({"descriptionReach":")" + text + "\"}").description_reach, r);
}

TEST(FilterRead, AbsentNullAndSkippedKeys) {
  // Keys in another letter case and unknown keys are skipped with any value.
  const auto f = read(R"({"Version":99,"peoplemode":"x","extra":{"a":[1,{"b":null}]},"more":null,"dateFrom":null,"dateTo":null})");
  // Had "peoplemode" been taken for peopleMode, its value "x" would have been refused as an
  // unknown variant, so equality with the default shows that keys match by exact case.
  EXPECT_EQ(f, FilterSpec{});
  EXPECT_EQ(read(R"({"folders":[{"folderId":1,"path":null,"other":[true]},{"folderId":2}]})").folders,
            (std::vector<FolderScope>{{1, std::nullopt}, {2, std::nullopt}}));
  EXPECT_EQ(read(R"({"version":0})").version, 0u);
  // The largest u32 is still readable. A version that is too new is refused by normalization, not
  // by the reader.
  EXPECT_EQ(read(R"({"version":4294967295})").version, 4294967295u);
  // The two ends of the i64 range must survive exactly; a detour through a double would lose the
  // low digits of the largest value tested above.
  EXPECT_EQ(read(R"({"people":[-9223372036854775808]})").people, (std::vector<int64_t>{INT64_MIN}));
}

// The reader's errors for a parsed value; read from text, they also say where.
std::string arg_error(const std::string& text) {
  // The text is parsed first, so it has to be well-formed JSON: json::parse throws on anything
  // else. The reader then sees only values, which have no line or column to report.
  auto r = FilterSpec::from_arg(json::parse(text));
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : r.error();
}

TEST(FilterRead, WrongTypesAndValuesAreRefusedNamingWhatWasExpected) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A number of the right kind but out of range is an "invalid value", while another kind is an
  // "invalid type"; 2.0 belongs to the second even though it is whole. Null is accepted only for
  // the dates and a folder's path, so it is refused here for the lists, choices and texts. Two
  // choices are listed with "or", three or more with "one of".
  for (const auto& c : std::vector<Case>{
           {R"({"version":null})", "invalid type: null, expected u32"},
           {R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
           {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
           {R"({"version":2.0})", "invalid type: floating point `2.0`, expected u32"},
           {R"({"version":"2"})", "invalid type: string \"2\", expected u32"},
           {R"({"people":null})", "invalid type: null, expected a sequence"},
           {R"({"people":[1,"2"]})", "invalid type: string \"2\", expected i64"},
           {R"({"people":[9223372036854775808]})", "invalid value: integer `9223372036854775808`, expected i64"},
           {R"({"collections":[1.5]})", "invalid type: floating point `1.5`, expected i64"},
           {R"({"collections":{}})", "invalid type: map, expected a sequence"},
           {R"({"peopleMode":null})", "invalid type: null, expected enum PeopleMode"},
           {R"({"peopleMode":"All"})", "unknown variant `All`, expected `all` or `any`"},
           {R"({"composition":"Single"})",
            "unknown variant `Single`, expected one of `any`, `single`, `group`, `unclassified`"},
           {R"({"composition":null})", "invalid type: null, expected enum Composition"},
           {R"({"descriptionReach":""})", "unknown variant ``, expected one of `fewer`, `usual`, `more`"},
           {R"({"descriptionReach":1})", "invalid type: integer `1`, expected enum DescriptionReach"},
           {R"({"folders":[{"path":"a"}]})", "missing field `folderId`"},
           {R"({"folders":[{"folderId":null}]})", "invalid type: null, expected i64"},
           {R"({"folders":[{"folderId":1,"path":3}]})", "invalid type: integer `3`, expected a string"},
           {R"({"folders":[1]})", "invalid type: integer `1`, expected struct FolderScope"},
           {R"({"folders":null})", "invalid type: null, expected a sequence"},
           {R"({"dateFrom":20240101})", "invalid type: integer `20240101`, expected a string"},
           {R"({"keywords":["a",null]})", "invalid type: null, expected a string"},
           {R"({"keywords":null})", "invalid type: null, expected a sequence"},
           {R"({"text":null})", "invalid type: null, expected a string"},
           {R"({"description":false})", "invalid type: boolean `false`, expected a string"},
           {R"([])", "invalid type: sequence, expected struct FilterSpec"},
           {R"("filter")", "invalid type: string \"filter\", expected struct FilterSpec"},
           {R"(null)", "invalid type: null, expected struct FilterSpec"},
       })
    EXPECT_EQ(arg_error(c.text), c.error) << c.text;
}

// Values built in code rather than parsed hold their numbers as signed
// integers; the version reads the same from either.
TEST(FilterRead, VersionHeldAsASignedIntegerReadsLikeAParsedOne) {
  struct Case {
    int64_t value;
    // No version means that the value must be refused with the message in error.
    std::optional<uint32_t> version;
    std::string error;
  };
  // The refused values are those a plain cast to 32 bits would let through: -1 would become
  // 4294967295, and both 4294967296 and INT64_MIN would become 0.
  for (const auto& c : std::vector<Case>{
           {0, 0u, ""},
           {2, 2u, ""},
           {4294967295, 4294967295u, ""},
           {-1, std::nullopt, "invalid value: integer `-1`, expected u32"},
           {INT64_MIN, std::nullopt, "invalid value: integer `-9223372036854775808`, expected u32"},
           {4294967296, std::nullopt, "invalid value: integer `4294967296`, expected u32"},
       }) {
    json j = json::object();
    j["version"] = c.value;
    // Guards the premise of the test. The library's is_number_integer is true for unsigned numbers
    // too, so the second half is what tells this value from a parsed one.
    ASSERT_TRUE(j["version"].is_number_integer() && !j["version"].is_number_unsigned());
    auto r = FilterSpec::from_arg(j);
    if (c.version) {
      // Fatal, because the next line reads through the result, which holds no value after an
      // error.
      ASSERT_TRUE(r.ok()) << c.value << ": " << r.error();
      EXPECT_EQ(r->version, *c.version);
    } else {
      ASSERT_FALSE(r.ok()) << c.value;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(FilterRead, TextErrorsCarryTheirPlace) {
  // The column is that of the repeated key's closing quote: on the second line the space is column
  // 1, the opening quote 2, the six letters 3 to 8 and the closing quote 9.
  EXPECT_EQ(read_error("{\"people\":[1],\n \"people\":[2]}"), "duplicate field `people` at line 2 column 9");
  EXPECT_EQ(read_error(R"({"folders":[{"folderId":1,"folderId":2}]})"), "duplicate field `folderId` at line 1 column 36");
  EXPECT_EQ(read_error(R"({"x":{"a":1},"folders":[{"folderId":1},{"path":"a","folderId":2,"path":"b"}]})"),
            "duplicate field `path` at line 1 column 70");
  // The same key in different objects is no duplicate, and skipped keys and
  // values are not looked into.
  EXPECT_EQ(read(R"({"folders":[{"folderId":1},{"folderId":2}],"x":{"folderId":3}})").folders.size(), 2u);
  // Repeats are refused only for keys the filter knows. The unknown x and y may repeat, at the top
  // or deeper down, and the known text after them is still read.
  EXPECT_EQ(read(R"({"x":1,"x":2,"y":{"a":1,"a":[{"b":1,"b":2}]},"text":"t"})").text, "t");
  EXPECT_EQ(read(R"({"folders":[{"folderId":1,"z":0,"z":1}]})").folders.size(), 1u);
  // Covers trailing content, a trailing comma, an unfinished object and no text at all.
  for (const std::string text : {"{} x", "{}{}", "{\"people\":[1,]}", "{", ""}) {
    const auto error = read_error(text);
    EXPECT_NE(error.find("line 1, column"), std::string::npos) << text << ": " << error;
    // The JSON library starts its exception messages with a bracketed tag, which must not reach
    // the caller.
    EXPECT_EQ(error.find("[json.exception"), std::string::npos) << error;
  }
  EXPECT_EQ(read(" \t\r\n{}\n\t ").to_json_text(), kEmptyText);
  // A refused value is placed at its key.
  EXPECT_EQ(read_error("{\"people\":[1],\n  \"text\":null}"),
            "invalid type: null, expected a string at line 2 column 8");
  // A missing field has no key of its own, so the place is that of the enclosing known key: the
  // closing quote of "folders" is column 10.
  EXPECT_EQ(read_error(R"({"folders":[{"path":"a"}]})"), "missing field `folderId` at line 1 column 10");
  // With no key at all, the place is where the value starts: the bracket after two spaces on the
  // second line.
  EXPECT_EQ(read_error("\n  [1]"), "invalid type: sequence, expected struct FilterSpec at line 2 column 3");
}

TEST(FilterWrite, MinimalEscapingAndRoundTrips) {
  FilterSpec f;
  f.keywords = {"quote \" back \\ slash /", std::string("\b\t\n\f\r\x01\x1f", 7), "\x7f", "سفر 日本 😀"};
  f.text = "a/b";
  f.date_to = "2024-12-31";
  // The 0x7f byte sits in an ordinary literal between the raw ones, since a raw literal would take
  // its escape as four plain characters.
  EXPECT_EQ(f.to_json_text(),
            R"({"version":2,"people":[],"peopleMode":"all","collections":[],"folders":[],"dateFrom":null,)"
            R"("dateTo":"2024-12-31","keywords":["quote \" back \\ slash /","\b\t\n\f\r\u0001\u001f",")"
            "\x7f"
            R"(","سفر 日本 😀"],"composition":"any","text":"a/b","description":"","descriptionReach":"usual"})");
  const auto text = f.to_json_text();
  EXPECT_EQ(f.to_json_text(), text);
  const auto back = read(text);
  EXPECT_EQ(back, f);
  EXPECT_EQ(back.to_json_text(), text);
}

TEST(FilterWrite, CanonicalFilterGivesTheSameBytesEveryTime) {
  // Each untidy value has one tidy form: people 5,3,5 become 5,3, the path /a/ becomes a, the
  // keyword loses its outer spaces, and the description is folded to "red car". The absent version
  // is written as 2.
  const auto f = norm(read(R"({"people":[5,3,5],"folders":[{"folderId":1,"path":"/a/"}],"keywords":[" x "],)"
                           R"("description":"  red  car ","dateFrom":"2024-01-01","peopleMode":"any"})"));
  const auto text = f.to_json_text();
  EXPECT_EQ(text, f.to_json_text());
  EXPECT_EQ(read(text).to_json_text(), text);
  // For this filter another normalization changes nothing. That does not hold for any filter:
  // folders that become equal only by trimming need a second pass.
  EXPECT_EQ(norm(read(text)).to_json_text(), text);
  EXPECT_EQ(text,
            R"({"version":2,"people":[5,3],"peopleMode":"any","collections":[],"folders":[{"folderId":1,"path":"a"}],)"
            R"("dateFrom":"2024-01-01","dateTo":null,"keywords":["x"],"composition":"any","text":"",)"
            R"("description":"red car","descriptionReach":"usual"})");
}

TEST(FilterWrite, FolderScopeOnItsOwnAndInvalidUtf8NeverFails) {
  EXPECT_EQ((FolderScope{7, std::nullopt}).to_json_text(), R"({"folderId":7,"path":null})");
  EXPECT_EQ((FolderScope{-7, "x\\y"}).to_json_text(), R"({"folderId":-7,"path":"x\\y"})");
  FilterSpec f;
  f.text = "bad\xff";
  // The value form keeps the bad byte as it is; only the text form replaces it, with U+FFFD, whose
  // UTF-8 bytes are EF BF BD. The library's dump throws on invalid UTF-8 unless told otherwise, so
  // the writer must ask for the replacement.
  EXPECT_EQ(f.to_json().at("text"), "bad\xff");
  EXPECT_NE(f.to_json_text().find("\"text\":\"bad\xEF\xBF\xBD\""), std::string::npos);
}

TEST(FilterNormalize, VersionComesFirst) {
  FilterSpec f;
  f.version = 3;
  // The description is too long and the date is no date, yet the version's message must win: the
  // other rules may mean something else in a newer filter.
  f.description = repeat("x", 300);
  f.date_from = "nope";
  EXPECT_EQ(norm_error(f), "This search was saved by a newer version of Kavro");
  f.version = 4294967295u;
  EXPECT_EQ(norm_error(f), "This search was saved by a newer version of Kavro");
  for (uint32_t v : {0u, 1u, 2u}) {
    FilterSpec old;
    old.version = v;
    EXPECT_EQ(norm(old).version, 2u);
  }
}

TEST(FilterNormalize, IdsKeepTheirFirstOccurrences) {
  FilterSpec f;
  f.people = {5, 3, 5, 3, 7};
  f.collections = {2, 2, -1, 2};
  const auto n = norm(f);
  EXPECT_EQ(n.people, (std::vector<int64_t>{5, 3, 7}));
  EXPECT_EQ(n.collections, (std::vector<int64_t>{2, -1}));
}

TEST(FilterNormalize, FoldersLoseNeighbouringDuplicatesAndSeparatorsAtTheEnds) {
  struct Case {
    std::vector<FolderScope> in, out;
  };
  const auto none = std::nullopt;
  // Neighbours are compared as sent, before the paths are trimmed. So "a/" and "a" both stay and
  // end up equal, as do no path and an empty one. Both kinds of slash are stripped from the ends
  // but kept inside, a path of nothing but separators becomes no path, and spaces are left alone.
  for (const auto& c : std::vector<Case>{
           {{{1, none}, {2, none}, {1, none}}, {{1, none}, {2, none}, {1, none}}},
           {{{1, "a"}, {1, "a"}}, {{1, "a"}}},
           {{{1, "a"}, {2, "a"}}, {{1, "a"}, {2, "a"}}},
           {{{1, none}, {1, ""}}, {{1, none}, {1, none}}},
           {{{1, "a/"}, {1, "a"}}, {{1, "a"}, {1, "a"}}},
           {{{1, "/2024/Trips/"}}, {{1, "2024/Trips"}}},
           {{{1, "\\Trips\\"}}, {{1, "Trips"}}},
           {{{1, "///"}}, {{1, none}}},
           {{{1, "/\\a\\b/c\\/"}}, {{1, "a\\b/c"}}},
           {{{1, " a "}}, {{1, " a "}}},
       }) {
    FilterSpec f;
    f.folders = c.in;
    EXPECT_EQ(norm(f).folders, c.out);
  }
  // A second pass removes what the first left equal.
  FilterSpec twice;
  twice.folders = {{1, "a/"}, {1, "a"}};
  EXPECT_EQ(norm(norm(twice)).folders, (std::vector<FolderScope>{{1, "a"}}));
}

TEST(FilterNormalize, KeywordsAreFoldedAndDeduplicatedIgnoringCase) {
  struct Case {
    std::vector<std::string> in, out;
  };
  // The first spelling is kept, and what is empty after folding is dropped. Whitespace includes
  // the no-break space U+00A0 and the ideographic space U+3000. Keywords are compared in lower
  // case, not by full case folding: ß stays ß, so Straße and STRASSE are different, while U+0130
  // lowers to i with a combining dot and equals the second spelling.
  for (const auto& c : std::vector<Case>{
           {{" Beach ", "beach", "BEACH", "", "   ", "sea   side"}, {"Beach", "sea side"}},
           {{"\tsea\n\u00a0side\u3000"}, {"sea side"}},
           // The final capital sigma lower-cases to ς, so only the second is a duplicate.
           {{"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2", "\u03bf\u03b4\u03bf\u03c3"},
            {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c3"}},
           {{"Straße", "STRASSE"}, {"Straße", "STRASSE"}},
           {{"\u0130stanbul", "i\u0307stanbul"}, {"\u0130stanbul"}},
           {{"b", "a", "B"}, {"b", "a"}},
       }) {
    FilterSpec f;
    f.keywords = c.in;
    EXPECT_EQ(norm(f).keywords, c.out);
  }
}

TEST(FilterNormalize, TextIsTrimmedAndDescriptionFolded) {
  FilterSpec f;
  f.text = " \u00a0IMG 01\t\n";
  f.description = " red \n\tcar  ";
  auto n = norm(f);
  EXPECT_EQ(n.text, "IMG 01");
  EXPECT_EQ(n.description, "red car");
  // Text of nothing but whitespace is no error; it becomes empty, which is the same as not
  // searching by it.
  f.text = "   ";
  f.description = "\u3000 \n";
  n = norm(f);
  EXPECT_EQ(n.text, "");
  EXPECT_EQ(n.description, "");
}

TEST(FilterNormalize, DescriptionLengthCountsCodePointsAfterFolding) {
  struct Case {
    std::string description;
    bool passes;
  };
  // The limit is inclusive, 200 passes and 201 does not. In the third case, fifty times "a" with
  // two spaces is 150 characters and folds to 100, which with 100 more makes 200. The Arabic
  // letter takes two bytes, so a count of bytes would refuse it at 400.
  for (const auto& c : std::vector<Case>{
           {repeat("x", 200), true},
           {repeat("x", 201), false},
           {repeat("a  ", 50) + repeat("x", 100), true},   // 250 sent, 200 folded
           {repeat("a  ", 50) + repeat("x", 101), false},  // folds to 201
           {repeat("😀", 200), true},
           {repeat("😀", 201), false},
           {repeat("ب", 200), true},
       }) {
    FilterSpec f;
    f.description = c.description;
    auto r = normalized(f);
    EXPECT_EQ(r.ok(), c.passes) << c.description.size();
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "Keep a description under 200 characters");
    }
  }
}

TEST(FilterNormalize, ListSizesAreCheckedAfterDeduplication) {
  auto ids = [](int n) {
    std::vector<int64_t> v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    return v;
  };
  auto words = [](int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back("k" + std::to_string(i));
    return v;
  };
  FilterSpec twenty_each;
  twenty_each.people = ids(20);
  twenty_each.collections = ids(20);
  twenty_each.keywords = words(20);
  twenty_each.folders = std::vector<FolderScope>(20, FolderScope{1, std::nullopt});
  // The ids must differ, or the twenty equal neighbours would collapse into one and the folder
  // limit would not be tested.
  for (size_t i = 0; i < 20; ++i) twenty_each.folders[i].folder_id = static_cast<int64_t>(i);
  // The limit holds for each list by itself: this filter has 80 values in total and passes.
  EXPECT_TRUE(normalized(twenty_each).ok());

  FilterSpec dup = twenty_each;
  dup.people.push_back(3);  // 21 sent, 20 remain
  // Equal to k3 when case is ignored, and the blank one below folds to nothing, so 22 keywords are
  // sent and 20 remain.
  dup.keywords.push_back("K3");
  dup.keywords.push_back("  ");
  EXPECT_TRUE(normalized(dup).ok());

  // Takes one list at a time to 21. The added values are new to their lists (ids run from 0 to 19,
  // words from k0 to k19), so deduplication cannot bring them back under the limit.
  for (int which = 0; which < 4; ++which) {
    FilterSpec f = twenty_each;
    if (which == 0) f.people.push_back(99);
    if (which == 1) f.collections.push_back(99);
    if (which == 2) f.folders.push_back({99, std::nullopt});
    if (which == 3) f.keywords.push_back("new");
    EXPECT_EQ(norm_error(f), "Choose at most 20 values per filter") << which;
  }

  // Fixes which message wins when several rules are broken: the description's length comes before
  // the list sizes, and those before the dates.
  FilterSpec both;
  both.keywords = words(25);
  both.description = repeat("x", 201);
  EXPECT_EQ(norm_error(both), "Keep a description under 200 characters");
  both.description = "";
  both.date_from = "bad";
  EXPECT_EQ(norm_error(both), "Choose at most 20 values per filter");
}

TEST(FilterNormalize, DatesMustBeCalendarDatesInOrder) {
  struct Case {
    std::string date;
    bool valid;
  };
  // Exactly four, two and two ASCII digits with hyphens are needed; nothing is trimmed. 2000 is a
  // leap year as a multiple of 400 and 1900 is not. "+024-01-01" has the right length and would
  // slip past a number parser that accepts a sign. An empty string is a bad date, not an absent
  // one.
  for (const auto& c : std::vector<Case>{
           {"2024-02-29", true},
           {"2000-02-29", true},
           {"0000-01-01", true},
           {"9999-12-31", true},
           {"2024-04-30", true},
           {"2023-02-29", false},
           {"1900-02-29", false},
           {"2024-04-31", false},
           {"2024-2-29", false},
           {" 2024-02-01", false},
           {"2024-02-01 ", false},
           {"2024-00-10", false},
           {"2024-13-01", false},
           {"2024-01-00", false},
           {"2024/01/01", false},
           {"２０２４-01-01", false},
           {"+024-01-01", false},
           {"", false},
       }) {
    // Asked directly and then through normalization, so that the two cannot drift apart.
    EXPECT_EQ(is_calendar_date(c.date), c.valid) << c.date;
    FilterSpec f;
    f.date_to = c.date;
    auto r = normalized(f);
    EXPECT_EQ(r.ok(), c.valid) << c.date;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "\u201c" + c.date + "\u201d is not a date; use YYYY-MM-DD");
    }
  }

  // One filter is mended step by step to show the order of the checks: the start date, then the
  // end date, and their order only once both are valid. The same day at both ends is allowed.
  FilterSpec f;
  f.date_from = "2024-13-01";
  f.date_to = "bad";
  EXPECT_EQ(norm_error(f), "“2024-13-01” is not a date; use YYYY-MM-DD");
  f.date_from = "2024-03-02";
  EXPECT_EQ(norm_error(f), "“bad” is not a date; use YYYY-MM-DD");
  f.date_to = "2024-03-01";
  EXPECT_EQ(norm_error(f), "The start date is after the end date");
  f.date_to = "2024-03-02";
  EXPECT_EQ(norm(f).date_from, "2024-03-02");
  // With one end left open there is nothing to compare, and the missing end stays missing.
  f.date_to.reset();
  EXPECT_EQ(norm(f).date_to, std::nullopt);
}

TEST(FilterNormalize, ChoicesAndIdsStayAsGiven) {
  FilterSpec f;
  f.people_mode = PeopleMode::Any;
  f.composition = Composition::Single;
  f.description_reach = DescriptionReach::Fewer;
  // Negative and zero ids pass: normalization removes repeats but sets no range for ids.
  f.people = {-3, 0};
  const auto n = norm(f);
  EXPECT_EQ(n.people_mode, PeopleMode::Any);
  EXPECT_EQ(n.composition, Composition::Single);
  EXPECT_EQ(n.description_reach, DescriptionReach::Fewer);
  EXPECT_EQ(n.people, (std::vector<int64_t>{-3, 0}));
}

TEST(FilterCopy, CopiesShareNothing) {
  FilterSpec a;
  a.keywords = {"x"};
  a.folders = {{1, "p"}};
  FilterSpec b = a;
  // Changes the copy inside its list elements, which would show in the original if the two shared
  // their storage.
  b.keywords[0] = "y";
  b.folders[0].path = "q";
  EXPECT_EQ(a.keywords[0], "x");
  EXPECT_EQ(a.folders[0].path, "p");
}

}  // namespace
}  // namespace kavro::search
