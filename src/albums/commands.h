// The album commands: listing albums and their pages, creating, renaming and
// deleting albums, their members, covers and details, automatic rules and their
// history, assignment by scope, event suggestions, and opening or showing an
// album photo's original.
//
// Thread-safety: every command runs on the runtime's workers and takes the
// catalog lock itself, for as long as its own header says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "albums/create.h"
#include "albums/edits.h"
#include "albums/events.h"
#include "albums/history.h"
#include "albums/scopes.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::albums {

// -------- albums/lists.cpp ----------------------------------------------
// The read-only album commands: the album list (also the add-to-album
// picker), one album with a page of its photos, the file-name page of
// photos, and opening or revealing an album photo's original.

Result<nlohmann::ordered_json> list_albums(const shell::AppHandle& app, const std::string& search,
                                           std::optional<int64_t> photo_id);

Result<nlohmann::ordered_json> get_album_page(const shell::AppHandle& app, int64_t album_id,
                                              const std::optional<std::string>& cursor, std::optional<int64_t> limit);

Result<nlohmann::ordered_json> search_photos_page(const shell::AppHandle& app, const std::string& search,
                                                  const std::optional<std::string>& cursor,
                                                  std::optional<int64_t> limit);

Result<nlohmann::ordered_json> open_photo(const shell::AppHandle& app, int64_t photo_id);

Result<nlohmann::ordered_json> reveal_photo(const shell::AppHandle& app, int64_t photo_id);

// -------- albums/create.cpp ---------------------------------------------
// Creating albums, events and collections, and editing an album's name,
// kind, event days, place and cover, and deleting it. Every command holds the
// catalog lock for its whole run and writes in one transaction that ends with
// the revision increment; the answer is the album's record as it stands
// after the change (null for a deletion).

Result<nlohmann::ordered_json> create_album(const shell::AppHandle& app, const std::string& name,
                                            const std::vector<int64_t>& photo_ids);

Result<nlohmann::ordered_json> create_collection_command(const shell::AppHandle& app,
                                                         const NewCollection& collection);

Result<nlohmann::ordered_json> rename_album(const shell::AppHandle& app, int64_t album_id, const std::string& name);

Result<nlohmann::ordered_json> delete_album(const shell::AppHandle& app, int64_t album_id);

Result<nlohmann::ordered_json> update_album_details(const shell::AppHandle& app, int64_t album_id,
                                                    const CollectionDetails& details);

Result<nlohmann::ordered_json> set_album_cover(const shell::AppHandle& app, int64_t album_id,
                                               std::optional<int64_t> photo_id);

// -------- albums/edits.cpp ----------------------------------------------
// Manual membership: adding photos to an album by hand, taking photos out of
// it (which, for an album with a rule, records an exclusion so that the rule
// does not bring them back), and restoring the photos taken out of a rule.
// `insert_photos` and `touch` are the two writes through which every manual
// addition passes, also for new albums and assignments.

// Commands; each answers with the album's record after the change.
Result<nlohmann::ordered_json> add_photos_to_album(const shell::AppHandle& app, int64_t album_id,
                                                   const std::vector<int64_t>& photo_ids);

Result<nlohmann::ordered_json> remove_photos_from_album(const shell::AppHandle& app, int64_t album_id,
                                                        const std::vector<int64_t>& photo_ids);

Result<nlohmann::ordered_json> restore_album_exclusions(const shell::AppHandle& app, int64_t album_id);

// -------- albums/history.cpp --------------------------------------------
// Changing, undoing and previewing the rule of an album. Every change pushes
// the replaced rule (even none) on the album's rule history; undo pops the
// newest entry back into the album and discards the rule it replaces. The
// preview counts what a candidate rule would hold, gain and lose, without
// writing.

Result<nlohmann::ordered_json> update_album_rule(const shell::AppHandle& app, int64_t album_id,
                                                 const std::optional<search::FilterSpec>& rule);

Result<nlohmann::ordered_json> undo_album_rule(const shell::AppHandle& app, int64_t album_id);

// RulePreview: total, added, removed, addedSamples, removedSamples, missingDates.
Result<nlohmann::ordered_json> preview_album_rule(const shell::AppHandle& app, std::optional<int64_t> album_id,
                                                  const search::FilterSpec& rule);

// -------- albums/scopes.cpp ---------------------------------------------
// Assigning a whole set of photos to an album in one step: photos chosen by
// id, a library folder or one of its sub-folders, or every photo a filter
// finds. A preview first tells how many photos the set holds, how many the
// album has already, and shows a few; the assignment then makes every photo
// of the set a manual member, in capture order.

// The FolderScope of a chosen folder path: the first library folder (by id)
// that holds it, literally or through the canonical paths.
Result<nlohmann::ordered_json> resolve_folder_scope(const shell::AppHandle& app, const std::string& path);

// ScopePreview: total, alreadyIn, samples (at most 6).
Result<nlohmann::ordered_json> preview_album_assignment(const shell::AppHandle& app, int64_t album_id,
                                                        const AssignScope& scope);

Result<nlohmann::ordered_json> assign_to_album(const shell::AppHandle& app, int64_t album_id,
                                               const AssignScope& scope);

// -------- albums/events.cpp ---------------------------------------------
// Event suggestions: library photos that are not members of an album yet but
// may belong to it — their metadata names an event of the album's name, they
// carry a keyword equal to it, or they were taken within the event's days
// widened by one day on each side — each with its reasons worded for the user
// and a doubt flag (a day outside the event, a first or last day without a
// time zone, no place while the event's photos have one, or a place more
// than 50 km from them).

Result<nlohmann::ordered_json> get_event_suggestions(const shell::AppHandle& app, int64_t album_id);

}  // namespace kavro::albums
