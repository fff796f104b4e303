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

// Whether window "main" starts hidden: only at a start by the login entry,
// and only where a tray can bring it back (with none, such a start would
// leave a program without a window or an icon).
bool start_hidden(ShellHost& app, bool launched_with_autostart);

enum class WindowEvent { close_requested, other };

// The window-event handler: true when the close was prevented and the
// window hidden; false lets the event take its course.
bool handle_window_event(ShellHost& app, WindowHost& window, WindowEvent event);

// Routes the close requests of window "main" through handle_window_event.
void attach_close_to_tray(ShellHost& app);

}  // namespace qn
