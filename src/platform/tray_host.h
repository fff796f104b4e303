#pragma once
// The tray icon as the shell drives it: one icon with a tooltip and a menu
// that is replaced as a whole. The host only draws and reports what the user
// did; what the menu holds and what a choice does is the shell's business.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/rgba_image.h"

namespace qn {

struct TrayMenuEntry {
  enum class Kind { item, check, separator };
  Kind kind = Kind::item;
  std::string id;    // empty for a separator
  std::string text;  // empty for a separator
  bool enabled = true;
  bool checked = false;  // only meaningful for Kind::check
  friend bool operator==(const TrayMenuEntry&, const TrayMenuEntry&) = default;
};

using TrayMenu = std::vector<TrayMenuEntry>;

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class State { up, down };
  Kind kind = Kind::click;
  Button button = Button::left;
  State state = State::up;
};

struct TrayIconSpec {
  std::string id;
  RgbaImage icon;
  std::string tooltip;
  TrayMenu menu;
  bool menu_on_left_click = false;
  // Both run on the main thread. Changing a check mark through set_menu
  // never calls on_menu: only a choice of the user does.
  std::function<void(std::string_view entry_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  virtual Status create(TrayIconSpec spec) = 0;
  [[nodiscard]] virtual bool exists(std::string_view id) const = 0;
  // Whether the desktop has a tray that shows the icon. Without one (a bare
  // X11 session, GNOME without its tray extension) nothing may be hidden
  // into it. A host that cannot tell says true.
  [[nodiscard]] virtual bool has_tray_host() const { return true; }
  // Told on the main thread whenever has_tray_host() changes (a desktop's
  // panel starting late or ending). A host that cannot tell never calls.
  virtual void on_tray_host_change(std::function<void()> changed) { (void)changed; }
  virtual Status set_tooltip(std::string_view id, std::string_view text) = 0;
  virtual Status set_menu(std::string_view id, TrayMenu menu) = 0;
};

}  // namespace qn
