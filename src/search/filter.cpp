/*
 * Reads, writes, checks and canonicalises search filters. JSON text first passes through
 * parse_strict, which refuses repeated known keys and notes the ordinals of the filter's own keys,
 * and then through read_filter, where already parsed arguments enter directly. When a value is
 * refused, from_json_text scans the text again to add a line and column to the error. Reading
 * leaves values as sent; normalized is a separate step, and its first failing check decides the
 * message. Writing goes through to_json, whose order of assignments fixes the resulting bytes.
 */
#include "search/filter.h"

#include <array>
#include <tuple>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "util/json_read.h"
#include "util/text.h"
#include "util/trim.h"

namespace kavro::search {

using nlohmann::json;

namespace {

using util::json_read::describe;
using util::json_read::invalid_type;

Result<uint32_t> read_u32(const json& v) {
  if (v.is_number_unsigned()) {
    // Compared at 64 bits before narrowing: 4294967296 is refused here, where a bare cast would
    // turn it into 0.
    if (v.get<uint64_t>() > std::numeric_limits<uint32_t>::max())
      return fail("invalid value: " + describe(v) + ", expected u32");
    return static_cast<uint32_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) {
    // Values built in code, rather than parsed, hold positive numbers as signed.
    const int64_t n = v.get<int64_t>();
    if (n < 0 || n > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
      return fail("invalid value: " + describe(v) + ", expected u32");
    return static_cast<uint32_t>(n);
  }
  // A floating-point number such as 1.0 passes neither test above, so it is refused as a wrong
  // type even though its value is whole.
  return invalid_type(v, "u32");
}

// "`all` or `any`", "one of `any`, `single`, `group`, `unclassified`".
template <size_t N>
std::string expected_variants(const std::array<std::string_view, N>& names) {
  std::string out;
  if constexpr (N == 2) {
    out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    out = "one of ";
    for (size_t i = 0; i < N; ++i) {
      if (i) out += ", ";
      out += "`" + std::string(names[i]) + "`";
    }
  }
  return out;
}

// The index of the matching name is cast straight to the enum, so `names` must list the values in
// the order of the enumerators: "group" is found at index 2, which is Composition::Group.
template <class E, size_t N>
Result<E> read_choice(const json& v, const std::array<std::string_view, N>& names, std::string_view type_name) {
  if (!v.is_string()) return invalid_type(v, "enum " + std::string(type_name));
  const auto& s = v.get_ref<const std::string&>();
  for (size_t i = 0; i < N; ++i)
    if (s == names[i]) return static_cast<E>(i);
  return fail("unknown variant `" + s + "`, expected " + expected_variants(names));
}

// These arrays serve both directions: read_choice turns a name into its index and name() turns an
// enumerator into its name. Reordering an enum or an array alone would silently change what stored
// filters mean.
constexpr std::array<std::string_view, 2> kPeopleModeNames{"all", "any"};
constexpr std::array<std::string_view, 4> kCompositionNames{"any", "single", "group", "unclassified"};
constexpr std::array<std::string_view, 3> kReachNames{"fewer", "usual", "more"};

// Thrown out of the parser callback to stop at a key given twice.
struct DuplicateKey {
  std::string key;
  size_t ordinal;  // how many keys the document held before this one
};

// Line and column (1-based, in bytes) just after the key with the given
// ordinal, counting every object key of the document in order.
std::pair<size_t, size_t> key_position(std::string_view text, size_t ordinal) {
  size_t line = 1, column = 0, seen = 0;
  auto advance = [&](char c) {
    if (c == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  };
  for (size_t i = 0; i < text.size(); ++i) {
    advance(text[i]);
    if (text[i] != '"') continue;
    // Skip to the closing quotation mark.
    for (++i; i < text.size(); ++i) {
      advance(text[i]);
      // An escaped character is consumed together with its backslash, so the quotation mark in
      // "a\"b" does not end the string.
      if (text[i] == '\\' && i + 1 < text.size()) {
        advance(text[++i]);
      } else if (text[i] == '"') {
        break;
      }
    }
    // A string is a key exactly when a colon follows it, white space aside; a string value is
    // followed by a comma, a closing bracket or the end. The look-ahead uses its own index so that
    // the outer loop still counts the skipped characters.
    size_t j = i + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) ++j;
    if (j < text.size() && text[j] == ':') {
      if (seen == ordinal) return {line, column};
      ++seen;
    }
  }
  return {line, column};
}

// Parses JSON text, refusing a key of the filter or of one of its folder
// entries that occurs twice in its object. Skipped values are not looked into,
// whatever they hold.
// `top_keys` receives, for each key of the filter object, its ordinal among
// all keys of the document, so that later errors can say where they stand.
Result<json> parse_strict(std::string_view text, std::unordered_map<std::string, size_t>& top_keys) {
  // Filter is the document's outermost object, FolderList the array under its "folders" key, and
  // Folder an object directly inside that array. Other covers the rest, where repeated keys are
  // let through.
  enum class Kind { Filter, FolderList, Folder, Other };
  struct Frame {
    Kind kind;
    std::unordered_set<std::string> keys;
    std::string last_key;
  };
  static const std::unordered_set<std::string> kFilterKeys{
      "version", "people",   "peopleMode", "collections", "folders",     "dateFrom",
      "dateTo",  "keywords", "composition", "text",       "description", "descriptionReach"};
  // A stack of the containers now open, innermost last. The start and end events must push and pop
  // in pairs, or keys would be checked against the wrong object.
  std::vector<Frame> open;
  size_t keys_seen = 0;
  auto callback = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: {
        Kind kind = Kind::Other;
        if (open.empty()) kind = Kind::Filter;
        else if (open.back().kind == Kind::FolderList) kind = Kind::Folder;
        open.push_back({kind, {}, {}});
        break;
      }
      case json::parse_event_t::array_start: {
        // last_key is the key whose value is now starting, so an array counts as the folder list
        // only directly under the filter's "folders"; a "folders" array nested in an unknown key
        // stays Other.
        const bool folders = !open.empty() && open.back().kind == Kind::Filter && open.back().last_key == "folders";
        open.push_back({folders ? Kind::FolderList : Kind::Other, {}, {}});
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (!open.empty()) {
          auto& frame = open.back();
          const bool known = (frame.kind == Kind::Filter && kFilterKeys.count(key)) ||
                             (frame.kind == Kind::Folder && (key == "folderId" || key == "path"));
          // Thrown before keys_seen grows, so the ordinal is that of the repeated key itself: in
          // {"text":"a","text":"b"} it is 1, the second "text".
          if (known && !frame.keys.insert(key).second) throw DuplicateKey{std::move(key), keys_seen};
          // An unknown key may come twice; emplace then keeps its first ordinal.
          if (frame.kind == Kind::Filter) top_keys.emplace(key, keys_seen);
          frame.last_key = key;
        }
        // Keys inside nested and skipped values count too, because key_position counts them all
        // when it scans the text; leaving some out here would make errors point at the wrong key.
        ++keys_seen;
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), callback);
  } catch (const DuplicateKey& d) {
    auto [line, column] = key_position(text, d.ordinal);
    return fail("duplicate field `" + d.key + "` at line " + std::to_string(line) + " column " +
                std::to_string(column));
  } catch (const json::parse_error& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string what = e.what();
    // rfind from position 0 can match only at the very start, so a message without the tag stays
    // whole.
    if (auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
      what.erase(0, close + 2);
    return fail(std::move(what));
  }
}

// Order is kept and later repeats go: [3, 1, 3] becomes [3, 1]. The set takes its copy before the
// element is moved out.
template <class T>
void keep_first_occurrences(std::vector<T>& list) {
  std::unordered_set<T> seen;
  std::vector<T> out;
  out.reserve(list.size());
  for (auto& x : list)
    if (seen.insert(x).second) out.push_back(std::move(x));
  list = std::move(out);
}

// Strips both kinds of slash at the ends and leaves inner ones alone: "/a/b\" gives "a/b", and
// "//" gives an empty string.
std::string strip_separators(std::string_view path) {
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  size_t begin = 0, end = path.size();
  while (begin < end && is_sep(path[begin])) ++begin;
  while (end > begin && is_sep(path[end - 1])) --end;
  return std::string(path.substr(begin, end - begin));
}

}  // namespace

std::string_view name(PeopleMode m) { return kPeopleModeNames[static_cast<size_t>(m)]; }
std::string_view name(Composition c) { return kCompositionNames[static_cast<size_t>(c)]; }
std::string_view name(DescriptionReach r) { return kReachNames[static_cast<size_t>(r)]; }

Result<PeopleMode> people_mode_from_json(const json& j) {
  return read_choice<PeopleMode>(j, kPeopleModeNames, "PeopleMode");
}
Result<Composition> composition_from_json(const json& j) {
  return read_choice<Composition>(j, kCompositionNames, "Composition");
}
Result<DescriptionReach> description_reach_from_json(const json& j) {
  return read_choice<DescriptionReach>(j, kReachNames, "DescriptionReach");
}

// folderId is required, while an absent path leaves the optional empty, which stands for the whole
// folder.
Result<FolderScope> FolderScope::from_arg(const json& j) {
  if (!j.is_object()) return invalid_type(j, "struct FolderScope");
  FolderScope scope;
  auto id = j.find("folderId");
  if (id == j.end()) return fail("missing field `folderId`");
  KAVRO_ASSIGN_OR_RETURN(scope.folder_id, util::json_read::i64(*id));
  if (auto p = j.find("path"); p != j.end()) { KAVRO_ASSIGN_OR_RETURN(scope.path, util::json_read::optional_string(*p)); }
  return scope;
}

nlohmann::ordered_json FolderScope::to_json() const {
  nlohmann::ordered_json j;
  j["folderId"] = folder_id;
  j["path"] = path ? nlohmann::ordered_json(*path) : nlohmann::ordered_json(nullptr);
  return j;
}

// The replace handler writes ill-formed UTF-8 as U+FFFD, where the default one would throw.
std::string FolderScope::to_json_text() const {
  return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// Reads the filter; on failure `failed_key` names the key whose value was
// refused (empty when the filter itself is of the wrong type).
Result<FilterSpec> read_filter(const json& j, std::string& failed_key) {
  if (!j.is_object()) return invalid_type(j, "struct FilterSpec");
  FilterSpec f;
  auto field = [&](const char* key) -> const json* {
    auto it = j.find(key);
    if (it == j.end()) return nullptr;
    // Set before the value is read, so when a read below returns early this still names the
    // refused key. An error inside a folder entry is therefore reported under "folders".
    failed_key = key;
    return &*it;
  };
  if (auto* v = field("version")) { KAVRO_ASSIGN_OR_RETURN(f.version, read_u32(*v)); }
  if (auto* v = field("people")) { KAVRO_ASSIGN_OR_RETURN(f.people, util::json_read::i64_list(*v)); }
  if (auto* v = field("peopleMode")) { KAVRO_ASSIGN_OR_RETURN(f.people_mode, people_mode_from_json(*v)); }
  if (auto* v = field("collections")) { KAVRO_ASSIGN_OR_RETURN(f.collections, util::json_read::i64_list(*v)); }
  if (auto* v = field("folders")) {
    KAVRO_ASSIGN_OR_RETURN(f.folders, util::json_read::list<FolderScope>(*v, FolderScope::from_arg));
  }
  if (auto* v = field("dateFrom")) { KAVRO_ASSIGN_OR_RETURN(f.date_from, util::json_read::optional_string(*v)); }
  if (auto* v = field("dateTo")) { KAVRO_ASSIGN_OR_RETURN(f.date_to, util::json_read::optional_string(*v)); }
  if (auto* v = field("keywords")) {
    KAVRO_ASSIGN_OR_RETURN(f.keywords, util::json_read::list<std::string>(*v, util::json_read::string));
  }
  if (auto* v = field("composition")) { KAVRO_ASSIGN_OR_RETURN(f.composition, composition_from_json(*v)); }
  if (auto* v = field("text")) { KAVRO_ASSIGN_OR_RETURN(f.text, util::json_read::string(*v)); }
  if (auto* v = field("description")) { KAVRO_ASSIGN_OR_RETURN(f.description, util::json_read::string(*v)); }
  if (auto* v = field("descriptionReach")) {
    KAVRO_ASSIGN_OR_RETURN(f.description_reach, description_reach_from_json(*v));
  }
  return f;
}

}  // namespace

// A parsed value has no text positions left, so the refused key is of no use here and is dropped.
Result<FilterSpec> FilterSpec::from_arg(const json& j) {
  std::string failed_key;
  return read_filter(j, failed_key);
}

Result<FilterSpec> FilterSpec::from_json_text(std::string_view text) {
  std::unordered_map<std::string, size_t> top_keys;
  KAVRO_ASSIGN_OR_RETURN(auto j, parse_strict(text, top_keys));
  std::string failed_key;
  auto r = read_filter(j, failed_key);
  if (r.ok()) return r;
  // Point at the refused key, or at the value itself when it is no object.
  size_t line = 1, column = 1;
  if (auto it = top_keys.find(failed_key); it != top_keys.end()) {
    std::tie(line, column) = key_position(text, it->second);
  } else {
    for (size_t i = 0; i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r');
         ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
  }
  return fail(r.error() + " at line " + std::to_string(line) + " column " + std::to_string(column));
}

// ordered_json keeps insertion order, so these assignments are the key order of the text.
// match_key hashes that text, so moving, adding or renaming a key here changes the match keys as
// well.
nlohmann::ordered_json FilterSpec::to_json() const {
  using oj = nlohmann::ordered_json;
  auto optional_text = [](const std::optional<std::string>& s) { return s ? oj(*s) : oj(nullptr); };
  oj folder_list = oj::array();
  for (const auto& f : folders) folder_list.push_back(f.to_json());
  oj j = oj::object();
  j["version"] = version;
  j["people"] = oj(people);
  j["peopleMode"] = std::string(name(people_mode));
  j["collections"] = oj(collections);
  j["folders"] = std::move(folder_list);
  j["dateFrom"] = optional_text(date_from);
  j["dateTo"] = optional_text(date_to);
  j["keywords"] = oj(keywords);
  j["composition"] = std::string(name(composition));
  j["text"] = text;
  j["description"] = description;
  j["descriptionReach"] = std::string(name(description_reach));
  return j;
}

std::string FilterSpec::to_json_text() const {
  return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The escapes are the UTF-8 bytes of the curly quotation marks U+201C and U+201D.
std::string not_a_date_message(std::string_view date) {
  return "\xE2\x80\x9C" + std::string(date) + "\xE2\x80\x9D is not a date; use YYYY-MM-DD";
}

// A space is only noted when met and is written once another word begins, so leading and trailing
// white space vanish: "  red   car " gives "red car". Ill-formed bytes decode to a negative value,
// count as part of a word and are copied unchanged.
std::string fold_words(std::string_view s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t length = static_cast<int32_t>(s.size());
  std::string out;
  bool pending_space = false;
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
  return out;
}

bool is_calendar_date(std::string_view s) {
  // The exact length is tested first, which makes the fixed indexes below valid.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  auto digits = [&](size_t from, size_t count) -> int {
    int v = 0;
    for (size_t i = from; i < from + count; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  // digits gives -1 for a non-digit, which the lower bounds reject too. The month must be in range
  // before it indexes kDays.
  if (year < 0 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap only when divisible by 400: 2000-02-29 is accepted, 1900-02-29 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= days;
}

Result<FilterSpec> normalized(FilterSpec f) {
  // The version comes first: a newer record may mean anything by its other fields.
  if (f.version > FilterSpec::kCurrentVersion) return fail(std::string(kNewerVersionMessage));
  f.version = FilterSpec::kCurrentVersion;

  keep_first_occurrences(f.people);
  keep_first_occurrences(f.collections);

  // Only neighbours go, compared as sent; the paths are trimmed last.
  std::vector<FolderScope> folders;
  folders.reserve(f.folders.size());
  // A, A, B, A becomes A, B, A: a repeat that is not adjacent stays.
  for (auto& entry : f.folders)
    if (folders.empty() || !(folders.back() == entry)) folders.push_back(std::move(entry));
  f.folders = std::move(folders);

  std::vector<std::string> keywords;
  util::text::TextSet seen_keywords;
  for (const auto& k : f.keywords) {
    auto folded = fold_words(k);
    if (folded.empty()) continue;
    // The lower-case form serves only for comparison; the list keeps the first spelling, so
    // "Beach" followed by "beach" leaves "Beach".
    if (seen_keywords.insert(util::text::lower(folded)).second) keywords.push_back(std::move(folded));
  }
  f.keywords = std::move(keywords);

  f.text = util::text::trim_white_space(f.text);
  f.description = fold_words(f.description);
  // Measured after folding, so surplus spaces do not use up the limit.
  if (util::text::code_points(f.description) > kMaxDescriptionChars) return fail(std::string(kDescriptionTooLongMessage));

  // Counted after repeats and blank keywords are gone: 25 ids with 6 repeats among them leave 19
  // and pass.
  if (f.people.size() > kMaxListEntries || f.collections.size() > kMaxListEntries ||
      f.folders.size() > kMaxListEntries || f.keywords.size() > kMaxListEntries)
    return fail(std::string(kTooManyValuesMessage));

  for (const auto* date : {&f.date_from, &f.date_to})
    if (*date && !is_calendar_date(**date)) return fail(not_a_date_message(**date));
  // Both dates have passed the fixed-width check, so comparing them as strings orders them by
  // time. Equal dates pass and select a single day.
  if (f.date_from && f.date_to && *f.date_from > *f.date_to) return fail(std::string(kDateOrderMessage));

  for (auto& entry : f.folders) {
    if (!entry.path) continue;
    auto stripped = strip_separators(*entry.path);
    if (stripped.empty()) {
      // A path of separators alone names the folder's root, so it becomes absent, the form that
      // means the whole folder.
      entry.path.reset();
    } else {
      entry.path = std::move(stripped);
    }
  }
  return f;
}

}  // namespace kavro::search
