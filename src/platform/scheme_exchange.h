#pragma once
// Requests of the custom scheme `qn` and their answers: what the platform's
// scheme handler hands over and takes back, and what the router, the API
// proxy and the asset server work with.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/answer_once.h"
#include "common/cancellation.h"
#include "common/http_body.h"
#include "common/http_headers.h"

namespace qn {

// The largest request body the scheme takes: held in memory whole and
// forwarded in one piece, so an upload over it is answered 413 instead.
inline constexpr std::size_t kMaxRequestBody = std::size_t{256} << 20;
// All request bodies in flight together (read in, or on their way to the
// service): a body past it is answered 503 instead of growing the program.
inline constexpr std::size_t kRequestBodiesInFlight = std::size_t{512} << 20;

struct SchemeRequest {
  std::string method;         // "GET", "POST", ...
  std::string uri;            // full URI as the web view asked for it
  HttpHeaders headers;
  HttpBody body;              // bytes; shared with the forwarded request
  std::string webview_label;  // label of the requesting web view ("main")
};

struct SchemeResponse {
  int status = 200;
  HttpHeaders headers;
  HttpBody body;  // bytes; a cached reply's are shared with the cache
};

// Answers one request exactly once. The first respond() wins; a responder
// dropped without an answer sends a 500 itself, so no page request hangs.
//
// `gave_up`, when the asker can tell, fires once it no longer waits for the
// answer (the web view stopped the load: a reload, a navigation, the view
// closed): work for the answer may stop there.
class Responder {
 public:
  using Send = AnswerOnce<SchemeResponse>::Send;
  explicit Responder(Send send, std::shared_ptr<Cancellation> gave_up = {})
      : channel_(std::move(send), &send_dropped), gave_up_(std::move(gave_up)) {}

  void respond(SchemeResponse response) const { channel_.answer(std::move(response)); }
  [[nodiscard]] bool answered() const { return channel_.answered(); }
  // None when the asker cannot tell.
  [[nodiscard]] const std::shared_ptr<Cancellation>& gave_up() const { return gave_up_; }

 private:
  static void send_dropped(const Send& send) {
    SchemeResponse r;
    r.status = 500;
    r.headers = {{"Content-Type", "text/plain"}};
    r.body = "request dropped without an answer";
    send(std::move(r));
  }
  AnswerOnce<SchemeResponse> channel_;
  std::shared_ptr<Cancellation> gave_up_;
};

}  // namespace qn
