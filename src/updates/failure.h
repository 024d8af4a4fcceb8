// The ways the self-updater fails, each with the updater's own description of
// what went wrong; describe() in commands.h turns a kind into the user's
// sentence.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kavro::updates {

enum class FailureKind {
  kSignature,       // undecodable, wrong key, no or another signed version
  kNoPlatform,      // the manifest has no entry for this platform
  kRequest,         // connection, time limit, TLS, reading; a package status outside 2xx
  kNotAnUpdateList, // not JSON of the manifest's form, or no success status
  kPermission,      // replacing the installed program was refused
  kOther,
};

struct UpdaterFailure {
  FailureKind kind;
  std::string description;
};

inline UpdaterFailure updater_failure(FailureKind kind, std::string description) {
  return UpdaterFailure{kind, std::move(description)};
}

// Either the value or one UpdaterFailure.
template <class T>
class Attempt {
 public:
  Attempt(T value) : v_(std::in_place_index<0>, std::move(value)) {}            // NOLINT(implicit)
  Attempt(UpdaterFailure f) : v_(std::in_place_index<1>, std::move(f)) {}       // NOLINT(implicit)
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const UpdaterFailure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, UpdaterFailure> v_;
};

struct Done {};

}  // namespace kavro::updates
