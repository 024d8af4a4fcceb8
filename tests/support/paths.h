// Where the tests find the checkout's files and what the build made for them.
// Only paths.cpp is compiled knowing these folders, so every other test object
// is the same in every checkout and build folder (and comes from the shared
// compiler cache).
//
// Thread-safety: pure functions.
#pragma once

#include <filesystem>

namespace kavro::testing {

// The checkout's root and this build's folder.
std::filesystem::path source_dir();
std::filesystem::path build_dir();

// The real kavro-describe and the tiny models the build writes for it; empty
// in builds without the helper program (the sanitizer build).
std::filesystem::path helper_program();
std::filesystem::path test_models_dir();

// The face recognizer as fetched, before it is prepared and embedded.
std::filesystem::path original_recognizer();

// The two update harness programs: the older version and the newer one.
std::filesystem::path update_harness();
std::filesystem::path update_harness_next();

}  // namespace kavro::testing
