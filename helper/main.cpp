// kavro-describe: loads a text embedding model and, when given, a vision
// projector, then answers query and image requests on standard input with
// unit-length embedding vectors on standard output, one request at a time.
//
// Standard output carries only the ready line and the replies; standard error
// only the library's warnings and errors and the fatal message.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ggml.h"
#include "llama.h"
#include "mtmd-helper.h"
#include "mtmd.h"
#include "parse.h"

namespace {

using kavro_describe::Request;
using kavro_describe::RequestKind;

constexpr int kBatchSize = 2048;
constexpr uint64_t kMaxQueryBytes = 16384;
constexpr uint64_t kMaxImageSide = 8192;
constexpr int kDefaultImageTokens = 140;
constexpr const char* kUsage =
    "usage: kavro-describe --text <model.gguf> [--vision <mmproj.gguf>] [--image-tokens 140] [--cpu]";

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "kavro-describe: %s\n", message.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(1);
}

// Warnings, errors and their continuations go to standard error unchanged;
// debug and information messages are dropped.
void log_to_stderr(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR || level == GGML_LOG_LEVEL_CONT) {
    std::fputs(text, stderr);
  }
}

// The library's own worker threads: its default, but always below the core
// count, since a thread per core made one encode hundreds of times slower on a
// busy machine.
int worker_threads(int library_default) {
  unsigned cores = std::thread::hardware_concurrency();
  if (cores <= 1) return 1;
  return std::min<int>(library_default, static_cast<int>(cores) - 1);
}

struct Options {
  std::string text;
  std::string vision;
  long long image_tokens = kDefaultImageTokens;
  bool cpu = false;
};

Options read_command_line(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--cpu") {
      o.cpu = true;
      continue;
    }
    if (arg != "--text" && arg != "--vision" && arg != "--image-tokens") fail("unknown argument " + arg);
    if (i + 1 >= argc) fail(arg + " needs a value");
    const char* value = argv[++i];
    if (arg == "--text") {
      o.text = value;
    } else if (arg == "--vision") {
      o.vision = value;
    } else {
      o.image_tokens = kavro_describe::read_leading_number(value);
    }
  }
  if (o.text.empty()) fail(kUsage);
  if (o.image_tokens < 16 || o.image_tokens > 1120) fail("--image-tokens is out of range");
  return o;
}

class Embedder {
 public:
  explicit Embedder(const Options& o) {
    llama_log_set(log_to_stderr, nullptr);
    mtmd_helper_log_set(log_to_stderr, nullptr);
    llama_backend_init();

    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = o.cpu ? 0 : 999;
    model_ = llama_model_load_from_file(o.text.c_str(), mp);
    if (model_ == nullptr) fail("can't load the text model " + o.text);

    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = kBatchSize;
    cp.n_batch = kBatchSize;
    cp.n_ubatch = kBatchSize;
    cp.n_seq_max = 1;
    cp.pooling_type = LLAMA_POOLING_TYPE_MEAN;
    cp.embeddings = true;
    cp.kv_unified = true;
    cp.n_threads = worker_threads(cp.n_threads);
    cp.n_threads_batch = worker_threads(cp.n_threads_batch);
    context_ = llama_init_from_model(model_, cp);
    if (context_ == nullptr) fail("can't create a context");

    if (!o.vision.empty()) {
      mtmd_context_params vp = mtmd_context_params_default();
      vp.use_gpu = !o.cpu;
      vp.print_timings = false;
      vp.warmup = true;
      vp.image_min_tokens = static_cast<int>(o.image_tokens);
      vp.image_max_tokens = static_cast<int>(o.image_tokens);
      vp.n_threads = worker_threads(vp.n_threads);
      vision_ = mtmd_init_from_file(o.vision.c_str(), model_, vp);
      if (vision_ == nullptr) fail("can't load the vision model " + o.vision);
      if (!mtmd_support_vision(vision_)) fail("the vision model has no image encoder");
    }

    batch_ = llama_batch_ext_init(context_);
    input_width_ = llama_model_n_embd_inp(model_);
    output_width_ = llama_model_n_embd_out(model_);
    gpu_ = !o.cpu && llama_supports_gpu_offload();
  }

