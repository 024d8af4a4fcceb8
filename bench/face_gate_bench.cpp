// Whether the face of a photo that is cropped close around it is kept, and a
// face cut in half by a side of the photo is not: the gate that drops faces
// cut off by the photo's edge, measured on labelled photos with one face
// near the centre. Run by hand:
//
//   build/bench/face_gate_bench FOLDER [--threads N] [--write DIR] [--limit N]
//
// FOLDER holds the photos and labels.tsv (as grouping_bench reads them). For
// each photo the face nearest its centre is found on the whole photo; from it
// the bench makes
//   - close crops: squares around the face's aligned template square, of
//     1.0, 0.9 and 0.8 times its side (the face fills the frame; the
//     template's margins fall outside on every side), and 0.7 (the chin cut);
//   - half faces: the photo cut at the nose, the face's one half missing, at
//     the left and at the right side;
// and analyses each as the program does. Printed per set: the share of
// photos whose face was detected and the share whose face was kept (embedded),
// with how much of the crop and of the face's own region (around the five
// landmarks) sampled outside the photo; and a digest of every kept face's
// box, crop and embedding bytes, so that two builds can be compared byte for
// byte. Goals checked: at least 95 % of the close crops (1.0 to 0.8) keep
// their face; no half face is kept.
//
// --write DIR writes each made set as DIR/SET/ with labels.tsv, for
// grouping_bench to group (JPEG quality 95).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "imaging/decode.h"
#include "imaging/preview.h"
#include "recognition/engine.h"
#include "recognition/scene.h"

namespace fs = std::filesystem;
using namespace kavro;
using namespace kavro::recognition;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "face_gate_bench: %s\n", what.c_str());
  std::exit(1);
}

std::vector<std::pair<std::string, std::string>> read_labels(const fs::path& folder) {
  std::ifstream in(folder / "labels.tsv");
  if (!in) die("no labels.tsv in " + folder.string());
  std::vector<std::pair<std::string, std::string>> out;
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto tab = line.find('\t');
    if (tab == std::string::npos) die("a line without a tab in labels.tsv: " + line);
    if (header) {
      header = false;
      if (line.substr(0, tab) == "file") continue;
    }
    out.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return out;
}

// A part of the photo: its pixels and where it lies in the photo.
struct Part {
  imaging::RgbImage image;
  int left = 0, top = 0;
};

Part cut(const imaging::RgbImage& photo, int x0, int y0, int x1, int y1) {
  x0 = std::clamp(x0, 0, static_cast<int>(photo.width));
  x1 = std::clamp(x1, x0, static_cast<int>(photo.width));
  y0 = std::clamp(y0, 0, static_cast<int>(photo.height));
  y1 = std::clamp(y1, y0, static_cast<int>(photo.height));
  Part p;
  p.left = x0, p.top = y0;
  p.image.width = static_cast<uint32_t>(x1 - x0);
  p.image.height = static_cast<uint32_t>(y1 - y0);
  p.image.pixels.resize(static_cast<size_t>(p.image.width) * p.image.height * 3);
  for (int y = y0; y < y1; ++y) {
    std::memcpy(&p.image.pixels[static_cast<size_t>(y - y0) * p.image.width * 3],
                &photo.pixels[(static_cast<size_t>(y) * photo.width + x0) * 3], static_cast<size_t>(x1 - x0) * 3);
  }
  return p;
}

// Where a face's crop samples the photo: pixels outside it in all, and in the
// face's own region (the box of the template's landmarks widened by 8
// template pixels: brows to chin, cheek to cheek).
struct Outside {
  uint32_t all = 0, face = 0;
  uint32_t region[3] = {0, 0, 0};  // the landmarks' box widened by 0, 4 and 8
  uint32_t side[4] = {0, 0, 0, 0};  // beyond the left, right, top and bottom edge
};
constexpr float kRegionPixels[3] = {37.0f * 43.0f, 45.0f * 51.0f, 53.0f * 59.0f};
bool in_region(uint32_t u, uint32_t v, int k) {
  const int m = 4 * k;
  return static_cast<int>(u) >= 38 - m && static_cast<int>(u) <= 74 + m && static_cast<int>(v) >= 51 - m &&
         static_cast<int>(v) <= 93 + m;
}

