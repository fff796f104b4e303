#pragma once
// The media side of the running program: `Media`'s cover downloads on the
// runtime, and the media session of window "main" (an MPRIS player on the
// session bus) once the window exists.

#include <memory>

#include "media/media_state.h"
#include "serve/api.h"

namespace qn {

class GtkApp;
class ShellHost;
class MprisSession;

class MediaWiring {
 public:
  // Makes `Media` in its initial state; its cover downloads run on the
  // app's runtime with the API's HTTP engine.
  MediaWiring(GtkApp& app, const Api& api);
  ~MediaWiring();
  MediaWiring(const MediaWiring&) = delete;
  MediaWiring& operator=(const MediaWiring&) = delete;

  [[nodiscard]] std::shared_ptr<Media> state() const { return media_; }

  // Attaches the session to window "main": exported, hidden until a track
  // comes, buttons and seeks sent to the page through `shell`. A failure is
  // written to the media log ("controls: ...") and the program goes on.
  void start_media_session(ShellHost& shell);

  // The way out: the player leaves the bus and its picture file goes.
  void close();

 private:
  std::shared_ptr<Media> media_ = std::make_shared<Media>();
  std::shared_ptr<MprisSession> session_;
};

}  // namespace qn
