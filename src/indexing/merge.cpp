#include "indexing/merge.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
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
    // The sum while it is the group's single sample, or while it is still
    // to be added up from the samples of group `group` of `from` (lazy):
    // most clusters of a plan are never measured exactly, and adding up the
    // samples of every one of them was most of what a plan cost.
    mutable const float* borrowed = nullptr;
    mutable std::vector<float> owned;  // else the sum itself
    mutable const PersonGroups* from = nullptr;
    size_t group = 0;
    size_t length = 0;  // the length of the samples
    size_t count = 0;

    const float* sum() const {
      if (from) {
        const auto samples = (*from)[group].samples;
        if (samples.size() == 1) {
          borrowed = samples[0].data();
        } else {
          add_up(owned);
        }
        from = nullptr;
      }
      return borrowed ? borrowed : owned.data();
    }
    // The sum as sum() gives it, into `out`: the first sample, then each
    // next one added in turn.
    void add_up(std::vector<float>& out) const {
      if (!from) {
        const float* s = sum();
        out.assign(s, s + length);
        return;
      }
      const auto samples = (*from)[group].samples;
      out.assign(samples[0].begin(), samples[0].end());
      for (size_t k = 1; k < samples.size(); ++k) {
        const auto v = samples[k];
        for (size_t i = 0; i < v.size(); ++i) out[i] += v[i];
      }
    }
  };
  std::vector<Part> parts;  // one per length, almost always the one of 512 values
  size_t count = 0;

  // `values` outlives these sums when `borrow` is set.
  void add(std::span<const float> values, size_t samples, bool borrow) {
    count += samples;
    auto it = std::find_if(parts.begin(), parts.end(),
                           [&](const Part& p) { return p.length == values.size(); });
    if (it == parts.end()) {
      Part part;
      part.length = values.size();
      part.count = samples;
      if (borrow && samples == 1 && !values.empty())
        part.borrowed = values.data();
      else
        part.owned.assign(values.begin(), values.end());
      parts.push_back(std::move(part));
      return;
    }
    it->sum();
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
  // The samples of group `g`, all of one length, summed only when asked.
  void add_later(const PersonGroups& groups, size_t g) {
    const auto samples = groups[g].samples;
    Part part;
    part.from = &groups;
    part.group = g;
    part.length = samples[0].size();
    part.count = samples.size();
    count += samples.size();
    parts.push_back(std::move(part));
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

namespace {

constexpr size_t kNone = SIZE_MAX;

// The plan measuring every pair it needs: each cluster keeps only its lowest
// joining partner above it (the merges go lowest joining pair first, (a, b)
// with a < b, and a merge changes only the pairs of the two clusters it
// joins), and a cluster whose partner went looks further up from there. The
// memory stays linear in the clusters, however many of them look alike.
//
// A pair is measured as it would be when last changed: the cluster that last
// grew first (mean_similarity adds in its first argument's order), the lower
// one first while neither has.
std::vector<PlannedMerge> plan_measuring_every_pair(std::vector<Cluster> clusters, float threshold) {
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

// The same plan for clusters whose samples all have one length, measuring
// far fewer pairs:
// - a pair of clusters an earlier plan left apart, unchanged since, does not
//   join (`settled`): while neither of them grows, it is never measured;
// - every other pair is first looked at through the sketches of the two
//   clusters' sums (one pass of integer lanes over all of them for a
//   cluster), and measured exactly only where its mean similarity could
//   reach the threshold.
// Each step takes the decision the plan above takes, so the plans are the same.
class SketchedPlan {
 public:
  SketchedPlan(std::vector<Cluster>& clusters, const std::vector<bool>& settled, size_t length, float threshold)
      : c_(clusters),
        n_(clusters.size()),
        length_(length),
        threshold_(threshold),
        rows_(length),
        grown_(n_, 0),
        active_(n_),
        partner_(n_, kNone) {
    for (size_t i = 0; i < n_; ++i) {
      active_[i] = !settled[i];
      if (active_[i]) active_set_.insert(i);
    }
  }

  // Row i, added in order: the sketch of cluster i's sum, or the same one
  // that `same` holds in row `from`.
  void sketch(size_t i) {
    const auto& part = c_[i].samples.parts.front();
    // A sum still to be added up is added up here only for its sketch.
    const float* sum = part.from ? (part.add_up(scratch_), scratch_.data()) : part.sum();
    if (i == rows_.size())
      rows_.add({sum, part.length});
    else
      rows_.set(i, {sum, part.length});
  }
  void sketch(size_t i, const SketchRows& same, size_t from) {
    rows_.add({});
    rows_.set(i, same, from);
  }

  std::vector<PlannedMerge> run(std::vector<size_t>& grown_out) {
    first_partners();
    for (size_t merges = 1;; ++merges) {
      size_t a = 0;
      while (a < n_ && partner_[a] == kNone) ++a;
      if (a == n_) break;
      const size_t b = partner_[a];
      const size_t keeper = c_[b].samples.count > c_[a].samples.count ? b : a;
      const size_t absorbed = keeper == a ? b : a;
      Cluster& k = c_[keeper];
      Cluster& gone = c_[absorbed];
      k.samples.add(gone.samples);
      k.members.insert(k.members.end(), gone.members.begin(), gone.members.end());
      k.photos.insert(gone.photos.begin(), gone.photos.end());
      gone = Cluster{};
      gone.alive = false;
      active_set_.erase(absorbed);
      grown_[keeper] = merges;
      active_[keeper] = true;
      active_set_.insert(keeper);
      sketch(keeper);
      partner_[absorbed] = kNone;
      // The keeper against every cluster, once.
      const Probe probe = rows_.probe(keeper);
      keeper_dots_.resize(n_);
      rows_.dots(probe, 0, n_, keeper_dots_.data());
      partner_[keeper] = kNone;
      for (size_t y = keeper + 1; y < n_; ++y)
        if (near_and_joins(keeper, y, keeper_dots_[y])) {
          partner_[keeper] = y;
          break;
        }
      for (size_t x = 0; x < n_; ++x) {
        if (x == keeper || !c_[x].alive || (x > keeper && partner_[x] == kNone)) continue;
        const size_t was = partner_[x];
        if (was == keeper || was == absorbed) partner_[x] = partner_from(x, was + 1);
        if (x < keeper && keeper < partner_[x] && near_and_joins(x, keeper, keeper_dots_[x])) partner_[x] = keeper;
      }
    }
    grown_out = grown_;
    std::vector<PlannedMerge> plan;
    for (const auto& c : c_)
      if (c.alive) plan.push_back(PlannedMerge{c.seed, c.members});
    return plan;
  }

 private:
  static constexpr size_t kChunk = 256;  // rows a pass looks at between its decisions
  static constexpr size_t kProbes = 8;   // clusters a pass of the first partners takes at once

  bool pair_joins(size_t x, size_t y) const {
    const bool x_first = grown_[x] != grown_[y] ? grown_[x] > grown_[y] : x < y;
    return x_first ? joins(c_[x], c_[y], threshold_) : joins(c_[y], c_[x], threshold_);
  }

  // Whether the mean similarity of the two clusters, as mean_similarity
  // computes it, could reach the threshold, given their sketches' product:
  // the total of the products (the float sum similarity() would give) is at
  // most its ceiling, and the division by the count of pairs rounds by at
  // most half an ulp.
  bool near(size_t x, size_t y, int32_t dot) const {
    const double total = similarity_ceiling(dot, rows_.bounds(x), rows_.bounds(y), length_);
    if (!std::isfinite(total)) return true;
    const double pairs = static_cast<float>(c_[x].samples.count * c_[y].samples.count);
    const double mean = total / pairs;
    return mean + std::fabs(mean) * 4.0 / 16777216.0 + 1e-12 >= threshold_;
  }
  bool near_and_joins(size_t x, size_t y, int32_t dot) const {
    return c_[y].alive && y != x && near(x, y, dot) && pair_joins(x, y);
  }

  // The lowest partner of x from `from` up. A cluster left apart and not
  // grown since joins none of the others such, so it looks only at the rest.
  size_t partner_from(size_t x, size_t from) {
    const Probe probe = rows_.probe(x);
    if (!active_[x]) {
      for (auto it = active_set_.lower_bound(from); it != active_set_.end(); ++it) {
        int32_t dot = 0;
        rows_.dots(probe, *it, 1, &dot);
        if (near_and_joins(x, *it, dot)) return *it;
      }
      return kNone;
    }
    std::vector<int32_t> dots(kChunk);
    for (size_t start = from; start < n_; start += kChunk) {
      const size_t count = std::min(kChunk, n_ - start);
      rows_.dots(probe, start, count, dots.data());
      for (size_t k = 0; k < count; ++k)
        if (near_and_joins(x, start + k, dots[k])) return start + k;
    }
    return kNone;
  }

  // Each cluster's lowest joining partner above it. Only pairs with a
  // cluster not left apart can join: each such cluster is compared with
  // every other in one pass of the sketches, several of them at once, and
  // the pairs whose mean could reach the threshold by their ceiling are
  // measured.
  //
  // The pass keeps a pair when float(dot) x (row scale / row count) reaches
  // the probe's floor: the probe's ceiling over the row's count is at most
  // that product times the probe's scale over its count, plus the slack of
  // the widest row per sample (the slack grows with the row's norm and
  // error, both at most the count times the widest per sample).
  void first_partners() {
    const std::vector<size_t> changed(active_set_.begin(), active_set_.end());
    if (changed.empty() || n_ == 0) return;
    std::vector<float> row_scale(n_);
    SketchBounds widest;
    widest.usable = true;
    bool all_usable = true;
    for (size_t y = 0; y < n_; ++y) {
      const SketchBounds& b = rows_.bounds(y);
      const double count = double(c_[y].samples.count);
      all_usable = all_usable && b.usable;
      // Rounded down: the product stays at most the exact one, give or take
      // its own rounding, which the floor allows for.
      row_scale[y] = float(double(b.scale) / count);
      if (double(row_scale[y]) > double(b.scale) / count)
        row_scale[y] = std::nextafter(row_scale[y], -std::numeric_limits<float>::infinity());
      widest.error = std::max(widest.error, float(double(b.error) / count * (1 + 1e-7)));
      widest.norm = std::max(widest.norm, float(double(b.norm) / count * (1 + 1e-7)));
    }
    std::vector<NearRow> near_rows;
    for (size_t first = 0; first < changed.size(); first += kProbes) {
      const size_t count = std::min(kProbes, changed.size() - first);
      std::vector<Probe> probes;
      std::vector<const Probe*> pointers;
      std::vector<float> floors;
      for (size_t k = 0; k < count; ++k) probes.push_back(rows_.probe(changed[first + k]));
      for (size_t k = 0; k < count; ++k) {
        pointers.push_back(&probes[k]);
        floors.push_back(all_usable ? floor_of(probes[k], widest, double(c_[changed[first + k]].samples.count))
                                    : -std::numeric_limits<float>::infinity());
      }
      near_rows.clear();
      rows_.near(pointers, floors, row_scale.data(), 0, n_, near_rows);
      for (const NearRow& r : near_rows) {
        const size_t y = r.row;
        const size_t c = changed[first + r.probe];
        if (y == c) continue;
        // The lower of the two keeps its lowest partner; a changed
        // cluster below c finds c in its own pass.
        if (y > c ? y >= partner_[c] : (active_[y] || c >= partner_[y])) continue;
        if (!near(c, y, r.dot) || !pair_joins(std::min(c, y), std::max(c, y))) continue;
        if (y > c)
          partner_[c] = y;
        else
          partner_[y] = c;
      }
    }
  }

  // The floor of float(dot) x row_scale below which no row's mean with the
  // probe (a cluster of `count` samples) can reach the threshold.
  float floor_of(const Probe& probe, const SketchBounds& widest, double count) const {
    constexpr float kAll = -std::numeric_limits<float>::infinity();
    // A threshold this low leaves no room for the bound below: measure all.
    if (!probe.bounds.usable || !(threshold_ > 1e-6f)) return kAll;
    // near(): mean = ceiling / pairs, and passes when
    // mean (1 + 2^-22) + 1e-12 >= threshold.
    const double need = (double(threshold_) - 1e-12) / (1 + 4.0 / 16777216.0) * (1 - 1e-9);
    // ceiling / (count x row count) <= scale x (dot x row scale / row count) / count + slack / count
    // (the ceiling's own trillionth and 1e-12 are in the slack's).
    const double slack = similarity_ceiling(0, widest, probe.bounds, length_) + 1e-12;
    const double scale = probe.bounds.scale;
    if (scale == 0) return slack / count >= need * (1 - 1e-6) ? kAll : std::numeric_limits<float>::infinity();
    const double c = (need * count - slack) / scale;
    return at_most(c - std::fabs(c) * 1e-5 - 1e-30);
  }

  static float at_most(double x) {
    float f = static_cast<float>(x);
    return static_cast<double>(f) <= x ? f : std::nextafter(f, -std::numeric_limits<float>::infinity());
  }

  std::vector<Cluster>& c_;
  const size_t n_;
  const size_t length_;
  const float threshold_;
  SketchRows rows_;
  std::vector<size_t> grown_;
  std::vector<bool> active_;     // changed since it was left apart, or grown: measured with everyone
  std::set<size_t> active_set_;  // the live ones of those
  std::vector<size_t> partner_;
  std::vector<int32_t> keeper_dots_;
  std::vector<float> scratch_;
};

uint64_t mix(uint64_t h, uint64_t w) {
  h ^= w + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h *= 0xC2B2AE3D27D4EB4Full;
  return h ^ (h >> 31);
}

// Changes whenever what the plan compares of a cluster does: its samples,
// their count and length, its photos, the threshold, or this way of planning.
uint64_t cluster_digest(const PersonGroups& groups, size_t g, const std::set<int64_t>& photos, float threshold) {
  constexpr uint64_t kPlanning = 1;
  uint64_t h = mix(kPlanning, std::bit_cast<uint32_t>(threshold));
  const auto samples = groups[g].samples;
  h = mix(h, samples.size());
  for (size_t k = 0; k < samples.size(); ++k) h = mix(mix(h, samples[k].size()), groups.sample_digest(g, k));
  h = mix(h, photos.size());
  for (int64_t p : photos) h = mix(h, static_cast<uint64_t>(p));
  return h;
}

}  // namespace

std::vector<PlannedMerge> plan_duplicate_merges(const PersonGroups& groups, const std::set<int64_t>& candidates,
                                                const PhotoSets& photos, float threshold, const SeparatePeople* apart,
                                                SeparatePeople* left_apart) {
  std::vector<size_t> from_group;
  size_t length = 0;
  bool one_length = true;
  for (size_t g = 0; g < groups.size(); ++g) {
    const auto view = groups[g];
    if (!candidates.contains(view.person_id)) continue;
    if (view.samples.empty()) continue;
    for (auto sample : view.samples) {
      if (length == 0) length = sample.size();
      one_length = one_length && !sample.empty() && sample.size() == length;
    }
    from_group.push_back(g);
  }
  // Samples of one length (the usual case): the clusters' sums are added up
  // only where they are measured.
  std::vector<Cluster> clusters;
  clusters.reserve(from_group.size());
  for (size_t g : from_group) {
    const int64_t person = groups.person_id(g);
    Cluster c{{}, {person}, cluster_photos({person}, photos), person, true};
    if (one_length && length != 0)
      c.samples.add_later(groups, g);
    else
      for (auto sample : groups[g].samples) c.samples.add(sample, 1, true);
    clusters.push_back(std::move(c));
  }
  if (left_apart) left_apart->clear();
  if (!one_length || length == 0) return plan_measuring_every_pair(std::move(clusters), threshold);

  std::vector<uint64_t> digests(clusters.size());
  std::vector<bool> settled(clusters.size(), false);
  for (size_t i = 0; i < clusters.size(); ++i) {
    digests[i] = cluster_digest(groups, from_group[i], clusters[i].photos, threshold);
    if (apart) {
      auto it = apart->find(clusters[i].seed);
      settled[i] = it != apart->end() && it->second == digests[i];
    }
  }
  SketchedPlan plan(clusters, settled, length, threshold);
  for (size_t i = 0; i < clusters.size(); ++i) {
    const size_t g = from_group[i];
    std::optional<size_t> own;
    if (groups[g].samples.size() == 1) own = groups.sketch_row(g, 0);
    if (own)
      plan.sketch(i, groups.sketches(), *own);
    else
      plan.sketch(i);
  }
  std::vector<size_t> grown;
  auto merges = plan.run(grown);
  if (left_apart)
    for (size_t i = 0; i < clusters.size(); ++i)
      if (clusters[i].alive && grown[i] == 0) left_apart->emplace(clusters[i].seed, digests[i]);
  return merges;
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

Result<SeparatePeople> read_apart(catalog::Database& db) {
  KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("SELECT person_id,digest FROM duplicate_merge_apart"));
  SeparatePeople apart;
  for (;;) {
    KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    apart.emplace(st.int64(0), std::bit_cast<uint64_t>(st.int64(1)));
  }
  return apart;
}

// The rows that differ between what the last plan left apart and this one.
Status write_apart(catalog::Database& db, const SeparatePeople& before, const SeparatePeople& after) {
  KAVRO_ASSIGN_OR_RETURN(auto drop, db.prepare("DELETE FROM duplicate_merge_apart WHERE person_id=?1"));
  for (const auto& [person, digest] : before) {
    if (after.contains(person)) continue;
    drop.bind(1, person);
    KAVRO_TRY(drop.run());
  }
  KAVRO_ASSIGN_OR_RETURN(auto put, db.prepare("INSERT OR REPLACE INTO duplicate_merge_apart(person_id,digest) "
                                              "SELECT ?1,?2 WHERE EXISTS (SELECT 1 FROM people WHERE id=?1)"));
  for (const auto& [person, digest] : after) {
    auto it = before.find(person);
    if (it != before.end() && it->second == digest) continue;
    put.bind(1, person).bind(2, std::bit_cast<int64_t>(digest));
    KAVRO_TRY(put.run());
  }
  return {};
}

}  // namespace

Status merge_duplicate_groups(catalog::Database& db, const PersonGroups& groups, float threshold,
                              std::vector<int64_t>* merged, PeopleFacts* facts) {
  std::set<int64_t> candidates;
  PhotoSets photo_sets;
  if (facts) {
    candidates = facts->candidates();
    photo_sets = facts->photo_sets(candidates);
  } else {
    KAVRO_ASSIGN_OR_RETURN(candidates, read_candidates(db));
    KAVRO_ASSIGN_OR_RETURN(photo_sets, read_photo_sets(db));
  }
  KAVRO_ASSIGN_OR_RETURN(auto apart, read_apart(db));
  SeparatePeople left_apart;
  const auto plan = plan_duplicate_merges(groups, candidates, photo_sets, threshold, &apart, &left_apart);

  catalog::Transaction tx(db, catalog::Transaction::Mode::Immediate);
  if (!tx.began().ok()) return fail(tx.began().error());
  const std::string now = util::timefmt::now_rfc3339();
  std::vector<int64_t> targets;
  for (const auto& entry : plan) {
    for (int64_t member : entry.members)
      if (member != entry.target) KAVRO_TRY(absorb(db, member, entry.target));
    // A cover the refresh would leave as it is stays without a write.
    if (!facts || entry.members.size() > 1 || !facts->cover_as_refreshed(entry.target))
      KAVRO_TRY(covers::refresh_representative(db, entry.target, now));
    if (merged && entry.members.size() > 1) merged->insert(merged->end(), entry.members.begin(), entry.members.end());
    targets.push_back(entry.target);
  }
  KAVRO_TRY(write_apart(db, apart, left_apart));
  KAVRO_TRY(catalog::bump_revision(db));
  KAVRO_TRY(tx.commit());
  if (facts) facts->covers_refreshed(targets);
  return {};
}

}  // namespace kavro::indexing
