// Details read per second with the details pass's two reader threads, against
// `exiv2 -pa` over the same files, from files already in the page cache.
//
//   build/bench/metadata_bench [files=2000] [folder]   (run from the source tree)
//
// Without a folder it makes one in /tmp from the sample photos (or small
// generated JPEGs when those are missing), each with EXIF, XMP and IPTC-IIM.
#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "metadata/reader.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Edits the file in place. The index goes only into the XMP subject, so files tagged with
// different indexes differ there and otherwise get the same values.
void tag(const fs::path& p, int i) {
  auto img = Exiv2::ImageFactory::open(p.string());
  // Existing metadata has to be loaded first, because writeMetadata stores the whole containers
  // and would otherwise drop what the photo already carried.
  img->readMetadata();
  auto& exif = img->exifData();
  exif["Exif.Photo.DateTimeOriginal"] = "2021:07:04 18:30:05";
  exif["Exif.Photo.OffsetTimeOriginal"] = "+02:00";
  // EXIF holds degrees, minutes and seconds as three fractions: 48 + 51/60 + 30/3600 is about
  // 48.858, and the reference tag supplies the hemisphere.
  exif["Exif.GPSInfo.GPSLatitude"] = "48/1 51/1 30/1";
  exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
  exif["Exif.GPSInfo.GPSLongitude"] = "2/1 21/1 8/1";
  exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
  exif["Exif.Image.Orientation"] = uint16_t(1);
  auto& xmp = img->xmpData();
  xmp["Xmp.dc.subject"] = "Holiday " + std::to_string(i);
  xmp["Xmp.photoshop.City"] = "Paris";
  auto& iptc = img->iptcData();
  iptc["Iptc.Application2.Keywords"] = "Beach";
  iptc["Iptc.Application2.DateCreated"] = "2021-07-04";
  img->writeMetadata();
}

fs::path make_files(size_t n) {
  fs::path dir = fs::temp_directory_path() / "kavro-metadata-bench";
  // Copies are written in ascending order, so the last name stands for the whole set: with n =
  // 2000, finding p1999.jpg skips all the work below.
  if (fs::exists(dir / ("p" + std::to_string(n - 1) + ".jpg"))) return dir;
  fs::create_directories(dir);
  std::vector<fs::path> bases;
  const char* root = std::getenv("KAVRO_SOURCE_DIR");
  fs::path samples = fs::path(root ? root : ".") / "tests/data/downloads/photos";
  for (int i = 1; i <= 6; ++i) {
    fs::path s = samples / ("sample" + std::to_string(i) + ".jpg");
    if (!fs::exists(s)) continue;
    fs::path b = dir / ("base" + std::to_string(i) + ".jpg");
    // Tagging happens on this copy, so the sample itself stays unchanged, and overwriting starts
    // each rebuild from untagged metadata.
    fs::copy_file(s, b, fs::copy_options::overwrite_existing);
    bases.push_back(b);
  }
  if (bases.empty()) {
    fs::path b = dir / "base0.jpg";
    if (std::system(("vips black " + b.string() + " 640 480").c_str()) != 0) std::exit(1);
    bases.push_back(b);
  }
  // Tagging the few bases before copying means each metadata write happens once per base, not once
  // per benchmark file.
  for (size_t i = 0; i < bases.size(); ++i) tag(bases[i], static_cast<int>(i));
  // Bases are used in rotation: with six of them, p0 and p6 hold the same bytes.
  for (size_t i = 0; i < n; ++i)
    fs::copy_file(bases[i % bases.size()], dir / ("p" + std::to_string(i) + ".jpg"), fs::copy_options::overwrite_existing);
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::stoul(argv[1]) : 2000;
  fs::path dir = argc > 2 ? fs::path(argv[2]) : make_files(n);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("p")) files.push_back(e.path());
  // The minimum keeps resize from padding the list with empty paths when the folder holds fewer
  // than n matches.
  files.resize(std::min(files.size(), n));
  std::sort(files.begin(), files.end());

  // Warm the page cache.
  std::vector<char> buf(1 << 16);
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    // The final short block ends the loop, but its bytes have been read by then.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) {
    }
  }

  // Our reader on two threads, as the details pass runs it.
  double best_ours = 1e9;
  size_t with_date = 0;
  for (int round = 0; round < 3; ++round) {
    std::atomic<size_t> next{0}, dated{0};
    auto start = Clock::now();
    {
      // Leaving this scope joins both threads, so the time taken below covers all reads and the
      // dated count is final.
      std::vector<std::jthread> readers;
      for (int t = 0; t < 2; ++t)
        readers.emplace_back([&] {
          // fetch_add gives each index to exactly one thread; a thread stops once its number
          // reaches files.size().
          for (size_t i; (i = next.fetch_add(1)) < files.size();) {
            auto o = kavro::metadata::read_photo_details(files[i], std::nullopt);
            if (o.details.captured) ++dated;
          }
        });
    }
    best_ours = std::min(best_ours, seconds_since(start));
    with_date = dated;
  }

  // exiv2 -pa over the same files: one process per 250 files, one at a time
  // and two at a time.
  auto run_exiv2 = [&](int parallel) {
    // The name does not begin with "p", so a later run over this folder won't count the list as a
    // photo.
    fs::path list = dir / "list.txt";
    {
      std::ofstream out(list);
      for (const auto& f : files) out << f.string() << '\n';
    }
    // For 2000 files this makes eight exiv2 processes, and their startup is part of the measured
    // time.
    std::string cmd = "xargs -a " + list.string() + " -n 250 -P " + std::to_string(parallel) +
                      " exiv2 -pa > /dev/null 2>&1";
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      auto start = Clock::now();
      // A failed round is reported, yet its time still competes for the best.
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "exiv2 reported errors\n");
      best = std::min(best, seconds_since(start));
    }
    return best;
  };
  double exiv2_one = run_exiv2(1);
  double exiv2_two = run_exiv2(2);

  double ours_rate = static_cast<double>(files.size()) / best_ours;
  std::printf("files: %zu (with a capture date: %zu)\n", files.size(), with_date);
  std::printf("read_photo_details, 2 readers: %.0f files/s (%.3f s)\n", ours_rate, best_ours);
  // The ratio divides exiv2's time by ours, so 0.5 s against 0.1 s prints 5.0x and values above 1
  // mean our reader was faster.
  std::printf("exiv2 -pa, 1 process at a time: %.0f files/s (%.3f s), ratio %.1fx\n",
              static_cast<double>(files.size()) / exiv2_one, exiv2_one, exiv2_one / best_ours);
  std::printf("exiv2 -pa, 2 processes at a time: %.0f files/s (%.3f s), ratio %.1fx\n",
              static_cast<double>(files.size()) / exiv2_two, exiv2_two, exiv2_two / best_ours);
  return 0;
}
