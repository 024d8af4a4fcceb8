/*
 * Reads minisign public keys and signature files into fixed-size structures and checks package
 * bytes against them. Both parsers split the text into lines, decode the base64 lines and accept
 * only exact lengths, so verify() can work on complete keys and signatures. verify() checks the
 * data first and the trusted comment second. signed_version() only searches text, so its result
 * means something only for a comment that verify() has accepted.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "util/text.h"

namespace kavro::updates::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // sodium_init() returns 1 when the library was already started, so only a negative result is a
  // failure. The static makes it run once, even with concurrent first calls.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The lines of a text, without their line ends ("\n" or "\r\n"); a final
// line end does not start another line.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // Needed for a last line without a line end: npos + 1 wraps to 0, so nothing would be removed
    // and the loop would not finish.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Four characters carry three bytes, and the extra three cover the rounding: 8 characters get 9
  // bytes of room. resize() then cuts the result to the decoded length.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // With an end pointer given, libsodium stops at the first character it cannot use and still
  // succeeds. Comparing that pointer with the end of the text is what refuses trailing characters,
  // a newline included.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string key_id_text(const std::array<uint8_t, 8>& id) {
  // minisign prints the id as a little-endian 64-bit number, without
  // leading zeros.
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Starts at the last byte, the most significant one. An id stored as 56 04 3F 3A F2 44 C1 09
  // gives 09C144F23A3F0456, and loses its leading zero below.
  for (int i = 7; i >= 0; --i) {
    out += digits[id[i] >> 4];
    out += digits[id[i] & 15];
  }
  size_t first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

Result<PublicKey> parse_public_key(std::string_view text) {
  std::string decoded;
  // Without the comment line the text is taken as base64 of the whole key file. The decoded string
  // is declared outside this block because the lines below are views into it.
  if (!text.starts_with(kUntrusted)) {
    auto d = base64_decode(text);
    if (!d) return fail("the public key is neither a minisign key file nor one encoded as base64");
    decoded = std::move(*d);
    text = decoded;
  }
  auto ls = lines(text);
  if (ls.size() < 2 || !ls[0].starts_with(kUntrusted)) return fail("the public key file has no key line");
  auto raw = base64_decode(ls[1]);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which fixes the offsets 2 and 10
  // below.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return fail("the public key line is not a minisign Ed25519 key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  if (!util::text::is_valid_utf8(text)) return fail("the signature is not valid text");
  auto ls = lines(text);
  if (ls.size() < 4) return fail("the signature has fewer than four lines");
  if (!ls[0].starts_with(kUntrusted)) return fail("the signature does not start with an untrusted comment");
  auto raw = base64_decode(ls[1]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!raw || raw->size() != 74) return fail("the signature line is not valid base64 of a minisign signature");
  Signature sig;
  if (raw->compare(0, 2, "ED") == 0) sig.prehashed = true;
  else if (raw->compare(0, 2, "Ed") == 0) sig.prehashed = false;
  else return fail("the signature uses an unknown algorithm");
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  if (!ls[2].starts_with(kTrusted)) return fail("the signature has no trusted comment");
  sig.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
  auto global = base64_decode(ls[3]);
  if (!global || global->size() != 64) return fail("the global signature is not valid base64 of a signature");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Status verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  if (!sodium_ready()) return fail("the signature library could not start");
  // The id is not covered by a signature. Comparing it first only gives a clearer message; the
  // checks below decide.
  if (sig.key_id != key.key_id)
    return fail("the signature was made with another key (" + key_id_text(sig.key_id) + ", expected " +
                key_id_text(key.key_id) + ")");
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int rc;
  if (sig.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, bytes, data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), bytes, data.size(), key.key.data());
  }
  if (rc != 0) return fail("the signature does not verify against the public key");
  // The global signature covers the 64 signature bytes followed directly by the comment's text.
  // This ties the comment, and the version in it, to this one signature.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return fail("the trusted comment does not verify against the public key");
  return {};
}

std::optional<std::string> signed_version(std::string_view comment) {
  constexpr std::string_view kWord = "version:";
  size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
    size_t start = i;
    while (i < comment.size() && comment[i] != ' ' && comment[i] != '\t') ++i;
    std::string_view word = comment.substr(start, i - start);
    // The word has to begin with "version:" and have something after it, so "myversion:1" and a
    // bare "version:" are passed over and the search goes on.
    if (word.starts_with(kWord) && word.size() > kWord.size()) return std::string(word.substr(kWord.size()));
  }
  return std::nullopt;
}

}  // namespace kavro::updates::minisign
