/*
 * Finds a newer release and fetches its package. Updater::obtain validates the settings and fixes
 * the platform keys and limits; check asks the endpoints in turn for a manifest and returns the
 * chosen package, or nothing when the program is up to date. download takes that choice, follows
 * redirects itself and returns the bytes after their signature has passed. verify can be called on
 * its own to test bytes again later. check, download and verify are const and work from what
 * obtain stored.
 */
#include "updates/updater.h"

#include "common/json_read.h"
#include "common/url.h"
#include "updates/package_signature.h"

#ifndef QN_INSTALLER_KIND
#define QN_INSTALLER_KIND ""
#endif

namespace qn {
namespace {

// Names the architecture the program was compiled for, not that of the machine it runs on. The
// text becomes part of the platform keys, as in "linux-x86_64", so it has to match the spelling
// used in manifests.
std::string_view compiled_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// Other 3xx statuses, such as 304, are not followed and end the download as failed requests.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string status_text(int status) {
  const std::string_view reason = http_reason_phrase(status);
  return std::to_string(status) + " " + (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

}  // namespace

UpdaterPlatform this_platform() {
  return UpdaterPlatform{"linux", std::string(compiled_arch()), QN_INSTALLER_KIND};
}

Status check_package_address(std::string_view url) {
  auto parsed = Url::parse(url);
  if (!parsed) return parsed.error().context("invalid package address");
  if (parsed->scheme() == "https") return {};
  // Plain http is accepted for a loopback host, where the request does not leave the machine.
  if (parsed->scheme() == "http" && is_loopback_host(parsed->host())) return {};
  return make_error("the package address must be an https URL");
}

Result<Updater> Updater::obtain(const nlohmann::json* settings, std::string_view current_version,
                                UpdaterPlatform platform, HttpClient client, UpdaterLimits limits) {
  if (settings == nullptr || !settings->is_object()) return make_error("the updater has no settings");
  std::optional<std::vector<std::string>> endpoints;
  std::optional<std::string> pubkey;
  Status read = json::read_parsed_object(
      *settings, {json::field("endpoints", endpoints), json::field("pubkey", pubkey)}, "the updater settings");
  if (!read) return read.error().context("invalid updater settings");
  if (!endpoints || endpoints->empty()) return make_error("Updater does not have any endpoints set.");
  if (!pubkey) return make_error("invalid updater settings: missing field `pubkey`");
  // Parsed directly and not with parse_release_version, so leading "v"s are not removed from the
  // program's own version.
  auto current = SemVer::parse(current_version);
  if (!current) return current.error().context("invalid program version");

  Updater u;
  u.endpoints_ = std::move(*endpoints);
  u.pubkey_ = std::move(*pubkey);
  u.current_text_ = std::string(current_version);
  u.current_ = std::move(*current);
  // The keys are built before `platform` is moved from on the next line; the other way round they
  // could be built from emptied strings.
  u.keys_ = qn::platform_keys(platform.target, platform.arch, platform.installer_kind);
  u.platform_ = std::move(platform);
  u.client_.emplace(std::move(client));
  u.limits_ = limits;
  u.user_agent_ = "qn-varnolt-updater/" + u.current_text_;
  return u;
}

Task<Result<std::optional<ReleaseUpdate>>> Updater::check() const {
  const EndpointValues values{current_text_, platform_.target, platform_.arch,
                              platform_.installer_kind.empty() ? "unknown" : platform_.installer_kind};
  std::optional<Error> remembered;
  std::optional<ReleaseManifest> manifest;
  // A failed request or an unusable manifest is remembered and the next endpoint gets its turn. A
  // bad endpoint address, a cut body or malformed JSON ends the check at once.
  for (const std::string& endpoint : endpoints_) {
    auto url = Url::parse(expand_endpoint(endpoint, values));
    if (!url) co_return url.error();

    HttpRequest request;
    request.url = url->href();
    request.headers = {{"Accept", "application/json"}, {"User-Agent", user_agent_}};
    request.options.max_redirects = limits_.max_redirects;
    request.options.total_timeout = limits_.manifest_timeout;
    request.options.max_body_bytes = limits_.manifest_max_bytes;
    Result<HttpResponse> reply = co_await client_->send(std::move(request));
    if (!reply) {
      remembered = reply.error();
      continue;
    }
    // Leaves no error behind: if the first endpoint cannot be reached and the second answers 404,
    // the connection error is what gets reported, and if all answer 404, the general message
    // below.
    if (reply->status < 200 || reply->status > 299) continue;
    // 204 is a success status that carries no body, so it has to be caught before the body is
    // parsed. It means no update, and later endpoints are not asked.
    if (reply->status == 204) co_return std::optional<ReleaseUpdate>{};
    // Tested before parsing, since a cut manifest would otherwise show up as a misleading JSON
    // error.
    if (reply->body_cut) {
      co_return make_error("the update manifest is larger than " + std::to_string(limits_.manifest_max_bytes) +
                           " bytes");
    }
    auto parsed = json::parse(reply->body);
    if (!parsed) co_return parsed.error();
    auto read = read_release_manifest(*parsed);
    if (!read) {
      remembered = read.error();
      continue;
    }
    manifest = std::move(*read);
    // An earlier endpoint's error must not outlive a good manifest, or the test after the loop
    // would return it.
    remembered.reset();
    break;
  }
  if (remembered) co_return *remembered;
  if (!manifest) co_return make_error("Could not fetch a valid release JSON from the remote");
  // An equal or older release is no update. Build metadata counts, so 1.0.0+2 is offered to a
  // program at 1.0.0+1. The package is chosen after this, so a missing platform is no error for a
  // program that is up to date.
  if (compare_releases(manifest->version, current_) <= 0) co_return std::optional<ReleaseUpdate>{};
  auto update = choose_package(*manifest, keys_);
  if (!update) co_return update.error();
  co_return std::optional<ReleaseUpdate>(std::move(*update));
}

Task<Result<std::string>> Updater::download(ReleaseUpdate update) const {
  auto url = Url::parse(update.url);
  if (!url) co_return url.error().context("invalid package address");
  // Redirects are followed here, one by one, so that every address the
  // package comes from passes the same check.
  for (int hops = 0;; ++hops) {
    // Runs at the top of each round, before the request is sent, so a redirect from https to plain
    // http on another host is refused without contacting it.
    if (Status allowed = check_package_address(url->href()); !allowed) co_return allowed.error();
    HttpRequest request;
    request.url = url->href();
    request.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", user_agent_}};
    request.options.total_timeout = limits_.package_timeout;
    request.options.max_body_bytes = limits_.package_max_bytes;
    // Only a package is worth reading: error pages and redirects are not.
    request.options.accept_head = [](int status, const HttpHeaders&) { return status >= 200 && status <= 299; };
    Result<HttpResponse> reply = co_await client_->send(std::move(request));
    if (!reply) co_return reply.error();
    if (is_redirect(reply->status)) {
      const std::string* location = find_header(reply->headers, "location");
      if (location == nullptr) co_return make_error("`Download request failed with status: " + status_text(reply->status) + "`");
      // `hops` counts the redirects already followed: with a limit of 3, three are followed and
      // the fourth fails, and with 0 the first one does.
      if (hops >= limits_.max_redirects) co_return make_error("too many redirects");
      // The current address is the base, so a relative location such as "/files/a" stays on the
      // same host.
      auto next = Url::parse(*location, *url);
      if (!next) co_return next.error().context("invalid redirect address");
      url = std::move(next);
      continue;
    }
    if (reply->status < 200 || reply->status > 299) {
      co_return make_error("`Download request failed with status: " + status_text(reply->status) + "`");
    }
    // Reported by itself, as cut bytes would otherwise fail with a signature error that hides the
    // cause.
    if (reply->body_cut) {
      co_return make_error("the package is larger than " + std::to_string(limits_.package_max_bytes) + " bytes");
    }
    std::string bytes = std::move(reply->body);
    if (Status verified = verify(update, bytes); !verified) co_return verified.error();
    co_return bytes;
  }
}

// Needs no network and takes the key from the settings given to obtain, so update_install can
// repeat the check just before it installs.
Status Updater::verify(const ReleaseUpdate& update, std::string_view bytes) const {
  return verify_package_signature(bytes, update.signature, pubkey_, update.version);
}

}  // namespace qn