Outside outside_of(const imaging::RgbImage& photo, const Similarity& s) {
  Outside o;
  const float det = s.a * s.a + s.b * s.b;
  for (uint32_t v = 0; v < kCropSide; ++v) {
    for (uint32_t u = 0; u < kCropSide; ++u) {
      const float du = static_cast<float>(u) - s.tx, dv = static_cast<float>(v) - s.ty;
      const float x = std::floor((s.a * du + s.b * dv) / det), y = std::floor((s.a * dv - s.b * du) / det);
      const bool out = x < 0 || y < 0 || x >= static_cast<float>(photo.width) || y >= static_cast<float>(photo.height);
      if (!out) continue;
      ++o.all;
      if (u >= 30 && u <= 82 && v >= 43 && v <= 100) ++o.face;
      for (int k = 0; k < 3; ++k) o.region[k] += in_region(u, v, k);
      o.side[0] += x < 0;
      o.side[1] += x >= static_cast<float>(photo.width);
      o.side[2] += y < 0;
      o.side[3] += y >= static_cast<float>(photo.height);
    }
  }
  return o;
}

constexpr float kFaceRegionPixels = 53.0f * 58.0f;

struct Detected {
  std::vector<Detection> detections;
  SceneAnalysis scene;
};

std::optional<Detected> analyse(const FaceEngine& engine, const imaging::RgbImage& photo) {
  auto input = prepare_detector_input(photo, engine.detector_size());
  if (!input.ok()) return std::nullopt;
  auto outs = engine.detect_region(input->tensor);
  if (!outs.ok()) return std::nullopt;
  auto decoded = decode_detections(*outs, engine.detector_size(), *input);
  if (!decoded.ok()) return std::nullopt;
  Detected d;
  d.detections = suppress_overlaps(std::move(decoded).value());
  auto scene = analyze_detections(photo, d.detections, [&](const imaging::RgbImage& crop) { return engine.recognize(crop); });
  if (!scene.ok()) return d;  // a failed embedding: nothing kept
  d.scene = std::move(scene).value();
  return d;
}

// The detection nearest the point (px, py) of the part, when its box holds it.
// The detection of a part that is the photo's centre face: the one whose box
// overlaps most (intersection over union, at least 0.3) the centre face's box
// as it lies in the part, cut to the part's sides. A point inside the box is
// not enough: at the cut of a half face the point may lie in a neighbour's box.
struct Box {
  float x0, y0, x1, y1;
};

std::optional<size_t> detection_matching(const std::vector<Detection>& ds, Box want) {
  std::optional<size_t> best;
  float best_iou = 0.3f;
  const float want_area = (want.x1 - want.x0) * (want.y1 - want.y0);
  if (want_area <= 0) return best;
  for (size_t i = 0; i < ds.size(); ++i) {
    const auto& d = ds[i];
    const float w = std::min(want.x1, d.x + d.width) - std::max(want.x0, d.x);
    const float h = std::min(want.y1, d.y + d.height) - std::max(want.y0, d.y);
    if (w <= 0 || h <= 0) continue;
    const float inter = w * h, iou = inter / (want_area + d.width * d.height - inter);
    if (iou >= best_iou) best_iou = iou, best = i;
  }
  return best;
}

// A point's detection: the one whose box holds it, nearest its centre.
std::optional<size_t> detection_at(const std::vector<Detection>& ds, float px, float py) {
  std::optional<size_t> best;
  float best_d = 1e30f;
  for (size_t i = 0; i < ds.size(); ++i) {
    const auto& d = ds[i];
    if (px < d.x || px > d.x + d.width || py < d.y || py > d.y + d.height) continue;
    float cx = d.x + d.width / 2 - px, cy = d.y + d.height / 2 - py;
    float dist = cx * cx + cy * cy;
    if (dist < best_d) best_d = dist, best = i;
  }
  return best;
}

