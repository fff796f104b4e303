#include "main/test_report.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace qn {

bool test_report_enabled() {
  static const bool enabled = std::getenv("QN_TEST_REPORT") != nullptr;
  return enabled;
}

void test_report(std::string_view line) {
  if (!test_report_enabled()) return;
  static std::mutex mutex;
  std::string out = "qn-test: ";
  out += line;
  out += '\n';
  std::lock_guard lock(mutex);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace qn
