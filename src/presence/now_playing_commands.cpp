#include "presence/now_playing_commands.h"

#include <utility>

#include "common/text.h"
#include "desktop/shell.h"
#include "desktop/shell_host.h"
#include "media/media_state.h"
#include "presence/presence.h"

namespace qn {

void presence_set(ShellHost& app, Media& media, Presence& presence, NowPlaying record) {
  app.shell().set_now_playing(app, NowPlayingTriple{record.title, record.artist, record.paused});
  // The media session shows the texts as given (untrimmed), cut like the
  // shell's; Discord cuts its own copy further.
  media.update(MediaTrack{clip_chars(record.title, kNowPlayingChars), clip_chars(record.artist, kNowPlayingChars),
                          record.cover_url, record.position, record.duration, !record.paused});
  if (record.share) {
    presence.send(std::move(record));
  } else {
    presence.send(std::nullopt);
  }
}

void presence_clear(ShellHost& app, Media& media, Presence& presence) {
  app.shell().set_now_playing(app, std::nullopt);
  media.update(std::nullopt);
  presence.send(std::nullopt);
}

}  // namespace qn
