#pragma once
// The program's updater: asks the update endpoint for its manifest, picks
// this build's package, downloads it and checks its minisign signature with
// the configured key. Requests go through the program's one HTTP engine.
//
// Usage:
//   auto updater = qn::Updater::obtain(config.plugin("updater"), "0.2.5", this_platform(), client);
//   if (!updater) return updater.error();                 // "Updater does not have any endpoints set."
//   auto found = co_await updater->check();               // an update, none, or an error
//   auto bytes = co_await updater->download(**found);     // verified package bytes

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/http_client.h"
#include "common/runtime.h"
#include "common/semver.h"
#include "updates/release_manifest.h"

namespace qn {

// What the platform keys and endpoint variables are made of.
struct UpdaterPlatform {
  std::string target;          // "linux"
  std::string arch;            // "x86_64", "aarch64", ...
  std::string installer_kind;  // the kind this build was packaged as; empty when none is known
};

// This build: target "linux", the architecture it was compiled for, and
// the installer kind recorded by the build.
UpdaterPlatform this_platform();

// Time-outs and size caps of the two requests. A server that never ends a
// body must not hold a task or the memory for ever.
struct UpdaterLimits {
  std::chrono::milliseconds manifest_timeout{60'000};
  std::uint64_t manifest_max_bytes = 1024 * 1024;
  std::chrono::milliseconds package_timeout{3'600'000};
  std::uint64_t package_max_bytes = std::uint64_t{512} * 1024 * 1024;
  int max_redirects = 10;
};

class Updater {
 public:
  // From the configuration's "updater" entry (`endpoints`, `pubkey`).
  // Fails with "Updater does not have any endpoints set." when it lists no
  // endpoint.
  static Result<Updater> obtain(const nlohmann::json* settings, std::string_view current_version,
                                UpdaterPlatform platform, HttpClient client, UpdaterLimits limits = {});

  // Asks the endpoints in turn. None: no newer release (or the endpoint
  // answered 204).
  [[nodiscard]] Task<Result<std::optional<ReleaseUpdate>>> check() const;

  // The package bytes, only once their signature was verified.
  [[nodiscard]] Task<Result<std::string>> download(ReleaseUpdate update) const;

  // The signature check of download(), again: the update's signature over
  // the bytes, with the configured key, and the version binding.
  [[nodiscard]] Status verify(const ReleaseUpdate& update, std::string_view bytes) const;

  [[nodiscard]] const std::vector<std::string>& platform_keys() const { return keys_; }

 private:
  Updater() = default;

  std::vector<std::string> endpoints_;
  std::string pubkey_;
  std::string current_text_;
  SemVer current_;
  UpdaterPlatform platform_;
  std::vector<std::string> keys_;
  std::optional<HttpClient> client_;  // always set once obtained
  UpdaterLimits limits_;
  std::string user_agent_;
};

// Whether a package may be fetched from this address: https, or http to a
// loopback host (for tests).
Status check_package_address(std::string_view url);

}  // namespace qn
