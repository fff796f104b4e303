#include "common/http_client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "common/cancellation.h"
#include "common/http_liveness.h"
#include "common/thread.h"

namespace qn {
namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// How a finished request's caller may be resumed: `here` only from the
// engine's turn, where the engine is in a consistent state; `later` from
// anywhere (while a request is being started, or the engine stops).
enum class Resume { later, here };
using Completion = std::function<void(Result<HttpResponse>, Resume)>;

class OriginMemo;

// One request in flight: the easy handle and everything libcurl points into.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpRequest request;
  HttpResponse response;
  Completion done;
  char error[CURL_ERROR_SIZE] = {};
  bool header_block_open = false;
  bool head_checked = false;  // accept_head has seen the final reply's head
  bool cut = false;           // the transfer was abandoned on purpose
  bool answer_started = false;  // a byte of the answer (head or body) came
  bool retried = false;         // sent a second time after its connection failed
  std::uint64_t id = 0;         // the engine's, for a cancellation to find it
  std::chrono::steady_clock::time_point started_at;
  std::shared_ptr<Cancellation> cancel;  // the caller's, if any
  // Liveness (inside the engine only): the connection the request rides on,
  // whether that connection was dropped as dead, and for a liveness probe
  // the connection it is meant to test.
  ConnectionWatch* watch = nullptr;
  std::optional<ConnectionWatch::ConnId> conn;
  bool conn_dropped = false;
  std::optional<ConnectionWatch::ConnId> probe_for;
  OriginMemo* origins = nullptr;  // the engine's, for the pre-request callback

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }
};

// Which origins' connections multiplex, as their last reply showed.
//
// CURLOPT_PIPEWAIT makes a request wait for a connection of its origin that
// may carry it next to others, rather than open a second one. Where the
// connection cannot multiplex that is a queue: over HTTP/1.1 a request that
// stalls holds back every later request to the same host until it ends
// (libcurl 7.88 also runs none of the waiting requests' time-outs meanwhile).
// So a request waits only where multiplexing can happen: never in clear
// text (HTTP/2 is asked for over TLS only), on TLS where the origin's last
// reply came over HTTP/2, and on first contact with a TLS origin, so that a
// burst of requests at start shares the first connection (libcurl stops
// waiting as soon as the handshake shows HTTP/1.1).
class MultiplexMemory {
 public:
  [[nodiscard]] bool wait_for_multiplex(const std::string& origin) const {
    if (!origin.starts_with("https://")) return false;
    const auto it = multiplexes_.find(origin);
    return it == multiplexes_.end() || it->second;
  }
  void learned(const std::string& origin, bool multiplexes) {
    if (origin.empty()) return;
    // Origins are few (the service, the media host, the update hosts); a
    // page that names many only costs first-contact waits again.
    if (multiplexes_.size() >= 256 && !multiplexes_.contains(origin)) multiplexes_.clear();
    multiplexes_[origin] = multiplexes;
  }

 private:
  std::unordered_map<std::string, bool> multiplexes_;
};

// Whether libcurl will follow this reply rather than hand it over.
bool is_followed(const Transfer& t, long status) {
  if (t.request.options.max_redirects <= 0) return false;
  const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return redirect && find_header(t.response.headers, "location") != nullptr;
}

// Runs accept_head once, on the final reply's head. False: abandon.
bool head_accepted(Transfer& t) {
  if (t.head_checked) return true;
  t.head_checked = true;
  if (!t.request.options.accept_head) return true;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (t.request.options.accept_head(static_cast<int>(status), t.response.headers)) return true;
  t.cut = true;
  return false;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->answer_started = true;
  if (!head_accepted(*t)) return 0;  // a short count ends the transfer
  t->response.body_received += n;
  const std::uint64_t cap = t->request.options.max_body_bytes;
  if (cap != 0 && t->response.body_received > cap) {
    t->response.body.append(data, static_cast<std::size_t>(cap - t->response.body.size()));
    t->cut = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->answer_started = true;
  const bool was_open = t->header_block_open;
  take_header_line(std::string_view(data, n), t->response.headers, t->header_block_open);
  if (was_open && !t->header_block_open && !t->head_checked) {
    // A head is complete: look at it unless it is interim or followed.
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && !is_followed(*t, status) && !head_accepted(*t)) return 0;
  }
  return n;
}

// "scheme://host:port" of a URL, empty when it does not parse.
std::string origin_of(const char* url) {
  std::string origin;
  CURLU* u = curl_url();
  if (u == nullptr || url == nullptr) {
    if (u != nullptr) curl_url_cleanup(u);
    return origin;
  }
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    origin = std::string(scheme) + "://" + host + ":" + port;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return origin;
}

