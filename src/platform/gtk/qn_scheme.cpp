#include "platform/gtk/qn_scheme.h"

#include <libsoup/soup.h>

#include <memory>
#include <utility>

#include "common/fatal.h"
#include "platform/gtk/body_reader.h"

namespace qn {
namespace {

struct SchemeBinding {
  SchemeHandler handler;
  MainThread* main_thread;
  std::string body_origin;
  SchemeTraffic* traffic;
  BodyBudget bodies{kRequestBodiesInFlight};  // of all requests of this scheme
};

// One request counted in the scheme's traffic until it is let go, on the
// main thread, once its answer has gone to the web view.
class Counted {
 public:
  explicit Counted(SchemeTraffic* traffic) : traffic_(traffic) { traffic_->began(); }
  ~Counted() {
    if (traffic_ != nullptr) traffic_->ended();
  }
  Counted(Counted&& other) noexcept : traffic_(std::exchange(other.traffic_, nullptr)) {}
  Counted& operator=(Counted&&) = delete;
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  SchemeTraffic* traffic_;
};

void finish(WebKitURISchemeRequest* request, SchemeResponse response) {
  // The web view reads the body's own bytes (a cached reply's are the
  // cache's): the stream keeps a share of them until it is done.
  auto* bytes_owner = new HttpBody(std::move(response.body));
  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(bytes_owner->data(), bytes_owner->size(),
                                                       [](gpointer p) { delete static_cast<HttpBody*>(p); }, bytes_owner);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) answer =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  const char* phrase = soup_status_get_phrase(static_cast<guint>(response.status));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), phrase);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // The page reads the type from the header set; WebKit's own loader from
  // the content type.
  if (const std::string* type = find_header(response.headers, "Content-Type")) {
    webkit_uri_scheme_response_set_content_type(answer, type->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
}

SchemeResponse plain_answer(int status, std::string text) {
  SchemeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(text);
  return r;
}

// A reference to a request that a copyable callback can hold.
std::shared_ptr<WebKitURISchemeRequest> held_request(WebKitURISchemeRequest* request) {
  return {WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), g_object_unref};
}

// A request the program is answering, and whether WebKit still waits for
// it. WebKit holds one reference to each request it waits for and lets it
// go when it stops the load (a reload, a navigation, a closed view), with
// no signal of its own. The program's reference is a toggle reference,
// which says when it has become the last one: then nobody waits for the
// answer, and the request's cancellation fires. Main thread only (WebKit's
// references come and go there, and so does this holder).
class PendingRequest {
 public:
  PendingRequest(WebKitURISchemeRequest* request, std::shared_ptr<Cancellation> cancel)
      : request_(request), cancel_(std::move(cancel)) {
    g_object_add_toggle_ref(G_OBJECT(request_), &PendingRequest::on_toggle, this);
  }
  ~PendingRequest() { g_object_remove_toggle_ref(G_OBJECT(request_), &PendingRequest::on_toggle, this); }
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

  [[nodiscard]] WebKitURISchemeRequest* get() const { return request_; }
  // WebKit stopped waiting: an answer would go nowhere.
  [[nodiscard]] bool abandoned() const { return abandoned_; }

 private:
  static void on_toggle(gpointer data, GObject* /*object*/, gboolean is_last_ref) {
    auto* self = static_cast<PendingRequest*>(data);
    if (is_last_ref == FALSE || self->abandoned_) return;
    self->abandoned_ = true;
    self->cancel_->cancel();
  }

  WebKitURISchemeRequest* request_;
  std::shared_ptr<Cancellation> cancel_;
  bool abandoned_ = false;
};