  ~Embedder() {
    llama_batch_ext_free(batch_);
    if (vision_ != nullptr) mtmd_free(vision_);
    llama_free(context_);
    llama_model_free(model_);
    llama_backend_free();
  }

  Embedder(const Embedder&) = delete;
  Embedder& operator=(const Embedder&) = delete;

  int output_width() const { return output_width_; }
  bool gpu() const { return gpu_; }
  bool has_vision() const { return vision_ != nullptr; }

  // The vector of a search text; nullptr with the request error's message.
  const char* query(const std::string& text, std::vector<float>& out) {
    std::string prompt = "task: search result | query: " + text;
    const llama_vocab* vocab = llama_model_get_vocab(model_);
    int32_t counted = llama_tokenize(vocab, prompt.data(), static_cast<int32_t>(prompt.size()), nullptr, 0,
                                     /*add_special=*/true, /*parse_special=*/false);
    // With no room the call answers minus the count; INT32_MIN means the count overflowed.
    long long n = counted < 0 ? -static_cast<long long>(counted) : counted;
    if (n == 0) return "the search has no tokens";
    if (n > kBatchSize) return "the search is too long";
    tokens_.resize(static_cast<size_t>(n));
    int32_t got = llama_tokenize(vocab, prompt.data(), static_cast<int32_t>(prompt.size()), tokens_.data(),
                                 static_cast<int32_t>(n), true, false);
    if (got != n) return "can't tokenize the search";

    llama_batch_ext_clear(batch_);
    for (int32_t i = 0; i < got; ++i) {
      if (!place_token(tokens_[i], i)) return "can't place a search token";
    }
    return pool(out);
  }

  // The vector of an RGB image; nullptr with the request error's message.
  const char* image(uint32_t width, uint32_t height, const unsigned char* pixels, std::vector<float>& out) {
    if (vision_ == nullptr) return "no vision model loaded";
    mtmd_bitmap* bitmap = mtmd_bitmap_init(width, height, pixels);
    if (bitmap == nullptr) return "can't wrap the pixels";
    mtmd_input_chunks* chunks = mtmd_input_chunks_init();
    mtmd_input_text text{mtmd_default_marker(), std::strlen(mtmd_default_marker()), /*add_special=*/true,
                         /*parse_special=*/true};
    const mtmd_bitmap* bitmaps[] = {bitmap};
    int32_t tokenized = mtmd_tokenize(vision_, chunks, &text, bitmaps, 1);
    mtmd_bitmap_free(bitmap);
    if (tokenized != 0) {
      mtmd_input_chunks_free(chunks);
      return "can't prepare the photo";
    }

    llama_batch_ext_clear(batch_);
    const char* error = nullptr;
    llama_pos p = 0;
    for (size_t c = 0; c < mtmd_input_chunks_size(chunks) && error == nullptr; ++c) {
      const mtmd_input_chunk* chunk = mtmd_input_chunks_get(chunks, c);
      if (mtmd_input_chunk_get_type(chunk) != MTMD_INPUT_CHUNK_TYPE_TEXT) {
        if (mtmd_encode_chunk(vision_, chunk) != 0) {
          error = "the vision encoder failed";
          break;
        }
        const float* rows = mtmd_get_output_embd(vision_);
        size_t n_rows = mtmd_input_chunk_get_n_tokens(chunk);
        for (size_t r = 0; r < n_rows; ++r, ++p) {
          llama_embd row{rows + r * static_cast<size_t>(input_width_), 1, static_cast<size_t>(input_width_)};
          int32_t idx = llama_batch_ext_add_embd(batch_, 0, row);
          if (idx < 0 || !finish_entry(idx, p)) {
            error = "can't place an image row";
            break;
          }
        }
      } else {
        size_t n_tokens = 0;
        const llama_token* tokens = mtmd_input_chunk_get_tokens_text(chunk, &n_tokens);
        for (size_t t = 0; t < n_tokens; ++t, ++p) {
          if (!place_token(tokens[t], p)) {
            error = "can't place a token";
            break;
          }
        }
      }
    }
    mtmd_input_chunks_free(chunks);
    if (error != nullptr) return error;
    return pool(out);
  }

 private:
  bool place_token(llama_token token, llama_pos pos) {
    int32_t idx = llama_batch_ext_add_token(batch_, 0, token);
    return idx >= 0 && finish_entry(idx, pos);
  }

