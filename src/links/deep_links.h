#pragma once
// The deep-link facility: recognises a link of a configured scheme on a
// command line, keeps the links the program was started with and tells its
// listeners about links that arrive later.
//
// Everything here runs on the main thread: the program's own command line is
// read at start-up, a later start's command line arrives through the
// single-instance hand-over, and listeners are called in place.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/url.h"
#include "context/config.h"

namespace qn {

// A link argument longer than this is not taken: the longest request line
// that common web servers accept, far above any link the service sends.
inline constexpr std::size_t kMaxLinkBytes = 8192;

inline constexpr std::string_view kNewLinkEvent = "deep-link://new-url";

// A start whose only argument is a link of a configured scheme that is not
// taken (longer than kMaxLinkBytes, or not valid UTF-8): the line that tells
// the user why. None otherwise.
std::optional<std::string> link_refusal(const std::vector<std::string>& schemes, const std::vector<std::string>& args);

// The schemes of the "deep-link" entry of the configuration, lower case.
std::vector<std::string> deep_link_schemes(const AppConfig& config);

class DeepLinks {
 public:
  // Called with the event's payload: a JSON array of URL texts.
  using Listener = std::function<void(std::string_view payload)>;

  // Checks the program's own command line (program path first) before any
  // listener exists, so that the start link is there for the setup.
  DeepLinks(std::vector<std::string> schemes, const std::vector<std::string>& args);

  // The links of the latest start that carried one, or none.
  [[nodiscard]] const std::optional<std::vector<Url>>& current() const { return current_; }

  // Acts only when exactly one argument follows the program path and it is a
  // URL of a configured scheme: that URL becomes the current links and every
  // listener hears of it. Anything else changes nothing.
  void check_command_line(const std::vector<std::string>& args);

  void listen(Listener listener);

 private:
  [[nodiscard]] std::optional<Url> recognise(const std::vector<std::string>& args) const;

  std::vector<std::string> schemes_;
  std::optional<std::vector<Url>> current_;
  std::vector<Listener> listeners_;
};

}  // namespace qn
