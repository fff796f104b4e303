#include "updates/updates.h"

#include <exception>

#include "common/json_write.h"

namespace qn {
namespace {

// Marks the lock unusable when the holder leaves by an exception.
class SlotGuard {
 public:
  SlotGuard(std::mutex& mutex, bool& unusable)
      : lock_(mutex), unusable_(unusable), exceptions_(std::uncaught_exceptions()) {}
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

}  // namespace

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
  slot_.reset();
  return taken;
}

void Updates::with_slot(const std::function<void(std::optional<PendingUpdate>&)>& fn) {
  SlotGuard guard(mutex_, unusable_);
  fn(slot_);
}

std::string update_event_script(std::string_view stage, const UpdateInfo& info,
                                const std::optional<std::string>& reason) {
  nlohmann::ordered_json detail;
  detail["notes"] = json::or_null(info.notes);
  detail["reason"] = json::or_null(reason);
  detail["stage"] = std::string(stage);
  detail["version"] = info.version;
  return "window.dispatchEvent(new CustomEvent('" + std::string(kUpdateEvent) +
         "',{detail:" + json::write_compact(detail) + "}))";
}

void emit_update_event(const UpdateApp& app, std::string_view stage, const UpdateInfo& info,
                       const std::optional<std::string>& reason) {
  if (app.run_in_main_window) app.run_in_main_window(update_event_script(stage, info, reason));
}

std::optional<UpdateInfo> pending_update_info(const UpdateApp& app) { return app.updates->info(); }

Task<Result<std::optional<UpdateInfo>>> check_and_download(const UpdateApp& app) {
  if (auto pending = pending_update_info(app)) co_return pending;

  Result<Updater> updater = app.obtain_updater();
  if (!updater) co_return updater.error();

  Result<std::optional<ReleaseUpdate>> checked = co_await updater->check();
  if (!checked) co_return checked.error().context("check failed");
  if (!*checked) co_return std::optional<UpdateInfo>{};
  ReleaseUpdate update = std::move(**checked);

  const UpdateInfo info{update.version, update.notes};
  emit_update_event(app, "found", info);

  Result<std::string> bytes = co_await updater->download(update);
  if (!bytes) {
    emit_update_event(app, "failed", info, std::string("download"));
    co_return bytes.error().context("download failed");
  }

  app.updates->store(PendingUpdate{std::move(update), std::move(*bytes), info.version, info.notes});
  emit_update_event(app, "ready", info);
  co_return std::optional<UpdateInfo>(info);
}

}  // namespace qn
