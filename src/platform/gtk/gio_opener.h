#pragma once
// The opener over GIO: the desktop's default handler of the address's scheme
// (x-scheme-handler/http, .../https, .../mailto).

#include "platform/opener.h"

namespace qn {

class GioOpener final : public Opener {
 public:
  // Call on the main thread: the launch context comes from GTK's display so
  // that the browser may take the focus.
  Status open_url(std::string_view url) override;
};

}  // namespace qn
