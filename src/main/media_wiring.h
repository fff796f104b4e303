#pragma once
// The media side of the running program: `Media`'s cover downloads on the
// runtime; once window "main" exists, its media session (an MPRIS player on
// the session bus), the check of the mixer names and the taskbar buttons
// (none on X11 and Wayland).

#include <memory>

#include "media/media_state.h"
#include "serve/api.h"

namespace qn {

class GtkApp;
class ShellHost;
class MprisSession;
class MixerCheckThread;
class NoTaskbarHost;
class Taskbar;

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
  // Starts the thread that checks the mixer names, with or without a session.
  void start_media_session(ShellHost& shell);

  // The taskbar buttons of window "main": they follow the play state and
  // send their presses to the page.
  void install_taskbar_hook(ShellHost& shell);

  // The way out: the player leaves the bus and its picture file goes.
  void close();

 private:
  std::shared_ptr<Media> media_ = std::make_shared<Media>();
  std::shared_ptr<MprisSession> session_;
  std::unique_ptr<MixerCheckThread> mixer_check_;
  std::unique_ptr<NoTaskbarHost> taskbar_host_;
  std::unique_ptr<Taskbar> taskbar_;
};

}  // namespace qn
