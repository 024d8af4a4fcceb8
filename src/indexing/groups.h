// The people's sample embeddings as identification and the duplicate merge
// read them: one group per person, up to 12 samples each, in the order the
// groups were made. The samples lie one after another in large blocks (never
// an allocation of their own), each beside an 8-bit sketch (indexing/
// sketch.h), so that a face is compared with every sample in one pass over
// the sketches and measured exactly only against the few that could come
// near it.
//
// Thread-safety: none of its own; the face index run changes its groups on
// its job thread only, and a search by photo reads its own copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "indexing/sketch.h"
#include "util/large_blocks.h"

namespace kavro::indexing {

inline constexpr size_t kGroupSamples = 12;

// One person's samples as values, for callers that build groups by hand.
struct Group {
  std::vector<std::vector<float>> samples;  // at most kGroupSamples from the catalog
  int64_t person_id = 0;
};

class PersonGroups {
 public:
  // The samples of one group, in the order they were added.
  class Samples {
   public:
    size_t size() const { return indices_ ? indices_->size() : 0; }
    bool empty() const { return size() == 0; }
    std::span<const float> operator[](size_t k) const;
    std::span<const float> front() const { return (*this)[0]; }
    std::span<const float> back() const { return (*this)[size() - 1]; }

    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = std::span<const float>;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = std::span<const float>;
      iterator() = default;
      iterator(const Samples* s, size_t k) : s_(s), k_(k) {}
      std::span<const float> operator*() const { return (*s_)[k_]; }
      iterator& operator++() {
        ++k_;
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++k_;
        return old;
      }
      bool operator==(const iterator& o) const { return k_ == o.k_; }

     private:
      const Samples* s_ = nullptr;
      size_t k_ = 0;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }

   private:
    friend class PersonGroups;
    Samples(const PersonGroups* owner, const std::vector<uint32_t>* indices) : owner_(owner), indices_(indices) {}
    const PersonGroups* owner_ = nullptr;
    const std::vector<uint32_t>* indices_ = nullptr;
  };

  struct View {
    int64_t person_id;
    Samples samples;
  };

  PersonGroups() = default;
  PersonGroups(const std::vector<Group>& groups);  // NOLINT: groups by hand convert
  PersonGroups(std::initializer_list<Group> groups) : PersonGroups(std::vector<Group>(groups)) {}
  PersonGroups(PersonGroups&&) noexcept = default;
  PersonGroups& operator=(PersonGroups&&) noexcept = default;
  PersonGroups(const PersonGroups& other);
  PersonGroups& operator=(const PersonGroups& other);

  size_t size() const { return groups_.size(); }
  bool empty() const { return groups_.empty(); }
  View operator[](size_t g) const { return {groups_[g].person, Samples(this, &groups_[g].samples)}; }
  int64_t person_id(size_t g) const { return groups_[g].person; }
  // The first group of the person, if any.
  std::optional<size_t> find(int64_t person) const;

  // A group for the person at the end, without samples yet; its position.
  size_t add_group(int64_t person);
  // Appends a copy of `values` to the group's samples (however many it
  // holds): of face row `face` in photo `photo`, or 0 and 0 for a sample that
  // was not read from the catalog (a run's new faces, groups by hand).
  void add_sample(size_t group, std::span<const float> values, int64_t face = 0, int64_t photo = 0);

  // The face row a sample was read from (0: none).
  int64_t sample_face(size_t group, size_t k) const;
  // Whether every sample was read from a face row.
  bool all_read() const;
  // The people with a sample read from one of `photos`.
  std::set<int64_t> people_in(const std::unordered_set<int64_t>& photos) const;

  // Takes away the groups of `people` and adds those of `fresh` (groups of
  // some of them, as load_groups reads them: samples with their faces), then
  // orders every group by its first sample's face, as load_groups orders
  // them. Every sample left must have been read from a face row (all_read),
  // else the order is of no use.
  void replace(const std::set<int64_t>& people, const PersonGroups& fresh);

  // For each embedding, the positions of the groups, ascending, holding a
  // sample whose similarity to it may reach `floor`: every group with a
  // sample whose similarity() to the embedding is `floor` or more is among
  // them (a few others may be too).
  std::vector<std::vector<size_t>> reaching(std::span<const std::span<const float>> embeddings,
                                            double floor) const;

  // The sketches of the samples of the usual length (the first sample's),
  // and the row of a sample among them, or none (another length, or a value
  // that is not finite), for callers that reuse them (the duplicate merge).
  const SketchRows& sketches() const { return rows_; }
  std::optional<size_t> sketch_row(size_t group, size_t k) const;

  // A digest of the sample's values (every bit of them).
  uint64_t sample_digest(size_t group, size_t k) const;

  std::vector<Group> to_groups() const;

 private:
  struct GroupRecord {
    int64_t person = 0;
    std::vector<uint32_t> samples;  // indices into samples_
  };
  struct SampleRecord {
    const float* values = nullptr;
    uint32_t length = 0;
    int32_t row = -1;  // its sketch among the rows, or -1 (another length, or no sketch)
    uint32_t group = 0;
    uint64_t digest = 0;
    int64_t face = 0, photo = 0;
    bool gone = false;  // its group was taken away (replace)
  };
  static constexpr uint32_t kGone = UINT32_MAX;  // the group of a row whose sample is gone
  const float* store(std::span<const float> values);

  std::vector<GroupRecord> groups_;
  std::unordered_map<int64_t, uint32_t> first_group_;
  std::vector<SampleRecord> samples_;
  std::vector<util::LargeBlock<float>> value_blocks_;  // the first small, the others 2 MB in huge pages
  size_t value_used_ = 0;  // floats used in the last value block
  size_t length_ = 0;  // the samples' usual length: the first sample's
  SketchRows rows_;
  std::vector<uint32_t> row_group_;    // the group of each row
  std::vector<float> row_scale_;       // the scale of each row's sketch
  std::vector<uint32_t> unsketched_;   // samples without a row
  size_t gone_ = 0;                    // samples gone
};

}  // namespace kavro::indexing
