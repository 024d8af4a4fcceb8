/*
 * Tests the minisign parsers and verify() with keys and signatures that the update fixtures make
 * for each test, then the text helpers with fixed strings. The refusal tests start from a valid
 * signature and change one thing at a time, so that a particular check has to catch it. The last
 * test reads the application's own configuration and ties its key to a known id.
 */
#include "updates/minisign.h"

#include <gtest/gtest.h>

#include "support/paths.h"
#include "support/temp_dir.h"
#include "support/update_fixtures.h"

namespace kavro::updates::minisign {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Each test gets two key pairs, so that a signature can be checked against the wrong one, and a
// file with the same bytes as data_: the file is signed, the string is verified.
class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = testing::make_signing_key(t_ / "keys", "maker");
    other_ = testing::make_signing_key(t_ / "keys", "other");
    write_file(t_ / "data", data_);
  }
  // A parse failure is recorded but does not stop the test; it continues with an empty Signature,
  // so later expectations may fail as well.
  Signature signature_of(const std::string& text) {
    auto s = parse_signature(text);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
    return s.ok() ? *s : Signature{};
  }
  PublicKey public_key(const testing::SigningKey& k) {
    auto p = parse_public_key(k.config_pubkey());
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error());
    return p.ok() ? *p : PublicKey{};
  }

  TempDir t_;
  testing::SigningKey key_, other_;
  // The length is needed because of the zero byte in the middle: 13 + 1 + 11 = 25. Without it the
  // string would end after "package bytes".
  std::string data_ = std::string("package bytes\0with a zero", 25);
};

TEST_F(Minisign, VerifiesWhatMinisignSigned) {
  // Covers both algorithms: the legacy form signs the data itself, the other its digest.
  for (bool legacy : {false, true}) {
    auto sig = signature_of(testing::sign_file(key_, t_ / "data", "timestamp:1 version:0.14.0", legacy));
    EXPECT_EQ(sig.prehashed, !legacy);
    EXPECT_EQ(sig.trusted_comment, "timestamp:1 version:0.14.0");
    EXPECT_TRUE(verify(public_key(key_), sig, data_).ok()) << legacy;
  }
}

TEST_F(Minisign, KeyIdIsPrintedAsMinisignPrintsIt) {
  std::string pub = read_file(key_.public_file);
  // "public key " has 11 characters, so this is where the id starts in the file's comment line.
  size_t at = pub.find("public key ") + 11;
  auto id = pub.substr(at, pub.find('\n') - at);
  EXPECT_EQ(key_id_text(public_key(key_).key_id), id);
  // Both forms of the public key: the file's text and its base64.
  auto plain = parse_public_key(pub);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->key, public_key(key_).key);
  EXPECT_EQ(key_id_text({0x56, 0x04, 0x3f, 0x3a, 0xf2, 0x44, 0xc1, 0x09}), "9C144F23A3F0456");
  EXPECT_EQ(key_id_text({}), "0");
}

