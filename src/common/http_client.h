#pragma once
// The program's HTTP client: one engine drives libcurl's multi interface for
// every request, so that all requests to one host share a connection pool
// and multiplex over HTTP/2. The engine runs on the executor it is given (or
// a thread of its own). A request is awaited from a task; its completion
// resumes the task on the task's own executor.
//
// Copies of an HttpClient share the engine (and so the pool). The engine
// stops when the last copy is gone; requests still in flight then complete
// with an error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/error.h"
#include "common/http_body.h"
#include "common/http_headers.h"
#include "common/runtime.h"

namespace qn {

class Cancellation;  // common/cancellation.h

// Settings of one request. The defaults are those of the API proxy: a
// redirect is returned as it came, the client's time-outs hold, the body is
// kept whole.
struct HttpRequestOptions {
  // Redirects followed (to http and https only) before the reply counts;
  // more than this many fail the request. 0: a 3xx reply is returned as is.
  int max_redirects = 0;
  // From sending the request until the whole body has been read; zero
  // keeps the client's `total_timeout`.
  std::chrono::milliseconds total_timeout{0};
  // The most bytes of (decoded) body the caller will take. The transfer is
  // abandoned as soon as the body passes it, and the reply comes back with
  // `body_cut` set. 0: no cap.
  std::uint64_t max_body_bytes = 0;
  // Looks at the final reply's status and headers before any of its body is
  // read; false abandons the transfer there (the reply comes back with
  // `body_cut` set and no body). Runs inside the engine: it must be quick
  // and must not block.
  std::function<bool(int status, const HttpHeaders& headers)> accept_head;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;      // only http:// and https:// are ever fetched
  HttpHeaders headers;  // sent in order; the client adds Host and framing itself
  HttpBody body;        // sent only when not empty; shared, never copied
  HttpRequestOptions options;
};

struct HttpResponse {
  int status = 0;
  // As received, in order, with names in lower case. Content-Encoding and
  // Content-Length describe the wire, not `body`, which is decoded.
  HttpHeaders headers;
  std::string body;
  int http_version = 0;  // 1 (for 1.0 and 1.1), 2 or 3
  bool new_connection = false;  // false when it went over a pooled connection
  // The body was not read to its end: it passed `max_body_bytes` (then
  // `body` holds the first `max_body_bytes` bytes) or `accept_head` declined
  // it (then `body` is empty).
  bool body_cut = false;
  // Bytes of decoded body that had arrived when reading ended: the body's
  // size, or more than the cap when it was cut there.
  std::uint64_t body_received = 0;
};

// Connections to one origin at most, as browsers keep them: HTTP/1.1 carries
// six requests at a time, HTTP/2 six connections of many streams each.
inline constexpr long kMaxConnectionsPerHost = 6;

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  // From sending the request until the whole body has been read.
  std::chrono::milliseconds total_timeout{600'000};
  // Liveness of pooled connections (common/http_liveness.h): a connection
  // that carries requests and has been silent for this long gets a probe,
  // and is dropped when the probe too goes unanswered for
  // `keepalive_deadline`. TCP keep-alive probes run at the same interval, so
  // that idle connections and their NAT entries stay alive. (libcurl 7.88
  // sends no HTTP/2 PING from the multi interface: CURLOPT_UPKEEP_INTERVAL_MS
  // needs curl_easy_upkeep on a handle that owns its connections.)
  std::chrono::seconds keepalive_interval{25};
  std::chrono::milliseconds keepalive_deadline{20'000};
  // Extra trust anchors (PEM file), for servers with a private CA. Empty:
  // the system's store only.
  std::string ca_file;
  // Where the engine runs: the runtime's executor, so that a task's request
  // goes to libcurl and its reply back to the task without a change of
  // thread. Its io_context must outlive every copy of the client. Empty: the
  // client runs the engine on a thread of its own.
  asio::any_io_executor executor;
};

class HttpClient {
 public:
  // Starts the engine. Fails when libcurl cannot be set up.
  static Result<HttpClient> create(HttpClientOptions options = {});

  // Sends one request and waits for the whole reply. Redirects are returned
  // as they came, never followed. Errors carry libcurl's description.
  //
  // A GET or HEAD whose connection fails before any byte of its answer came
  // (the server's GOAWAY, a reset, a pooled connection closed under it) is
  // sent once more on a new connection, within what is left of its
  // time-out; nothing else is sent again. Connections per origin are
  // bounded (kMaxConnectionsPerHost): more requests wait for a stream or a
  // connection of their own.
  //
  // `cancel`, for one request at a time, fires when nobody waits for the
  // reply any more: the transfer leaves libcurl at once (its HTTP/2 stream
  // is reset, its HTTP/1.1 connection closed) and the request fails with
  // "request cancelled".
  [[nodiscard]] Task<Result<HttpResponse>> send(HttpRequest request) const;
  [[nodiscard]] Task<Result<HttpResponse>> send(HttpRequest request, std::shared_ptr<Cancellation> cancel) const;

  [[nodiscard]] const HttpClientOptions& options() const;

  // Closes the pool's idle connections at once, so that the next request
  // opens a new one: for the platform to call after the network changed or
  // the computer woke up, when a pooled connection is likely dead and a
  // request on it would wait for the liveness probe's verdict. Requests in
  // flight keep their connections. Any thread; returns at once.
  void drop_pooled_connections() const;

  class Engine;

 private:
  explicit HttpClient(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<Engine> engine_;
};

// One line of a reply's header block as libcurl hands it over (ending in its
// CRLF or LF): a status line starts a new block, the empty line closes it, a
// line that starts with white space continues the previous value, and a
// "name: value" line adds a header with its name in lower case. Lines that
// are none of these, or come outside a block, are ignored.
void take_header_line(std::string_view line, HttpHeaders& headers, bool& block_open);

// The reason phrase of a status code ("Not Found" for 404), or empty when
// the code has none in the HTTP registry.
std::string_view http_reason_phrase(int status);

}  // namespace qn
