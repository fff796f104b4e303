#include "platform/gtk/unix_single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/thread.h"
#include "common/unix_socket.h"

namespace qn {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kMagic = "qn-instance-1";
constexpr char kReceipt = 'k';
// A second start sends at once; a peer that dawdles longer is dropped.
constexpr auto kReadDeadline = 2s;
// How long a second start keeps trying to reach a running program or to
// take its place: one may hold the lock but not listen yet (it is
// starting), or be ending (it gives up the lock within a few seconds).
constexpr auto kClaimDeadline = 5s;
constexpr auto kClaimRetry = 20ms;
// The running program's main thread takes the start before the receipt goes.
constexpr auto kReceiptDeadline = 5s;

std::string errno_text(int err) { return std::strerror(err); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

void append_field(std::string& out, std::string_view field) {
  out.append(field);
  out.push_back('\0');
}

std::string encode_fields(const SecondStart& start, bool with_args) {
  std::string out;
  append_field(out, kMagic);
  append_field(out, start.activation_token);
  append_field(out, start.cwd);
  if (with_args) {
    for (const auto& arg : start.args) append_field(out, arg);
  }
  return out;
}

// One second start being read. Peers are read side by side, so a peer that
// connects and says nothing holds up no one but itself.
struct Peer {
  Fd fd;
  std::string message;
  Clock::time_point deadline;
};

// At most this many peers are read at once; a further one pushes out the
// oldest, which has been silent the longest.
constexpr std::size_t kMaxPeers = 32;

enum class ReadState { more, done, failed };

// Reads what `peer` has sent so far; done at the sender's end of writing.
ReadState read_available(Peer& peer) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(peer.fd.get(), buffer, sizeof(buffer), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return (errno == EAGAIN || errno == EWOULDBLOCK) ? ReadState::more : ReadState::failed;
    }
    if (n == 0) return ReadState::done;
    if (peer.message.size() + static_cast<std::size_t>(n) > kMaxHandoverBytes) return ReadState::failed;
    peer.message.append(buffer, static_cast<std::size_t>(n));
  }
}

class UnixSingleInstance final : public SingleInstance {
 public:
  UnixSingleInstance(Fd lock, Fd listener, std::filesystem::path socket_path)
      : lock_(std::move(lock)),
        listener_(std::move(listener)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        socket_path_(std::move(socket_path)) {}

  ~UnixSingleInstance() override { stop(); }

  void stop() override {
    // Second starts read but not yet taken by the main thread are let go
    // without a receipt from here on: they run as the program themselves.
    taking_->store(false);
    if (thread_.joinable()) {
      thread_.request_stop();
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof(one));
      thread_.join();
    }
    if (!lock_.valid()) return;
    // The lock is still ours, so the socket file is ours to remove; then
    // the lock goes, and the next start takes both.
    ::unlink(socket_path_.c_str());
    listener_.reset();
    lock_.reset();
  }

  void listen(MainThread& main_thread, Handler handler) override {
    thread_ = spawn_thread("instance-sock", [this, &main_thread, handler = std::move(handler)](std::stop_token stop) {
      serve(stop, main_thread, handler);
    });
  }

