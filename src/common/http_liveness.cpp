/*
 * Tracks open sockets by descriptor and decides which silent connections to probe and which to
 * give up. A socket is entered when opened, matched to a transfer by its two ends, and then counts
 * its requests through paired start and end calls. A tick turns silence into lists of probes and
 * drops for the caller to carry out, and the caller reports back where a probe landed and when it
 * ended.
 */
#include "common/http_liveness.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace qn {

std::optional<Endpoint> Endpoint::parse(std::string_view ip, int port) {
  if (const auto zone = ip.find('%'); zone != std::string_view::npos) ip = ip.substr(0, zone);
  if (ip.empty() || ip.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string text(ip);
  Endpoint e;
  e.port = port;
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    e.address[10] = 0xff;
    e.address[11] = 0xff;
    std::memcpy(e.address.data() + 12, &v4, 4);
    return e;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(e.address.data(), &v6, 16);
    return e;
  }
  return std::nullopt;
}

std::optional<Endpoint> Endpoint::of(const sockaddr_storage& address) {
  Endpoint e;
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    e.address[10] = 0xff;
    e.address[11] = 0xff;
    std::memcpy(e.address.data() + 12, &a.sin_addr, 4);
    e.port = ntohs(a.sin_port);
    return e;
  }
  if (address.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(e.address.data(), &a.sin6_addr, 16);
    e.port = ntohs(a.sin6_port);
    return e;
  }
  return std::nullopt;
}

void ConnectionWatch::opened(int fd) {
  Conn conn;
  conn.id = next_id_++;
  conn.fd = fd;
  // Replaces any entry left under a reused descriptor; the fresh id keeps late calls for the old
  // connection from touching the new one.
  by_fd_[fd] = std::move(conn);
}

void ConnectionWatch::closed(int fd) { by_fd_.erase(fd); }

std::optional<ConnectionWatch::ConnId> ConnectionWatch::placed(const ConnectionEnds& ends, const EndsOf& ends_of) {
  for (auto& [fd, conn] : by_fd_) {
    // Learnt when first needed: at open time the socket is not connected yet.
    if (!conn.ends) conn.ends = ends_of(fd);
    if (conn.ends && *conn.ends == ends) return conn.id;
  }
  return std::nullopt;
}

ConnectionWatch::Conn* ConnectionWatch::find(ConnId id) {
  for (auto& [fd, conn] : by_fd_) {
    if (conn.id == id) return &conn;
  }
  return nullptr;
}

void ConnectionWatch::started(ConnId conn, const std::string& origin) {
  Conn* c = find(conn);
  if (c == nullptr) return;
  ++c->users;
  c->carried = true;
  if (c->origin.empty()) c->origin = origin;
}

void ConnectionWatch::started(ConnId conn, const std::string& origin, Clock::time_point now) {
  Conn* c = find(conn);
  if (c == nullptr) return;
  // Must come before the count rises: only the step from zero to one user starts a busy period.
  if (c->users == 0) c->busy_since = now;
  started(conn, origin);
}

void ConnectionWatch::ended(ConnId conn) {
  Conn* c = find(conn);
  if (c == nullptr || c->users == 0) return;
  if (--c->users == 0) c->busy_since.reset();
}

void ConnectionWatch::probe_placed(ConnId target, ConnId actual, Clock::time_point now) {
  Conn* c = find(target);
  // A probe that landed on another connection says nothing about this one, so no reply deadline
  // starts.
  if (c != nullptr && target == actual) c->probe_sent = now;
}

void ConnectionWatch::probe_ended(ConnId target) {
  Conn* c = find(target);
  if (c == nullptr) return;
  c->probing = false;
  c->probe_sent.reset();
}

ConnectionWatch::Actions ConnectionWatch::tick(Clock::time_point now, const Silence& silence) {
  Actions actions;
  for (auto& [fd, conn] : by_fd_) {
    if (conn.dropped || (conn.users == 0 && !conn.probing)) continue;
    auto quiet = silence(fd);
    if (!quiet) continue;
    if (conn.busy_since && *conn.busy_since <= now) {
      // Silence from before the current busy period does not count: after 300 s idle and 2 s of a
      // request, quiet is 2 s.
      quiet = std::min(*quiet, std::chrono::duration_cast<std::chrono::milliseconds>(now - *conn.busy_since));
    }
    if (conn.probe_sent) {
      const auto since_probe = std::chrono::duration_cast<std::chrono::milliseconds>(now - *conn.probe_sent);
      if (*quiet < since_probe) {
        // Something arrived after the probe went out: the peer's program
        // is there. The probe ends by itself.
        conn.probe_sent.reset();
      } else if (since_probe >= settings_.reply_deadline) {
        // Later ticks skip the connection, so a drop is reported once; the entry itself stays
        // until closed() removes it.
        conn.dropped = true;
        actions.drops.push_back({conn.id, fd});
      }
    } else if (conn.users > 0 && !conn.probing && *quiet >= settings_.probe_interval && !conn.origin.empty() &&
               (!conn.probe_asked || now - *conn.probe_asked >= settings_.probe_interval)) {
      // Blocks a second probe until probe_ended(), while probe_asked spaces the attempts even when
      // one ends early.
      conn.probing = true;
      conn.probe_asked = now;
      actions.probes.push_back({conn.id, conn.origin});
    }
  }
  return actions;
}

std::vector<ConnectionWatch::Drop> ConnectionWatch::drop_idle() {
  std::vector<Drop> drops;
  for (auto& [fd, conn] : by_fd_) {
    // A connection that has not carried a request yet may still be connecting for one, so it is
    // left alone.
    if (conn.dropped || !conn.carried || conn.users > 0 || conn.probing) continue;
    conn.dropped = true;
    drops.push_back({conn.id, fd});
  }
  return drops;
}

}  // namespace qn
