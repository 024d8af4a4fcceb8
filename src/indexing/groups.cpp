#include "indexing/groups.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "indexing/identify.h"

namespace kavro::indexing {

namespace {

// Floats in one block of sample values: the first 16 embeddings of 512,
// then 1024 (2 MB).
constexpr size_t kFirstValueBlock = size_t{1} << 13;
constexpr size_t kValueBlock = size_t{1} << 19;

uint64_t digest_of(std::span<const float> values) {
  // Four independent lanes over the 64-bit words, folded at the end, with
  // the length: every bit of the values counts.
  constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull, kPrime2 = 0xC2B2AE3D27D4EB4Full;
  uint64_t lane[4] = {kPrime1, kPrime2, ~kPrime1, ~kPrime2};
  const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
  const size_t size = values.size() * sizeof(float);
  size_t i = 0;
  auto mix = [](uint64_t h, uint64_t w) {
    h += w * kPrime2;
    h = (h << 31) | (h >> 33);
    return h * kPrime1;
  };
  for (; i + 32 <= size; i += 32) {
    for (int k = 0; k < 4; ++k) {
      uint64_t w;
      std::memcpy(&w, bytes + i + 8 * k, 8);
      lane[k] = mix(lane[k], w);
    }
  }
  uint64_t h = mix(mix(mix(mix(size, lane[0]), lane[1]), lane[2]), lane[3]);
  for (; i < size; i += 4) {
    uint32_t w;
    std::memcpy(&w, bytes + i, 4);
    h = mix(h, w);
  }
  h ^= h >> 29;
  h *= kPrime1;
  return h ^ (h >> 32);
}

}  // namespace

std::span<const float> PersonGroups::Samples::operator[](size_t k) const {
  const SampleRecord& s = owner_->samples_[(*indices_)[k]];
  return {s.values, s.length};
}

PersonGroups::PersonGroups(const std::vector<Group>& groups) {
  for (const auto& g : groups) {
    const size_t at = add_group(g.person_id);
    for (const auto& s : g.samples) add_sample(at, s);
  }
}

PersonGroups::PersonGroups(const PersonGroups& other) {
  for (const auto& g : other.groups_) {
    const size_t at = add_group(g.person);
    for (uint32_t i : g.samples) {
      const SampleRecord& s = other.samples_[i];
      add_sample(at, {s.values, s.length}, s.face, s.photo);
    }
  }
}

PersonGroups& PersonGroups::operator=(const PersonGroups& other) {
  if (this != &other) *this = PersonGroups(other);
  return *this;
}

std::optional<size_t> PersonGroups::find(int64_t person) const {
  auto it = first_group_.find(person);
  if (it == first_group_.end()) return std::nullopt;
  return it->second;
}

size_t PersonGroups::add_group(int64_t person) {
  const size_t at = groups_.size();
  groups_.push_back(GroupRecord{person, {}});
  first_group_.emplace(person, static_cast<uint32_t>(at));
  return at;
}

const float* PersonGroups::store(std::span<const float> values) {
  if (values.empty()) return nullptr;
  // The first block is small (a few people need no more); the others are
  // huge pages, filled at a page fault each (util::LargeBlocks).
  const size_t block = value_blocks_.empty() ? kFirstValueBlock : kValueBlock;
  if (values.size() > block) {
    // A sample too long for a block has one of its own, before the last one
    // so that the last keeps taking samples.
    if (value_blocks_.empty()) {
      value_blocks_.emplace_back(block);
      value_used_ = 0;
    }
    util::LargeBlock<float> own(values.size());
    std::copy(values.begin(), values.end(), own.get());
    const float* at = own.get();
    value_blocks_.insert(value_blocks_.end() - 1, std::move(own));
    return at;
  }
  if (value_blocks_.empty() || value_used_ + values.size() > value_blocks_.back().size()) {
    value_blocks_.emplace_back(block);
    value_used_ = 0;
  }
  float* at = value_blocks_.back().get() + value_used_;
  std::copy(values.begin(), values.end(), at);
  value_used_ += values.size();
  return at;
}

void PersonGroups::add_sample(size_t group, std::span<const float> values, int64_t face, int64_t photo) {
  if (samples_.empty() && length_ == 0 && !values.empty()) {
    length_ = values.size();
    rows_ = SketchRows(length_);
  }
  SampleRecord s;
  s.values = store(values);
  s.length = static_cast<uint32_t>(values.size());
  s.digest = digest_of(values);
  s.face = face;
  s.photo = photo;
  if (!values.empty() && values.size() == length_) {
    const size_t row = rows_.add(values);
    if (rows_.bounds(row).usable) {
      row_group_.push_back(static_cast<uint32_t>(group));
      row_scale_.push_back(rows_.bounds(row).scale);
      s.row = static_cast<int32_t>(row);
    } else {
      // Not a row after all: the next sample takes its place.
      rows_.pop();
    }
  }
  s.group = static_cast<uint32_t>(group);
  if (s.row < 0) unsketched_.push_back(static_cast<uint32_t>(samples_.size()));
  groups_[group].samples.push_back(static_cast<uint32_t>(samples_.size()));
  samples_.push_back(s);
}

std::optional<size_t> PersonGroups::sketch_row(size_t group, size_t k) const {
  const SampleRecord& s = samples_[groups_[group].samples[k]];
  if (s.row < 0) return std::nullopt;
  return size_t(s.row);
}

int64_t PersonGroups::sample_face(size_t group, size_t k) const { return samples_[groups_[group].samples[k]].face; }

bool PersonGroups::all_read() const {
  for (const auto& g : groups_)
    for (uint32_t i : g.samples)
      if (samples_[i].face == 0) return false;
  return true;
}

std::set<int64_t> PersonGroups::people_in(const std::unordered_set<int64_t>& photos) const {
  std::set<int64_t> people;
  if (photos.empty()) return people;
  for (const auto& s : samples_)
    if (!s.gone && photos.contains(s.photo)) people.insert(groups_[s.group].person);
  return people;
}

void PersonGroups::replace(const std::set<int64_t>& people, const PersonGroups& fresh) {
  // The samples of the people's groups go: their rows compare as zeros and
  // belong to no group.
  std::vector<GroupRecord> kept;
  kept.reserve(groups_.size() + fresh.size());
  const std::vector<float> zeros(length_, 0.0f);
  for (auto& g : groups_) {
    if (!people.contains(g.person)) {
      kept.push_back(std::move(g));
      continue;
    }
    for (uint32_t i : g.samples) {
      SampleRecord& s = samples_[i];
      s.gone = true;
      ++gone_;
      if (s.row >= 0) {
        rows_.set(size_t(s.row), zeros);
        row_group_[size_t(s.row)] = kGone;
        row_scale_[size_t(s.row)] = 0;
      }
    }
  }
  std::erase_if(unsketched_, [&](uint32_t i) { return samples_[i].gone; });
  groups_ = std::move(kept);
  for (size_t g = 0; g < fresh.size(); ++g) {
    const size_t at = groups_.size();
    groups_.push_back(GroupRecord{fresh.groups_[g].person, {}});
    for (uint32_t i : fresh.groups_[g].samples) {
      const SampleRecord& s = fresh.samples_[i];
      add_sample(at, {s.values, s.length}, s.face, s.photo);
    }
  }
  // In the order of their first faces; a group without samples last.
  auto first_face = [&](const GroupRecord& g) {
    return g.samples.empty() ? std::numeric_limits<int64_t>::max() : samples_[g.samples.front()].face;
  };
  std::stable_sort(groups_.begin(), groups_.end(),
                   [&](const GroupRecord& a, const GroupRecord& b) { return first_face(a) < first_face(b); });
  first_group_.clear();
  for (size_t g = 0; g < groups_.size(); ++g) {
    first_group_.emplace(groups_[g].person, static_cast<uint32_t>(g));
    for (uint32_t i : groups_[g].samples) {
      SampleRecord& s = samples_[i];
      s.group = static_cast<uint32_t>(g);
      if (s.row >= 0) row_group_[size_t(s.row)] = static_cast<uint32_t>(g);
    }
  }
  // Once most of what is held is gone, the rest moves together again.
  if (gone_ > 4096 && gone_ > samples_.size() / 2) *this = PersonGroups(*this);
}

uint64_t PersonGroups::sample_digest(size_t group, size_t k) const {
  return samples_[groups_[group].samples[k]].digest;
}

std::vector<Group> PersonGroups::to_groups() const {
  std::vector<Group> out;
  out.reserve(groups_.size());
  for (size_t g = 0; g < groups_.size(); ++g) {
    Group copy{{}, groups_[g].person};
    for (auto s : (*this)[g].samples) copy.samples.emplace_back(s.begin(), s.end());
    out.push_back(std::move(copy));
  }
  return out;
}

std::vector<std::vector<size_t>> PersonGroups::reaching(std::span<const std::span<const float>> embeddings,
                                                        double floor) const {
  std::vector<std::vector<size_t>> out(embeddings.size());
  // The embeddings compared through the sketches: those of the rows' length
  // with a sketch of their own. Any other is compared with every sample.
  std::vector<Probe> probes;
  std::vector<size_t> probed;  // the embedding of each probe
  std::vector<bool> everything(embeddings.size(), false);
  for (size_t e = 0; e < embeddings.size(); ++e) {
    if (length_ != 0 && embeddings[e].size() == length_) {
      Probe p = make_probe(embeddings[e]);
      if (p.bounds.usable) {
        probes.push_back(std::move(p));
        probed.push_back(e);
        continue;
      }
    }
    everything[e] = true;
  }
  for (size_t e = 0; e < embeddings.size(); ++e) {
    if (!everything[e]) continue;
    for (size_t g = 0; g < groups_.size(); ++g) {
      for (auto s : (*this)[g].samples) {
        if (similarity(s, embeddings[e]) >= floor) {
          out[e].push_back(g);
          break;
        }
      }
    }
  }
  // Samples without a sketch among the rows (another length, or none) are measured.
  for (uint32_t i : unsketched_) {
    const SampleRecord& s = samples_[i];
    if (s.gone) continue;
    for (size_t p = 0; p < probes.size(); ++p) {
      const size_t e = probed[p];
      if (similarity({s.values, s.length}, embeddings[e]) >= floor) out[e].push_back(s.group);
    }
  }
  if (!probes.empty() && rows_.size() > 0) {
    std::vector<const Probe*> pointers;
    std::vector<float> floors;
    for (const auto& p : probes) {
      pointers.push_back(&p);
      floors.push_back(rows_.scaled_floor(p, floor));
    }
    // A product and a comparison pass over most rows; the rest are measured
    // against their own ceiling, then those that reach it exactly (the caller).
    std::vector<NearRow> near;
    rows_.near(pointers, floors, row_scale_.data(), 0, rows_.size(), near);
    for (const NearRow& n : near) {
      if (row_group_[n.row] == kGone) continue;
      if (similarity_ceiling(n.dot, rows_.bounds(n.row), probes[n.probe].bounds, length_) < floor) continue;
      out[probed[n.probe]].push_back(row_group_[n.row]);
    }
  }
  for (auto& list : out) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return out;
}

}  // namespace kavro::indexing
