#pragma once
// Lines for the end-to-end tests. Only when the environment variable
// QN_TEST_REPORT is set does the program write them, to standard output,
// one "qn-test: ..." line each; otherwise nothing happens.

#include <string_view>

namespace qn {

bool test_report_enabled();
void test_report(std::string_view line);

}  // namespace qn
