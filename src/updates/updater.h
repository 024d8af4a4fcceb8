// Kavro's self-updater for Linux: it fetches the update manifest,
// downloads the package that the manifest names for this platform, verifies
// the package's minisign signature and installs it beside the running
// program (package.h). The restart is the shell's (AppHandle::restart).
//
// The manifest is a JSON object: `version` (a semantic version), optional
// `notes` and `pub_date`, and `platforms`, an object keyed by platform whose
// entries carry `url` (an https address of the package) and `signature` (the
// minisign signature file's text, encoded as base64). This platform's key is
// platform_key(): "linux-" and the architecture the program was built for
// ("linux-x86_64", "linux-aarch64"); there is no fallback key.
//
// Thread-safety: the functions keep no state; calls may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "updates/failure.h"
#include "util/env.h"
#include "util/platform.h"

namespace kavro::updates {

// The manifest's key of the packages for `architecture`.
std::string platform_key(std::string_view architecture = util::platform::kBuildArchitecture);

struct UpdaterSettings {
  std::string endpoint;             // the manifest's address
  std::string current_version;      // the running version
  std::string pubkey;               // the configuration's public key
  bool require_signed_version = true;
  std::chrono::milliseconds manifest_limit{30000};
  std::optional<std::filesystem::path> ca_file;  // tests' own authority
  bool no_proxy = false;
};

// An update that the manifest offers.
struct UpdateHandle {
  std::string version;
  std::optional<std::string> notes;  // as the manifest has them, if text
  nlohmann::ordered_json manifest;
  std::string url;
  std::string signature;  // base64 text of the signature file
};

// Fetches the manifest: nothing when there is no newer version (or the server
// answers 204), else the offered update.
Attempt<std::optional<UpdateHandle>> check(const UpdaterSettings& settings);

// Downloads the package and verifies its signature against the public key
// (and, when required, its signed version against the offered one). Gives the
// package's bytes. `on_chunk` gets each piece's length and the announced
// total length, if any.
Attempt<std::string> download(const UpdaterSettings& settings, const UpdateHandle& update,
                              const std::function<void(size_t, std::optional<uint64_t>)>& on_chunk);

// Checks a package's signature text (base64 of a minisign signature file).
Attempt<Done> verify_package(const UpdaterSettings& settings, const UpdateHandle& update, std::string_view package);

// The folder of the running program, where an update is installed, as the
// Env's /proc/self/exe link names it.
Attempt<std::filesystem::path> running_program_dir(util::env::Env& env = *util::env::default_env());

}  // namespace kavro::updates
