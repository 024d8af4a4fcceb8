// Signatures in minisign's format, verified with Ed25519 (libsodium).
//
// A public-key file is an "untrusted comment:" line and a base64 line of
// "Ed", an 8-byte key id and the 32-byte key. A signature file is an
// "untrusted comment:" line, a base64 line of the algorithm ("Ed": the
// signature covers the data; "ED": it covers the data's BLAKE2b-512 digest),
// the key id and the 64-byte signature, a "trusted comment:" line, and a
// base64 line of the global signature over the signature and the trusted
// comment's text. The update packages carry the version they were signed for
// in the trusted comment, as a word "version:<version>".
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kavro::updates::minisign {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// The key from a public-key file's text, or from that text encoded as base64
// (the configuration's form). Failures describe what is wrong.
Result<PublicKey> parse_public_key(std::string_view text);

// A signature file's text. Failures describe what is wrong.
Result<Signature> parse_signature(std::string_view text);

// Succeeds when the signature was made by `key` over `data` and its trusted
// comment is the one that was signed.
Status verify(const PublicKey& key, const Signature& sig, std::string_view data);

// The value of the first "version:" word of a trusted comment.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Standard base64 with padding, as minisign writes it; nothing when the text
// is not exactly that.
std::optional<std::string> base64_decode(std::string_view text);

// Upper-case hexadecimal of a key id, as minisign prints it.
std::string key_id_text(const std::array<uint8_t, 8>& id);

}  // namespace kavro::updates::minisign
