// The table of registered commands: each name with its argument keys and
// types, and the owning feature's body. Rows are in the order of registration.
// Each body is declared in its area's commands.h (src/<area>/commands.h),
// which names the source file that holds it.
#include <array>

#include "app/dispatch.h"
#include "app/migrations.h"
#include "albums/commands.h"
#include "analysis/commands.h"
#include "composition/commands.h"
#include "core/commands.h"
#include "describe/commands.h"
#include "diagnostics/commands.h"
#include "exporting/commands.h"
#include "indexing/commands.h"
#include "library/commands.h"
#include "people/commands.h"
#include "photo_search/commands.h"
#include "scan/commands.h"
#include "search/commands.h"
#include "updates/commands.h"

namespace kavro::app {

namespace {

using S = std::string;
using I = int64_t;
using B = bool;
// Marks an argument that reaches the lambda as a std::optional and is passed on that way, so the
// feature's body decides what its absence means. An argument under one of the plain aliases
// reaches the body as a value, with no way left to tell that it was missing.
template <class T>
using Opt = std::optional<T>;
using IList = std::vector<int64_t>;
using SList = std::vector<std::string>;

// A row ties three lists together by position: the types in the angle brackets, the JSON keys in
// the braces and the lambda's parameters after app. To add an argument, extend all three at the
// same place. The compiler can check types against parameters, but the keys are only text: two
// keys of the same type written in the wrong order still compile and hand the body the wrong
// values. Renaming a key or a command also compiles, yet breaks whoever sends the old name.
const std::vector<CommandEntry>& table() {
  // Built on the first call and kept until the program ends; if several threads arrive first
  // together, C++ lets one build it while the others wait. The lambdas capture nothing, so a row
  // holds no state of a particular app: the handle comes in with the call.
  static const std::vector<CommandEntry> entries = {
      command<>("get_library_state", {}, [](const shell::AppHandle& app) { return library::get_library_state(app); }),
      command<>("get_photo_failures", {}, [](const shell::AppHandle& app) { return scan::get_photo_failures(app); }),
      command<S>("set_library_folder", {"folder"},
                 [](const shell::AppHandle& app, S folder) { return library::set_library_folder(app, folder); }),
      command<I, S>("preview_relink_source", {"folderId", "newPath"},
                    [](const shell::AppHandle& app, I id, S path) { return library::preview_relink_source(app, id, path); }),
      command<I, S>("apply_relink_source", {"folderId", "newPath"},
                    [](const shell::AppHandle& app, I id, S path) {
                      // The table owners are handed in from here, so the library feature receives
                      // them as an argument. table_owners() runs when the command is called, not
                      // when this table is built. The preview row above takes the same folder id
                      // and path but gets no owners.
                      return library::apply_relink_source(app, id, path, table_owners());
                    }),
      command<I>("remove_library_folder", {"folderId"},
                 [](const shell::AppHandle& app, I id) {
                   // Removing a folder passes the same owners as applying a relink and clearing
                   // the catalog do. A further command whose body needs them should get them in
                   // this way too.
                   return library::remove_library_folder(app, id, table_owners());
                 }),
      command<>("begin_library_index", {}, [](const shell::AppHandle& app) { return scan::begin_library_index(app); }),
      command<>("clear_catalog", {},
                [](const shell::AppHandle& app) { return library::clear_catalog(app, table_owners()); }),
      command<>("stop_operation", {}, [](const shell::AppHandle& app) { return core::stop_operation(app); }),
      command<I>("reveal_in_folder", {"faceId"},
                 [](const shell::AppHandle& app, I id) { return library::reveal_in_folder(app, id); }),
      command<I>("open_original", {"faceId"}, [](const shell::AppHandle& app, I id) { return library::open_original(app, id); }),
      command<S>("pick_people_from_description", {"text"},
                 [](const shell::AppHandle& app, S text) {
                   // The text is the lambda's own copy, made for this one call, so it lives until
                   // the body returns but no longer. A body that keeps working afterwards must
                   // hold its own copy.
                   return describe::pick_people_from_description(app, text);
                 }),
      command<>("dismiss_describe_note", {},
                [](const shell::AppHandle& app) { return describe::dismiss_describe_note(app); }),
      command<>("remove_describe_model", {},
                [](const shell::AppHandle& app) { return describe::remove_describe_model(app); }),
      command<>("stop_describe_model_download", {},
                [](const shell::AppHandle& app) { return describe::stop_describe_model_download(app); }),
      command<>("download_describe_model", {},
                [](const shell::AppHandle& app) {
                  // Joins two features: describe is given analysis::start_after_download as an
                  // argument, so the link between a download and the analysis is made here in the
                  // app layer. It is passed by name and not called on this line; when it runs is
                  // up to the describe feature.
                  return describe::download_describe_model(app, analysis::start_after_download);
                }),
      command<>("get_describe_model_status", {},
                [](const shell::AppHandle& app) { return describe::get_describe_model_status(app); }),
      command<>("install_update", {}, [](const shell::AppHandle& app) { return updates::install_update(app); }),
      command<>("check_for_updates", {}, [](const shell::AppHandle& app) { return updates::check_for_updates(app); }),
      command<B>("set_update_check", {"enabled"},
                 [](const shell::AppHandle& app, B enabled) { return updates::set_update_check(app, enabled); }),
      command<>("get_update_status", {}, [](const shell::AppHandle& app) { return updates::get_update_status(app); }),
      command<>("reveal_export", {}, [](const shell::AppHandle& app) { return exporting::reveal_export(app); }),
      command<>("get_export_progress", {},
                [](const shell::AppHandle& app) { return exporting::get_export_progress(app); }),
      command<exporting::ExportScope, S, B>("begin_export", {"scope", "destination", "nameByDate"},
                                            [](const shell::AppHandle& app, exporting::ExportScope scope, S dest,
                                               B by_date) {
                                              // The lambda's short names stand for longer keys:
                                              // dest is destination and by_date is nameByDate.
                                              // They are matched by position, so the C++ names may
                                              // change freely while the keys may not.
                                              return exporting::begin_export(app, scope, dest, by_date);
                                            }),
      command<exporting::ExportScope>("prepare_export", {"scope"},
                                      [](const shell::AppHandle& app, exporting::ExportScope scope) {
                                        // Takes the same scope type under the same key as
                                        // begin_export, but neither a destination nor a naming
                                        // choice. A caller can therefore prepare with a scope
                                        // before a destination is known, then send that scope
                                        // again to begin.
                                        return exporting::prepare_export(app, scope);
                                      }),
      command<>("begin_analysis", {}, [](const shell::AppHandle& app) { return analysis::begin_analysis(app); }),
      command<>("get_analysis_state", {},
                [](const shell::AppHandle& app) { return analysis::get_analysis_state(app); }),
      command<I>("reset_person_cover", {"personId"},
                 [](const shell::AppHandle& app, I person) { return people::reset_person_cover(app, person); }),
      command<I, I>("set_person_cover_from_face", {"personId", "faceId"},
                    [](const shell::AppHandle& app, I person, I face) {
                      // Both ids are plain 64-bit integers, so only their order tells them apart.
                      // With personId 7 and faceId 42 the body gets person 7 and face 42; with the
                      // two keys exchanged it would get person 42 and face 7, and the compiler
                      // would not object.
                      return people::set_person_cover_from_face(app, person, face);
                    }),
      command<I, S>("set_person_cover_image", {"personId", "path"},
                    [](const shell::AppHandle& app, I person, S path) {
                      // Here the second argument is a path in text, where the row above takes the
                      // id of a face.
                      return people::set_person_cover_image(app, person, path);
                    }),
      command<I, Opt<S>, Opt<I>>("set_photo_composition", {"photoId", "composition", "personId"},
                                 [](const shell::AppHandle& app, I photo, Opt<S> composition, Opt<I> person) {
                                   // Only the photo is required. Composition and person are
                                   // optional independently of each other, so the body can meet
                                   // any of the four combinations.
                                   return composition::set_photo_composition(app, photo, composition, person);
                                 }),
      command<I, Opt<I>>("get_photo_composition", {"photoId", "personId"},
                         [](const shell::AppHandle& app, I photo, Opt<I> person) {
                           // Uses the same photoId and personId keys as the setting row, without
                           // the composition between them, so here the person is the second
                           // argument and not the third.
                           return composition::get_photo_composition(app, photo, person);
                         }),
      command<S>("search_by_photo", {"path"},
                 [](const shell::AppHandle& app, S path) { return photo_search::search_by_photo(app, path); }),
      command<search::FilterSpec, Opt<S>, Opt<I>>(
          "search_photos", {"filter", "cursor", "limit"},
          [](const shell::AppHandle& app, search::FilterSpec filter, Opt<S> cursor, Opt<I> limit) {
            // The filter and the cursor are the lambda's own values and are not read again after
            // this call, so they are moved to spare a copy. The limit is an optional integer,
            // where a move would gain nothing.
            return search::search_photos(app, std::move(filter), std::move(cursor), limit);
          }),
      command<S>("resolve_folder_scope", {"path"},
                 [](const shell::AppHandle& app, S path) { return albums::resolve_folder_scope(app, path); }),
      command<I>("get_event_suggestions", {"albumId"},
                 [](const shell::AppHandle& app, I album) { return albums::get_event_suggestions(app, album); }),
      command<I, albums::AssignScope>("assign_to_album", {"albumId", "scope"},
                                      [](const shell::AppHandle& app, I album, albums::AssignScope scope) {
                                        // Has the same keys and types as preview_album_assignment
                                        // below, so the arguments that were previewed can be sent
                                        // here unchanged. Keep the two rows alike when the scope
                                        // changes.
                                        return albums::assign_to_album(app, album, scope);
                                      }),
      command<I, albums::AssignScope>("preview_album_assignment", {"albumId", "scope"},
                                      [](const shell::AppHandle& app, I album, albums::AssignScope scope) {
                                        // The scope is one JSON value turned into an AssignScope
                                        // before the lambda runs, so the body never sees raw JSON.
                                        return albums::preview_album_assignment(app, album, scope);
                                      }),
      command<I>("undo_album_rule", {"albumId"},
                 [](const shell::AppHandle& app, I album) { return albums::undo_album_rule(app, album); }),
      command<I, Opt<search::FilterSpec>>("update_album_rule", {"albumId", "rule"},
                                          [](const shell::AppHandle& app, I album, Opt<search::FilterSpec> rule) {
                                            // The album is required and the rule may be absent,
                                            // the reverse of preview_album_rule below.
                                            return albums::update_album_rule(app, album, rule);
                                          }),
      command<Opt<I>, search::FilterSpec>("preview_album_rule", {"albumId", "rule"},
                                          [](const shell::AppHandle& app, Opt<I> album, search::FilterSpec rule) {
                                            // The album may be absent while the rule is required,
                                            // so a rule can be previewed before it belongs to an
                                            // album. The body must not assume that an album id is
                                            // there.
                                            return albums::preview_album_rule(app, album, rule);
                                          }),
      command<I, Opt<I>>("set_album_cover", {"albumId", "photoId"},
                         [](const shell::AppHandle& app, I album, Opt<I> photo) {
                           // The photo is optional, so a call may name an album and no photo; the
                           // empty value is passed on as it is.
                           return albums::set_album_cover(app, album, photo);
                         }),
      command<I, albums::CollectionDetails>("update_album_details", {"albumId", "details"},
                                            [](const shell::AppHandle& app, I album, albums::CollectionDetails d) {
                                              // The details travel as one object under a single
                                              // key, so a new field belongs in CollectionDetails
                                              // and needs no change to this row.
                                              return albums::update_album_details(app, album, d);
                                            }),
      command<I>("restore_album_exclusions", {"albumId"},
                 [](const shell::AppHandle& app, I album) { return albums::restore_album_exclusions(app, album); }),
      command<albums::NewCollection>("create_collection_command", {"collection"},
                                     [](const shell::AppHandle& app, albums::NewCollection c) {
                                       // The word command is part of the registered name, and
                                       // callers must send it in full.
                                       return albums::create_collection_command(app, c);
                                     }),
      command<I>("open_photo", {"photoId"},
                 [](const shell::AppHandle& app, I photo) { return albums::open_photo(app, photo); }),
      command<I>("reveal_photo", {"photoId"},
                 [](const shell::AppHandle& app, I photo) { return albums::reveal_photo(app, photo); }),
      command<I, IList>("remove_photos_from_album", {"albumId", "photoIds"},
                        [](const shell::AppHandle& app, I album, IList photos) {
                          // One call carries a whole list of photo ids. The list may be empty or
                          // name a photo twice, since nothing in this row checks it.
                          return albums::remove_photos_from_album(app, album, photos);
                        }),
      command<I, IList>("add_photos_to_album", {"albumId", "photoIds"},
                        [](const shell::AppHandle& app, I album, IList photos) {
                          // Mirrors the removing row in keys, types and order, so the same
                          // arguments can be used to add photos and to take them out again.
                          return albums::add_photos_to_album(app, album, photos);
                        }),
      command<I>("delete_album", {"albumId"},
                 [](const shell::AppHandle& app, I album) { return albums::delete_album(app, album); }),
      command<I, S>("rename_album", {"albumId", "name"},
                    [](const shell::AppHandle& app, I album, S name) { return albums::rename_album(app, album, name); }),
      command<S, IList>("create_album", {"name", "photoIds"},
                        [](const shell::AppHandle& app, S name, IList photos) {
                          // The name comes first and there is no albumId, since the album does not
                          // exist yet when this is called.
                          return albums::create_album(app, name, photos);
                        }),
      command<S, Opt<S>, Opt<I>>("search_photos_page", {"search", "cursor", "limit"},
                                 [](const shell::AppHandle& app, S search, Opt<S> cursor, Opt<I> limit) {
                                   // Takes plain text under the key search, while search_photos
                                   // takes a FilterSpec under filter. Both page with an optional
                                   // text cursor and an optional limit, but they belong to
                                   // different features, so a cursor from one should not be
                                   // assumed to work in the other.
                                   return albums::search_photos_page(app, search, cursor, limit);
                                 }),
      command<I, Opt<S>, Opt<I>>("get_album_page", {"albumId", "cursor", "limit"},
                                 [](const shell::AppHandle& app, I album, Opt<S> cursor, Opt<I> limit) {
                                   // The cursor passes through as text and is not interpreted
                                   // here.
                                   return albums::get_album_page(app, album, cursor, limit);
                                 }),
      command<S, Opt<I>>("list_albums", {"search", "photoId"},
                         [](const shell::AppHandle& app, S search, Opt<I> photo) {
                           // The search text is required even when a photo is given, so a caller
                           // with nothing to search for still has to send a string.
                           return albums::list_albums(app, search, photo);
                         }),
      command<IList>("get_people", {"ids"},
                     [](const shell::AppHandle& app, IList ids) { return people::get_people(app, ids); }),
      command<I, Opt<I>>("get_person_composition_counts", {"personId", "collectionId"},
                         [](const shell::AppHandle& app, I person, Opt<I> collection) {
                           // The key here is collectionId, not the albumId of the album rows, and
                           // callers must use that spelling.
                           return people::get_person_composition_counts(app, person, collection);
                         }),
      command<I, I>("confirm_merge_suggestion", {"leftId", "rightId"},
                    [](const shell::AppHandle& app, I left, I right) {
                      // Left and right are both plain integers and follow the same order in the
                      // dismissing row below, so a suggestion's pair can be sent to either command
                      // as it stands.
                      return people::confirm_merge_suggestion(app, left, right);
                    }),
      command<I, I>("dismiss_merge_suggestion", {"leftId", "rightId"},
                    [](const shell::AppHandle& app, I left, I right) {
                      return people::dismiss_merge_suggestion(app, left, right);
                    }),
      command<>("get_merge_suggestions", {},
                [](const shell::AppHandle& app) { return people::get_merge_suggestions(app); }),
      command<I, I>("move_face", {"faceId", "personId"},
                    [](const shell::AppHandle& app, I face, I person) { return people::move_face(app, face, person); }),
      command<I, I>("merge_people", {"sourceId", "targetId"},
                    [](const shell::AppHandle& app, I source, I target) {
                      // The order gives the merge its direction: with sourceId 3 and targetId 8
                      // the body gets source 3 and target 8. Exchanging the two would compile and
                      // turn the merge around.
                      return people::merge_people(app, source, target);
                    }),
      command<I>("reject_person", {"personId"},
                 [](const shell::AppHandle& app, I person) { return people::reject_person(app, person); }),
      command<I>("reject_face", {"faceId"},
                 [](const shell::AppHandle& app, I face) { return people::reject_face(app, face); }),
      command<I>("ignore_face", {"faceId"},
                 [](const shell::AppHandle& app, I face) { return people::ignore_face(app, face); }),
      command<I, S>("name_person", {"personId", "name"},
                    [](const shell::AppHandle& app, I person, S name) { return people::name_person(app, person, name); }),
      command<I, Opt<S>, Opt<I>, Opt<people::PersonFilter>>(
          "get_person_photos_page", {"personId", "cursor", "limit", "filter"},
          [](const shell::AppHandle& app, I person, Opt<S> cursor, Opt<I> limit, Opt<people::PersonFilter> filter) {
            // The filter comes last in the keys, the types and the call, after the paging
            // arguments; search_photos puts its filter first.
            return people::get_person_photos_page(app, person, cursor, limit, filter);
          }),
      command<B, S, Opt<people::PeopleSortArg>, Opt<S>, Opt<I>>(
          "get_people_page", {"includeSingles", "search", "sort", "cursor", "limit"},
          [](const shell::AppHandle& app, B singles, S search, Opt<people::PeopleSortArg> sort, Opt<S> cursor,
             Opt<I> limit) { return people::get_people_page(app, singles, search, sort, cursor, limit); }),
      command<I>("set_detector_size", {"detectorSize"},
                 [](const shell::AppHandle& app, I size) { return indexing::set_detector_size(app, size); }),
      command<>("begin_face_index", {},
                [](const shell::AppHandle& app) { return indexing::begin_face_index(app); }),
      command<>("get_face_index_state", {},
                [](const shell::AppHandle& app) { return indexing::get_face_index_state(app); }),
      command<SList, B>("get_diagnostic_report", {"recentErrors", "copy"},
                        [](const shell::AppHandle& app, SList errors, B copy) {
                          // The recent errors are supplied by the caller as a list of strings, and
                          // the copy flag is passed on beside them.
                          return diagnostics::get_diagnostic_report(app, errors, copy);
                        }),
  };
  // The reference stays valid after the return because the vector is static.
  return entries;
}

}  // namespace

// The only way to the table from outside this file. The span owns nothing: it points into the
// static vector, which is const and so never grows or moves its rows. A caller may keep the span
// while the program runs, but not use it during the destruction of statics at exit.
std::span<const CommandEntry> command_table() { return table(); }

}  // namespace kavro::app
