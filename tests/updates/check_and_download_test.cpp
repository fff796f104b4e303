// check_and_download against a release server on loopback: the manifest
// exchange, the download and its verification, the events and the slot.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "test_support/http_peers.h"
#include "update_fixture.h"

namespace qn::test {
namespace {

using Stages = std::vector<std::string>;

class CheckAndDownload : public UpdateFixture {};

// One row: what the endpoint answers, and what the check gives.
struct ManifestCase {
  const char* name;
  // The rows write $ORIGIN and $SIG where the server's address and a signature belong.
  std::string manifest;
  int status;
  // The loop tells the kinds apart by a space: "none" and "0.2.5+1" have none, while each error
  // text has at least one.
  std::string result;  // "none", "0.2.6" (an update), or the start of the error text
  // Empty both for an error and for "none": in this table only an accepted newer version is
  // announced.
  Stages stages;
};

// The running version is 0.2.5, so 0.2.6 and 0.2.5+1 are updates, while 0.2.5, 0.2.4 and
// 0.2.5-rc.1 are not.
TEST_F(CheckAndDownload, ManifestsAndEndpointReplies) {
  // The two keys stand in the order they are tried, with the package kind first. A manifest that
  // has only a deb or a windows entry matches neither.
  const std::string fallback =
      "check failed: None of the fallback platforms `[\"linux-x86_64-run\", \"linux-x86_64\"]` were found in the "
      "response `platforms` object";
  // One valid platform entry, to be put after a platform key; the rows that use it close the two
  // outer objects themselves with "}}".
  const std::string entry = R"({"url":"$ORIGIN/pkg/installer.run","signature":"$SIG"})";
  const Stages ok = {"found", "ready"};
  const std::vector<ManifestCase> cases = {
      {"204", "", 204, "none", {}},
      {"404", "not here", 404, "check failed: Could not fetch a valid release JSON from the remote", {}},
      {"500", "{}", 500, "check failed: Could not fetch a valid release JSON from the remote", {}},
      {"not json", "<html>", 200, "check failed: ", {}},
      {"not an object", "[1]", 200, "check failed: invalid type: sequence", {}},
      {"platforms shape", manifest_for("0.2.6"), 200, "0.2.6", ok},
      {"leading v", manifest_for("vv0.2.6"), 200, "0.2.6", ok},
      {"name for version", R"({"name":"v0.2.6","platforms":{"linux-x86_64-run":)" + entry + "}}", 200, "0.2.6", ok},
      {"version and name", R"({"version":"0.2.6","name":"0.2.6","url":"$ORIGIN/pkg/installer.run","signature":"$SIG"})",
       200, "check failed: duplicate field `version`", {}},
      {"flat shape", R"({"version":"0.2.6","notes":null,"pub_date":null,"url":"$ORIGIN/pkg/installer.run","signature":"$SIG"})",
       200, "0.2.6", ok},
      {"missing version", R"({"url":"$ORIGIN/pkg/installer.run","signature":"$SIG"})", 200,
       "check failed: missing field `version`", {}},
      {"version not text", R"({"version":26,"url":"$ORIGIN/pkg/installer.run","signature":"$SIG"})", 200,
       "check failed: invalid type: integer `26`", {}},
      {"bad version", manifest_for("0.2.x"), 200, "check failed: ", {}},
      {"equal version, no entry", R"({"version":"0.2.5","platforms":{}})", 200, "none", {}},
      {"older version", manifest_for("0.2.4"), 200, "none", {}},
      {"pre-release of the same", manifest_for("0.2.5-rc.1"), 200, "none", {}},
      {"build metadata", manifest_for("0.2.5+1"), 200, "0.2.5+1", ok},
      {"bad date", R"({"version":"0.2.6","pub_date":"02.11.2026","platforms":{"linux-x86_64-run":)" + entry + "}}", 200,
       "check failed: invalid value for `pub_date`: ", {}},
      {"notes not text", R"({"version":"0.2.6","notes":3,"platforms":{"linux-x86_64-run":)" + entry + "}}", 200,
       "check failed: invalid type: integer `3`", {}},
      {"other kind only", R"({"version":"0.2.6","platforms":{"linux-x86_64-deb":)" + entry + "}}", 200, fallback, {}},
      {"other platform only", R"({"version":"0.2.6","platforms":{"windows-x86_64-nsis":)" + entry + "}}", 200, fallback, {}},
      {"kind preferred",
       R"({"version":"0.2.6","platforms":{"linux-x86_64":{"url":"$ORIGIN/missing","signature":"$SIG"},"linux-x86_64-run":)" +
           entry + "}}",
       200, "0.2.6", ok},
      {"without kind", R"({"version":"0.2.6","platforms":{"linux-x86_64":)" + entry + "}}", 200, "0.2.6", ok},
      {"top-level url ignored",
       R"({"version":"0.2.6","url":"$ORIGIN/missing","signature":"x","platforms":{"linux-x86_64-run":)" + entry + "}}",
       200, "0.2.6", ok},
      {"entry without signature", R"({"version":"0.2.6","platforms":{"linux-x86_64-run":{"url":"$ORIGIN/p"}}})", 200,
       "check failed: platform `linux-x86_64-run`: missing field `signature`", {}},
      {"entry url not a url", R"({"version":"0.2.6","platforms":{"linux-x86_64-run":{"url":"::","signature":"s"}}})",
       200, "check failed: platform `linux-x86_64-run`: invalid value for `url`", {}},
      {"flat without url", R"({"version":"0.2.6","signature":"$SIG"})", 200,
       "check failed: the `url` field was not set on the updater response", {}},
      {"flat without anything", R"({"version":"0.2.6"})", 200,
       "check failed: the `url` field was not set on the updater response", {}},
      {"flat without signature", R"({"version":"0.2.6","url":"$ORIGIN/pkg/installer.run"})", 200,
       "check failed: the `signature` field was not set on the updater response", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The slot has to be empty before each row: a pending update would be the answer, and the
    // row's manifest would never be requested.
    updates.take().value();
    {
      std::lock_guard lock(mutex);
      // Cleared for each row, so that stages() below reports this row's events alone.
      events.clear();
    }
    publish(c.manifest, c.status);
    auto result = check();
    if (c.result == "none") {
      // Finding nothing is a success with an empty optional: result says whether the check worked,
      // *result whether there is an update.
      ASSERT_TRUE(result) << result.error().text;
      EXPECT_FALSE(*result);
    } else if (c.result.find(' ') == std::string::npos) {
      ASSERT_TRUE(result) << result.error().text;
      ASSERT_TRUE(*result);
      EXPECT_EQ((*result)->version, c.result);
      // The slot must hold the same update that the check returned, since later checks are
      // answered from it.
      EXPECT_EQ(updates.info(), *result);
    } else {
      ASSERT_FALSE(result);
      // rfind with position 0 can match only at the start, so this is a prefix test. A row that
      // expects just "check failed: " accepts whatever detail follows.
      EXPECT_EQ(result.error().text.rfind(c.result, 0), 0u) << result.error().text;
      EXPECT_FALSE(updates.info());
    }
    EXPECT_EQ(stages(), c.stages);
  }
}

// The manifest says v0.2.6, but both the result's JSON and the event carry 0.2.6. The JSON puts
// version before notes, while the event's keys are sorted and include a reason that is null here.
TEST_F(CheckAndDownload, EventsCarryVersionAndNotesInSortedKeys) {
  publish(manifest_for("v0.2.6"));
  auto result = check();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(to_json(**result).dump(), R"({"version":"0.2.6","notes":"Fixes"})");
  // One script for each stage, found and then ready; the count is asserted because the next line
  // indexes into the list.
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0],
            "window.dispatchEvent(new CustomEvent('qn:desktop-update',{detail:"
            R"x({"notes":"Fixes","reason":null,"stage":"found","version":"0.2.6"}})))x");
  // The request named the updater and asked for JSON; the package for bytes.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].get_header_value("Accept"), "application/json");
  EXPECT_EQ(requests[0].get_header_value("User-Agent").rfind("qn-varnolt-updater/0.2.5", 0), 0u);
  EXPECT_EQ(requests[1].get_header_value("Accept"), "application/octet-stream");
}

// The first check leaves 0.2.6 in the slot. Although 0.2.9 is published afterwards, the second
// check still gives 0.2.6, the request count stays as it was, and the stages are those of the
// first check alone.
TEST_F(CheckAndDownload, PendingUpdateIsAnsweredWithoutRequestOrEvent) {
  publish(manifest_for("0.2.6"));
  ASSERT_TRUE(check());
  const auto requests = server.count();
  publish(manifest_for("0.2.9"));
  auto again = check();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->version, "0.2.6");
  EXPECT_EQ(server.count(), requests);
  EXPECT_EQ(stages(), (Stages{"found", "ready"}));
}

