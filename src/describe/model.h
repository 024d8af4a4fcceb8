// DescribeModel: the shared state of the two description model files (the
// text model and its vision projector) in the data directory's models folder:
// which files make a complete model, whether a download runs, the sentence of
// the last failed download, and the download's stop flag.
//
// Thread-safety: paths() and ready() only look at the files and may be called
// from any thread. The runtime fields sit behind their own mutex, which is
// never held together with the catalog lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace kavro::describe {

inline constexpr const char* kModelFolderName = "embeddinggemma-2-q8-1";

// One file of the model, as the download server serves it.
struct ModelFile {
  std::string name;
  uint64_t size = 0;
  std::string sha256;  // 64 lowercase hexadecimal digits; empty while no source is set
};

// Where the files come from and what they are, in download order: the text
// model first, then the vision projector.
struct ModelTable {
  // The model directory on the download server (https, its path ending in
  // /models/embeddinggemma-2/q8-1), without a trailing "/"; empty while this
  // build has no download address.
  std::string base_address;
  std::vector<ModelFile> files;
  // Authorities to trust instead of the system's: a test server's own, which
  // is reached directly, past any proxy.
  std::optional<std::filesystem::path> ca_file;

  uint64_t total() const;
  // An address and every file's digest are known: the files can be downloaded.
  bool downloadable() const;
};

// The table of this build: the address and digests are the build's settings
// (KAVRO_DESCRIBE_MODEL_BASE, KAVRO_DESCRIBE_TEXT_SHA256,
// KAVRO_DESCRIBE_VISION_SHA256), empty unless set.
const ModelTable& built_in_model_table();

// The built-in table with the address, the digests and the authority of a
// test server, read from a JSON file {"base": text, "sha256": [text, text],
// "caFile": text}; the program honours it only when driven by tests
// (--automation). Failure: why the file cannot be used.
Result<ModelTable> test_model_table(const std::filesystem::path& file);

struct ModelPaths {
  std::filesystem::path text_model;
  std::filesystem::path projector;
};

class DescribeModel {
 public:
  // The state for `data_dir`/models/embeddinggemma-2-q8-1 with the built-in
  // table, download idle. Touches no file.
  static DescribeModel create(const std::filesystem::path& data_dir);
  // The same with another table (tests serve their own files).
  static DescribeModel create(const std::filesystem::path& data_dir, ModelTable table);

  DescribeModel(DescribeModel&& o) noexcept;

  const std::filesystem::path& folder() const { return folder_; }
  const ModelTable& table() const { return table_; }
  std::filesystem::path file_path(const ModelFile& f) const { return folder_ / f.name; }
  std::filesystem::path partial_path(const ModelFile& f) const { return folder_ / (f.name + ".part"); }

  // A regular file of exactly its table size (judged by type and length only).
  bool complete(const ModelFile& f) const;
  // Both files complete.
  bool ready() const;
  // Both file paths when both files are complete, otherwise nothing.
  std::optional<ModelPaths> paths() const;

  // The download's runtime: whether one runs, and the last failure's sentence.
  struct Runtime {
    bool running = false;
    std::optional<std::string> error;
  };
  std::mutex& runtime_mutex() const { return runtime_mutex_; }
  Runtime& runtime() const { return runtime_; }
  std::atomic<bool>& stop_flag() const { return stop_; }

  // The clock that spaces the download's status events (tests step it).
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };

 private:
  DescribeModel(std::filesystem::path folder, ModelTable table)
      : folder_(std::move(folder)), table_(std::move(table)) {}

  std::filesystem::path folder_;
  ModelTable table_;
  mutable std::mutex runtime_mutex_;
  mutable Runtime runtime_;
  mutable std::atomic<bool> stop_{false};
};

}  // namespace kavro::describe
