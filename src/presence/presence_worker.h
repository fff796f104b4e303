#pragma once
// The presence worker: the body of the thread "discord-presence". It waits
// for the newest now-playing record (or a clear), sets or clears the user's
// Discord activity over the local IPC, retries a failed attempt every 15
// seconds, and writes the outcome of every attempt into the status.
//
// Usage (what the program's start-up does):
//
//   std::shared_ptr<qn::Presence> presence = qn::start_discord_presence(application_id);
//
// Failures never reach the user: a failed attempt drops the connection and
// writes one line "[discord] <text>" to standard error (never the
// activity's texts) when the failure is new: the first one, one with
// another text, or one after a success. A retry that fails the same way
// writes nothing, so a machine without Discord gets one line, not one every
// 15 seconds. The worker sleeps without a timer while no retry is due.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "presence/discord_ipc.h"
#include "presence/presence.h"

namespace qn {

inline constexpr std::chrono::seconds kPresenceRetry{15};

struct PresenceWorkerOptions {
  std::string application_id;
  DiscordIpcOptions ipc;
  // Waits on the receiver for at most the given time, or without a time-out
  // when none is given. The default uses the monotonic clock; tests give
  // one whose time they move themselves.
  std::function<PresenceReceiver::Receipt(PresenceReceiver&, std::optional<std::chrono::steady_clock::duration>)> wait;
  // Takes each failure line that is logged, line end included; standard
  // error by default.
  std::function<void(std::string_view)> log;
};

// Reads Discord's answer to the command just sent: none on success, else
// the failure text ("Discord closed the connection: ...", "Discord refused
// the activity: ...", or the client's own text).
std::optional<std::string> read_discord_reply(DiscordIpc& client);

// Runs until the channel closes; then clears the activity of an open
// connection and closes it.
void presence_worker(PresenceReceiver receiver, std::shared_ptr<PresenceStatusCell> status,
                     PresenceWorkerOptions options);

// start_presence with this worker, the application id and the defaults.
std::shared_ptr<Presence> start_discord_presence(std::string application_id);

}  // namespace qn
