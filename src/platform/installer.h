#pragma once
// Installing a verified program package: the installer is written out and
// started; the caller then ends the program, and the installer starts the
// new one once it is done.

#include <string_view>

#include "common/error.h"

namespace qn {

class Installer {
 public:
  virtual ~Installer() = default;
  // Writes `package` out and starts it. Success means it runs.
  virtual Status install(std::string_view package) = 0;
};

}  // namespace qn
