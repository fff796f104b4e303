#pragma once
// The local IPC of the Discord desktop program on Linux: a Unix stream
// socket "discord-ipc-0" ... "discord-ipc-9" in the user's runtime or
// temporary folder (or the folders of its Flatpak and Snap packages).
//
// Usage, on one thread:
//
//   auto client = qn::DiscordIpc::connect(application_id);   // handshake done
//   if (client) {
//     client->set_activity(activity);                         // does not wait
//     auto reply = client->read_reply();                      // this command's answer
//     client->close();                                        // close frame, then the socket
//   }
//
// Only a socket of this user is used: the file must be a socket owned by
// the effective user, and so must be the process on the other end
// (SO_PEERCRED). Every read and write has a deadline, writes never raise
// SIGPIPE, frames above kDiscordFrameCap are refused unread, Discord's PING
// frames are answered with PONG, and a reply to another command (another
// nonce) is skipped. Failure texts are those the worker passes on unchanged:
// "failed to find IPC socket", "failed to connect to IPC socket", "not
// connected to IPC socket", "failed to read to IPC socket", "failed to write
// to IPC socket", "failed to decode opcode", "failed to decode header",
// "failed to recieve valid UTF-8 response", "failed to parse response json".

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "presence/discord_frame.h"

namespace qn {

struct DiscordIpcOptions {
  // A reply, the handshake's answer included, must arrive in full within it.
  std::chrono::milliseconds reply_deadline{5000};
  // A write that Discord does not take within it fails.
  std::chrono::milliseconds write_deadline{5000};
};

// Where the Discord desktop program puts its socket: in the folder named by
// the first of XDG_RUNTIME_DIR, TMPDIR, TMP, TEMP that is set (else /tmp),
// and in its "app/com.discordapp.Discord" and "snap.discord" folders, for
// the numbers 0 to 9.
std::vector<std::filesystem::path> discord_socket_candidates();

class DiscordIpc {
 public:
  // Finds the socket, sends the handshake with the application id and reads
  // Discord's first answer. A close frame as that answer fails with
  // "Discord closed the connection: <message>".
  static Result<DiscordIpc> connect(std::string_view application_id, DiscordIpcOptions options = {});

  DiscordIpc(DiscordIpc&& other) noexcept;
  DiscordIpc& operator=(DiscordIpc&& other) noexcept;
  DiscordIpc(const DiscordIpc&) = delete;
  DiscordIpc& operator=(const DiscordIpc&) = delete;
  // Closes the socket without a close frame.
  ~DiscordIpc();

  [[nodiscard]] bool is_open() const { return fd_ >= 0; }

  // SET_ACTIVITY for this process with the activity, or without one (clear).
  // Neither waits for the answer.
  Status set_activity(const nlohmann::ordered_json& activity);
  Status clear_activity();

  // The next frame that answers the last command sent (or a close frame).
  Result<DiscordFrame> read_reply();

  // Sends the close frame and closes the socket; nothing is reported.
  void close();

 private:
  DiscordIpc(int fd, DiscordIpcOptions options) : fd_(fd), options_(options) {}
  Status send_command(nlohmann::ordered_json args);
  Status write_frame(DiscordOpcode opcode, std::string_view payload);
  Result<DiscordFrame> read_frame(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  DiscordIpcOptions options_;
  std::string pending_nonce_;
};

// The text Discord gives with a refusal or a close: "/data/message" of the
// payload, else its top-level "message"; "no reason given" when neither is
// a string.
std::string discord_error_message(const nlohmann::json& payload);

}  // namespace qn
