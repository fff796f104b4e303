/*
 * Settles each page call by its access route: refused and plugin calls are rejected here, the
 * others go to the command table.
 */
#include "main/ipc_dispatch.h"

namespace qn {

void dispatch_ipc_call(const CommandAuthority& authority, CommandTable& table, IpcCall call) {
  const AccessDecision decision =
      authority.decide(call.command, CallSource{call.page_url, call.window_label, call.webview_label});
  switch (decision.route) {
    case AccessDecision::Route::kRefused:
      call.reply.reject(decision.refusal);
      return;
    case AccessDecision::Route::kPlugin:
      call.reply.reject(not_found_text(decision.command));
      return;
    case AccessDecision::Route::kInvokeHandler:
      // False means the table left the call unanswered, so it is rejected here.
      if (!table.invoke(call)) call.reply.reject(not_found_text(call.command));
      return;
  }
}

}  // namespace qn
