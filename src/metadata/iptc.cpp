/*
 * Extracts keywords, capture time and place from the IPTC data in a block of image resources.
 * find_iptc_resource locates the data, and parse_iim cuts it into datasets before it interprets
 * them, because the character set declared in one governs how the others are decoded. A malformed
 * dataset ends the cutting, but those before it are still used.
 */
#include "metadata/iptc.h"

#include <cstdint>
#include <vector>

#include "metadata/big_endian.h"
#include "util/text.h"

namespace kavro::metadata {

namespace {

struct Dataset {
  uint8_t record;
  uint8_t number;
  std::string_view data;
};

// The data of resource 0x0404, or nothing.
std::optional<std::string_view> find_iptc_resource(std::string_view b) {
  size_t pos = 0;
  while (b.size() - pos >= 12) {
    std::string_view r = b.substr(pos);
    if (r.substr(0, 4) != "8BIM") return std::nullopt;
    // The name is a length byte plus text, padded to an even total: an empty name takes 2 bytes,
    // one of 3 characters takes 4. With an empty name the header is 4 + 2 + 2 + 4 = 12 bytes, the
    // loop's minimum.
    size_t name_field = static_cast<size_t>(static_cast<uint8_t>(r[6])) + 1;
    if (name_field % 2 == 1) ++name_field;
    size_t header = 4 + 2 + name_field + 4;
    if (r.size() < header) return std::nullopt;
    uint64_t size = be32(r, 6 + name_field);
    if (r.size() < header + size) return std::nullopt;
    if (be16(r, 4) == 0x0404) return r.substr(header, static_cast<size_t>(size));
    // Odd data is followed by a pad byte, so 5 bytes advance by 6. The match above comes first, so
    // a last resource lacking its pad is still found.
    uint64_t step = header + size + (size % 2);
    if (step > r.size()) return std::nullopt;
    pos += static_cast<size_t>(step);
  }
  return std::nullopt;
}

// Valid UTF-8 is kept whether declared or not. Undeclared other bytes are read as Latin-1: 0xE9
// becomes 0xC3 0xA9.
std::string decode(std::string_view bytes, bool utf8_declared) {
  if (util::text::is_valid_utf8(bytes)) return std::string(bytes);
  if (utf8_declared) return util::text::lossy_utf8(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto c = static_cast<uint8_t>(ch);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  return true;
}

}  // namespace

Fields parse_iim(std::string_view resources) {
  Fields f;
  auto data = find_iptc_resource(resources);
  if (!data) return f;

  std::vector<Dataset> sets;
  bool utf8 = false;
  std::string_view d = *data;
  for (size_t pos = 0; d.size() >= 5 && d.size() - pos >= 5;) {
    if (static_cast<uint8_t>(d[pos]) != 0x1C) break;
    uint32_t len = be16(d, pos + 3);
    if (len & 0x8000) break;
    if (d.size() - pos < 5 + static_cast<size_t>(len)) break;
    Dataset ds{static_cast<uint8_t>(d[pos + 1]), static_cast<uint8_t>(d[pos + 2]), d.substr(pos + 5, len)};
    if (ds.record == 1 && ds.number == 90) utf8 = ds.data == "\x1B\x25\x47";
    sets.push_back(ds);
    pos += 5 + len;
  }

  std::vector<std::string> keywords;
  // These point into sets, which must not grow from here on; the first of repeated datasets wins.
  const Dataset* date = nullptr;
  const Dataset* time = nullptr;
  const Dataset* sublocation = nullptr;
  const Dataset* city = nullptr;
  for (const auto& ds : sets) {
    if (ds.record != 2) continue;
    switch (ds.number) {
      case 25: keywords.push_back(decode(ds.data, utf8)); break;
      case 55: if (!date) date = &ds; break;
      case 60: if (!time) time = &ds; break;
      case 92: if (!sublocation) sublocation = &ds; break;
      case 90: if (!city) city = &ds; break;
      default: break;
    }
  }
  f.keywords = clean_keywords(keywords);

  if (date) {
    std::string dt = decode(date->data, utf8);
    std::string tm = time ? decode(time->data, utf8) : std::string();
    // The cuts are by byte, hence ASCII only. "20240131" with "143005+0200" gives
    // "2024-01-31T14:30:05+02:00"; a time shorter than 6 is left out.
    if (dt.size() == 8 && ascii(dt) && ascii(tm)) {
      std::string text = dt.substr(0, 4) + "-" + dt.substr(4, 2) + "-" + dt.substr(6, 2);
      if (tm.size() >= 6) {
        text += "T" + tm.substr(0, 2) + ":" + tm.substr(2, 2) + ":" + tm.substr(4, 2);
        if (tm.size() == 11) text += tm.substr(6, 3) + ":" + tm.substr(9, 2);
      }
      f.captured = parse_iso_date(text);
    }
  }

  std::string place;
  for (const Dataset* part : {sublocation, city}) {
    if (!part) continue;
    std::string t = clean_tag(decode(part->data, utf8));
    if (t.empty()) continue;
    if (!place.empty()) place += ", ";
    place += t;
  }
  if (!place.empty()) f.place = std::move(place);
  return f;
}

}  // namespace kavro::metadata
