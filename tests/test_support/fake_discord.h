#pragma once
// A stand-in for the Discord desktop program's local IPC: a Unix socket
// server that records every frame it receives and answers as a script says,
// including the faults no real Discord makes (garbage, lying lengths,
// stalls, a hang-up mid-frame).
//
// Usage:
//
//   qn::test::TempDir run;                          // used as XDG_RUNTIME_DIR
//   qn::test::FakeDiscord discord(run.path() / "discord-ipc-0");
//   discord.on_command([](const FakeDiscord::Received& r) {
//     return FakeDiscord::error_reply(r, "Invalid button");   // refuse
//   });
//   ... the client connects, sends SET_ACTIVITY ...
//   discord.wait_for_commands(1);
//
// Without a script, the handshake is answered with a READY dispatch and
// every command with Discord's echo of it (same nonce, evt null). One
// connection is served at a time, in arrival order.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace qn::test {

class FakeDiscord {
 public:
  struct Received {
    std::uint32_t opcode = 0;
    nlohmann::json payload;  // null when the payload was not JSON
    int connection = 0;      // 1 for the first connection served
  };
  // What the server does after a frame: send these bytes (may be empty),
  // then hang up, or stop reading and answering until the client leaves.
  struct Reply {
    std::string bytes;
    bool hang_up = false;
    bool stall = false;
  };
  using Script = std::function<Reply(const Received&)>;

  static std::string frame(std::uint32_t opcode, std::string_view payload) {
    std::string out;
    for (std::uint32_t v : {opcode, static_cast<std::uint32_t>(payload.size())}) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    out.append(payload);
    return out;
  }
  static std::string json_frame(std::uint32_t opcode, const nlohmann::json& payload) {
    return frame(opcode, std::string_view(payload.dump()));
  }
  static Reply ready() {
    return {json_frame(1, nlohmann::json{{"cmd", "DISPATCH"}, {"evt", "READY"}, {"nonce", nullptr},
                                    {"data", {{"v", 1}, {"user", {{"id", "1"}, {"username", "fake"}}}}}}),
            false, false};
  }
  static Reply echo(const Received& r) {
    nlohmann::json data = r.payload.is_object() ? r.payload.value("args", nlohmann::json::object())
                                                : nlohmann::json::object();
    return {json_frame(1, nlohmann::json{{"cmd", "SET_ACTIVITY"}, {"data", data.value("activity", nlohmann::json())},
                                    {"evt", nullptr}, {"nonce", nonce_of(r)}}),
            false, false};
  }
  static Reply error_reply(const Received& r, const std::string& message) {
    return {json_frame(1, nlohmann::json{{"cmd", "SET_ACTIVITY"}, {"data", {{"code", 4000}, {"message", message}}},
                                    {"evt", "ERROR"}, {"nonce", nonce_of(r)}}),
            false, false};
  }
  static std::string nonce_of(const Received& r) {
    if (r.payload.is_object() && r.payload.contains("nonce") && r.payload["nonce"].is_string()) {
      return r.payload["nonce"].get<std::string>();
    }
    return {};
  }

  explicit FakeDiscord(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::create_directories(path_.parent_path());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    ::unlink(path_.c_str());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0) {
      throw std::runtime_error("fake Discord cannot listen on " + path_.string());
    }
    if (::pipe(stop_pipe_) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDiscord() {
    char c = 'x';
    (void)!::write(stop_pipe_[1], &c, 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    ::unlink(path_.c_str());
  }
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  // The script for handshakes (opcode 0) and for commands (every other frame
  // but the close frame, which always ends the connection).
  void on_handshake(Script s) {
    std::lock_guard lock(mu_);
    handshake_ = std::move(s);
  }
  void on_command(Script s) {
    std::lock_guard lock(mu_);
    command_ = std::move(s);
  }

  [[nodiscard]] std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // The SET_ACTIVITY commands received, in order.
  [[nodiscard]] std::vector<Received> commands() const {
    std::vector<Received> out;
    for (auto& r : received()) {
      if (r.opcode == 1) out.push_back(r);
    }
    return out;
  }
  [[nodiscard]] int connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }
  // Waits until `pred(received())` holds; false after the timeout.
  bool wait_until(const std::function<bool(const std::vector<Received>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return pred(received_); });
  }
  bool wait_for_commands(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return wait_until(
        [n](const std::vector<Received>& all) {
          std::size_t c = 0;
          for (auto& r : all) c += r.opcode == 1 ? 1 : 0;
          return c >= n;
        },
        timeout);
  }
  // True once the connection numbered `n` has ended.
  bool wait_for_hang_up(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return ended_ >= n; });
  }

 private:
  // Waits for the descriptor or the stop signal; false on stop.
  bool wait_readable(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    for (;;) {
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return false;
      if (p[0].revents != 0) return true;
    }
  }
  bool read_exact(int fd, char* out, std::size_t n) const {
    std::size_t done = 0;
    while (done < n) {
      if (!wait_readable(fd)) return false;
      const ssize_t got = ::recv(fd, out + done, n - done, 0);
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }
  void serve() {
    for (;;) {
      if (!wait_readable(listen_fd_)) return;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int number;
      {
        std::lock_guard lock(mu_);
        number = ++connections_;
      }
      const bool stopped = !serve_one(fd, number);
      ::close(fd);
      {
        std::lock_guard lock(mu_);
        ++ended_;
      }
      changed_.notify_all();
      if (stopped) return;
    }
  }
  // False when the server is stopping.
  bool serve_one(int fd, int number) {
    bool stalled = false;
    for (;;) {
      unsigned char head[8];
      if (!read_exact(fd, reinterpret_cast<char*>(head), 8)) return !stopping();
      const std::uint32_t op = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
      const std::uint32_t len =
          head[4] | (head[5] << 8) | (head[6] << 16) | (static_cast<std::uint32_t>(head[7]) << 24);
      if (len > (1u << 20)) return true;
      std::string body(len, '\0');
      if (!read_exact(fd, body.data(), len)) return !stopping();
      Received r{op, nlohmann::json::parse(body, nullptr, false), number};
      if (r.payload.is_discarded()) r.payload = nullptr;
      Script script;
      {
        std::lock_guard lock(mu_);
        received_.push_back(r);
        script = op == 0 ? handshake_ : command_;
      }
      changed_.notify_all();
      if (op == 2) return true;
      if (stalled) continue;
      Reply reply = script ? script(r) : (op == 0 ? ready() : echo(r));
      if (!reply.bytes.empty()) (void)!::send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
      if (reply.hang_up) return true;
      stalled = reply.stall;
    }
  }
  bool stopping() const {
    pollfd p{stop_pipe_[0], POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  std::filesystem::path path_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Script handshake_;
  Script command_;
  std::vector<Received> received_;
  int connections_ = 0;
  int ended_ = 0;
  std::thread thread_;
};

}  // namespace qn::test
