// Start-up of the program: fatal-error hooks first, then the application
// context on its builder thread, then the rest of the wiring.

#include <cstdio>

#include "common/fatal.h"
#include "context/app_context.h"
#include "context/command_access.h"
#include "main/crash_log.h"

int main(int /*argc*/, char** /*argv*/) {
  qn::mark_main_thread();
  qn::install_fatal_handlers();
  qn::install_crash_log_hook();

  qn::AppContext context = qn::build_context_on_builder_thread(
      qn::ContextInputs{nullptr, qn::make_command_authority});

  std::printf("%s %s: application context built (%s)\n", context.config.product_name.c_str(),
              context.package.version.to_string().c_str(), context.config.identifier.c_str());
  return 0;
}
