// Photos analysed per second by one face engine on camera-sized photos with
// real detail, against the bare network time measured in the same run
// (OpenCV's forward pass of the detector plus one recognizer forward per
// embedded face), and the memory an engine holds. Run by hand:
// build/bench/face_engine_bench
//
// The photos are 4032 x 3024 mosaics of pieces cut at full resolution from
// the sample photos (no enlarging: the detail is a camera's), so that the
// shrink to the detector's input does a 12-megapixel photo's work.
// Goal checked (printed on stderr): the engine's time per photo at 640 at
// most 1.10 times the bare forward passes'.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "recognition/engine.h"
#include "recognition/models.h"
#include "recognition/resample.h"

// The checkout's folder (a source the build writes).
extern const char* const kavro_bench_source_dir;

namespace {

using namespace kavro;
using namespace kavro::recognition;
using Clock = std::chrono::steady_clock;

std::vector<imaging::RgbImage> sample_photos_as_they_are() {
  std::vector<imaging::RgbImage> photos;
  for (int i = 1; i <= 6; ++i) {
    auto path = std::filesystem::path(kavro_bench_source_dir) / "tests/data/downloads/photos" /
                ("sample" + std::to_string(i) + ".jpg");
    cv::Mat bgr = cv::imread(path.string(), cv::IMREAD_COLOR), rgb;
    if (bgr.empty()) continue;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    photos.push_back({static_cast<uint32_t>(rgb.cols), static_cast<uint32_t>(rgb.rows),
                      std::vector<uint8_t>(rgb.data, rgb.data + rgb.total() * 3)});
  }
  return photos;
}

// Six 4032 x 3024 mosaics of 3 x 3 pieces of 1344 x 1008, piece k of mosaic m
// the centre of sample (m + k) mod 6 moved by a sixth of the spare room
// per mosaic, so that no two pieces of a mosaic are alike.
std::vector<imaging::RgbImage> sample_photos() {
  const auto samples = sample_photos_as_they_are();
  std::vector<imaging::RgbImage> out;
  if (samples.empty()) return out;
  constexpr uint32_t kWidth = 4032, kHeight = 3024, kPieceW = kWidth / 3, kPieceH = kHeight / 3;
  for (size_t m = 0; m < 6; ++m) {
    imaging::RgbImage mosaic{kWidth, kHeight, std::vector<uint8_t>(size_t{kWidth} * kHeight * 3)};
    for (size_t k = 0; k < 9; ++k) {
      const auto& s = samples[(m + k) % samples.size()];
      const uint32_t w = std::min(kPieceW, s.width), h = std::min(kPieceH, s.height);
      const uint32_t sx = static_cast<uint32_t>((s.width - w) * (1 + (m + 2 * k) % 5) / 6);
      const uint32_t sy = static_cast<uint32_t>((s.height - h) * (1 + (m + k) % 5) / 6);
      const uint32_t dx = static_cast<uint32_t>(k % 3) * kPieceW, dy = static_cast<uint32_t>(k / 3) * kPieceH;
      for (uint32_t y = 0; y < h; ++y) {
        std::copy_n(&s.pixels[(static_cast<size_t>(sy + y) * s.width + sx) * 3], size_t{w} * 3,
                    &mosaic.pixels[(static_cast<size_t>(dy + y) * kWidth + dx) * 3]);
      }
    }
    out.push_back(std::move(mosaic));
  }
  return out;
}

cv::dnn::Net bare_net(std::span<const uint8_t> bytes) {
  auto net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  return net;
}

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// What the bare networks get to work on: the detector tensor of each photo and
// the crops of every face the engine embedded, the repeats it drops after
// embedding them included (their forward passes are work the engine does).
struct Workload {
  std::vector<cv::Mat> tensors;
  std::vector<std::vector<cv::Mat>> crops;
  size_t kept = 0;  // faces left once the repeats are dropped
};

Workload workload(const FaceEngine& engine, const std::vector<imaging::RgbImage>& photos) {
  Workload w;
  const int s = static_cast<int>(engine.detector_size());
  for (const auto& photo : photos) {
    auto in = prepare_detector_input(photo, engine.detector_size());
    int shape[] = {1, 3, s, s};
    w.tensors.push_back(cv::Mat(4, shape, CV_32F, in->tensor.data()).clone());
    auto scene = engine.embed_scene(photo);
    w.kept += drop_repeats(*scene).faces.size();
    std::vector<cv::Mat> crops;
    for (const auto& f : scene->faces) {
      auto input = recognizer_input(f.crop);
      int rshape[] = {1, 3, 112, 112};
      crops.push_back(cv::Mat(4, rshape, CV_32F, input.data()).clone());
    }
    w.crops.push_back(std::move(crops));
  }
  return w;
}

void BM_AnalyzeScene(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  auto photos = sample_photos();
  if (photos.empty()) {
    state.SkipWithError("run scripts/fetch-assets first");
    return;
  }
  auto engine = FaceEngine::create(size);
  if (!engine.ok()) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  Workload w = workload(**engine, photos);
  cv::dnn::Net detector = bare_net(embedded_detector());
  cv::dnn::Net recognizer = bare_net(embedded_recognizer());
  std::vector<cv::String> names(kDetectorOutputs.begin(), kDetectorOutputs.end());
  std::vector<cv::Mat> outs;
  detector.setInput(w.tensors[0]);
  detector.forward(outs, names);  // warm up the bare networks as the engine's are
  recognizer.setInput(w.crops[0][0]);
  recognizer.forward();

  // What the engine finds, to compare builds by: every photo's subjects
  // (boxes, scores, details) and faces (boxes, confidences, embeddings, crops).
  uint64_t digest = 1469598103934665603ull;
  auto fnv = [&digest](const void* data, size_t size) {
    for (size_t i = 0; i < size; ++i)
      digest = (digest ^ static_cast<const uint8_t*>(data)[i]) * 1099511628211ull;
  };
  size_t digested_faces = 0;
  for (const auto& photo : photos) {
    auto scene = (*engine)->analyze_scene(photo);
    if (!scene.ok()) continue;
    for (const auto& s : scene->subjects) {
      fnv(s.bounds.data(), sizeof s.bounds);
      fnv(&s.confidence, sizeof s.confidence);
      fnv(&s.detail, sizeof s.detail);
    }
    for (const auto& f : scene->faces) {
      fnv(f.bounds.data(), sizeof f.bounds);
      fnv(&f.confidence, sizeof f.confidence);
      fnv(f.embedding.data(), f.embedding.size() * sizeof(float));
      fnv(f.crop.pixels.data(), f.crop.pixels.size());
      ++digested_faces;
    }
  }
  std::fprintf(stderr, "at %u: %zu faces, digest of subjects and faces %016llx\n", size, digested_faces,
               static_cast<unsigned long long>(digest));
  size_t embedded = 0;
  for (const auto& crops : w.crops) embedded += crops.size();
  std::fprintf(stderr, "at %u: %zu faces embedded, %zu kept once the repeats are dropped\n", size, embedded,
               w.kept);

  double engine_s = 0, bare_s = 0;
  size_t faces = 0, analysed = 0;
  for (auto _ : state) {
    // Alternate the two per photo so that both see the same machine load.
    for (size_t i = 0; i < photos.size(); ++i) {
      auto t0 = Clock::now();
      auto scene = (*engine)->analyze_scene(photos[i]);
      auto t1 = Clock::now();
      benchmark::DoNotOptimize(scene);
      detector.setInput(w.tensors[i]);
      detector.forward(outs, names);
      for (const auto& crop : w.crops[i]) {
        recognizer.setInput(crop);
        cv::Mat e = recognizer.forward();
        benchmark::DoNotOptimize(e.data);
      }
      auto t2 = Clock::now();
      engine_s += std::chrono::duration<double>(t1 - t0).count();
      bare_s += std::chrono::duration<double>(t2 - t1).count();
      faces += scene.ok() ? scene->faces.size() : 0;
      ++analysed;
    }
  }
  state.counters["photos_per_s"] = static_cast<double>(analysed) / engine_s;
  state.counters["engine_ms_per_photo"] = 1000 * engine_s / static_cast<double>(analysed);
  state.counters["bare_ms_per_photo"] = 1000 * bare_s / static_cast<double>(analysed);
  state.counters["ratio"] = engine_s / bare_s;
  state.counters["faces_per_photo"] = static_cast<double>(faces) / static_cast<double>(analysed);
  state.counters["opencv_threads"] = cv::getNumThreads();
  state.counters["width"] = photos[0].width;
  if (size == 640) {
    const double ratio = engine_s / bare_s;
    std::fprintf(stderr, "goal: engine per %ux%u photo at 640 <= 1.10 x bare forward passes: %.3f (%s)\n",
                 photos[0].width, photos[0].height, ratio, ratio <= 1.10 ? "met" : "NOT met");
  }
}
BENCHMARK(BM_AnalyzeScene)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond)->MinTime(5.0);

