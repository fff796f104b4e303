#pragma once
// Events the shell raises in the page of window "main": a CustomEvent whose
// detail is a string, dispatched by a script evaluated in the page.

#include <string>
#include <string_view>

namespace qn {

class ShellHost;

inline constexpr std::string_view kMediaEvent = "qn:desktop-media";
inline constexpr std::string_view kFeatureEvent = "qn:desktop-feature";
// Whether the desktop shows the tray icon: "present" or "absent". Sent after
// each page load and when it changes, so that the page describes what
// closing the window and the start at login do on this desktop.
inline constexpr std::string_view kTrayEvent = "qn:desktop-tray";

// "window.dispatchEvent(new CustomEvent('<event>',{detail:<literal>}))".
std::string page_event_script(std::string_view event, std::string_view detail);

// "play", "pause", "play_pause", "next", "previous", ... Any thread: the
// script is handed to the main thread, nothing waits for the page.
void send_media_event(ShellHost& app, std::string_view action);
// "tray", "autostart_on", "autostart_off", "close_to_tray_on", ...
void send_feature_event(ShellHost& app, std::string_view feature);
// The tray's state as the tray host reports it now.
void send_tray_event(ShellHost& app);

}  // namespace qn
