/*
 * Knows the two model files and judges from the disk whether both are in place. The table comes
 * from the build's settings, or from a test's JSON file laid over them, and create() joins it to
 * the model folder. paths() relies on ready(), which relies on complete(); nothing is cached, so
 * files that are added or removed count from the next call on.
 */
#include "describe/model.h"

#include <fstream>

#include <nlohmann/json.hpp>

#ifndef KAVRO_DESCRIBE_MODEL_BASE
#error "the build names the description model's download address (empty for none)"
#endif

namespace kavro::describe {

namespace fs = std::filesystem;

uint64_t ModelTable::total() const {
  uint64_t t = 0;
  for (const auto& f : files) t += f.size;
  return t;
}

// The check for an empty list is needed because the loop would pass a table without files. One
// missing digest rules out the whole table.
bool ModelTable::downloadable() const {
  if (base_address.empty() || files.empty()) return false;
  for (const auto& f : files)
    if (f.sha256.empty()) return false;
  return true;
}

const ModelTable& built_in_model_table() {
  // Without an address (the build's default) a download refuses to start;
  // files placed in the model folder by hand count once their sizes match.
  static const ModelTable table{
      KAVRO_DESCRIBE_MODEL_BASE,
      {
          {"embeddinggemma-2-Q8_0.gguf", 309855456, KAVRO_DESCRIBE_TEXT_SHA256},
          {"embeddinggemma-2-vision-Q8_0.gguf", 226342528, KAVRO_DESCRIBE_VISION_SHA256},
      },
      std::nullopt,
  };
  return table;
}

Result<ModelTable> test_model_table(const fs::path& file) {
  const std::string cannot = "The test model source " + file.string() + " cannot be used: ";
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(cannot + "it cannot be read");
  // With exceptions off, broken JSON gives a discarded value that is not an object, so it ends in
  // the same message as a wrong shape.
  auto j = nlohmann::json::parse(in, nullptr, false);
  // The order matters: contains() comes before each lookup, and the array's length is checked
  // before its elements are.
  const bool readable = j.is_object() && j.contains("base") && j["base"].is_string() && j.contains("caFile") &&
                        j["caFile"].is_string() && j.contains("sha256") && j["sha256"].is_array() &&
                        j["sha256"].size() == 2 && j["sha256"][0].is_string() && j["sha256"][1].is_string();
  if (!readable) return fail(cannot + "it is not {\"base\", \"sha256\": [text, text], \"caFile\"}");
  ModelTable table = built_in_model_table();
  table.base_address = j["base"].get<std::string>();
  if (!table.base_address.starts_with("https://")) return fail(cannot + "its base is not an https address");
  // Names and sizes stay the built-in ones, so complete() accepts a test server's files only at
  // those exact lengths.
  for (size_t i = 0; i < table.files.size(); ++i) table.files[i].sha256 = j["sha256"][i].get<std::string>();
  table.ca_file = fs::path(j["caFile"].get<std::string>());
  return table;
}

DescribeModel DescribeModel::create(const fs::path& data_dir) { return create(data_dir, built_in_model_table()); }

DescribeModel DescribeModel::create(const fs::path& data_dir, ModelTable table) {
  return DescribeModel(data_dir / "models" / kModelFolderName, std::move(table));
}

// A mutex and an atomic cannot be moved, so the new object starts with its own mutex, an idle
// runtime and a clear stop flag. Move it only before a download uses it.
DescribeModel::DescribeModel(DescribeModel&& o) noexcept
    : clock(std::move(o.clock)), folder_(std::move(o.folder_)), table_(std::move(o.table_)) {}

bool DescribeModel::complete(const ModelFile& f) const {
  std::error_code ec;
  auto st = fs::status(file_path(f), ec);
  if (ec || !fs::is_regular_file(st)) return false;
  auto size = fs::file_size(file_path(f), ec);
  return !ec && size == f.size;
}

bool DescribeModel::ready() const {
  // paths() takes entries 0 and 1 by position, text model first, so a table of another length is
  // never ready.
  if (table_.files.size() != 2) return false;
  for (const auto& f : table_.files)
    if (!complete(f)) return false;
  return true;
}

std::optional<ModelPaths> DescribeModel::paths() const {
  if (!ready()) return std::nullopt;
  return ModelPaths{file_path(table_.files[0]), file_path(table_.files[1])};
}

}  // namespace kavro::describe