 private:
  void serve(const std::stop_token& stop, MainThread& main_thread, const Handler& handler) {
    std::vector<Peer> peers;
    std::vector<pollfd> fds;
    while (!stop.stop_requested()) {
      fds.assign({{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}});
      int timeout = -1;
      const auto now = Clock::now();
      for (const Peer& peer : peers) {
        fds.push_back({peer.fd.get(), POLLIN, 0});
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(peer.deadline - now).count();
        const int wait = static_cast<int>(std::max<decltype(left)>(left, 0));
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
      }
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) return;
      // Finished messages are handed on in the order they finish.
      std::vector<Peer> waiting;
      waiting.reserve(peers.size());
      for (std::size_t i = 0; i < peers.size(); ++i) {
        Peer& peer = peers[i];
        if (fds[i + 2].revents != 0) {
          ReadState state = read_available(peer);
          if (state == ReadState::done) {
            answer(peer, main_thread, handler);
            continue;
          }
          if (state == ReadState::failed) continue;
        }
        if (Clock::now() < peer.deadline) waiting.push_back(std::move(peer));
      }
      peers = std::move(waiting);
      if ((fds[0].revents & POLLIN) != 0) accept_peers(peers);
    }
  }

  void accept_peers(std::vector<Peer>& peers) {
    for (;;) {
      Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!peer.valid()) return;
      // Another user never gets a word in, whatever the folder's rights.
      if (!peer_is_this_user(peer.get())) continue;
      if (peers.size() >= kMaxPeers) peers.erase(peers.begin());
      peers.push_back(Peer{std::move(peer), {}, Clock::now() + kReadDeadline});
    }
  }

  // The receipt says that the main thread took the start, so it goes from
  // there, after the handler. A start the main thread no longer takes (this
  // program is ending) gets none: its connection just closes, and the
  // second start runs as the program itself.
  void answer(Peer& peer, MainThread& main_thread, const Handler& handler) const {
    auto start = decode_second_start(peer.message);
    if (!start) return;
    auto connection = std::make_shared<Fd>(std::move(peer.fd));
    main_thread.post([handler, taking = taking_, connection, start = std::move(*start)]() mutable {
      if (!taking->load()) return;
      handler(std::move(start));
      [[maybe_unused]] auto sent = ::send(connection->get(), &kReceipt, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    });
  }

  Fd lock_;
  Fd listener_;
  Fd wake_;
  std::filesystem::path socket_path_;
  // Read by the main thread's hand-overs; shared, since one may still wait
  // in the main thread's queue when this object goes.
  std::shared_ptr<std::atomic<bool>> taking_ = std::make_shared<std::atomic<bool>>(true);
  std::jthread thread_;
};

Result<Fd> listen_on(const std::filesystem::path& path) {
  auto addr = unix_socket_address(path);
  if (!addr) return addr.error();
  // Whoever held the lock before us is gone; its socket file is stale.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return make_error("cannot remove " + path.string() + ": " + errno_text(errno));
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return make_error("socket: " + errno_text(errno));
  mode_t old_mask = ::umask(077);
  int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un));
  int bind_err = errno;
  ::umask(old_mask);
  if (bound != 0) return make_error("cannot listen on " + path.string() + ": " + errno_text(bind_err));
  if (::listen(fd.get(), 16) != 0) return make_error("listen: " + errno_text(errno));
  return fd;
}

// What became of one hand-over.
enum class HandOver {
  taken,
  // Nobody took it: no program listens (it is starting, or it has ended),
  // or the one that listened let the start go because it is ending.
  not_taken,
};

struct HandOverResult {
  HandOver outcome = HandOver::not_taken;
  std::string why;  // for not_taken
};

Result<HandOverResult> hand_over(const std::filesystem::path& path, const SecondStart& start) {
  auto addr = unix_socket_address(path);
  if (!addr) return addr.error();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return make_error("socket: " + errno_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un)) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ECONNREFUSED || err == EAGAIN) {
      return HandOverResult{HandOver::not_taken, "cannot reach the running program: " + errno_text(err)};
    }
    return make_error("cannot reach the running program: " + errno_text(err));
  }
  if (!peer_is_this_user(fd.get())) return make_error("the program listening on " + path.string() + " runs as another user");
  const auto deadline = Clock::now() + kReceiptDeadline;
  if (!write_exact(fd.get(), encode_second_start(start), deadline)) {
    return HandOverResult{HandOver::not_taken, "the running program does not take the message"};
  }
  ::shutdown(fd.get(), SHUT_WR);
  if (!wait_until_ready(fd.get(), POLLIN, deadline)) {
    // It still listens but says nothing: it may take the start yet, so it
    // is not tried again elsewhere.
    return make_error("the running program did not take the start");
  }
  char receipt = 0;
  const ssize_t got = ::recv(fd.get(), &receipt, 1, 0);
  if (got == 1 && receipt == kReceipt) return HandOverResult{HandOver::taken, {}};
  return HandOverResult{HandOver::not_taken, "the running program let the start go as it ended"};
}

}  // namespace

