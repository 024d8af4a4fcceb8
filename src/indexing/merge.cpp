#include "indexing/merge.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "albums/rules.h"
#include "catalog/revision.h"
#include "covers/faces.h"
#include "util/text.h"
#include "util/time.h"

namespace kavro::indexing {

namespace {

constexpr const char* kLibraryPhoto = "p.folder_id IN (SELECT id FROM folders)";

// The sum of a cluster's samples for each embedding length. The mean
// similarity between the samples of two clusters then takes one dot product
// per length, however many samples they hold: the mean of a·b over all pairs
// is (Σa)·(Σb) / (n_a·n_b), and a pair of different (or no) length counts as
// -1, as the similarity of two embeddings does.
//
// Most candidates hold a single face, and the sum of one sample is the sample:
// such a sum is read where its group keeps it, and has values of its own only
// once a second sample joins it. (A library of many look-alike faces has tens
// of thousands of candidates; copies of their samples were most of what the
// planning held.)
struct SampleSums {
  struct Part {
    const float* borrowed = nullptr;  // the sum while it is the group's single sample
    std::vector<float> owned;         // else the sum itself
    size_t length = 0;                // the length of the samples
    size_t count = 0;

    const float* sum() const { return borrowed ? borrowed : owned.data(); }
  };
  std::vector<Part> parts;  // one per length, almost always the one of 512 values
  size_t count = 0;

  // `values` outlives these sums when `borrow` is set.
  void add(std::span<const float> values, size_t samples, bool borrow) {
    count += samples;
    auto it = std::find_if(parts.begin(), parts.end(),
                           [&](const Part& p) { return p.length == values.size(); });
    if (it == parts.end()) {
      if (borrow && samples == 1 && !values.empty()) {
        parts.push_back(Part{values.data(), {}, values.size(), samples});
      } else {
        parts.push_back(Part{nullptr, std::vector<float>(values.begin(), values.end()), values.size(), samples});
      }
      return;
    }
    if (it->borrowed) {
      it->owned.assign(it->borrowed, it->borrowed + it->length);
      it->borrowed = nullptr;
    }
    for (size_t i = 0; i < values.size(); ++i) it->owned[i] += values[i];
    it->count += samples;
  }
  void add(const SampleSums& other) {
    for (const auto& p : other.parts) add({p.sum(), p.length}, p.count, false);
  }
};

float mean_similarity(const SampleSums& a, const SampleSums& b) {
  float total = 0.0f;
  size_t matched = 0;
  for (const auto& p : a.parts) {
    if (p.length == 0) continue;
    const float* ps = p.sum();
    for (const auto& q : b.parts) {
      if (q.length != p.length) continue;
      const float* qs = q.sum();
      for (size_t i = 0; i < p.length; ++i) total += ps[i] * qs[i];
      matched += p.count * q.count;
    }
  }
  const size_t pairs = a.count * b.count;
  total -= static_cast<float>(pairs - matched);
  return total / static_cast<float>(pairs);
}

struct Cluster {
  SampleSums samples;
  std::vector<int64_t> members;
  std::set<int64_t> photos;
  int64_t seed = 0;
  bool alive = true;
};

bool disjoint(const std::set<int64_t>& a, const std::set<int64_t>& b) {
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i == *j) return false;
    if (*i < *j)
      ++i;
    else
      ++j;
  }
  return true;
}

// Two clusters join when their faces are alike on the whole (the mean
// similarity between their samples) and never appear together in a photo.
bool joins(const Cluster& a, const Cluster& b, float threshold) {
  if (a.samples.count == 0 || b.samples.count == 0) return false;
  return mean_similarity(a.samples, b.samples) >= threshold && disjoint(a.photos, b.photos);
}

}  // namespace

std::set<int64_t> cluster_photos(const std::vector<int64_t>& members, const PhotoSets& photos) {
  std::set<int64_t> all;
  for (int64_t m : members)
    if (auto it = photos.find(m); it != photos.end()) all.insert(it->second.begin(), it->second.end());
  return all;
}

