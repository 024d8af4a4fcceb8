/*
 * Turns a requested export scope into the ordered originals to copy, together with a report of the
 * source folders that cannot be read at the moment. A JSON argument becomes one of four scope
 * kinds, the kind becomes an SQL condition with its values, and one shared query turns that
 * condition into items in capture order. The folders of those items are then probed, and the plan
 * is worked out from items and probe words alone, without the catalog. A refused scope or a failed
 * query ends the command with a sentence, while an unreachable folder is only counted in the plan.
 */
#include "exporting/scope.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "albums/membership.h"
#include "core/operations.h"
#include "describe/prepare.h"
#include "exporting/commands.h"
#include "library/availability.h"
#include "library/refresh.h"
#include "search/compile.h"
#include "search/description.h"
#include "util/bounded.h"
#include "util/json_read.h"
#include "util/text.h"

namespace kavro::exporting {

namespace {

using json = nlohmann::json;

// A filter's condition once it is known to mean what it meant: its first
// reference problem is the failure. Checking also prepares the description
// matches that the compiled condition of a filter with a description reads.
Result<search::Compiled> checked_condition(catalog::Database& db, const search::FilterSpec& filter) {
  KAVRO_ASSIGN_OR_RETURN(auto problems, search::reference_problems(db, filter));
  if (!problems.empty()) return fail(problems.front());
  return search::compile(filter);
}

// Each kind ends as a condition on the photo row `p` plus the values for its placeholders, which
// resolve puts into one query. A person becomes a filter naming just that person, so a deleted
// person is a failure here and not an empty export.
Result<search::Compiled> condition_for(catalog::Database& db, const ExportScope& scope) {
  if (const auto* person = std::get_if<PersonScope>(&scope.kind)) {
    search::FilterSpec filter;
    filter.people = {person->person_id};
    KAVRO_ASSIGN_OR_RETURN(filter, search::normalized(std::move(filter)));
    return checked_condition(db, filter);
  }
  if (const auto* album = std::get_if<AlbumScope>(&scope.kind)) {
    KAVRO_ASSIGN_OR_RETURN(auto definition, albums::load_definition(db, album->album_id));
    // A rule whose description cannot be searched now would leave its
    // collection with its manual members alone: such an export is refused
    // with the description's problem rather than made smaller unsaid.
    if (definition.rule && definition.rule->version < 3) {
      // Without a matcher there is nothing to prepare. With one, prepare can refuse in two ways:
      // by failing, which the macro passes on, or by returning a problem as its value, which is
      // turned into a failure below.
      if (auto matches = search::description_matches()) {
        KAVRO_ASSIGN_OR_RETURN(auto problem, matches->prepare(db, *definition.rule));
        if (problem) return fail(*problem);
      }
    }
    return albums::membership(db, definition);
  }
  if (const auto* filter = std::get_if<FilterScope>(&scope.kind)) {
    KAVRO_ASSIGN_OR_RETURN(auto normal, search::normalized(filter->filter));
    return checked_condition(db, normal);
  }
  const auto& photos = std::get<PhotosScope>(scope.kind);
  if (photos.photo_ids.empty()) return fail(std::string(kChooseAPhoto));
  json ids = json::array();
  for (int64_t id : photos.photo_ids) ids.push_back(id);
  search::Compiled c;
  // The ids travel as one JSON array bound to a single placeholder, so the statement is the same
  // for any number of photos. IN only tests membership: {3, 1, 3} selects photos 1 and 3 once
  // each, the order of the selection is lost, and unknown ids drop out without an error.
  c.sql = std::string(search::kBaseCondition) + " AND p.id IN (SELECT value FROM json_each(?))";
  c.values = {ids.dump()};
  return c;
}

}  // namespace

Result<ExportScope> ExportScope::from_arg(const json& j) {
  if (!j.is_object()) return util::json_read::invalid_type(j, "internally tagged enum ExportScope");
  auto type = j.find("type");
  if (type == j.end()) return util::json_read::missing_field("type");
  if (!type->is_string()) return util::json_read::invalid_type(*type, "variant identifier");
  const std::string tag = type->get<std::string>();
  // The pointer leads into `j`, so it holds only as long as the caller's JSON; each branch
  // converts the value before returning. Because the lookup follows the match of the tag, the
  // missing key that is reported is the one this kind needs.
  auto required = [&](const char* key) -> Result<const json*> {
    auto it = j.find(key);
    if (it == j.end()) return util::json_read::missing_field(key);
    return &*it;
  };
  if (tag == "person") {
    KAVRO_ASSIGN_OR_RETURN(const json* v, required("personId"));
    KAVRO_ASSIGN_OR_RETURN(int64_t id, util::json_read::i64(*v));
    return ExportScope{PersonScope{id}};
  }
  if (tag == "album") {
    KAVRO_ASSIGN_OR_RETURN(const json* v, required("albumId"));
    KAVRO_ASSIGN_OR_RETURN(int64_t id, util::json_read::i64(*v));
    return ExportScope{AlbumScope{id}};
  }
  if (tag == "filter") {
    KAVRO_ASSIGN_OR_RETURN(const json* v, required("filter"));
    KAVRO_ASSIGN_OR_RETURN(auto filter, search::FilterSpec::from_arg(*v));
    return ExportScope{FilterScope{std::move(filter)}};
  }
  if (tag == "photos") {
    KAVRO_ASSIGN_OR_RETURN(const json* v, required("photoIds"));
    // Repeats and order are kept as sent. An empty list is accepted here and refused later by
    // condition_for.
    KAVRO_ASSIGN_OR_RETURN(auto ids, util::json_read::i64_list(*v));
    return ExportScope{PhotosScope{std::move(ids)}};
  }
  return fail("unknown variant `" + util::text::lossy_utf8(tag) +
              "`, expected one of `person`, `album`, `filter`, `photos`");
}

Result<std::vector<Item>> resolve(catalog::Database& db, const ExportScope& scope) {
  KAVRO_ASSIGN_OR_RETURN(search::Compiled condition, condition_for(db, scope));
  auto failed = [](const std::string& e) { return fail(util::text::with_detail("Could not read the photos to export: {}", e)); };
  auto st = db.prepare_uncached(
      "SELECT p.path, p.file_name, COALESCE(p.size_bytes,0), "
      "(SELECT captured_local FROM photo_metadata WHERE photo_id=p.id), p.folder_id FROM photos p WHERE " +
      condition.sql + " ORDER BY p.capture_key,p.id");
  if (!st.ok()) return failed(st.error());
  // The fixed text of the query has no placeholder of its own, so the condition's values match its
  // placeholders one to one. A placeholder added in front of the condition would shift them all.
  search::bind_values(*st, condition.values);
  std::vector<Item> items;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return failed(row.error());
    if (!*row) break;
    Item item;
    item.path = st->text(0);
    item.file_name = st->text(1);
    int64_t size = st->int64(2);
    // NULL has already become 0 in the query. A negative size must not reach the cast: -50 would
    // wrap to 18446744073709551566 and ruin the total.
    item.size = size < 0 ? 0 : static_cast<uint64_t>(size);
    // Read through a subquery rather than a join, so a photo without a metadata row stays in the
    // export with no capture time.
    item.capture_time = st->opt_text(3);
    item.folder_id = st->int64(4);
    items.push_back(std::move(item));
  }
  return items;
}