// The origins of the URLs the engine sees, kept by each URL's part before
// its path: a session's requests name a handful of origins, and parsing a
// whole URL costs more than the rest of a request's bookkeeping. The strand
// only.
class OriginMemo {
 public:
  const std::string& of(const char* url) {
    if (url == nullptr) return none_;
    const std::string_view u(url);
    const auto authority = u.find("://");
    const auto end = authority == std::string_view::npos ? authority : u.find_first_of("/?#\\", authority + 3);
    if (authority == std::string_view::npos || (end != std::string_view::npos && u[end] == '\\')) {
      // Not the common form: parsed whole, not kept.
      scratch_ = origin_of(url);
      return scratch_;
    }
    const std::string_view prefix = u.substr(0, end);
    if (auto it = origins_.find(prefix); it != origins_.end()) return it->second;
    if (origins_.size() >= 256) origins_.clear();
    std::string key(prefix);
    std::string origin = origin_of(key.c_str());
    return origins_.emplace(std::move(key), std::move(origin)).first->second;
  }

 private:
  // Looked up by a view of the URL, without a copy of its prefix.
  struct ViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::string, ViewHash, std::equal_to<>> origins_;
  std::string scratch_;
  const std::string none_;
};

std::optional<ConnectionEnds> ends_of(int fd) {
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return std::nullopt;
  }
  auto l = Endpoint::of(local);
  auto p = Endpoint::of(peer);
  if (!l || !p) return std::nullopt;
  return ConnectionEnds{*l, *p};
}

// How long ago the kernel last received data on the socket: any frame of
// the peer counts, not only bodies.
std::optional<std::chrono::milliseconds> silence_of(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

// libcurl's pre-request callback: the request is about to go out on the
// connection with these ends.
int on_placed(void* user, char* primary_ip, char* local_ip, int primary_port, int local_port) {
  auto* t = static_cast<Transfer*>(user);
  if (t->watch == nullptr) return CURL_PREREQFUNC_OK;
  std::optional<ConnectionWatch::ConnId> conn;
  const auto local = Endpoint::parse(local_ip != nullptr ? local_ip : "", local_port);
  const auto peer = Endpoint::parse(primary_ip != nullptr ? primary_ip : "", primary_port);
  if (local && peer) conn = t->watch->placed(ConnectionEnds{*local, *peer}, &ends_of);
  if (t->probe_for) {
    if (conn) t->watch->probe_placed(*t->probe_for, *conn, ConnectionWatch::Clock::now());
    return CURL_PREREQFUNC_OK;
  }
  if (t->conn) t->watch->ended(*t->conn);  // a followed redirect moved it
  t->conn = conn;
  if (conn) {
    char* url = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
    t->watch->started(*conn, t->origins->of(url), ConnectionWatch::Clock::now());
  }
  return CURL_PREREQFUNC_OK;
}

// What every request of a client shares, set once on each handle the engine
// makes: a handle is kept for later requests with these as they are.
bool configure_handle(CURL* e, const HttpClientOptions& o) {
  bool ok = curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "") == CURLE_OK &&  // every encoding libcurl can decode
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count())) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keepalive_interval.count())) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keepalive_interval.count())) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_placed) == CURLE_OK;
  if (ok && !o.ca_file.empty()) ok = curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file.c_str()) == CURLE_OK;
  return ok;
}

