/*
 * Connects the `Media` state to cover downloads, the bus player, the mixer thread and the taskbar
 * object. The constructor installs only the download hook, so covers can be fetched before there
 * is a shell; the two later methods take the shell and add the rest. `Media` reaches the runtime
 * and the taskbar through hooks that hold plain pointers, so lifetimes matter here more than call
 * order.
 */
#include "main/media_wiring.h"

#include "common/wall_clock.h"
#include "context/config.h"
#include "desktop/page_events.h"
#include "media/artwork.h"
#include "media/cover_file.h"
#include "media/media_events.h"
#include "media/media_log.h"
#include "media/mixer_check.h"
#include "platform/pulse/pulse_streams.h"
#include "platform/taskbar_host.h"
#include "platform/gtk/bus_absence.h"
#include "platform/gtk/dbus_notifier.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/mpris_session.h"
#include "taskbar/taskbar.h"

namespace qn {

MediaWiring::MediaWiring(GtkApp& app, const Api& api) {
  ArtworkSource source{api.client, api.service_origin, "https://" + release_settings().media_host + "/"};
  // The hook keeps this pointer and its own copy of `source`, so `api` is not needed once the
  // constructor returns.
  Runtime* runtime = &app.runtime();
  media_->set_start_artwork([runtime, source](std::shared_ptr<Media> media, std::shared_ptr<MediaSession> session,
                                              std::uint64_t generation, std::string url) {
    runtime->spawn(fetch_artwork(std::move(media), std::move(session), generation, std::move(url), source), "cover");
  });
}

MediaWiring::~MediaWiring() {
  close();
  // `state()` hands out shared owners, so `Media` may outlive this object. Its hook holds a bare
  // `Taskbar` pointer and has to go before `taskbar_` is destroyed.
  media_->set_play_state_changed({});
}

void MediaWiring::start_media_session(ShellHost& shell) {
  Result<GObjectRef<GDBusConnection>> bus = session_bus();
  if (!bus) {
    media_log("controls: " + bus.error().text);
    say_piece_absent("no media session", bus.error().text);
  } else {
    say_when_bus_closes(bus->get(), "no media session");
    auto session = std::make_shared<MprisSession>(bus->get(), page_media_events(shell),
                                                  std::make_unique<CoverFile>(cover_folder()), media_log,
                                                  MprisNames{std::string(kProductName), std::string(kAppIdentifier)});
    if (Status started = session->start(); !started) {
      media_log("controls: " + started.error().text);
    } else {
      // Only a session that started is kept, so after a failure `close()` has none to close. The
      // copy comes first because the next line moves `session` away.
      session_ = session;
      media_->attach_session(std::move(session));
    }
  }
  mixer_check_ = std::make_unique<MixerCheckThread>(std::make_unique<PulseStreams>(), media_->last_playing_ms,
                                                    media_log, std::string(kProductName), unix_millis_now);
}

void MediaWiring::install_taskbar_hook(ShellHost& shell) {
  taskbar_host_ = std::make_unique<NoTaskbarHost>();
  taskbar_ = std::make_unique<Taskbar>(
      *taskbar_host_, [&shell](std::string_view action) { send_media_event(shell, action); }, media_log,
      [] { return static_cast<std::uint32_t>(taskbar_play_state().load()); });
  taskbar_->install();
  media_->set_play_state_changed([taskbar = taskbar_.get()](int) { taskbar->on_state(); });
}

void MediaWiring::close() {
  // `close()` may run twice, from the owner and then from the destructor: `session_` stays set,
  // while resetting an empty `mixer_check_` does nothing.
  if (session_) session_->close();
  mixer_check_.reset();
}

}  // namespace qn