TEST_F(Minisign, RefusesOtherDataAnotherKeyAndAnEditedComment) {
  std::string text = testing::sign_file(key_, t_ / "data", "timestamp:1 version:0.14.0");
  auto sig = signature_of(text);
  auto changed = data_;
  // One flipped bit leaves the length and the key id as they were, so only the signature check can
  // notice.
  changed[3] ^= 1;
  auto r = verify(public_key(key_), sig, changed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the signature does not verify against the public key");

  r = verify(public_key(other_), sig, data_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("another key"), std::string::npos) << r.error();

  // Another key's bytes under this key's id still fail.
  PublicKey forged = public_key(other_);
  // With matching ids the early comparison in verify() passes, and the refusal has to come from
  // the cryptographic check.
  forged.key_id = public_key(key_).key_id;
  EXPECT_FALSE(verify(forged, sig, data_).ok());

  auto edited = text;
  // Both versions have 14 characters. The data and its signature stay valid, so the error must
  // come from the second check, the one over the comment.
  edited.replace(edited.find("version:0.14.0"), 14, "version:0.15.0");
  r = verify(public_key(key_), signature_of(edited), data_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the trusted comment does not verify against the public key");
}

TEST_F(Minisign, RefusesMalformedSignatureFiles) {
  std::string text = testing::sign_file(key_, t_ / "data", "version:0.14.0");
  // Returns line n of the signature file, counted from zero: 1 is the signature, 3 the global
  // signature.
  auto line = [&](int n) {
    size_t at = 0;
    for (int i = 0; i < n; ++i) at = text.find('\n', at) + 1;
    return text.substr(at, text.find('\n', at) - at);
  };
  // In order: no text, too few lines, a wrong first comment, a stray character after the base64, a
  // signature of 71 bytes instead of 74 (four characters fewer), a wrong trusted comment, 74 bytes
  // where the global signature needs 64, and invalid UTF-8.
  const std::string cases[] = {
      "",
      "untrusted comment: x\n",
      "comment: x\n" + line(1) + "\ntrusted comment: a\n" + line(3) + "\n",
      "untrusted comment: x\n" + line(1) + "!\ntrusted comment: a\n" + line(3) + "\n",
      "untrusted comment: x\n" + line(1).substr(4) + "\ntrusted comment: a\n" + line(3) + "\n",
      "untrusted comment: x\n" + line(1) + "\ncomment: a\n" + line(3) + "\n",
      "untrusted comment: x\n" + line(1) + "\ntrusted comment: a\n" + line(1) + "\n",
      "untrusted comment: \xff\n" + line(1) + "\ntrusted comment: a\n" + line(3) + "\n",
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_signature(c).ok()) << c;
  // Windows line ends are read as well.
  std::string crlf;
  for (char ch : text) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  EXPECT_TRUE(verify(public_key(key_), signature_of(crlf), data_).ok());
}

TEST(MinisignText, SignedVersionIsTheVersionWord) {
  EXPECT_EQ(signed_version("timestamp:1\tfile:kavro.tar.gz version:0.14.0"), "0.14.0");
  EXPECT_EQ(signed_version("version:1.0.0-rc.1"), "1.0.0-rc.1");
  EXPECT_EQ(signed_version("version:1.0.0 version:2.0.0"), "1.0.0");
  EXPECT_FALSE(signed_version("timestamp:1 file:kavro.tar.gz"));
  EXPECT_FALSE(signed_version("version: 0.14.0"));
  EXPECT_FALSE(signed_version("myversion:0.14.0"));
  EXPECT_FALSE(signed_version(""));
}

TEST(MinisignText, Base64IsStrict) {
  EXPECT_EQ(base64_decode("aGVsbG8="), "hello");
  // The refused forms are missing padding, a space inside, a trailing newline, a character of the
  // URL alphabet and an empty text.
  EXPECT_FALSE(base64_decode("aGVsbG8"));
  EXPECT_FALSE(base64_decode("aGVs bG8="));
  EXPECT_FALSE(base64_decode("aGVsbG8=\n"));
  EXPECT_FALSE(base64_decode("aGVsbG8_"));
  EXPECT_FALSE(base64_decode(""));
  EXPECT_FALSE(parse_public_key("not a key").ok());
}

}  // namespace
}  // namespace kavro::updates::minisign

#include "shell/config.h"

namespace kavro::updates::minisign {
namespace {

// Pins the id of the key in config/kavro.json, so a change of that key has to be made here too. It
// also holds the configuration to requiring a signed version.
TEST(MinisignText, TheConfigurationsKeyIsAMinisignKey) {
  auto config = shell::parse_app_config(testing::read_file(testing::source_dir() / "config/kavro.json"));
  ASSERT_TRUE(config.ok());
  auto key = parse_public_key(config->updater.pubkey);
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key_id_text(key->key_id), "72884AD21DA23AFD");
  EXPECT_TRUE(config->updater.require_signed_version);
}

}  // namespace
}  // namespace kavro::updates::minisign