// One row: a release whose package download or signature goes wrong.
TEST_F(CheckAndDownload, DownloadAndVerificationFailures) {
  // Its signatures are well formed but made with a key other than the one the updater is given.
  UpdateSigner other;
  struct Case {
    const char* name;
    std::function<std::string()> manifest;
    std::string error;
    int package_status = 200;
  } cases[] = {
      {"package 404", [&] { return manifest_for("0.2.6"); },
       "download failed: `Download request failed with status: 404 Not Found`", 404},
      {"package 599", [&] { return manifest_for("0.2.6"); },
       "download failed: `Download request failed with status: 599 <unknown status code>`", 599},
      {"another key", [&] { return manifest_for("0.2.6", other.sign(package)); },
       "download failed: The signature was created with a different key than the one provided"},
      {"signed other bytes", [&] { return manifest_for("0.2.6", signer.sign(package + "!")); },
       "download failed: The signature verification failed"},
      {"bound to another version",
       [&] { return manifest_for("0.2.6", signer.sign(package, "timestamp:1\tversion:0.2.7")); },
       "download failed: The update was signed for version 0.2.7 but the update endpoint announced version 0.2.6. "
       "The endpoint response may have been tampered with to force installing a different release."},
      {"signature not base64", [&] { return manifest_for("0.2.6", "not*base64"); },
       "download failed: the signature is not padded standard base64"},
      {"signature of no text", [&] { return manifest_for("0.2.6", "//79"); },
       "download failed: the signature `//79` does not decode to text"},
      {"signature not minisign", [&] { return manifest_for("0.2.6", "aGVsbG8="); },
       "download failed: Invalid encoding in minisign data"},
      {"plain http elsewhere",
       [&] {
         return R"({"version":"0.2.6","platforms":{"linux-x86_64-run":{"url":"http://updates.example/p","signature":"s"}}})";
       },
       "download failed: the package address must be an https URL"},
      {"plain http to a name that only begins like loopback",
       [&] {
         return R"({"version":"0.2.6","platforms":{"linux-x86_64-run":{"url":"http://127.0.0.1.updates.example/p","signature":"s"}}})";
       },
       "download failed: the package address must be an https URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      events.clear();
      // Set anew for each row, so that a 404 or 599 does not carry over to the rows after it,
      // which rely on 200.
      package_status = c.package_status;
    }
    publish(c.manifest());
    auto result = check();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text.rfind(c.error, 0), 0u) << result.error().text;
    // The found event goes out before the download begins, so each of these failures shows up as a
    // second event.
    EXPECT_EQ(stages(), (Stages{"found", "failed/download"}));
    // A failed download leaves the slot empty, which is also why this loop, unlike the one over
    // the manifests, need not call take() between rows.
    EXPECT_FALSE(updates.info());
    // The failure names no address, let alone its query.
    EXPECT_EQ(result.error().text.find("token="), std::string::npos);
  }
}

