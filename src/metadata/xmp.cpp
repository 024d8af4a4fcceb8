/*
 * Reads the capture time, position, place, event and keywords out of XMP text. parse_xmp calls
 * xmp_properties, which has the text cut into a flat list of tokens and then walks them with a
 * stack of open elements, filing attribute values and element texts under namespace URI and local
 * name; parse_xmp then looks up the properties it wants. Reading is lenient: a construct that is
 * never closed ends the token list, and the tokens before it still count. The scanning helpers add
 * to a per-thread step counter that keeps growing from one parse to the next.
 */
#include "metadata/xmp.h"

#include <unicode/utf8.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_map>
#include <vector>

namespace kavro::metadata {

namespace {

// The steps this thread's parses took (see xmp_steps).
thread_local uint64_t steps = 0;

// s.find(what, from), counting the characters it looks at.
size_t find_counted(std::string_view s, std::string_view what, size_t from) {
  size_t at = s.find(what, from);
  size_t end = at == std::string_view::npos ? s.size() : at + what.size();
  // A match is charged up to its last character, a miss up to the end of the text. The lengths are
  // unsigned, so without this test a `from` past the end would add a huge number.
  if (end > from) steps += end - from;
  return at;
}
size_t find_counted(std::string_view s, char what, size_t from) {
  return find_counted(s, std::string_view(&what, 1), from);
}

// trim_unicode, counted as if it looked at every character.
std::string_view trim_counted(std::string_view s) {
  steps += s.size();
  return trim_unicode(s);
}

// Start uses the name, attributes and self_closing, Text uses text, and End carries nothing:
// closing tags are paired by position, not by name.
struct Token {
  enum class Kind { Start, End, Text } kind;
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  bool self_closing = false;
  std::string text;
};

void append_utf8(std::string& out, uint32_t cp) {
  // Four bytes hold the longest UTF-8 form; a code point ICU refuses to encode adds nothing.
  char buf[4];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, static_cast<UChar32>(cp), err);
  if (!err) out.append(buf, static_cast<size_t>(n));
}

// Digits of a character reference in base 10 or 16: "41" in base 16 is 4 * 16 + 1 = 65. Nothing
// for an empty text, a foreign digit or a value beyond 32 bits.
std::optional<uint32_t> parse_code(std::string_view s, int base) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// Length of the white-space code point at `i`, or 0 when there is none.
size_t space_at(std::string_view s, size_t i) {
  ++steps;
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  if (c < 0 || !is_unicode_space(static_cast<uint32_t>(c))) return 0;
  // A length in bytes, so an ideographic space gives 3.
  return static_cast<size_t>(pos) - i;
}

size_t skip_space(std::string_view s, size_t i) {
  while (i < s.size()) {
    size_t n = space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

// A start tag's content (between "<" and ">", without a closing "/"), or
// nothing when the tag must be dropped.
std::optional<Token> parse_start_tag(std::string_view content, bool self_closing) {
  Token t{Token::Kind::Start, {}, {}, self_closing, {}};
  size_t i = 0;
  while (i < content.size() && space_at(content, i) == 0) {
    // Step over a whole code point so a multi-byte character is never split.
    int32_t pos = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(content.data()), pos, static_cast<int32_t>(content.size()), c);
    i = static_cast<size_t>(pos);
  }
  t.name = std::string(content.substr(0, i));
  if (t.name.empty()) return std::nullopt;
  for (;;) {
    i = skip_space(content, i);
    size_t eq = find_counted(content, '=', i);
    // Text left over without an "=" ends the attributes but keeps the tag.
    if (eq == std::string_view::npos) break;
    std::string name(trim_counted(content.substr(i, eq - i)));
    size_t v = skip_space(content, eq + 1);
    if (v >= content.size()) return std::nullopt;
    char quote = content[v];
    if (quote != '"' && quote != '\'') return std::nullopt;
    // Looks for the same quote that opened the value, so "it's" can stand between double quotes.
    size_t close = find_counted(content, quote, v + 1);
    if (close == std::string_view::npos) return std::nullopt;
    // Unescaped after the closing quote is found, so a &quot; inside the value does not end it.
    t.attributes.emplace_back(std::move(name), unescape(content.substr(v + 1, close - v - 1)));
    i = close + 1;
  }
  return t;
}

std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  auto add_text = [&](std::string_view raw) {
    // Drops the indentation between tags. Other text keeps its outer white space here and is
    // trimmed when it is filed.
    if (trim_counted(raw).empty()) return;
    out.push_back(Token{Token::Kind::Text, {}, {}, false, unescape(raw)});
  };
  size_t pos = 0;
  while (pos < s.size()) {
    ++steps;
    size_t lt = find_counted(s, '<', pos);
    if (lt == std::string_view::npos) {
      add_text(s.substr(pos));
      break;
    }
    add_text(s.substr(pos, lt - pos));
    std::string_view rest = s.substr(lt);
    auto skip_to = [&](std::string_view closing, size_t from) -> bool {
      // The search starts behind the opening characters, so these cannot serve as part of the
      // closing ones. On a miss `pos` stays put and the caller leaves the loop.
      size_t e = find_counted(s, closing, from);
      if (e == std::string_view::npos) return false;
      pos = e + closing.size();
      return true;
    };
    if (rest.starts_with("<!--")) {
      if (!skip_to("-->", lt + 4)) break;
    } else if (rest.starts_with("<![CDATA[")) {
      size_t e = find_counted(s, "]]>", lt + 9);
      if (e == std::string_view::npos) break;
      // CDATA is copied without unescape, so "&amp;" in it stays five characters.
      out.push_back(Token{Token::Kind::Text, {}, {}, false, std::string(s.substr(lt + 9, e - lt - 9))});
      pos = e + 3;
    } else if (rest.starts_with("<?")) {
      if (!skip_to("?>", lt + 2)) break;
    } else if (rest.starts_with("<!")) {
      if (!skip_to(">", lt + 2)) break;
    } else if (rest.starts_with("</")) {
      if (!skip_to(">", lt + 2)) break;
      out.push_back(Token{Token::Kind::End, {}, {}, false, {}});
    } else {
      size_t i = lt + 1;
      char quote = 0;
      // A ">" inside quotes does not close the tag, as in <a b="x>y">.
      for (; i < s.size(); ++i) {
        char c = s[i];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      steps += i - lt;
      if (i >= s.size()) break;
      // The position test keeps the "<" itself from being looked at as the last character. For
      // "<a/>" the content is then "a", without the slash.
      bool self_closing = i > lt + 1 && s[i - 1] == '/';
      std::string_view content = s.substr(lt + 1, i - lt - 1 - (self_closing ? 1 : 0));
      if (auto tok = parse_start_tag(trim_counted(content), self_closing)) out.push_back(std::move(*tok));
      pos = i + 1;
    }
  }
  return out;
}

// Splits at the first colon: "dc:subject" gives "dc" and "subject", while a name without a colon
// gets an empty prefix.
std::pair<std::string_view, std::string_view> split_qname(std::string_view q) {
  size_t c = q.find(':');
  if (c == std::string_view::npos) return {std::string_view(), q};
  return {q.substr(0, c), q.substr(c + 1)};
}

// The first value of a property, trimmed. Later values are not consulted, so a blank first one
// gives nothing; xmp_properties puts an x-default text in front for this reason.
std::optional<std::string> single(const PropertyMap& m, std::string_view ns, std::string_view local) {
  auto it = m.find(std::make_pair(std::string(ns), std::string(local)));
  if (it == m.end() || it->second.empty()) return std::nullopt;
  std::string_view v = trim_unicode(it->second.front());
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// Folds A to Z alone; bytes of other characters must match exactly.
bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<double> parse_float(std::string_view s) {
  s = trim_unicode(s);
  if (s.empty()) return std::nullopt;
  // strtod accepts forms a strict reader would not (hex, leading space,
  // "nan(...)"); only plain decimal and exponent forms are wanted here.
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E';
    if (!ok) return std::nullopt;
  }
  // strtod needs a terminating NUL, which a view does not promise.
  std::string buf(s);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(buf.c_str(), &end);
  // The whole text must be used up: "1.2.3" stops after "1.2" and is refused.
  if (end != buf.c_str() + buf.size()) return std::nullopt;
  return v;
}

}  // namespace

// Decodes the five named XML entities and numeric references in one pass. What it writes is not
// read again, so "&amp;lt;" becomes "&lt;" and not "<".
std::string unescape(std::string_view s) {
  steps += s.size();
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    size_t amp = find_counted(s, '&', pos);
    if (amp == std::string_view::npos) {
      out.append(s.substr(pos));
      break;
    }
    out.append(s.substr(pos, amp - pos));
    // Only a short name can be an entity; looking no further keeps a text
    // full of "&" linear.
    size_t semi = find_counted(s.substr(0, std::min(s.size(), amp + 13)), ';', amp + 1);
    // With no ";" among the next twelve characters the "&" is plain text.
    if (semi == std::string_view::npos) {
      out.push_back('&');
      pos = amp + 1;
      continue;
    }
    std::string_view name = s.substr(amp + 1, semi - amp - 1);
    bool done = true;
    if (name == "lt") out.push_back('<');
    else if (name == "gt") out.push_back('>');
    else if (name == "amp") out.push_back('&');
    else if (name == "quot") out.push_back('"');
    else if (name == "apos") out.push_back('\'');
    else if (name.starts_with("#")) {
      std::optional<uint32_t> code;
      if (name.size() > 1 && (name[1] == 'x' || name[1] == 'X')) code = parse_code(name.substr(2), 16);
      else code = parse_code(name.substr(1), 10);
      // Surrogates and values above 0x10FFFF are not characters UTF-8 can hold, so such a
      // reference stays as written.
      if (code && *code <= 0x10FFFF && !(*code >= 0xD800 && *code <= 0xDFFF)) append_utf8(out, *code);
      else done = false;
    } else {
      done = false;
    }
    if (done) {
      pos = semi + 1;
    } else {
      // Copies the "&" alone and reads on right behind it, so an entity further along still
      // counts: "&foo &lt;" becomes "&foo <".
      out.push_back('&');
      pos = amp + 1;
    }
  }
  return out;
}

