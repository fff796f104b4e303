/*
 * Keeps the window's buttons in step with the play state, which is read anew through `state_` at
 * each use instead of being stored. Icons come before buttons, and `icons_` records that they were
 * made.
 */
#include "taskbar/taskbar.h"

#include "taskbar/glyphs.h"
#include "taskbar/thumb_buttons.h"

namespace qn {

Taskbar::Taskbar(TaskbarHost& host, Action send_media_event, Log log, State state)
    : host_(host), send_media_event_(std::move(send_media_event)), log_(std::move(log)), state_(std::move(state)) {}

void Taskbar::install() {
  if (!host_.has_toolbar()) return;
  on_created();
}

void Taskbar::on_created() {
  if (!icons_) {
    const int size = taskbar_icon_size(host_.dpi(), [this](std::uint32_t dpi) { return host_.small_icon_metric(dpi); });
    const std::array<std::vector<std::uint8_t>, 4> glyphs = {
        render_glyph(Glyph::kPrevious, size), render_glyph(Glyph::kPlay, size), render_glyph(Glyph::kPause, size),
        render_glyph(Glyph::kNext, size)};
    // On failure `icons_` stays false, so a later on_created() tries again and on_state() does
    // nothing until then.
    if (!host_.make_icons(size, glyphs)) {
      log_("taskbar: no taskbar object or icons");
      return;
    }
    icons_ = true;
  }
  Status added = host_.add_buttons(build_thumb_buttons(state_()));
  if (added) return;
  // The buttons may exist from an earlier announcement: update them instead.
  if (host_.update_buttons(build_thumb_buttons(state_()))) return;
  // Reached when both calls failed; the text logged is that of the failed add.
  log_("taskbar buttons: " + added.error().text);
}

void Taskbar::on_state() {
  if (icons_) (void)host_.update_buttons(build_thumb_buttons(state_()));
}

void Taskbar::click(int id) {
  if (auto action = thumb_action_for(id, state_())) send_media_event_(*action);
}

}  // namespace qn
