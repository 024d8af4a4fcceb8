/*
 * Carries an update from manifest to verified package bytes. check fetches the manifest and
 * validates it step by step into an UpdateHandle, which download then takes to fetch the package
 * and pass it through verify_package before returning it. The outcomes are kept apart: an empty
 * optional means nothing newer is offered, while a failure carries a kind that tells a failed
 * request from a bad manifest, a missing platform or a bad signature. Settings come in with each
 * call, and nothing is remembered between calls.
 */
#include "updates/updater.h"

#include <curl/curl.h>

#include <memory>

#include "updates/http.h"
#include "updates/minisign.h"
#include "updates/version.h"

namespace kavro::updates {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

std::string user_agent(const UpdaterSettings& s) { return "kavro/" + s.current_version; }

UpdaterFailure not_a_list(std::string why) { return updater_failure(FailureKind::kNotAnUpdateList, std::move(why)); }

// With no flags set, libcurl refuses text that has no scheme, so a relative path in the manifest
// does not pass. A failed handle allocation also counts as no URL.
bool is_url(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  return u && curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
}

}  // namespace

std::string platform_key(std::string_view architecture) { return "linux-" + std::string(architecture); }

Attempt<std::optional<UpdateHandle>> check(const UpdaterSettings& settings) {
  http::Request req;
  req.url = settings.endpoint;
  req.user_agent = user_agent(settings);
  req.ca_file = settings.ca_file;
  req.no_proxy = settings.no_proxy;
  req.total_limit = settings.manifest_limit;
  req.connect_limit = settings.manifest_limit;
  auto answer = http::get(req);
  if (!answer.ok()) return updater_failure(FailureKind::kRequest, answer.error());
  // 204 has to be handled before the range test below, which would let it through to the JSON
  // parser with no manifest to read.
  if (answer->status == 204) return std::optional<UpdateHandle>();
  if (answer->status < 200 || answer->status > 299)
    return not_a_list("the update server answered with status " + std::to_string(answer->status));

  // The false turns exceptions off, so malformed text comes back as a discarded value and is
  // reported as a failure like the other manifest errors.
  Json manifest = Json::parse(answer->body, nullptr, false);
  if (manifest.is_discarded()) return not_a_list("the manifest is not valid JSON");
  if (!manifest.is_object()) return not_a_list("the manifest is not a JSON object");
  auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string()) return not_a_list("the manifest has no version");
  auto offered = parse_semver(version->get<std::string>());
  if (!offered) return not_a_list("the manifest's version is not a semantic version");
  auto current = parse_semver(settings.current_version);
  // This text comes from the settings and not from the server, hence a kind other than
  // kNotAnUpdateList.
  if (!current) return updater_failure(FailureKind::kOther, "the running version is not a semantic version");
  // An equal or older version ends here, before the platforms are looked at, so a manifest without
  // this platform's entry is an error only when it offers something newer.
  if (compare(*offered, *current) <= 0) return std::optional<UpdateHandle>();

  const std::string key = platform_key();
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) return not_a_list("the manifest has no platforms");
  auto entry = platforms->find(key);
  // A well-formed manifest may simply not serve this architecture, so this gets its own failure
  // kind.
  if (entry == platforms->end())
    return updater_failure(FailureKind::kNoPlatform, "the manifest has no entry for " + key);
  if (!entry->is_object()) return not_a_list("the manifest's " + key + " entry is not an object");
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || !is_url(url->get<std::string>()))
    return not_a_list("the manifest's " + key + " entry has no valid url");
  if (signature == entry->end() || !signature->is_string())
    return not_a_list("the manifest's " + key + " entry has no signature");

  UpdateHandle update;
  update.version = version->get<std::string>();
  if (auto notes = manifest.find("notes"); notes != manifest.end() && notes->is_string())
    update.notes = notes->get<std::string>();
  update.url = url->get<std::string>();
  update.signature = signature->get<std::string>();
  // The move comes last because version, url and signature are iterators into this manifest; their
  // strings must be copied out first.
  update.manifest = std::move(manifest);
  return std::optional<UpdateHandle>(std::move(update));
}

// Works from the outside in: the key, the base64 layer, the signature file's structure, the
// package bytes and last the signed version. The trusted comment is consulted only after verify
// has succeeded.
Attempt<Done> verify_package(const UpdaterSettings& settings, const UpdateHandle& update, std::string_view package) {
  auto fail_sig = [](std::string why) { return updater_failure(FailureKind::kSignature, std::move(why)); };
  auto key = minisign::parse_public_key(settings.pubkey);
  if (!key.ok()) return fail_sig(key.error());
  auto text = minisign::base64_decode(update.signature);
  if (!text) return fail_sig("the signature is not valid base64");
  auto sig = minisign::parse_signature(*text);
  if (!sig.ok()) return fail_sig(sig.error());
  if (auto v = minisign::verify(*key, *sig, package); !v.ok()) return fail_sig(v.error());
  if (settings.require_signed_version) {
    auto signed_for = minisign::signed_version(sig->trusted_comment);
    if (!signed_for) return fail_sig("the signature names no version");
    // The match is on the exact text, not on precedence, so "1.2.3+a" does not pass for "1.2.3".
    // It ties the package to the version the manifest announced, so an older signed package cannot
    // be offered under a newer number.
    if (*signed_for != update.version)
      return fail_sig("the signature is for version " + *signed_for + ", not " + update.version);
  }
  return Done{};
}

Attempt<std::string> download(const UpdaterSettings& settings, const UpdateHandle& update,
                              const std::function<void(size_t, std::optional<uint64_t>)>& on_chunk) {
  http::Request req;
  req.url = update.url;
  req.user_agent = user_agent(settings);
  req.ca_file = settings.ca_file;
  req.no_proxy = settings.no_proxy;
  // No limit on the whole download: a large package on a slow line takes as
  // long as it takes, as long as it keeps coming.
  req.connect_limit = std::chrono::seconds(30);
  // Together with the next line this ends a stalled transfer: one that averages under 1 byte per
  // second for 60 seconds.
  req.low_speed_bytes = 1;
  req.low_speed_time = std::chrono::seconds(60);
  req.on_chunk = on_chunk;
  auto answer = http::get(req);
  if (!answer.ok()) return updater_failure(FailureKind::kRequest, answer.error());
  if (answer->status < 200 || answer->status > 299)
    return updater_failure(FailureKind::kRequest,
                           "the package download answered with status " + std::to_string(answer->status));
  // on_chunk has already reported the pieces by now, so full progress does not mean an accepted
  // package. The bytes leave this function only after this check.
  auto verified = verify_package(settings, update, answer->body);
  if (!verified.ok()) return verified.failure();
  return std::move(answer->body);
}

Attempt<fs::path> running_program_dir(util::env::Env& env) {
  fs::path exe;
  if (auto ec = env.read_symlink("/proc/self/exe", exe)) return updater_failure(FailureKind::kOther, "could not find the running program: " + ec.message());
  return exe.parent_path();
}

}  // namespace kavro::updates