namespace {

// A channel with room for one word; the probe thread closes it when it ends,
// so a probe that dies without answering is seen as gone.
}  // namespace

// Works in two passes: the first starts all probes without waiting, the second collects their
// words. Waiting in the first loop would run the probes one after another and let a hung folder
// delay the start of the rest.
std::map<int64_t, Source> probe_sources(const std::vector<Item>& items,
                                        const std::vector<library::LibraryFolder>& folders,
                                        std::shared_ptr<util::env::Env> env) {
  std::set<int64_t> used;
  for (const auto& item : items) used.insert(item.folder_id);
  // One deadline for all folders, counted from the moment probing begins: read
  // before any probe starts, so a probe that hangs at once is held to it too.
  const auto deadline = env->now() + kProbeDeadline;
  std::vector<std::pair<const library::LibraryFolder*, std::optional<util::bounded::Pending<std::string>>>> probes;
  for (const auto& folder : folders) {
    if (!used.count(folder.id)) continue;
    // The entry is made before the thread is started, so a folder whose thread could not be
    // created still gets a source in the second pass.
    auto& probe = probes.emplace_back(&folder, std::nullopt).second;
    try {
      // The probe owns its path and a share of `env`, since a hung one can still be running after
      // this function has returned.
      probe = util::bounded::start<std::string>(env, [path = util::text::path_from_text(folder.path), env] {
        return std::string(library::availability_word(library::probe_folder(path, *env)));
      });
    } catch (const std::system_error&) {
      // no thread: a probe that never answers
    }
  }
  std::map<int64_t, Source> sources;
  for (auto& [folder, probe] : probes) {
    // The deadline is a fixed point in time, so waiting for one folder uses up the time of the
    // next ones too. No probe and no answer in time both leave `word` empty and read as
    // unresponsive.
    std::optional<std::string> word = probe ? probe->await_until(deadline) : std::nullopt;
    sources[folder->id] = Source{folder->path, folder->volume_label,
                                 word.value_or(std::string(library::availability_word(library::Availability::Unresponsive)))};
  }
  return sources;
}

