#pragma once
// Window "main" as the core sees it. Every method is called on the main
// thread (post through MainThread from anywhere else). Before the window
// exists, and after it is gone, the methods do nothing and the queries
// answer false.

#include <functional>
#include <string>
#include <string_view>

namespace qn {

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // True once window "main" has been created (and until it is destroyed).
  [[nodiscard]] virtual bool exists() const = 0;
  [[nodiscard]] virtual bool is_visible() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  // Shows, raises and focuses the window; `activation_token` is the startup
  // token of the request that asked for it (empty when none).
  virtual void present(std::string_view activation_token) = 0;
  virtual void set_title(std::string_view title) = 0;
  // Runs a script in the top frame of the page; nothing waits for it.
  virtual void evaluate_script(std::string script) = 0;

  // Called on a close request; returns true to keep the window (it is then
  // hidden) and false to let it close. Unset: the window closes.
  virtual void set_close_handler(std::function<bool()> should_hide) = 0;

  // Told whenever the window is shown or hidden, and false when it is
  // destroyed (exists() is already false then). Called on the main thread.
  virtual void add_visibility_listener(std::function<void(bool visible)> listener) = 0;

  // Ends the event loop; the program then exits with `code`.
  virtual void quit(int code) = 0;
};

}  // namespace qn