uint64_t fnv(uint64_t h, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

struct Outcome {
  bool detected = false, kept = false;
  float all = 0, face = 0;  // fractions outside
  uint64_t digest = 1469598103934665603ull;
  size_t faces = 0;
  // Every detection the gate for cut-off faces drops today (more than 12 %
  // of the crop outside), by how much of its face region is outside.
  std::vector<float> dropped_face_out;
  std::optional<Outside> centre;           // the face's
  std::vector<Outside> dropped;            // every detection dropped today
  std::vector<std::string> dropped_where;  // and where it lies
};

const std::vector<std::string> kSets = {"whole", "close-1.0", "close-0.9", "close-0.8", "close-0.7", "half-left", "half-right"};
const float kTightness[] = {1.0f, 0.9f, 0.8f, 0.7f};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: face_gate_bench FOLDER [--threads N] [--write DIR] [--limit N]");
  const fs::path folder = argv[1];
  int threads = 4;
  size_t limit = SIZE_MAX;
  std::optional<fs::path> write;
  bool study = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc) threads = std::max(1, std::atoi(argv[++i]));
    else if (a == "--write" && i + 1 < argc) write = argv[++i];
 else if (a == "--study") study = true;
    else if (a == "--limit" && i + 1 < argc) limit = std::strtoull(argv[++i], nullptr, 10);
    else die("unknown option " + a);
  }
  auto labels = read_labels(folder);
  if (labels.size() > limit) labels.resize(limit);
  cv::setNumThreads(1);
  if (write) {
    for (const auto& set : kSets) {
      if (set == "whole") continue;
      fs::create_directories(*write / set);
      std::ofstream(*write / set / "labels.tsv") << "file\tperson\n";
    }
  }

  // outcomes[set][photo]
  std::vector<std::vector<Outcome>> outcomes(kSets.size(), std::vector<Outcome>(labels.size()));
  std::atomic<size_t> next{0};
  std::mutex write_lock;
  auto work = [&] {
    auto engine = FaceEngine::create(640);
    if (!engine.ok()) die(engine.error());
    const FaceEngine& e = **engine;
    for (size_t i; (i = next++) < labels.size();) {
      auto photo = imaging::decode_photo_rgb(folder / labels[i].first);
      if (!photo.ok()) die(labels[i].first + ": " + photo.error());
      // The set's part, analysed; the face is the one whose box in the photo
      // is `face` (none: the photo had no centre face).
      auto run = [&](size_t set, const Part& part, std::optional<Box> face) {
        Outcome& o = outcomes[set][i];
        auto d = analyse(e, part.image);
        if (!d) return;
        for (const auto& f : d->scene.faces) {
          o.digest = fnv(o.digest, f.bounds.data(), sizeof f.bounds);
          o.digest = fnv(o.digest, &f.confidence, sizeof f.confidence);
          o.digest = fnv(o.digest, f.embedding.data(), f.embedding.size() * sizeof(float));
          o.digest = fnv(o.digest, f.crop.pixels.data(), f.crop.pixels.size());
        }
        o.faces = d->scene.faces.size();
        for (const auto& det : d->detections) {
          auto s = similarity_to_template(det.landmarks);
          if (!s.ok()) continue;
          Outside out = outside_of(part.image, *s);
          if (out.all > 1505) {
            o.dropped_face_out.push_back(static_cast<float>(out.face) / kFaceRegionPixels);
            o.dropped.push_back(out);
            char where[96];
            std::snprintf(where, sizeof where, "box %.0f,%.0f %.0fx%.0f", double(det.x), double(det.y),
                          double(det.width), double(det.height));
            o.dropped_where.push_back(where);
          }
        }
        if (!face) return;
        const float left = static_cast<float>(part.left), top = static_cast<float>(part.top);
        const Box in_part{std::max(face->x0 - left, 0.0f), std::max(face->y0 - top, 0.0f),
                          std::min(face->x1 - left, static_cast<float>(part.image.width)),
                          std::min(face->y1 - top, static_cast<float>(part.image.height))};
        auto at = detection_matching(d->detections, in_part);
        if (!at) return;
        o.detected = true;
        o.kept = d->scene.subjects[*at].face.has_value();
        if (auto s = similarity_to_template(d->detections[*at].landmarks); s.ok()) {
          Outside out = outside_of(part.image, *s);
          o.centre = out;
          o.all = static_cast<float>(out.all) / (kCropSide * kCropSide);
          o.face = static_cast<float>(out.face) / kFaceRegionPixels;
        }
        if (write && set > 0) {
          std::string name = labels[i].first;
          auto st = imaging::write_rgb_jpeg(part.image, *write / kSets[set] / name, 95);
          if (!st.ok()) die(st.error());
          std::lock_guard hold(write_lock);
          std::ofstream(*write / kSets[set] / "labels.tsv", std::ios::app) << name << '\t' << labels[i].second << '\n';
        }
      };
      Part whole{*photo, 0, 0};
      auto first = analyse(e, *photo);
      if (!first) continue;
      auto centre = detection_at(first->detections, photo->width / 2.0f, photo->height / 2.0f);
      if (!centre) {
        // No face at the centre: the photo counts as not detected in every set.
        run(0, whole, std::nullopt);
        continue;
      }
      const Detection& c = first->detections[*centre];
      const Box face{c.x, c.y, c.x + c.width, c.y + c.height};
      run(0, whole, face);
      auto sim = similarity_to_template(c.landmarks);
      if (!sim.ok()) continue;
      // The template square's centre and side in the photo.
      const float det = sim->a * sim->a + sim->b * sim->b;
      const float du = 56 - sim->tx, dv = 56 - sim->ty;
      const float mx = (sim->a * du + sim->b * dv) / det, my = (sim->a * dv - sim->b * du) / det;
      const float side = kCropSide / std::sqrt(det);
      for (size_t t = 0; t < std::size(kTightness); ++t) {
        const float half = side * kTightness[t] / 2;
        Part p = cut(*photo, static_cast<int>(std::lround(mx - half)), static_cast<int>(std::lround(my - half)),
                     static_cast<int>(std::lround(mx + half)), static_cast<int>(std::lround(my + half)));
        run(1 + t, p, face);
      }
      const int nose = static_cast<int>(std::lround(c.landmarks[2].x));
      run(5, cut(*photo, nose, 0, static_cast<int>(photo->width), static_cast<int>(photo->height)), face);
      run(6, cut(*photo, 0, 0, nose, static_cast<int>(photo->height)), face);
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();

  std::printf("%zu labelled photos from %s\n\n", labels.size(), folder.c_str());
  std::printf("%-11s %7s %9s %7s %9s %16s %16s %18s\n", "set", "photos", "detected", "kept", "kept/det",
              "outside p50/p90", "face-out p50/max", "digest (faces)");
  double close_kept = 0, close_n = 0, half_kept = 0;
  for (size_t s = 0; s < kSets.size(); ++s) {
    size_t detected = 0, kept = 0, faces = 0;
    uint64_t digest = 1469598103934665603ull;
    std::vector<float> all, face;
    for (const auto& o : outcomes[s]) {
      detected += o.detected;
      kept += o.kept;
      faces += o.faces;
      digest = fnv(digest, &o.digest, sizeof o.digest);
      if (o.detected) all.push_back(o.all), face.push_back(o.face);
    }
    std::sort(all.begin(), all.end());
    std::sort(face.begin(), face.end());
    auto q = [](const std::vector<float>& v, double p) { return v.empty() ? 0.0 : double(v[size_t(p * double(v.size() - 1))]); };
    const double n = static_cast<double>(labels.size());
    std::printf("%-11s %7zu %8.1f%% %6.1f%% %8.1f%% %7.3f / %6.3f %7.3f / %6.3f  %016llx (%zu)\n", kSets[s].c_str(),
                labels.size(), 100.0 * double(detected) / n, 100.0 * double(kept) / n,
                detected ? 100.0 * double(kept) / double(detected) : 0.0, q(all, 0.5), q(all, 0.9), q(face, 0.5),
                q(face, 1.0), static_cast<unsigned long long>(digest), faces);
    // How much of the face region lies outside, for the detected faces and
    // for every detection dropped today.
    const float edges[] = {0.0f, 0.02f, 0.05f, 0.1f, 0.2f, 0.4f};
    auto histogram = [&](const std::vector<float>& v) {
      std::string line;
      for (size_t k = 0; k <= std::size(edges); ++k) {
        size_t c = 0;
        for (float x : v) {
          bool above = k == 0 || x > edges[k - 1];
          bool below = k == std::size(edges) || x <= edges[k];
          c += above && below;
        }
        char cell[48];
        if (k == std::size(edges)) std::snprintf(cell, sizeof cell, " >%.2f:%zu", double(edges[k - 1]), c);
        else std::snprintf(cell, sizeof cell, " <=%.2f:%zu", double(edges[k]), c);
        line += cell;
      }
      return line;
    };
    std::vector<float> dropped;
    for (const auto& o : outcomes[s]) dropped.insert(dropped.end(), o.dropped_face_out.begin(), o.dropped_face_out.end());
    std::printf("    face region outside, the face:%s\n", histogram(face).c_str());
    std::printf("    the same, every detection dropped today (%zu):%s\n", dropped.size(), histogram(dropped).c_str());
    if (s >= 1 && s <= 3) close_kept += double(kept), close_n += n;
    if (s >= 5) half_kept += double(kept);
  }
  if (study) {
    // Candidate rules for a face dropped today: its region k outside at most
    // x, and (when opposite) outside parts beyond two opposite edges, each at
    // least 1 % of the crop.
    struct Rule {
      int region;
      float x;
      bool opposite;
    };
    std::vector<Rule> rules;
    for (int k = 0; k < 3; ++k)
      for (float x : {0.0f, 0.02f, 0.05f, 0.1f})
        for (bool opp : {false, true}) rules.push_back({k, x, opp});
    auto passes = [&](const Outside& o, const Rule& r) {
      if (o.all <= 1505) return true;
      if (static_cast<float>(o.region[r.region]) / kRegionPixels[r.region] > r.x) return false;
      if (!r.opposite) return true;
      const uint32_t m = 125;
      return (o.side[0] >= m && o.side[1] >= m) || (o.side[2] >= m && o.side[3] >= m);
    };
    std::printf("\nrule (region, at most, opposite)   whole:new  close-1.0 close-0.9 close-0.8 close-0.7 half-l half-r  (gate passed, %% of detected)\n");
    for (const auto& r : rules) {
      std::printf("  R%d <= %.2f %-8s            ", r.region * 4, double(r.x), r.opposite ? "opposite" : "");
      size_t fresh = 0;
      for (const auto& o : outcomes[0])
        for (const auto& d : o.dropped) fresh += passes(d, r);
      std::printf("%6zu", fresh);
      for (size_t s = 1; s < kSets.size(); ++s) {
        size_t n = 0, ok = 0;
        for (const auto& o : outcomes[s])
          if (o.centre) ++n, ok += passes(*o.centre, r);
        std::printf("  %7.1f", n ? 100.0 * double(ok) / double(n) : 0.0);
      }
      std::printf("\n");
    }
    std::printf("\ndetections of the whole photos dropped today (file, box, outside, R0/R4/R8, sides L R T B):\n");
    for (size_t i = 0; i < labels.size(); ++i) {
      const auto& o = outcomes[0][i];
      for (size_t k = 0; k < o.dropped.size(); ++k) {
        const auto& d = o.dropped[k];
        std::printf("  %s %s %.3f %.3f/%.3f/%.3f %u %u %u %u\n", labels[i].first.c_str(), o.dropped_where[k].c_str(),
                    d.all / 12544.0, d.region[0] / double(kRegionPixels[0]), d.region[1] / double(kRegionPixels[1]),
                    d.region[2] / double(kRegionPixels[2]), d.side[0], d.side[1], d.side[2], d.side[3]);
      }
    }
  }
  std::printf("\ngoal: close crops 1.0-0.8 keep their face >= 95 %%: %.1f %% %s\n", 100.0 * close_kept / close_n,
              close_kept / close_n >= 0.95 ? "(met)" : "(NOT met)");
  std::printf("goal: no half face kept: %.0f kept %s\n", half_kept, half_kept == 0 ? "(met)" : "(NOT met)");
  for (size_t s = 5; s < kSets.size(); ++s)
    for (size_t i = 0; i < labels.size(); ++i)
      if (outcomes[s][i].kept) std::printf("  kept: %s %s\n", kSets[s].c_str(), labels[i].first.c_str());
  return 0;
}
