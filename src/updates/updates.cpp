/*
 * Runs update checks one at a time and keeps the resulting package in memory until it is taken.
 * check_and_download answers from the held update if there is one; otherwise it joins the running
 * check or becomes the runner. The runner obtains an updater, checks, downloads and stores the
 * package, sending page events on the way, then hands its result to the checks that joined. The
 * flight and the slot each have their own mutex, and neither is held across a co_await.
 */
#include "updates/updates.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <exception>
#include <memory>
#include <utility>

#include "common/json_write.h"

namespace qn {
namespace {

// Marks the lock unusable when the holder leaves by an exception.
class SlotGuard {
 public:
  SlotGuard(std::mutex& mutex, bool& unusable)
      : lock_(mutex), unusable_(unusable), exceptions_(std::uncaught_exceptions()) {}
  // Compares counts rather than testing for zero, so a guard created while another exception is
  // already unwinding (count 1) marks the slot only if a second one leaves its scope (count 2).
  // The body runs before lock_ is destroyed, so the flag is written under the mutex.
  ~SlotGuard() {
    if (std::uncaught_exceptions() > exceptions_) unusable_ = true;
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
  bool& unusable_;
  int exceptions_;
};

// Finishes the running check when its task ends without a result (the
// runtime stopped it), so no joined check waits for ever.
class FlightGuard {
 public:
  explicit FlightGuard(CheckFlight& flight) : flight_(flight) {}
  ~FlightGuard() {
    if (!done_) flight_.finish(make_error("the update check was stopped"));
  }
  FlightGuard(const FlightGuard&) = delete;
  FlightGuard& operator=(const FlightGuard&) = delete;
  void finish(const CheckResult& result) {
    // Set before the call, so the destructor cannot finish the flight a second time, when another
    // check may already be running.
    done_ = true;
    flight_.finish(result);
  }

 private:
  CheckFlight& flight_;
  bool done_ = false;
};

// Joins the check in flight: its result, or none when no check runs and
// the caller is to run one.
Task<std::optional<CheckResult>> join_flight(CheckFlight& flight) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<CheckResult>)>(
      [](auto handler, CheckFlight* f) {
        using Handler = decltype(handler);
        // std::function needs a copyable callable and the completion handler can only be moved, so
        // it lives behind a shared_ptr.
        auto shared = std::make_shared<Handler>(std::move(handler));
        const bool joined = f->join([shared](const CheckResult& result) {
          auto ex = asio::get_associated_executor(*shared);
          // The waiter runs inside the finishing check, so the handler is posted to its own
          // executor, with a copy of the result because the reference ends with finish().
          asio::post(ex, [shared, result]() mutable { std::move(*shared)(std::optional<CheckResult>(result)); });
        });
        if (!joined) {
          auto ex = asio::get_associated_executor(*shared);
          // An empty outer optional means "run the check yourself"; a joined check that found no
          // release gives a filled one around an empty UpdateInfo.
          asio::post(ex, [shared]() mutable { std::move(*shared)(std::optional<CheckResult>()); });
        }
      },
      asio::use_awaitable, &flight);
}

Task<CheckResult> check_and_download_alone(const UpdateApp& app) {
  Result<Updater> updater = app.obtain_updater();
  if (!updater) co_return updater.error();

  Result<std::optional<ReleaseUpdate>> checked = co_await updater->check();
  if (!checked) co_return checked.error().context("check failed");
  if (!*checked) co_return std::optional<UpdateInfo>{};
  ReleaseUpdate update = std::move(**checked);

  // A package this copy cannot install is not fetched: the user learns
  // that the release exists and why this copy cannot take it.
  if (app.can_install) {
    if (Status can = app.can_install(); !can) {
      co_return make_error("QN VARNOLT " + update.version + " is available, but " + can.error().text);
    }
  }

  // Copied out first, because the update is moved into the slot below while the later events still
  // need its version and notes.
  const UpdateInfo info{update.version, update.notes};
  emit_update_event(app, "found", info);

  Result<std::string> bytes = co_await updater->download(update);
  if (!bytes) {
    emit_update_event(app, "failed", info, std::string("download"));
    co_return bytes.error().context("download failed");
  }

  // Stored before "ready" is sent, so a page that reacts at once finds the update in the slot.
  app.updates->store(PendingUpdate{std::move(update), std::move(*bytes), info.version, info.notes});
  emit_update_event(app, "ready", info);
  co_return std::optional<UpdateInfo>(info);
}

}  // namespace

