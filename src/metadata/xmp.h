// A tolerant reader of XMP packets (embedded in a JPEG or PNG, or a whole
// sidecar file) without an XML library: a tokenizer splits the text into
// start tags, end tags and texts; a walk resolves namespace prefixes and
// collects every property under its (namespace URI, local name); a few fixed
// lookups turn those into capture time, position, place, event and keywords.
// Malformed markup costs only the construct concerned; nothing here fails.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "metadata/fields.h"

namespace kavro::metadata {

inline constexpr std::string_view kNsExif = "http://ns.adobe.com/exif/1.0/";
inline constexpr std::string_view kNsPhotoshop = "http://ns.adobe.com/photoshop/1.0/";
inline constexpr std::string_view kNsXmp = "http://ns.adobe.com/xap/1.0/";
inline constexpr std::string_view kNsIptcCore = "http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/";
inline constexpr std::string_view kNsIptcExt = "http://iptc.org/std/Iptc4xmpExt/2008-02-29/";
inline constexpr std::string_view kNsDc = "http://purl.org/dc/elements/1.1/";
inline constexpr std::string_view kNsRdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
inline constexpr std::string_view kNsXml = "http://www.w3.org/XML/1998/namespace";

// (namespace URI, local name) → the values collected for it, in document
// order except that an xml:lang="x-default" item goes first.
using PropertyMap = std::map<std::pair<std::string, std::string>, std::deque<std::string>, std::less<>>;

// Every property of the packet, attribute and element forms alike.
PropertyMap xmp_properties(std::string_view text);

// The fields of one XMP source. An empty text gives empty fields.
Fields parse_xmp(std::string_view text);

// The five predefined entities and numeric character references; anything
// else (unknown names, bad numbers, a lone "&") stays as written.
std::string unescape(std::string_view text);

// "48,51.5N", "2,21,7.9W", "48.8584" → decimal degrees.
std::optional<double> parse_xmp_coordinate(std::string_view text);

// The steps this thread's parses took so far: the characters they looked at
// and the turns of their loops over what they collected. The same input takes
// the same steps on any machine, so a test sees how a parse's work grows with
// its input, whatever the machine's load.
uint64_t xmp_steps();

}  // namespace kavro::metadata
