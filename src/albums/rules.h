// The rules of automatic albums: the gate every rule passes before it is
// stored or previewed, the one write that stores a rule together with the list
// of people, albums and folders it names (so that deleting one of them marks
// the rule broken through the catalog's triggers), and the remapping of saved
// rules when one person is merged into another.
//
// Thread-safety: every function runs on the connection of a caller that holds
// the catalog lock; the writes run inside that caller's transaction and never
// bump the revision.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "catalog/sql.h"
#include "search/description.h"
#include "search/filter.h"
#include "util/result.h"

namespace kavro::albums {

inline constexpr std::string_view kSaveRuleFailed = "Could not save the rule: {}";

inline constexpr std::string_view kEmptyRuleMessage =
    "Add at least one filter; an automatic album would otherwise hold every photo";

// True when a canonical filter selects something by itself: one of its lists
// has an entry, a date is present, the composition is not "any", or the text
// or description is not blank. The people mode, the reach and the version
// alone never count.
bool has_conditions(const search::FilterSpec& filter);

// The canonical form of `rule`, ready to be stored or previewed. Failure: the
// sentence of `normalized`, the empty-rule sentence, the first reference
// problem of the rule (a rule with a description thereby has its matches
// prepared), or the catalog's failure to check it.
Result<search::FilterSpec> checked_rule(catalog::Database& db, search::FilterSpec rule,
                                        search::DescriptionMatches* descriptions);

// Stores `rule` (or no rule) on the album, clears its broken mark, moves its
// `updated_at` and rebuilds what the rule names. Failure: "Could not save the
// rule: {}".
Status save_rule(catalog::Database& db, int64_t album_id, const std::optional<search::FilterSpec>& rule);

// Makes every readable saved rule that names person `from` name `to` instead,
// keeping each person once at the earlier place and keeping a broken mark
// known before. A stored rule that cannot be read here (not a filter, or
// saved by a newer version) is left exactly as it is; its reference then
// still names `from`, whose deletion marks it broken. Called by person merges
// before they delete `from`. Failure: "Could not update rules: {}" or the
// sentence of save_rule; the caller rolls back.
Status remap_person_in_rules(catalog::Database& db, int64_t from, int64_t to);

}  // namespace kavro::albums
