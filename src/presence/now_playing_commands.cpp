#include "presence/now_playing_commands.h"

#include <string>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "desktop/shell.h"
#include "desktop/shell_host.h"
#include "media/media_state.h"
#include "presence/presence.h"

namespace qn {
namespace {

// The window title, the tray and the media session cannot carry a NUL (X
// properties and D-Bus strings end at it or refuse it): it is left out, the
// same for all three, and the text around it stays.
std::string without_nul(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\0') out += c;
  }
  return out;
}

}  // namespace

void presence_set(ShellHost& app, Media& media, Presence& presence, NowPlaying record) {
  std::string title = without_nul(record.title);
  std::string artist = without_nul(record.artist);
  // The media session shows the texts as given (untrimmed), cut like the
  // shell's; Discord cuts its own copy further.
  MediaTrack track{clip_chars(title, kNowPlayingChars), clip_chars(artist, kNowPlayingChars), record.cover_url,
                   record.position, record.duration, !record.paused};
  app.shell().set_now_playing(app, NowPlayingTriple{std::move(title), std::move(artist), record.paused});
  media.update(std::move(track));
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