Result<Resolved> resolve_with_sources(const shell::AppHandle& app, core::AppState& state,
                                      const ExportScope& scope, std::shared_ptr<util::env::Env> env) {
  Resolved out;
  std::vector<library::LibraryFolder> folders;
  const auto* filter = std::get_if<FilterScope>(&scope.kind);
  KAVRO_TRY(describe::with_query_vectors(
      app, {filter ? std::string_view(filter->filter.description) : ""}, [&]() -> Status {
        // The lock lasts only as long as this callback. Items and folders leave it as plain
        // values, so the probing that follows needs no connection.
        auto lock = state.lock_catalog();
        KAVRO_ASSIGN_OR_RETURN(out.items, resolve(lock.db(), scope));
        KAVRO_ASSIGN_OR_RETURN(folders, library::library_folders(lock.db()));
        return {};
      }));
  out.sources = probe_sources(out.items, folders, std::move(env));
  return out;
}

Result<nlohmann::ordered_json> plan(const Resolved& resolved) {
  if (resolved.items.empty()) return fail(std::string(kNothingToExport));
  uint64_t total_bytes = 0;
  // The folder id serves the grouping alone and is not part of the output.
  struct Entry {
    int64_t folder_id;
    nlohmann::ordered_json json;
  };
  std::vector<Entry> unavailable;
  for (const auto& item : resolved.items) {
    total_bytes += item.size;
    auto source = resolved.sources.find(item.folder_id);
    if (source != resolved.sources.end() && source->second.availability == "available") continue;
    // Groups stand in the order of their first item, which a map keyed by folder id would lose.
    // Items from folders 7, 2, 7, both unavailable, give folder 7 with a count of 2, then folder 2
    // with a count of 1.
    auto it = std::find_if(unavailable.begin(), unavailable.end(),
                           [&](const Entry& e) { return e.folder_id == item.folder_id; });
    if (it != unavailable.end()) {
      it->json["count"] = it->json["count"].get<int64_t>() + 1;
      continue;
    }
    nlohmann::ordered_json j;
    // An item whose folder was not in the listing has no source. It still counts as unavailable,
    // as disconnected and without label or path.
    bool known = source != resolved.sources.end();
    j["volumeLabel"] = known ? source->second.volume_label : "";
    j["path"] = known ? util::text::shown_path(source->second.path) : "";
    j["availability"] = known ? source->second.availability : "disconnected";
    j["count"] = int64_t{1};
    unavailable.push_back({item.folder_id, std::move(j)});
  }
  nlohmann::ordered_json out;
  out["total"] = static_cast<int64_t>(resolved.items.size());
  out["totalBytes"] = total_bytes;
  out["unavailable"] = nlohmann::ordered_json::array();
  for (auto& e : unavailable) out["unavailable"].push_back(std::move(e.json));
  return out;
}

// An empty result is refused only by plan, after the probing step, which then has no folder to
// probe.
Result<nlohmann::ordered_json> prepare_export(const shell::AppHandle& app, const ExportScope& scope) {
  auto state = core::app_state(app);
  KAVRO_ASSIGN_OR_RETURN(auto resolved, resolve_with_sources(app, *state, scope, library::source_env(app)));
  return plan(resolved);
}

}  // namespace kavro::exporting
