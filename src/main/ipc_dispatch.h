#pragma once
// The road of one page call: the access decision first, then the program's
// command table or the framework command it names.

#include "context/command_access.h"
#include "main/command_table.h"
#include "platform/ipc_call.h"

namespace qn {

// Answers the call (now, or later through a task). Framework commands that
// the table grants have no implementation in this program: they fail as not
// found, naming the command inside the plugin.
void dispatch_ipc_call(const CommandAuthority& authority, CommandTable& table, IpcCall call);

}  // namespace qn