// Covers prehashed and legacy signatures. Their trusted comment has no version field, so it binds
// the package to no particular release and is accepted for 0.2.6.
TEST_F(CheckAndDownload, SignaturesOfEitherKindAndUnboundCommentsAreAccepted) {
  for (const bool legacy : {false, true}) {
    // Without this the second round would be answered from the slot, and the legacy signature
    // would never be checked.
    updates.take().value();
    publish(manifest_for("0.2.6", signer.sign(package, "no version here", legacy)));
    auto result = check();
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_TRUE(*result);
  }
}

TEST_F(CheckAndDownload, RedirectsAreFollowedButTheAddressRuleHoldsForEachHop) {
  // Adds three redirecting paths in front of the fixture's own answers; the manifest and the
  // package still come from serve().
  server.handle([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/old.json") {
      res.set_redirect(std::string(kManifestPath));
    } else if (req.path == "/pkg/moved") {
      res.set_redirect("/pkg/installer.run", 302);
    } else if (req.path == "/pkg/away") {
      // The address in the manifest is on loopback and passes the rule; the check fails only if
      // the rule is also applied to the target of the redirect.
      res.set_redirect("http://updates.example/p", 302);
    } else {
      serve(req, res);
    }
  });
  // The updater is built here because its endpoint must be /old.json, which makes the manifest
  // request go through a redirect too.
  app.obtain_updater = [this] {
    nlohmann::json settings = {{"endpoints", {server.origin() + "/old.json"}}, {"pubkey", signer.pubkey()}};
    return Updater::obtain(&settings, "0.2.5", UpdaterPlatform{"linux", "x86_64", "run"}, client, limits);
  };
  std::string moved = manifest_for("0.2.6");
  // Only the address changes. The signature covers the package's bytes, and /pkg/moved leads to
  // the same package, so it still verifies.
  replace_all(moved, "/pkg/installer.run?token=secret", "/pkg/moved");
  publish(moved);
  auto result = check();
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_TRUE(*result);

  // Empties the slot that the first half filled; otherwise the next check would return 0.2.6
  // without trying the second redirect.
  updates.take().value();
  std::string away = manifest_for("0.2.6");
  replace_all(away, "/pkg/installer.run?token=secret", "/pkg/away");
  publish(away);
  result = check();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "download failed: the package address must be an https URL");
}

