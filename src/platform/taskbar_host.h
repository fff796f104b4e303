#pragma once
// The taskbar thumbnail toolbar of window "main" as the taskbar logic
// drives it: icons made once from the drawn glyphs, then three buttons added
// and updated. Windows has such a toolbar; X11 and Wayland have none, so the
// Linux host says so and the logic attaches nothing (desktops that show
// media buttons in their task bar take them from the media session).

#include <array>
#include <cstdint>
#include <vector>

#include "common/error.h"
#include "platform/thumb_button.h"

namespace qn {

class TaskbarHost {
 public:
  virtual ~TaskbarHost() = default;
  // False when the window has no thumbnail toolbar to attach to.
  [[nodiscard]] virtual bool has_toolbar() const = 0;
  [[nodiscard]] virtual std::uint32_t dpi() const = 0;
  [[nodiscard]] virtual int small_icon_metric(std::uint32_t dpi) const = 0;
  // Makes the four button icons (Previous, Play, Pause, Next) from their
  // pixels, each size x size x 4 bytes.
  virtual Status make_icons(int size, const std::array<std::vector<std::uint8_t>, 4>& glyphs) = 0;
  virtual Status add_buttons(const std::array<ThumbButton, 3>& buttons) = 0;
  virtual Status update_buttons(const std::array<ThumbButton, 3>& buttons) = 0;
};

// X11 and Wayland: no thumbnail toolbar.
class NoTaskbarHost final : public TaskbarHost {
 public:
  [[nodiscard]] bool has_toolbar() const override { return false; }
  [[nodiscard]] std::uint32_t dpi() const override { return 96; }
  [[nodiscard]] int small_icon_metric(std::uint32_t) const override { return 16; }
  Status make_icons(int, const std::array<std::vector<std::uint8_t>, 4>&) override { return make_error("no toolbar"); }
  Status add_buttons(const std::array<ThumbButton, 3>&) override { return make_error("no toolbar"); }
  Status update_buttons(const std::array<ThumbButton, 3>&) override { return make_error("no toolbar"); }
};

}  // namespace qn