// Hands a whole request to the program's handler, with a responder that
// finishes it on the main thread.
void dispatch(SchemeBinding* binding, WebKitURISchemeRequest* request, SchemeRequest req,
              std::shared_ptr<Counted> counted) {
  MainThread* main_thread = binding->main_thread;
  auto gave_up = Cancellation::make();
  // The response comes once (Responder sees to it), maybe on another thread:
  // the request moves on to the main thread with it and is let go there.
  // One WebKit gave up is let go without an answer.
  auto pending = std::make_shared<PendingRequest>(request, gave_up);
  Responder responder(
      [held = std::move(pending), main_thread, counted = std::move(counted)](SchemeResponse response) mutable {
        main_thread->post(
            [held = std::move(held), counted = std::move(counted), response = std::move(response)]() mutable {
              if (!held->abandoned()) finish(held->get(), std::move(response));
              held.reset();
              counted.reset();
            });
      },
      std::move(gave_up));
  try {
    binding->handler(std::move(req), std::move(responder));
  } catch (...) {
    report_escaped_exception(std::current_exception(), "scheme handler");
  }
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* binding = static_cast<SchemeBinding*>(data);
  SchemeRequest req;
  if (const char* method = webkit_uri_scheme_request_get_http_method(request)) req.method = method;
  if (req.method.empty()) req.method = "GET";
  req.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer list) {
          static_cast<HttpHeaders*>(list)->emplace_back(name, value);
        },
        &req.headers);
  }
  const std::string* origin = find_header(req.headers, "Origin");
  if (origin != nullptr && *origin != binding->body_origin) {
    finish(request, plain_answer(403, "requests from other origins are not served"));
    return;
  }
  auto counted = std::make_shared<Counted>(binding->traffic);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* label = view != nullptr ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), "qn-label")) : nullptr;
  req.webview_label = label != nullptr ? label : "";

  g_autoptr(GInputStream) body = webkit_uri_scheme_request_get_http_body(request);
  if (body == nullptr) return dispatch(binding, request, std::move(req), std::move(counted));
  // Read off the main thread, so that a large upload never stalls the
  // window; the request waits for its body. A body over the cap is refused
  // without being kept (before it is read when its length says so), and one
  // for which the bodies in flight leave no room is turned away.
  BodyLimits limits{kMaxRequestBody, std::nullopt, binding->bodies};
  if (const std::string* length = find_header(req.headers, "Content-Length")) {
    limits.declared = parse_content_length(*length);
  }
  // The body is read on the main thread, where its callback ends too.
  read_body_async(body, limits, [binding, held = held_request(request), req = std::move(req),
                                 counted = std::move(counted)](BodyRead read) mutable {
    WebKitURISchemeRequest* request = held.get();
    switch (read.outcome) {
      case BodyRead::Outcome::kComplete:
        req.body = std::move(read.body);
        dispatch(binding, request, std::move(req), std::move(counted));
        break;
      case BodyRead::Outcome::kTooLarge:
        finish(request, plain_answer(413, "request body larger than " + std::to_string(kMaxRequestBody >> 20) + " MiB"));
        break;
      case BodyRead::Outcome::kBusy:
        finish(request, plain_answer(503, "too many uploads at once; try again when one has finished"));
        break;
      case BodyRead::Outcome::kFailed:
        finish(request, plain_answer(400, "the request body could not be read: " + read.error));
        break;
    }
  });
}

}  // namespace

void SchemeTraffic::when_idle(std::function<void()> idle) {
  idle_ = std::move(idle);
  if (in_flight_ == 0) std::exchange(idle_, nullptr)();
}

void SchemeTraffic::ended() {
  if (--in_flight_ == 0 && idle_) std::exchange(idle_, nullptr)();
}

void register_scheme(WebKitWebContext* context, const std::string& scheme, SchemeHandler handler,
                     MainThread& main_thread, std::string body_origin, SchemeTraffic& traffic) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  auto* binding = new SchemeBinding{std::move(handler), &main_thread, std::move(body_origin), &traffic};
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, binding,
                                         [](gpointer p) { delete static_cast<SchemeBinding*>(p); });
}

}  // namespace qn