TEST_F(CheckAndDownload, ServersThatNeverEndAreCutOff) {
  // A manifest body without end, and one that never comes.
  RawServer endless([](int fd, const std::string&) {
    // There is no Content-Length, so the client cannot refuse the body from its headers and has to
    // count the bytes as they arrive.
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"version\":\"0.2.6\",\"notes\":\"");
    const std::string chunk(16 * 1024, 'a');
    // Up to 10,000 chunks of 16 KiB are about 164 MB, far beyond the 64 KiB cap set below. The
    // loop ends early once the client has closed the connection.
    for (int i = 0; i < 10'000; ++i) {
      // MSG_NOSIGNAL makes a send to a closed connection return an error; without it SIGPIPE could
      // end the whole test program.
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
    }
  });
  RawServer stalling([](int fd, const std::string&) {
    // Promises 100 bytes and sends one, so the size cap never applies and only the timeout can end
    // the wait.
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{");
    hold_until_closed(fd);
  });
  // Four chunks of 16 KiB plus the opening text already exceed this cap.
  limits.manifest_max_bytes = 64 * 1024;
  limits.manifest_timeout = std::chrono::milliseconds(700);
  for (const RawServer* peer : {&endless, &stalling}) {
    // Replaced for each peer. The limits are read when the function is called, so the values set
    // above apply.
    app.obtain_updater = [this, peer] {
      nlohmann::json settings = {{"endpoints", {peer->origin() + kManifestPath}}, {"pubkey", signer.pubkey()}};
      return Updater::obtain(&settings, "0.2.5", UpdaterPlatform{"linux", "x86_64", "run"}, client, limits);
    };
    const auto start = std::chrono::steady_clock::now();
    auto result = check();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text.rfind("check failed: ", 0), 0u) << result.error().text;
    // Wide compared with the 700 ms timeout, so that a slow machine does not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  // Neither peer ever delivered a whole manifest, so no version was found and nothing was
  // announced.
  EXPECT_TRUE(stages().empty());
}

