// Complete description model files for tests that need the model present:
// files of the table's sizes (sparse, so they cost no disk space), which is
// all completeness asks of them. Their content is no model.
#pragma once

#include <filesystem>
#include <fstream>

#include "describe/model.h"

namespace kavro::testing {

inline void place_model_files(const describe::DescribeModel& model) {
  std::filesystem::create_directories(model.folder());
  for (const auto& f : model.table().files) {
    auto p = model.file_path(f);
    std::ofstream(p, std::ios::binary) << "stand-in";
    std::filesystem::resize_file(p, f.size);
  }
}

}  // namespace kavro::testing
