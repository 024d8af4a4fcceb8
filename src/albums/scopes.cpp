/*
 * Turns a JSON description of a photo set into SQL, and uses it either to add those photos to an
 * album or to preview doing so. from_arg parses the argument into an AssignScope, scope_filter
 * compiles that into one condition with its values, and both commands build their queries on the
 * condition while they hold the catalog lock. resolve_folder_scope stands apart: it maps a path to
 * a library folder id and a sub-path by comparing path components, first as written and then with
 * symbolic links resolved.
 */
#include "albums/scopes.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "albums/commands.h"
#include "albums/edits.h"
#include "albums/membership.h"
#include "albums/records.h"
#include "albums/rules.h"
#include "albums/write.h"
#include "core/operations.h"
#include "describe/prepare.h"
#include "library/folders.h"
#include "search/pages.h"
#include "util/json_read.h"
#include "util/text.h"
#include "util/trim.h"

namespace kavro::albums {

namespace {

namespace fs = std::filesystem;

// Expects a type that scope_type has accepted, because the last branch takes whatever is neither
// photos nor folder as a filter. A null `member` means the object lacked the key; the array form
// passes its second element and so cannot be missing it.
Result<AssignScope> scope_of(std::string_view type, const nlohmann::json* member) {
  AssignScope scope;
  if (type == "photos") {
    if (!member) return util::json_read::missing_field("photoIds");
    KAVRO_ASSIGN_OR_RETURN(auto ids, util::json_read::i64_list(*member));
    scope.value = std::move(ids);
  } else if (type == "folder") {
    if (!member) return util::json_read::missing_field("folder");
    KAVRO_ASSIGN_OR_RETURN(auto folder, search::FolderScope::from_arg(*member));
    scope.value = std::move(folder);
  } else {
    if (!member) return util::json_read::missing_field("filter");
    KAVRO_ASSIGN_OR_RETURN(auto filter, search::FilterSpec::from_arg(*member));
    scope.value = std::move(filter);
  }
  return scope;
}

// The string check comes first because get_ref throws on a value of another type. Names match
// exactly, so `Photos` is an unknown variant.
Result<std::string> scope_type(const nlohmann::json& v) {
  if (!v.is_string()) return util::json_read::invalid_type(v, "enum AssignScope");
  const auto& s = v.get_ref<const std::string&>();
  if (s == "photos" || s == "folder" || s == "filter") return s;
  return fail("unknown variant `" + s + "`, expected one of `photos`, `folder`, `filter`");
}

// Comparing components keeps `Photos2020` from counting as inside `Photos`, which a text prefix
// would allow. A trailing slash yields an empty last component; dropping it makes `/a/b/` equal to
// `/a/b`.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p)
    if (!part.empty()) out.push_back(part.string());
  return out;
}

// Ids as one JSON array text, so that any number of them binds as one value.
std::string id_array(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    // The comma precedes each id but the first: {3,5} gives [3,5], and no ids give [].
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

// A filter that refers to something gone, such as a removed folder, is refused with the first
// problem's sentence before anything is compiled.
Result<search::Compiled> checked_filter(catalog::Database& db, const search::FilterSpec& filter) {
  KAVRO_ASSIGN_OR_RETURN(auto problems, search::reference_problems(db, filter));
  if (!problems.empty()) return fail(problems.front());
  return search::compile(filter);
}

// The description of a filter scope, whose vector the command computes first.
std::string_view scope_description(const AssignScope& scope) {
  // Other scopes have no description and give an empty view. The view points into `scope`, which
  // must outlive it.
  const auto* filter = std::get_if<search::FilterSpec>(&scope.value);
  return filter ? std::string_view(filter->description) : std::string_view();
}

}  // namespace

// Only `type` and the key that belongs to it are read, so {"type":"folder","photoIds":[1]} fails
// with `folder` missing.
Result<AssignScope> AssignScope::from_arg(const nlohmann::json& j) {
  if (j.is_object()) {
    auto type = j.find("type");
    if (type == j.end()) return util::json_read::missing_field("type");
    KAVRO_ASSIGN_OR_RETURN(auto kind, scope_type(*type));
    const char* key = kind == "photos" ? "photoIds" : kind == "folder" ? "folder" : "filter";
    auto member = j.find(key);
    return scope_of(kind, member == j.end() ? nullptr : &*member);
  }
  if (j.is_array()) {
    // The length is settled before indexing, since operator[] on a const array does no bounds
    // check.
    if (j.size() != 2) return fail("invalid length " + std::to_string(j.size()) + ", expected tuple of 2 elements");
    KAVRO_ASSIGN_OR_RETURN(auto kind, scope_type(j[0]));
    return scope_of(kind, &j[1]);
  }
  return util::json_read::invalid_type(j, "enum AssignScope");
}

// The condition names the photo table `p`, so a query that embeds it has to use that alias.
Result<search::Compiled> scope_filter(catalog::Database& db, const AssignScope& scope) {
  if (const auto* ids = std::get_if<std::vector<int64_t>>(&scope.value)) {
    KAVRO_ASSIGN_OR_RETURN(auto accepted, library_photo_ids(db, *ids));
    // One bound JSON array instead of a placeholder per id: a selection of
    // any size stays below the catalog's limit on host parameters.
    search::Compiled c;
    // This branch bypasses the filter compiler, so it adds the base condition itself; without it a
    // photo that failed to index could enter the album. IN also absorbs duplicates: ids [3,5,3]
    // match two rows.
    c.sql = std::string(search::kBaseCondition) + " AND p.id IN (SELECT value FROM json_each(?))";
    c.values.emplace_back(id_array(accepted));
    return c;
  }
  if (const auto* folder = std::get_if<search::FolderScope>(&scope.value)) {
    // Wrapping the folder in a filter gives it the same normalizing, reference check and
    // compilation as a filter scope.
    search::FilterSpec filter;
    filter.folders.push_back(*folder);
    KAVRO_ASSIGN_OR_RETURN(auto canonical, search::normalized(std::move(filter)));
    return checked_filter(db, canonical);
  }
  KAVRO_ASSIGN_OR_RETURN(auto canonical, search::normalized(std::get<search::FilterSpec>(scope.value)));
  // Checked after normalizing, on the form that gets compiled. {"peopleMode":"any"} without people
  // sets no condition, and would otherwise narrow nothing.
  if (!has_conditions(canonical)) return fail(std::string(kEmptyFilterScope));
  return checked_filter(db, canonical);
}

namespace {

Result<nlohmann::ordered_json> assign_to_album_attempt(const shell::AppHandle& app, int64_t album_id,
                                                      const AssignScope& scope) {
  auto lock = core::app_state(app)->lock_catalog();
  auto& db = lock.db();
  auto album = in_album_transaction(db, [&]() -> Result<Album> {
    // Loaded only to prove that the album exists. Here an unknown album is reported before a bad
    // scope; the preview does it the other way round.
    KAVRO_TRY(load_definition(db, album_id));
    KAVRO_ASSIGN_OR_RETURN(auto condition, scope_filter(db, scope));
    constexpr std::string_view kFailed = "Could not add photos to album: {}";
    std::vector<int64_t> ids;
    {
      // Capture order here becomes the row order in album_photos, with the id settling equal
      // capture keys. The inner block ends the statement before the insert starts.
      auto st = db.prepare_uncached("SELECT p.id FROM photos p WHERE " + condition.sql +
                                    " ORDER BY p.capture_key,p.id");
      if (!st.ok()) return fail(util::text::with_detail(kFailed, st.error()));
      search::bind_values(*st, condition.values);
      for (;;) {
        auto row = st->step();
        // A failed step is an error, while an ok but empty row marks the end, so a partly read set
        // is not inserted.
        if (!row.ok()) return fail(util::text::with_detail(kFailed, row.error()));
        if (!*row) break;
        ids.push_back(st->int64(0));
      }
    }
    if (ids.empty()) return fail(std::string(kNothingMatches));
    KAVRO_TRY(insert_photos(db, album_id, ids));
    // Read inside the transaction, so the returned counts include the new rows.
    return load_album(db, album_id, std::nullopt);
  });
  if (!album.ok()) return album.take_error();
  return nlohmann::ordered_json(*album);
}

}  // namespace

Result<nlohmann::ordered_json> assign_to_album(const shell::AppHandle& app, int64_t album_id,
                                               const AssignScope& scope) {
  // The lock is taken inside the callback, so whatever runs ahead of the callback does not run
  // under it.
  return describe::with_query_vectors(app, {scope_description(scope)},
                                      [&] { return assign_to_album_attempt(app, album_id, scope); });
}

namespace {

Result<nlohmann::ordered_json> preview_album_assignment_attempt(const shell::AppHandle& app, int64_t album_id,
                                                               const AssignScope& scope) {
  auto lock = core::app_state(app)->lock_catalog();
  auto& db = lock.db();
  KAVRO_ASSIGN_OR_RETURN(auto condition, scope_filter(db, scope));
  KAVRO_ASSIGN_OR_RETURN(auto def, load_definition(db, album_id));
  KAVRO_ASSIGN_OR_RETURN(auto members, membership(db, def));
  search::Compiled already;
  // The parentheses keep an OR in the scope from escaping the AND. The inner query declares its
  // own `p`, which lets both conditions use the same alias.
  already.sql = "(" + condition.sql + ") AND p.id IN (SELECT p.id FROM photos p WHERE " + members.sql + ")";
  already.values = condition.values;
  // Values bind by position, so they follow the text: the scope's first, then the membership's.
  already.values.insert(already.values.end(), members.values.begin(), members.values.end());
  KAVRO_ASSIGN_OR_RETURN(int64_t total, count_members(db, condition));
  KAVRO_ASSIGN_OR_RETURN(int64_t already_in, count_members(db, already));
  KAVRO_ASSIGN_OR_RETURN(auto page, search::photos_page(db, condition, std::nullopt, 6));
  nlohmann::ordered_json out;
  out["total"] = total;
  out["alreadyIn"] = already_in;
  // Created as an array up front, so that an empty page gives [] and not null.
  out["samples"] = nlohmann::ordered_json::array();
  for (const auto& photo : page.items) out["samples"].push_back(photo);
  return out;
}

}  // namespace

Result<nlohmann::ordered_json> preview_album_assignment(const shell::AppHandle& app, int64_t album_id,
                                                        const AssignScope& scope) {
  return describe::with_query_vectors(app, {scope_description(scope)},
                                      [&] { return preview_album_assignment_attempt(app, album_id, scope); });
}

// An empty string means `path` is `folder` itself, unlike no value, which means outside: below
// `/lib`, `/lib/2020/Summer` gives `2020/Summer` and `/lib` gives "".
std::optional<std::string> relative_inside(const fs::path& path, const fs::path& folder) {
  const auto inner = components(path);
  const auto outer = components(folder);
  // Also keeps inner[i] in range in the loop below.
  if (outer.size() > inner.size()) return std::nullopt;
  // A relative folder path never holds an absolute one, and the other way round.
  if (path.is_absolute() != folder.is_absolute()) return std::nullopt;
  for (size_t i = 0; i < outer.size(); ++i)
    if (inner[i] != outer[i]) return std::nullopt;
  std::string rest;
  for (size_t i = outer.size(); i < inner.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += inner[i];
  }
  return rest;
}

// The first folder that matches wins, in the order library_folders gives, even if a later one lies
// closer to the path.
Result<nlohmann::ordered_json> resolve_folder_scope(const shell::AppHandle& app, const std::string& path) {
  std::vector<library::LibraryFolder> folders;
  {
    auto lock = core::app_state(app)->lock_catalog();
    KAVRO_ASSIGN_OR_RETURN(folders, library::library_folders(lock.db()));
  }
  const fs::path chosen = util::text::path_from_text(util::text::trim_white_space(path));
  std::optional<fs::path> canonical_chosen;
  bool chosen_tried = false;
  for (const auto& folder : folders) {
    const fs::path root = util::text::path_from_text(folder.path);
    auto rest = relative_inside(chosen, root);
    if (!rest) {
      // The chosen path is resolved at most once, and only after a folder did not match as
      // written. The flag is set before the attempt, so a failure is not retried for each folder.
      if (!chosen_tried) {
        chosen_tried = true;
        std::error_code ec;
        auto c = fs::canonical(chosen, ec);
        if (!ec) canonical_chosen = std::move(c);
      }
      std::error_code ec;
      auto canonical_root = fs::canonical(root, ec);
      // A root or chosen path that cannot be resolved, for example because it does not exist, just
      // leaves this folder unmatched and the search goes on.
      if (canonical_chosen && !ec) rest = relative_inside(*canonical_chosen, canonical_root);
    }
    if (!rest) continue;
    search::FolderScope scope;
    scope.folder_id = folder.id;
    // For the library folder itself the path stays unset, which the JSON shows as null.
    if (!rest->empty()) scope.path = util::text::path_bytes_text(*rest);
    return scope.to_json();
  }
  return fail(std::string(kFolderOutsideLibrary));
}

}  // namespace kavro::albums