TEST_F(CheckAndDownload, PackageLargerThanTheCapIsAbandoned) {
  // The fixture's package must be longer than this for the test to work, and the error text
  // repeats the number.
  limits.package_max_bytes = 1000;
  publish(manifest_for("0.2.6"));
  auto result = check();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "download failed: the package is larger than 1000 bytes");
}

TEST_F(CheckAndDownload, UpdaterWithoutEndpoints) {
  // The settings are well formed apart from the empty list. The error comes without the "check
  // failed: " prefix, and the server sees no request at all.
  app.obtain_updater = [this] {
    nlohmann::json settings = {{"endpoints", nlohmann::json::array()}, {"pubkey", signer.pubkey()}};
    return Updater::obtain(&settings, "0.2.5", UpdaterPlatform{"linux", "x86_64", "run"}, client, limits);
  };
  auto result = check();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Updater does not have any endpoints set.");
  EXPECT_EQ(server.count(), 0u);
}

TEST_F(CheckAndDownload, WithoutWindowTheSameHappensSilently) {
  // With no function to run scripts in a window, the events have nowhere to go, but the download
  // must still end with the update in the slot.
  app.run_in_main_window = nullptr;
  publish(manifest_for("0.2.6"));
  auto result = check();
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE(updates.info());
}

TEST_F(CheckAndDownload, ChecksAtOnceShareOneDownload) {
  publish(manifest_for("0.2.6"));
  // The package answer waits until the two later checks have joined the
  // first; each of them would otherwise hold a package of its own.
  server.handle([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/pkg/installer.run") {
      // Gives up after 1000 waits of 5 ms, about 5 seconds, so that checks which fail to join make
      // the test go on to its counts instead of hanging.
      for (int i = 0; i < 1000 && updates.flight().waiting() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    serve(req, res);
  });
  std::vector<std::promise<CheckResult>> done(3);
  for (auto& p : done) {
    // The lambda captures nothing on purpose. A coroutine keeps its parameters in its own frame,
    // but captures would stay in the lambda object, which is gone after this statement. The
    // referenced app and the promises outlive the coroutines, because the loop below waits for
    // each result.
    runtime.spawn([](const UpdateApp& app, std::promise<CheckResult>* out) -> Task<void> {
      out->set_value(co_await check_and_download(app));
    }(app, &p));
  }
  // Waiting starts only after all three checks are spawned; waiting inside the first loop would
  // run them one after another, and the later ones would find the slot filled.
  for (auto& p : done) {
    auto result = p.get_future().get();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, (UpdateInfo{"0.2.6", "Fixes"}));
  }
  EXPECT_EQ(package_requests(), 1u);
  // One request for the manifest and one for the package, for all three checks together.
  EXPECT_EQ(server.count(), 2u);
  EXPECT_EQ(stages(), (std::vector<std::string>{"found", "ready"}));
  // The flight is over: a later check is answered from the slot.
  auto again = check();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(server.count(), 2u);
}

// The question whether this copy can install comes after the manifest, since the error names
// 0.2.6, and before the download, since no package is requested. No found event is sent either.
TEST_F(CheckAndDownload, ACopyThatCannotInstallDownloadsNothing) {
  app.can_install = [] { return Status(make_error("this copy cannot update itself: /usr/bin was not set up")); };
  publish(manifest_for("0.2.6"));
  auto result = check();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text,
            "QN VARNOLT 0.2.6 is available, but this copy cannot update itself: /usr/bin was not set up");
  EXPECT_EQ(package_requests(), 0u);
  EXPECT_TRUE(stages().empty());
  // Nothing newer: no error, whatever the copy.
  publish("", 204);
  // can_install still reports its error here, but with no newer version that error must not reach
  // the caller.
  auto none = check();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace qn::test
