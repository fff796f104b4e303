#pragma once
// Hands an address to the desktop's default handler (the browser, the mail
// program). Callers decide which addresses may leave the program; the
// implementations still refuse everything but http, https and mailto.

#include <string_view>

#include "common/error.h"

namespace qn {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens `url` (a serialised URL) with the desktop's default handler. The
  // error text is fit to show to the user.
  virtual Status open_url(std::string_view url) = 0;
};

}  // namespace qn