// What belongs to this request. Every option a request may set is set here
// each time, to its value or back to libcurl's default, so nothing of the
// handle's former request carries over.
Result<void> setup_transfer(Transfer& t, const HttpClientOptions& o) {
  CURL* e = t.easy;
  const auto& r = t.request;
  if (!is_http_token(r.method)) return make_error("invalid request method");

  const auto add_line = [&t](const char* line) {
    curl_slist* next = curl_slist_append(t.header_list, line);
    if (next != nullptr) t.header_list = next;
    return next != nullptr;
  };
  bool has_content_type = false;
  bool has_expect = false;
  std::string line;
  for (const auto& [name, value] : r.headers) {
    if (!is_http_token(name)) return make_error("invalid request header name");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return make_error("invalid value of request header " + name);
    }
    has_content_type = has_content_type || equals_ignore_ascii_case(name, "content-type");
    has_expect = has_expect || equals_ignore_ascii_case(name, "expect");
    // libcurl sends "Name;" as a header with an empty value.
    line.assign(name);
    if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    if (!add_line(line.c_str())) return make_error("out of memory");
  }
  // Headers libcurl would add by itself but the caller did not ask for.
  const bool sends_body = !r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  if ((sends_body && !has_content_type && !add_line("Content-Type:")) || (!has_expect && !add_line("Expect:"))) {
    return make_error("out of memory");
  }

  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
  if (curl_easy_setopt(e, CURLOPT_URL, r.url.c_str()) != CURLE_OK) return make_error("invalid URL");
  const HttpRequestOptions& ro = r.options;
  if (ro.max_redirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(ro.max_redirects));
  } else {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }
  // CURLOPT_PIPEWAIT is chosen by the engine when the transfer starts.
  const auto total = ro.total_timeout.count() > 0 ? ro.total_timeout : o.total_timeout;
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 0L);  // set for a second try only
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, nullptr);

  // The method: first back to a plain GET without a body (setting the body
  // makes it a POST, so that comes first), then this request's.
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (r.method != "GET" || !r.body.empty()) {
    if (sends_body) {
      // An empty body of POST, PUT or PATCH still goes out as
      // "Content-Length: 0", which servers that insist on a length accept.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    }
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  return {};
}

// The engine: libcurl's multi handle driven through its socket interface.
// libcurl says which sockets to watch for what (CURLMOPT_SOCKETFUNCTION) and
// when to call it back (CURLMOPT_TIMERFUNCTION); each call runs only the
// transfers a socket or the timer concerns. The sockets sit in an epoll set
// of the engine's own (level-triggered, as libcurl expects), and that set is
// watched by the executor's event loop, together with one timer for
// libcurl's time-outs and the liveness watch.
//
// Everything runs on a strand of the executor the client was given, so a
// request made by a task on the runtime goes from the task to libcurl and
// its reply back to the task on the same thread, without waking another
// one; the engine sleeps until a socket is ready or a time-out is due.
// Every handler holds the engine, so it lives until the last one has run.
//
// HTTP/2 data that libcurl 7.88 reads for other streams than the one it
// serves (a shared connection's read brings frames of many streams) is
// buffered in those streams, with no socket activity left to tell; libcurl
// then sets its own timer to "now" for each such stream (EXPIRE_RUN_NOW), and
// the timer callback brings the engine back at once. So no fixed short wait
// is needed: a burst of streams on one connection completes without one.
class EngineLoop : public std::enable_shared_from_this<EngineLoop> {
 public:
  EngineLoop(HttpClientOptions options, const asio::any_io_executor& executor)
      : options_(std::move(options)),
        strand_(asio::make_strand(executor)),
        events_(strand_),
        timer_(strand_),
        watch_(ConnectionWatch::Settings{
            .probe_interval = std::chrono::duration_cast<std::chrono::milliseconds>(options_.keepalive_interval),
            .reply_deadline = options_.keepalive_deadline}),
        watch_every_(std::clamp(watch_.settings().probe_interval / 5, std::chrono::milliseconds(10),
                                std::chrono::milliseconds(1000))) {}
  EngineLoop(const EngineLoop&) = delete;
  EngineLoop& operator=(const EngineLoop&) = delete;

  Result<void> start() {
    global_init_once();
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) return make_error(std::string("cannot create the event set: ") + std::strerror(errno));
    asio::error_code ec;
    events_.assign(set, ec);
    if (ec) {
      ::close(set);
      return make_error("cannot watch the event set: " + ec.message());
    }
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return make_error("cannot create the transfer set");
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    // A fixed pool size: libcurl's default scales with the transfers in
    // flight, so an idle moment (after the warm-up, between page requests)
    // could close the very connection the next request wants.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 16L);
    // Beyond this, a request waits in libcurl for a free stream or
    // connection rather than open one more (a burst of hundreds to one
    // HTTP/2 origin opened one connection per request past the server's
    // stream limit).
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerHost);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &EngineLoop::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &EngineLoop::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    return {};
  }

  // Runs where the last handler let go; when the executor stopped before
  // `stop` could run, requests still in the set go without an answer (their
  // tasks are gone with the executor).
  ~EngineLoop() {
    for (auto& [easy, t] : active_) curl_multi_remove_handle(multi_, easy);
    active_.clear();
    for (CURL* easy : spare_) curl_easy_cleanup(easy);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  [[nodiscard]] const HttpClientOptions& options() const { return options_; }

  // Any thread: hands a request to the engine; `done` runs on the engine's
  // strand when it ends. From a thread of the engine's executor while the
  // engine is idle, it starts right there.
  void submit(std::unique_ptr<Transfer> t) {
    asio::dispatch(strand_, [self = shared_from_this(), t = std::move(t)]() mutable { self->add(std::move(t)); });
  }

  // Any thread: the request `id` (see next_id) leaves libcurl at once and
  // fails with "request cancelled"; nothing happens when it has ended.
  void abandon(std::uint64_t id) {
    // Posted, never run inside a turn that is reading libcurl's messages.
    asio::post(strand_, [self = shared_from_this(), id] { self->drop_transfer(id); });
  }

  // Any thread: a number no other request of this engine has.
  std::uint64_t next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Any thread.
  void drop_pooled_connections() {
    asio::dispatch(strand_, [self = shared_from_this()] {
      if (!self->stopped_) self->drop_idle_connections();
    });
  }

  // Any thread: fails what is in flight with "HTTP client stopped" and lets
  // the engine go once its last handler has run.
  void stop() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->shut_down(); });
  }

 private:
  using Clock = std::chrono::steady_clock;

  // libcurl's socket callback: what to watch a socket for, or to stop.
  //
  // A connection socket libcurl stops watching stays in the set as it was:
  // a pooled connection goes idle after each request and carries the next
  // one, which mostly asks for the same events again, so a request costs no
  // change of the set. Should the idle socket become ready (the server
  // closes it, or says it will), the turn that sees this stops watching it;
  // it leaves the set when libcurl closes it. Other sockets libcurl names
  // (its name resolver's) it closes by itself: those leave the set at once.
  static int on_socket(CURL* /*easy*/, curl_socket_t fd, int what, void* user, void* /*socketp*/) {
    auto* self = static_cast<EngineLoop*>(user);
    auto it = self->watched_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == self->watched_.end()) return 0;
      if (self->watch_.knows(fd)) {
        it->second.wanted = false;
      } else {
        ::epoll_ctl(self->events_.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
        self->watched_.erase(it);
      }
      return 0;
    }
    const std::uint32_t events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
    if (it != self->watched_.end() && it->second.registered == events && self->watch_.knows(fd)) {
      it->second.wanted = true;
      return 0;
    }
    const bool known = it != self->watched_.end();
    if (!self->set_events(fd, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, events) &&
        // The kernel's view differs from ours (a socket number reused after
        // a close): take whichever operation it accepts.
        !self->set_events(fd, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, events)) {
      if (known) self->watched_.erase(it);
      return -1;
    }
    self->watched_[fd] = Watched{.registered = events, .wanted = true};
    return 0;
  }

  bool set_events(int fd, int op, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    return ::epoll_ctl(events_.native_handle(), op, fd, &ev) == 0;
  }

  // libcurl's connection sockets are opened and closed here: the engine
  // knows them, and the liveness watch with it. A socket leaves the set
  // before it is closed.
  static curl_socket_t on_open_socket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
    auto* self = static_cast<EngineLoop*>(user);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    self->watch_.opened(fd);
    return fd;
  }

  static int on_close_socket(void* user, curl_socket_t fd) {
    auto* self = static_cast<EngineLoop*>(user);
    self->watch_.closed(fd);
    if (self->watched_.erase(fd) > 0) ::epoll_ctl(self->events_.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
    return ::close(fd);
  }

  bool watch_sockets(CURL* easy) {
    return curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &EngineLoop::on_open_socket) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &EngineLoop::on_close_socket) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this) == CURLE_OK;
  }

  // libcurl's timer callback: when to call it back for its time-outs (-1:
  // never). Called from inside libcurl: only noted here; the turn that made
  // the call arms the timer before it ends.
  static int on_timer(CURLM* /*multi*/, long timeout_ms, void* user) {
    auto* self = static_cast<EngineLoop*>(user);
    if (timeout_ms < 0) {
      self->curl_due_.reset();
    } else {
      self->curl_due_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  void add(std::unique_ptr<Transfer> t) {
    if (stopped_) return t->done(make_error("HTTP client stopped"), Resume::later);
    if (auto ok = start_transfer(t); !ok) return t->done(ok.error(), Resume::later);
    // A request that finds the engine idle goes out at once, in a turn of
    // its own. Its caller is still handing it over: a request that ends in
    // that turn resumes its caller later.
    if (!in_turn_ && !turn_posted_ && active_.size() == 1) {
      turn(Resume::later);
      return;
    }
    // One turn for the requests that come together (a page's burst at
    // start): libcurl then sends them in one go, a few frames per write.
    if (!turn_posted_) {
      turn_posted_ = true;
      asio::post(strand_, [self = shared_from_this()] {
        self->turn_posted_ = false;
        self->turn();
      });
    }
  }

  // One turn of the engine: libcurl's due time-out, the ready sockets, the
  // transfers that ended and the liveness watch; then the wait for the next
  // socket event or time-out. `resume` says how the callers of the
  // transfers that end in it are resumed.
  //
  // Only a turn the set's wait brought looks into the set: otherwise that
  // wait is still pending, and a socket that is ready ends it.
  void turn(Resume resume = Resume::here, bool sockets_ready = false) {
    if (stopped_) return;
    // A caller resumed in this turn may make a request: that one waits for
    // a turn of its own instead of starting one inside this one.
    in_turn_ = true;
    struct TurnEnds {
      bool& in_turn;
      ~TurnEnds() { in_turn = false; }
    } turn_ends{in_turn_};
    run_due_timer();
    std::array<epoll_event, 64> events{};
    const int n =
        sockets_ready ? ::epoll_wait(events_.native_handle(), events.data(), static_cast<int>(events.size()), 0) : 0;
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      const auto got = events[static_cast<std::size_t>(i)].events;
      // An earlier event of this turn may have closed it.
      const auto it = watched_.find(fd);
      if (it == watched_.end()) continue;
      if (!it->second.wanted) {
        // An idle connection became ready: it is not watched until libcurl
        // asks again. One in error or hung up leaves the set (the kernel
        // reports those whatever is asked for).
        if (it->second.registered == 0 || !set_events(fd, EPOLL_CTL_MOD, 0)) {
          ::epoll_ctl(events_.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
          watched_.erase(it);
        } else {
          it->second.registered = 0;
        }
        continue;
      }
      int flags = 0;
      if ((got & EPOLLIN) != 0) flags |= CURL_CSELECT_IN;
      if ((got & EPOLLOUT) != 0) flags |= CURL_CSELECT_OUT;
      if ((got & (EPOLLERR | EPOLLHUP)) != 0) flags |= CURL_CSELECT_ERR;
      int running = 0;
      curl_multi_socket_action(multi_, fd, flags, &running);
    }
    // Reads of a shared connection bring frames of other streams, which
    // libcurl then asks to be run at once.
    run_due_timer();
    finish_done_transfers(resume);
    if (stopped_) return;
    watch_connections();
    watch_events();
    arm_timer();
  }

  // libcurl's time-out action while it is due (it asks for "now" again and
  // again while it has work of its own); the rest comes by the timer.
  void run_due_timer() {
    for (int round = 0; round < 16 && curl_due_ && Clock::now() >= *curl_due_; ++round) {
      curl_due_.reset();
      int running = 0;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
  }

  // Waits for the epoll set to have a ready socket. Asio registers the set
  // edge-triggered, but starting a wait asks the kernel afresh (it modifies
  // the registration), so a socket libcurl left with unread data, or one
  // that became ready while no wait was pending, ends the new wait at once.
  void watch_events() {
    if (events_waiting_) return;
    events_waiting_ = true;
    events_.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
      self->events_waiting_ = false;
      if (!ec) self->turn(Resume::here, true);
    });
  }

  // The timer for what comes next by itself: libcurl's time-out, or the
  // liveness watch's next look while requests run. None: no timer.
  void arm_timer() {
    std::optional<Clock::time_point> next = curl_due_;
    if (!active_.empty()) {
      const auto look = last_watch_ + watch_every_;
      if (!next || look < *next) next = look;
    }
    // Nothing due: a timer still armed stays, and brings one turn that
    // finds nothing to do (cancelling and arming it again for the next
    // request would cost a system call each).
    if (!next) return;
    if (*next <= Clock::now()) {
      asio::post(strand_, [self = shared_from_this()] { self->turn(); });
      return;
    }
    // A timer armed for earlier stays: it only brings a turn that arms the
    // next one (moving it costs a system call each time).
    if (timer_armed_ && timer_.expiry() <= *next) return;
    timer_armed_ = true;
    timer_.expires_at(*next);  // a wait for the former time ends as cancelled
    timer_.async_wait([self = shared_from_this(), round = ++timer_round_](const asio::error_code& ec) {
      // A wait whose time came just before it was moved still ends well:
      // only the latest one counts.
      if (ec || round != self->timer_round_) return;
      self->timer_armed_ = false;
      self->turn();
    });
  }

  void shut_down() {
    if (stopped_) return;
    stopped_ = true;
    asio::error_code ignored;
    events_.cancel(ignored);
    ++timer_round_;
    timer_.cancel();
    std::vector<std::unique_ptr<Transfer>> rest;
    for (auto& [easy, t] : active_) {
      curl_multi_remove_handle(multi_, easy);
      rest.push_back(std::move(t));
    }
    active_.clear();
    for (auto& t : rest) t->done(make_error("HTTP client stopped"), Resume::later);
  }

  void drop_transfer(std::uint64_t id) {
    if (stopped_) return;
    const auto it = std::find_if(active_.begin(), active_.end(), [id](const auto& a) { return a.second->id == id; });
    if (it == active_.end()) return;
    CURL* easy = it->first;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    // Out of libcurl first: its stream or connection is given up now.
    curl_multi_remove_handle(multi_, easy);
    if (t->conn) watch_.ended(*t->conn);
    t->done(make_error("request cancelled"), Resume::later);
    give_back_easy(*t);
    // libcurl may have let go of sockets or moved its time-out.
    watch_events();
    arm_timer();
  }

  void finish_done_transfers(Resume resume) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result, resume);
      // A caller resumed here may have let the last client go.
      if (stopped_) return;
    }
  }

  // Every `watch_every_` while requests run: probes for silent connections
  // in use, and the end of those whose probe went unanswered.
  void watch_connections() {
    const auto now = ConnectionWatch::Clock::now();
    if (now - last_watch_ < watch_every_) return;
    last_watch_ = now;
    auto actions = watch_.tick(now, &silence_of);
    for (const auto& probe : actions.probes) send_probe(probe);
    for (const auto& drop : actions.drops) {
      for (auto& [easy, t] : active_) {
        if (t->conn == drop.conn) t->conn_dropped = true;
      }
      // libcurl sees the end of the stream at its next read and fails every
      // request on the connection; the socket stays open until it closes it.
      ::shutdown(drop.fd, SHUT_RDWR);
    }
  }

  // libcurl finds a shut-down connection dead when it next looks for one to
  // reuse, closes it and opens a new one.
  void drop_idle_connections() {
    for (const auto& drop : watch_.drop_idle()) ::shutdown(drop.fd, SHUT_RDWR);
  }

  // `OPTIONS *` on the probed connection's origin: HTTP's own "ping", which
  // the server answers without any resource. Its outcome is not looked at:
  // bytes arriving on the connection are what counts.
  void send_probe(const ConnectionWatch::Probe& probe) {
    auto t = std::make_unique<Transfer>();
    t->request.method = "OPTIONS";
    t->request.url = probe.origin + "/";
    t->request.options.total_timeout = watch_.settings().probe_interval + watch_.settings().reply_deadline;
    t->request.options.max_body_bytes = 4096;
    t->probe_for = probe.conn;
    t->done = [this, target = probe.conn](const Result<HttpResponse>&, Resume) { watch_.probe_ended(target); };
    if (!start_transfer(t)) t->done(make_error("cannot send a probe"), Resume::later);
  }

  // Gives the transfer a handle set up for its request and hands it to
  // libcurl; the engine then holds it until it ends. On failure the
  // transfer stays with the caller.
  Result<void> start_transfer(std::unique_ptr<Transfer>& t) {
    t->easy = take_easy();
    if (t->easy == nullptr) return make_error("cannot create a transfer");
    t->watch = &watch_;
    t->origins = &origins_;
    t->started_at = Clock::now();
    if (auto ok = setup_transfer(*t, options_); !ok) return ok;
    CURL* easy = t->easy;
    const bool wait = pipes_.wait_for_multiplex(origins_.of(t->request.url.c_str()));
    if (curl_easy_setopt(easy, CURLOPT_PIPEWAIT, wait ? 1L : 0L) != CURLE_OK ||
        // A probe asks about the server as a whole (`OPTIONS *`).
        (t->probe_for && curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, "*") != CURLE_OK) ||
        curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      return make_error("cannot start the transfer");
    }
    active_.emplace(easy, std::move(t));
    return {};
  }

  // The caller has its outcome first; the handle's bookkeeping (out of the
  // multi handle, kept for a later request) comes after.
  void finish(CURL* easy, CURLcode code, Resume resume) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    if (send_again(*it->second, code)) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    if (t->cancel) t->cancel->forget();
    if (t->conn) watch_.ended(*t->conn);
    t->done(outcome_of(*t, code), resume);
    curl_multi_remove_handle(multi_, easy);
    give_back_easy(*t);
  }

  // A GET or HEAD that failed at the connection level before any byte of
  // its answer came (the server's GOAWAY, a reset, a pooled connection
  // closed under it) goes out once more, on a new connection, with what is
  // left of its time-out. True when it did.
  bool send_again(Transfer& t, CURLcode code) {
    // libcurl 7.88 gives a stream that ends with its connection, before
    // any byte came, as a partial file ("not closed cleanly").
    const bool connection_failed = code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING ||
                                   code == CURLE_HTTP2 || code == CURLE_HTTP2_STREAM || code == CURLE_PARTIAL_FILE;
    const bool safe = t.request.method == "GET" || t.request.method == "HEAD";
    if (!connection_failed || !safe || t.retried || t.answer_started || t.cut || t.conn_dropped || t.probe_for) {
      return false;
    }
    const auto total = t.request.options.total_timeout.count() > 0 ? t.request.options.total_timeout : options_.total_timeout;
    const auto left = total - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.started_at);
    if (left <= std::chrono::milliseconds(0)) return false;
    curl_multi_remove_handle(multi_, t.easy);
    if (t.conn) watch_.ended(*t.conn);
    t.conn.reset();
    t.retried = true;
    t.response = HttpResponse{};
    t.header_block_open = false;
    t.head_checked = false;
    t.error[0] = '\0';
    if (curl_easy_setopt(t.easy, CURLOPT_FRESH_CONNECT, 1L) != CURLE_OK ||
        curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count())) != CURLE_OK ||
        curl_multi_add_handle(multi_, t.easy) != CURLM_OK) {
      return false;  // not sent again: the first failure stands
    }
    return true;
  }

  // What a finished transfer gives its caller.
  Result<HttpResponse> outcome_of(Transfer& t, CURLcode code) {
    if (code != CURLE_OK && t.conn_dropped) {
      return make_error("the connection stopped answering: no reply to a probe within " +
                        std::to_string(watch_.settings().reply_deadline.count() / 1000) + " s");
    }
    if (code != CURLE_OK && !(t.cut && code == CURLE_WRITE_ERROR)) {
      return make_error(t.error[0] != '\0' ? std::string(t.error) : std::string(curl_easy_strerror(code)));
    }
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    long version = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
    long connects = 0;
    curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects);
    t.response.status = static_cast<int>(status);
    if (!t.cut && !head_accepted(t)) t.response.body.clear();  // a reply without body bytes
    t.response.body_cut = t.cut;
    t.response.new_connection = connects > 0;
    t.response.http_version = version == CURL_HTTP_VERSION_3 ? 3 : version == CURL_HTTP_VERSION_2_0 ? 2 : 1;
    if (status != 0) {
      char* url = nullptr;  // where a followed redirect ended
      curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
      pipes_.learned(origins_.of(url), t.response.http_version >= 2);
    }
    return std::move(t.response);
  }

  // A handle for a new transfer, with the client's options: one a finished
  // transfer left, or a new one. None when libcurl cannot make one.
  CURL* take_easy() {
    if (!spare_.empty()) {
      CURL* easy = spare_.back();
      spare_.pop_back();
      return easy;
    }
    CURL* easy = curl_easy_init();
    if (easy != nullptr && !(configure_handle(easy, options_) && watch_sockets(easy))) {
      curl_easy_cleanup(easy);
      return nullptr;
    }
    return easy;
  }

  // Keeps a finished transfer's handle, client's options and all, for the
  // next request, which sets its own (a fresh handle costs a few
  // allocations, a zeroed block of its state and every option again).
  void give_back_easy(Transfer& t) {
    if (t.easy == nullptr || spare_.size() >= kSpareHandles) return;
    spare_.push_back(t.easy);
    t.easy = nullptr;
  }

  // All below: the strand only (but for construction and destruction).
  static constexpr std::size_t kSpareHandles = 8;
  std::vector<CURL*> spare_;
  HttpClientOptions options_;
  asio::strand<asio::any_io_executor> strand_;
  asio::posix::stream_descriptor events_;  // the epoll set of libcurl's sockets
  asio::steady_timer timer_;
  bool events_waiting_ = false;
  bool turn_posted_ = false;
  bool in_turn_ = false;
  bool timer_armed_ = false;
  std::uint64_t timer_round_ = 0;
  MultiplexMemory pipes_;
  OriginMemo origins_;
  ConnectionWatch watch_;
  // How often the watch looks while requests run: a fifth of the probe
  // interval, at most a second (silences are measured in seconds).
  std::chrono::milliseconds watch_every_;
  Clock::time_point last_watch_{};
  CURLM* multi_ = nullptr;
  // The sockets in the epoll set: the events registered, and whether
  // libcurl watches the socket (or it is idle).
  struct Watched {
    std::uint32_t registered = 0;
    bool wanted = false;
  };
  std::unordered_map<int, Watched> watched_;
  std::optional<Clock::time_point> curl_due_;  // when libcurl wants to be called for its time-outs
  std::atomic<std::uint64_t> next_id_{0};  // any thread
  bool stopped_ = false;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
};

}  // namespace