PropertyMap xmp_properties(std::string_view text) {
  PropertyMap props;
  std::vector<Token> tokens = tokenize(text);

  // Scoped prefix bindings: each prefix maps to the stack of URIs declared for
  // it, innermost last, so a lookup costs the same at any nesting depth.
  std::unordered_map<std::string, std::vector<std::string>> bindings;
  struct Frame {
    std::string ns;
    std::string local;
    std::vector<std::string> declared;  // prefixes this element declared
    bool preferred = false;
    long holder = -1;  // innermost frame at or below this one outside RDF, or -1
  };
  std::vector<Frame> stack;

  // A tag's own declarations: prefix → URI.
  using Declarations = std::unordered_map<std::string, std::string>;
  auto resolve = [&](std::string_view qname, const Declarations& own) -> std::pair<std::string, std::string> {
    auto [prefix, local] = split_qname(qname);
    ++steps;
    // A tag's own declarations come first, as they apply to its name and attributes wherever they
    // stand on the tag. After them comes the innermost open binding; "xml" works undeclared, and
    // an unknown prefix gives an empty namespace.
    if (auto it = own.find(std::string(prefix)); it != own.end()) return {it->second, std::string(local)};
    auto b = bindings.find(std::string(prefix));
    if (b != bindings.end() && !b->second.empty()) return {b->second.back(), std::string(local)};
    if (prefix == "xml") return {std::string(kNsXml), std::string(local)};
    return {std::string(), std::string(local)};
  };

  for (auto& tok : tokens) {
    ++steps;
    switch (tok.kind) {
      case Token::Kind::Start: {
        // The last declaration of a prefix on one tag is the one that counts.
        Declarations own;
        for (const auto& [name, value] : tok.attributes) {
          // The default namespace is kept under the empty prefix, which is what split_qname
          // returns for a name without a colon.
          if (name == "xmlns") own[""] = value;
          else if (name.starts_with("xmlns:")) own[name.substr(6)] = value;
        }
        auto [ns, local] = resolve(tok.name, own);
        Frame frame{std::move(ns), std::move(local), {}, false, -1};
        for (const auto& [name, value] : tok.attributes) {
          if (name == "xmlns" || name.starts_with("xmlns:")) continue;
          auto key = resolve(name, own);
          if (key.first == kNsXml && key.second == "lang") {
            if (value == "x-default") frame.preferred = true;
            continue;
          }
          // Attributes of RDF syntax, such as rdf:about, and names without a namespace are not
          // photo properties.
          if (key.first == kNsRdf || key.first == kNsXml || key.first.empty()) continue;
          props[std::move(key)].push_back(value);
        }
        // A self-closing tag has no End token to pop it, so it must not go on the stack. Its
        // attributes are already filed.
        if (tok.self_closing) break;
        // Bind this element's declarations for its descendants.
        for (auto& [prefix, uri] : own) {
          ++steps;
          // Moving the URI out is possible because `own` has had its last lookup for this tag.
          bindings[prefix].push_back(std::move(uri));
          frame.declared.push_back(prefix);
        }
        long parent_holder = stack.empty() ? -1 : stack.back().holder;
        // Elements outside RDF hold their own text; RDF ones pass on their parent's holder. For
        // dc:subject > rdf:Bag > rdf:li, both inner frames point at dc:subject, so the text of
        // every rdf:li lands in its list.
        frame.holder = frame.ns == kNsRdf ? parent_holder : static_cast<long>(stack.size());
        stack.push_back(std::move(frame));
        break;
      }
      case Token::Kind::End: {
        if (stack.empty()) break;
        // `own` holds a prefix once, so one pop here matches one push at the start tag and brings
        // the outer binding back.
        for (const auto& p : stack.back().declared) bindings[p].pop_back();
        stack.pop_back();
        break;
      }
      case Token::Kind::Text: {
        std::string_view t = trim_counted(tok.text);
        if (t.empty() || stack.empty()) break;
        long h = stack.back().holder;
        // Nothing but RDF elements is open, so there is no property to file the text under.
        if (h < 0) break;
        const Frame& holder = stack[static_cast<size_t>(h)];
        auto& list = props[{holder.ns, holder.local}];
        // In a list of language alternatives the x-default text goes to the front, where `single`
        // finds it.
        if (stack.back().preferred) list.emplace_front(t);
        else list.emplace_back(t);
        break;
      }
    }
  }
  return props;
}