Result<InstancePaths> instance_paths(std::string_view app_id) {
  std::filesystem::path dir;
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && check_private_folder(runtime)) {
    dir = runtime;
  } else {
    dir = "/tmp/" + std::string(app_id) + "-" + std::to_string(::geteuid());
    if (auto ok = make_private_folder(dir, OpenFolder::refuse); !ok) return ok.error();
  }
  std::string name(app_id);
  return InstancePaths{dir / (name + ".instance"), dir / (name + ".lock")};
}

SecondStart this_start(int argc, char** argv) {
  SecondStart start;
  for (int i = 0; i < argc; ++i) start.args.emplace_back(argv[i]);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) start.cwd = cwd.string();
  if (const char* token = ::getenv("XDG_ACTIVATION_TOKEN"); token != nullptr && token[0] != '\0') {
    start.activation_token = token;
  } else if (const char* id = ::getenv("DESKTOP_STARTUP_ID"); id != nullptr) {
    start.activation_token = id;
  }
  return start;
}

std::string encode_second_start(const SecondStart& start) {
  std::string message = encode_fields(start, true);
  if (message.size() <= kMaxHandoverBytes) return message;
  message = encode_fields(start, false);
  if (message.size() <= kMaxHandoverBytes) return message;
  return encode_fields(SecondStart{}, false);
}

std::optional<SecondStart> decode_second_start(std::string_view message) {
  if (message.size() > kMaxHandoverBytes || message.empty() || message.back() != '\0') return std::nullopt;
  std::vector<std::string_view> fields;
  while (!message.empty()) {
    auto end = message.find('\0');
    fields.push_back(message.substr(0, end));
    message.remove_prefix(end + 1);
  }
  if (fields.size() < 3 || fields[0] != kMagic) return std::nullopt;
  SecondStart start;
  start.activation_token = fields[1];
  start.cwd = fields[2];
  for (std::size_t i = 3; i < fields.size(); ++i) start.args.emplace_back(fields[i]);
  return start;
}

Result<InstanceClaim> claim_single_instance(const InstancePaths& paths, const SecondStart& start) {
  InstanceClaim claim;
  // The lock must be a regular file of this user's: a folder, a link or a
  // file of someone else's in its place would let every start run as a
  // second program, so such a start refuses to run instead.
  Fd lock(::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!lock.valid()) {
    const int err = errno;
    // Something in its place that cannot be opened refuses the start; a
    // lock that cannot be made at all (a folder closed to writing) leaves
    // the start to run alone, as before.
    struct stat in_place {};
    if (::lstat(paths.lock.c_str(), &in_place) == 0) {
      return make_error("the lock " + paths.lock.string() + " is not a file of this user's that it can open (" +
                        errno_text(err) + "); remove it to start");
    }
    claim.alone_because = "cannot open " + paths.lock.string() + ": " + errno_text(err);
    return claim;
  }
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return make_error("the lock " + paths.lock.string() + " is not a regular file of this user's; remove it to start");
  }
  // Until this start is the running program or one took it: a program that
  // is ending lets the start go and, a moment later, the lock.
  const auto give_up = Clock::now() + kClaimDeadline;
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      claim.alone_because = "cannot lock " + paths.lock.string() + ": " + errno_text(errno);
      return claim;
    }
    auto handed = hand_over(paths.socket, start);
    if (!handed) return handed.error().context("could not hand this start to the running program");
    if (handed->outcome == HandOver::taken) {
      claim.handed_over = true;
      return claim;
    }
    if (Clock::now() >= give_up) {
      return make_error("could not hand this start to the running program: " + handed->why);
    }
    std::this_thread::sleep_for(kClaimRetry);
  }
  auto listener = listen_on(paths.socket);
  if (!listener) {
    claim.alone_because = listener.error().text;
    return claim;
  }
  claim.primary = std::make_unique<UnixSingleInstance>(std::move(lock), std::move(*listener), paths.socket);
  return claim;
}

}  // namespace qn