// What the copies of a client share: the engine, and when the client was
// given no executor, the event loop and thread it runs on. The last copy to
// go stops the engine.
class HttpClient::Engine {
 public:
  static Result<std::shared_ptr<Engine>> start(HttpClientOptions options) {
    auto engine = std::shared_ptr<Engine>(new Engine());
    asio::any_io_executor executor = options.executor;
    if (!executor) {
      engine->own_io_ = std::make_unique<asio::io_context>(1);
      executor = engine->own_io_->get_executor();
    }
    engine->loop_ = std::make_shared<EngineLoop>(std::move(options), executor);
    if (auto ok = engine->loop_->start(); !ok) return ok.error();
    if (engine->own_io_) {
      engine->guard_.emplace(engine->own_io_->get_executor());
      try {
        engine->thread_ = spawn_thread("http-engine", [io = engine->own_io_.get()](const std::stop_token&) { io->run(); });
      } catch (const std::exception& e) {
        engine->guard_.reset();
        return make_error(std::string("cannot start the engine thread: ") + e.what());
      }
    }
    return engine;
  }

  ~Engine() {
    if (loop_) loop_->stop();
    if (thread_.joinable()) {
      // The engine's handlers end once it stopped; then the loop runs dry.
      guard_.reset();
      thread_.join();
    }
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  [[nodiscard]] EngineLoop& loop() const { return *loop_; }

 private:
  Engine() = default;
  std::unique_ptr<asio::io_context> own_io_;  // destroyed last: the loop's timer and set belong to it
  std::shared_ptr<EngineLoop> loop_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::jthread thread_;
};

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  auto engine = Engine::start(std::move(options));
  if (!engine) return engine.error().context("HTTP client");
  return HttpClient(std::move(engine).value());
}

