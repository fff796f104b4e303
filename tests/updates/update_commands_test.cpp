// The slot rules of the update commands, the install's order and events,
// and the periodic check's timing.

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "update_fixture.h"

namespace qn::test {
namespace {

using Stages = std::vector<std::string>;

// Builds on the fixture's app, whose callbacks record what the commands do: events for the page,
// installed packages, restarts and log lines. The helpers bring the slot into the two states the
// tests start from, one holding a verified update and one whose lock can no longer be used.
class UpdateCommands : public UpdateFixture {
 protected:
  // A verified update in the slot, the way a check leaves it.
  void make_ready() {
    // 0.2.6 is above the 0.2.5 that the fixture's updater runs as, so the check finds an update.
    publish(manifest_for("0.2.6"));
    auto result = check();
    // The outer test says that the check did not fail, the inner one that it found an update.
    ASSERT_TRUE(result && *result);
    // The check has already told the page its own stages. Clearing them lets stages() begin with
    // what the command under test sends.
    std::lock_guard lock(mutex);
    events.clear();
  }
  void poison() {
    // An exception that leaves the holder passes through with_slot and makes the lock unusable
    // from then on.
    EXPECT_THROW(updates.with_slot([](std::optional<PendingUpdate>&) { throw std::runtime_error("holder failed"); }),
                 std::runtime_error);
  }
};

TEST_F(UpdateCommands, InstallWithNothingReady) {
  Status s = update_install(app);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "No update is ready");
  // The slot is looked at before "installing" is told, so the page hears nothing about an install
  // that never began.
  EXPECT_TRUE(stages().empty());
  EXPECT_TRUE(installed.empty());
}

TEST_F(UpdateCommands, ReadyAnswersTheSameRecordAndKeepsIt) {
  EXPECT_TRUE(update_ready(app).is_null());
  make_ready();
  EXPECT_EQ(update_ready(app).dump(), R"({"version":"0.2.6","notes":"Fixes"})");
  // Asking does not take the update out, so a page that loads again still gets the same answer.
  EXPECT_EQ(update_ready(app).dump(), R"({"version":"0.2.6","notes":"Fixes"})");
  EXPECT_TRUE(updates.info());
}

TEST_F(UpdateCommands, CheckAnswersTheRecordOrNull) {
  // 204 is the server's way of saying that there is no update, which the command answers with null
  // and not with an error.
  publish("", 204);
  auto none = run_task(runtime, update_check(app));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  publish(manifest_for("0.2.6"));
  auto found = run_task(runtime, update_check(app));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dump(), R"({"version":"0.2.6","notes":"Fixes"})");
  publish("", 404);
  // The check above left its update in the slot. It is taken out so that the failing check starts
  // from an empty one.
  updates.take().value();
  auto failed = run_task(runtime, update_check(app));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "check failed: Could not fetch a valid release JSON from the remote");
}

TEST_F(UpdateCommands, InstallTakesTheUpdateInstallsAndEndsTheProgram) {
  make_ready();
  // The fixture's restart only counts, so the test goes on past the point where the program would
  // end.
  ASSERT_TRUE(update_install(app));
  EXPECT_EQ(stages(), (Stages{"installing"}));
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0], package);
  EXPECT_EQ(restarts, 1);
  // Two installs in a row: the second finds nothing.
  Status again = update_install(app);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "No update is ready");
  EXPECT_TRUE(update_ready(app).is_null());
}

TEST_F(UpdateCommands, FailedInstallEmptiesTheSlotAndTheNextCheckDownloadsAgain) {
  make_ready();
  // The fixture's installer still records the bytes and then returns this error.
  install_result = make_error("cannot write the installer: No space left on device");
  Status s = update_install(app);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "cannot write the installer: No space left on device");
  // stages() joins stage and reason with "/", so the second event has the stage "failed" and the
  // reason "install".
  EXPECT_EQ(stages(), (Stages{"installing", "failed/install"}));
  EXPECT_EQ(events.back()["message"], "cannot write the installer: No space left on device");
  EXPECT_EQ(restarts, 0);
  EXPECT_TRUE(update_ready(app).is_null());
  Status second = update_install(app);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "No update is ready");

  // Counted before the check, because the download made by make_ready is already among the
  // requests.
  const auto downloads = package_requests();
  auto result = check();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(package_requests(), downloads + 1);
}

