/*
 * Holds the source tree's config/kavro.json against the parser and against the values the program
 * relies on. The first tests parse it as it stands and compare settings, permissions, policy text
 * and updater key, so a change to that file may need a matching change here. The last test damages
 * copies of it, one setting at a time, and expects each to be refused.
 */
#include "shell/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "shell/shell.h"
#include "support/paths.h"

namespace kavro::shell {
namespace {

// Each character adds six bits, and a byte is taken off once eight are there. "TQ==" brings 19 and
// 16, the bits 010011 010000: the first eight make "M", and the four left over are dropped at the
// "=".
std::string base64_decode(std::string_view in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char ch : in) {
    if (ch == '=') break;
    auto v = alphabet.find(ch);
    // The marker text makes a bad key fail the caller's checks. A line break counts as a bad
    // character too.
    if (v == std::string::npos) return "(not base64)";
    // Old bits run off the top of the unsigned buffer, which is well defined; only the lowest ones
    // are read.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

std::string source_config() {
  // A file that cannot be opened gives empty text, which the parser then refuses.
  std::ifstream in(testing::source_dir() / "config/kavro.json");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AppConfig, ShippedConfigurationHoldsTheSettings) {
  auto c = parse_app_config(source_config());
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->product_name, "Kavro");
  EXPECT_EQ(c->version, "0.13.1");
  // The identifier stands both in the configuration and in the shell's constant; the two must
  // change together.
  EXPECT_EQ(c->identifier, kAppIdentifier);
  EXPECT_EQ(c->package_name, "kavro");
  ASSERT_EQ(c->windows.size(), 1u);
  const WindowConfig* w = c->window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title, "Kavro \u2014 People in your photos");
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(std::make_pair(w->width, w->height), std::make_pair(1280, 820));
  EXPECT_EQ(std::make_pair(w->min_width, w->min_height), std::make_pair(960, 620));
  EXPECT_TRUE(w->resizable);
  EXPECT_TRUE(w->drag_drop);
  EXPECT_TRUE(c->updater.require_signed_version);
}

TEST(AppConfig, GrantsOnlyWhatTheInterfaceUses) {
  auto c = parse_app_config(source_config());
  ASSERT_TRUE(c.ok());
  for (const char* p : {"events:listen", "events:unlisten", "dialogs:open", "dialogs:save"})
    EXPECT_TRUE(c->permits("main", p)) << p;
  // Several of these resemble granted names, such as "events:emit" beside "events:listen": holding
  // one permission of a group brings no other.
  for (const char* p : {"events:emit", "dialogs:message", "fs:read", "shell:open", "updater:check", "webview:devtools"})
    EXPECT_FALSE(c->permits("main", p)) << p;
  EXPECT_FALSE(c->permits("other", "dialogs:open"));
}

TEST(AppConfig, ProductionPolicyText) {
  auto c = parse_app_config(source_config());
  ASSERT_TRUE(c.ok());
  // Written with both forms of each custom scheme, the policy is the
  // 254-character text of web views that address schemes as local web
  // addresses; WebKitGTK has only the scheme form.
  std::string both = csp_text(c->csp, SchemeForms::kSchemeAndLocalhost);
  EXPECT_EQ(both.size(), 254u) << both;
  EXPECT_EQ(both,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: kavro-cache: http://kavro-cache.localhost; "
            "connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; "
            "form-action 'none'; frame-ancestors 'none'");
  // This form lacks the two web addresses, 29 and 21 characters with their leading spaces, so it
  // is 50 shorter than the text above.
  EXPECT_EQ(csp_text(c->csp, SchemeForms::kSchemeOnly),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: kavro-cache:; connect-src ipc:; object-src 'none'; base-uri 'none'; "
            "form-action 'none'; frame-ancestors 'none'");
}

TEST(AppConfig, UpdaterKeyIsAMinisignPublicKeyFile) {
  auto c = parse_app_config(source_config());
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->updater.pubkey.size(), 152u);
  std::string file = base64_decode(c->updater.pubkey);
  ASSERT_TRUE(file.starts_with("untrusted comment: minisign public key ")) << file;
  // The key is encoded twice: the outer layer holds a two-line file, whose second line is base64
  // again. Its line break has to go before decoding, as the decoder accepts none.
  std::string key_line = file.substr(file.find('\n') + 1);
  ASSERT_TRUE(key_line.ends_with("\n"));
  key_line.pop_back();
  std::string key = base64_decode(key_line);
  // 2 + 8 + 32 bytes.
  EXPECT_EQ(key.size(), 42u);  // "Ed", the key id, the Ed25519 key
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(AppConfig, MalformedConfigurationsFail) {
  auto base = nlohmann::json::parse(source_config());
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> edit;
  };
  const Case cases[] = {
      {"no title", [](auto& j) { j["app"]["windows"][0].erase("title"); }},
      {"size as text", [](auto& j) { j["app"]["windows"][0]["width"] = "1280"; }},
      {"minimum above size", [](auto& j) { j["app"]["windows"][0]["minWidth"] = 2000; }},
      {"no windows", [](auto& j) { j["app"]["windows"] = nlohmann::json::array(); }},
      {"two windows main", [](auto& j) { j["app"]["windows"].push_back(j["app"]["windows"][0]); }},
      {"no policy", [](auto& j) { j["app"]["security"].erase("csp"); }},
      {"directive without sources", [](auto& j) { j["app"]["security"]["csp"][0] = {"default-src"}; }},
      {"no updater key", [](auto& j) { j["plugins"]["updater"].erase("pubkey"); }},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy, so its refusal comes from that one edit and not from an
    // earlier one.
    auto j = base;
    c.edit(j);
    EXPECT_FALSE(parse_app_config(j.dump()).ok()) << c.what;
  }
  // The first text is no JSON at all; the second is valid JSON whose root is not an object.
  EXPECT_FALSE(parse_app_config("{not json").ok());
  EXPECT_FALSE(parse_app_config("[]").ok());
}

}  // namespace
}  // namespace kavro::shell
