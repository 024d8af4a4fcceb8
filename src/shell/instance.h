// One running program per data folder. The first program to start on a data
// folder holds an advisory lock on the folder itself for as long as it lives
// (the kernel lets go when the process ends, however it ends; and the folder
// gains no file of its own for it); a later start on that folder finds the
// lock held, touches nothing else there, and asks the running program over
// the session bus to show its window.
//
// On the session bus the program of a data folder answers under
// bus_name_for(): the application identifier itself for the standard data
// folder, and a name of its own for any other folder, so that programs on
// different folders (tests, automation) never answer for each other.
//
// Thread-safety: InstanceLock is used by the main thread at start-up; the
// free functions keep no state.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kavro::shell {

inline constexpr std::string_view kAlreadyRunning = "Kavro is already running.";

class InstanceLock {
 public:
  enum class Outcome {
    kOwned,        // this process holds the data folder
    kHeld,         // another living process holds it
    kUnavailable,  // the folder could not be made or opened: no lock
  };

  // Creates the data folder when it is missing and tries the lock once,
  // without waiting.
  static InstanceLock take(const std::filesystem::path& data_dir);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Lets go of the lock.
  ~InstanceLock();

  Outcome outcome() const { return outcome_; }
  // Why the lock is unavailable (empty otherwise).
  const std::string& reason() const { return reason_; }

 private:
  InstanceLock(int fd, Outcome outcome, std::string reason) : fd_(fd), outcome_(outcome), reason_(std::move(reason)) {}
  int fd_ = -1;
  Outcome outcome_ = Outcome::kUnavailable;
  std::string reason_;
};

// The data folder that a start without XDG_DATA_HOME uses, from HOME: the
// one whose program answers under the application identifier itself. Empty
// without a home.
std::filesystem::path standard_data_dir(const std::function<const char*(const char*)>& getenv);

// The bus name of the program of `data_dir` (both folders as they are given;
// they are compared as the file system resolves them).
std::string bus_name_for(const std::filesystem::path& data_dir, const std::filesystem::path& standard_dir,
                         std::string_view identifier);

// The object path under which a GApplication of `identifier` serves its
// interfaces ("/com/kavro/virazirazovi").
std::string application_object_path(std::string_view identifier);

// Whether a session bus has been given to this process (its address in
// DBUS_SESSION_BUS_ADDRESS, or the bus socket in XDG_RUNTIME_DIR). Never
// starts one: without either the program relies on the lock alone.
bool session_bus_present(const std::function<const char*(const char*)>& getenv);

}  // namespace kavro::shell
