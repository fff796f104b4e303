#include "main/media_wiring.h"

#include "context/config.h"
#include "media/artwork.h"
#include "media/cover_file.h"
#include "media/media_events.h"
#include "media/media_log.h"
#include "platform/gtk/dbus_notifier.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/mpris_session.h"

namespace qn {

MediaWiring::MediaWiring(GtkApp& app, const Api& api) {
  ArtworkSource source{api.client, api.service_origin, "https://" + release_settings().media_host + "/"};
  Runtime* runtime = &app.runtime();
  media_->set_start_artwork([runtime, source](std::shared_ptr<Media> media, std::shared_ptr<MediaSession> session,
                                              std::uint64_t generation, std::string url) {
    runtime->spawn(fetch_artwork(std::move(media), std::move(session), generation, std::move(url), source), "cover");
  });
  // The taskbar's play state is written by Media::update; a host that shows
  // it hooks set_play_state_changed here.
}

MediaWiring::~MediaWiring() { close(); }

void MediaWiring::start_media_session(ShellHost& shell) {
  Result<GDBusConnection*> bus = session_bus();
  if (!bus) {
    media_log("controls: " + bus.error().text);
  } else {
    auto session = std::make_shared<MprisSession>(*bus, page_media_events(shell),
                                                  std::make_unique<CoverFile>(cover_folder()));
    g_object_unref(*bus);
    if (Status started = session->start(); !started) {
      media_log("controls: " + started.error().text);
    } else {
      session_ = session;
      media_->attach_session(std::move(session));
    }
  }
  // The volume-mixer names start here, with or without a session, reading
  // media_->last_playing_ms.
}

void MediaWiring::close() {
  if (session_) session_->close();
}

}  // namespace qn
