#include "web_updates/channel_check.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/fd_write.h"
#include "common/json_write.h"
#include "web_updates/bundle_version.h"
#include "web_updates/channel.h"

namespace qn {

namespace {

using Download = std::variant<std::string, BundleOutcome>;

std::string status_text(int status) {
  std::string text = "HTTP status " + std::to_string(status);
  if (auto reason = http_reason_phrase(status); !reason.empty()) {
    text += " ";
    text += reason;
  }
  return text;
}

std::string refused_text(std::string_view version, std::string_view reason) {
  return "bundle " + std::string(version) + " refused: " + std::string(reason);
}

WebCheckResult refuse(Web& web, const std::string& version, const std::string& reason) {
  web.refuse(version, reason);
  return make_error(refused_text(version, reason));
}

WebCheckResult activate(Web& web, const std::string& version) {
  Status activated = web.activate(version);
  // Also after a failure: the unpacked folder is then no longer needed.
  web.prune();
  if (!activated) return activated.error().context("bundle " + version);
  return std::optional<std::string>(version);
}

// Back to the built-in copy: the downloaded bundle is no longer active.
WebCheckResult retire(Web& web) {
  Status activated = web.activate(std::nullopt);
  web.prune();
  if (!activated) return activated.error();
  return std::optional<std::string>();
}

// verify_bundle_task as one job of the blocking pool. The job hands back an
// outcome whatever happens in it, so the awaiting task needs no handler of
// its own. The inputs stay in this frame and the job reaches them through a
// plain pointer: GCC 12 destroys a lambda temporary of a co_await twice
// (PR 101367), which is harmless only when the lambda owns nothing.
Task<BundleOutcome> verify_on_blocking_pool(Runtime& runtime, std::filesystem::path root, Channel channel,
                                            std::string archive, std::string key) {
  struct Inputs {
    std::filesystem::path root;
    Channel channel;
    std::string archive;
    std::string key;
  };
  Inputs inputs{std::move(root), std::move(channel), std::move(archive), std::move(key)};
  Inputs* in = &inputs;
  co_return co_await runtime.blocking([in]() -> BundleOutcome {
    try {
      return verify_bundle_task(std::move(in->root), std::move(in->channel), std::move(in->archive),
                                std::move(in->key));
    } catch (const std::exception& e) {
      return BundleOutcome::retry(std::string("the unpack job ended without an outcome: ") + e.what());
    }
  });
}

// C1 to C16: everything but the single flight and the event.
Task<WebCheckResult> check_proper(const WebCheckEnv& env) {
  Web& web = *env.web;
  if (!web.root()) co_return make_error("no app data folder");
  const std::filesystem::path root = *web.root();

  auto channel_address = channel_url(env.default_channel_url);
  if (!channel_address) co_return channel_address.error();
  auto client = bundle_http_client(env.request_timeout, env.ca_file);
  if (!client) co_return client.error();

  HttpRequest request;
  request.url = channel_address->href();
  request.headers = {{"Cache-Control", "no-cache"}};
  request.options = bundle_request_options();
  request.options.total_timeout = env.request_timeout;
  // A channel record is a few hundred bytes; a server that sends more is
  // not publishing one.
  request.options.max_body_bytes = 1024 * 1024;
  // A failure once the head has come is one of reading the body: its text
  // stands alone, without the "channel: " of a request that failed.
  auto head_seen = std::make_shared<std::atomic<bool>>(false);
  request.options.accept_head = [head_seen](int, const HttpHeaders&) {
    head_seen->store(true);
    return true;
  };
  auto reply = co_await client->send(std::move(request));
  if (!reply) co_return head_seen->load() ? reply.error() : reply.error().context("channel");
  if (reply->status == 404) co_return std::optional<std::string>();
  if (reply->status >= 400 && reply->status <= 599) co_return make_error("channel: " + status_text(reply->status));
  if (reply->body_cut) co_return make_error("the channel document is larger than 1048576 bytes");
  auto channel = read_channel(reply->body);
  if (!channel) co_return channel.error().context("channel");
  const std::string version = channel->version;

  if (!is_valid_bundle_version(version)) co_return make_error("channel names an unknown version " + version);
  if (!desktop_satisfies(env.program_version, channel->min_desktop)) co_return std::optional<std::string>();
  if (!is_newer(version, web.builtin_version())) {
    co_return retire(web);
  }
  if (web.is_active_or_refused(version)) co_return std::optional<std::string>();

  const std::filesystem::path folder = root / version;
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) {
    auto bundle = Bundle::open(folder, version);
    if (!bundle) co_return refuse(web, version, bundle.error().text);
    co_return activate(web, version);
  }