const HttpClientOptions& HttpClient::options() const { return engine_->loop().options(); }

void HttpClient::drop_pooled_connections() const { engine_->loop().drop_pooled_connections(); }

Task<Result<HttpResponse>> HttpClient::send(HttpRequest request) const { return send(std::move(request), nullptr); }

Task<Result<HttpResponse>> HttpClient::send(HttpRequest request, std::shared_ptr<Cancellation> cancel) const {
  // The initiation runs when the task is awaited; it holds the client only
  // until the request is handed over, so a pending request never keeps the
  // engine going (it fails with "HTTP client stopped" instead).
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result<HttpResponse>)>(
      [](auto handler, std::shared_ptr<Engine> engine, HttpRequest request, std::shared_ptr<Cancellation> cancel) {
        using Handler = decltype(handler);
        auto shared = std::make_shared<Handler>(std::move(handler));
        auto t = std::make_unique<Transfer>();
        t->request = std::move(request);
        t->cancel = std::move(cancel);
        EngineLoop& loop = engine->loop();
        t->id = loop.next_id();
        // On the engine's strand. The task resumes on its own executor. From
        // the engine's turn on a thread of that executor, it resumes right
        // there (the engine goes on once the task waits again); otherwise as
        // a continuation of this thread's work, without waking another one.
        t->done = [shared](Result<HttpResponse> outcome, Resume resume) {
          auto ex = asio::get_associated_executor(*shared);
          auto resume_task = [shared, outcome = std::move(outcome)]() mutable { std::move(*shared)(std::move(outcome)); };
          if (resume == Resume::here) {
            asio::dispatch(ex, std::move(resume_task));
          } else {
            asio::defer(ex, std::move(resume_task));
          }
        };
        // A cancellation finds the request by its number, through an engine
        // that may be gone by then.
        if (t->cancel && !t->cancel->on_cancel([loop = loop.weak_from_this(), id = t->id] {
              if (auto alive = loop.lock()) alive->abandon(id);
            })) {
          return t->done(make_error("request cancelled"), Resume::later);
        }
        loop.submit(std::move(t));
      },
      asio::use_awaitable, engine_, std::move(request), std::move(cancel));
}

void take_header_line(std::string_view line, HttpHeaders& headers, bool& block_open) {
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) reply's headers are not the final
    // reply's, so every block starts afresh. Room for a typical reply's
    // headers at once, rather than growing through several allocations.
    headers.clear();
    headers.reserve(16);
    block_open = true;
    return;
  }
  if (!block_open) return;
  const std::string_view content = trim_ows(line);
  if (content.empty() && (line == "\r\n" || line == "\n")) {
    block_open = false;
    return;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // Obsolete line folding continues the previous value.
    if (!headers.empty() && !content.empty()) {
      auto& value = headers.back().second;
      value += ' ';
      value.append(content);
    }
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;  // not a header line; ignored
  std::string name(line.substr(0, colon));
  for (auto& c : name) c = ascii_lower(c);
  headers.emplace_back(std::move(name), std::string(trim_ows(line.substr(colon + 1))));
}

std::string_view http_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace qn
