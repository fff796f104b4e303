#pragma once
// Liveness of the HTTP engine's pooled connections.
//
// libcurl 7.88 sends no HTTP/2 PING from the multi interface and never waits
// for a PING's answer, and TCP keep-alive proves only that the peer's kernel
// is there: a service whose program stops answering (or a relay in front of
// it that stops forwarding) keeps every request on that connection waiting
// until its own whole time-out, and libcurl opens no second connection. So
// the engine watches each connection itself:
//
// - it learns every connection's socket from libcurl's open and close
//   callbacks, and which connection a request rides on from libcurl's
//   pre-request callback (by the connection's local and peer address: Linux
//   gives the same local port to connections towards different peers);
// - a connection that carries requests and from which no byte has arrived
//   for the probe interval (25 s) gets a probe: an `OPTIONS *` request, the
//   HTTP "ping", on the same connection (HTTP/2 multiplexes it next to the
//   waiting requests; the server's HTTP layer answers it at once);
// - when still no byte has arrived `reply_deadline` (20 s) after the probe
//   went out, the connection is dropped (shut down): libcurl then fails
//   every request on it, which the API proxy answers with its offline
//   reply, and later requests open a new connection.
// A slow reply on a live connection is kept: the probe's answer shows the
// service's program is there. A connection is probed at most once a probe
// interval. Bytes arriving are read from the kernel's
// TCP statistics of the socket, which count every frame, not only bodies.
//
// This class keeps the records and makes the decisions; the engine does the
// socket and libcurl work. Engine thread only.

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qn {

// One end of a TCP connection. IPv4 addresses are kept in their IPv6-mapped
// form, so that an end compares equal however it was spelt.
struct Endpoint {
  std::array<std::uint8_t, 16> address{};
  int port = 0;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;

  // From an address in text ("192.0.2.1", "2001:db8::1", an IPv6 zone
  // ignored); none when it does not parse.
  static std::optional<Endpoint> parse(std::string_view ip, int port);
  // From a socket address of the IPv4 or IPv6 family; none for others.
  static std::optional<Endpoint> of(const sockaddr_storage& address);
};

// Both ends of a connection: what tells one connection from another.
struct ConnectionEnds {
  Endpoint local;
  Endpoint peer;

  friend bool operator==(const ConnectionEnds&, const ConnectionEnds&) = default;
};

class ConnectionWatch {
 public:
  using Clock = std::chrono::steady_clock;
  using ConnId = std::uint64_t;

  struct Settings {
    std::chrono::milliseconds probe_interval{25'000};
    std::chrono::milliseconds reply_deadline{20'000};
  };

  // What the engine must do after a tick.
  struct Probe {
    ConnId conn;
    std::string origin;  // "https://host:port" of the requests on it
  };
  struct Drop {
    ConnId conn;
    int fd;
  };
  struct Actions {
    std::vector<Probe> probes;
    std::vector<Drop> drops;
  };

  // Time since a byte last arrived on the socket; none when unknown.
  using Silence = std::function<std::optional<std::chrono::milliseconds>(int fd)>;
  // Both ends of the socket's connection; none while it is not connected.
  using EndsOf = std::function<std::optional<ConnectionEnds>(int fd)>;

  explicit ConnectionWatch(Settings settings) : settings_(settings) {}

  void opened(int fd);
  void closed(int fd);
  // Whether the socket was opened and is not closed yet.
  [[nodiscard]] bool knows(int fd) const { return by_fd_.contains(fd); }

  // A request was placed on the connection with these ends (libcurl's
  // pre-request callback). Gives the connection, none when it is unknown.
  std::optional<ConnId> placed(const ConnectionEnds& ends, const EndsOf& ends_of);

  // A caller's request rides on `conn` from now until ended(); `origin`
  // says where probes for the connection go.
  void started(ConnId conn, const std::string& origin);
  // The same, at `now`: a connection's silence then counts from the later of
  // its last byte and the moment it began to carry requests, so that one
  // that lay idle in the pool is not probed as soon as it is used again.
  void started(ConnId conn, const std::string& origin, Clock::time_point now);
  void ended(ConnId conn);

  // The probe for `target` went out on `actual` (they differ when libcurl
  // chose another connection; the probe then says nothing about `target`).
  void probe_placed(ConnId target, ConnId actual, Clock::time_point now);
  // The probe for `target` has ended, with or without an answer.
  void probe_ended(ConnId target);

  // Looks at every connection in use: which need a probe, which are dead.
  Actions tick(Clock::time_point now, const Silence& silence);

  // The connections that have carried requests and carry none now (the
  // pool's idle ones), marked dropped: after the network changed or the
  // computer woke up they are likely dead, and nothing is waiting on them.
  // A connection still being set up, or carrying a request or a probe, is
  // left to the probes.
  std::vector<Drop> drop_idle();

  [[nodiscard]] const Settings& settings() const { return settings_; }

 private:
  struct Conn {
    ConnId id = 0;
    int fd = -1;
    std::optional<ConnectionEnds> ends;
    std::string origin;
    int users = 0;                 // callers' requests on it now
    std::optional<Clock::time_point> busy_since;  // since when it carries them
    bool carried = false;          // it has carried a caller's request
    bool probing = false;          // a probe for it is in flight
    // When its last probe was asked for: at most one probe a probe interval,
    // also when libcurl put the probe on another connection (HTTP/1.1, or a
    // full HTTP/2 connection), where its answer says nothing about this one.
    std::optional<Clock::time_point> probe_asked;
    std::optional<Clock::time_point> probe_sent;  // when it went out on this connection
    bool dropped = false;
  };

  Conn* find(ConnId id);

  Settings settings_;
  ConnId next_id_ = 1;
  std::unordered_map<int, Conn> by_fd_;
};

}  // namespace qn