  // Position and output request of the entry at `idx`. Positions have up to
  // four components; all but the first stay 0.
  bool finish_entry(int32_t idx, llama_pos pos) {
    llama_pos position[4] = {pos, 0, 0, 0};
    return llama_batch_ext_set_pos(batch_, idx, position) && llama_batch_ext_set_output_embd(batch_, idx, true);
  }

  // One encoder pass over the batch, then the mean-pooled vector of sequence
  // 0 scaled to unit length.
  const char* pool(std::vector<float>& out) {
    if (llama_process(context_, LLAMA_PROCESS_TYPE_ENCODE, batch_) != 0) return "the model failed";
    const float* pooled = llama_get_embeddings_seq(context_, 0);
    if (pooled == nullptr) return "no pooled embedding";
    double sum = 0;
    for (int i = 0; i < output_width_; ++i) sum += static_cast<double>(pooled[i]) * pooled[i];
    if (!std::isfinite(sum) || !(sum > 0)) return "the embedding is empty or not finite";
    float scale = static_cast<float>(1.0 / std::sqrt(sum));
    out.resize(static_cast<size_t>(output_width_));
    for (int i = 0; i < output_width_; ++i) out[static_cast<size_t>(i)] = pooled[i] * scale;
    return nullptr;
  }

  int output_width_ = 0;
  bool gpu_ = false;
  llama_model* model_ = nullptr;
  llama_context* context_ = nullptr;
  mtmd_context* vision_ = nullptr;
  llama_batch_ext* batch_ = nullptr;
  int input_width_ = 0;
  std::vector<llama_token> tokens_;
};

// Reads one header line of at most 255 bytes, its newline included. Returns
// false at the end of input before any byte.
bool read_header(char (&buffer)[256], size_t& size) {
  size = 0;
  while (size < sizeof buffer - 1) {
    int c = std::getc(stdin);
    if (c == EOF) {
      if (size == 0) return false;
      break;
    }
    buffer[size++] = static_cast<char>(c);
    if (c == '\n') return true;
  }
  fail("request header is too long");
}

bool read_payload(unsigned char* into, size_t size) {
  return std::fread(into, 1, size, stdin) == size;
}

void reply_vector(const std::vector<float>& v) {
  std::printf("vector %zu\n", v.size());
  // Little-endian 32-bit floats: the machine's own order on every target we build for.
  static_assert(sizeof(float) == 4);
  std::fwrite(v.data(), sizeof(float), v.size(), stdout);
  std::fflush(stdout);
}

void reply_error(const char* message) {
  std::printf("error %s\n", message);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options options = read_command_line(argc, argv);
  auto* embedder = new Embedder(options);  // freed at the end of input; a fatal exit frees nothing

  std::printf("ready %d vision=%d gpu=%d\n", embedder->output_width(), embedder->has_vision() ? 1 : 0,
              embedder->gpu() ? 1 : 0);
  std::fflush(stdout);

  char header[256];
  size_t header_size = 0;
  std::vector<unsigned char> pixels;
  std::vector<float> reply;
  std::string text;
  while (read_header(header, header_size)) {
    Request r = kavro_describe::parse_header(header, header_size);
    const char* error = nullptr;
    if (r.kind == RequestKind::Query) {
      if (r.length > kMaxQueryBytes) fail("search is too long");
      text.resize(static_cast<size_t>(r.length));
      if (!read_payload(reinterpret_cast<unsigned char*>(text.data()), text.size())) fail("search text ended early");
      error = embedder->query(text, reply);
    } else if (r.kind == RequestKind::Image) {
      if (r.width < 1 || r.width > kMaxImageSide || r.height < 1 || r.height > kMaxImageSide) {
        fail("image size is out of range");
      }
      size_t bytes = static_cast<size_t>(r.width) * static_cast<size_t>(r.height) * 3;
      if (pixels.size() < bytes) pixels.resize(bytes);  // grows, never shrinks
      if (!read_payload(pixels.data(), bytes)) fail("image pixels ended early");
      error = embedder->image(static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height), pixels.data(), reply);
    } else {
      fail("unknown request");
    }
    if (error != nullptr) {
      reply_error(error);
    } else {
      reply_vector(reply);
    }
  }
  delete embedder;
  return 0;
}
