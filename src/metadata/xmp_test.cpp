#include "metadata/xmp.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

namespace kavro::metadata {
namespace {

const std::string kOpen =
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>";
const std::string kClose = "</rdf:RDF></x:xmpmeta>";
const std::string kNs =
    " xmlns:exif='http://ns.adobe.com/exif/1.0/' xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/'"
    " xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmlns:dc='http://purl.org/dc/elements/1.1/'"
    " xmlns:Iptc4xmpCore='http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/'"
    " xmlns:Iptc4xmpExt='http://iptc.org/std/Iptc4xmpExt/2008-02-29/'";

// A packet with one rdf:Description carrying `attrs` and holding `body`.
std::string packet(const std::string& attrs, const std::string& body = "") {
  return kOpen + "<rdf:Description rdf:about=''" + kNs + " " + attrs + ">" + body + "</rdf:Description>" + kClose;
}

TEST(MetadataXmp, CaptureTime) {
  const LocalTime want{"2021-07-04T18:30:05", std::nullopt};
  EXPECT_EQ(parse_xmp(packet("exif:DateTimeOriginal='2021-07-04T18:30:05'")).captured, want);
  EXPECT_EQ(parse_xmp(packet("", "<exif:DateTimeOriginal>2021-07-04T18:30:05</exif:DateTimeOriginal>")).captured,
            want);
  // Other prefixes for the same URI read the same; an undeclared prefix reads nothing.
  std::string ns1 = kOpen +
                    "<rdf:Description xmlns:ns1='http://ns.adobe.com/exif/1.0/' "
                    "ns1:DateTimeOriginal='2021-07-04T18:30:05'/>" +
                    kClose;
  EXPECT_EQ(parse_xmp(ns1).captured, want);
  std::string undeclared = kOpen + "<rdf:Description exif:DateTimeOriginal='2021-07-04T18:30:05'/>" + kClose;
  EXPECT_EQ(parse_xmp(undeclared).captured, std::nullopt);
  // A refused DateTimeOriginal falls back to photoshop:DateCreated, then xmp:CreateDate.
  EXPECT_EQ(parse_xmp(packet("exif:DateTimeOriginal='2021-07-04 18:30:05' photoshop:DateCreated='2020-01-02'"))
                .captured,
            (LocalTime{"2020-01-02", std::nullopt}));
  EXPECT_EQ(parse_xmp(packet("xmp:CreateDate='2019-05-06T07:08:09+01:00'")).captured,
            (LocalTime{"2019-05-06T07:08:09", 60}));
  // Only the first value counts, even when it is refused.
  EXPECT_EQ(parse_xmp(packet("exif:DateTimeOriginal=' '")).captured, std::nullopt);
}

TEST(MetadataXmp, KeywordsEventPlace) {
  std::string bag =
      "<dc:subject><rdf:Bag><rdf:li>Beach</rdf:li><rdf:li>Sunset</rdf:li><rdf:li>beach</rdf:li>"
      "<rdf:li>Lake</rdf:li></rdf:Bag></dc:subject>";
  EXPECT_EQ(parse_xmp(packet("", bag)).keywords, (std::vector<std::string>{"Beach", "Sunset", "Lake"}));
  EXPECT_EQ(parse_xmp(packet("dc:subject='Solo'")).keywords, std::vector<std::string>{"Solo"});

  std::string alt =
      "<Iptc4xmpExt:Event><rdf:Alt><rdf:li xml:lang='fr'>Mariage</rdf:li>"
      "<rdf:li xml:lang=\"x-default\"> Wedding  day </rdf:li></rdf:Alt></Iptc4xmpExt:Event>";
  EXPECT_EQ(parse_xmp(packet("", alt)).event, "Wedding day");

  auto place = [](const std::string& attrs) { return parse_xmp(packet(attrs)).place; };
  EXPECT_EQ(place("Iptc4xmpCore:Location='Central Park' photoshop:City='New York'"), "Central Park, New York");
  EXPECT_EQ(place("Iptc4xmpCore:Location='paris' photoshop:City='Paris'"), "paris");
  EXPECT_EQ(place("photoshop:City='  Lyon '"), "Lyon");
  EXPECT_EQ(place(""), std::nullopt);
}

TEST(MetadataXmp, Coordinates) {
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"48,51.5N", 48.0 + 51.5 / 60},
      {"2,21,7.9W", -(2.0 + 21.0 / 60 + 7.9 / 3600)},
      {"48.8584", 48.8584},
      {"-33.5", -33.5},
      {"33.5s", -33.5},
      {" 10 , 30 E ", 10.5},
      {"1,2,3,4N", 1.0 + 2.0 / 60 + 3.0 / 3600},
      {"1,x,3N", std::nullopt},
      {"N", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    auto got = parse_xmp_coordinate(in);
    ASSERT_EQ(got.has_value(), want.has_value()) << in;
    if (want) {
      EXPECT_NEAR(*got, *want, 1e-9) << in;
    }
  }
  auto gps = [](const std::string& lat, const std::string& lon) {
    return parse_xmp(packet("exif:GPSLatitude='" + lat + "' exif:GPSLongitude='" + lon + "'")).gps;
  };
  ASSERT_TRUE(gps("48,51.5N", "2,21,7.9E"));
  EXPECT_NEAR(gps("48,51.5N", "2,21,7.9E")->latitude, 48.858333, 1e-6);
  EXPECT_FALSE(gps("91,0N", "2,0E"));
  EXPECT_FALSE(gps("0,0N", "0,0E"));
  EXPECT_FALSE(gps("48,0N", "181,0E"));
}

TEST(MetadataXmp, Unescape) {
  const std::pair<std::string, std::string> cases[] = {
      {"Caf&#233; &amp; Bar", "Caf\xC3\xA9 & Bar"},
      {"AT&T", "AT&T"},
      {"&#xD800;", "&#xD800;"},
      {"&nbsp;", "&nbsp;"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&#x1F600;&#X41;&#+65;", "\xF0\x9F\x98\x80" "AA"},
      {"&#x110000;", "&#x110000;"},
      {"&#99999999999;", "&#99999999999;"},
      {"&abcdefghijkl;", "&abcdefghijkl;"},
      {"&&amp;", "&&"},
      {"plain", "plain"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unescape(in), want) << in;
}

TEST(MetadataXmp, MalformedMarkupLosesOnlyTheConstruct) {
  // CDATA is literal; a comment holding an rdf:li is skipped.
  std::string cdata =
      "<dc:subject><rdf:Bag><rdf:li><![CDATA[<b>]]></rdf:li><!-- <rdf:li>Hidden</rdf:li> -->"
      "<rdf:li>A&amp;B</rdf:li></rdf:Bag></dc:subject>";
  EXPECT_EQ(parse_xmp(packet("", cdata)).keywords, (std::vector<std::string>{"<b>", "A&B"}));
  // Cut in the middle of a start tag: what came before stays.
  std::string full = packet("exif:DateTimeOriginal='2021-07-04T18:30:05'",
                            "<dc:subject><rdf:Bag><rdf:li>One</rdf:li><rdf:li xml:lang='x");
  auto cut = parse_xmp(full);
  EXPECT_EQ(cut.captured, (LocalTime{"2021-07-04T18:30:05", std::nullopt}));
  EXPECT_EQ(cut.keywords, std::vector<std::string>{"One"});
  // A broken attribute drops its tag only; quotes may hold ">".
  std::string broken = packet("photoshop:City='a>b'", "<photoshop:Credit x=y/><photoshop:DateCreated>2020-01-01"
                                                      "</photoshop:DateCreated>");
  auto b = parse_xmp(broken);
  EXPECT_EQ(b.place, "a>b");
  EXPECT_EQ(b.captured, (LocalTime{"2020-01-01", std::nullopt}));
  // Unterminated constructs and stray end tags never fail.
  for (std::string s : {"<!-- open", "<![CDATA[ open", "<?pi", "<!DOCTYPE", "</x", "<a b='", "</a></b></c>", "<",
                        "&", "<=''>", "< >"})
    EXPECT_TRUE(parse_xmp(s).keywords.empty()) << s;
  EXPECT_FALSE(parse_xmp("").captured);
  // An entity declaration is not expanded: there is nothing to loop on.
  std::string dtd = "<!DOCTYPE x [<!ENTITY a '&a;&a;'>]>" + packet("dc:subject='&a;'");
  EXPECT_EQ(parse_xmp(dtd).keywords, std::vector<std::string>{"&a;"});
}

TEST(MetadataXmp, HostileSizesStayLinear) {
  // Each hostile shape of about `n` bytes: deep nesting, a huge attribute, a
  // sea of "&", "<", "=" or ">", and one tag declaring a prefix or giving an
  // attribute many times over.
  auto deep = [](size_t n) {
    std::string s = kOpen + "<rdf:Description" + kNs + ">";
    for (size_t i = 0; i < n / 9; ++i) s += "<rdf:Bag>";
    return s + "<rdf:li>x</rdf:li>";
  };
  auto declarations = [](size_t n) {
    std::string s = kOpen + "<rdf:Description";
    for (size_t i = 0; s.size() < n; ++i) s += " xmlns:p" + std::to_string(i) + "='u'";
    return s + ">x</rdf:Description>" + kClose;
  };
  auto attributes = [](size_t n) {
    std::string s = kOpen + "<rdf:Description";
    for (size_t i = 0; s.size() < n; ++i) {
      std::string p = "p" + std::to_string(i);
      s += " xmlns:" + p + "='u' " + p + ":a='v'";
    }
    return s + "/>" + kClose;
  };
  const std::pair<const char*, std::function<std::string(size_t)>> shapes[] = {
      {"deep nesting", deep},
      {"a huge attribute", [](size_t n) { return packet("dc:subject='" + std::string(n, 'k') + "'"); }},
      {"&", [](size_t n) { return std::string(n, '&'); }},
      {"<", [](size_t n) { return std::string(n, '<'); }},
      {"=", [](size_t n) { return "<a " + std::string(n, '=') + ">"; }},
      {">", [](size_t n) { return std::string(n, '>'); }},
      {"declarations", declarations},
      {"attributes", attributes},
  };
  // The parse's steps per byte, at one size and at sixteen times that size:
  // a linear parse takes about as many at both, a quadratic one sixteen times
  // as many. Counted steps, not time, so that the machine's load cannot move
  // the answer.
  for (const auto& [name, make] : shapes) {
    auto steps_per_byte = [&](size_t n) {
      std::string s = make(n);
      uint64_t before = xmp_steps();
      (void)parse_xmp(s);
      return static_cast<double>(xmp_steps() - before) / static_cast<double>(s.size());
    };
    double small = steps_per_byte(size_t{1} << 14);
    double large = steps_per_byte(size_t{1} << 18);
    EXPECT_GE(small, 1) << name;  // every byte is looked at
    EXPECT_LT(large, small * 1.5) << name;
  }
  EXPECT_EQ(parse_xmp(packet("dc:subject='" + std::string(1 << 20, 'k') + "'")).keywords,
            std::vector<std::string>{std::string(200, 'k')});
}

}  // namespace
}  // namespace kavro::metadata
