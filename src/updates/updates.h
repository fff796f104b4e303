#pragma once
// Program updates: the one verified update held in memory (`Updates`), the
// check that fills it (`check_and_download`) and the page event that tells
// the page each stage (`qn:desktop-update`).
//
// Stages: "found" (a newer release; its download starts), "ready"
// (downloaded, verified, held), "failed" with reason "download"; the
// install adds "installing" and "failed" with reason "install".

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/runtime.h"
#include "updates/install_failure.h"
#include "updates/release_manifest.h"
#include "updates/updater.h"

namespace qn {

inline constexpr std::string_view kUpdateEvent = "qn:desktop-update";

struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

// {"version":"0.2.6","notes":null}, or null for none.
nlohmann::ordered_json to_json(const UpdateInfo& info);
nlohmann::ordered_json to_json(const std::optional<UpdateInfo>& info);

struct PendingUpdate {
  ReleaseUpdate update;
  std::string bytes;  // the package, its signature verified
  std::string version;
  std::optional<std::string> notes;
};

using CheckResult = Result<std::optional<UpdateInfo>>;

// The check in flight, which later checks join rather than start their own:
// at most one package download, and so one package in memory, at a time.
class CheckFlight {
 public:
  using Waiter = std::function<void(const CheckResult&)>;
  // True: a check runs, and `waiter` gets its result. False: none ran, and
  // the caller now runs the check and must finish() it.
  bool join(Waiter waiter);
  // Ends the running check, handing its result to every check that joined.
  void finish(const CheckResult& result);
  // How many checks wait for the running one.
  [[nodiscard]] std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  bool running_ = false;
  std::vector<Waiter> waiters_;
};

// The managed state: one mutex around the slot of the pending update. The
// lock is held only to copy, replace or take the slot. A holder that fails
// while holding it leaves it unusable: reads then count the slot as empty,
// stores are dropped, and take() answers "busy".
class Updates {
 public:
  [[nodiscard]] std::optional<UpdateInfo> info() const;
  void store(PendingUpdate update);
  // The pending update, leaving the slot empty; an error when the lock is
  // unusable.
  Result<std::optional<PendingUpdate>> take();

  // Runs `fn` with the slot under the lock; an exception that leaves `fn`
  // makes the lock unusable and goes on to the caller.
  void with_slot(const std::function<void(std::optional<PendingUpdate>&)>& fn);

  // An install that failed after the program had ended, held from the start
  // until the page first asks what is ready, and told to it once.
  void hold_failed_install(InstallFailure failure);
  std::optional<InstallFailure> take_failed_install();

  CheckFlight& flight() { return flight_; }

 private:
  mutable std::mutex mutex_;
  std::optional<PendingUpdate> slot_;
  bool unusable_ = false;
  std::optional<InstallFailure> failed_install_;
  CheckFlight flight_;
};

// What the update code reaches of the running program: the application
// handle of the update commands.
struct UpdateApp {
  Updates* updates = nullptr;
  // The updater, configured from the program's "updater" settings.
  std::function<Result<Updater>()> obtain_updater;
  // Runs a script in window "main" when it exists; from any thread, never
  // waits. Unset: no window.
  std::function<void(std::string script)> run_in_main_window;
  // Whether this copy can install an update at all (the installer set up
  // its folder and it can be written); the error says why not. Unset: it can.
  std::function<Status()> can_install;
  // Installs a verified package: writes and starts the installer.
  std::function<Status(std::string_view bytes)> install;
  // Ends the program in order with code 0 once the installer runs.
  std::function<void()> restart;
  // One line of the update log (standard error); the text without "[update] ".
  std::function<void(std::string_view text)> log;
  Runtime* runtime = nullptr;
  // The periodic check's pauses.
  std::chrono::steady_clock::duration first_check{std::chrono::seconds(20)};
  std::chrono::steady_clock::duration check_every{std::chrono::seconds(21'600)};
};

// "window.dispatchEvent(new CustomEvent('qn:desktop-update',{detail:{...}}))"
// with the detail's keys in sorted order: notes, reason, stage, version. A
// failed install also carries "message", the text that says why (first).
std::string update_event_script(std::string_view stage, const UpdateInfo& info,
                                const std::optional<std::string>& reason,
                                const std::optional<std::string>& message = std::nullopt);
void emit_update_event(const UpdateApp& app, std::string_view stage, const UpdateInfo& info,
                       const std::optional<std::string>& reason = std::nullopt,
                       const std::optional<std::string>& message = std::nullopt);

std::optional<UpdateInfo> pending_update_info(const UpdateApp& app);

// The pending update when one is held (no request, no event); otherwise a
// check, and for a newer release its download and verification. None: no
// newer release. A copy that cannot install an update downloads none: the
// newer release is an error that says why. A check that starts while
// another runs waits for that one and answers its result.
Task<CheckResult> check_and_download(const UpdateApp& app);

}  // namespace qn
