#pragma once
// Closing window "main" while music plays hides it to the tray instead of
// ending the program; the first time, a notice says where it went.

#include <string_view>

namespace qn {

class ShellHost;
class WindowHost;

struct TrayNotice {
  std::string_view title;
  std::string_view body;
};
TrayNotice tray_notice(bool thai);

// True when the close request must become hiding the window. Shows the
// one-time notice (recorded in settings.json before it is shown). Never
// where the desktop has no tray to bring the window back from.
bool should_hide_on_close(ShellHost& app);

enum class WindowEvent { close_requested, other };

// The window-event handler: true when the close was prevented and the
// window hidden; false lets the event take its course.
bool handle_window_event(ShellHost& app, WindowHost& window, WindowEvent event);

// Routes the close requests of window "main" through handle_window_event.
void attach_close_to_tray(ShellHost& app);

}  // namespace qn