std::vector<PlannedMerge> plan_duplicate_merges(const std::vector<Group>& groups,
                                                const std::set<int64_t>& candidates, const PhotoSets& photos,
                                                float threshold) {
  std::vector<Cluster> clusters;
  for (const auto& g : groups) {
    if (!candidates.contains(g.person_id)) continue;
    if (g.samples.empty()) continue;
    Cluster c{{}, {g.person_id}, cluster_photos({g.person_id}, photos), g.person_id, true};
    for (const auto& sample : g.samples) c.samples.add(sample, 1, true);
    clusters.push_back(std::move(c));
  }
  // The merges go lowest joining pair first, (a, b) with a < b, and a merge
  // changes only the pairs of the two clusters it joins. So each cluster keeps
  // only its lowest joining partner above it: the lowest pair is the lowest of
  // those, and a cluster whose partner went looks further up from there. The
  // memory stays linear in the clusters, however many of them look alike (a
  // library of many similar faces has pairs by the million).
  //
  // A pair is measured as it would be when last changed: the cluster that last
  // grew first (mean_similarity adds in its first argument's order), the lower
  // one first while neither has.
  constexpr size_t kNone = SIZE_MAX;
  const size_t n = clusters.size();
  std::vector<size_t> grown(n, 0);  // the merge that last grew the cluster, 0 for none
  auto pair_joins = [&](size_t x, size_t y) {
    const bool x_first = grown[x] != grown[y] ? grown[x] > grown[y] : x < y;
    return x_first ? joins(clusters[x], clusters[y], threshold) : joins(clusters[y], clusters[x], threshold);
  };
  // The lowest partner of x from `from` up.
  auto partner_from = [&](size_t x, size_t from) {
    for (size_t y = from; y < n; ++y)
      if (clusters[y].alive && pair_joins(x, y)) return y;
    return kNone;
  };
  std::vector<size_t> partner(n, kNone);  // the lowest joining cluster above each
  for (size_t a = 0; a < n; ++a) partner[a] = partner_from(a, a + 1);

  for (size_t merges = 1;; ++merges) {
    size_t a = 0;
    while (a < n && partner[a] == kNone) ++a;
    if (a == n) break;
    const size_t b = partner[a];
    const size_t keeper = clusters[b].samples.count > clusters[a].samples.count ? b : a;
    const size_t absorbed = keeper == a ? b : a;
    Cluster& k = clusters[keeper];
    Cluster& gone = clusters[absorbed];
    k.samples.add(gone.samples);
    k.members.insert(k.members.end(), gone.members.begin(), gone.members.end());
    k.photos.insert(gone.photos.begin(), gone.photos.end());
    gone = Cluster{};
    gone.alive = false;
    grown[keeper] = merges;
    partner[absorbed] = kNone;
    partner[keeper] = partner_from(keeper, keeper + 1);
    for (size_t x = 0; x < n; ++x) {
      if (x == keeper || !clusters[x].alive || (x > keeper && partner[x] == kNone)) continue;
      // The pair with the absorbed cluster is gone, the one with the keeper
      // may have changed, the others stand. The keeper's is measured only
      // where it could be the lowest.
      const size_t was = partner[x];
      if (was == keeper || was == absorbed) partner[x] = partner_from(x, was + 1);
      if (x < keeper && keeper < partner[x] && pair_joins(x, keeper)) partner[x] = keeper;
    }
  }

  std::vector<PlannedMerge> plan;
  for (const auto& c : clusters)
    if (c.alive) plan.push_back(PlannedMerge{c.seed, c.members});
  return plan;
}

namespace {

Result<std::set<int64_t>> read_candidates(catalog::Database& db) {
  KAVRO_ASSIGN_OR_RETURN(
      auto st, db.prepare("SELECT pe.id FROM people pe JOIN faces f ON f.person_id=pe.id "
                          "JOIN photos p ON p.id=f.photo_id WHERE pe.name IS NULL AND "
                          "pe.representative_source='automatic' AND f.ignored=0 AND "
                          "p.folder_id IN (SELECT id FROM folders) GROUP BY pe.id "
                          "HAVING MIN(CASE WHEN f.assignment_source='automatic' THEN 1 ELSE 0 END)=1"));
  std::set<int64_t> ids;
  for (;;) {
    KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    ids.insert(st.int64(0));
  }
  return ids;
}

Result<PhotoSets> read_photo_sets(catalog::Database& db) {
  KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("SELECT DISTINCT f.person_id, f.photo_id FROM faces f JOIN "
                                             "photos p ON p.id=f.photo_id WHERE f.ignored=0 AND "
                                             "f.person_id IS NOT NULL AND p.folder_id IN "
                                             "(SELECT id FROM folders)"));
  PhotoSets sets;
  for (;;) {
    KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    sets[st.int64(0)].insert(st.int64(1));
  }
  return sets;
}

Status absorb(catalog::Database& db, int64_t member, int64_t target) {
  KAVRO_TRY(albums::remap_person_in_rules(db, member, target));
  KAVRO_ASSIGN_OR_RETURN(auto move, db.prepare("UPDATE faces SET person_id=?2 WHERE person_id=?1 AND "
                                               "assignment_source='automatic' AND photo_id IN "
                                               "(SELECT id FROM photos WHERE folder_id IN "
                                               "(SELECT id FROM folders))"));
  move.bind(1, member).bind(2, target);
  KAVRO_TRY(move.run());
  KAVRO_ASSIGN_OR_RETURN(auto drop, db.prepare("DELETE FROM people WHERE id=?1 AND name IS NULL AND NOT "
                                               "EXISTS (SELECT 1 FROM faces WHERE person_id=?1)"));
  drop.bind(1, member);
  return drop.run();
}

}  // namespace

Status merge_duplicate_groups(catalog::Database& db, const std::vector<Group>& groups,
                              float threshold) {
  KAVRO_ASSIGN_OR_RETURN(auto candidates, read_candidates(db));
  KAVRO_ASSIGN_OR_RETURN(auto photo_sets, read_photo_sets(db));
  const auto plan = plan_duplicate_merges(groups, candidates, photo_sets, threshold);

  catalog::Transaction tx(db, catalog::Transaction::Mode::Immediate);
  if (!tx.began().ok()) return fail(tx.began().error());
  const std::string now = util::timefmt::now_rfc3339();
  for (const auto& entry : plan) {
    for (int64_t member : entry.members)
      if (member != entry.target) KAVRO_TRY(absorb(db, member, entry.target));
    KAVRO_TRY(covers::refresh_representative(db, entry.target, now));
  }
  KAVRO_TRY(catalog::bump_revision(db));
  return tx.commit();
}

}  // namespace kavro::indexing
