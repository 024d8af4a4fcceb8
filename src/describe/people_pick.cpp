/*
 * Splits names and typed text with the same word splitter and compares them through name_word
 * keys, so letter case and outer punctuation don't affect a match. The command collects the
 * candidate names under the catalog lock, then hands them to pick_people, which touches no
 * database. That function walks the text once from left to right, consuming the words of each
 * matched name and keeping the others as typed. Connectors are removed only around names that were
 * found.
 */
#include "describe/people_pick.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "core/state.h"
#include "describe/commands.h"
#include "describe/search.h"
#include "util/text.h"

namespace kavro::describe {

namespace {

// Words at Unicode white space, as typed.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  // U8_NEXT advances i past one code point and gives a negative c for malformed UTF-8; those bytes
  // stay in the current word.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is cleared before reuse.
      current.clear();
    } else {
      current.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

bool trimmed_char(UChar32 c) {
  if (c < 0x80) return c > 0x20 && c < 0x7f && !u_isalnum(c);
  switch (c) {
    case 0x201C: case 0x201D: case 0x00AB: case 0x00BB: case 0x060C: case 0x061B: case 0x061F:
      return true;
    default:
      return false;
  }
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Serves both as a connector standing alone and as a prefix written onto a name's first word.
const std::string kWaw = "\u0648";

struct Candidate {
  int64_t id;
  std::vector<std::string> keys;
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const PickedPeople& p) {
  j = nlohmann::ordered_json{{"people", p.people}, {"rest", p.rest}};
}

std::string name_word(std::string_view word) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(describe::fold(word));
  int32_t start = 0, end = s.length();
  while (start < end && trimmed_char(s.char32At(start))) start = s.moveIndex32(start, 1);
  while (end > start) {
    // Steps by whole code points, since the indexes count UTF-16 units. A word of punctuation
    // alone ends with end == start and gives an empty key.
    int32_t prev = s.moveIndex32(end, -1);
    if (!trimmed_char(s.char32At(prev))) break;
    end = prev;
  }
  std::string kept;
  s.tempSubStringBetween(start, end).toUTF8String(kept);
  return util::text::lower(kept);
}

bool is_connector(std::string_view word) {
  const std::string key = name_word(word);
  return key.empty() || key == "&" || key == "and" || key == "with" || key == kWaw || key == "\u0645\u0639";
}

PickedPeople pick_people(const std::vector<std::pair<int64_t, std::string>>& named, std::string_view text) {
  std::vector<Candidate> candidates;
  for (const auto& [id, name] : named) {
    Candidate c{id, {}};
    bool usable = true;
    for (const auto& w : words_of(name)) {
      c.keys.push_back(name_word(w));
      // An empty key would equal that of any punctuation-only word in the text, so one such word
      // rules out the whole name.
      usable = usable && !c.keys.back().empty();
    }
    if (usable && !c.keys.empty()) candidates.push_back(std::move(c));
  }
  // Names that fold to the same words pick nobody.
  std::vector<Candidate> distinct;
  // Compares against the full candidate list, not the distinct one; otherwise the first of several
  // equal names would survive.
  for (size_t i = 0; i < candidates.size(); ++i) {
    bool shared = false;
    for (size_t j = 0; j < candidates.size() && !shared; ++j) shared = i != j && candidates[i].keys == candidates[j].keys;
    if (!shared) distinct.push_back(candidates[i]);
  }
  // Puts "Evra Tolm" before "Evra", so the shorter name can't take the first word of the longer
  // one. Names of equal length keep their query order, and the first that matches wins.
  std::stable_sort(distinct.begin(), distinct.end(),
                   [](const Candidate& a, const Candidate& b) { return a.keys.size() > b.keys.size(); });

  const std::vector<std::string> words = words_of(text);
  std::vector<std::string> keys;
  // keys[i] belongs to words[i]: matching reads the keys, while the rest is built from the typed
  // words.
  for (const auto& w : words) keys.push_back(name_word(w));

  PickedPeople out;
  std::vector<std::string> rest;
  for (size_t p = 0; p < words.size();) {
    const Candidate* match = nullptr;
    for (const auto& c : distinct) {
      const size_t n = c.keys.size();
      // Keeps keys[p + k] within bounds when the name is longer than the remaining text.
      if (p + n > words.size()) continue;
      bool equal = keys[p] == c.keys[0] || keys[p] == kWaw + c.keys[0];
      for (size_t k = 1; k < n && equal; ++k) equal = keys[p + k] == c.keys[k];
      if (equal) {
        match = &c;
        break;
      }
    }
    if (match) {
      // In "Evra and Tolm", "and" goes into rest first and is taken out again once Tolm matches.
      if (!rest.empty() && is_connector(rest.back())) rest.pop_back();
      if (std::find(out.people.begin(), out.people.end(), match->id) == out.people.end()) out.people.push_back(match->id);
      // Candidates have at least one key, so the loop always advances.
      p += match->keys.size();
    } else {
      rest.push_back(words[p]);
      ++p;
    }
  }
  if (!out.people.empty()) {
    while (!rest.empty() && is_connector(rest.front())) rest.erase(rest.begin());
    while (!rest.empty() && is_connector(rest.back())) rest.pop_back();
  }
  out.rest = join(rest);
  return out;
}

Result<nlohmann::ordered_json> pick_people_from_description(const shell::AppHandle& app, const std::string& text) {
  constexpr const char* kCannot = "Could not read people: {}";
  std::vector<std::pair<int64_t, std::string>> named;
  {
    // Declaration order matters: the statement is destroyed before the lock is released, and the
    // lock before the state it came from. The rows are copied into named, so matching runs without
    // the lock.
    auto state = app.state<core::AppState>();
    auto lock = state->lock_catalog();
    auto st = lock.db().prepare(
        "SELECT pe.id,pe.name FROM people pe WHERE pe.name IS NOT NULL AND trim(pe.name)<>'' AND EXISTS ("
        "SELECT 1 FROM faces f JOIN photos p ON p.id=f.photo_id WHERE f.person_id=pe.id AND f.ignored=0 "
        "AND p.folder_id IN (SELECT id FROM folders))");
    if (!st.ok()) return fail(util::text::with_detail(kCannot, st.error()));
    for (;;) {
      auto row = st->step();
      if (!row.ok()) return fail(util::text::with_detail(kCannot, row.error()));
      if (!*row) break;
      named.emplace_back(st->int64(0), st->text(1));
    }
  }
  return nlohmann::ordered_json(pick_people(named, text));
}

}  // namespace kavro::describe
