/*
 * Probes for a usable sandbox from construction on, then lets the first apply() spend that result
 * on one context.
 */
#include "platform/gtk/web_sandbox.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qn {

bool sandbox_disabled_by_environment() {
  const char* value = std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
  // An empty value or "00" counts as disabled too, since only the exact text "0" compares equal.
  return value != nullptr && std::strcmp(value, "0") != 0;
}

WebSandbox::WebSandbox(SandboxProbe::Options options) {
  if (!sandbox_disabled_by_environment()) probe_ = std::make_unique<SandboxProbe>(std::move(options));
}

void WebSandbox::apply(WebKitWebContext* context) {
  if (applied_) return;
  applied_ = true;
  // Null when the environment disabled the sandbox: nothing is printed.
  if (!probe_) return;
  const Status usable = probe_->result();
  probe_.reset();
  if (!usable) {
    std::fprintf(stderr, "QN VARNOLT: the web engine's sandbox cannot start here, so pages run without it: %s\n",
                 usable.error().text.c_str());
    return;
  }
  webkit_web_context_set_sandbox_enabled(context, TRUE);
}

}  // namespace qn
