/*
 * Reads the test switches from the environment, or, without QN_TEST_SWITCHES, answers each with a
 * constant so that the environment has no effect. `test_report` is compiled in both cases and
 * relies on `test_report_enabled` to return early.
 */
#include "main/test_report.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#if QN_TEST_SWITCHES
#include "common/file_read.h"
#endif

namespace qn {

#if QN_TEST_SWITCHES

bool test_report_enabled() {
  // Read once, at the first call; later changes to the variable go unnoticed. An empty value still
  // counts as set, unlike in the readers below.
  static const bool enabled = std::getenv("QN_TEST_REPORT") != nullptr;
  return enabled;
}

std::string test_script() {
  const char* path = std::getenv("QN_TEST_SCRIPT");
  if (path == nullptr) return {};
  // A file that cannot be read gives the same empty script as an unset variable.
  return read_whole_file(path).value_or(std::string());
}

std::optional<std::string> test_service_origin() {
  const char* origin = std::getenv("QN_TEST_SERVICE_ORIGIN");
  if (origin == nullptr || *origin == '\0') return std::nullopt;
  return std::string(origin);
}

std::optional<std::string> test_ca_file() {
  const char* file = std::getenv("QN_TEST_CA_FILE");
  if (file == nullptr || *file == '\0') return std::nullopt;
  return std::string(file);
}

std::optional<std::string> test_stuck_file() {
  const char* file = std::getenv("QN_TEST_STUCK_FILE");
  if (file == nullptr || *file == '\0') return std::nullopt;
  return std::string(file);
}

#else

bool test_report_enabled() { return false; }
std::string test_script() { return {}; }
std::optional<std::string> test_service_origin() { return std::nullopt; }
std::optional<std::string> test_ca_file() { return std::nullopt; }
std::optional<std::string> test_stuck_file() { return std::nullopt; }

#endif

void test_report(std::string_view line) {
  if (!test_report_enabled()) return;
  static std::mutex mutex;
  std::string out = "qn-test: ";
  out += line;
  out += '\n';
  // The whole line goes out in one locked write, so lines from several threads do not mix. The
  // flush matters when standard output is a pipe, which is otherwise buffered in blocks.
  std::lock_guard lock(mutex);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace qn
