// Picking the library's named people out of a typed description: their ids,
// in the order the text names them, and the rest of the text to search by.
//
// Thread-safety: pick_people reads nothing but its arguments; the command
// takes the catalog lock for the people query only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.h"
#include "util/result.h"

namespace kavro::describe {

struct PickedPeople {
  std::vector<int64_t> people;
  std::string rest;
};
void to_json(nlohmann::ordered_json& j, const PickedPeople& p);

// The key of one word: folded, trimmed of ASCII punctuation and “”«»،؛؟ at
// both ends, lowercased.
std::string name_word(std::string_view word);
// A word whose key is empty, "&", "and", "with", "و" or "مع".
bool is_connector(std::string_view word);

// The matching itself, over (id, name) rows in the order the query gave them.
PickedPeople pick_people(const std::vector<std::pair<int64_t, std::string>>& named, std::string_view text);

}  // namespace kavro::describe
