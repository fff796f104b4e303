/*
 * Talks to the local Discord program over a Unix socket. Connecting walks the candidate paths,
 * takes the first socket that passes the ownership checks, and completes the handshake before a
 * client is handed out. From then on a command only writes a frame under a new nonce, and reading
 * a reply compares incoming frames with that nonce, answering pings on the way. The object owns
 * the descriptor, and -1 marks it as closed or moved from.
 */
#include "presence/discord_ipc.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include "common/json_write.h"
#include "common/unix_socket.h"

namespace qn {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kFindFailed = "failed to find IPC socket";
constexpr std::string_view kConnectFailed = "failed to connect to IPC socket";
constexpr std::string_view kNotConnected = "not connected to IPC socket";
constexpr std::string_view kReadFailed = "failed to read to IPC socket";
constexpr std::string_view kWriteFailed = "failed to write to IPC socket";

// Replies that belong to other commands, and pings, are passed over; a peer
// that sends nothing else is given up on after this many, deadline or not.
constexpr int kMaxSkippedFrames = 64;

Error error(std::string_view text) { return make_error(std::string(text)); }

std::string make_nonce() {
  // A version-4 UUID, as Discord's own clients send.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Two 64-bit draws fill the 16 bytes, eight from each.
  std::array<unsigned char, 16> b{};
  for (std::size_t i = 0; i < b.size(); i += 8) {
    const std::uint64_t r = rng();
    for (std::size_t j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(r >> (8 * j));
  }
  // The two fixed fields of the UUID: the high half of byte 6 becomes the version, 4, and the top
  // two bits of byte 8 become binary 10. A drawn 0xAB turns into 0x4B in byte 6, and 0xFF into
  // 0xBF in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the closing NUL.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// The two failures are kept apart for the error text: connect() reports that no socket was found
// only when every candidate was absent, and a failed connection as soon as one was refused.
enum class Attempt { kAbsent, kRefused, kConnected };

// Connects to one candidate when it is a socket of this user served by a
// process of this user. The descriptor is non-blocking.
Attempt try_socket(const std::filesystem::path& path, int& fd_out) {
  struct stat st {};
  // A link is followed on purpose: users link the packaged program's socket
  // into the runtime folder. What counts is the socket and its peer.
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? Attempt::kAbsent : Attempt::kRefused;
  // Checked before connecting, so nothing is opened towards a file that is not a socket or belongs
  // to another user; the process behind it is checked once connected.
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return Attempt::kRefused;

  const auto addr = unix_socket_address(path);
  if (!addr) return Attempt::kRefused;

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Attempt::kRefused;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un));
  } while (rc != 0 && errno == EINTR);
  // A Unix socket connects at once or not at all (EAGAIN: its backlog is full).
  if (rc != 0 || !peer_is_this_user(fd)) {
    ::close(fd);
    return Attempt::kRefused;
  }
  // Written on success only. connect() relies on this: its descriptor stays -1 as long as no
  // candidate has worked.
  fd_out = fd;
  return Attempt::kConnected;
}

}  // namespace

std::vector<std::filesystem::path> discord_socket_candidates() {
  std::filesystem::path base = "/tmp";
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
    const char* value = ::getenv(name);
    // A variable that is set but empty counts as unset, and the next name is tried.
    if (value != nullptr && *value != '\0') {
      base = value;
      break;
    }
  }
  const std::filesystem::path folders[] = {base, base / "app" / "com.discordapp.Discord", base / "snap.discord"};
  std::vector<std::filesystem::path> out;
  // The number is the outer loop, so number 0 is tried in all three folders before number 1 in any
  // of them; that makes 30 paths.
  for (int i = 0; i < 10; ++i) {
    for (const auto& folder : folders) out.push_back(folder / ("discord-ipc-" + std::to_string(i)));
  }
  return out;
}

