#include "common/http_liveness.h"

namespace qn {

void ConnectionWatch::opened(int fd) {
  Conn conn;
  conn.id = next_id_++;
  conn.fd = fd;
  by_fd_[fd] = std::move(conn);
}

void ConnectionWatch::closed(int fd) { by_fd_.erase(fd); }

std::optional<ConnectionWatch::ConnId> ConnectionWatch::placed(int local_port, const LocalPort& port_of) {
  for (auto& [fd, conn] : by_fd_) {
    // Learnt when first needed: at open time the socket is not bound yet.
    if (!conn.local_port) conn.local_port = port_of(fd);
    if (conn.local_port && *conn.local_port == local_port) return conn.id;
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
  if (c->origin.empty()) c->origin = origin;
}

void ConnectionWatch::ended(ConnId conn) {
  Conn* c = find(conn);
  if (c == nullptr || c->users == 0) return;
  --c->users;
}

void ConnectionWatch::probe_placed(ConnId target, ConnId actual, Clock::time_point now) {
  Conn* c = find(target);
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
    const auto quiet = silence(fd);
    if (!quiet) continue;
    if (conn.probe_sent) {
      const auto since_probe = std::chrono::duration_cast<std::chrono::milliseconds>(now - *conn.probe_sent);
      if (*quiet < since_probe) {
        // Something arrived after the probe went out: the peer's program
        // is there. The probe ends by itself.
        conn.probe_sent.reset();
      } else if (since_probe >= settings_.reply_deadline) {
        conn.dropped = true;
        actions.drops.push_back({conn.id, fd});
      }
    } else if (conn.users > 0 && !conn.probing && *quiet >= settings_.probe_interval && !conn.origin.empty() &&
               (!conn.probe_asked || now - *conn.probe_asked >= settings_.probe_interval)) {
      conn.probing = true;
      conn.probe_asked = now;
      actions.probes.push_back({conn.id, conn.origin});
    }
  }
  return actions;
}

}  // namespace qn
