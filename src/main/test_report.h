#pragma once
// The end-to-end tests' switches. They exist only in builds configured with
// QN_TEST_SWITCHES (never in a release); elsewhere they are always off.
//
// QN_TEST_REPORT set: the program writes "qn-test: ..." lines to standard
// output; otherwise test_report does nothing.

#include <optional>
#include <string>
#include <string_view>

namespace qn {

bool test_report_enabled();
void test_report(std::string_view line);

// The script in the file QN_TEST_SCRIPT names, run in the page after every
// load; empty when there is none.
std::string test_script();

// QN_TEST_SERVICE_ORIGIN: the origin the API proxy forwards to in place of
// the compiled-in one (a fake service on loopback).
std::optional<std::string> test_service_origin();

// QN_TEST_CA_FILE: a PEM file of test CAs that the HTTP engine trusts too
// (covers and the service served over HTTPS by a test).
std::optional<std::string> test_ca_file();

// QN_TEST_STUCK_FILE: a file (a FIFO nobody writes) that a job on the
// blocking pool opens at start-up and waits on: a file read that never ends.
std::optional<std::string> test_stuck_file();

}  // namespace qn
