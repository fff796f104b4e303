#pragma once
// Real HTTP peers on loopback for tests and benchmarks: a certificate
// authority made at run time with the openssl command, a raw TCP server
// that plays a script (for faults no proper server makes), an HTTP/2
// server (nghttpd) serving a folder, and a relay that can stop forwarding.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support/temp_dir.h"

namespace qn::test {

// A CA and a server certificate for "localhost" and 127.0.0.1 signed by it.
class TestCa {
 public:
  TestCa() {
    const auto d = dir_.path().string();
    write(dir_.path() / "ext.cnf",
          "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
          "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + d +
        "/ca.key' -out '" + d + "/ca.pem' -days 2 -subj '/CN=QN Test CA' -addext 'basicConstraints=critical,CA:TRUE'"
        " -addext 'keyUsage=critical,keyCertSign,cRLSign'");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + d + "/server.key' -out '" +
        d + "/server.csr' -subj '/CN=localhost'");
    run("openssl x509 -req -in '" + d + "/server.csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
        "/ca.key' -CAcreateserial -out '" + d + "/server.pem' -days 2 -extfile '" + d + "/ext.cnf'");
  }
  [[nodiscard]] std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }
  [[nodiscard]] std::string cert_file() const { return (dir_.path() / "server.pem").string(); }
  [[nodiscard]] std::string key_file() const { return (dir_.path() / "server.key").string(); }

 private:
  static void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }
  static void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
  TempDir dir_;
};

inline int listen_socket(int backlog = 64) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  return fd;
}

inline int port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A port nothing listens on (bound once, then closed).
inline int closed_port() {
  const int fd = listen_socket();
  const int port = port_of(fd);
  ::close(fd);
  return port;
}

inline void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Keeps a connection open, reading and dropping what comes, until the peer
// closes it or the server goes: a peer that stalls.
inline void hold_until_closed(int fd) {
  char buf[64];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// Accepts connections and runs `script(fd, request_head)` for each request
// head it reads (one request per connection). With `accept` false it only
// listens: connections wait in the backlog and are never served.
class RawServer {
 public:
  using Script = std::function<void(int fd, const std::string& head)>;

  explicit RawServer(Script script, bool accept = true) : script_(std::move(script)), fd_(listen_socket()) {
    port_ = port_of(fd_);
    if (accept) thread_ = std::thread([this] { loop(); });
  }
  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    for (int c : clients_) ::close(c);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void loop() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lock(mutex_);
      clients_.push_back(c);
      workers_.emplace_back([this, c] {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const auto n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) return;
          head.append(buf, static_cast<std::size_t>(n));
        }
        script_(c, head);
        ::shutdown(c, SHUT_WR);
      });
    }
  }

  Script script_;
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
};

// nghttpd (HTTP/2 over TLS with ALPN) serving `htdocs` on a free port.
class Http2Server {
 public:
  Http2Server(const TestCa& ca, const std::filesystem::path& htdocs) {
    port_ = closed_port();
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string port = std::to_string(port_);
      const std::string docs = "--htdocs=" + htdocs.string();
      const std::string key = ca.key_file();
      const std::string cert = ca.cert_file();
      std::freopen("/dev/null", "w", stdout);
      ::execlp("nghttpd", "nghttpd", "-a", "127.0.0.1", docs.c_str(), port.c_str(), key.c_str(), cert.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it accepts connections.
    for (int i = 0; i < 200; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("nghttpd did not start");
  }
  ~Http2Server() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Http2Server(const Http2Server&) = delete;
  Http2Server& operator=(const Http2Server&) = delete;

  [[nodiscard]] std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int port() const { return port_; }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

// A TCP relay in front of a server on loopback: what passes through it is
// forwarded both ways byte for byte, until the test holds the connections
// open so far. A held connection forwards nothing, while both kernels go on
// acknowledging: to the client it is a service whose program stopped
// answering. Connections made later are not held.
class Relay {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Relay(int target_port) : target_port_(target_port), fd_(listen_socket()) {
    port_ = port_of(fd_);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~Relay() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& link : links_) {
      ::shutdown(link->client, SHUT_RDWR);
      ::shutdown(link->server, SHUT_RDWR);
    }
    for (auto& t : pumps_) t.join();
    for (auto& link : links_) {
      ::close(link->client);
      ::close(link->server);
    }
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  [[nodiscard]] int port() const { return port_; }

  // The connections made so far forward nothing until `until`.
  void hold_open_connections(Clock::time_point until = Clock::time_point::max()) {
    std::lock_guard lock(mutex_);
    for (auto& link : links_) link->held_until = until.time_since_epoch().count();
  }

  [[nodiscard]] int connections() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(links_.size());
  }

 private:
  struct Link {
    int client = -1;
    int server = -1;
    std::atomic<Clock::rep> held_until{0};
  };

  void accept_loop() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(target_port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(s);
        continue;
      }
      std::lock_guard lock(mutex_);
      auto link = std::make_unique<Link>();
      link->client = c;
      link->server = s;
      Link* l = link.get();
      links_.push_back(std::move(link));
      pumps_.emplace_back([this, l] { pump(*l, l->client, l->server); });
      pumps_.emplace_back([this, l] { pump(*l, l->server, l->client); });
    }
  }

  void pump(const Link& link, int from, int to) {
    char buf[16384];
    const auto held = [&link] { return Clock::now().time_since_epoch().count() < link.held_until.load(); };
    while (!stop_) {
      if (held()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      pollfd p{from, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      // Data that came while this pump sat in poll() after a hold began is
      // held too: the hold is set before the test sends anything.
      if (held()) continue;
      const auto n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      send_all(to, std::string_view(buf, static_cast<std::size_t>(n)));
    }
    ::shutdown(to, SHUT_WR);
  }

  int target_port_;
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Link>> links_;
  std::vector<std::thread> pumps_;
};

}  // namespace qn::test