TEST_F(UpdateCommands, PackageChangedSinceTheDownloadIsNotInstalled) {
  make_ready();
  // The first byte changes from "#" to "?" while the size stays the same, so only verifying the
  // signature again at install time can notice it.
  updates.with_slot([](std::optional<PendingUpdate>& slot) { slot->bytes[0] = '?'; });
  Status s = update_install(app);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "The signature verification failed");
  // "installing" goes out before the bytes are verified, so the page sees it followed by the
  // failure.
  EXPECT_EQ(stages(), (Stages{"installing", "failed/install"}));
  EXPECT_TRUE(installed.empty());
  EXPECT_EQ(restarts, 0);
}

TEST_F(UpdateCommands, AnInstallThatFailedAfterTheEndIsToldToThePageOnce) {
  // Puts in place the result of an install that failed after the program had ended. The next
  // update_ready passes it on as an event while its own answer stays null.
  updates.hold_failed_install({"0.2.6", "unpacking the package: unexpected end of file"});
  EXPECT_TRUE(update_ready(app).is_null());
  ASSERT_EQ(scripts.size(), 1u);
  // The JSON library sorts object keys, which gives the detail its fixed alphabetical order.
  EXPECT_EQ(scripts[0],
            "window.dispatchEvent(new CustomEvent('qn:desktop-update',{detail:{\"message\":\"the update to 0.2.6 "
            "could not be installed: unpacking the package: unexpected end of file\",\"notes\":null,\"reason\":"
            "\"install\",\"stage\":\"failed\",\"version\":\"0.2.6\"}}))");
  EXPECT_TRUE(update_ready(app).is_null());
  EXPECT_EQ(scripts.size(), 1u);
}

TEST_F(UpdateCommands, UnusableLock) {
  // The slot is filled first, so the null and "busy" below come from the lock and not from an
  // empty slot.
  make_ready();
  poison();
  EXPECT_TRUE(update_ready(app).is_null());
  Status s = update_install(app);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "busy");
  EXPECT_TRUE(stages().empty());
  // A check sees an empty slot: it downloads, tells "ready" and answers
  // the update, which is then dropped.
  const auto downloads = package_requests();
  auto result = check();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->version, "0.2.6");
  EXPECT_EQ(package_requests(), downloads + 1);
  EXPECT_EQ(stages(), (Stages{"found", "ready"}));
  // The answer carried the update, yet nothing was stored, so a later install could not use it.
  EXPECT_FALSE(updates.info());
}

TEST_F(UpdateCommands, PeriodicCheckWaitsFirstThenAfterEachEnd) {
  // With status 500 each check fails and writes one log line, so the lines count the checks that
  // have ended.
  publish("", 500);
  app.first_check = std::chrono::milliseconds(300);
  app.check_every = std::chrono::milliseconds(600);
  const auto start = std::chrono::steady_clock::now();
  start_update_task(app);
  // Two checks end (a busy machine may take its time); the waits between
  // them are lower bounds, which hold however slow the machine is.
  const auto deadline = start + std::chrono::seconds(60);
  for (;;) {
    {
      // The lock is held only for this look. app.log needs the same mutex, so sleeping with it
      // would hold up the task being watched.
      std::lock_guard lock(mutex);
      if (logged.size() >= 2 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(mutex);
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(logged[0], "check failed: Could not fetch a valid release JSON from the remote");
  // start was taken before the task began, so the first wait cannot measure shorter than it was.
  EXPECT_GE(logged_at[0] - start, std::chrono::milliseconds(300));
  EXPECT_GE(logged_at[1] - logged_at[0], std::chrono::milliseconds(600));
  // A periodic check that fails is logged only, and the page is not told.
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace qn::test
