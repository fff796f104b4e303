#pragma once
// Requests of the custom scheme `qn` and their answers, as the router, the
// API proxy, the asset server and the platform's scheme handler share them.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/answer_once.h"
#include "common/ascii.h"
#include "common/cancellation.h"
#include "common/http_body.h"

namespace qn {

// The largest request body the scheme takes: held in memory whole and
// forwarded in one piece, so an upload over it is answered 413 instead.
inline constexpr std::size_t kMaxRequestBody = std::size_t{256} << 20;
// All request bodies in flight together (read in, or on their way to the
// service): a body past it is answered 503 instead of growing the program.
inline constexpr std::size_t kRequestBodiesInFlight = std::size_t{512} << 20;

// Header names keep the case they arrived in; lookups ignore case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
  std::string method;         // "GET", "POST", ...
  std::string uri;            // full URI as the web view asked for it
  HeaderList headers;
  HttpBody body;              // bytes; shared with the forwarded request
  std::string webview_label;  // label of the requesting web view ("main")
};

struct SchemeResponse {
  int status = 200;
  HeaderList headers;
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

// Case-insensitive header lookup; the first match, or nullptr.
inline const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equals_ignore_ascii_case(k, name)) return &v;
  }
  return nullptr;
}

}  // namespace qn