// Testing and claiming the flight under one lock lets only one of several simultaneous callers get
// false. That caller's waiter is discarded.
bool CheckFlight::join(Waiter waiter) {
  std::lock_guard lock(mutex_);
  if (!running_) {
    running_ = true;
    return false;
  }
  waiters_.push_back(std::move(waiter));
  return true;
}

void CheckFlight::finish(const CheckResult& result) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    // Emptied in the same locked step that ends the flight, so a later join starts a new one. The
    // waiters run after the unlock, as one that called join() here would deadlock.
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w(result);
}

std::size_t CheckFlight::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

nlohmann::ordered_json to_json(const UpdateInfo& info) {
  nlohmann::ordered_json o;
  o["version"] = info.version;
  o["notes"] = json::or_null(info.notes);
  return o;
}

nlohmann::ordered_json to_json(const std::optional<UpdateInfo>& info) {
  return info ? to_json(*info) : nlohmann::ordered_json(nullptr);
}

std::optional<UpdateInfo> Updates::info() const {
  std::lock_guard lock(mutex_);
  if (unusable_ || !slot_) return std::nullopt;
  return UpdateInfo{slot_->version, slot_->notes};
}

void Updates::store(PendingUpdate update) {
  std::optional<PendingUpdate> dropped;
  {
    SlotGuard guard(mutex_, unusable_);
    if (unusable_) return;
    dropped = std::move(slot_);
    slot_ = std::move(update);
  }
  // An update replaced here is freed outside the lock.
}

Result<std::optional<PendingUpdate>> Updates::take() {
  SlotGuard guard(mutex_, unusable_);
  if (unusable_) return make_error("busy");
  std::optional<PendingUpdate> taken = std::move(slot_);
  // Moving from an optional leaves it engaged with a moved-from value; without the reset, info()
  // would still report an update.
  slot_.reset();
  return taken;
}

void Updates::with_slot(const std::function<void(std::optional<PendingUpdate>&)>& fn) {
  SlotGuard guard(mutex_, unusable_);
  // The mutex is not recursive: fn must use the slot it is given and not call back into this
  // object.
  fn(slot_);
}

void Updates::hold_failed_install(InstallFailure failure) {
  std::lock_guard lock(mutex_);
  failed_install_ = std::move(failure);
}

std::optional<InstallFailure> Updates::take_failed_install() {
  std::lock_guard lock(mutex_);
  return std::exchange(failed_install_, std::nullopt);
}

std::string update_event_script(std::string_view stage, const UpdateInfo& info,
                                const std::optional<std::string>& reason, const std::optional<std::string>& message) {
  // ordered_json keeps insertion order, so the keys are added already sorted. A failed download of
  // 0.2.6 without notes gives notes null, reason "download", stage "failed", version "0.2.6", and
  // no message key.
  nlohmann::ordered_json detail;
  if (message) detail["message"] = *message;
  detail["notes"] = json::or_null(info.notes);
  detail["reason"] = json::or_null(reason);
  detail["stage"] = std::string(stage);
  detail["version"] = info.version;
  return "window.dispatchEvent(new CustomEvent('" + std::string(kUpdateEvent) +
         "',{detail:" + json::write_compact(detail) + "}))";
}

void emit_update_event(const UpdateApp& app, std::string_view stage, const UpdateInfo& info,
                       const std::optional<std::string>& reason, const std::optional<std::string>& message) {
  if (app.run_in_main_window) app.run_in_main_window(update_event_script(stage, info, reason, message));
}

std::optional<UpdateInfo> pending_update_info(const UpdateApp& app) { return app.updates->info(); }

Task<CheckResult> check_and_download(const UpdateApp& app) {
  if (auto pending = pending_update_info(app)) co_return pending;
  if (std::optional<CheckResult> joined = co_await join_flight(app.updates->flight())) co_return std::move(*joined);
  // From here this call owns the flight, and every way out must finish it, or later checks would
  // join a run that never ends.
  FlightGuard guard(app.updates->flight());
  // The check that ended just before this one joined may have left an update.
  if (auto pending = pending_update_info(app)) {
    // Others may have joined since this call claimed the flight, so they get the held update too.
    guard.finish(pending);
    co_return pending;
  }
  CheckResult result = co_await check_and_download_alone(app);
  guard.finish(result);
  co_return result;
}

}  // namespace qn
