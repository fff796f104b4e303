#pragma once
// The update code against a release server on loopback: a fake endpoint
// (cpp-httplib), a key pair and signatures made at test time, the page
// events as the page would get them, and the installer and quit recorded.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http_client.h"
#include "common/runtime.h"
#include "test_support/fake_service.h"
#include "test_support/run_task.h"
#include "update_signer.h"
#include "updates/update_commands.h"
#include "updates/updates.h"

namespace qn::test {

inline constexpr const char* kManifestPath = "/desktop/releases/channel-v1.json";

class UpdateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    app.updates = &updates;
    app.runtime = &runtime;
    app.obtain_updater = [this] {
      nlohmann::json settings = {{"endpoints", {server.origin() + kManifestPath}}, {"pubkey", signer.pubkey()}};
      return Updater::obtain(&settings, "0.2.5", UpdaterPlatform{"linux", "x86_64", "run"}, client, limits);
    };
    app.run_in_main_window = [this](std::string script) {
      // "...{detail:" DETAIL "}))"
      const auto at = script.find("{detail:");
      const std::string detail = script.substr(at + 8, script.size() - at - 8 - 3);
      std::lock_guard lock(mutex);
      scripts.push_back(script);
      events.push_back(nlohmann::json::parse(detail));
    };
    app.install = [this](std::string_view bytes) -> Status {
      std::lock_guard lock(mutex);
      installed.emplace_back(bytes);
      return install_result;
    };
    app.restart = [this] {
      std::lock_guard lock(mutex);
      ++restarts;
    };
    app.log = [this](std::string_view text) {
      std::lock_guard lock(mutex);
      logged.emplace_back(text);
      logged_at.push_back(std::chrono::steady_clock::now());
    };
    server.handle([this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
  }
  // Tasks still running (the periodic check) end before what they use.
  void TearDown() override { runtime.stop(); }

  // The manifest's text with "$ORIGIN", "$SIG" (a good signature of the
  // package) filled in.
  void publish(std::string manifest_text, int status = 200) {
    replace_all(manifest_text, "$ORIGIN", server.origin());
    replace_all(manifest_text, "$SIG", signer.sign(package));
    std::lock_guard lock(mutex);
    manifest = std::move(manifest_text);
    manifest_status = status;
  }

  // A manifest of the usual shape for version `version` whose package lies
  // at /pkg/installer.run.
  static std::string manifest_for(const std::string& version, const std::string& signature = "$SIG") {
    return R"({"version":")" + version + R"(","notes":"Fixes","pub_date":"2026-11-02T10:00:00Z",)"
           R"("platforms":{"linux-x86_64-run":{"url":"$ORIGIN/pkg/installer.run?token=secret","signature":")" +
           signature + R"("}}})";
  }

  Result<std::optional<UpdateInfo>> check() { return run_task(runtime, check_and_download(app)); }

  std::vector<std::string> stages() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) {
      out.push_back(e["stage"].get<std::string>() + (e["reason"].is_null() ? "" : "/" + e["reason"].get<std::string>()));
    }
    return out;
  }

  std::size_t package_requests() {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == "/pkg/installer.run" ? 1 : 0;
    return n;
  }

  static void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  }

  virtual void serve(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    if (req.path == kManifestPath) {
      res.status = manifest_status;
      if (manifest_status != 204) res.set_content(manifest, "application/json");
    } else if (auto it = files.find(req.path); it != files.end()) {
      res.set_content(it->second, "application/octet-stream");
    } else if (req.path == "/pkg/installer.run") {
      res.status = package_status;
      if (package_status == 200) res.set_content(package, "application/octet-stream");
    } else {
      res.status = 404;
    }
  }

  Runtime runtime;
  FakeService server;
  // After the server: its connections close before the server waits for them.
  HttpClient client = HttpClient::create().value();
  UpdateSigner signer;
  UpdaterLimits limits;
  Updates updates;
  UpdateApp app;

  std::mutex mutex;
  std::string package = "#!/bin/sh\necho installed\n" + std::string(3000, 'x');
  std::string manifest;
  int manifest_status = 200;
  int package_status = 200;
  std::map<std::string, std::string> files;  // further paths the server answers
  std::vector<std::string> scripts;
  std::vector<nlohmann::json> events;
  std::vector<std::string> installed;
  Status install_result;
  int restarts = 0;
  std::vector<std::string> logged;
  std::vector<std::chrono::steady_clock::time_point> logged_at;
};

}  // namespace qn::test
