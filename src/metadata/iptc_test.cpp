#include "metadata/iptc.h"

#include <gtest/gtest.h>

namespace kavro::metadata {
namespace {

std::string dataset(int record, int number, const std::string& data) {
  std::string s = {'\x1C', static_cast<char>(record), static_cast<char>(number),
                   static_cast<char>(data.size() >> 8), static_cast<char>(data.size() & 0xFF)};
  return s + data;
}

std::string resource(uint16_t id, const std::string& data, const std::string& sig = "8BIM") {
  std::string s = sig;
  s += static_cast<char>(id >> 8);
  s += static_cast<char>(id & 0xFF);
  s += std::string("\0\0", 2);  // empty name, padded
  uint32_t n = static_cast<uint32_t>(data.size());
  s += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  s += data;
  if (n % 2) s += '\0';
  return s;
}

std::string iptc(const std::string& datasets) { return resource(0x0404, datasets); }

TEST(MetadataIptc, CaptureTime) {
  struct Case {
    std::string date, time;
    std::optional<LocalTime> want;
  };
  const Case cases[] = {
      {"20210704", "183005+0200", LocalTime{"2021-07-04T18:30:05", 120}},
      {"20210704", "183005-0530", LocalTime{"2021-07-04T18:30:05", -330}},
      {"20210704", "", LocalTime{"2021-07-04", std::nullopt}},
      {"20210704", "183005", LocalTime{"2021-07-04T18:30:05", std::nullopt}},
      {"20210704", "1830", LocalTime{"2021-07-04", std::nullopt}},
      {"20210704", "183005+02", LocalTime{"2021-07-04T18:30:05", std::nullopt}},
      {"20210704", "246000", std::nullopt},
      {"00000000", "", std::nullopt},
      {"2021074", "", std::nullopt},
      {"20210704", "18300\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string sets = dataset(2, 55, c.date);
    if (!c.time.empty()) sets += dataset(2, 60, c.time);
    EXPECT_EQ(parse_iim(iptc(sets)).captured, c.want) << c.date << " " << c.time;
  }
}

TEST(MetadataIptc, KeywordsAndCharacterSet) {
  auto kw = [](const std::string& sets) { return parse_iim(iptc(sets)).keywords; };
  EXPECT_EQ(kw(dataset(2, 25, "\xE9")), std::vector<std::string>{"\xC3\xA9"});
  EXPECT_EQ(kw(dataset(1, 90, "\x1B\x25\x47") + dataset(2, 25, "\xE9")), std::vector<std::string>{"\xEF\xBF\xBD"});
  // Valid UTF-8 is taken as such whatever the flag says; the last 1:90 decides.
  EXPECT_EQ(kw(dataset(2, 25, "\xC3\xA9")), std::vector<std::string>{"\xC3\xA9"});
  EXPECT_EQ(kw(dataset(1, 90, "\x1B\x25\x47") + dataset(1, 90, "x") + dataset(2, 25, "\xE9")),
            std::vector<std::string>{"\xC3\xA9"});
  EXPECT_EQ(kw(dataset(2, 25, "Sunset") + dataset(2, 25, "sunset") + dataset(2, 25, "Beach")),
            (std::vector<std::string>{"Sunset", "Beach"}));
}

TEST(MetadataIptc, Place) {
  EXPECT_EQ(parse_iim(iptc(dataset(2, 90, "Paris") + dataset(2, 92, " Louvre "))).place, "Louvre, Paris");
  EXPECT_EQ(parse_iim(iptc(dataset(2, 92, "Lyon") + dataset(2, 90, "Lyon"))).place, "Lyon, Lyon");
  EXPECT_EQ(parse_iim(iptc(dataset(2, 90, "Lyon"))).place, "Lyon");
  EXPECT_EQ(parse_iim(iptc(dataset(2, 90, "  "))).place, std::nullopt);
}

TEST(MetadataIptc, ResourceWalkAndTruncation) {
  std::string kw = dataset(2, 25, "Beach");
  // Another resource with odd data (one pad byte) before the IPTC one.
  EXPECT_EQ(parse_iim(resource(0x0425, "abc") + iptc(kw)).keywords, std::vector<std::string>{"Beach"});
  // A first resource with a foreign signature ends the walk.
  EXPECT_TRUE(parse_iim(resource(0x0425, "abcd", "MeSa") + iptc(kw)).keywords.empty());
  // A named resource: length byte 3 plus name makes the field even.
  std::string named = "8BIM" + std::string("\x04\x04\x03" "abc", 6) + std::string("\0\0\0", 3) +
                      static_cast<char>(kw.size()) + kw;
  EXPECT_EQ(parse_iim(named).keywords, std::vector<std::string>{"Beach"});
  // A dataset whose length runs past the end keeps what came before it.
  std::string sets = kw + dataset(2, 25, "Lake");
  std::string cut = sets.substr(0, sets.size() - 2);
  EXPECT_EQ(parse_iim(iptc(cut)).keywords, std::vector<std::string>{"Beach"});
  // Extended-length datasets end the list.
  std::string ext = kw + std::string("\x1C\x02\x19\x80\x04", 5) + "\0\0\0\x04" + "Lake";
  EXPECT_EQ(parse_iim(iptc(ext)).keywords, std::vector<std::string>{"Beach"});
  // A resource whose size runs past the end yields nothing; short input too.
  std::string big = iptc(kw);
  big[10] = '\x7F';
  EXPECT_TRUE(parse_iim(big).keywords.empty());
  EXPECT_TRUE(parse_iim("").keywords.empty());
  EXPECT_TRUE(parse_iim("8BIM\x04\x04").keywords.empty());
}

}  // namespace
}  // namespace kavro::metadata
