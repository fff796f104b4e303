#pragma once
// Local sockets between processes of one user: the folder a socket lives
// in, the peer's credentials, and reads and writes that end at a deadline.
// Used by the single-instance hand-over, the Discord connection and the
// cover folder.
//
// Usage:
//   if (auto ok = qn::make_private_folder(dir, qn::OpenFolder::refuse); !ok) ...
//   auto addr = qn::unix_socket_address(dir / "app.instance");
//   if (!qn::peer_is_this_user(fd)) ...
//   qn::write_exact(fd, bytes, Clock::now() + 2s);

#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace qn {

// A real folder (no link) of this user that no one else may enter or change.
Status check_private_folder(const std::filesystem::path& dir);

// What make_private_folder does with a folder of this user that others may
// enter: refuse it, or close it to them.
enum class OpenFolder { refuse, close };

// Makes the folder (mode 0700) when it is missing, then holds it to
// check_private_folder's rules.
Status make_private_folder(const std::filesystem::path& dir, OpenFolder open);

// The address of a socket at `path`; an error when the path is empty or too
// long for a Unix socket address.
Result<sockaddr_un> unix_socket_address(const std::filesystem::path& path);

// True when the process at the other end of the connected socket runs as
// this user (SO_PEERCRED).
bool peer_is_this_user(int fd);

using SocketClock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` (poll's POLLIN, POLLOUT); false
// when the deadline passes first or poll fails. Interruptions are waited on.
bool wait_until_ready(int fd, short events, SocketClock::time_point deadline);

// All of `size` bytes from a non-blocking socket; false at the peer's end of
// the connection, an error or the deadline.
bool read_exact(int fd, char* out, std::size_t size, SocketClock::time_point deadline);

// All of `bytes` to a non-blocking socket (never raising SIGPIPE); false on
// an error or at the deadline.
bool write_exact(int fd, std::string_view bytes, SocketClock::time_point deadline);

}  // namespace qn
