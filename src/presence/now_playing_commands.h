#pragma once
// The now-playing commands `presence_set` and `presence_clear`: each report
// goes, in this order, to the window title and tray, the media session, and
// the presence worker. None of them waits for Discord or the network.

#include "media/now_playing.h"

namespace qn {

class Media;
class Presence;
class ShellHost;

// Shares the record with the presence worker only when `share` is set;
// otherwise the worker is told to clear.
void presence_set(ShellHost& app, Media& media, Presence& presence, NowPlaying record);
void presence_clear(ShellHost& app, Media& media, Presence& presence);

}  // namespace qn
