#pragma once
// The crash log: every fatal error gets one entry in logs/crash.log before
// it is handed on to the hook installed earlier (the report on standard
// error). The hook's own failures are silent.

#include "common/fatal.h"

namespace qn {

// Installs the crash-log hook over the current one.
void install_crash_log_hook();

// Writes the entry for one fatal error; exposed for tests.
void write_crash_entry(const FatalInfo& info) noexcept;

}  // namespace qn
