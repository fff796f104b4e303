#pragma once
// The web channel check: reads the channel, downloads the bundle it names
// when that bundle is for this program, newer than the built-in copy and
// neither active nor refused, has it verified and unpacked on the blocking
// pool, makes it the active bundle and tells the page. Checks are
// single-flight; the periodic task runs one 10 s after start and then 3
// hours after the end of each.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/error.h"
#include "common/http_client.h"
#include "common/runtime.h"
#include "common/semver.h"
#include "common/url.h"
#include "web_updates/bundle_unpack.h"
#include "web_updates/web.h"

namespace qn {

inline constexpr std::string_view kWebUpdateEvent = "qn:desktop-web-update";
inline constexpr std::uint64_t kMaxBundleArchiveBytes = 104'857'600;

// What a check reaches of the program. Copies share the state.
struct WebCheckEnv {
  std::shared_ptr<Web> web;
  Runtime* runtime = nullptr;          // its blocking pool runs the unpack
  SemVer program_version;
  std::optional<std::string> updater_key;  // the updater entry's "pubkey", when it is a string
  std::string default_channel_url;
  // Evaluates a script in window "main" when it exists; nothing otherwise.
  // Called from runtime threads: it must hand the work to the main thread.
  std::function<void(std::string script)> run_in_main_page;
  // Extra trust anchors for the requests (tests with a private CA).
  std::string ca_file;
  // Whole-request time-out of the channel request and the download.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(600);
};

// A version: the check has just made it active. None: nothing to do.
using WebCheckResult = Result<std::optional<std::string>>;

Task<WebCheckResult> check_web_bundle(WebCheckEnv env);

// The archive's bytes, or why not (refused for good, or to be retried).
Task<std::variant<std::string, BundleOutcome>> download_bundle(HttpClient client, Url url, std::uint64_t size,
                                                               HttpRequestOptions options = bundle_request_options());

// The page event for a newly active version.
std::string web_update_event_script(std::string_view version);
void notify_ready(const WebCheckEnv& env, std::string_view version);

// The IPC command: the status after a check, or the check's error text.
Task<Result<WebStatus>> web_check(WebCheckEnv env);

// Never ends. A failed check writes "[web] <text>" to standard error.
Task<void> web_update_task(WebCheckEnv env, std::chrono::milliseconds first_wait = std::chrono::seconds(10),
                           std::chrono::milliseconds period = std::chrono::seconds(10'800));

}  // namespace qn