// Reads degrees, minutes and seconds parted by commas with a final N, E, S or W, or a plain signed
// number when that letter is missing. "48,30,36S" is -(48 + 30/60 + 36/3600) = -48.51.
std::optional<double> parse_xmp_coordinate(std::string_view text) {
  std::string_view t = trim_unicode(text);
  if (t.empty()) return std::nullopt;
  char last = t.back();
  if (last >= 'a' && last <= 'z') last = static_cast<char>(last - 'a' + 'A');
  double sign;
  if (last == 'N' || last == 'E') sign = 1;
  else if (last == 'S' || last == 'W') sign = -1;
  else return parse_float(t);
  std::string_view body = t.substr(0, t.size() - 1);
  double value = 0;
  double scale = 1;
  int part = 0;
  for (size_t start = 0;; ++part) {
    size_t comma = body.find(',', start);
    auto v = parse_float(body.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Parts beyond the third do not count, but they must still be numbers.
    if (!v) return std::nullopt;
    if (part < 3) {
      value += *v / scale;
      // The divisor runs 1, 60, 3600 for the three parts that count.
      scale *= 60;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return sign * value;
}

Fields parse_xmp(std::string_view text) {
  Fields f;
  if (text.empty()) return f;
  PropertyMap m = xmp_properties(text);

  // Tried in order of preference; a date that is missing or does not parse gives way to the next
  // property.
  for (auto [ns, local] : {std::pair{kNsExif, "DateTimeOriginal"}, std::pair{kNsPhotoshop, "DateCreated"},
                           std::pair{kNsXmp, "CreateDate"}}) {
    auto v = single(m, ns, local);
    if (!v) continue;
    if (auto lt = parse_iso_date(*v)) {
      f.captured = std::move(*lt);
      break;
    }
  }

  auto lat_text = single(m, kNsExif, "GPSLatitude");
  auto lon_text = single(m, kNsExif, "GPSLongitude");
  // Half a position is of no use, so both texts must be there, parse and pass plausible_position
  // together.
  if (lat_text && lon_text) {
    auto lat = parse_xmp_coordinate(*lat_text);
    auto lon = parse_xmp_coordinate(*lon_text);
    if (lat && lon && plausible_position(*lat, *lon)) f.gps = GeoPoint{*lat, *lon};
  }

  std::optional<std::string> location, city;
  if (auto v = single(m, kNsIptcCore, "Location")) location = clean_tag(*v);
  if (auto v = single(m, kNsPhotoshop, "City")) city = clean_tag(*v);
  // Location "Louvre" and city "Paris" give "Louvre, Paris"; if the two differ in ASCII case at
  // most, the location stands alone.
  if (location && city) f.place = equal_ascii_nocase(*location, *city) ? *location : *location + ", " + *city;
  else if (location) f.place = location;
  else if (city) f.place = city;

  if (auto v = single(m, kNsIptcExt, "Event")) f.event = clean_tag(*v);

  // Looked up directly rather than through `single`, because every value of the subject is a
  // keyword.
  auto it = m.find(std::make_pair(std::string(kNsDc), std::string("subject")));
  if (it != m.end()) f.keywords = clean_keywords(std::vector<std::string>(it->second.begin(), it->second.end()));
  return f;
}

// A running total for the calling thread: the cost of one parse is the difference between two
// readings.
uint64_t xmp_steps() { return steps; }

}  // namespace kavro::metadata
