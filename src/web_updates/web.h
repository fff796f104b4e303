#pragma once
// `Web`: the state of the web-bundle subsystem, one per process. It knows
// the built-in copy's version and the folder of the bundles, keeps the saved
// bundle state, decides for every file request which bundle answers it, runs
// the boot watchdog and refuses bad bundles.
//
// Two locks: `serving` (the decision slot) and `saved` (the bundle state).
// Whoever needs both takes `serving` first; nothing takes `serving` while it
// holds `saved`. A holder that unwinds releases its lock and the data is
// used as it was left.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "web_updates/bundle.h"
#include "web_updates/saved_state.h"
#include "web_updates/web_status.h"

namespace qn {

class BuiltinAssets;

// The state file holds two versions and the refused ones: a few hundred
// bytes, far below this.
inline constexpr std::size_t kMaxStateFileBytes = 1024 * 1024;

class Web {
 public:
  // Builds the state from the program's local data folder (none when it
  // cannot be determined: then nothing is read or written) and the bytes of
  // the built-in copy's "/_app/version.json" (none when it has no such
  // file). Reads `state.json` (a regular file of at most kMaxStateFileBytes;
  // anything else reads as the defaults); creates and writes nothing, and
  // removes only what a removal cut short left behind (see `prune`).
  static std::unique_ptr<Web> load(const std::optional<std::filesystem::path>& local_data_dir,
                                   const std::optional<std::string>& builtin_version_json);
  // The same from the program's own local data folder and asset store.
  static std::unique_ptr<Web> load(const BuiltinAssets& builtin);

  Web(std::optional<std::filesystem::path> root, std::string builtin_version, Saved saved);
  Web(const Web&) = delete;
  Web& operator=(const Web&) = delete;

  // The bundle to answer one file request from; null means the built-in
  // copy. A page load (`is_document`) decides anew and counts towards the
  // boot watchdog; other requests reuse the last decision.
  std::shared_ptr<const Bundle> bundle(bool is_document);

  // A file of `version` could not be read for a page load: stop serving it
  // and refuse it for good.
  void mark_bad(std::string_view version, std::string_view reason);

  // The page of the served bundle has booted (the `web_ready` command). A
  // failure when the state file could not be written; the bundle still
  // counts as started in this run.
  Status ready();

  // The status record for `web_status` and `web_check`.
  [[nodiscard]] WebStatus status() const;

  // Version of the bundle being served, none for the built-in copy or
  // before the first file request.
  [[nodiscard]] std::optional<std::string> serving_version() const;

  // Makes `version` (none: the built-in copy) the active bundle and resets
  // the boot watchdog. Writes nothing when it is already active. When the
  // state file cannot be written, nothing changes and the failure says why.
  Status activate(const std::optional<std::string>& version);

  // Refuses `version` for good: writes the refusal line to standard error,
  // lists it in `bad` and clears `active` when it was active.
  void refuse(std::string_view version, std::string_view reason);

  // Removes bundle folders and unpack folders that nothing needs: every
  // folder of `root` but the active, the previous (unless refused) and the
  // served version's. Files are never removed. A folder is renamed to a
  // name no version has before its files go, so that a removal cut short
  // never leaves part of a bundle under its version's name; such leftovers
  // are removed here and at `load`.
  void prune();

  // Whether `version` is the active one or refused (one look under the lock).
  [[nodiscard]] bool is_active_or_refused(std::string_view version) const;

  // A copy of the saved bundle state.
  [[nodiscard]] Saved saved() const;

  // Single flight of channel checks: true when this caller may run one.
  bool try_begin_check() { return !checking_.exchange(true); }
  void end_check() { checking_.store(false); }

  [[nodiscard]] const std::optional<std::filesystem::path>& root() const { return root_; }
  [[nodiscard]] const std::string& builtin_version() const { return builtin_version_; }

  // Set by the window code whenever window "main" is shown, hidden or
  // destroyed (false then): `status` is asked from runtime threads, which
  // must not query the window themselves.
  void set_main_window_hidden(bool hidden) { main_hidden_.store(hidden, std::memory_order_relaxed); }

 private:
  // Both run with `saved_mutex_` held by the caller.
  [[nodiscard]] Status save_state_locked() const;
  void record_refusal_locked(std::string_view version, std::string_view reason);
  std::shared_ptr<const Bundle> decide_locked(const std::shared_ptr<const Bundle>& current, bool is_document);

  const std::optional<std::filesystem::path> root_;
  const std::string builtin_version_;

  mutable std::mutex serving_mutex_;
  bool decided_ = false;                    // guarded by serving_mutex_
  std::shared_ptr<const Bundle> serving_;   // guarded by serving_mutex_; null: built-in

  mutable std::mutex saved_mutex_;
  Saved saved_;                             // guarded by saved_mutex_

  std::atomic<bool> checking_{false};
  std::atomic<bool> main_hidden_{false};
};

// The IPC commands `web_ready` and `web_status`.
inline Status web_ready(Web& web) { return web.ready(); }
inline WebStatus web_status(const Web& web) { return web.status(); }

}  // namespace qn
