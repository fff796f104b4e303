#pragma once
// The taskbar thumbnail buttons of window "main": they mirror the play
// state and turn a click into the page's media event. All calls run on the
// main thread.
//
// Usage:
//   qn::Taskbar taskbar(host, [&](std::string_view a) { send_media_event(shell, a); },
//                       media_log, [] { return std::uint32_t(taskbar_play_state().load()); });
//   taskbar.install();         // once the window exists
//   taskbar.on_state();        // after every change of the play state
//   taskbar.click(2);          // a button was pressed

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/taskbar_host.h"

namespace qn {

class Taskbar {
 public:
  using Action = std::function<void(std::string_view action)>;
  using Log = std::function<void(std::string_view message)>;
  using State = std::function<std::uint32_t()>;

  Taskbar(TaskbarHost& host, Action send_media_event, Log log, State state);

  // Nothing when the window has no toolbar; else sets the buttons up.
  void install();
  // The toolbar is there (again): icons made once, then the buttons added,
  // or updated when they exist already.
  void on_created();
  // The play state changed: the buttons follow, if they were set up.
  void on_state();
  // A press of button `id`; unknown ids are ignored.
  void click(int id);

 private:
  TaskbarHost& host_;
  Action send_media_event_;
  Log log_;
  State state_;
  bool icons_ = false;
};

}  // namespace qn
