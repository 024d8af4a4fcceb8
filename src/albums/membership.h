// Album rows as read (`Definition`), the one membership condition from which
// every member count, member test, album page, preview, export scope and
// suggestion is derived, and the assembly of the `Album` record.
//
// An album's members: its manual members, plus for an album with a rule every
// photo matching the rule, minus its exclusions. A rule that has problems is
// ignored, so such an album falls back to its manual members.
//
// Thread-safety: every function runs on the caller's locked catalog
// connection and only reads; none takes the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "albums/member_cache.h"
#include "albums/records.h"
#include "catalog/changes.h"
#include "catalog/sql.h"
#include "search/compile.h"
#include "search/filter.h"
#include "util/result.h"

namespace kavro::albums {

// The SELECT list of an album row, the table aliased a.
inline constexpr std::string_view ALBUM_COLUMNS =
    "a.id,a.name,a.kind,a.event_start,a.event_end,a.location,a.rule,a.rule_broken,a.cover_photo_id";

inline constexpr std::string_view kNoAlbumName = "Give this album a name";
inline constexpr std::string_view kAlbumNameTooLong = "Use a name of 80 characters or fewer";
inline constexpr std::string_view kAlbumGone = "This album is no longer in the catalog";
inline constexpr std::string_view kNewerRuleProblem =
    "This rule was saved by a newer version of Kavro and cannot run here";
// The version given to a stored rule that cannot be read, so that it reports
// kNewerRuleProblem and is ignored by membership.
inline constexpr uint32_t kUnreadableRuleVersion = 4294967295u;

// One albums row as read; an album has a rule exactly when `rule` is present.
struct Definition {
  int64_t id = 0;
  std::string name;
  std::string kind;
  std::optional<std::string> event_start;
  std::optional<std::string> event_end;
  std::optional<std::string> location;
  std::optional<search::FilterSpec> rule;
  std::optional<std::string> rule_broken;
  std::optional<int64_t> cover_photo_id;
};

// The name trimmed of Unicode white space. Failure: kNoAlbumName when nothing
// is left, kAlbumNameTooLong beyond 80 characters (code points).
Result<std::string> album_name(std::string_view name);

// A row of ALBUM_COLUMNS (from column 0). A rule text that does not parse
// becomes the default filter with version kUnreadableRuleVersion. Failure:
// the row reader's text.
Result<Definition> definition(const catalog::Stmt& row);

// Failure: kAlbumGone without a row, else "Could not load album: {}".
Result<Definition> load_definition(catalog::Database& db, int64_t album_id);

// load_definition, then build_album with the photo for `containsPhoto`.
Result<Album> load_album(catalog::Database& db, int64_t album_id, std::optional<int64_t> photo_id,
                         search::DescriptionMatches* descriptions);

// No rule: none. A rule of version 3 or more: kNewerRuleProblem alone.
// Otherwise the stored rule_broken sentence, then the rule's reference
// problems, each text once. A rule's description is checked (and its
// matches prepared) through `descriptions`, the description search of the
// caller's command (search/compile.h); so it is wherever an album is built
// or its members are read below. Failure: the catalog could not be read.
Result<std::vector<std::string>> rule_problems(catalog::Database& db, const Definition& album,
                                               search::DescriptionMatches* descriptions);

// The album's membership condition over photos p. Computing it also prepares
// the description matches that a rule with a description reads.
Result<search::Compiled> membership(catalog::Database& db, const Definition& album,
                                    search::DescriptionMatches* descriptions);

// Whether the members of an album may be kept (albums/member_cache.h): not
// those of a rule with a description, whose matches follow the description
// model, not the catalog.
bool keepable(const Definition& album);

// Failure: "Could not count album photos: {}".
Result<int64_t> count_members(catalog::Database& db, const search::Compiled& membership);

// Failure: "Could not check album photos: {}".
Result<bool> is_member(catalog::Database& db, const search::Compiled& membership, int64_t photo_id);

// The Album record: count, cover, previews, rule state; `containsPhoto` for
// the photo when one is given. With a cache and the change counts read before
// anything else (`now`), members gathered from unchanged tables are reused and
// newly gathered ones kept.
// Failure: the first step's sentence.
Result<Album> build_album(catalog::Database& db, Definition album, std::optional<int64_t> photo_id,
                          search::DescriptionMatches* descriptions, MemberCache* cache = nullptr,
                          const catalog::TableChanges* now = nullptr);

// build_album for each album, in order; the first failure ends it. With a
// cache, the members of the albums it does not hold as of `now` are first
// gathered many at once: one read of the live photos, of the albums' manual
// rows and exclusions, and of each list of ids their rules name (a date range,
// a person, a keyword), read once for all the rules that name it, instead of
// one walk per album that finds every rule's matches again. The live photos
// and the lists are kept in the cache with the counts of their tables, and
// read again only when those tables changed (when one photo changed what is
// listed, that photo alone is read again). Rules that test each photo's own
// row, albums of a description and albums past the walk's size are left to
// their own walks, as are all albums when only a few lack their members and
// the live photos would have to be read again. A failure while gathering
// gathers nothing more; the albums' own statements then report it.
Result<std::vector<Album>> build_albums(catalog::Database& db, std::vector<Definition> albums,
                                        std::optional<int64_t> photo_id,
                                        search::DescriptionMatches* descriptions,
                                        MemberCache* cache = nullptr,
                                        const catalog::TableChanges* now = nullptr);

// At most 6 tiles: the first page of the condition in capture order.
Result<std::vector<AlbumPhoto>> sample_photos(catalog::Database& db, const search::Compiled& condition);

}  // namespace kavro::albums
