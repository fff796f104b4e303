#pragma once
// MainThread over the GLib default main context: posted work runs on the
// thread that runs the GTK main loop, later and in posting order, also when
// posted from that thread itself (no re-entry into the caller).

#include <thread>

#include "common/main_thread.h"

namespace qn {

class GtkMainThread final : public MainThread {
 public:
  GtkMainThread() : owner_(std::this_thread::get_id()) {}
  void post(std::function<void()> work) override;
  [[nodiscard]] bool is_current() const override { return std::this_thread::get_id() == owner_; }

 private:
  std::thread::id owner_;
};

}  // namespace qn
