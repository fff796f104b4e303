#pragma once
// Desktop notifications. Sending never waits for the notification service:
// an error that is known at once is returned, a later one is dropped.

#include <string_view>

#include "common/error.h"

namespace qn {

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Status notify(std::string_view title, std::string_view body) = 0;
};

}  // namespace qn
