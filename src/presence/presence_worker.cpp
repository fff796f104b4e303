/*
 * Keeps one wanted record and tries to make Discord match it. Each pass waits on the receiver,
 * reduces the waiting messages to the newest, makes one attempt over a held or newly opened
 * connection, and publishes the outcome to the status cell. A failure travels as optional text,
 * none meaning success, and decides whether the next wait has a time-out. The loop's own state
 * stays in one local of the thread running it.
 */
#include "presence/presence_worker.h"

#include <unistd.h>

#include "common/fd_write.h"
#include "common/wall_clock.h"
#include "presence/activity.h"

namespace qn {
namespace {

using Received = PresenceReceiver::Received;

// Must stay the start of the text `read_discord_reply` builds for an ERROR reply: `attempt`
// recognises a refusal by it.
constexpr std::string_view kRefused = "Discord refused";

struct WorkerState {
  std::optional<DiscordIpc> client;
  // Kept after a failure, so a retry on time-out sends the same record or clear again.
  PresenceUpdate current;
  // Starts true so that the first wait has no time-out.
  bool ok = true;
  // The failure last written to the log while failures follow each other;
  // none after a success.
  std::optional<std::string> logged;
};

// One line of the log, whatever the failure text holds: Discord's own
// messages could otherwise start lines of their own.
std::string log_line(std::string_view failure) {
  std::string line = "[discord] ";
  // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative, and they would
  // become spaces.
  for (char c : failure) line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? ' ' : c;
  line += '\n';
  return line;
}

// Sets the activity and reads the answer; none on success.
std::optional<std::string> set_and_read(DiscordIpc& client, const nlohmann::ordered_json& activity) {
  if (Status sent = client.set_activity(activity); !sent) return sent.error().text;
  return read_discord_reply(client);
}

std::optional<std::string> attempt(WorkerState& w, const PresenceWorkerOptions& options) {
  // With no connection there is nothing to clear, so this succeeds without connecting.
  if (!w.client && !w.current) return std::nullopt;
  if (!w.client) {
    auto connected = DiscordIpc::connect(options.application_id, options.ipc);
    if (!connected) return "Discord is not reachable: " + connected.error().text;
    w.client.emplace(std::move(connected).value());
  }
  if (!w.current) {
    if (Status sent = w.client->clear_activity(); !sent) return sent.error().text;
    return read_discord_reply(*w.client);
  }
  auto first = set_and_read(*w.client, build_activity(*w.current, true));
  // Success and failures other than a refusal end here; only a refusal leaves a connection worth a
  // second try.
  if (!first || first->rfind(kRefused, 0) != 0) return first;
  // Discord refuses a button it does not like: once more without it.
  if (Status sent = w.client->set_activity(build_activity(*w.current, false)); !sent) return sent.error().text;
  auto second = read_discord_reply(*w.client);
  if (!second) return std::nullopt;
  return *second + " (full activity: " + *first + ")";
}

}  // namespace

std::optional<std::string> read_discord_reply(DiscordIpc& client) {
  auto reply = client.read_reply();
  if (!reply) return reply.error().text;
  if (reply->opcode == DiscordOpcode::kClose) {
    return "Discord closed the connection: " + discord_error_message(reply->payload);
  }
  // A reply whose "evt" is absent, not a string or anything but "ERROR" counts as success.
  const auto evt = reply->payload.find("evt");
  if (evt != reply->payload.end() && evt->is_string() && evt->get_ref<const std::string&>() == "ERROR") {
    return "Discord refused the activity: " + discord_error_message(reply->payload);
  }
  return std::nullopt;
}

void presence_worker(PresenceReceiver receiver, std::shared_ptr<PresenceStatusCell> status,
                     PresenceWorkerOptions options) {
  if (!options.wait) {
    options.wait = [](PresenceReceiver& r, std::optional<std::chrono::steady_clock::duration> d) {
      return d ? r.wait(*d) : r.wait();
    };
  }
  if (!options.log) {
    options.log = [](std::string_view line) { (void)write_all(STDERR_FILENO, line); };
  }
  WorkerState w;
  for (;;) {
    // Only a failed attempt needs the timer: after a success the worker
    // sleeps until the next message.
    PresenceReceiver::Receipt got =
        options.wait(receiver, w.ok ? std::nullopt : std::optional<std::chrono::steady_clock::duration>(kPresenceRetry));
    if (got.what == Received::kClosed) {
      if (w.client) {
        (void)w.client->clear_activity();
        w.client->close();
      }
      return;
    }
    if (got.what == Received::kTimeout) {
      if (w.ok) continue;
    } else {
      w.current = std::move(got.update);
      // Only the newest message matters: with A, B and a clear waiting, just the clear is
      // attempted.
      for (PresenceUpdate more; receiver.try_take(more);) w.current = std::move(more);
    }

    const std::optional<std::string> failure = attempt(w, options);
    if (failure) {
      if (w.logged != failure) options.log(log_line(*failure));
      w.logged = failure;
      if (w.client) {
        // Dropping the client makes the next attempt connect afresh.
        w.client->close();
        w.client.reset();
      }
      w.ok = false;
    } else {
      w.ok = true;
      w.logged.reset();
    }

    PresenceStatus s;
    // Read after the reset above, so any failure reports false; a clear that needed no connection
    // reports false without an error.
    s.connected = w.client.has_value();
    if (w.current && w.ok) s.showing = w.current->title;
    s.last_error = failure;
    s.updated_at = unix_millis_now();
    status->set(std::move(s));
  }
}

std::shared_ptr<Presence> start_discord_presence(std::string application_id) {
  return start_presence([id = std::move(application_id)](PresenceReceiver receiver,
                                                          std::shared_ptr<PresenceStatusCell> status) {
    PresenceWorkerOptions options;
    // Copied because the lambda's captures are const when it is called.
    options.application_id = id;
    presence_worker(std::move(receiver), std::move(status), std::move(options));
  });
}

}  // namespace qn