Result<DiscordIpc> DiscordIpc::connect(std::string_view application_id, DiscordIpcOptions options) {
  bool found = false;
  int fd = -1;
  for (const auto& path : discord_socket_candidates()) {
    const Attempt a = try_socket(path, fd);
    if (a == Attempt::kConnected) break;
    // A refusal does not end the search, since a later candidate may still accept.
    if (a == Attempt::kRefused) found = true;
  }
  if (fd < 0) return error(found ? kConnectFailed : kFindFailed);

  // The client owns the descriptor from here on, so each early return below closes it through the
  // destructor.
  DiscordIpc client(fd, options);
  nlohmann::ordered_json hello;
  hello["v"] = 1;
  hello["client_id"] = std::string(application_id);
  if (Status sent = client.write_frame(DiscordOpcode::kHandshake, json::write_compact(hello)); !sent) {
    return sent.error();
  }
  // No command has been sent yet and the pending nonce is empty, so the handshake's answer is
  // taken whatever nonce it carries.
  auto answer = client.read_reply();
  if (!answer) return answer.error();
  if (answer->opcode == DiscordOpcode::kClose) {
    return make_error("Discord closed the connection: " + discord_error_message(answer->payload));
  }
  return client;
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs to
// this object.
DiscordIpc::DiscordIpc(DiscordIpc&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), options_(other.options_), pending_nonce_(std::move(other.pending_nonce_)) {}

DiscordIpc& DiscordIpc::operator=(DiscordIpc&& other) noexcept {
  if (this != &other) {
    // The connection held so far is dropped without a close frame, as in the destructor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    options_ = other.options_;
    pending_nonce_ = std::move(other.pending_nonce_);
  }
  return *this;
}

DiscordIpc::~DiscordIpc() {
  if (fd_ >= 0) ::close(fd_);
}

Status DiscordIpc::set_activity(const nlohmann::ordered_json& activity) {
  nlohmann::ordered_json args;
  args["pid"] = static_cast<std::int64_t>(::getpid());
  args["activity"] = activity;
  return send_command(std::move(args));
}

// The missing "activity" key is what makes this command a clear.
Status DiscordIpc::clear_activity() {
  nlohmann::ordered_json args;
  args["pid"] = static_cast<std::int64_t>(::getpid());
  return send_command(std::move(args));
}

Status DiscordIpc::send_command(nlohmann::ordered_json args) {
  if (fd_ < 0) return error(kNotConnected);
  // Only the newest nonce is remembered. After two commands in a row, read_reply() passes over the
  // answer to the first and returns the answer to the second.
  pending_nonce_ = make_nonce();
  nlohmann::ordered_json command;
  command["cmd"] = "SET_ACTIVITY";
  command["args"] = std::move(args);
  command["nonce"] = pending_nonce_;
  return write_frame(DiscordOpcode::kFrame, json::write_compact(command));
}

Status DiscordIpc::write_frame(DiscordOpcode opcode, std::string_view payload) {
  if (fd_ < 0) return error(kNotConnected);
  const std::string frame = encode_discord_frame(opcode, payload);
  if (!write_exact(fd_, frame, Clock::now() + options_.write_deadline)) return error(kWriteFailed);
  return {};
}

// One deadline covers header and payload together, so a peer that sends the header late leaves
// less time for the rest.
Result<DiscordFrame> DiscordIpc::read_frame(Clock::time_point deadline) {
  std::array<unsigned char, kDiscordHeaderSize> head{};
  if (!read_exact(fd_, reinterpret_cast<char*>(head.data()), head.size(), deadline)) return error(kReadFailed);
  auto header = decode_discord_header(head);
  if (!header) return header.error();
  // The header check has already capped the length at kDiscordFrameCap, which bounds this
  // allocation.
  std::string body(header->length, '\0');
  if (!read_exact(fd_, body.data(), body.size(), deadline)) return error(kReadFailed);
  auto payload = decode_discord_payload(body);
  if (!payload) return payload.error();
  return DiscordFrame{header->opcode, std::move(payload).value()};
}

Result<DiscordFrame> DiscordIpc::read_reply() {
  if (fd_ < 0) return error(kNotConnected);
  // Set once for the whole call: frames that are passed over use up the same time and do not
  // extend the wait for the answer.
  const auto deadline = Clock::now() + options_.reply_deadline;
  // The bound is inclusive: after 64 frames passed over, one more is still read, and if that one
  // is passed over too the call fails as a read error.
  for (int skipped = 0; skipped <= kMaxSkippedFrames; ++skipped) {
    auto frame = read_frame(deadline);
    if (!frame) return frame.error();
    switch (frame->opcode) {
      case DiscordOpcode::kPing: {
        // The pong carries the ping's own payload back. Its write runs under the write deadline,
        // not the reply's.
        if (Status pong = write_frame(DiscordOpcode::kPong, json::write_compact(frame->payload)); !pong) {
          return pong.error();
        }
        continue;
      }
      case DiscordOpcode::kPong:
        continue;
      case DiscordOpcode::kHandshake:
        // Only this side opens with a handshake.
        return error("failed to decode opcode");
      case DiscordOpcode::kClose:
        return frame;
      case DiscordOpcode::kFrame:
        // Leaves only the switch and goes on to the nonce check, whereas "continue" in the cases
        // above moves the loop to the next frame.
        break;
    }
    const auto nonce = frame->payload.find("nonce");
    // Only a string nonce that differs rules a frame out. One with no nonce, or with a nonce of
    // another type, is returned as the answer.
    if (!pending_nonce_.empty() && nonce != frame->payload.end() && nonce->is_string() &&
        nonce->get_ref<const std::string&>() != pending_nonce_) {
      continue;
    }
    return frame;
  }
  return error(kReadFailed);
}

void DiscordIpc::close() {
  if (fd_ < 0) return;
  const std::string frame = encode_discord_frame(DiscordOpcode::kClose, "{}");
  // A short grace: the socket goes either way.
  (void)write_exact(fd_, frame, Clock::now() + std::chrono::milliseconds(200));
  ::close(fd_);
  // Makes a second close() do nothing and keeps the destructor from closing a descriptor number
  // that may be in use again elsewhere.
  fd_ = -1;
}

std::string discord_error_message(const nlohmann::json& payload) {
  const nlohmann::json* found = nullptr;
  if (auto data = payload.find("data"); data != payload.end() && data->is_object()) {
    if (auto m = data->find("message"); m != data->end()) found = &*m;
  }
  if (found == nullptr) {
    if (auto m = payload.find("message"); m != payload.end()) found = &*m;
  }
  if (found != nullptr && found->is_string()) return found->get<std::string>();
  return "no reason given";
}

}  // namespace qn