// The engine's work split into its steps, each timed on its own per photo:
// the detector input (the shrink), the detector's run, the decoding and
// suppression, and the alignment, measures and embedding of the faces; and
// the bare forward passes of the same work for comparison.
void BM_EngineSteps(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  auto photos = sample_photos();
  if (photos.empty()) {
    state.SkipWithError("run scripts/fetch-assets first");
    return;
  }
  auto engine = FaceEngine::create(size);
  if (!engine.ok()) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  const FaceEngine& e = **engine;
  Workload w = workload(e, photos);
  cv::dnn::Net detector = bare_net(embedded_detector());
  cv::dnn::Net recognizer = bare_net(embedded_recognizer());
  std::vector<cv::String> names(kDetectorOutputs.begin(), kDetectorOutputs.end());
  std::vector<cv::Mat> outs;
  detector.setInput(w.tensors[0]);
  detector.forward(outs, names);
  recognizer.setInput(w.crops[0][0]);
  recognizer.forward();
  DetectorInput in;
  double input_s = 0, detect_s = 0, decode_s = 0, embed_s = 0, bare_detect_s = 0, bare_embed_s = 0,
         align_s = 0;
  size_t done = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < photos.size(); ++i) {
      auto t0 = Clock::now();
      benchmark::DoNotOptimize(prepare_detector_input(photos[i], size, in));
      auto t1 = Clock::now();
      auto lists = e.detect_region(in.tensor);
      auto t2 = Clock::now();
      auto found = decode_detections(*lists, size, in);
      auto kept = suppress_overlaps(std::move(*found));
      auto t3 = Clock::now();
      auto scene = embed_detections(photos[i], kept,
                                    [&e](const imaging::RgbImage& crop) { return e.recognize(crop); });
      auto t4 = Clock::now();
      benchmark::DoNotOptimize(scene);
      detector.setInput(w.tensors[i]);
      detector.forward(outs, names);
      auto t5 = Clock::now();
      for (const auto& crop : w.crops[i]) {
        recognizer.setInput(crop);
        cv::Mat m = recognizer.forward();
        benchmark::DoNotOptimize(m.data);
      }
      auto t6 = Clock::now();
      // The alignment and measures alone: an embedder that returns at once.
      const std::vector<float> unit(kEmbeddingSize, 1.0f);
      benchmark::DoNotOptimize(embed_detections(
          photos[i], kept, [&unit](const imaging::RgbImage&) -> Result<std::vector<float>> { return unit; }));
      auto t7 = Clock::now();
      auto s = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
      align_s += s(t6, t7);
      input_s += s(t0, t1), detect_s += s(t1, t2), decode_s += s(t2, t3), embed_s += s(t3, t4);
      bare_detect_s += s(t4, t5), bare_embed_s += s(t5, t6);
      ++done;
    }
  }
  const double n = static_cast<double>(done) / 1000;
  state.counters["input_ms"] = input_s / n;
  state.counters["detect_ms"] = detect_s / n;
  state.counters["decode_ms"] = decode_s / n;
  state.counters["embed_ms"] = embed_s / n;
  state.counters["align_ms"] = align_s / n;
  state.counters["bare_detect_ms"] = bare_detect_s / n;
  state.counters["bare_embed_ms"] = bare_embed_s / n;
}
BENCHMARK(BM_EngineSteps)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The detector input alone (the shrink into the tensor) of each photo; the
// second argument is OpenCV's thread count for it (0: as it is).
void BM_DetectorInput(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  auto photos = sample_photos();
  if (photos.empty()) {
    state.SkipWithError("run scripts/fetch-assets first");
    return;
  }
  const int threads_before = cv::getNumThreads();
  if (state.range(1) > 0) cv::setNumThreads(static_cast<int>(state.range(1)));
  DetectorInput in;
  if (state.range(1) == 0) {
    // The tensors' bytes, to compare builds by: the same digest, the same
    // detections.
    uint64_t digest = 1469598103934665603ull;
    for (const auto& photo : photos) {
      (void)prepare_detector_input(photo, size, in);
      const auto* bytes = reinterpret_cast<const uint8_t*>(in.tensor.data());
      for (size_t i = 0; i < in.tensor.size() * sizeof(float); ++i)
        digest = (digest ^ bytes[i]) * 1099511628211ull;
    }
    std::fprintf(stderr, "detector input at %u: digest of the tensors %016llx\n", size,
                 static_cast<unsigned long long>(digest));
  }
  double seconds = 0;
  size_t done = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (const auto& photo : photos) benchmark::DoNotOptimize(prepare_detector_input(photo, size, in));
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    done += photos.size();
  }
  state.counters["ms_per_photo"] = 1000 * seconds / static_cast<double>(done);
  state.counters["threads"] = cv::getNumThreads();
  cv::setNumThreads(threads_before);
}
BENCHMARK(BM_DetectorInput)
    ->Args({640, 0})
    ->Args({640, 1})
    ->Args({1280, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// The other yardstick: the shrink's arithmetic alone, on one thread. A ninth
// of each photo (its top-left 1344 x 1008, 4 MB, which stays in the last
// level cache) shrunk by the same factor as the whole photo to 640, reported
// per 12-megapixel photo (nine times). The argument is the lanes: 0 the
// widest the processor has, 1 one row at a time.
void BM_ShrinkInCache(benchmark::State& state) {
  auto photos = sample_photos();
  if (photos.empty()) {
    state.SkipWithError("run scripts/fetch-assets first");
    return;
  }
  const int threads_before = cv::getNumThreads();
  cv::setNumThreads(1);
  std::vector<imaging::RgbImage> ninths;
  for (const auto& photo : photos) {
    imaging::RgbImage n{photo.width / 3, photo.height / 3, {}};
    n.pixels.resize(size_t{n.width} * n.height * 3);
    for (uint32_t y = 0; y < n.height; ++y) {
      std::copy_n(&photo.pixels[size_t{y} * photo.width * 3], size_t{n.width} * 3,
                  &n.pixels[size_t{y} * n.width * 3]);
    }
    ninths.push_back(std::move(n));
  }
  const auto lanes = state.range(0) == 0 ? ShrinkLanes::widest : ShrinkLanes::single;
  const uint32_t w = 640 / 3, h = 480 / 3;
  std::vector<float> planes(3 * size_t{w} * h);
  double seconds = 0;
  size_t done = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (const auto& n : ninths) {
      shrink_lanczos3_to_planes(n, w, h, planes.data(), planes.data() + w * h, planes.data() + 2 * w * h, w,
                                lanes);
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    done += ninths.size();
  }
  state.counters["ms_per_12mp"] = 9000 * seconds / static_cast<double>(done);
  cv::setNumThreads(threads_before);
}
BENCHMARK(BM_ShrinkInCache)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// A yardstick for the shrink: one plain read of every byte of each photo
// (what any filter of the whole photo must at least do), on one thread.
void BM_PhotoRead(benchmark::State& state) {
  auto photos = sample_photos();
  if (photos.empty()) {
    state.SkipWithError("run scripts/fetch-assets first");
    return;
  }
  double seconds = 0;
  size_t done = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (const auto& photo : photos) {
      const auto* words = reinterpret_cast<const uint64_t*>(photo.pixels.data());
      uint64_t sum = 0;
      for (size_t i = 0; i < photo.pixels.size() / 8; ++i) sum += words[i];
      benchmark::DoNotOptimize(sum);
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    done += photos.size();
  }
  state.counters["ms_per_photo"] = 1000 * seconds / static_cast<double>(done);
}
BENCHMARK(BM_PhotoRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_EngineMemory(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  auto photos = sample_photos();
  const int count = 4;
  double per_engine = 0;
  for (auto _ : state) {
    double before = resident_mib();
    std::vector<std::unique_ptr<FaceEngine>> engines;
    for (int i = 0; i < count; ++i) {
      auto e = FaceEngine::create(size);
      if (!e.ok()) {
        state.SkipWithError(e.error().c_str());
        return;
      }
      if (!photos.empty()) benchmark::DoNotOptimize((*e)->analyze_scene(photos[0]));
      engines.push_back(std::move(e).value());
    }
    per_engine = (resident_mib() - before) / count;
  }
  state.counters["MiB_per_engine"] = per_engine;
}
BENCHMARK(BM_EngineMemory)->Arg(640)->Arg(1280)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
