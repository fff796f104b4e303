#pragma once
// The tray icon "qn" and its menu: open, play/pause, next, previous, the two
// switches and quit, in Thai or English as the shell's language says.

#include <string_view>

#include "common/error.h"
#include "platform/tray_host.h"

namespace qn {

class Shell;
class ShellHost;

inline constexpr std::string_view kTrayId = "qn";
// The tooltip shows at most this many characters of the display text.
inline constexpr std::size_t kTooltipChars = 120;

// The ten entries, labels in the language of `thai`, check marks from a
// copy of the info record taken at this moment.
TrayMenu build_tray_menu(Shell& shell);

// Creates the icon with its menu and handlers. A missing program icon is
// fatal; a host failure is returned.
Status create_tray(ShellHost& app);

// Tooltip from what plays, menu rebuilt; failures keep what was shown.
void refresh_tray(ShellHost& app);
// The tooltip alone, from a display text (cut to kTooltipChars).
void set_tray_tooltip(ShellHost& app, std::string_view display);

void on_tray_menu_item(ShellHost& app, std::string_view id);
void tray_icon_event(ShellHost& app, const TrayIconEvent& event);

}  // namespace qn