  if (!env.updater_key) {
    co_return make_error("there is no updater key (plugins.updater.pubkey) in the program's configuration");
  }
  auto archive_url = Url::parse(channel->url, *channel_address);
  if (!archive_url) co_return archive_url.error().context("bundle address");
  if (archive_url->scheme() != "http" && archive_url->scheme() != "https") {
    co_return make_error("bundle address: the scheme " + archive_url->scheme() + " is not http or https");
  }

  HttpRequestOptions download_options = bundle_request_options();
  download_options.total_timeout = env.request_timeout;
  Download downloaded = co_await download_bundle(*client, *archive_url, channel->size, std::move(download_options));
  BundleOutcome outcome;
  if (std::holds_alternative<BundleOutcome>(downloaded)) {
    outcome = std::get<BundleOutcome>(std::move(downloaded));
  } else {
    outcome = co_await verify_on_blocking_pool(*env.runtime, root, std::move(*channel),
                                               std::get<std::string>(std::move(downloaded)), *env.updater_key);
  }
  switch (outcome.kind) {
    case BundleOutcome::Kind::refused: co_return refuse(web, version, outcome.text);
    case BundleOutcome::Kind::retry: co_return make_error("bundle " + version + ": " + outcome.text);
    case BundleOutcome::Kind::ok: break;
  }
  co_return activate(web, version);
}

}  // namespace

Task<Download> download_bundle(HttpClient client, Url url, std::uint64_t size, HttpRequestOptions options) {
  if (size == 0 || size > kMaxBundleArchiveBytes) {
    co_return BundleOutcome::refused("size " + std::to_string(size) + " is out of range");
  }
  HttpRequest request;
  request.url = url.href();
  request.options = std::move(options);
  // Stop reading as soon as the body passes the announced size, and look at
  // Content-Length before any of the body is read.
  request.options.max_body_bytes = size;
  auto stated = std::make_shared<std::optional<std::string>>();
  request.options.accept_head = [stated, size](int status, const HttpHeaders& headers) {
    if (status >= 400 && status <= 599) return false;
    const std::string* length = find_header(headers, "content-length");
    if (length != nullptr && find_header(headers, "content-encoding") == nullptr) {
      if (*length != std::to_string(size)) {
        *stated = *length;
        return false;
      }
    }
    return true;
  };
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return BundleOutcome::retry(reply.error().text);
  if (reply->status >= 400 && reply->status <= 599) co_return BundleOutcome::retry(status_text(reply->status));
  if (*stated) {
    co_return BundleOutcome::retry("the file is " + **stated + " bytes, the channel says " + std::to_string(size));
  }
  if (reply->body_received != size) {
    co_return BundleOutcome::retry("got " + std::to_string(reply->body_received) + " bytes, the channel says " +
                                   std::to_string(size));
  }
  co_return std::move(reply->body);
}

std::string web_update_event_script(std::string_view version) {
  return "window.dispatchEvent(new CustomEvent('" + std::string(kWebUpdateEvent) + "',{detail:{\"stage\":\"ready\",\"version\":" +
         json::script_string_literal(version) + "}}))";
}

void notify_ready(const WebCheckEnv& env, std::string_view version) {
  if (env.run_in_main_page) env.run_in_main_page(web_update_event_script(version));
}

Task<WebCheckResult> check_web_bundle(WebCheckEnv env) {
  if (!env.web->try_begin_check()) co_return std::optional<std::string>();
  // Clears the flag however the check ends, a task that dies included.
  struct EndCheck {
    Web* web;
    ~EndCheck() { web->end_check(); }
  };
  WebCheckResult result = make_error("the check ended without a result");
  {
    EndCheck end{env.web.get()};
    result = co_await check_proper(env);
  }
  if (result && *result) notify_ready(env, **result);
  co_return result;
}

Task<Result<WebStatus>> web_check(WebCheckEnv env) {
  auto result = co_await check_web_bundle(env);
  if (!result) co_return result.error();
  co_return env.web->status();
}

Task<void> web_update_task(WebCheckEnv env, std::chrono::milliseconds first_wait, std::chrono::milliseconds period) {
  co_await Runtime::sleep(first_wait);
  while (true) {
    auto result = co_await check_web_bundle(env);
    if (!result) (void)write_all(2, "[web] " + result.error().text + "\n");
    co_await Runtime::sleep(period);
  }
}

}  // namespace qn
