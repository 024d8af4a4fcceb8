// ResultPage: one page of a long list for the interface, with the number of
// all matches, a keyset cursor that continues after the last item, and the
// catalog revision when the page was read. Page queries fetch one row more
// than the limit; that extra row is the only sign that another page follows.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/sql.h"
#include "catalog/revision.h"
#include "util/result.h"

namespace kavro::catalog {

template <class T>
struct ResultPage {
  std::vector<T> items;
  int64_t total = 0;
  std::optional<std::string> next_cursor;
  int64_t revision = 0;
};

// Keeps the first `limit` rows; the cursor comes from the last kept row only
// when more rows than `limit` arrived.
template <class T>
ResultPage<T> from_overfetch(std::vector<T> rows, int64_t total, size_t limit,
                             const std::function<std::string(const T&)>& cursor_of) {
  ResultPage<T> page;
  const bool more = rows.size() > limit;
  if (rows.size() > limit) rows.resize(limit);
  if (more && !rows.empty()) page.next_cursor = cursor_of(rows.back());
  page.items = std::move(rows);
  page.total = total;
  return page;
}

template <class T, class F>
auto map(ResultPage<T> page, F&& f) -> ResultPage<decltype(f(std::declval<T&&>()))> {
  ResultPage<decltype(f(std::declval<T&&>()))> out;
  out.items.reserve(page.items.size());
  for (auto& item : page.items) out.items.push_back(f(std::move(item)));
  out.total = page.total;
  out.next_cursor = std::move(page.next_cursor);
  out.revision = page.revision;
  return out;
}

// The page stamped with the current revision; on failure the page is dropped.
template <class T>
Result<ResultPage<T>> at(ResultPage<T> page, Database& db) {
  KAVRO_ASSIGN_OR_RETURN(page.revision, catalog_revision(db));
  return page;
}

// The JSON record: items, total, nextCursor (null on the last page), revision.
template <class T>
nlohmann::ordered_json to_json(const ResultPage<T>& page) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  items.get_ref<nlohmann::ordered_json::array_t&>().reserve(page.items.size());
  for (const auto& item : page.items) items.push_back(item);
  // Room for every member first: an ordered object that grows copies the
  // members it holds, the items among them.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j.get_ref<nlohmann::ordered_json::object_t&>().reserve(4);
  j["items"] = std::move(items);
  j["total"] = page.total;
  j["nextCursor"] = page.next_cursor ? nlohmann::ordered_json(*page.next_cursor) : nlohmann::ordered_json(nullptr);
  j["revision"] = page.revision;
  return j;
}

// A one-integer cursor: null gives 0 (the start); otherwise an optional sign
// and ASCII digits within the 64-bit range. Failure: "Invalid page cursor".
Result<int64_t> id_cursor(const std::optional<std::string>& cursor);

}  // namespace kavro::catalog
