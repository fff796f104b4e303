/*
 * Supports local sockets kept in a folder private to one user: it makes and checks the folder,
 * builds the address, compares the peer's user with ours, and moves exact byte counts before a
 * deadline. read_exact and write_exact try the transfer first and call wait_until_ready only when
 * it would block. The descriptor must therefore be non-blocking, or a recv or send could outlast
 * the deadline.
 */
#include "common/unix_socket.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <system_error>

namespace qn {

namespace {

std::string errno_text(int error) { return std::system_category().message(error); }

// Milliseconds left until the deadline, 0 when it has passed, for poll().
int millis_left(SocketClock::time_point deadline) {
  // Rounded up so that 0.4 ms left becomes 1; a 0 would be read as a passed deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SocketClock::now()).count();
  if (left <= 0) return 0;
  // The cap keeps the value within int. Longer deadlines still hold, because wait_until_ready
  // polls again after each timeout.
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

}  // namespace

Status check_private_folder(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat looks at the link itself, so a link to a folder is refused as not being one.
  if (::lstat(dir.c_str(), &st) != 0) return make_error(dir.string() + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return make_error(dir.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return make_error(dir.string() + " belongs to another user");
  // Tests every group and other bit: 0750 leaves 050 and is refused, 0700 passes.
  if ((st.st_mode & 077) != 0) return make_error(dir.string() + " is open to other users");
  return {};
}

Status make_private_folder(const std::filesystem::path& dir, OpenFolder open) {
  // An existing entry is no error here; it goes through the same check as a new folder.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_error("cannot make " + dir.string() + ": " + errno_text(errno));
  }
  Status checked = check_private_folder(dir);
  if (checked || open == OpenFolder::refuse) return checked;
  struct stat st {};
  // Only a folder of this user is closed; anything else stays refused.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return checked;
  if (::chmod(dir.c_str(), 0700) != 0) return make_error("cannot close " + dir.string() + ": " + errno_text(errno));
  return {};
}

Result<sockaddr_un> unix_socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The size must stay below the array's, as the copy includes the terminating zero.
  if (text.empty() || text.size() >= sizeof(addr.sun_path)) return make_error("socket path too long: " + text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // The kernel supplies these credentials, not the peer's messages. A failed query counts as
  // another user.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
  return cred.uid == ::geteuid();
}

bool wait_until_ready(int fd, short events, SocketClock::time_point deadline) {
  for (;;) {
    const int timeout = millis_left(deadline);
    if (timeout == 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout);
    // Also true for an error or hang-up on the descriptor, which the caller's next recv or send
    // then reports.
    if (n > 0) return true;
    // A timeout or a signal goes round again with the remaining time worked out afresh.
    if (n < 0 && errno != EINTR) return false;
  }
}

// On false, `out` may be partly filled, and those bytes are already gone from the socket.
bool read_exact(int fd, char* out, std::size_t size, SocketClock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;  // the peer closed the connection
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!wait_until_ready(fd, POLLIN, deadline)) return false;
  }
  return true;
}

bool write_exact(int fd, std::string_view bytes, SocketClock::time_point deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE would by default end
    // the process. A short send is normal, and the loop continues from `done`.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!wait_until_ready(fd, POLLOUT, deadline)) return false;
  }
  return true;
}

}  // namespace qn
