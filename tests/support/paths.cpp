// The one test source compiled with the folders as definitions (see paths.h).
#include "support/paths.h"

namespace kavro::testing {

std::filesystem::path source_dir() { return KAVRO_SOURCE_DIR; }
std::filesystem::path build_dir() { return KAVRO_BUILD_DIR; }

std::filesystem::path helper_program() {
#ifdef KAVRO_HELPER_PROGRAM
  return KAVRO_HELPER_PROGRAM;
#else
  return {};
#endif
}

std::filesystem::path test_models_dir() {
#ifdef KAVRO_TEST_MODELS
  return KAVRO_TEST_MODELS;
#else
  return {};
#endif
}

std::filesystem::path original_recognizer() { return KAVRO_ORIGINAL_RECOGNIZER; }
std::filesystem::path update_harness() { return KAVRO_UPDATE_HARNESS; }
std::filesystem::path update_harness_next() { return KAVRO_UPDATE_HARNESS_NEXT; }

}  // namespace kavro::testing
